// The foundation's procedure variables outside HookTable: services of the
// line engine, the local console and the main window that the lower layers
// call.  Each starts with a harmless default; the line says who fills it and
// when.  Declared here, defined beside the units that call them (global_state.cpp,
// log.cpp, messages_file.cpp, main_control.cpp, paths_and_files.cpp).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/helpers/procedure_variable.h"

namespace vel {

// Offered every local extended key that is not a cursor key; true = handled.
// Filled by the session's hook installer (InstallCallerSession); the line
// engine puts a "handled" stand-in there when the engine starts without one.
extern TProcVar<bool(uint8_t scan_code)> HookSysopKey;

// ---- services of the caller's watchdog for the file areas ----
// Filled by InstallWatchdogHooks at start-up (ProgramMain); until then they
// do nothing and the time left is the record's.
extern TProcVar<void()> HookSessionTick;       // the once-a-second checks
extern TProcVar<void()> HookRefreshUserMacros; // the caller's macros for the output
extern TProcVar<int32_t()> HookSecondsLeft;    // the caller's time left in this call
extern TProcVar<int32_t()> HookSecondsToEvent; // to the event of "-E"; -1 without one
// Once a second while the line waits for a lock file past its first second;
// `first` on the first call of a wait.
extern TProcVar<void(bool first)> HookLockWaitTick;

// ---- services of the main window and the local console ----
// The application title and the tray icon's hint (both UTF-8).  For the main
// window to fill when it is built; nothing until then.
extern TProcVar<void(const std::string& title, const std::string& tray_hint)> AppTitleHook;
// Gives the current text attribute to the local console.  Filled by
// SetLocalConsole when the line opens its console, reset when it goes.
extern TProcVar<void()> ApplyConsoleAttr;
// Copies the cells (character, attribute) of a console rectangle, 1-based
// and inclusive, row by row into the buffer.  Filled and reset with
// ApplyConsoleAttr; without a console the region is blank.
extern TProcVar<void(int left, int top, int right, int bottom, std::vector<uint8_t>& cells)>
    ConsoleSaveRegion;

// ---- the log ----
// Names of months 1..12 for the log's date lines; start-up points it at the
// messages file's names before LogOpen.  Until then the English abbreviations.
extern TProcVar<std::string(int month)> HookLogMonthName;
// Receives every formatted line meant for the main window's log view ("&"
// lines only when LogEvents holds "&").  For the main window to fill when it
// is built (tests fill it to read the log); nothing by default.
extern TProcVar<void(const std::string& line)> LogViewHook;

// ---- the ends of a start-up without its files (plain function pointers) ----
// How a start-up that cannot use the messages file tells the sysop and ends.
// The box is shown on the standard error until the window layer installs
// its own (nothing installs one yet); ProgramMain points the halt at the
// line's Halt, and a test replaces it to watch the exit.
extern void (*MsgFileErrorBox)(std::string_view text);
extern void (*MsgFileHalt)(int exit_code);
// How a start-up without its main control file ends: ProgramMain points it at
// the line's Halt; a test replaces it to watch the exit.
extern void (*MainConfigHalt)(int exit_code);

// ---- the sysop's console and the page tunes (std::function) ----
// Shows the title of the sysop's terminal window.  For the console view to
// fill when it is built; until then the title goes nowhere.
extern std::function<void(std::string_view)> ConsoleTitleHandler;
// How a tune waits: SleepMs by default; a test replaces it to see the waits
// without taking them.
extern std::function<void(int32_t ms)> TuneSleep;

} // namespace vel
