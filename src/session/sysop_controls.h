// The session's routines behind the sysop's controls on the main window.
#pragma once

namespace vel {

// Puts the session's lock-out, time, limit, show-file and status routines
// behind the main window's controls.
void InstallSysopServices();

} // namespace vel
