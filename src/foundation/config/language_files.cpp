// Unit Parse.
// Language file reader.
#include "foundation/config/language_files.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/config/ctl_parser.h"
#include "foundation/global_state.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"

namespace vel {

// Reads one language file into a numbered list of prompts and the shared XlatTables.
// LangPromptSlot turns a key into its position in this table, and LoadLanguage uses that position
// to decide which section may set it and where its text goes. Texts gather in a vector first and
// move to the collection at the end, so the order of keys in the file does not matter; translation
// tables go into XlatTables as they are met. The table needs exactly kLangPromptSlots entries: a
// shorter one would leave null pointers for the lookup to read.
const char* const kLangPromptKeys[kLangPromptSlots] = {
    "LANGUAGE", // 0
    "TXTFILES",
    "MENUS",
    "NEWS",
    "RAW_XLAT_NAME",
    "ASK_XLAT",
    "ENTER_FOR_CONTINUE",
    "INACTIVE",
    "MORE",
    "SELECTFILE",
    "SECURITYLOW", // 10
    "TOPIC_FOR_CHAT",
    "PAGING_FOR_CHAT",
    "SYSOP_ABSENT",
    "MSGNUM",
    "SELECTPROTOCOL",
    "SYSOP_BUSY",
    "SYSOP_ANSWERED",
    "ACCESS_DENIED",
    "ORGANIZATION",
    "CHOOSE_PASSWORD", // 20
    "EMPTY_FAREA",
    "REPEAT_PASSWORD",
    "PASSWORDS_NOT_SAME",
    "BIRTHDATE",
    "FAREALINE",
    "ALIAS_EXIST",
    "TIME_EXEEDED",
    "MSGHEAD",
    "FIDO_ADDRESS",
    "PAUSING", // 30
    "HOME_PHONE",
    "DATA_PHONE",
    "DISPLAY_LINES",
    "MSGFOOTER",
    "LOCATION",
    "PASSWORD_INCORRECT",
    "YOUR_CHOICE",
    "PASSWORD",
    "LOGOFF",
    "QUIT", // 40
    "HANGUPINACTIVE",
    "PAGE_LIMIT",
    "LIST_HEADER",
    "ENTER_MSG_LINE",
    "POST_MENU",
    "NOMOREMESSAGES",
    "ERRORMBCLOSE",
    "MSGFROM",
    "MSGTO",
    "MSGSUBJ", // 50
    "NEXT_MSG",
    "MSGDATE",
    "CHANGE",
    "ERRORSAVEMSG",
    "MSGSAVED",
    "SELECTMAREA",
    "MSGSTRING",
    "MSGOPENERROR",
    "NOMSGSINAREA",
    "YES", // 60
    "NO",
    "INFOLOC",
    "INFONAME",
    "INFOORG",
    "INFOADDRESS1",
    "INFOADDRESS2",
    "INFOADDRESS3",
    "INFOHPHONE",
    "INFOBPHONE",
    "INFOFIRSTCALL", // 70
    "INFOLASTCALL",
    "INFOBIRTHDATE",
    "INFOSECURITY",
    "INFOCALLNUM",
    "WANTTOREG",
    "YOURNAMENOTFOUND",
    "SCANMSGAREAS",
    "SCANFILEAREAS",
    "SEND_FILE",
    "RECV_FILE", // 80
    "LINE_STATUS",
    "FILE_NAME",
    "NOT_FOUND",
    "MSG_WRITE_TEXT1",
    "TOO_SLOW",
    "MSG_WRITE_TEXT2",
    "MSG_WRITE_TEXT3",
    "MSG_WRITE_FOOTER",
    "MSG_NO_PREVIOUS",
    "ALIAS", // 90
    "YES_NO_QUIT",
    "PRIVATE_MSG_FROM",
    "PRIVATE_MSG_AREA",
    "PRIVATE_WANT_READ",
    "MSG_UNKNOWN_FORMAT",
    "PRIVATE_WANT_ANSWER",
    "MSG_DELETE",
    "USER_NAME",
    "MULTI_MSGS_ENABLE",
    "MULTI_MSGS_DISABLE", // 100
    "YES_NO",
    "NO_YES",
    "MULTI_LINE_DISABLE",
    "MULTI_SEND_MSG",
    "NAME_ENTERED",
    "BEGIN_CHAT",
    "END_CHAT",
    "ADDRESS1",
    "ADDRESS2",
    "ADDRESS3", // 110
    "USER",
    "USER_NOT_FOUND",
    "MORE_NUMS",
    "UL_DESCRIPTION",
    "NO_FILES_SELECTED",
    "DEL_FILE_NO",
    "FORBIDDEN_PASSWORD",
    "ADD_FILE",
    "ADD_FILE_NOT_FOUND",
    "DL_LIMIT_EXCEED", // 120
    "CLEAR_LIST",
    "CHOOSE_FILEAREA",
    "USE_FRAMES",
    "SEARCH_PRIV_MAIL",
    "FIND_NEW_FILES",
    "IS_REG_CORRECT",
    "FILES_MORE",
    "TAG_FILES_NUM",
    "ARCNAME",
    "ARC_HEAD", // 130
    "QUERY_ARCNAME",
    "NEW_SINCE_DATE",
    "PASSWORD_TOO_SHORT1",
    "PASSWORD_TOO_SHORT2",
    "MISSING",
    "USERS_HEAD",
    "NO_FILES_FOUND",
    "DL_TIME_LIMIT",
    "TODAYS_HEAD",
    "PRIVATE", // 140
    "OUT_PAGE_TIME",
    "QUOTE_MSG",
    "OUT_OF_TRYES",
    "EVENT_TIME_LEFT",
    "EVENT_EXIT",
    "MINUTES",
    "USE_HOT_KEYS",
    "PAUSE_AFTER_EACH",
    "CHOOSE_EMULATION",
    "UPLOAD_PLUS", // 150
    "LOCAL_DOWNLOAD",
    "LOCAL_UPLOAD",
    "LOCAL_UL_FILE_NAME",
    "LOCAL_DL_DIR",
    "LD_DIR_NOT_FOUND",
    "LU_FILE_NOT_FOUND",
    "COPY_FILE",
    "COPY_TO",
    "COPY_OK",
    "COPY_ERROR", // 160
    "COPY_DONE",
    "UPLOAD_SPACE",
    "NO_NEW_FOUND",
    "ABORTED",
    "FREE_DL",
    "ASK_FILE_NAME",
    "DOWNLOAD_DESCS",
    "NO_PRIV_FOUND",
    "PREV_TAG_AREA",
    "NEXT_BULLETIN", // 170
    "SEARCH_MASK",
    "ML_MESSAGE_FROM",
    "ML_LINE",
    "LINE_NUMBER",
    "UPLOAD_MSG",
    "LOGIN_NALLOW",
    "DOWNLOAD_HEAD1",
    "DOWNLOAD_HEAD2",
    "DOWNLOAD_HEAD3",
    "DOWNLOAD_HEAD4", // 180
    "PRIV_MSG",
    "QUERY_PRIVATE",
    "ENTER_MSG_NUMS",
    "REG_RESUME",
    "ON_ANOTHER_LINE",
    "CHOOSE_FILEGROUP",
    "NOT_ARCHIVE",
    "CHOOSE_MSGGROUP",
    "FROMUSERS_AREA",
    "FILE_FROM_USER", // 190
    "UL_FOR_USER",
    "MSG_KEYS",
    "FAREA_KEYS",
    "POST_KEYS",
    "YESNO_KEYS",
    "YESNOQUIT_KEYS",
    "LOGOFF_MESSAGE",
    "USE_FS_EDITOR",
    "FS_ANSI_REQUIRED",
    "UL_ALREADY_EXISTS", // 200
    "ARE_YOU_SURE",
    "MSG_FROM_SYSOP",
    "CANNOT_CONNECT",
    "TELNET_TRYING",
    "ENTER_USER_NUMS",
    "QWK_SCAN",
    "QWK_AJUST",
    "QWK_NOT_FOUND",
    "REP_OK",
    "XLATS", // 210
    "CHOOSE_XLAT",
    "QWK_LIST",
    "QWK_ENTERNUM",
    "QWK_CONTROLS",
    "NO_QWK_AREAS",
    "QWK_ADDED",
    "QWK_DELETED",
    "TELNET_CONNECTED",
    "TELNET_CONNECTION",
    "TELNET_CLOSED", // 220
    "UNABLE_TO_RESOLVE",
    "DEL_LINES",
    "FSEDIT_STATUSLINE",
    "TRC_LINE",
    "TRC_JOINED",
    "TRC_LEFT",
    "TRC_ENTERED",
    "TRC_LEFT_BBS",
    "VRSFILES",
    "REPLY_TO_ANOTHER_AREA", // 230
    "REPLYING_TO_AREA",
    "MSGLSTSTRING",
    "MSGLST_KEYS",
    "UPLOAD_PLUS_KB",
    "KB",
};

namespace {

// These numbers repeat positions in kLangPromptKeys (TXTFILES is entry 1, VRSFILES entry 229) and
// must change together with that table.
constexpr int kSlotTxtFiles = 1;
constexpr int kSlotMenus = 2;
constexpr int kSlotNews = 3;
constexpr int kSlotAskXlat = 5;
constexpr int kSlotVrsFiles = 229;

// Splits the slots between the sections: those accepted here come from MAIN or FILES, the others
// from LANGUAGE_SECTION. The lower bound keeps out the -1 of an unknown key.
bool IsMainOrFilesSlot(int slot) { return (slot >= 0 && slot <= 5) || slot == kSlotVrsFiles; }

// The first 256 bytes of a table file; false when it cannot be read whole.
bool ReadXlatTable(const std::string& name, uint8_t (&table)[256]) {
  std::FILE* f = std::fopen(ResolvePath(name).c_str(), "rb");
  if (!f)
    return false;
  // A file shorter than 256 bytes fails here although part of the table may already be filled, so
  // the caller must drop the table on false. Bytes beyond the first 256 are not looked at.
  bool ok = std::fread(table, 1, sizeof table, f) == sizeof table;
  std::fclose(f);
  return ok;
}

} // namespace

int LangPromptSlot(std::string_view key) {
  // Prompts are looked up by name for every line a scan writes: the names
  // are put in a table once, the first of two equal ones kept.
  static const std::unordered_map<std::string_view, int> slots = [] {
    // The views point at the string literals of kLangPromptKeys, which live as long as the
    // program, so no key text is copied. Matching is exact as to case, which suits the upper-cased
    // keys of CtlReadDirective.
    std::unordered_map<std::string_view, int> m;
    for (int i = 0; i < kLangPromptSlots; ++i)
      m.emplace(kLangPromptKeys[i], i);
    return m;
  }();
  const auto it = slots.find(key);
  return it == slots.end() ? -1 : it->second;
}

bool LoadLanguage(TStrCollection& prompts, std::string_view file_name) {
  TCtlParser p;
  // A name longer than a path field is refused by the parser, never cut into
  // the name of another file.
  std::string name(file_name);
  if (!CtlOpen(p, name, coLogErrors)) {
    LogWrite(lvError, GetMessageText(6) + TrimSpaces(DisplayPath(name, 30)) + GetMessageText(7));
    return false;
  }
  // The old language is given up at this point and no earlier, since a failed open must leave it
  // usable. From here on there is no way back to it.
  prompts.Done();
  XlatTables.Done();

  // One empty text per slot: a key missing from the file still takes its place in the numbering,
  // and a repeated key replaces the text read before it.
  std::vector<std::string> slots(kLangPromptSlots);
  std::string section;
  while (!CtlAtEnd(p)) {
    std::string key = CtlReadDirective(p, section);
    if (key.empty())
      continue;
    std::string value;
    if (section == "MAIN" || section == "FILES") {
      int slot = LangPromptSlot(key);
      if (!IsMainOrFilesSlot(slot))
        continue;
      // Four slots name places on disk. They belong to FILES and are read as paths; LANGUAGE,
      // RAW_XLAT_NAME and ASK_XLAT belong to MAIN and are read as plain text.
      bool files =
          slot == kSlotTxtFiles || slot == kSlotMenus || slot == kSlotNews || slot == kSlotVrsFiles;
      // Skips a key written in the wrong one of the two sections: MENUS under MAIN is ignored, and
      // so is LANGUAGE under FILES.
      if ((section == "FILES") != files)
        continue;
      if (!CtlGetValue(p, files ? cvPath : cvString, "", value))
        continue;
      // Stored in upper case so that the letter case used in the file makes no difference later.
      if (slot == kSlotAskXlat)
        value = UpCaseStr(value);
      slots[static_cast<std::size_t>(slot)] =
          value.substr(0, std::min(value.size(), kLangPromptMax));
    } else if (section == "LANGUAGE_SECTION") {
      int slot = LangPromptSlot(key);
      // The opposite of the test above: a MAIN or FILES key written among the prompts cannot
      // overwrite its slot.
      if (slot < 0 || IsMainOrFilesSlot(slot))
        continue;
      // The quoted form lets a prompt begin or end with blanks, which trimming would remove from a
      // plain value. A text that fails to convert leaves the slot as it was.
      if (CtlGetValue(p, cvQuoted, "", value))
        slots[static_cast<std::size_t>(slot)] =
            value.substr(0, std::min(value.size(), kLangPromptMax));
    } else if (section == "XLAT") {
      TXlatEntry entry{};
      // In this section the key is itself the name of the table file, and it arrives upper-cased
      // from CtlReadDirective.
      if (!ReadXlatTable(key, entry.Table))
        continue; // a table that cannot be read is not offered
      // The result is not tested: when no value is accepted the text stays empty and the table is
      // still offered, with an empty display name.
      CtlGetValue(p, cvString, "", value);
      // The name is shown through the table it names.
      for (char& c : value)
        c = static_cast<char>(entry.Table[static_cast<uint8_t>(c)]);
      entry.FileName = key;
      entry.DisplayName = value;
      // The entry is local to this pass of the loop, so the collection is given a copy made from
      // its raw bytes. TXlatEntry must therefore stay plain data, without members that own memory.
      XlatTables.Insert(CopyRecord(&entry, sizeof entry));
    }
  }
  CtlClose(p);
  // Empty texts are inserted too. Leaving one out would shift the number of each prompt after it.
  for (const auto& s : slots)
    CollectionInsertString(prompts, s);
  return true;
}

} // namespace vel
