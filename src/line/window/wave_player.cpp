// Unit WavePlay.
#include "line/window/wave_player.h"

#include "platform/sound.h"

namespace vel {

unsigned TPlayerWave::Flags() const {
  unsigned f = WhereWave == TWhereWave::wwInFile       ? plat::sndFileName
               : WhereWave == TWhereWave::wwInResource ? plat::sndResource
                                                       : plat::sndMemory;
  if (Loop)
    f |= plat::sndLoop;
  if (Async)
    f |= plat::sndAsync;
  return f;
}

bool TPlayerWave::Play() const {
  // Only files play here: there are no sound resources or images to hand on.
  if (WhereWave != TWhereWave::wwInFile)
    return false;
  return plat::PlaySound(WaveName, Flags());
}

void TPlayerWave::Stop() const { plat::StopSound(); }

} // namespace vel
