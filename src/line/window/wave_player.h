// Unit WavePlay.
// TPlayerWave: a wave sound of the main window (the page sound), played
// through the platform's player.
#pragma once
#include <string>

namespace vel {

enum class TWhereWave { wwInFile, wwInResource, wwInRAM };

class TPlayerWave {
public:
  std::string WaveName;
  TWhereWave WhereWave = TWhereWave::wwInFile;
  bool Loop = false;
  bool Async = false;
  const void* Image = nullptr; // the sound in memory for wwInRAM
  // True when the sound started.
  bool Play() const;
  void Stop() const;
  unsigned Flags() const;
};

} // namespace vel
