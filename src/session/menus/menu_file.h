// Unit vMenus.
// Menu files: a "<name>.mnu" text file in the menu directory of the caller's
// language, read into MenuHeaderData and MenuItems (one heap copy of a
// MenuItem per item, in file order).  Lines may carry a node condition
// ("{1,3-5}"), a header section sets the screen file, prompt and lightbar
// geometry, and the menu section holds one command item per line.
#pragma once
#include <cstdint>
#include <string>

#include "foundation/helpers/collections.h"
#include "foundation/helpers/short_string.h"

namespace vel {

// Menu commands: 0 none, then the 53 commands in the order of
// MenuCommandTable.
enum MenuCommand : int32_t {
  mcNone = 0,
  mcGosub_Menu,
  mcDownLoad,
  mcUpLoad,
  mcReturn,
  mcLogOff,
  mcChange_FArea,
  mcUser_Info,
  mcMsg_Post,
  mcFileList,
  mcArcView,
  mcDisplay_File,
  mcPage_SysOp,
  mcShell,
  mcChange_Msg_Area,
  mcMsg_Read,
  mcMsg_List,
  mcDisplay_Text,
  mcRe_Login,
  mcSystem_Info,
  mcGoto_Menu,
  mcExec,
  mcScan_NewFiles,
  mcScan_PrivMail,
  mcSend_Msg,
  mcSet_Msg_Off,
  mcSet_Msg_On,
  mcLine_List,
  mcChange_Param,
  mcTodays_Callers,
  mcNews,
  mcShow_Raw_Dir,
  mcType_File,
  mcGlobal_Search,
  mcConference,
  mcExec_Script,
  mcNext_MsgArea,
  mcPrev_MsgArea,
  mcNext_FileArea,
  mcPrev_FileArea,
  mcChange_FGroup,
  mcChange_MGroup,
  mcNext_FileGroup,
  mcPrev_FileGroup,
  mcNext_MsgGroup,
  mcPrev_MsgGroup,
  mcUpLoad_Priv,
  mcHTML,
  mcDownLoad_QWK,
  mcUpLoad_QWK,
  mcSelect_QWK,
  mcExec_Rexx,
  mcTelnet,
  mcFinger
};
inline constexpr int kMenuCommandCount = 53;
// Index 0 is empty; the names are matched without regard to case and are
// the text the engine logs.
extern const char* const MenuCommandTable[kMenuCommandCount + 1];
// The command of a name (any case), mcNone when it is none of the 53.
MenuCommand MenuCommandByName(const std::string& name);

// Hot-key codes of cursor keys, as GetKey returns them.
inline constexpr uint8_t KEYB_UP = 1, KEYB_DOWN = 2, KEYB_RIGHT = 3, KEYB_LEFT = 4, KEYB_HOME = 5,
                         KEYB_END = 6;

#pragma pack(push, 1)
struct MenuHeader {
  ShortString<80> DisplayFile;
  ShortString<80> Prompt;
  uint8_t WriteHotKeys = 0;
  uint8_t ArrowsSetup[4] = {}; // columns, rows, first row, first column
  uint8_t ArrowsColor = 0;
};
struct MenuItem {
  int32_t Command = 0; // MenuCommand
  ShortString<80> Parameter;
  ShortString<26> Flags;
  uint16_t Level = 0;
  ShortString<200> Text;
  uint8_t Key = 0; // upper case, or KEYB_UP..KEYB_END; 0 none
  uint8_t AutoRun = 0;
};
#pragma pack(pop)
static_assert(sizeof(MenuItem) == 317);

extern MenuHeader MenuHeaderData;
extern TRecordCollection MenuItems; // MenuItem heap copies (CopyMenuItemRecord)
inline MenuItem& MenuItemAt(int32_t i) { return *static_cast<MenuItem*>(MenuItems.At(i)); }

// The path of a menu: the language's menu directory made absolute, the name
// and ".mnu", found without regard to case.
std::string MenuFilePath(const std::string& name);
// Reads the named menu; false (logged with "!") when the file is missing.
// A missing main menu is the engine's to settle (it ends the program).
bool LoadMenu(const std::string& name);
// Frees the items of the menu read last (at the end of the session: the
// collection's own end keeps its items).
void ReleaseMenu();

// The reader's steps, one file at a time.
bool OpenMenuFile(const std::string& path);
void CloseMenuFile();
// The next line that counts on this node, trimmed, tabs expanded and blanks
// squeezed outside quotes; false at the end of the file.
bool ReadMenuLine(std::string& line);
std::string NormalizeMenuLine(const std::string& line);
bool SkipToMenuSection(const std::string& section);
void ReadMenuHeader(MenuHeader& header);
// Parses one item line; false (and logged) when it is invalid.
bool ReadMenuItem(const std::string& line, MenuItem& item);
// Parses without logging, for the reader and its tests.
bool ParseMenuItemLine(const std::string& line, MenuItem& item);

} // namespace vel
