// vScript: the commands.  Most forward to the session's own routines and
// hooks, as the menu commands do; services not built yet are reached
// through the dispatcher's MenuServiceNotPresent with the same texts.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "files/lists/file_search.h"
#include "files/lists/files_bbs.h"
#include "files/program_launcher.h"
#include "foundation/config/area_selection.h"
#include "foundation/config/security_limits.h"
#include "foundation/global_state.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/helpers/time_slice.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"
#include "foundation/user_base.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/device_layer.h"
#include "platform/clock.h"
#include "session/menus/menu_engine.h"
#include "session/menus/menu_file.h"
#include "session/messages/area_choice.h"
#include "session/messages/save_message.h"
#include "session/page_sysop.h"
#include "session/prompts.h"
#include "session/scripts/script_commands.h"
#include "session/session_main.h"
#include "session/session_shared.h"
#include "session/shell/shell.h"
#include "session/transfers/archive_view.h"
#include "session/transfers/transfer_driver.h"

namespace vel {

namespace {

using TArgs = std::vector<std::string>;

// The argument text between the first '(' and the next ')', divided at
// commas; double quotes protect them unless `plain`.
TArgs ArgsOf(const std::string& st, bool upper, bool plain) {
  // Quotes are honoured while the brackets are sought, so a ')' inside a quoted text does not end
  // the arguments: WRITE("a)b", X) gives the two arguments "a)b" with its quotes, and X.
  std::size_t open = std::string::npos, close = std::string::npos;
  bool quoted = false;
  for (std::size_t i = 0; i < st.size(); ++i) {
    const char c = st[i];
    // With `plain` a quote is an ordinary character, so ("a,b") is divided at its comma into two
    // arguments, each keeping one of the quotes.
    if (c == '"' && !plain)
      quoted = !quoted;
    if (quoted)
      continue;
    if (c == '(' && open == std::string::npos)
      open = i;
    else if (c == ')' && open != std::string::npos) {
      close = i;
      break;
    }
  }
  // No '(' gives the same empty list as "()"; commands that work without arguments test a.empty()
  // for both.
  if (open == std::string::npos)
    return {};
  // Without a ')' the rest of the statement is taken.
  std::string text =
      st.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  // This raises quoted texts as well as names, so a command that must keep the case of a literal
  // needs Upper false in its table entry.
  if (upper)
    text = UpCaseStr(text);
  // Blank brackets must be caught here, because the division below would make one empty argument
  // of them.
  if (TrimSpaces(text).empty())
    return {};
  TArgs args;
  std::string cur;
  quoted = false;
  for (char c : text) {
    if (c == '"' && !plain)
      quoted = !quoted;
    if (c == ',' && !quoted) {
      // The quotes stay in the argument, so that EvalString can still tell a literal from a name;
      // only the blanks around the whole argument go.
      args.push_back(TrimSpaces(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last argument has no comma behind it. It is added even when empty, so "A," gives two
  // arguments.
  args.push_back(TrimSpaces(cur));
  return args;
}

// A missing argument reads as an empty one, so the commands need not count what they were given.
std::string Arg(const TArgs& a, std::size_t i) { return i < a.size() ? a[i] : std::string(); }
// Evaluates argument i as a text in which a comma is an error. The text alone does not tell a
// failure, so callers test run.Stopped before they use it.
std::string T(TScriptRun& run, const TArgs& a, std::size_t i) {
  return EvalString(run, Arg(a, i), true);
}
// As T, but a comma in the argument is let through.
std::string T2(TScriptRun& run, const TArgs& a, std::size_t i) {
  return EvalString(run, Arg(a, i), false);
}
// The one text of a command that takes nothing else: its commas join.
// With `from_caller`, which of its characters a caller gave.
std::string Whole(TScriptRun& run, const TArgs& a, std::string* from_caller = nullptr) {
  // ArgsOf has already cut the text at its commas, so they are put back before the evaluation.
  // Blanks beside an unquoted comma were trimmed and stay lost; those inside quotes are kept.
  std::string text;
  for (std::size_t i = 0; i < a.size(); ++i)
    text += (i > 0 ? "," : "") + a[i];
  return EvalString(run, text, false, from_caller);
}
// EvalString marks a character from a caller's variable with the byte 1, so one such byte anywhere
// is enough.
bool AnyFromCaller(const std::string& marks) { return marks.find('\1') != std::string::npos; }

// The script's own text goes out with its macros and colour codes; what a
// caller gave goes out as the text it is.
void WriteMarked(const std::string& text, const std::string& marks, uint8_t flags) {
  // Writes the text in runs of equal marks: "Hi Bob" with marks 0,0,0,1,1,1 goes out as "Hi " with
  // `flags` and then "Bob" raw. Characters beyond the end of `marks` count as the script's own,
  // which lets WRITELN add its line end without extending them.
  for (std::size_t at = 0; at < text.size();) {
    const char mark = at < marks.size() ? marks[at] : '\0';
    std::size_t end = at + 1;
    while (end < text.size() && (end < marks.size() ? marks[end] : '\0') == mark)
      ++end;
    HookTable.HookWriteStr(text.substr(at, end - at), mark != '\0' ? ofRaw : flags);
    at = end;
  }
}

// The command line of EXEC: the script's own text is read as a configured
// command line (its words, quotes and door codes); a caller's text is taken
// as it is into the word it stands in, so it never adds words, never gives
// door codes and never begins a word as an option would.
std::string ExecCommandLine(const std::string& text, const std::string& marks) {
  // An unbroken stretch of one origin. A word may hold several, as in a script's "-u" followed
  // directly by a caller's name.
  struct TPiece {
    std::string Text;
    bool FromCaller;
  };
  std::vector<std::vector<TPiece>> words;
  std::vector<TPiece> word;
  bool in_word = false;
  char quote = 0;
  // Starts a new piece whenever the origin changes, so the text of a caller and that of the script
  // never share one.
  auto add = [&](char c, bool from_caller) {
    if (word.empty() || word.back().FromCaller != from_caller)
      word.push_back({"", from_caller});
    word.back().Text += c;
    in_word = true;
  };
  // The marks are tested before quotes and blanks, so those characters from a caller are plain
  // parts of the word. With the script's "prog " followed by a caller's "a b", the words are prog
  // and "a b", not three.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i < marks.size() && marks[i] != '\0')
      add(c, true);
    else if (quote != 0 && c == quote)
      quote = 0;
    else if (quote != 0)
      add(c, false);
    else if (c == '"' || c == '\'')
      quote = c, in_word = true;
    else if (c == ' ' || c == '\t') {
      // An empty pair of quotes sets in_word without adding a piece; that word is stored here and
      // dropped below, where it gives an empty argument.
      if (in_word)
        words.push_back(std::move(word));
      // The vector may just have been moved from; clearing it makes it a known empty one for the
      // next word.
      word.clear();
      in_word = false;
    } else
      add(c, false);
  }
  // The end of the text also ends a word, and a quote that was never closed with it.
  if (in_word)
    words.push_back(std::move(word));
  std::string line;
  for (const auto& pieces : words) {
    std::string arg;
    for (const TPiece& p : pieces) {
      if (p.FromCaller) {
        std::string t = p.Text;
        // Leading dashes go only while nothing stands before them in the word: "--rf" becomes "rf"
        // and "-" becomes nothing, but "-x" behind the script's "-u" stays, giving "-u-x".
        if (arg.empty()) {
          const std::size_t first = t.find_first_not_of('-');
          t.erase(0, first == std::string::npos ? t.size() : first);
        }
        arg += t;
      } else {
        // The piece is quoted so that the door code step gets it as one word. Whatever words come
        // back are joined with nothing between them, so the piece stays inside the word it was
        // written in.
        for (const std::string& w :
             SplitCommandLine(HookTable.HookBuildDoorCmdLine(QuoteArg(p.Text))))
          arg += w;
      }
    }
    // A word left with nothing, such as a caller's text of dashes alone, is not passed on as an
    // empty argument.
    if (arg.empty())
      continue;
    if (!line.empty())
      line += ' ';
    // Quoted once more, so that a blank within the word does not divide it when the line is split
    // again.
    line += QuoteArg(arg);
  }
  return line;
}
// Evaluates argument i as a number expression. A failure raises error 353 and returns false with
// `out` untouched, so chained calls with && stop at the first bad argument and report one error.
bool N(TScriptRun& run, const TArgs& a, std::size_t i, int32_t& out) {
  std::string text = Arg(a, i);
  if (!EvalNumber(run, text, 23)) {
    ScriptError(353, run);
    return false;
  }
  out = StrToIntDef0(text);
  return true;
}
// Converts the argument's text directly, without evaluating it: file handle numbers and the
// DELFROMDOWNLOADLIST position are read this way, so an expression is not worked out there.
int32_t I(const TArgs& a, std::size_t i) { return StrToIntDef0(TrimSpaces(Arg(a, i))); }

// Kind is an unsigned byte, so -1 cannot be mistaken for one of its values.
constexpr int kAnyKind = -1;
// Looks up the variable that argument i names. An unknown name and a wrong kind each raise their
// own error code, 353 unless the command gives another, and both return null, on which the command
// does nothing more.
TScriptVariable* V(TScriptRun& run, const TArgs& a, std::size_t i, int kind, int unknown_code = 353,
                   int kind_code = 353) {
  TScriptVariable* v = FindScriptVariable(run, TrimSpaces(Arg(a, i)));
  if (v == nullptr) {
    ScriptError(unknown_code, run);
    return nullptr;
  }
  if (kind != kAnyKind && v->Kind != kind) {
    ScriptError(kind_code, run);
    return nullptr;
  }
  return v;
}
// Writes the value straight into the variable, cut to the 255 characters it may hold. FromCaller
// is left as it was, so a command that brings in text of another origin has to set the mark
// itself.
void Put(TScriptVariable* v, const std::string& value) {
  if (v != nullptr)
    v->Value = value.substr(0, 255);
}
std::string Value(TScriptRun& run, TScriptVariable* v) {
  return GetScriptVariableValue(run, v->Name);
}
// Logical variables hold "1" or "0" as text.
std::string Flag(bool b) { return b ? "1" : "0"; }

// ---- file handles ----
TScriptFileHandle* Handle(TScriptRun& run, int32_t n) {
  // The number is compared as a byte, as AddHandle stores it, so 257 means handle 1. If a number
  // was opened twice, the earlier handle is found until it is closed.
  for (TScriptFileHandle& h : run.Files)
    if (h.Number == static_cast<uint8_t>(n))
      return &h;
  return nullptr;
}
// The run owns the file from here on. A null file is recorded too, as a failed handle that reads
// as being at its end.
void AddHandle(TScriptRun& run, int32_t n, const std::string& path, std::FILE* f) {
  TScriptFileHandle h;
  h.Number = static_cast<uint8_t>(n);
  h.File = f;
  h.Path = path;
  h.Failed = f == nullptr;
  run.Files.push_back(std::move(h));
}
// A missing or failed handle counts as ended, so a script's loop "until end of file" finishes
// instead of spinning.
bool AtEnd(TScriptFileHandle* h) {
  if (h == nullptr || h->Failed || h->File == nullptr)
    return true;
  // The end shows only when a read is tried, so one byte is read and put back for the next
  // ReadLineOf.
  const int c = std::getc(h->File);
  if (c == EOF)
    return true;
  std::ungetc(c, h->File);
  return false;
}
std::string ReadLineOf(TScriptFileHandle* h) {
  if (h == nullptr || h->Failed || h->File == nullptr)
    return {};
  std::string line;
  int c = 0;
  // The line is consumed up to its line feed even when it is too long to keep, so the next read
  // starts on the next line. A line of 5000 characters gives its first 255.
  while ((c = std::getc(h->File)) != EOF && c != '\n')
    if (line.size() < 4096)
      line += static_cast<char>(c);
  // A read error turns the handle into a failed one, and AtEnd then reports the end.
  if (std::ferror(h->File))
    h->Failed = true;
  // Files with CR LF line ends give the same text as those with LF alone.
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  if (line.size() > 255)
    line.resize(255);
  return line;
}
// The file named, as it is on disk; empty when it may not be used.
std::string FileArg(const std::string& name) {
  // FileArg is the step at which a script's file name becomes a path. Callers treat an empty
  // result as a file that is not there. The test is checked for being installed first, because
  // calling an empty std::function throws.
  const std::string path = ResolvePath(name);
  if (path.empty() || (ScriptFileAllowed && !ScriptFileAllowed(path)))
    return {};
  return path;
}

// ---- tag list ----
void TagFile(const std::string& name, bool free_download) {
  // A missing file and one already tagged are passed over without an error; tagging twice would
  // count its size in TaggedBytes twice.
  const std::string path = FileArg(name);
  if (path.empty() || !IsFilePresent(path) || IsFileTagged(path))
    return;
  // Owner is not set here; DELFROMDOWNLOADLIST erases a file from disk only when its entry has
  // one.
  TTagEntry e{};
  e.FileName = path;
  e.FreeDownload = free_download ? 1 : 0;
  // The field has 32 bits, so a larger file is recorded as 2147483647 bytes. That same recorded
  // size is added to TaggedBytes and later taken off again, so the total stays consistent.
  e.FileSize = static_cast<int32_t>(std::min<int64_t>(FileSizeOf(path), INT32_MAX));
  // The list gets a copy, since `e` ends with this function.
  TagList.Insert(CopyTagRecord(e));
  TaggedBytes += e.FileSize;
}
// The index counts from 0. Outside the list the path is empty, which is how a GETFIRSTTAGGED and
// GETNEXTTAGGED loop sees that it is done.
std::string TaggedPath(int32_t index) {
  if (index < 0 || index >= TagList.Count)
    return {};
  return static_cast<const TTagEntry*>(TagList.At(index))->FileName;
}

// A new password typed into READVAR: shown only as mask characters, to the
// caller and on the sysop's screen alike.
std::string MaskedAnswer(int32_t max_len) {
  std::string text;
  for (;;) {
    const char k = GetKey();
    // After a hang-up the part typed so far is returned; READVAR tests AppTerminated itself and
    // does not store it.
    if (AppTerminated() || k == 13 || k == 0) // 0: no key will come
      return text;
    // Backspace steps back, overwrites the mask with a blank and steps back again. With nothing
    // typed it is ignored, so the prompt before the field is not eaten.
    if (k == 8) {
      if (!text.empty()) {
        text.pop_back();
        HookTable.HookWriteStr("\b \b", 0);
      }
    } else if (static_cast<uint8_t>(k) > 31 && k != 127 &&
               text.size() < static_cast<std::size_t>(max_len)) {
      // The test above compares the key as an unsigned byte, so characters from 128 up are
      // accepted although a signed char holds them as negative. Keys beyond max_len are dropped
      // without an echo.
      text += k;
      HookTable.HookWriteStr(std::string(1, static_cast<char>(254)), 0);
    }
  }
}

// Waits for the size of the number, so -200 waits 200 ms. The sign is changed in 64 bits because
// the lowest 32-bit value has no positive counterpart.
void Delay(int32_t ms) {
  const int64_t total = ms < 0 ? -int64_t{ms} : ms;
  // The end is set on the monotonic clock, so changing the time of day neither stretches nor cuts
  // the wait.
  const int64_t until = plat::Clock().MonotonicMs() + total;
  // In slices, so that a hang-up or the time limit ends the wait.
  while (!AppTerminated()) {
    const int64_t left = until - plat::Clock().MonotonicMs();
    if (left <= 0)
      break;
    // The last slice is only what remains: 120 ms is slept as 50, 50 and 20 when nothing else
    // takes time.
    plat::Clock().SleepMs(std::min<int64_t>(left, 50));
    GiveTimeSlice();
    SessionTick();
  }
}

// Shared by the four CHANGE commands: without a number the caller chooses from the list, with one
// the area or group is changed directly. `refresh` names the variable whose group of area
// variables must be brought up to date afterwards, such as "$FNUM".
void ChangeByNumber(TScriptRun& run, const TArgs& a, int32_t command, const char* refresh) {
  if (a.empty() || TrimSpaces(a[0]).empty()) {
    ChangeAreaByList(command);
    RefreshAreaVariables(refresh, run);
    return;
  }
  int32_t n = 0;
  // A number that cannot be evaluated leaves both the area and the variables as they were.
  if (!N(run, a, 0, n))
    return;
  ChangeAreaByNumber(command, NumToStr(n));
  RefreshAreaVariables(refresh, run);
}

void ListArea(bool raw) {
  LogWrite(lvCall, GetMessageText(62) + StripColorCodes(CurrentFileArea.Name.str(), true));
  // The listing starts its count of lines at 0, so that output before it does not bring its first
  // page break forward.
  ResetLineCount(0);
  // ListFiles needs somewhere to report whether it listed anything; the answer is not used here.
  bool any_listed = false;
  ListFiles("*.*", "", false, any_listed, raw);
}

// Upper and Plain tell ArgsOf how to cut the statement before Run sees it. A command with quoted
// texts needs Plain false, or a comma inside the quotes would divide them; commands that take just
// names and numbers can have both true.
struct TCommand {
  bool Upper;
  bool Plain;
  std::function<void(TScriptRun&, const TArgs&)> Run;
};

// FILECREATE and FILEAPPEND: handle n opened on the named file, error 354
// when it cannot be.
void OpenForWriting(TScriptRun& r, const TArgs& a, const char* mode) {
  // The handle number comes first and the name second. Unlike FILEOPEN, a failure here is a script
  // error and adds no handle.
  const int32_t n = I(a, 0);
  const std::string name = T(r, a, 1);
  if (r.Stopped)
    return;
  const std::string path = FileArg(name);
  // A refused path never reaches fopen and gives the same error 354 as a file that cannot be
  // opened. Mode "wb" empties an existing file, "ab" writes at its end.
  std::FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), mode);
  if (f == nullptr) {
    ScriptError(354, r);
    return;
  }
  AddHandle(r, n, path, f);
}

// Built at the first call and kept for the life of the program. The entries hold no state of their
// own: what a command needs comes from the run it is given or from the session's globals, so
// nested runs can share the table.
const std::unordered_map<std::string, TCommand>& Commands() {
  static const std::unordered_map<std::string, TCommand> table = {
      // ---- output and screen ----
      {"FILEDISPLAY", {false, false, [](TScriptRun& r, const TArgs& a) {
         // The pattern of the commands below: evaluate, then test Stopped before acting, so that a
         // failed evaluation does not display, write or start anything.
         const std::string name = T(r, a, 0);
         if (!r.Stopped)
           HookTable.HookShowFile(name);
       }}},
      {"WRITE", {false, false, [](TScriptRun& r, const TArgs& a) {
         std::string marks;
         const std::string text = Whole(r, a, &marks);
         if (!r.Stopped)
           WriteMarked(text, marks, 7);
       }}},
      {"WRITELN", {false, false, [](TScriptRun& r, const TArgs& a) {
         GiveTimeSlice();
         std::string marks;
         // The line end is added after the evaluation and so lies beyond the marks; it goes out
         // with the script's flags even behind a caller's text.
         const std::string text = Whole(r, a, &marks);
         if (!r.Stopped)
           WriteMarked(text + "\r\n", marks, 7);
       }}},
      {"SETCURSORCOORD", {true, false, [](TScriptRun& r, const TArgs& a) {
         // The script gives the row first, but HookGotoXYCode takes the column first:
         // SETCURSORCOORD(5,10) asks for column 10, row 5.
         int32_t row = 0, col = 0;
         if (N(r, a, 0, row) && N(r, a, 1, col))
           HookTable.HookWriteStr(HookTable.HookGotoXYCode(col, row), 7);
       }}},
      {"SETCOLOR", {true, false, [](TScriptRun& r, const TArgs& a) {
         // The two numbers are packed into one byte, the first in its upper half: SETCOLOR(1,14)
         // gives 1 * 16 + 14 = 30.
         int32_t first = 0, second = 0;
         if (N(r, a, 0, first) && N(r, a, 1, second))
           HookTable.HookWriteStr(HookTable.HookColorCode(static_cast<uint8_t>(first * 16 + second)), 0);
       }}},
      {"MESSAGE", {false, false, [](TScriptRun& r, const TArgs& a) {
         std::string marks;
         const std::string text = Whole(r, a, &marks);
         if (r.Stopped)
           return;
         // Wholly the script's own text can go to the pause itself. Otherwise it is written here
         // first, and the extra zero mark put before `marks` stands for the added "\r", so that
         // each following mark still belongs to its own character.
         if (!AnyFromCaller(marks)) {
           HookTable.HookPressEnter(text);
           return;
         }
         // As the pause writes a text of its own, with the caller's part raw.
         WriteMarked("\r" + text + "\r\n", std::string(1, '\0') + marks, 7);
         // The text is already out, so the pause is given none.
         HookTable.HookPressEnter("");
       }}},
      {"CLEAR", {false, false, [](TScriptRun&, const TArgs&) { HookTable.HookClearScreen(); }}},
      {"HANGUP", {false, false, [](TScriptRun&, const TArgs&) {
         // The "onexit" script must run before HookNormExit, while there is still a session for it
         // to work in.
         HookTable.HookRunScript("onexit");
         HookTable.HookNormExit();
       }}},
      // ---- caller input ----
      {"READVAR", {true, false, [](TScriptRun& r, const TArgs& a) {
         TScriptVariable* v = V(r, a, 0, kAnyKind);
         int32_t len = 0;
         if (v == nullptr || !N(r, a, 1, len))
           return;
         // Tested before the question, so that the caller is not asked for an answer that cannot
         // be kept.
         if (v->ReadOnly) {
           ScriptError(367, r);
           return;
         }
         // The value is kept apart from `text`, because a refused answer is replaced by it before
         // the caller is asked again.
         const std::string name = v->Name;
         const std::string given = Value(r, v);
         std::string text = given;
         // The old password is not offered for editing: the answer starts empty. The length the
         // script asks for is held between 1 and 15.
         if (name == "$PSWD") {
           text = MaskedAnswer(std::clamp(len, 1, 15));
         } else {
           // As the registration's answers: a text naming a screen file or
           // a script of the output processor is asked for again.
           for (;;) {
             // The present value is passed in as the starting text. The length is held to what a
             // variable can store: 0 becomes 1 and 400 becomes 255.
             HookTable.HookInputLine(text, 255, std::clamp(len, 1, 255), 2);
             if (AppTerminated() || !ovr::HasExecOrFile(text))
               break;
             HookTable.HookWriteLine("|\\12" + GetMessageText(410), ofBars | ofColors);
             text = given;
           }
         }
         // After a hang-up neither the variable nor the caller's record is changed.
         if (AppTerminated())
           return;
         // The value is set first and the variable then marked as a caller's text, so that a later
         // WRITE sends it raw.
         SetScriptVariableValue(r, name, text);
         if (TScriptVariable* set = FindScriptVariable(r, name))
           set->FromCaller = true;
         // A '$' variable also goes into the caller's record. The password must be stored there
         // before its variable is emptied; after that the script can no longer read it.
         if (name[0] == '$') {
           StoreUserVariable(name, text);
           if (name == "$PSWD")
             SetScriptVariableValue(r, name, "");
           RefreshAreaVariables(name, r);
         }
       }}},
      {"READKEY", {true, false, [](TScriptRun& r, const TArgs& a) {
         if (TScriptVariable* v = V(r, a, 0, kAnyKind)) {
           const char c = GetKey();
           // When no key will come, GetKey gives 0 and the variable gets one character of value 0,
           // not an empty text.
           Put(v, std::string(1, c));
           v->FromCaller = true;
         }
       }}},
      {"KEYPRESSED", {true, false, [](TScriptRun& r, const TArgs& a) {
         if (TScriptVariable* v = V(r, a, 0, svLogical)) {
           Put(v, Flag(KeyAvailable()));
           // Scripts call this in a waiting loop that may do nothing else, so the session's own
           // work is done from here, in about four calls out of five.
           if (std::rand() % 5 != 0)
             SessionTick();
         }
       }}},
      {"YESNO", {true, false, [](TScriptRun& r, const TArgs& a) {
         // YESNO and NOYES are the same call but for the hook's second argument, true here and
         // false there.
         if (TScriptVariable* v = V(r, a, 0, svLogical))
           Put(v, Flag(HookTable.HookAskYesNo("", true, 0)));
       }}},
      {"NOYES", {true, false, [](TScriptRun& r, const TArgs& a) {
         if (TScriptVariable* v = V(r, a, 0, svLogical))
           Put(v, Flag(HookTable.HookAskYesNo("", false, 0)));
       }}},
      {"GETARG", {true, false, [](TScriptRun& r, const TArgs& a) {
         int32_t n = 0;
         if (!N(r, a, 0, n))
           return;
         TScriptVariable* v = V(r, a, 1, svString);
         // Arguments count from 1. A number outside the list leaves the variable as it was,
         // without emptying it or raising an error.
         if (v != nullptr && n >= 1 && n <= static_cast<int32_t>(r.Arguments.size())) {
           Put(v, r.Arguments[static_cast<std::size_t>(n - 1)]);
           // The mark is kept for the run as a whole, so if CALL passed any text of a caller, each
           // argument fetched here is treated as one.
           v->FromCaller = r.ArgumentsFromCaller;
         }
       }}},
      {"RANDOM", {true, false, [](TScriptRun& r, const TArgs& a) {
         int32_t limit = 0;
         if (!N(r, a, 0, limit))
           return;
         // A limit of 6 gives 1 to 6. A limit below 1 gives 0, which also avoids a division by
         // zero.
         if (TScriptVariable* v = V(r, a, 1, svNumber))
           Put(v, NumToStr(limit < 1 ? 0 : std::rand() % limit + 1));
       }}},
      // ---- variables and texts ----
      {"GETSTRINGLENGTH", {true, true, [](TScriptRun& r, const TArgs& a) {
         TScriptVariable* s = V(r, a, 0, kAnyKind);
         // The second variable is looked up only if the first was found, so a statement with two
         // bad names raises one error.
         TScriptVariable* n = s == nullptr ? nullptr : V(r, a, 1, svNumber);
         if (n != nullptr)
           Put(n, NumToStr(static_cast<int64_t>(Value(r, s).size())));
       }}},
      {"UPCASE", {true, true, [](TScriptRun& r, const TArgs& a) {
         // The changed text keeps its origin, so FromCaller is rightly left alone; LOCASE and
         // PRCASE do the same.
         if (TScriptVariable* v = V(r, a, 0, kAnyKind, 352))
           Put(v, UpCaseStr(v->Value));
       }}},
      {"LOCASE", {true, true, [](TScriptRun& r, const TArgs& a) {
         if (TScriptVariable* v = V(r, a, 0, kAnyKind, 352))
           Put(v, LoCaseStr(v->Value));
       }}},
      {"PRCASE", {true, true, [](TScriptRun& r, const TArgs& a) {
         if (TScriptVariable* v = V(r, a, 0, kAnyKind, 352))
           Put(v, ProperCase(v->Value));
       }}},
      {"GETCURSORCOORD", {true, true, [](TScriptRun& r, const TArgs& a) {
         TScriptVariable* c = V(r, a, 0, svNumber, 352, 352);
         TScriptVariable* w = c == nullptr ? nullptr : V(r, a, 1, svNumber, 352, 352);
         // Both variables are checked before either is written, so a bad second name leaves the
         // first unchanged.
         if (w != nullptr) {
           Put(c, NumToStr(ConsoleWhereX()));
           Put(w, NumToStr(ConsoleWhereY()));
         }
       }}},
      {"SUBSTRING", {true, true, [](TScriptRun& r, const TArgs& a) {
         TScriptVariable* src = V(r, a, 0, svString, 352);
         int32_t from = 0, count = 0;
         if (src == nullptr || !N(r, a, 1, from) || !N(r, a, 2, count))
           return;
         TScriptVariable* dst = V(r, a, 3, svString, 352);
         if (dst == nullptr)
           return;
         const std::string s = Value(r, src);
         std::string part;
         // Positions count from 1: from "HELLO", start 2 and count 3 give "ELL". A count past the
         // end stops at the end; a start outside the text or a count below 1 gives an empty text.
         if (from >= 1 && count > 0 && static_cast<std::size_t>(from) <= s.size())
           part = s.substr(static_cast<std::size_t>(from - 1), static_cast<std::size_t>(count));
         Put(dst, part);
         // The mark follows the text. Without it a caller could get macros or door codes through
         // by way of a copy; assigning it also clears an old mark when the source is the script's
         // own.
         dst->FromCaller = src->FromCaller;
       }}},
      {"STRPOS", {false, false, [](TScriptRun& r, const TArgs& a) {
         const std::string part = T(r, a, 0);
         const std::string text = r.Stopped ? std::string() : T(r, a, 1);
         if (r.Stopped)
           return;
         if (TScriptVariable* v = V(r, a, 2, svNumber)) {
           // Positions count from 1, with 0 for not found: "l" in "hello" gives 3. An empty search
           // text is sorted out first, since find would report it at the very start.
           const std::size_t at = part.empty() ? std::string::npos : text.find(part);
           Put(v, NumToStr(at == std::string::npos ? 0 : static_cast<int64_t>(at) + 1));
         }
       }}},
      {"VAL", {true, true, [](TScriptRun& r, const TArgs& a) {
         const std::string text = T(r, a, 0);
         if (r.Stopped)
           return;
         if (TScriptVariable* v = V(r, a, 1, svNumber, 352, 352))
           Put(v, NumToStr(StrToIntDef0(TrimSpaces(text))));
       }}},
      {"ORD", {true, true, [](TScriptRun& r, const TArgs& a) {
         const std::string text = T(r, a, 0);
         if (r.Stopped)
           return;
         // The cast keeps characters from 128 up positive, as 128 to 255. An empty text gives 0.
         if (TScriptVariable* v = V(r, a, 1, svNumber, 352, 352))
           Put(v, NumToStr(text.empty() ? 0 : static_cast<unsigned char>(text[0])));
       }}},
      // ---- script files ----
      {"FILEOPEN", {true, false, [](TScriptRun& r, const TArgs& a) {
         GiveTimeSlice();
         const int32_t n = I(a, 0);
         const std::string name = T(r, a, 1);
         if (r.Stopped)
           return;
         const std::string path = FileArg(name);
         // A file that cannot be opened raises no error: its handle is added as failed, and the
         // script learns of it because FILEGETEOF is true at once.
         AddHandle(r, n, path, path.empty() ? nullptr : std::fopen(path.c_str(), "rb"));
       }}},
      {"FILECREATE", {true, false, [](TScriptRun& r, const TArgs& a) { OpenForWriting(r, a, "wb"); }}},
      {"FILEAPPEND", {true, false, [](TScriptRun& r, const TArgs& a) {
         GiveTimeSlice();
         OpenForWriting(r, a, "ab");
       }}},
      {"FILECLOSE", {false, true, [](TScriptRun& r, const TArgs& a) {
         const auto n = static_cast<uint8_t>(I(a, 0));
         for (auto it = r.Files.begin(); it != r.Files.end(); ++it)
           if (it->Number == n) {
             // A failed handle has no file to close but still has to leave the list, or it would
             // go on being found under its number.
             if (it->File != nullptr)
               std::fclose(it->File);
             r.Files.erase(it);
             // The erase makes the iterator invalid, so the loop must end here.
             break;
           }
       }}},
      {"FILEGETEOF", {true, true, [](TScriptRun& r, const TArgs& a) {
         TScriptFileHandle* h = Handle(r, I(a, 0));
         if (TScriptVariable* v = V(r, a, 1, svLogical))
           Put(v, Flag(AtEnd(h)));
       }}},
      {"FILEREADSTRING", {true, true, [](TScriptRun& r, const TArgs& a) {
         TScriptFileHandle* h = Handle(r, I(a, 0));
         // A file's lines may be what callers left there.
         if (TScriptVariable* v = V(r, a, 1, svString)) {
           // At the end of the file the result is an empty text, the same as for an empty line;
           // only FILEGETEOF tells them apart.
           Put(v, ReadLineOf(h));
           v->FromCaller = true;
         }
       }}},
      {"FILEGETTOSTRING", {true, true, [](TScriptRun& r, const TArgs& a) {
         GiveTimeSlice();
         TScriptFileHandle* h = Handle(r, I(a, 0));
         int32_t line = 0;
         if (!N(r, a, 1, line) || h == nullptr)
           return;
         if (h->File != nullptr)
           std::fclose(h->File);
         // Going to a line means opening the file afresh and reading up to it. The handle reads
         // from now on, even if it was opened for writing, and one that had failed gets another
         // try.
         h->File = std::fopen(h->Path.c_str(), "rb");
         h->Failed = h->File == nullptr;
         for (int32_t i = 1; i < line && !AtEnd(h); ++i)
           ReadLineOf(h);
       }}},
      {"FILEWRITESTRING", {false, false, [](TScriptRun& r, const TArgs& a) {
         TScriptFileHandle* h = Handle(r, I(a, 0));
         const std::string text = T(r, a, 1);
         // Writing to a handle that does not exist or did not open does nothing and raises no
         // error.
         if (r.Stopped || h == nullptr || h->File == nullptr)
           return;
         std::fputs((text + "\r\n").c_str(), h->File);
         // Flushed at once, so that FILESIZE or a second handle on the same file sees the line.
         std::fflush(h->File);
       }}},
      {"FILEEXISTS", {true, true, [](TScriptRun& r, const TArgs& a) {
         const std::string name = T2(r, a, 0);
         if (r.Stopped)
           return;
         if (TScriptVariable* v = V(r, a, 1, svLogical))
           Put(v, Flag(!FileArg(name).empty() && IsFilePresent(FileArg(name))));
       }}},
      {"FILEDELETE", {false, true, [](TScriptRun& r, const TArgs& a) {
         const std::string name = T2(r, a, 0);
         // A name that may not be used is passed over without an error.
         if (!r.Stopped && !FileArg(name).empty())
           EraseFile(FileArg(name));
       }}},
      {"FILESIZE", {true, false, [](TScriptRun& r, const TArgs& a) {
         const std::string name = T(r, a, 0);
         if (r.Stopped)
           return;
         if (TScriptVariable* v = V(r, a, 1, svNumber))
           Put(v, NumToStr(FileArg(name).empty() ? 0 : std::min<int64_t>(FileSizeOf(FileArg(name)), INT32_MAX)));
       }}},
      // ---- tag list, transfers and messages ----
      {"ADDTODOWNLOADLIST", {false, false, [](TScriptRun& r, const TArgs& a) {
         const std::string name = T(r, a, 0);
         if (r.Stopped)
           return;
         TagFile(name, false);
         RefreshClockVariables(r);
       }}},
      {"DELFROMDOWNLOADLIST", {false, false, [](TScriptRun& r, const TArgs& a) {
         const int32_t n = I(a, 0);
         // Positions count from 1. One outside the list ends the run without a ScriptError, and
         // CutShort tells this stop from others.
         if (n < 1 || n > TagList.Count) {
           r.Stopped = true;
           r.CutShort = true;
           return;
         }
         auto* e = static_cast<TTagEntry*>(TagList.At(n - 1));
         // Takes off the size recorded when the file was tagged, not its size on disk now, since
         // that is what was added.
         TaggedBytes -= e->FileSize;
         const std::string priv = MainConfig.PRIV_UPLOADS_DIR.str();
         // Only a file of the private uploads directory itself is deleted:
         // both directories compared as the canonical paths they are.
         if (!e->Owner.str().empty() && !TrimSpaces(priv).empty() &&
             FullDirName(PathDirectory(e->FileName)) == FullDirName(priv) &&
             !FileArg(e->FileName).empty())
           EraseFile(e->FileName);
         // The name is replaced only after the erase above, which still needs it; "!" marks the
         // entry for RemoveSentFiles to take out.
         e->FileName = "!";
         RemoveSentFiles();
         RefreshClockVariables(r);
       }}},
      {"DOWNLOAD", {false, false, [](TScriptRun& r, const TArgs& a) {
         const std::string name = T(r, a, 0);
         if (r.Stopped)
           return;
         // The second argument may be the bare word TRUE or FALSE, which is not evaluated, or a
         // condition to work out. Left out, it means not free.
         const std::string free_text = UpCaseStr(TrimSpaces(Arg(a, 1)));
         bool free_download = false;
         if (free_text == "TRUE")
           free_download = true;
         else if (!free_text.empty() && free_text != "FALSE")
           free_download = EvalCondition(r, Arg(a, 1));
         if (r.Stopped)
           return;
         // Without a name the command simply starts the download of what is already tagged.
         if (!name.empty())
           TagFile(name, free_download);
         RefreshClockVariables(r);
         DownloadCommand();
         RefreshClockVariables(r);
       }}},
      {"UPLOAD", {false, false, [](TScriptRun& r, const TArgs& a) {
         const std::string dir = T(r, a, 0);
         if (r.Stopped)
           return;
         // The current area is shared by the session, so the script's directory stands in it only
         // for this transfer and the old one is put back afterwards. The return for a directory
         // that is too long comes before the change, so it has nothing to restore.
         const ShortString<80> saved = CurrentFileArea.UlPath;
         if (!TrimSpaces(dir).empty()) {
           // The area's upload directory is a field of its own size: a longer
           // one would be cut into another directory.
           const std::string up = AddBackSlash(dir);
           if (up.size() > saved.capacity()) {
             LogWrite(lvError, "UPLOAD: the directory is longer than " +
                                   NumToStr(static_cast<int64_t>(saved.capacity())) +
                                   " characters: " + up);
             return;
           }
           CurrentFileArea.UlPath = up;
         }
         // Clears a recipient that an earlier UPLOADPRIV may have left, so that this upload is not
         // taken as a personal one.
         PersonalRecipient.clear();
         RefreshClockVariables(r);
         TransferFiles(dir, 1, 1);
         CurrentFileArea.UlPath = saved;
         RefreshClockVariables(r);
       }}},
      {"UPLOADPRIV", {false, false, [](TScriptRun& r, const TArgs& a) {
         const std::string user = T(r, a, 0);
         if (r.Stopped)
           return;
         PersonalRecipient = user.substr(0, 36);
         TransferFiles(user, 1, 2);
       }}},
      {"FILEPOST", {false, false, [](TScriptRun& r, const TArgs& a) {
         std::string t[5];
         // The arguments are evaluated in order up to the first error; missing ones are empty
         // texts. The first is the file to post and the fifth a netmail address. The third and
         // fourth go to SaveMessageFile in the opposite order, so take care when changing that
         // call.
         for (std::size_t i = 0; i < 5 && !r.Stopped; ++i)
           t[i] = T(r, a, i);
         if (r.Stopped)
           return;
         const int32_t rec_no = MsgAreaRecNo(CurrentUser.MsgGroup, CurrentUser.MsgArea);
         // The fifth argument counts only in a netmail area; elsewhere, or when it is blank, the
         // area's own address is the destination.
         TFidoAddress dest = CurrentMsgArea.UseAddress;
         if (CurrentMsgArea.MailKind == mkNetmail && !TrimSpaces(t[4]).empty())
           dest = StrToFidoAddr(TrimSpaces(t[4]));
         // Only a netmail goes elsewhere than the area's own address, so the
         // own-address option, which would override it, is not given.
         if (!SaveMessageFile(t[0], rec_no, t[1], soAreaByRecNo, dest,
                              CurrentMsgArea.UseAddress, t[3], t[2]))
           LogWrite(lvError, "The message of " + t[0] + " could not be posted");
       }}},
      {"WRITEMSG", {false, false, [](TScriptRun& r, const TArgs& a) {
         int32_t n = 0;
         // A missing number is passed on as an empty text and not as "0", so PostInArea can tell
         // the two apart.
         const bool given = !a.empty() && !TrimSpaces(a[0]).empty();
         if (given && !N(r, a, 0, n))
           return;
         PostInArea(given ? NumToStr(n) : std::string());
       }}},
      {"GETFIRSTTAGGED", {false, false, [](TScriptRun& r, const TArgs& a) {
         if (TScriptVariable* v = V(r, a, 0, svString)) {
           r.TagCursor = 0;
           Put(v, TaggedPath(0));
           v->FromCaller = true; // callers name the files they upload
         }
       }}},
      {"GETNEXTTAGGED", {false, false, [](TScriptRun& r, const TArgs& a) {
         if (TScriptVariable* v = V(r, a, 0, svString)) {
           // The cursor belongs to the run and starts at 0, the entry that GETFIRSTTAGGED gives.
           // The first GETNEXTTAGGED therefore gives the second entry, with or without that call.
           ++r.TagCursor;
           Put(v, TaggedPath(r.TagCursor));
           v->FromCaller = true;
         }
       }}},
      // ---- areas, listings and searches ----
      {"CHANGEFILEAREA", {true, false, [](TScriptRun& r, const TArgs& a) {
         ChangeByNumber(r, a, mcChange_FArea, "$FNUM");
       }}},
      {"CHANGEMSGAREA", {true, false, [](TScriptRun& r, const TArgs& a) {
         ChangeByNumber(r, a, mcChange_Msg_Area, "$MNUM");
       }}},
      {"CHANGEFILEGROUP", {true, false, [](TScriptRun& r, const TArgs& a) {
         ChangeByNumber(r, a, mcChange_FGroup, "$FGRN");
       }}},
      {"CHANGEMSGGROUP", {true, false, [](TScriptRun& r, const TArgs& a) {
         ChangeByNumber(r, a, mcChange_MGroup, "$MGRN");
       }}},
      {"FILELIST", {false, false, [](TScriptRun&, const TArgs&) { ListArea(false); }}},
      {"SHOWRAWDIR", {false, false, [](TScriptRun&, const TArgs&) {
         // The raw listing checks the area's level and flags for listing itself, before anything
         // is shown.
         if (SecurityMet(CurrentUser.Security, CurrentUser.Flags.str(), CurrentFileArea.ListLevel,
                         CurrentFileArea.ListFlags.str())) {
           ListArea(true);
         } else {
           if (CurrentUser.HotKeys != 0)
             HookTable.HookWriteLine("", 0);
           HookTable.HookPressEnter(LangText("SECURITYLOW"));
         }
       }}},
      {"ARCVIEW", {false, false, [](TScriptRun& r, const TArgs& a) {
         // Any directory in the name is dropped and the rest must stand in the area's file list,
         // so the command opens only archives that the current area offers.
         const std::string name = PathFileName(T(r, a, 0));
         if (r.Stopped || name.empty() || IsDeviceName(name) || !IsInFilesBbs(name))
           return;
         std::string path;
         MFileSearch(CurrentFileArea.DlPath.str(), name, path);
         if (path.empty())
           return;
         HookTable.HookClearScreen();
         ViewArchive(path);
       }}},
      {"GLOBALSEARCH", {false, false, [](TScriptRun& r, const TArgs& a) {
         std::string mask = TrimSpaces(T(r, a, 0));
         if (r.Stopped)
           return;
         if (mask.empty())
           mask = TrimSpaces(HookTable.HookPromptInput(LangText("SEARCH_MASK"), 12, 2, ""));
         // An empty answer to the prompt, like a hang-up during it, ends the command without a
         // search.
         if (!mask.empty() && !AppTerminated())
           ScanFileAreas(mask, false, 2, "");
       }}},
      {"NEWFILESSINCE", {false, false, [](TScriptRun& r, const TArgs& a) {
         const std::string date = T(r, a, 0);
         if (!r.Stopped)
           ScanFileAreas("*.*", true, 2, date);
       }}},
      {"NEWFILESSINCELAST", {false, false, [](TScriptRun&, const TArgs&) {
         ScanFileAreas("*.*", true, 1, "");
       }}},
      // ---- session services ----
      {"EXEC", {false, false, [](TScriptRun& r, const TArgs& a) {
         std::string marks;
         const std::string command = EvalString(r, Arg(a, 0), true, &marks);
         if (r.Stopped)
           return;
         TScriptVariable* v = nullptr;
         // The variable is looked up before the program starts, so a wrong name is reported
         // without having run anything.
         if (a.size() > 1 && !a[1].empty() && (v = V(r, a, 1, kAnyKind)) == nullptr)
           return;
         if (!HookTable.HookRunExternal.Installed()) {
           MenuServiceNotPresent("Doors and external programs");
           return;
         }
         // Never through a shell: caller data in the door codes stays data.
         const int code = HookTable.HookRunExternal(ExecCommandLine(command, marks), false, false);
         // Only a number variable receives the exit code, as its low 16 bits: -1 is stored as
         // 65535.
         if (v != nullptr && v->Kind == svNumber)
           Put(v, NumToStr(code & 0xFFFF));
       }}},
      {"CALL", {false, false, [](TScriptRun& r, const TArgs& a) {
         std::string marks;
         const std::string text = Whole(r, a, &marks);
         if (r.Stopped)
           return;
         // The marks for single characters cannot travel with the run text, so one character of a
         // caller's is enough to have all the new script's arguments treated as a caller's text.
         if (AnyFromCaller(marks))
           RunScriptWithCallerArguments(text);
         else
           HookTable.HookRunScript(text);
       }}},
      {"PAGESYSOP", {false, false, [](TScriptRun& r, const TArgs& a) {
         const std::string topic = Whole(r, a);
         if (!r.Stopped)
           PageSysop(topic);
       }}},
      {"KEYMACRO", {false, false, [](TScriptRun& r, const TArgs& a) {
         const std::string keys = Whole(r, a);
         // The keys are added behind those still waiting. Beyond 80 characters the newest are cut
         // off.
         if (!r.Stopped)
           StuffedKeys = (StuffedKeys + keys).substr(0, 80);
       }}},
      {"LOG", {false, false, [](TScriptRun& r, const TArgs& a) {
         const std::string text = Whole(r, a);
         if (r.Stopped)
           return;
         // The script's kind of entry is switched on just for this one line, so it is logged even
         // where the settings leave it out; the settings are then put back.
         const std::string saved = LogEvents;
         if (LogEvents.find(lvScript) == std::string::npos)
           LogEvents = (LogEvents + lvScript).substr(0, 20);
         LogWrite(lvScript, text);
         LogEvents = saved;
       }}},
      {"HATCHWAY", {false, false, [](TScriptRun&, const TArgs&) {
         LogWrite(lvCall, GetMessageText(64));
         // The working directory belongs to the whole process and the shell may change it, so it
         // is noted first and gone back to afterwards. If it could not be read, no return is
         // tried; a failed return is only logged.
         char cwd[4096];
         const bool have_cwd = ::getcwd(cwd, sizeof cwd) != nullptr;
         HatchWayShell();
         LogWrite(lvCall, GetMessageText(222));
         if (have_cwd && ::chdir(cwd) != 0)
           LogWrite(lvError, std::string("Could not change back to ") + cwd);
       }}},
      {"NEWS", {false, false, [](TScriptRun&, const TArgs&) { HookTable.HookShowNews(false); }}},
      {"TELNET", {false, false, [](TScriptRun& r, const TArgs& a) {
         const std::string host = Whole(r, a);
         if (!r.Stopped)
           HookTable.HookTelnetGateway(host);
       }}},
      {"USERINFO", {false, false, [](TScriptRun& r, const TArgs& a) {
         const std::string name = T(r, a, 0);
         if (!r.Stopped)
           UserInfoCommand(name);
       }}},
      {"ISUSER", {false, true, [](TScriptRun& r, const TArgs& a) {
         const std::string name = T2(r, a, 0);
         if (r.Stopped)
           return;
         // A blank name is answered with false and is not looked up.
         if (TScriptVariable* v = V(r, a, 1, svLogical))
           Put(v, Flag(!TrimSpaces(name).empty() && UserExists(name, true)));
       }}},
      {"FLAGSVALID", {false, true, [](TScriptRun& r, const TArgs& a) {
         const std::string flags = T2(r, a, 0);
         if (r.Stopped)
           return;
         if (TScriptVariable* v = V(r, a, 1, svLogical))
           Put(v, Flag(FlagsMatch(CurrentUser.Flags.str(), flags)));
       }}},
      {"DELAY", {false, true, [](TScriptRun& r, const TArgs& a) {
         int32_t ms = 0;
         if (N(r, a, 0, ms))
           Delay(ms);
       }}},
  };
  return table;
}

} // namespace

// The word must be upper case, like the keys of the table. False means only that it is not a
// command; true does not mean that the command succeeded, which shows in run.Stopped.
bool RunScriptCommand(TScriptRun& run, const std::string& word, const std::string& statement) {
  const auto& table = Commands();
  const auto it = table.find(word);
  if (it == table.end())
    return false;
  // The arguments are handed over as text, not yet evaluated: each command works them out itself,
  // in its own order, and can stop at the first that fails.
  it->second.Run(run, ArgsOf(statement, it->second.Upper, it->second.Plain));
  return true;
}

} // namespace vel
