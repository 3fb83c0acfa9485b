// vel32: the program's start-up.  One process serves one line and one call:
// the command line, the messages file, the main control file, the log, the
// caches, the hook installers, the directory checks, the stale-run check and
// the window settings, then the line engine from the first idle event.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vel {

extern std::string StartDir;
extern std::string ProgramDir; // ends with "/"
extern std::string ConfigFileName;
extern std::string OptionOText; // up to 80
extern uint8_t ComPortNumber;

// Exit codes of a start-up that cannot go on.
inline constexpr int kExitNoConfig = 201;
inline constexpr int kExitNoLanguage = 202;
inline constexpr int kExitNoLimits = 203;
inline constexpr int kExitDirectories = 205;
// The line's port cannot be opened (a device that is missing or held, a TCP
// port another program holds, a bad address) or its modem does not answer.
inline constexpr int kExitPort = 206;
// The node's run flag is held: the node runs already, on this host or on
// another one sharing the flags directory.
inline constexpr int kExitNodeRunning = 207;
inline constexpr int kExitLog = 208;
inline constexpr int kExitMessages = 210;
// A command line with an argument that matches no option (the usage error of
// sysexits.h: none of the codes above fits).
inline constexpr int kExitUsage = 64;

// The texts of the command-line window.
extern const char* const kCommandLineHelp;

// Reads the arguments (without the program name) into the globals; true when
// the program may go on.  Unknown arguments and "?" end the program (false);
// after an unknown one, CommandLineRefused() is true.
bool ParseCommandLine(const std::vector<std::string>& args);
bool CommandLineRefused();
// Sets the globals ParseCommandLine sets to their start-up values.
void ResetCommandLineGlobals();
// The preparation of the line; false ends the process without a call.
bool Prepare(const std::vector<std::string>& args);
void CheckDefinitionFiles();
// Shows a text to the sysop (the message box of a start-up error).
void ShowMessageBox(const std::string& oem_text);
// Program main: returns the process's exit code.
int ProgramMain(int argc, char** argv);

// The node's run flag: alive while its node holds its flock, whatever its
// age and host (see RunFlagHeld for file systems that keep locks per host).
bool NodeBusy();
bool CreateRunFlag(); // false when another process took it first

} // namespace vel
