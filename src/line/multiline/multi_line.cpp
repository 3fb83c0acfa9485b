// Multi: the line list, messages between lines and the teleconference (multi_line.h).
#include "line/multiline/multi_line.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "foundation/config/language_files.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/watchdog.h"
#include "line/startup.h"
#include "platform/application.h"
#include "platform/clock.h"

namespace vel {

// Lets the lines, each its own process, see and write to each other through files in the flags
// directory. JoinLineList and LeaveLineList keep one record per line in a shared list, read and
// rewritten under its lock. Empty flag files tell whether a line takes messages or sits in the
// teleconference, and count only while its node runs. SendLineMessage writes a numbered file for
// the receiving line, which ReadLineMessage there takes and erases; Teleconference sends each
// typed line this way to every line in it. InstallMultiHooks hands these methods to the rest of
// the program through HookTable.
bool TeleconferenceActive = false;
// Above 0, the screen row where ShowIncomingMessage puts a message; at 0 the message follows the
// cursor after a line break.
int LineMessageRow = 0;

namespace {

constexpr const char* kListLock = "linelist.vbf";
constexpr const char* kTrcLock = "trclog.vbf";
constexpr char kNotice = 11; // ^K: a system notice of the teleconference
// With the 20 ms sleep after each failed try, an unreadable message file holds the reader up for
// about 100 ms.
constexpr int kOpenTries = 5;

// File names are appended directly, so the directory must end with its separator.
std::string Dir() { return NativePath(FlagsDir()); }
std::string TempListPath() { return Dir() + "!llist.v$$"; }
// The final dot keeps the lines apart: "!msg1." does not match "!msg12.3".
std::string MsgPrefix(uint8_t line) { return "!msg" + std::to_string(line) + "."; }
std::string Prompt(const char* key) { return GetPrompt(LangPromptSlot(key)); }
std::string Color(uint8_t attr) { return HookTable.HookColorCode(attr); }
std::string CallerName() { return CurrentUser.Name.str(); }

bool Terminated() { return plat::Application().Terminated(); }

// `ok` is true when the file was read to its end, an empty one included. After a failed read the
// bytes may be just a part. When the open fails, errno still holds its reason, and ReadLineMessage
// looks at it.
std::string ReadAll(const std::string& path, bool& ok) {
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ok = fd >= 0;
  if (!ok)
    return bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return bytes;
}

// The caller holds kListLock. A missing list gives no records.
std::vector<TLineListRec> ReadList() {
  bool ok = false;
  return ParseLineList(ReadAll(LineListPath(), ok));
}

// Writes the records through "!llist.v$$", which replaces the list only when
// every byte was written; no record left means no list.
bool WriteList(const std::vector<TLineListRec>& recs) {
  if (recs.empty()) {
    EraseFile(TempListPath());
    // A list that is already gone is as good as one removed here.
    return unlink(LineListPath().c_str()) == 0 || errno == ENOENT;
  }
  const std::string tmp = TempListPath();
  // The temp name is the same for every line, so kListLock must be held here too.
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    LogWrite(lvError, "The line list could not be written: " + tmp);
    return false;
  }
  const bool written = WriteAll(fd, recs.data(), recs.size() * sizeof(TLineListRec));
  const bool closed = close(fd) == 0;
  if (!written || !closed || rename(tmp.c_str(), LineListPath().c_str()) != 0) {
    unlink(tmp.c_str());
    LogWrite(lvError, "The line list could not be written: " + LineListPath());
    return false;
  }
  return true;
}

// A line whose node process is gone keeps no caller: as at the node's own
// start, its run flag decides (and a stale run flag is removed).
bool LineNodeRuns(uint8_t line) {
  // NodeBusy takes no line and looks at NodeNumber, so the number is lent for the call. Nothing
  // may return between the change and the restore, or this process would go on under another
  // line's number.
  const uint8_t own = NodeNumber;
  NodeNumber = line;
  const bool runs = NodeBusy();
  NodeNumber = own;
  return runs;
}

void DeleteMessageFiles(uint8_t line) {
  for (const std::string& name : LineMessageFiles(line))
    unlink((Dir() + name).c_str());
}

// What a line leaves when its node dies without leaving the list: its flags
// would take messages nobody reads.
void ClearLineFiles(uint8_t line) {
  unlink(LineFlagPath("!mena", line).c_str());
  unlink(LineFlagPath("!conf", line).c_str());
  DeleteMessageFiles(line);
}

// A line's flag counts only while its node runs; a dead node's flags go.
bool LiveLineFlag(const char* kind, uint8_t line) {
  if (line == 0 || access(LineFlagPath(kind, line).c_str(), F_OK) != 0)
    return false;
  if (line == NodeNumber || LineNodeRuns(line))
    return true;
  ClearLineFiles(line);
  return false;
}

// The two-line file format has no room for line ends inside a field.
std::string OneLine(std::string s) {
  std::replace_if(
      s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return s;
}

// An empty TRC_LOG means no log. A notice loses its ^K mark and is logged without a sender, since
// its text already names the caller; other text gets the caller's name in brackets.
void AppendTrcLog(const std::string& text) {
  const std::string path = MainConfig.TRC_LOG.str();
  if (path.empty())
    return;
  const TDateTimeRec now = GetDateTimeNow();
  char hm[16];
  std::snprintf(hm, sizeof hm, "%02u:%02u", static_cast<unsigned>(now.Hour),
                static_cast<unsigned>(now.Min));
  std::string line = FormatDateMask(now, MainConfig.DATE_MASK.str()) + " " + hm + " ";
  if (!text.empty() && text[0] == kNotice)
    line += text.substr(1);
  else
    line += " [" + CallerName() + "]: " + text;
  line = OneLine(line) + "\r\n";
  // Taken after the line is composed, to hold the other lines up no longer than the write itself.
  TLockFileGuard lock(kTrcLock);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0 || !WriteAll(fd, line.data(), line.size()))
    LogWrite(lvError, "The teleconference log could not be written: " + path);
  if (fd >= 0)
    close(fd);
}

// The file is written whole under a name no reader looks at, then linked to
// the first free number: a reader never sees it half-written, and two
// senders never take one number.
bool WriteMessageFile(uint8_t line, const std::string& body) {
  // Process number and serial together make the temp name unique among the running senders; O_EXCL
  // below refuses a name that still exists.
  static std::atomic<unsigned> serial{0};
  const std::string tmp =
      Dir() + "!tmp" + std::to_string(getpid()) + "_" + std::to_string(serial++) + ".vmt";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    LogWrite(lvError, "A message for line " + std::to_string(line) + " could not be written");
    return false;
  }
  const bool written = WriteAll(fd, body.data(), body.size());
  const bool closed = close(fd) == 0;
  bool linked = false;
  if (written && closed) {
    // link() fails with EEXIST on a taken number, which moves on to the next: with 1 and 2 waiting
    // the message becomes 3. Other errors stop the search, and with all 255 taken the message is
    // dropped and logged.
    for (int k = 1; k <= 255 && !linked; ++k) {
      const std::string name = Dir() + MsgPrefix(line) + std::to_string(k);
      if (link(tmp.c_str(), name.c_str()) == 0)
        linked = true;
      else if (errno != EEXIST)
        break;
    }
  }
  // Removes the temp name alone; a linked message lives on under its number.
  unlink(tmp.c_str());
  if (!linked)
    LogWrite(lvError, "A message for line " + std::to_string(line) + " could not be written");
  return linked;
}

} // namespace

std::string LineListPath() { return Dir() + "!llist.vel"; }

std::string LineFlagPath(const char* kind, uint8_t line) {
  return Dir() + kind + std::to_string(line) + "!.vbf";
}

std::vector<TLineListRec> ParseLineList(const std::string& bytes) {
  // The division drops an incomplete record at the end: two and a half records give two.
  std::vector<TLineListRec> recs(bytes.size() / sizeof(TLineListRec));
  if (!recs.empty())
    std::copy_n(bytes.data(), recs.size() * sizeof(TLineListRec),
                reinterpret_cast<char*>(recs.data()));
  return recs;
}

// Reads what SendLineMessage writes: "u;3;ANN\r\nhello\r\n" gives kind 'u', SenderLine 3,
// SenderName "ANN" and Text "hello". An empty first line returns false and leaves `kind` and
// `message` alone.
bool ParseLineMessage(const std::string& text, char& kind, TLineMessage& message) {
  const auto end1 = text.find('\n');
  std::string first = text.substr(0, end1);
  std::string second = end1 == std::string::npos ? std::string() : text.substr(end1 + 1);
  second = second.substr(0, second.find('\n'));
  if (!first.empty() && first.back() == '\r')
    first.pop_back();
  if (!second.empty() && second.back() == '\r')
    second.pop_back();
  if (first.empty())
    return false;
  const auto s1 = first.find(';');
  const std::string field1 = first.substr(0, s1);
  // A first field that is not exactly one character gives kind 0, which ReadLineMessage treats as
  // no message and erases.
  kind = field1.size() == 1 ? field1[0] : '\0';
  message = TLineMessage{};
  if (s1 != std::string::npos) {
    const auto s2 = first.find(';', s1 + 1);
    message.SenderLine = StrToIntDef0(
        first.substr(s1 + 1, s2 == std::string::npos ? std::string::npos : s2 - s1 - 1));
    // The name is the rest of the line, so a ';' inside it stays part of it.
    if (s2 != std::string::npos)
      message.SenderName = first.substr(s2 + 1, 36);
  }
  message.Text = second.substr(0, kLineMessageLen);
  return true;
}

// Gives the names in the order they are to be read: by number, so that 2 comes before 10, which a
// sort by name would turn round.
std::vector<std::string> LineMessageFiles(uint8_t line) {
  std::vector<std::pair<long, std::string>> found;
  if (line == 0)
    return {};
  const std::string prefix = MsgPrefix(line);
  if (DIR* d = opendir(Dir().c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.compare(0, prefix.size(), prefix) != 0)
        continue;
      const std::string rest = name.substr(prefix.size());
      // Names without a plain number of up to three digits sort last, after 999. The limit of
      // three digits also keeps stol within range.
      long k = 1000;
      if (!rest.empty() && rest.size() <= 3 &&
          std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
        k = std::stol(rest);
      found.emplace_back(k, name);
    }
    closedir(d);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& f : found)
    names.push_back(std::move(f.second));
  return names;
}

bool JoinLineList(uint8_t line) {
  if (line == 0)
    return true;
  // Set before the list is looked at, and kept when the caller is refused.
  NodeNumber = line;
  const std::string me = UpCaseStr(CallerName());
  TLockFileGuard lock(kListLock);
  std::vector<TLineListRec> kept;
  for (const TLineListRec& r : ReadList()) {
    // This process is the only one on its line, so a record of the line is
    // left from a call that ended without leaving; so is one of a line whose
    // node no longer runs.
    if (r.Line == line || r.Line == 0)
      continue;
    if (!LineNodeRuns(r.Line)) {
      ClearLineFiles(r.Line);
      continue;
    }
    if (UpCaseStr(r.UserName.str()) == me)
      return false;
    kept.push_back(r);
  }
  TLineListRec rec{};
  rec.Line = line;
  rec.UserName = CallerName();
  rec.Active = 1;
  rec.Reserved = 0;
  rec.JoinTime = NowHMS();
  kept.push_back(rec);
  WriteList(kept);
  // Flags and messages from an earlier call on this line must not reach the new caller. Afterwards
  // the line takes no messages until EnableLineMessages.
  ClearLineFiles(line);
  return true;
}

// Can be called again, or for a line that is not in the list: missing files and records are passed
// over. When this was the last record, WriteList removes the list itself.
void LeaveLineList() {
  if (NodeNumber == 0)
    return;
  DeleteMessageFiles(NodeNumber);
  unlink(LineFlagPath("!mena", NodeNumber).c_str());
  unlink(LineFlagPath("!conf", NodeNumber).c_str());
  TLockFileGuard lock(kListLock);
  std::vector<TLineListRec> kept;
  for (const TLineListRec& r : ReadList())
    if (r.Line != NodeNumber)
      kept.push_back(r);
  WriteList(kept);
}

// Starting on a line takes the same clearing as leaving it: flags, messages and record of an
// earlier call go.
void ClaimLine() { LeaveLineList(); }

// Counts files of both kinds, so false does not promise that ReadLineMessage finds one of the kind
// it is asked for.
bool NoLineMessageWaiting() { return NodeNumber == 0 || LineMessageFiles(NodeNumber).empty(); }

// Takes the first waiting message of one kind, 'c' from the teleconference for mode 1 and 'u' for
// other modes. `message` is set only when true is returned.
bool ReadLineMessage(TLineMessage& message, int mode) {
  if (NodeNumber == 0)
    return false;
  const char wanted = mode == 1 ? 'c' : 'u';
  for (const std::string& name : LineMessageFiles(NodeNumber)) {
    const std::string path = Dir() + name;
    std::string text;
    bool ok = false;
    // A file that will not open now is tried a few times, then left for a
    // later look; one that is gone was taken by nobody else but its line.
    for (int attempt = 0; attempt < kOpenTries && !ok; ++attempt) {
      text = ReadAll(path, ok);
      // A file that is gone will not come back, so waiting for it is useless.
      if (!ok && errno == ENOENT)
        break;
      if (!ok)
        plat::Clock().SleepMs(20);
    }
    if (!ok)
      continue;
    char kind = 0;
    TLineMessage m;
    if (!ParseLineMessage(text, kind, m) || (kind != 'u' && kind != 'c')) {
      // Left in place, a file that is no message would be read again at every look.
      unlink(path.c_str());
      continue;
    }
    // A message of the other kind waits for its own reader; it does not
    // hold back the messages behind it.
    if (kind != wanted)
      continue;
    // A file this line cannot erase would be taken again and again.
    if (unlink(path.c_str()) != 0)
      continue;
    message = m;
    return true;
  }
  return false;
}

// The name in the first record. JoinLineList adds at the end and keeps the order of the others, so
// this is the caller who has been in the list longest.
std::string GetLineUser() {
  if (NodeNumber == 0)
    return {};
  TLockFileGuard lock(kListLock);
  const auto recs = ReadList();
  return recs.empty() ? std::string() : recs.front().UserName.str();
}

bool LineAcceptsMessages(uint8_t line) { return LiveLineFlag("!mena", line); }

// Kind 1 goes to every other line in the teleconference and ignores `target`; other kinds go to
// `target` alone. Whether that line accepts messages is not checked here: Teleconference asks
// LineAcceptsMessages first.
void SendLineMessage(uint8_t target, const std::string& text, int kind) {
  if (NodeNumber == 0)
    return;
  const std::string body = std::string(kind == 1 ? "c;" : "u;") + std::to_string(NodeNumber) + ";" +
                           OneLine(CallerName()) + "\r\n" + OneLine(text) + "\r\n";
  if (kind != 1) {
    if (target != 0)
      WriteMessageFile(target, body);
    return;
  }
  // The sender logs the text once, however many lines receive it.
  AppendTrcLog(text);
  // Counts in an int, because a uint8_t could not pass 255 and the loop would not end.
  for (int line = 1; line <= 255; ++line) {
    const auto l = static_cast<uint8_t>(line);
    if (l != NodeNumber && LiveLineFlag("!conf", l))
      WriteMessageFile(l, body);
  }
}

// Kind 1 leaves out the own line, kind 2 shows the lines in the teleconference, other kinds show
// every active line.
void ShowWhoIsOn(int kind) {
  if (NodeNumber == 0)
    return;
  // Inside the teleconference just the prompt line is cleared, so the talk above it stays on the
  // screen.
  if (TeleconferenceActive)
    HookTable.HookWriteStr("\r" + HookTable.HookClearEolCode(), 0);
  else
    HookTable.HookClearScreen();
  HookTable.HookWriteLine(Prompt("LINE_STATUS"), ofMacros | ofBars | ofColors);
  // The widths follow the rows below: number, dot and blank take 5 columns, the name 36, and the
  // time comes after one more blank.
  const std::string rule =
      std::string(4, '\xC4') + " " + std::string(36, '\xC4') + " " + std::string(11, '\xC4');
  HookTable.HookWriteLine(Color(MainConfig.LIST_SEPARATOR) + rule, ofMacros | ofBars | ofColors);
  std::vector<TLineListRec> recs;
  {
    // The block ends the lock before anything is written, so other lines do not wait for this
    // caller's screen.
    TLockFileGuard lock(kListLock);
    recs = ReadList();
  }
  for (const TLineListRec& r : recs) {
    if (r.Active != 1 || (kind == 1 && r.Line == NodeNumber))
      continue;
    if (kind == 2 && !LiveLineFlag("!conf", r.Line))
      continue;
    // A killed call's record until its node's next start or logon.
    if (r.Line != NodeNumber && !LineNodeRuns(r.Line))
      continue;
    HookTable.HookWriteStr(
        Color(14) + PadLeft(std::to_string(r.Line), 3) + Color(15) + ". " + Color(10), 0);
    // Names and times come from another process's file: shown as they are.
    HookTable.HookWriteStr(PadRightCh(r.UserName.str(), ' ', 36), ofRaw);
    HookTable.HookWriteLine(" " + r.JoinTime.str(), ofRaw);
  }
  if (TeleconferenceActive)
    HookTable.HookWriteLine("", 0);
}

// Returns 0 for no usable line: an empty answer, anything but digits, or a number outside 1 to
// 255, such as 300.
uint8_t AskLineNumber() {
  ShowWhoIsOn(1);
  HookTable.HookWriteLine("", 0);
  const std::string answer = TrimSpaces(HookTable.HookPromptInput(Prompt("LINE_NUMBER"), 4, 6, ""));
  if (answer.empty() ||
      !std::all_of(answer.begin(), answer.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  const int32_t n = StrToIntDef0(answer);
  return n >= 1 && n <= 255 ? static_cast<uint8_t>(n) : 0;
}

// Stops new messages from senders who ask LineAcceptsMessages; those already waiting stay and can
// still be read.
void DisableLineMessages() {
  if (NodeNumber != 0)
    unlink(LineFlagPath("!mena", NodeNumber).c_str());
}

void EnableLineMessages() {
  if (NodeNumber == 0)
    return;
  // The file's existence is the flag, so it stays empty, and one that is already there is no
  // error.
  const int fd =
      open(LineFlagPath("!mena", NodeNumber).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0)
    close(fd);
}

// Shows one message and waits for Enter; false means none was waiting. Further messages need
// further calls.
bool ShowIncomingMessage() {
  TLineMessage m;
  if (!ReadLineMessage(m, 0))
    return false;
  // The message, the empty line and the pause take four rows; at a fixed
  // place they are cleared first and again after the pause, so that nothing
  // of the screen runs into them and they leave nothing behind.
  const int row = LineMessageRow;
  const std::string eol = HookTable.HookClearEolCode();
  auto clear_rows = [&] {
    for (int r = row; r < row + kLineMessageRows; ++r)
      HookTable.HookWriteStr(HookTable.HookGotoXYCode(1, r) + eol, 0);
    HookTable.HookWriteStr(HookTable.HookGotoXYCode(1, row), 0);
  };
  if (row > 0)
    clear_rows();
  else
    HookTable.HookLineBreak();
  HookTable.HookWriteStr("\a\r" + eol, 0);
  HookTable.HookWriteStr(Prompt("ML_MESSAGE_FROM"), ofMacros | ofBars | ofColors);
  // The name, like the text below, comes from another line and is written raw, so macros and
  // colour codes in it are not carried out.
  HookTable.HookWriteStr(m.SenderName, ofRaw);
  HookTable.HookWriteLine(" (" + Prompt("ML_LINE") + std::to_string(m.SenderLine) + ")..",
                          ofMacros | ofBars | ofColors);
  HookTable.HookWriteStr(eol, 0);
  HookTable.HookWriteLine(m.Text, ofRaw);
  HookTable.HookWriteStr(eol, 0);
  HookTable.HookPressEnter("");
  if (row > 0)
    clear_rows();
  return true;
}

// Runs the talk until "/Q" or the end of the call. A typed line is kept in `pending` and sent at
// the top of the next pass, where it also replaces the prompt on the caller's own screen. Other
// lines send here as long as the "!conf" flag exists.
void Teleconference() {
  if (NodeNumber == 0)
    return;
  EnableLineMessages();
  LogWrite(lvCall, GetMessageText(328));
  const std::string conf_flag = LineFlagPath("!conf", NodeNumber);
  const int fd = open(conf_flag.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0)
    close(fd);
  // Set before the join notice goes out; LeaveTeleconference does nothing without it.
  TeleconferenceActive = true;
  HookTable.HookShowFile("~trchelp");
  ClearGlobalList();
  const std::string line_no = std::to_string(NodeNumber);
  // The ^K mark, two stars and a blank take 4 characters, which leaves 36 of the 40 for the name.
  const std::string who = ("\x0B** " + CallerName()).substr(0, 40);
  SendLineMessage(0, who + Prompt("TRC_LINE") + line_no + Prompt("TRC_JOINED"), 1);

  static constexpr TCharSet blank{" "};
  std::string pending;
  while (!Terminated()) {
    const std::string nick =
        CurrentUser.Alias.str().empty() ? CallerName() : CurrentUser.Alias.str();
    HookTable.HookWriteStr("\r", 0);
    if (!pending.empty()) {
      SendLineMessage(0, pending, 1);
      HookTable.HookWriteStr("\r" + HookTable.HookClearEolCode() + Color(15) + "<", 0);
      HookTable.HookWriteStr(nick, ofRaw);
      HookTable.HookWriteStr("> " + Color(11), 0);
      HookTable.HookWriteLine(pending, ofRaw);
      pending.clear();
    }
    HookTable.HookWriteStr("\r" + HookTable.HookClearEolCode() + Color(11) + "> " + Color(14), 0);
    std::string text;
    // The field shrinks with the name shown before the text: a nick of 5 characters leaves 71
    // columns, and a very long one still leaves 1.
    HookTable.HookEditLine(text, 255, std::max(1, 76 - static_cast<int>(nick.size())), 8);
    // When the call ends during the edit, the unfinished line is dropped, but the way out still
    // runs LeaveTeleconference.
    if (Terminated())
      break;
    if (text.empty())
      continue;
    if (text[0] != '/') {
      pending = text;
      continue;
    }
    // One letter after the slash decides, so "/q" and "/quit" do the same. A lone "/" gives 0,
    // which no case takes.
    const char command = text.size() > 1 ? UpCaseCyr(text[1]) : '\0';
    if (command == 'Q')
      break;
    switch (command) {
    case 'H':
      HookTable.HookWriteLine("", 0);
      HookTable.HookShowFile("~trchelp");
      break;
    case 'M': {
      const std::string number = ExtractWord(2, text, blank);
      const int at = WordPosition(2, text, blank);
      // Without a second word `number` is empty and `n` becomes 0, so the case ends before `at` is
      // used.
      const bool digits =
          !number.empty() && number.size() <= 3 &&
          std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
      const int32_t n = digits ? StrToIntDef0(number) : 0;
      if (n < 1 || n > 255 || n == NodeNumber)
        break;
      const auto line = static_cast<uint8_t>(n);
      if (!LineAcceptsMessages(line))
        break;
      // Sends what follows the number: in "/m 5 hello" the 5 is at position 4, so the text starts
      // at index 3 + 1 = 4 and keeps its leading blank.
      SendLineMessage(line, text.substr(static_cast<std::size_t>(at - 1) + number.size()), 0);
      LogWrite(lvCall, GetMessageText(72) + std::to_string(n));
      break;
    }
    case 'O':
      ShowWhoIsOn(0);
      break;
    case 'W':
      ShowWhoIsOn(2);
      break;
    default:
      break;
    }
  }
  HookTable.HookWriteLine("", 0);
  LeaveTeleconference();
}

// Tells the others, removes the "!conf" flag and clears TeleconferenceActive, so a second call
// sends no second notice.
void LeaveTeleconference() {
  // A caller who hung up has left already, before the board.
  if (!TeleconferenceActive)
    return;
  const std::string who = ("\x0B** " + CallerName()).substr(0, 40);
  SendLineMessage(0, who + Prompt("TRC_LINE") + std::to_string(NodeNumber) + Prompt("TRC_LEFT"), 1);
  unlink(LineFlagPath("!conf", NodeNumber).c_str());
  LogWrite(lvCall, GetMessageText(329));
  TeleconferenceActive = false;
  // A poll key the watchdog stuffed for the editor is no key for the menu.
  StuffedKeys.erase(std::remove(StuffedKeys.begin(), StuffedKeys.end(), '\t'), StuffedKeys.end());
}

// Must run before other code uses these hooks. HookLineFlagExists gets LineAcceptsMessages, so it
// answers for the "!mena" flag and not for "!conf".
void InstallMultiHooks() {
  HookTable.HookJoinLineList = JoinLineList;
  HookTable.HookNoLineMessageFlag = NoLineMessageWaiting;
  HookTable.HookReadLineMessage = ReadLineMessage;
  HookTable.HookGetLineUser = GetLineUser;
  HookTable.HookLineFlagExists = LineAcceptsMessages;
  HookTable.HookSendLineMessage = SendLineMessage;
  HookTable.HookShowWhoIsOn = ShowWhoIsOn;
  HookTable.HookAskLineNumber = AskLineNumber;
  HookTable.HookTeleconference = Teleconference;
  HookTable.HookMessagesOff = DisableLineMessages;
  HookTable.HookMessagesOn = EnableLineMessages;
  HookTable.HookShowIncomingMessage = ShowIncomingMessage;
  HookTable.HookLeaveLineList = LeaveLineList;
  // A function rather than a copy of the value, so each call sees the current state.
  TeleconferenceActiveProc = [] { return TeleconferenceActive; };
}

} // namespace vel
