// The veltrin executable: one process serves one line and one call.
#include <sys/stat.h>

#include "line/startup.h"
#include "line/window/main_window.h"
#include "session/session_main.h"
#include "session/sysop_controls.h"

int main(int argc, char** argv) {
  // Every file the board makes, and its doors and archivers make, holds its
  // callers' data: readable by the board's user only, whatever umask the
  // node was started with.
  umask(umask(0) | 077);
  // The caller's session installs itself in its place in the start-up order.
  vel::SessionInstallerProc = [] {
    vel::InstallCallerSession();
    vel::InstallSysopServices(); // the main window's controls reach the session
  };
  return vel::ProgramMain(argc, argv);
}
