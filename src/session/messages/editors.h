// Unit vFSed.
// MsgEdit: the two editors of a text of at most 255 lines (a message being
// written, a file the HatchWay EDIT changes): the full-screen editor for
// terminals that position the cursor, and the line editor for any terminal.
// Both load the file when they start and write it back when they end.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/helpers/strings_and_dates.h"

namespace vel {

inline constexpr int kEditMaxLines = 255;
inline constexpr std::size_t kEditLineLen = 100;
// The characters of a line that both editors show and keep whole.
inline constexpr std::size_t kEditLineWidth = 78;

// The text buffer and the editor state.  Lines are numbered from 1; the
// text proper is lines 1 to Count-1, line Count is the empty line after it
// (a full buffer of 255 text lines has none).
struct TEditLines {
  std::vector<std::string> Lines = std::vector<std::string>(kEditMaxLines + 1);
  int Count = 1;
  int Current = 1;
  int WrapWidth = 78;
  std::string FileName;
  bool Modified = false;
  bool Done = false;
  std::string WorkLine; // the line editor's prompt answer
};

// False when the file did not fit (more than 255 lines, or a line longer
// than the wrap width): what was loaded is then cut.
bool LoadEditBuffer(TEditLines& ed);
// Lines 1 to Count, through a copy beside the file that replaces it only
// when every write succeeded; false when the file was left as it was.
bool SaveEditBuffer(const TEditLines& ed);

// Command codes of the line editor's prompt.
// ecNotSaved: the caller saved, but the text could not be written.
enum : int {
  ecSave = 0,
  ecAbort = 1,
  ecContinue = 2,
  ecEditLine = 3,
  ecList = 4,
  ecDelete = 5,
  ecNotSaved = 6
};
using TEditCommandPrompt = std::function<int(std::string& work_line)>;
using TEditLineInput = std::function<void(std::string& line, int max_length)>;

// What tells one line editor's command prompt from another's: the menu, its
// keys (save, quit, continue, edit line, list, delete, in that order), the
// header shown before a listing, and whether quit and continue start on a
// fresh line.
struct TEditMenu {
  std::string Prompt;
  std::string Keys;
  std::string ListHead;
  bool NewLineFirst = false;
};
// Asks until a command is chosen; edit line and delete leave their answer
// in `work_line`.
int EditMenuPrompt(const TEditMenu& menu, std::string& work_line);
// The line input of both line editors: the line as typed, at most
// `max_length` long.
void EditLineInput(std::string& line, int max_length);

// Where the full-screen editor's cursor stands: a line of the buffer, a
// column of that line, and the buffer line in the window's first row.
struct TFullScreenCursor {
  int Line = 1, Column = 1, TopLine = 1;
};
// When set, called by the full-screen editor once its window is drawn and
// after every key it took, with its buffer and cursor: what reads the
// editor's state from outside (its fuzz target) looks there.
extern std::function<void(const TEditLines&, const TFullScreenCursor&)> FullScreenKeyCheck;

// `StartBelowText`: the cursor starts on the empty line after the text (a
// reply's quote), not on its first line.
uint8_t EditMsgFullScreen(const std::string& FileName, const TCharSet& ExitKeys, uint8_t QuoteAttr,
                          uint8_t TextAttr, uint8_t LeftCol, uint8_t TopRow, uint8_t RightCol,
                          uint8_t BottomRow, bool StartBelowText = false);
int EditMsgByLines(const std::string& FileName, const TEditCommandPrompt& CommandPrompt,
                   const TEditLineInput& LineInput, uint8_t QuoteAttr, uint8_t TextAttr);

// The line editor's delete answer: marks lines (numbers and ranges "a-b",
// separated by blanks or commas) and removes them.
void DeleteEditLines(TEditLines& ed, const std::string& answer);

} // namespace vel
