// The HatchWay commands that are not plain file operations: CLS, ARCVIEW,
// TYPE, SHELL, BOOT, DATE, TIME, UL, DL, EDIT, TASKLIST and KILL.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "foundation/global_state.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/watchdog.h"
#include "line/hooks.h"
#include "line/multiline/last_callers.h"
#include "platform/application.h"
#include "session/messages/editors.h"
#include "session/messages/mail_scan.h"
#include "session/messages/text_file.h"
#include "session/prompts.h"
#include "session/shell/shell.h"
#include "session/shell/shell_output.h"
#include "session/transfers/archive_view.h"
#include "session/transfers/transfer_driver.h"

namespace vel {

using namespace hwout;

namespace {

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "File name: X not found." for a name that is no file to open.
void NotFound(const std::string& path) {
  Put("|\\12" + LangText("FILE_NAME"), 7);
  HookTable.HookWriteStr(Printable(path), ofRaw);
  Put(LangText("NOT_FOUND"), 7);
}

bool OpenableFile(const std::string& path, const std::string& native) {
  return !IsDeviceName(PathFileName(path)) && !IsDeviceName(PathBaseName(PathFileName(path))) &&
         IsRegularFile(native);
}

std::string Now(const char* format) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string TodayInMask() {
  return ConvertDateMask(Now("%d-%m-%Y"), "DD-MM-YYYY", MainConfig.DATE_MASK.str());
}

// The caller's time used so far is booked and the clock starts again: the
// board's own clock is never set from a caller's line.
void RestartSessionClock() {
  const int32_t now = SessionNow();
  if (TimeRunning) {
    CurrentUser.SecondsLeft -= now - SessionClockBase;
    CurrentUser.SecondsToday += now - SessionClockBase;
  }
  SessionClockBase = now;
}

bool AllDigits(const std::string& s) {
  if (s.empty())
    return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return false;
  return true;
}

// A text as one word of the command interpreter, whatever it holds.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

} // namespace

bool HatchWayTimeValid(const std::string& text) {
  const int parts = CharCount(text, ':') + 1;
  if (parts < 2 || parts > 3)
    return false;
  const TCharSet colon(":");
  const std::string h = ExtractWord(1, text, colon), m = ExtractWord(2, text, colon);
  const std::string s = parts == 3 ? ExtractWord(3, text, colon) : std::string();
  if (WordCount(text, colon) != parts)
    return false;
  return AllDigits(h) && AllDigits(m) && (parts == 2 || AllDigits(s));
}

void HwCls(const std::string&) {
  Put(Color(7));
  HookTable.HookClearScreen();
}

void HwArcView(const std::string& Path) {
  const std::string path = TrimSpaces(Path);
  if (!CheckDriveAccess(path))
    return;
  const std::string native = HatchWayNativePath(path);
  if (OpenableFile(path, native)) {
    ViewArchive(native);
    return;
  }
  NotFound(path);
  NewLine();
}

void HwType(const std::string& Path) {
  const std::string path = TrimSpaces(Path);
  if (!CheckDriveAccess(path))
    return;
  const std::string native = HatchWayNativePath(path);
  NewLine();
  // A pipe or a device would hold the node for as long as it likes.
  if (!OpenableFile(path, native)) {
    NotFound(path);
    NewLine();
    return;
  }
  TypeTextFile(native);
}

void HwShell(const std::string& CommandLine) {
  const std::string command = TrimSpaces(CommandLine);
  std::string out = AddBackSlash(MainConfig.TEMPDIR.str().empty() ? std::string("/tmp")
                                                                  : MainConfig.TEMPDIR.str()) +
                    "velshell.XXXXXX";
  const int fd = ::mkstemp(out.data());
  if (fd >= 0) {
    ::close(fd);
    // The caller's line is the job of the interpreter; the first line, read
    // and run before it, only points the job's input and output away from
    // the caller's terminal.
    HookTable.HookRunExternal("exec </dev/null >" + ShellQuote(out) + " 2>&1\n" + command, true,
                              true);
  }
  ResetLineCount(0);
  Put(Color(3));
  std::FILE* f = fd >= 0 ? std::fopen(out.c_str(), "rb") : nullptr;
  bool shown = false;
  if (f != nullptr) {
    std::string line;
    bool more = true;
    while (more && !Terminated()) {
      if (!ReadTextLine(f, line))
        break;
      shown = true;
      PutRawLine(line);
      more = MorePrompt();
    }
    std::fclose(f);
  }
  const bool removed = fd >= 0 && ::unlink(out.c_str()) == 0;
  if (!shown || !removed) {
    Put(Color(3));
    PutLine("No information received from the program.");
  }
  // Without its output file the program was never started: nothing to log.
  if (fd >= 0)
    HatchWayLog("exec shell \"" + command + "\"");
}

void HwBoot(const std::string&) {
  PutLine("\\12Cannot reboot system under multitasking evironment!", 6);
}

void HwDate(const std::string&) {
  const std::string mask = MainConfig.DATE_MASK.str();
  Put(Color(11));
  PutLine("Current date is: " + Now("%d-%m-%y"));
  std::string answer;
  for (;;) {
    answer.clear();
    Put("Enter new date in format (" + mask + ") : ");
    HookTable.HookInputLine(answer, 10, 10, 2);
    answer = TrimSpaces(answer);
    if (answer.empty() || Terminated())
      return;
    if (ValidDateMask(answer, mask))
      break;
  }
  int month = 0, day = 0, year = 0;
  ParseDateMask(answer, mask, month, day, year);
  RestartSessionClock();
  Put(Color(15));
  PutLine("Current date is: " + TodayInMask());
  HatchWayLog("date changed, new date is " + TodayInMask());
}

void HwTime(const std::string&) {
  Put(Color(3));
  NewLine();
  PutLine("Current time is " + Now("%H:%M:%S"));
  Put(Color(15) + "Enter new time: ");
  std::string answer;
  HookTable.HookInputLine(answer, 10, 10, 2);
  answer = TrimSpaces(answer);
  if (answer.empty() || Terminated())
    return;
  if (HatchWayTimeValid(answer)) {
    RestartSessionClock();
  } else {
    Put(Color(12));
    PutLine("Entered time is invalid.");
  }
  HatchWayLog("system time set to " + Now("%H:%M:%S"));
}

void HwUl(const std::string&) {
  const uint8_t saved = CurrentUser.Protocol;
  CurrentUser.Protocol = '7';
  // Files the caller sends into the shell's directory: no file area, no
  // files.bbs, no upload credits.
  DirectTransfer = true;
  TransferFiles("", 1, 1);
  DirectTransfer = false;
  CurrentUser.Protocol = saved;
}

void HwDl(const std::string& Params) {
  // The caller's own tag list waits aside while the shell's files go.
  std::vector<TTagEntry> saved;
  for (int i = 0; i < TagList.Count; ++i)
    saved.push_back(*static_cast<TTagEntry*>(TagList.At(i)));
  const int32_t saved_bytes = TaggedBytes;
  TagList.Done();
  TaggedBytes = 0;

  const int words = HatchWayParamCount(Params);
  for (int w = 1; w <= words; ++w) {
    const std::string word = ExtractWord(w, Params, csBlank);
    if (!CheckDriveAccess(word))
      continue;
    const std::string native = HatchWayNativePath(word);
    const size_t slash = native.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : native.substr(0, slash + 1);
    TSearchRec sr;
    for (uint16_t rc = FindFirst(native, faReadOnly | faHidden | faSysFile | faArchive, sr);
         rc == 0; rc = FindNext(sr)) {
      const std::string full = ResolveForJudging(dir + sr.Name, true);
      if (!IsRegularFile(full) || !PathOnOpenDrive(full, HatchWayConfig, CurrentUser.Security))
        continue;
      bool listed = false;
      for (int i = 0; i < TagList.Count; ++i)
        listed = listed || static_cast<TTagEntry*>(TagList.At(i))->FileName == full;
      if (listed)
        continue;
      TTagEntry entry{};
      entry.FileName = full;
      entry.FileSize = static_cast<int32_t>(sr.Size);
      TagList.Insert(CopyTagRecord(entry));
      TaggedBytes += entry.FileSize;
    }
    FindClose(sr);
  }
  if (TagList.Count > 0) {
    RefreshUserMacros();
    DirectTransfer = true;
    TransferFiles("", 0, 1);
    DirectTransfer = false;
  } else {
    Put(Color(12));
    PutLine("No files found");
  }
  TagList.Done();
  for (const TTagEntry& e : saved)
    TagList.Insert(CopyTagRecord(e));
  TaggedBytes = saved_bytes;
  RefreshUserMacros();
}

int EditorCommandPrompt(std::string& work_line) {
  return EditMenuPrompt({"|\\11[S]ave, [Q]uit, [C]ontinue, [E]dit line, [L]ist, [D]elete: ",
                         "SQCELD", LangText("MSG_WRITE_TEXT2"), false},
                        work_line);
}

namespace {

// The editors hold 255 lines of 78 characters: a file with more lines or
// longer ones would come back cut, so it is not edited at all.
enum class TEditFit { Fits, TooManyLines, LinesTooLong };
TEditFit FitsEditor(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr)
    return TEditFit::Fits;
  int lines = 0, c = 0, last = '\n';
  std::size_t width = 0;
  bool too_long = false;
  while ((c = std::fgetc(f)) != EOF) {
    if (c == '\n') {
      ++lines;
      width = 0;
    } else if (c != '\r' && ++width > kEditLineWidth) {
      too_long = true;
    }
    last = c;
  }
  std::fclose(f);
  if (last != '\n')
    ++lines;
  if (lines > kEditMaxLines)
    return TEditFit::TooManyLines;
  return too_long ? TEditFit::LinesTooLong : TEditFit::Fits;
}

std::string ReadWholeFile(const std::string& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
      text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// How a text file ends its lines, so that an edit gives it back in its own
// form: the editors write CR LF after every line and one empty line more.
struct TLineEnds {
  std::string Eol = "\r\n";
  bool EndsWithEol = true; // the last line had its line end
};

TLineEnds LineEndsOf(const std::string& path) {
  TLineEnds ends;
  const std::string text = ReadWholeFile(path);
  const std::size_t lf = text.find('\n');
  if (lf != std::string::npos && (lf == 0 || text[lf - 1] != '\r'))
    ends.Eol = "\n";
  ends.EndsWithEol = text.empty() || text.back() == '\n';
  return ends;
}

// The editor's work file rewritten with the edited file's line ends.
bool RestoreLineEnds(const std::string& work, const TLineEnds& ends) {
  const std::string text = ReadWholeFile(work);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  // The empty line the editor keeps for typing on is no line of the file.
  if (!lines.empty() && lines.back().empty())
    lines.pop_back();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    if (i + 1 < lines.size() || ends.EndsWithEol)
      out += ends.Eol;
  }
  const std::string tmp = work + ".v$$";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr)
    return false;
  bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), work.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

// True when the caller saved.
bool EditFullScreen(const std::string& work, const std::string& native) {
  Put(HookTable.HookGotoXYCode(1, 23), 0);
  Put("\\09\xC4\xC4\\15[ \\10", 6);
  HookTable.HookWriteStr(Printable(FitPath(ShellPathText(native), 42)), ofRaw);
  Put(" \\15]\\09\xC4\xC4\\15[\\14^\\11Z \\15\xC4 \\11save\\15]\\09\xC4\xC4\\15[\\14E\\11sc "
      "\\15\xC4 "
      "\\11abort\\15]\\09\xC4\xC4",
      6);
  TCharSet exits;
  exits.add('\x1A').add('\x1B');
  bool save = false;
  for (;;) {
    const uint8_t key = EditMsgFullScreen(work, exits, MainConfig.EDITOR_QUOTES,
                                          MainConfig.EDITOR_TEXT, 1, 1, 79, 22);
    if (Terminated())
      break;
    if (key == 26) {
      save = true;
      break;
    }
    if (key == 27 || key == 0) {
      Put(HookTable.HookGotoXYCode(1, 22) + HookTable.HookClearEolCode(), 0);
      if (key == 0 || HookTable.HookAskYesNo(LangText("ARE_YOU_SURE"), false, 18))
        break;
    }
  }
  HookTable.HookClearScreen();
  return save;
}

} // namespace

void HwEdit(const std::string& Path) {
  const std::string path = TrimSpaces(Path);
  if (!CheckDriveAccess(path))
    return;
  const std::string native = HatchWayNativePath(path);
  if (!OpenableFile(path, native)) {
    NotFound(path);
    return;
  }
  const std::string real = ResolveForJudging(native, true);
  const TEditFit fit = FitsEditor(real);
  if (fit != TEditFit::Fits) {
    Put(Color(12));
    NewLine();
    PutRawLine(path + (fit == TEditFit::TooManyLines ? " has more lines than the editor holds."
                                                     : " has lines longer than the editor holds."));
    return;
  }
  const TLineEnds ends = LineEndsOf(real);
  const std::string work = (AddBackSlash(MainConfig.DOORINFODIR.str()) + "msgtmp.").substr(0, 87);
  EraseFile(work);
  if (!CopyFileTo(real, work, false)) {
    NotFound(path);
    return;
  }
  bool save = false;
  if (CurrentUser.Emulation == emTty)
    save = EditMsgByLines(work, EditorCommandPrompt, EditLineInput, MainConfig.EDITOR_QUOTES,
                          MainConfig.EDITOR_TEXT) == ecSave;
  else
    save = EditFullScreen(work, native);
  // The work file takes the file's place whole, or the file stays as it was.
  if (save && !Terminated()) {
    if (RestoreLineEnds(work, ends) && CopyFileTo(work, real, false)) {
      HatchWayLog("file " + ShellPathText(real) + " edited");
    } else {
      Put(Color(12));
      PutRawLine("Can't save " + path);
    }
  }
  EraseFile(work);
}

void HwTaskList(const std::string&) {}
void HwKill(const std::string&) {}

} // namespace vel
