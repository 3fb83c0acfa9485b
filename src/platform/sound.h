// Sounds and links: the wave player plays through aplay when it is installed
// and is silently skipped otherwise; links open with xdg-open when present.
#pragma once
#include <string>

namespace vel::plat {

// Flags of PlaySound, as the wave player combines them.
constexpr unsigned sndFileName = 0x1;
constexpr unsigned sndResource = 0x2;
constexpr unsigned sndMemory = 0x4;
constexpr unsigned sndAsync = 0x8;
constexpr unsigned sndLoop = 0x10;

// Plays a wave file (PlaySoundA).  An empty name stops what is playing.  A new
// sound stops the one before.  Only files can be played here (there are no
// sound resources); false when the sound did not start (no file, no aplay).
bool PlaySound(const std::string& name, unsigned flags);
void StopSound();
// Starts a wave file playing for a process that is about to end: the player
// is started before the call returns and plays on after the process is gone.
bool PlayLastSound(const std::string& name);

// Opens a link with the desktop's handler (ShellExecuteA "open"); true when
// the handler was started.  The link is passed as one argument, never
// through a shell.
bool OpenLink(const std::string& url);

// The full path of a program found on PATH, or empty.
std::string FindProgram(const std::string& name);

} // namespace vel::plat
