// The signals that end a line's call.  A hang-up of a line that is the
// process's controlling terminal (a node on fd:0 under inetd or socat) is
// carrier loss; a termination request (SIGTERM from the sysop or the service
// manager, SIGINT) ends the call through the abnormal exit, then the process.
// The handlers only note the signal; the main thread acts on it at the
// watchdog's tick, or at once when no call is in progress.
#pragma once

namespace vel {

void InstallLineSignals();
// The line's terminal hung up: the carrier counts as lost from then on.
bool HangUpSignalled();
// The node's terminal went without the signal (it was not the controlling
// one): noted as the hang-up signal is.
void NoteTerminalHangUp();
// SIGTERM or SIGINT noted and not acted on yet (0 for none).
int PendingTermination();
// The start-up tells whether a call is being served.
void SetCallInProgress(bool in_call);
// Main thread, in a call: ends the call through the abnormal exit and the
// process by the noted signal.
[[noreturn]] void EndCallBySignal(int sig);
// Ends the process by the noted signal, if any, once the program has
// settled everything (no call in progress).
void ExitBySignalIfAny();
// A fault of the program (a bad memory access, a division by zero, an
// exception nobody caught) ends the call through the abnormal exit with
// exit code 211; its run-time error number (216 memory access, 200 division,
// 218 bad instruction, 217 exception) is noted first.  0 while none happened.
int RunTimeError();

} // namespace vel
