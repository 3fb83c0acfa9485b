// Log: the line's log.  Every event worth recording becomes one line, the
// level character, a blank, the time HH:MM:SS, a blank and the text, shown in
// the main window's log view and, when LOGEVENTS selects its level, appended
// to the log file that the lines of a multi-line system share.
#pragma once
#include <cstdint>
#include <string>

#include "foundation/hooks.h" // HookLogMonthName, LogViewHook

namespace vel {

// Level characters.
inline constexpr char lvCall = '+';     // the ordinary course of a call
inline constexpr char lvError = '!';    // errors
inline constexpr char lvExit = '#';     // the course of ending a call
inline constexpr char lvDebug = '&';    // debugging detail
inline constexpr char lvRecord = '@';   // new users' records, posted messages
inline constexpr char lvTransfer = '*'; // transfers and alerts
inline constexpr char lvSystem = ':';   // system notes
inline constexpr char lvCaller = '~';   // a caller coming and going
inline constexpr char lvScript = '%';   // menus and scripts

// Log state.
extern std::string LogFileName; // up to 80 characters; empty: no log file
extern std::string LogEvents;   // up to 20 level characters written to the file
extern std::string LogHeader;   // written after the creation line of a new file
extern bool LogEnabled;         // from LogOpen until LogDisable
extern int32_t LastLogSecs;     // SecsThisYear at the last line, to see the year turn

// The month names of the date lines (HookLogMonthName) and the main window's
// log view (LogViewHook) are procedure variables: foundation/hooks.h.

// Opens (or creates) the log file, writes the separator line and keeps the
// filter.  A file that can be neither opened nor created ends the program
// with exit code 208 after two "!" lines on the standard output.
void LogOpen(const std::string& path, const std::string& filter, const std::string& header);
// Writes one line; see the unit comment.
void LogWrite(char level, const std::string& text);
// Later lines reach the log view only.
void LogDisable();

// The formatted line as the view and the file get it (no line end); the text
// loses its CR/LF pairs.  Exposed for the view and for tests.
std::string FormatLogLine(char level, const std::string& text);

} // namespace vel
