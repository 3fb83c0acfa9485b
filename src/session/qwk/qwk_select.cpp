// Unit vQWK.
// QwkSelect: the areas a caller takes in mail packets, chosen from a
// numbered list and kept in "qwk.vel" (one section per caller) between
// calls.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "foundation/config/area_definitions.h"
#include "foundation/config/area_selection.h"
#include "foundation/helpers/crc32.h"
#include "foundation/log.h"
#include "line/callerio/device_layer.h"
#include "line/terminal/console.h"
#include "session/messages/msg_common.h"
#include "session/prompts.h"
#include "session/qwk/qwk.h"

namespace vel {

using namespace msgs;

// Keeps a caller's area choice as a set of name checksums and turns typed numbers into changes to
// it. LoadQwkSelection fills QwkSelection from the caller's section of the file, ChooseQwkAreas
// numbers the visible areas in g_names, and what is typed passes through ParseQwkAreaList to
// ToggleQwkArea. A toggle raises QwkSelectionChanged, without which SaveQwkSelection does nothing.
// A load empties the set and drops the flag, so it has to come before choosing, and saving after
// it.
TStringCollection QwkSelection;
bool QwkSelectionChanged = false;

namespace {

constexpr const char* kQwkLock = "qwkfile.vbf";

// The names of the choice list and how far a toggle may reach in it.
TStringCollection g_names;
// While the list is being printed this is the last number shown, so a number typed at a pause
// cannot toggle a line further down; at the main prompt it is the full count.
int32_t g_reach = 0;

std::string ItemAt(const TItemCollection& c, int32_t i) { return ItemToShortString(c.At(i)); }

// The '#' marks a section header in the file. Area keys are plain decimal numbers, so none of them
// can be taken for a header.
std::string CallerKey() { return "#" + LongToHex(StrCrc32(CurrentUser.Name.str())); }

// Lines of a text file, without their line ends, cut to 255 characters.
std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(line.substr(0, 255));
  }
  return lines;
}

// A missing file counts as success with exists false; another open failure returns false with
// exists true. SaveQwkSelection needs the difference: it may start a new file, but must not
// rewrite one it could not read.
bool ReadWholeFile(const std::string& path, std::string& text, bool& exists) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  exists = fd >= 0 || errno != ENOENT;
  if (fd < 0)
    return !exists;
  char buf[8192];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // Zero means the end of the file was reached. After a read error n is negative and text may hold
  // just the first part.
  return n == 0;
}

void FreeNames() {
  g_names.FreeAll();
  g_names.DeleteAll();
  g_reach = 0;
}

// Returns false when the caller stopped the list.
bool ShowChoiceList(bool selected_only) {
  HookTable.HookClearScreen();
  PutLine(L("QWK_LIST") + "|", kFull);
  ResetLineCount(ConsoleWhereY() - 1);
  for (int32_t p = 1; p <= g_names.Count; ++p) {
    const std::string name = ItemAt(g_names, p - 1);
    int32_t pos = 0;
    const bool on = FindQwkArea(name, pos);
    if (selected_only && !on)
      continue;
    // Set before the pause below, so the line just printed can already be chosen there.
    g_reach = p;
    PutLine(Color(MainConfig.LIST_NUMBER) + PadLeftCh(NumToStr(p), ' ', 5) +
                Color(MainConfig.LIST_DOT) + "." + (on ? "*" : " ") + " " +
                Color(MainConfig.LIST_ITEM) + name,
            kFull);
    for (;;) {
      std::string answer;
      if (!MorePromptWithInput(answer, 255, L("QWK_ENTERNUM"))) {
        NewLine();
        return false;
      }
      if (answer.empty() || Terminated())
        break;
      ParseQwkAreaList(answer);
      // The pause comes again at once, so more numbers can follow.
      ResetLineCount(CurrentUser.ScreenLines);
    }
    if (Terminated())
      return false;
  }
  NewLine();
  return true;
}

void EnterNumbers(char digit) {
  const uint8_t saved = CurrentColorAttr;
  // The digit was consumed by the key wait, so it is put back for the line editor to read as the
  // first character of the answer.
  if (HotKeysOn())
    StuffKeys(std::string(1, digit));
  else
    StackedCommand.insert(0, 1, digit);
  Put("\r" + HookTable.HookClearEolCode(), 0);
  Put(L("QWK_ENTERNUM"), kFull);
  std::string answer;
  HookTable.HookEditLine(answer, 255, 10, efEmptyOk | efScroll);
  Put("\r" + HookTable.HookClearEolCode() + Color(saved), 0);
  ParseQwkAreaList(answer);
}

} // namespace

// The checksum is written as a signed number: 0xFFFFFFFF becomes "-1". The key depends on the name
// alone, so a renamed area no longer matches its stored key.
std::string QwkAreaKey(const std::string& AreaName) {
  return NumToStr(static_cast<int32_t>(StrCrc32(AreaName)));
}

// Position is written only on a match; otherwise it keeps the value it came with.
bool FindQwkArea(const std::string& AreaName, int32_t& Position) {
  const std::string key = QwkAreaKey(AreaName);
  for (int32_t i = 0; i < QwkSelection.Count; ++i)
    if (ItemAt(QwkSelection, i) == key) {
      Position = i;
      return true;
    }
  return false;
}

void SetQwkChoiceList(const std::vector<std::string>& names, int32_t reach) {
  FreeNames();
  for (const std::string& name : names)
    CollectionInsertString(g_names, name);
  g_reach = reach;
}

void ToggleQwkArea(int32_t n) {
  // Both limits are needed: SetQwkChoiceList takes its reach from outside, and that may be larger
  // than the number of names.
  if (n < 1 || n > g_reach || n > g_names.Count)
    return;
  QwkSelectionChanged = true;
  const std::string name = ItemAt(g_names, n - 1);
  int32_t pos = 0;
  if (FindQwkArea(name, pos)) {
    QwkSelection.FreeAt(pos);
    PutLine(L("QWK_DELETED") + name, kFull);
  } else {
    CollectionInsertString(QwkSelection, QwkAreaKey(name));
    PutLine(L("QWK_ADDED") + name, kFull);
  }
}

// Words are divided at blanks and commas, and each mention toggles: "3,5-7" changes 3, 5, 6 and 7,
// while "3,3" leaves area 3 as it was.
void ParseQwkAreaList(const std::string& Answer) {
  std::string word;
  auto apply = [](const std::string& w) {
    const std::size_t dash = w.find('-');
    if (dash == std::string::npos) {
      ToggleQwkArea(StrToIntDef0(w));
      return;
    }
    // A range such as 7-5 toggles nothing. The counter is 64 bits wide, so stepping past the
    // largest 32-bit end does not overflow.
    const int32_t a = StrToIntDef0(w.substr(0, dash));
    const int32_t b = StrToIntDef0(w.substr(dash + 1));
    // Toggles reach no further than the list, so a huge range ends there.
    for (int64_t n = a; b >= a && n <= b && n <= g_reach; ++n)
      ToggleQwkArea(static_cast<int32_t>(n));
  };
  // The loop runs one step past the text, so that the last word is applied although no separator
  // follows it.
  for (std::size_t i = 0; i <= Answer.size(); ++i) {
    if (i < Answer.size() && Answer[i] != ' ' && Answer[i] != ',') {
      word += Answer[i];
      continue;
    }
    if (!word.empty())
      apply(word);
    word.clear();
  }
}

// The numbers count the areas visible in the current group, not the area records. Keys of areas
// outside this list stay in QwkSelection untouched, unless '-' clears everything.
void ChooseQwkAreas() {
  if (!OpenMsgAreaCache())
    return;
  FreeNames();
  TMsgAreaRec rec{};
  for (int32_t n = 1; ReadMsgAreaRec(rec, n); ++n)
    if (!rec.Name.empty() && MsgAreaVisible(rec, CurrentMsgGroup))
      CollectionInsertString(g_names, rec.Name.str());
  CloseMsgAreaCache();
  bool selected_only = false;
  bool show = true;
  static const std::string keys = "*%-0123456789\r";
  for (;;) {
    if (show)
      ShowChoiceList(selected_only);
    show = false;
    if (Terminated())
      break;
    // A list that was stopped or filtered leaves the reach at its last printed line; the prompt
    // accepts the whole list again.
    g_reach = g_names.Count;
    const int k = HookTable.HookWaitForKeys(L("QWK_CONTROLS"), keys);
    if (Terminated() || k <= 0 || k > static_cast<int>(keys.size()))
      break;
    const char key = keys[static_cast<std::size_t>(k - 1)];
    if (key == '\r')
      break;
    if (key == '*' || key == '%') {
      selected_only = key == '%';
      show = true;
    } else if (key == '-') {
      // Has to be tested before the set is emptied. Clearing an empty set leaves the flag alone
      // and so causes no save.
      if (QwkSelection.Count > 0)
        QwkSelectionChanged = true;
      QwkSelection.Done();
      PutLine("|" + L("NO_QWK_AREAS") + "|", kFull);
    } else {
      EnterNumbers(key);
    }
  }
  FreeNames();
}

// The name is joined without a separator, so PATH has to end in a slash.
std::string QwkSelectionFile() { return (MainConfig.PATH.str() + "qwk.vel").substr(0, 87); }

// Drops the caller's old section and appends the new one at the end. With "#A", "1", "#B", "2" as
// lines and key 3 for "#A", the result is "#B", "2", "#A", "3". Without keys the caller has no
// section left.
std::string ReplaceQwkSection(const std::string& text, const std::string& caller_key,
                              const std::vector<std::string>& keys) {
  std::string out;
  bool in_section = false;
  for (const std::string& line : TextLines(text)) {
    if (!line.empty() && line[0] == '#')
      in_section = line == caller_key;
    if (!in_section)
      out += line + "\n";
  }
  if (!keys.empty()) {
    out += caller_key + "\n";
    for (const std::string& k : keys)
      out += k + "\n";
  }
  return out;
}

void LoadQwkSelection() {
  TLockFileGuard lock(kQwkLock);
  QwkSelection.Done();
  QwkSelectionChanged = false;
  std::string text;
  bool exists = false;
  if (!ReadWholeFile(QwkSelectionFile(), text, exists) || !exists)
    return;
  const std::string key = CallerKey();
  bool in_section = false;
  for (const std::string& line : TextLines(text)) {
    if (!line.empty() && line[0] == '#') {
      // The next header ends the caller's section, and the rest of the file is not looked at.
      if (in_section)
        break;
      in_section = line == key;
      continue;
    }
    if (in_section && !line.empty())
      CollectionInsertString(QwkSelection, line);
  }
}

void SaveQwkSelection() {
  if (!QwkSelectionChanged)
    return;
  // Held from the read to the rename, because the new file is built from the old text and a save
  // in between would be lost.
  TLockFileGuard lock(kQwkLock);
  const std::string path = QwkSelectionFile();
  std::string text;
  bool exists = false;
  if (!ReadWholeFile(path, text, exists)) {
    LogWrite(lvError, "The QWK selection file cannot be read: " + path);
    return;
  }
  std::vector<std::string> keys;
  for (int32_t i = 0; i < QwkSelection.Count; ++i)
    keys.push_back(ItemAt(QwkSelection, i));
  const std::string out = ReplaceQwkSection(text, CallerKey(), keys);
  // Every other caller's choice is in this file: it is replaced only by a
  // complete copy.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  if (ok) {
    ok = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    // The call stands before "&& ok" so that it is made even after a failed write; the close below
    // likewise, or the descriptor would leak.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
  }
  // The copy lies beside the original, so the rename replaces it in one step. After a failure the
  // flag stays set and a later call tries again.
  if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) {
    QwkSelectionChanged = false;
    return;
  }
  ::unlink(tmp.c_str());
  LogWrite(lvError, "The QWK selection file cannot be written: " + path);
}

} // namespace vel
