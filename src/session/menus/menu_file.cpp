// Unit vMenus.
// Menu files: reading the header and the items of one menu.
#include "session/menus/menu_file.h"

#include <sys/stat.h>

#include <cstdio>

#include "foundation/global_state.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"

namespace vel {

// A name's index is its MenuCommand value, because MenuCommandByName casts the index straight to
// the enum: "Goto_Menu" stands at 20 and mcGoto_Menu is 20. Insert, remove or move a name here and
// in the enum together, and adjust kMenuCommandCount. Too few names would still compile, leaving
// null pointers at the end that the lookup would turn into strings.
const char* const MenuCommandTable[kMenuCommandCount + 1] = {"",
                                                             "Gosub_Menu",
                                                             "DownLoad",
                                                             "UpLoad",
                                                             "Return",
                                                             "LogOff",
                                                             "Change_FArea",
                                                             "User_Info",
                                                             "Msg_Post",
                                                             "FileList",
                                                             "ArcView",
                                                             "Display_File",
                                                             "Page_SysOp",
                                                             "Shell",
                                                             "Change_Msg_Area",
                                                             "Msg_Read",
                                                             "Msg_List",
                                                             "Display_Text",
                                                             "Re_Login",
                                                             "System_Info",
                                                             "Goto_Menu",
                                                             "Exec",
                                                             "Scan_NewFiles",
                                                             "Scan_PrivMail",
                                                             "Send_Msg",
                                                             "Set_Msg_Off",
                                                             "Set_Msg_On",
                                                             "Line_List",
                                                             "Change_Param",
                                                             "Todays_Callers",
                                                             "News",
                                                             "Show_Raw_Dir",
                                                             "Type_File",
                                                             "Global_Search",
                                                             "Conference",
                                                             "Exec_Script",
                                                             "Next_MsgArea",
                                                             "Prev_MsgArea",
                                                             "Next_FileArea",
                                                             "Prev_FileArea",
                                                             "Change_FGroup",
                                                             "Change_MGroup",
                                                             "Next_FileGroup",
                                                             "Prev_FileGroup",
                                                             "Next_MsgGroup",
                                                             "Prev_MsgGroup",
                                                             "UpLoad_Priv",
                                                             "HTML",
                                                             "DownLoad_QWK",
                                                             "UpLoad_QWK",
                                                             "Select_QWK",
                                                             "Exec_Rexx",
                                                             "Telnet",
                                                             "Finger"};

// Both globals describe the menu loaded last. LoadMenu resets them before it opens the new file,
// so a MenuItem reference obtained earlier must not be used after another load.
MenuHeader MenuHeaderData;
TRecordCollection MenuItems;

// The scan starts at 1, so an empty name does not match the empty entry 0 and gives mcNone like
// any unknown word.
MenuCommand MenuCommandByName(const std::string& name) {
  const std::string want = UpCaseStr(name);
  for (int i = 1; i <= kMenuCommandCount; ++i)
    if (UpCaseStr(MenuCommandTable[i]) == want)
      return static_cast<MenuCommand>(i);
  return mcNone;
}

namespace {

// These four variables are the state of the single reader, so two menu files cannot be read in
// turns. OpenMenuFile resets them for the next file.
std::FILE* g_file = nullptr;
std::string g_path;
int g_line_no = 0;
std::string g_pending; // a line read ahead by the header reader

// Returns false only when not one character was left. A blank line therefore comes back as true
// with an empty string, and a last line without a newline is still delivered.
bool ReadRawLine(std::string& line) {
  line.clear();
  if (g_file == nullptr)
    return false;
  // An int, not a char, so that the byte 0xFF in a menu text is not mistaken for EOF.
  int c = 0;
  bool any = false;
  while ((c = std::fgetc(g_file)) != EOF) {
    any = true;
    if (c == '\n')
      break;
    if (c != '\r')
      line += static_cast<char>(c);
  }
  if (!any)
    return false;
  // Counts physical lines, including the comments, blank lines and other nodes' lines that
  // ReadMenuLine drops, so the logged number matches what an editor shows.
  ++g_line_no;
  return true;
}

// Reports the line read last, so it has to be called before the next line is fetched.
void LogInvalid() {
  // Fitted to 50 columns in its own case: the sysop types it back.
  LogWrite(lvError, "Line " + NumToStr(g_line_no) + " of file " + TrimSpaces(FitPath(g_path, 50)) +
                        " is invalid");
}

// Takes the text between a leading quote and the next one off the front of
// `rest`, with the closing quote and the character after it.
bool TakeQuoted(std::string& rest, std::string& out, std::size_t max) {
  // The search starts at 1 because the caller has already checked that rest[0] is the opening
  // quote. With "MAIN" AB, close is 5, out becomes MAIN and seven characters go, leaving AB. Text
  // beyond max is cut from out but still removed from rest, so the next field starts in the right
  // place.
  const std::size_t close = rest.find('"', 1);
  if (close == std::string::npos)
    return false;
  out = rest.substr(1, close - 1).substr(0, max);
  rest.erase(0, std::min(rest.size(), close + 2));
  return true;
}

// The next word and the blank after it, taken off the front of `rest`.
std::string TakeWord(std::string& rest) {
  // Exactly one blank is removed, which is enough because NormalizeMenuLine has squeezed runs of
  // blanks outside quotes. An empty rest gives an empty word.
  const std::size_t blank = rest.find(' ');
  std::string w = rest.substr(0, blank);
  rest.erase(0, blank == std::string::npos ? rest.size() : blank + 1);
  return w;
}

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

} // namespace

std::string MenuFilePath(const std::string& name) {
  return ResolvePath(FullDirName(TrimSpaces(GetPrompt(2))) + name.substr(0, 80) + ".mnu");
}

bool OpenMenuFile(const std::string& path) {
  CloseMenuFile();
  g_path = path;
  g_line_no = 0;
  g_pending.clear();
  struct stat st {};
  // On Linux fopen can open a directory for reading, so anything but a regular file is turned away
  // first.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  g_file = std::fopen(path.c_str(), "rb");
  return g_file != nullptr;
}

void CloseMenuFile() {
  if (g_file != nullptr)
    std::fclose(g_file);
  // Cleared so that a second close does nothing and ReadRawLine reports the end of input instead
  // of using a closed file.
  g_file = nullptr;
}

// Tabs become four blanks even inside quotes, while runs of blanks shrink to one only outside
// them. After an unclosed quote the rest of the line keeps its blanks.
std::string NormalizeMenuLine(const std::string& line) {
  std::string tabbed;
  for (char c : line) {
    if (c == '\t')
      tabbed += "    ";
    else
      tabbed += c;
  }
  std::string out;
  bool quoted = false;
  for (char c : tabbed) {
    if (c == '"')
      quoted = !quoted;
    if (c == ' ' && !quoted && !out.empty() && out.back() == ' ')
      continue;
    out += c;
  }
  return TrimSpaces(out);
}

bool ReadMenuLine(std::string& line) {
  // A line handed back by ReadMenuHeader is already filtered and normalized, so it is returned as
  // it is.
  if (!g_pending.empty()) {
    line = g_pending;
    g_pending.clear();
    return true;
  }
  std::string raw;
  while (ReadRawLine(raw)) {
    raw = TrimSpaces(raw);
    // The node condition is checked before the comment test, so a comment behind a condition is
    // dropped too. For "{1, 3-5} Return" the blanks are removed, "1,3-5" is tested against
    // NodeNumber, and "Return" goes on if the node matches. A missing brace, an empty list or one
    // longer than 20 characters drops the whole line.
    if (!raw.empty() && raw[0] == '{') {
      const std::size_t close = raw.find('}');
      if (close == std::string::npos)
        continue;
      std::string nodes;
      for (char c : raw.substr(1, close - 1))
        if (c != ' ')
          nodes += c;
      if (nodes.empty() || nodes.size() > 20 || !NumberInRangeList(NodeNumber, nodes))
        continue;
      raw = TrimSpaces(raw.substr(close + 1));
    }
    raw = NormalizeMenuLine(raw);
    if (raw.empty() || raw[0] == ';')
      continue;
    line = raw;
    return true;
  }
  return false;
}

// Reads forward only and consumes the section line, so sections must be requested in file order. A
// failed search leaves the reader at the end of the file.
bool SkipToMenuSection(const std::string& section) {
  const std::string want = "[" + UpCaseStr(section) + "]";
  std::string line;
  while (ReadMenuLine(line))
    if (UpCaseStr(line) == want)
      return true;
  return false;
}

void ReadMenuHeader(MenuHeader& header) {
  header = MenuHeader{};
  std::string line;
  while (ReadMenuLine(line)) {
    if (line[0] == '[') {
      g_pending = line; // SkipToMenuSection sees it
      return;
    }
    // ReadMenuLine drops only lines that start with ';', so a trailing comment is cut here.
    // Something is always left in front of it, which keeps the key lookup valid.
    const std::size_t semi = line.find(';');
    if (semi != std::string::npos)
      line = TrimSpaces(line.substr(0, semi));
    const std::string key = UpCaseStr(line.substr(0, line.find(' ')));
    if (key == "DISPLAYFILE") {
      // The value starts after the 11-letter key and one blank. Without the size check a bare key
      // would make substr(12) throw; WRITEHOTKEYS needs no such check because the key itself is 12
      // letters long.
      header.DisplayFile = TrimSpaces(line.size() > 12 ? line.substr(12) : "");
    } else if (key == "PROMPT") {
      const std::size_t open = line.find('"');
      if (open == std::string::npos)
        continue;
      const std::size_t close = line.find('"', open + 1);
      // If the closing quote is missing, the prompt runs to the end of the line.
      header.Prompt =
          line.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    } else if (key == "WRITEHOTKEYS") {
      header.WriteHotKeys = UpCaseStr(TrimSpaces(line.substr(12))) == "YES" ? 1 : 0;
    } else if (key == "ARROWS_SETUP") {
      // Word 1 is the key itself, so words 2 to 5 fill the four geometry bytes and word 6 names
      // the colour. "ARROWS_SETUP 2,10:5,8 ..." gives 2 columns, 10 rows, first row 5 and first
      // column 8. Each number is narrowed to a byte, so 300 would be stored as 44.
      static constexpr TCharSet delims{" ,:"};
      for (int i = 0; i < 4; ++i)
        header.ArrowsSetup[i] =
            static_cast<uint8_t>(StrToIntDef0(ExtractWord(i + 2, line, delims)));
      header.ArrowsColor = ColorNamesToAttr("GRAY/" + ExtractWord(6, line, delims));
    }
  }
}

// Fields are taken off the front of rest in a fixed order: command, quoted parameter, flags,
// level, quoted text, key. Goto_Menu+ "MAIN" AB 10 "Main menu" g gives command 20 with AutoRun 1,
// parameter MAIN, flags AB, level 10, the text and key G. On false the item may be partly filled
// and must not be used.
bool ParseMenuItemLine(const std::string& line, MenuItem& item) {
  item = MenuItem{};
  std::string rest = line;
  std::string word = TakeWord(rest);
  if (!word.empty() && word.back() == '+') {
    item.AutoRun = 1;
    word.pop_back();
  }
  const MenuCommand command = MenuCommandByName(word);
  if (command == mcNone)
    return false;
  item.Command = command;
  std::string text;
  if (!rest.empty() && rest[0] == '"') {
    if (!TakeQuoted(rest, text, 80))
      return false;
    item.Parameter = text;
  }
  // Flags are optional and recognized only by a leading letter; a word starting with a digit is
  // taken as the level.
  if (!rest.empty() && IsLetter(rest[0]))
    item.Flags = TakeWord(rest).substr(0, 26);
  item.Level = static_cast<uint16_t>(StrToIntDef0(TakeWord(rest)));
  if (!rest.empty() && rest[0] == '"') {
    if (!TakeQuoted(rest, text, 200))
      return false;
    item.Text = text;
  }
  rest = TrimSpaces(rest);
  // A Display_Text item never gets a key, whatever follows its text. Other items without one keep
  // Key 0.
  if (command == mcDisplay_Text || rest.empty())
    return true;
  static const char* const kCursorKeys[] = {"KEYB_UP",   "KEYB_DOWN", "KEYB_RIGHT",
                                            "KEYB_LEFT", "KEYB_HOME", "KEYB_END"};
  // The position in kCursorKeys plus one is the KEYB_ code, so KEYB_LEFT at index 3 gives 4. The
  // list must keep the order of those constants. Anything that matches no name counts by its first
  // character alone.
  for (int i = 0; i < 6; ++i)
    if (UpCaseStr(rest) == kCursorKeys[i]) {
      item.Key = static_cast<uint8_t>(i + 1);
      return true;
    }
  // Typed keys are upper-cased before they are looked up, so the stored key
  // is too: a menu written with "g" answers the caller's "g" and "G".
  item.Key = static_cast<uint8_t>(UpCaseCyr(rest[0]));
  return true;
}

bool ReadMenuItem(const std::string& line, MenuItem& item) {
  if (ParseMenuItemLine(line, item))
    return true;
  LogInvalid();
  return false;
}

void ReleaseMenu() {
  // Each FreeAt must lower Count for this loop to end. Going from the back keeps the remaining
  // indexes unchanged.
  while (MenuItems.Count > 0)
    MenuItems.FreeAt(MenuItems.Count - 1);
}

bool LoadMenu(const std::string& name) {
  // The old menu goes before the new file is opened, so after a false return there are no items
  // and the header is blank.
  ReleaseMenu();
  MenuHeaderData = MenuHeader{};
  const std::string path = MenuFilePath(name);
  if (!OpenMenuFile(path)) {
    LogWrite(lvError, GetMessageText(59) + path);
    return false;
  }
  // [Menu] is looked for only after [Header] was found, and must come later in the file. If either
  // is missing, the result is still true, with an empty item list.
  if (SkipToMenuSection("Header")) {
    ReadMenuHeader(MenuHeaderData);
    if (SkipToMenuSection("Menu")) {
      std::string line;
      // Items run to the end of the file. A further section line does not stop the loop; it fails
      // as an item and is logged. An invalid line is skipped and the rest of the menu still loads.
      while (ReadMenuLine(line)) {
        MenuItem item;
        // The local item is reused storage, so the collection gets a heap copy, which ReleaseMenu
        // later frees.
        if (ReadMenuItem(line, item))
          MenuItems.Insert(CopyMenuItemRecord(&item));
      }
    }
  }
  CloseMenuFile();
  return true;
}

} // namespace vel
