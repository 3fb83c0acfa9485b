// The veltrin executable: one process serves one line and one call.
#include "line/startup.h"
#include "line/window/main_window.h"
#include "session/session_main.h"
#include "session/sysop_controls.h"

int main(int argc, char** argv) {
  // The caller's session installs itself in its place in the start-up order.
  vel::SessionInstallerProc = [] {
    vel::InstallCallerSession();
    vel::InstallSysopServices(); // the main window's controls reach the session
  };
  return vel::ProgramMain(argc, argv);
}
