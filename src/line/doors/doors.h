// Doors: the drop files door programs read ("door.sys", "dorinfoN.def",
// "exitinfo.bbs" in DOORINFODIR), the expansion of the door codes in a
// command line, and the one way every part of the system runs an outside
// program (HookRunExternal): the program gets the caller's line through a
// pseudo-terminal the node bridges to the port, watched for carrier and time.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "foundation/helpers/procedure_variable.h"

namespace vel {

void WriteDoorSys();
void WriteDorInfo();
void WriteExitInfo();
// The file names in DOORINFODIR (dorinfo + node, 1 for node 0).
std::string DorInfoName();

// The drop files' clock (the system clock).
extern TProcVar<time_t()> DropFileClock;
// The key of the caller's chosen protocol for door.sys (0 for none); the
// session's protocol choice fills it.
extern TProcVar<char()> DoorProtocolKey;

int RunExternal(const std::string& command, bool use_comspec, bool log_exit_code);
// Set while the transfer driver runs an external protocol: its program gets
// the line as a socket rather than a terminal.  A protocol program flushes
// its terminal as it ends, and on a pseudo-terminal that throws away its
// last bytes (Zmodem's closing "OO") if the node has not read them yet; a
// socket has nothing to flush.
extern bool ProtocolProgramRun;
// Expands the door codes inside the words of a configured command line; a
// value that comes from the caller stays one word (quoted when it holds
// blanks or quotes, as SplitCommandLine reads it).
std::string BuildDoorCmdLine(const std::string& command_template);
void InstallExternalHooks();

// Seconds a program that ignores the hang-up is given before it is killed.
extern int DoorHangupGraceMs;

} // namespace vel
