#include "line/line_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>

#include "foundation/global_state.h"
#include "foundation/log.h"
#include "line/window/main_window.h"
#include "platform/application.h"
#include "platform/leakcheck.h"

namespace vel {

namespace {

std::atomic<int> g_termination{0};
std::atomic<bool> g_hang_up{false};
bool g_in_call = false;
int g_pipe[2] = {-1, -1};
plat::TApplication* g_app = nullptr;
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Runs in whatever thread the signal lands on: only lock-free stores and a
// write to the pipe that wakes the main thread's message loop.
void OnSignal(int sig) {
  const int saved_errno = errno;
  if (sig == SIGHUP)
    g_hang_up.store(true);
  else
    g_termination.store(sig);
  if (g_pipe[1] >= 0) {
    const char b = 1;
    ssize_t r = write(g_pipe[1], &b, 1);
    (void)r; // a full pipe is still a wake-up
  }
  if (g_app != nullptr)
    g_app->Wake(); // the pipe is an announced source

  errno = saved_errno;
}

const char* SignalName(int sig) {
  switch (sig) {
  case SIGHUP:
    return "SIGHUP";
  case SIGTERM:
    return "SIGTERM";
  case SIGINT:
    return "SIGINT";
  default:
    return "a signal";
  }
}

// Main thread, from the message loop.  Within a call the watchdog acts;
// without one there is nothing to settle and the program ends.
void OnWake() {
  char buf[64];
  while (read(g_pipe[0], buf, sizeof buf) > 0) {
  }
  if (g_in_call)
    return;
  const int sig = g_termination.load() != 0 ? g_termination.load() : g_hang_up ? SIGHUP : 0;
  if (sig == 0)
    return;
  if (g_termination.load() == 0)
    g_termination.store(sig);
  LogWrite(lvSystem, std::string("Ended by ") + SignalName(sig));
  plat::Application().Terminate();
}

std::atomic<int> g_runtime_error{0};

// The process still ends as a run-time error ends it.
void OnSettlingTimeOut(int) { _exit(211); }

[[noreturn]] void EndByRunTimeError(int number) {
  // A settling that hangs (on a lock the faulting code held: the port's, the
  // allocator's, another line's) is ended by the alarm; a second fault ends
  // the process at once (the handler is reset).
  struct sigaction sa {};
  sa.sa_handler = OnSettlingTimeOut;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  alarm(5);
  int expected = 0;
  if (g_runtime_error.compare_exchange_strong(expected, number))
    AbnormalExitProc();
  _exit(211);
}

#ifndef __SANITIZE_ADDRESS__
void OnFault(int sig) { EndByRunTimeError(sig == SIGFPE ? 200 : sig == SIGILL ? 218 : 216); }
#endif

void InstallFaultHandlers() {
  std::set_terminate([] { EndByRunTimeError(217); });
#ifndef __SANITIZE_ADDRESS__
  // (A sanitized program reports its faults itself.)
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = OnFault;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
    sigaction(sig, &sa, nullptr);
#endif
}

} // namespace

int RunTimeError() { return g_runtime_error.load(); }

void InstallLineSignals() {
  InstallFaultHandlers();
  if (g_pipe[0] < 0) {
    if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
      g_pipe[0] = g_pipe[1] = -1;
    else
      plat::Application().AddInputSource(g_pipe[0], OnWake, true);
    g_app = &plat::Application();
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGHUP, SIGTERM, SIGINT})
    sigaction(sig, &sa, nullptr);
}

bool HangUpSignalled() { return g_hang_up.load(); }

void NoteTerminalHangUp() { OnSignal(SIGHUP); }

int PendingTermination() { return g_termination.load(); }

void SetCallInProgress(bool in_call) { g_in_call = in_call; }

void EndCallBySignal(int sig) {
  LogWrite(lvError, std::string("Call ended by ") + SignalName(sig));
  TerminationSignal = sig;
  g_termination.store(sig);
  AbnormalExitProc();
  // An abnormal exit that returns: the process ends here all the same.
  ExitBySignalIfAny();
  std::_Exit(1);
}

void ExitBySignalIfAny() {
  const int sig = g_termination.load();
  if (sig == 0)
    return;
  // Without a call there was no exit to remove the run flag.
  if (RunFlagOwned)
    DeleteNodeFlag("vel_run");
  std::fflush(nullptr);
  plat::CheckLeaksBeforeExit();
  // The process ends as the signal ends it, so the service manager sees
  // what it asked for.
  signal(sig, SIG_DFL);
  raise(sig);
}

} // namespace vel
