// vMsgLib: the messages file "veltrin.msg" in the program's directory.  Texts
// for the log, for error reports to the sysop, the month names of the log and
// the sysop's help are read from it at start-up so that they can be
// translated; this unit keeps its sections and hands out texts by number.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/hooks.h" // MsgFileErrorBox, MsgFileHalt

namespace vel {

// The file's name in the program's directory.
inline constexpr const char* kMessagesFileName = "veltrin.msg";
// The exit code of a start-up that cannot use the messages file.
inline constexpr int kMessagesFileExitCode = 210;

// Where the messages file was opened from, for later readers (the help window).
extern std::string MsgFilePath;
// The words written for a false (index 0, text 150) and a true (index 1,
// text 149) option; up to 10 characters each.
extern std::string YesNoWords[2];

// How a start-up that cannot use the messages file tells the sysop and ends:
// MsgFileErrorBox and MsgFileHalt (foundation/hooks.h).

// Opens the messages file at start-up: keeps the path, creates MsgFileTexts
// and MsgFileParams, loads "Messages" (required) and "Params" (optional) and
// fills YesNoWords.  A missing file, one that cannot be read, one of another
// version or one without "Messages" shows its box and ends the program with
// exit code 210 through MsgFileHalt.
void OpenMessagesFile(std::string_view path);

// Text n (from 1) of the "Messages" section; empty beyond the last text.
std::string GetMessageText(int32_t n);
// Name n (from 1) of the "Params" section; empty beyond the last name.
std::string GetMessageParam(int32_t n);
// Texts 133 to 144 for months 1 to 12; "???" for any other number.  The
// log's month names (HookLogMonthName).
std::string MessagesMonthName(int month);

// Frees the collections of OpenMessagesFile (at the end of the program and
// between tests).
void CloseMessagesFile();

} // namespace vel
