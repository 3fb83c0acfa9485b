// The veltrin executable: one process serves one line and one call.
#include "line/vel32.h"
#include "line/vel32u.h"
#include "session/sysopctl_session.h"
#include "session/vmainovr.h"

int main(int argc, char** argv) {
  // The caller's session installs itself in its place in the start-up order.
  vel::SessionInstallerProc = [] {
    vel::InstallCallerSession();
    vel::InstallSysopServices(); // the main window's controls reach the session
  };
  return vel::ProgramMain(argc, argv);
}
