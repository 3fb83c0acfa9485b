// MainCTL: reader of the main control file.  Every key is a row of one table
// (section, key, form of its value, the field or fields it fills), so the
// reading loop knows no key by name.
#include "foundation/config/main_control.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>

#include "foundation/config/ctl_parser.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/messages_file.h"
#include "platform/leakcheck.h"
#include "platform/text_conversion.h"

namespace vel {

namespace {

// How a key's value reaches its field or fields.
enum class KForm : uint8_t {
  Ignored,      // accepted and not read
  Kind,         // the parser's kind straight into the field
  Path,         // cvPath, refused when longer than the field
  FileName,     // cvPath completed with the extension in `list` and PATH
  LangFileName, // the same with LNG_PATH
  DirName,      // cvPath made a canonical directory
  TimeList,     // the parser's kind read as a time-window list
  FirstOfTwo,   // cvVariant of two words kept as 1 for the first, 0 for the second
  Midnight,     // HH:MM:SS kept as seconds
  LevelFlags,   // level and flags: flags string at `offset`, level word at `offset2`
  ChatWindow,   // four numbers n1..n4 kept as n2, n4, n1, n3
  WordFlags,    // blank-separated words, each setting one flag of `flags`
  ShowNews,     // by the first letter: Y 0, L 1, N 2
  FirstChar,    // the first character of the text
  LongDescPos,  // column read minus one, kept to 8 bits
};

// One word that a list value may contain and the offset of the one-byte flag it switches on.
// Arrays of these end with a null word, which stops the loops in ReadKey.
struct FlagWord {
  const char* word;
  uint16_t offset;
};

// Ties a key of one section to bytes inside TMainConfig. ReadKey chooses its action by `form` and
// reaches the field through `offset`, so most keys need just a row here. `kind` is consulted for
// the Kind and TimeList forms; the other forms ask the parser for a fixed kind. ShowNews,
// FirstChar and LongDescPos write their fields by name instead of by offset.
struct KeyDef {
  const char* section;
  const char* key;
  KForm form;
  TCtlValueKind kind;
  uint16_t offset;
  uint16_t size; // bytes of the field: number width, or 1 + characters of a string
  // Its meaning follows the form: the variants or range handed to the parser, or the default
  // extension for a file name.
  const char* list = "";
  // Used by LevelFlags alone, whose one value fills two separate fields.
  uint16_t offset2 = 0;
  const FlagWord* flags = nullptr;
};

// Offsets and sizes are taken from the record itself, so the rows follow when a field moves or
// changes its length. Offsets are narrowed to 16 bits, which requires the fields to lie within the
// first 65536 bytes of TMainConfig.
#define OFS(f) static_cast<uint16_t>(offsetof(TMainConfig, f))
#define SZ(f) static_cast<uint16_t>(sizeof(TMainConfig::f))
#define KIND(sec, key, kind, f, list)                                                              \
  { sec, key, KForm::Kind, kind, OFS(f), SZ(f), list }
// The field's name doubles as the key text, here and in the similar macros below, so renaming such
// a field also changes the word accepted in the control file. A key named differently from its
// field is written with KIND or as a full row.
#define YESNO(sec, f) KIND(sec, #f, cvYesNo, f, "")
// The stored byte is the position in the list: 0 for ASK, 1 for YES, 2 for NO. Changing the order
// of the words would change the meaning of the field.
#define ASKYESNO(sec, f) KIND(sec, #f, cvVariant, f, "ASK YES NO")
#define STR(sec, f) KIND(sec, #f, cvString, f, "")
#define QUOTED(sec, f) KIND(sec, #f, cvQuoted, f, "")
#define NUM(sec, f, kind) KIND(sec, #f, kind, f, "")
#define PATHKEY(sec, f)                                                                            \
  { sec, #f, KForm::Path, cvPath, OFS(f), SZ(f) }
// The extension lands in `list`, from where ReadKey hands it to BuildFileName.
#define FILEKEY(sec, f, ext)                                                                       \
  { sec, #f, KForm::FileName, cvPath, OFS(f), SZ(f), ext }
#define DIRKEY(sec, f)                                                                             \
  { sec, #f, KForm::DirName, cvPath, OFS(f), SZ(f) }
// Such a row keeps the key known, so that ReadMainConfig does not report it as an unknown
// parameter. Its zero size is not used.
#define IGNORED(sec, key)                                                                          \
  { sec, key, KForm::Ignored, cvString, 0, 0 }
// A colour that is absent keeps the 15 set by SetMainConfigDefaults, while one that cannot be
// converted becomes 7, the value the parser stores on failure.
#define COLOR(f) KIND("COLORS", #f, cvColor, f, "")

constexpr FlagWord kEmuAllow[] = {{"ANSI", OFS(EMU_ALLOW_ANSI)},
                                  {"AVATAR", OFS(EMU_ALLOW_AVATAR)},
                                  {"TTY", OFS(EMU_ALLOW_TTY)},
                                  {nullptr, 0}};
constexpr FlagWord kAbortProtocol[] = {{"DOWNLOAD", OFS(ABORT_PROTOCOL_DOWNLOAD)},
                                       {"UPLOAD", OFS(ABORT_PROTOCOL_UPLOAD)},
                                       {nullptr, 0}};
// ReadKey recognises this list by its address to apply an extra rule: DLC is switched off again if
// DLCOUNT is off at that moment. DLCOUNT therefore has to stand before LIST_OPTIONS in the control
// file for DLC to hold.
constexpr FlagWord kListOptions[] = {{"DATE", OFS(LIST_OPTIONS_DATE)},
                                     {"SIZE", OFS(LIST_OPTIONS_SIZE)},
                                     {"MISSING", OFS(LIST_OPTIONS_MISSING)},
                                     {"DLC", OFS(LIST_OPTIONS_DLC)},
                                     {nullptr, 0}};

// Rows are found by section and key together, which lets LOCATION be a text under SYSTEM and a
// yes/no under NEWUSERS. The order of rows has no effect as long as no pair occurs twice; the
// first match would win.
const KeyDef kKeys[] = {
    // ---- SYSTEM ----
    STR("SYSTEM", SYSOP),
    STR("SYSTEM", BBSNAME),
    KIND("SYSTEM", "LOCATION", cvString, SYSTEM_LOCATION, ""),
    YESNO("SYSTEM", PRIVATE),
    STR("SYSTEM", DATE_MASK),
    IGNORED("SYSTEM", "OVERLAY_XMS"),
    IGNORED("SYSTEM", "OVERLAY_EMS"),
    {"SYSTEM", "ANSWER", KForm::TimeList, cvTime, OFS(ANSWER), SZ(ANSWER)},
    DIRKEY("SYSTEM", PATH),

    // ---- FILES&DIRS ----
    PATHKEY("FILES&DIRS", LOGO),
    FILEKEY("FILES&DIRS", LOGFILE, "log"),
    FILEKEY("FILES&DIRS", CHAT_LOG, "log"),
    FILEKEY("FILES&DIRS", TRC_LOG, "log"),
    DIRKEY("FILES&DIRS", TEMPDIR),
    {"FILES&DIRS", "FLAGSDIR", KForm::DirName, cvPath, OFS(FlagsDir), SZ(FlagsDir)},
    DIRKEY("FILES&DIRS", DOORINFODIR),
    DIRKEY("FILES&DIRS", PRIV_UPLOADS_DIR),
    FILEKEY("FILES&DIRS", FILEAREAS_FILE, "ctl"),
    FILEKEY("FILES&DIRS", MSGAREAS_FILE, "ctl"),
    FILEKEY("FILES&DIRS", FILEGROUPS_FILE, "ctl"),
    FILEKEY("FILES&DIRS", MSGGROUPS_FILE, "ctl"),
    FILEKEY("FILES&DIRS", LIMITS_FILE, "ctl"),
    DIRKEY("FILES&DIRS", LNG_PATH),
    {"FILES&DIRS", "DEFAULT_LANGFILE", KForm::LangFileName, cvPath, OFS(DEFAULT_LANGFILE),
     SZ(DEFAULT_LANGFILE), "lng"},
    FILEKEY("FILES&DIRS", VIP_LIST, "ctl"),
    FILEKEY("FILES&DIRS", GOODUSERS_LIST, "ctl"),
    FILEKEY("FILES&DIRS", HIDEUSERS_LIST, "ctl"),
    FILEKEY("FILES&DIRS", BADUSERS_LIST, "ctl"),
    FILEKEY("FILES&DIRS", BADPASSWORDS_LIST, "ctl"),
    FILEKEY("FILES&DIRS", SUXXUSERS_LIST, "ctl"),
    FILEKEY("FILES&DIRS", HATCHWAY_CTL, "ctl"),
    FILEKEY("FILES&DIRS", UPGRADER_CTL, "ctl"),
    FILEKEY("FILES&DIRS", PROTOCOL_CTL, "ctl"),
    DIRKEY("FILES&DIRS", SAVE_TAG_PATH),

    // ---- MISCELLANEOUS ----
    YESNO("MISCELLANEOUS", CHAT_USER_CAN_ESCAPE),
    YESNO("MISCELLANEOUS", SHOW_VELVER),
    {"MISCELLANEOUS", "BBS_MIDNIGHT", KForm::Midnight, cvString, OFS(BBS_MIDNIGHT),
     SZ(BBS_MIDNIGHT)},
    NUM("MISCELLANEOUS", CDTIME, cvLong),
    NUM("MISCELLANEOUS", PASSTRYES, cvByte),
    NUM("MISCELLANEOUS", INACTIVE_TIME, cvWord),
    YESNO("MISCELLANEOUS", CRINMENU),
    STR("MISCELLANEOUS", MAINMENU),
    STR("MISCELLANEOUS", LOGEVENTS),
    STR("MISCELLANEOUS", EXTERNAL_CHAT),
    YESNO("MISCELLANEOUS", ASKCHATTOPIC),
    YESNO("MISCELLANEOUS", EFFECTS),
    YESNO("MISCELLANEOUS", CHAT_TIME_SUSPEND),
    YESNO("MISCELLANEOUS", SAVE_TAG_LIST),
    YESNO("MISCELLANEOUS", TXT_MORE_DISABLE),
    YESNO("MISCELLANEOUS", LOCAL_OFFHOOK),
    YESNO("MISCELLANEOUS", NEWS_PAUSE_ASK),
    YESNO("MISCELLANEOUS", CLOCK),
    YESNO("MISCELLANEOUS", ONE_COLUMN_MENUS),
    YESNO("MISCELLANEOUS", SOUND),
    YESNO("MISCELLANEOUS", STATUS_BAR),
    YESNO("MISCELLANEOUS", LOGOFF_ASK),
    YESNO("MISCELLANEOUS", LOGOFF_MAIL),
    YESNO("MISCELLANEOUS", FILENAMES_DEBUG),
    NUM("MISCELLANEOUS", RESREG_EXPIRE, cvWord),
    {"MISCELLANEOUS", "USERINFO_MINSEC", KForm::LevelFlags, cvString, OFS(USERINFO_MINSEC_FLAGS),
     SZ(USERINFO_MINSEC_FLAGS), "", OFS(USERINFO_MINSEC_LEVEL)},
    NUM("MISCELLANEOUS", IGNORE_OLD_FLAGS, cvWord),
    {"MISCELLANEOUS", "CHAT_STYLE", KForm::FirstOfTwo, cvVariant, OFS(CHAT_STYLE), SZ(CHAT_STYLE),
     "FULLSCREEN USUAL"},
    {"MISCELLANEOUS", "YESNO_STYLE", KForm::FirstOfTwo, cvVariant, OFS(YESNO_STYLE),
     SZ(YESNO_STYLE), "MENU STRING"},
    KIND("MISCELLANEOUS", "ABORT_KEY", cvVariant, ABORT_KEY, "ANY ESC NONE"),
    NUM("MISCELLANEOUS", PAGE_DURATION, cvByte),
    NUM("MISCELLANEOUS", PAGE_TIMES_LIMIT, cvByte),
    NUM("MISCELLANEOUS", PHONE_MAX_LENGTH, cvByte),
    NUM("MISCELLANEOUS", PHONE_MIN_LENGTH, cvByte),
    NUM("MISCELLANEOUS", PASSWORD_MAX_LENGTH, cvByte),
    NUM("MISCELLANEOUS", PASSWORD_LENGTH, cvByte),
    KIND("MISCELLANEOUS", "SHOW_SECURED", cvVariant, SHOW_SECURED, "YES HIDDEN NO"),
    {"MISCELLANEOUS", "PAGE_TIME", KForm::TimeList, cvString, OFS(PAGE_TIME), SZ(PAGE_TIME)},
    KIND("MISCELLANEOUS", "AUTOANSI", cvVariant, AUTOANSI, "YES NO DETECT"),
    {"MISCELLANEOUS", "CHAT_SYSOP_WINDOW", KForm::ChatWindow, cvString, OFS(CHAT_SYSOP_WINDOW),
     SZ(CHAT_SYSOP_WINDOW)},
    {"MISCELLANEOUS", "CHAT_USER_WINDOW", KForm::ChatWindow, cvString, OFS(CHAT_USER_WINDOW),
     SZ(CHAT_USER_WINDOW)},
    {"MISCELLANEOUS", "EMU_ALLOW", KForm::WordFlags, cvUpperString, 0, 0, "", 0, kEmuAllow},

    // ---- NEWUSERS ----
    YESNO("NEWUSERS", IEMSI_ENABLE),
    YESNO("NEWUSERS", DATA_PHONE),
    YESNO("NEWUSERS", VOICE_PHONE),
    YESNO("NEWUSERS", ONE_WORD_NAMES),
    YESNO("NEWUSERS", BIRTHDATE),
    KIND("NEWUSERS", "LOCATION", cvYesNo, NEWUSERS_LOCATION, ""),
    YESNO("NEWUSERS", DISPLAY_LINES_ASK),
    YESNO("NEWUSERS", ADDRESS),
    YESNO("NEWUSERS", ORGANIZATION),
    YESNO("NEWUSERS", ALIASES),
    YESNO("NEWUSERS", ASK_ALIAS),
    YESNO("NEWUSERS", ACCEPT_REGISTRATION),
    YESNO("NEWUSERS", REG_RESUME),
    YESNO("NEWUSERS", CAPITALIZENAMES),
    YESNO("NEWUSERS", FAST_LOGON),
    {"NEWUSERS", "SECURITY", KForm::LevelFlags, cvString, OFS(SECURITY_FLAGS), SZ(SECURITY_FLAGS),
     "", OFS(SECURITY_LEVEL)},
    {"NEWUSERS", "GOOD_SECURITY", KForm::LevelFlags, cvString, OFS(GOOD_SECURITY_FLAGS),
     SZ(GOOD_SECURITY_FLAGS), "", OFS(GOOD_SECURITY_LEVEL)},
    NUM("NEWUSERS", REGISTER_TIME, cvWord),
    ASKYESNO("NEWUSERS", ANSI),
    ASKYESNO("NEWUSERS", MORE),
    ASKYESNO("NEWUSERS", HOT_KEYS),
    ASKYESNO("NEWUSERS", FRAMES),
    ASKYESNO("NEWUSERS", SCAN_PRIVMAIL),
    ASKYESNO("NEWUSERS", SCAN_NEWFILES),
    ASKYESNO("NEWUSERS", FS_EDITOR),
    NUM("NEWUSERS", DISPLAY_LINES, cvByte),
    {"NEWUSERS", "SHOW_NEWS", KForm::ShowNews, cvString, OFS(SHOW_NEWS), SZ(SHOW_NEWS)},

    // ---- MODEM ----
    STR("MODEM", INITSTRING),
    STR("MODEM", ANSWERSTRING),
    STR("MODEM", OFFHOOKSTRING),
    STR("MODEM", MODEM_OK),
    STR("MODEM", MODEM_CONNECT),
    STR("MODEM", MODEM_RING),
    STR("MODEM", MODEM_NOCARRIER),
    STR("MODEM", HANGUPSTRING),
    NUM("MODEM", PORT, cvByte),
    NUM("MODEM", INIT_TRYES, cvByte),
    NUM("MODEM", BAUDRATE, cvLong),
    NUM("MODEM", RINGS, cvByte),
    IGNORED("MODEM", "LAYER"),
    IGNORED("MODEM", "PORT_ADDRESS"),
    IGNORED("MODEM", "COM_VECTOR"),
    IGNORED("MODEM", "IRQ"),
    YESNO("MODEM", HARDWARE_FLOW),
    YESNO("MODEM", SOFTWARE_FLOW),
    KIND("MODEM", "DATABITS", cvByte, DATABITS, "5-8"),
    KIND("MODEM", "STOPBITS", cvByte, STOPBITS, "1-2"),
    KIND("MODEM", "PARITY", cvUpperString, PARITY, ""),
    NUM("MODEM", CARRIER_LOST_DELAY, cvByte),
    NUM("MODEM", MIN_SPEED, cvLong),

    // ---- MSGAREAS ----
    STR("MSGAREAS", QWK_PACK),
    STR("MSGAREAS", QWK_UNPACK),
    STR("MSGAREAS", QWK_ADD),
    NUM("MSGAREAS", QWK_RATIO, cvLong),
    STR("MSGAREAS", EXTERNAL_EDITOR),
    STR("MSGAREAS", TO_SYSOP_AREA),
    YESNO("MSGAREAS", MSGQUOTE_PREFIX),
    ASKYESNO("MSGAREAS", POST_QUOTE),
    ASKYESNO("MSGAREAS", POST_UPLOAD),

    // ---- MESSAGES ----
    QUOTED("MESSAGES", LOGINSTRING),
    QUOTED("MESSAGES", CHOOSELANG1),
    QUOTED("MESSAGES", CHOOSELANG2),
    QUOTED("MESSAGES", NO_ONE_WORD_NAMES),

    // ---- FILEAREAS ----
    KIND("FILEAREAS", "SEARCH_NEWFILE_AFTER", cvVariant, SEARCH_NEWFILE_AFTER,
         "LASTCALL LASTSEARCH"),
    YESNO("FILEAREAS", DONTUSEDLLIMITWHENTAGGING),
    YESNO("FILEAREAS", DONTUSETIMELIMITWHENTAGGING),
    YESNO("FILEAREAS", DLCOUNT),
    YESNO("FILEAREAS", CUT_LONGDESCS),
    YESNO("FILEAREAS", CUT_DESCS),
    YESNO("FILEAREAS", DESC_UNDER_DLC),
    YESNO("FILEAREAS", UPLOAD_OVERWRITE),
    YESNO("FILEAREAS", UPLOAD_AJUSTDATE),
    QUOTED("FILEAREAS", DLCOUNTMASK),
    QUOTED("FILEAREAS", DLFREE_KEY),
    {"FILEAREAS", "LONG_DESC_CHAR", KForm::FirstChar, cvString, OFS(LONG_DESC_CHAR),
     SZ(LONG_DESC_CHAR)},
    {"FILEAREAS", "LONG_DESC_POS", KForm::LongDescPos, cvByte, OFS(LONG_DESC_POS),
     SZ(LONG_DESC_POS)},
    ASKYESNO("FILEAREAS", DLDESCRIPTIONS),
    NUM("FILEAREAS", UPLOAD_SIZE_PLUS, cvByte),
    NUM("FILEAREAS", UPLOAD_TIME_PLUS, cvByte),
    NUM("FILEAREAS", UPLOAD_SPACE, cvWord),
    {"FILEAREAS", "ABORT_PROTOCOL", KForm::WordFlags, cvUpperString, 0, 0, "", 0, kAbortProtocol},
    {"FILEAREAS", "LIST_OPTIONS", KForm::WordFlags, cvUpperString, 0, 0, "", 0, kListOptions},

    // ---- COLORS ----
    YESNO("COLORS", BLINKING),
    COLOR(MS_FRAME),
    COLOR(MS_HEADERS),
    COLOR(MS_STATUS),
    COLOR(MS_STATUSFLAGS),
    COLOR(MS_HIGHLAMPS),
    COLOR(MS_LAMPS),
    COLOR(MS_STATISTICS),
    COLOR(MS_LOG),
    COLOR(MS_CLOCK),
    COLOR(PROT_FRAME),
    COLOR(PROT_HEADER),
    COLOR(PROT_TEXT),
    COLOR(PROT_NOTICE),
    COLOR(PROT_VALUES),
    COLOR(PROT_SCROLLBAR),
    COLOR(PROT_MESSAGES),
    COLOR(DLG_FRAME),
    COLOR(DLG_TITLE),
    COLOR(DLG_INPUT),
    COLOR(DLG_SCROLLER),
    COLOR(DLG_BUTTON),
    COLOR(DLG_TEXT),
    COLOR(ALERT_FRAME),
    COLOR(ALERT_TEXT),
    COLOR(MENUS_HIDDEN),
    COLOR(LIST_NUMBER),
    COLOR(LIST_DOT),
    COLOR(LIST_ITEM),
    COLOR(LIST_SEPARATOR),
    COLOR(MSGLIST_NUMBER),
    COLOR(MSGLIST_FROM),
    COLOR(MSGLIST_TO),
    COLOR(MSGLIST_SUBJ),
    COLOR(MSGLIST_LIGHTTO),
    COLOR(MSGLIST_LIGHTFROM),
    COLOR(USERLIST_NUMBERS),
    COLOR(USERLIST_NAME),
    COLOR(USERLIST_LOCATION),
    COLOR(USERLIST_BIRTHDATE),
    COLOR(USERLIST_LASTDATE),
    COLOR(TODAYS_LINE),
    COLOR(TODAYS_NAME),
    COLOR(TODAYS_ENTERTIME),
    COLOR(TODAYS_ONLINE),
    COLOR(TODAYS_TRANSFERS),
    COLOR(ARCVIEW_FILENAME),
    COLOR(ARCVIEW_DATE),
    COLOR(ARCVIEW_SIZE),
    COLOR(ARCVIEW_COMPRESSED),
    COLOR(FLIST_FILENAME),
    COLOR(FLIST_TAGNUM),
    COLOR(FLIST_SIZE),
    COLOR(FLIST_DATE),
    COLOR(FLIST_DESCRIPTION),
    COLOR(FLIST_COMMENTS),
    COLOR(FLIST_DLC),
    COLOR(MREAD_NORMAL),
    COLOR(MREAD_QUOTE),
    COLOR(MREAD_ORIGIN),
    COLOR(FRAMES_COLOR),
    COLOR(NEWS_FRAMES),
    COLOR(NEWS_DATE),
    COLOR(EDITOR_TEXT),
    COLOR(EDITOR_QUOTES),
    COLOR(CHAT_TEXT),
    COLOR(STYLECODE1),
    COLOR(STYLECODE2),
    COLOR(STYLECODE3),
    COLOR(STYLECODE4),
    COLOR(STYLECODE5),
    COLOR(STYLECODE6),
    COLOR(STYLECODE7),
    COLOR(STYLECODE8),
    COLOR(STYLECODE9),
    COLOR(STYLECODE10),
    COLOR(STYLECODE11),
    COLOR(STYLECODE12),
    COLOR(STYLECODE13),
    COLOR(STYLECODE14),
    COLOR(STYLECODE15),
};

#undef OFS
#undef SZ
#undef KIND
#undef YESNO
#undef ASKYESNO
#undef STR
#undef QUOTED
#undef NUM
#undef PATHKEY
#undef FILEKEY
#undef DIRKEY
#undef IGNORED
#undef COLOR

constexpr std::size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);
// Stops the build when a row is lost or added by accident. A deliberate change of the table has to
// change this number too.
static_assert(kKeyCount == 239, "the main control file has 239 keys");

// A section used in kKeys must be listed here as well, otherwise ReadMainConfig passes over its
// keys without a report.
constexpr const char* kSections[] = {"SYSTEM",   "FILES&DIRS", "MISCELLANEOUS", "NEWUSERS", "MODEM",
                                     "MSGAREAS", "MESSAGES",   "FILEAREAS",     "COLORS"};

bool IsSectionName(std::string_view s) {
  for (const char* name : kSections)
    if (s == name)
      return true;
  return false;
}

// A plain search through the rows, made once per statement read. A null result is what leads the
// caller to report the key.
const KeyDef* FindKey(std::string_view section, std::string_view key) {
  for (const KeyDef& k : kKeys)
    if (section == k.section && key == k.key)
      return &k;
  return nullptr;
}

// Goes through a byte pointer because offsets count bytes. The caller's offset must come from
// offsetof on TMainConfig; nothing is checked here.
uint8_t* FieldAt(TMainConfig& cfg, uint16_t offset) {
  return reinterpret_cast<uint8_t*>(&cfg) + offset;
}

// Writes a text into a string field of `size` bytes (a length byte and
// size - 1 characters) the way ShortString keeps it: the bytes after the
// text are zero.
void PutString(TMainConfig& cfg, uint16_t offset, uint16_t size, std::string_view text) {
  uint8_t* f = FieldAt(cfg, offset);
  // `size` must be at least 1, or the subtraction wraps round. A field of 16 bytes holds 15
  // characters: a text of 20 is cut to 15 and the length byte becomes 15.
  std::size_t n = std::min<std::size_t>(text.size(), size - 1u);
  std::memset(f, 0, size);
  f[0] = static_cast<uint8_t>(n);
  std::memcpy(f + 1, text.data(), n);
}

void PutWord(TMainConfig& cfg, uint16_t offset, uint16_t value) {
  // Copied bytewise, so the field need not be aligned for its type.
  std::memcpy(FieldAt(cfg, offset), &value, sizeof value);
}

void PutLong(TMainConfig& cfg, uint16_t offset, int32_t value) {
  std::memcpy(FieldAt(cfg, offset), &value, sizeof value);
}

// Names the key: the sysop learns which value to shorten.
void ReportLongPath(TCtlParser& p, const KeyDef& k) {
  // The size includes the length byte, so a field of 81 bytes is reported as holding 80
  // characters.
  CtlError(p, "Value of the parameter is a path longer than " + std::to_string(k.size - 1) +
                  " characters: " + k.key);
}

// Refuses a long path where PutString would cut it, since a shortened path could name some other
// file. The strict comparison leaves room for the length byte: 80 characters fit a field of 81
// bytes, 81 do not.
bool FitsPathField(TCtlParser& p, const std::string& path, const KeyDef& k) {
  if (path.size() < k.size)
    return true;
  ReportLongPath(p, k);
  return false;
}

// Brings the current statement's value into its field. Values are converted before anything is
// written, so a refused one leaves the default or the value of an earlier line in place; a colour
// is the exception. When a key occurs twice, the later accepted value replaces the earlier.
void ReadKey(TCtlParser& p, const KeyDef& k, TMainConfig& cfg) {
  switch (k.form) {
  case KForm::Ignored:
    return;

  case KForm::Kind:
    // The parser writes straight into the record here, guided by kind and size. A numeric field
    // must be 1, 2 or 4 bytes wide; a size that does not suit the kind is refused without a write.
    CtlGetValueRaw(p, k.kind, k.list, FieldAt(cfg, k.offset), k.size);
    return;

  case KForm::Path:
  case KForm::FileName:
  case KForm::LangFileName:
  case KForm::DirName: {
    std::string value;
    // The value is measured as written, and the finished path is measured again before it is
    // stored, because adding a directory or an extension can make a fitting value too long.
    if (!CtlGetValue(p, cvPath, "", value) || !FitsPathField(p, value, k))
      return;
    std::string path;
    if (k.form == KForm::Path)
      path = value;
    else if (k.form == KForm::DirName) {
      path = FullDirName(value);
      // Read straight after FullDirName, which reports a name too long through this shared
      // variable and not through its result.
      if (LastFileError == feNameTooLong) { // its canonical form no longer fits
        ReportLongPath(p, k);
        return;
      }
    } else {
      // The default directory is PATH (LNG_PATH for the language file) as
      // read so far: names written before it stay bare.
      const auto& dir = k.form == KForm::LangFileName ? cfg.LNG_PATH : cfg.PATH;
      path = BuildFileName(value, k.list, dir.str());
      if (path.empty()) { // completed, the name would no longer fit its field
        ReportLongPath(p, k);
        return;
      }
    }
    // The last gate before PutString, which would otherwise cut the finished path without a word.
    if (FitsPathField(p, path, k))
      PutString(cfg, k.offset, k.size, path);
    return;
  }

  case KForm::TimeList: {
    std::string text;
    // Takes the kind from the row because the two keys of this form differ: ANSWER is read as
    // cvTime, PAGE_TIME as cvString.
    if (!CtlGetValue(p, k.kind, "", text))
      return;
    TTimeWindows list{};
    ParseTimeWindows(text, list);
    // Copies the whole structure without looking at the row's size, so a key of this form must
    // point at a TTimeWindows field.
    std::memcpy(FieldAt(cfg, k.offset), &list, sizeof(list));
    return;
  }

  case KForm::FirstOfTwo: {
    uint8_t index = 0;
    // The parser's index is turned round to make a yes/no byte: for CHAT_STYLE, FULLSCREEN has
    // index 0 and is kept as 1, while USUAL has index 1 and is kept as 0.
    if (CtlGetValue(p, cvVariant, k.list, index))
      *FieldAt(cfg, k.offset) = index == 0 ? 1 : 0;
    return;
  }

  case KForm::Midnight: {
    std::string text;
    // For example, 01:30:00 is kept as 5400.
    if (CtlGetValue(p, cvString, "", text))
      PutLong(cfg, k.offset, HMSStrToSecs(text));
    return;
  }

  case KForm::LevelFlags: {
    std::string text;
    if (!CtlGetValue(p, cvString, "", text))
      return;
    int32_t level = 0;
    std::string flags;
    // The row's size describes the flags field, so its size less the length byte is the limit
    // handed over for the flags. The level has its own place at `offset2`.
    SplitNumberText(text, level, flags, k.size - 1);
    PutWord(cfg, k.offset2, static_cast<uint16_t>(level));
    PutString(cfg, k.offset, k.size, flags);
    return;
  }

  case KForm::ChatWindow: {
    std::string text;
    if (!CtlGetValue(p, cvString, "", text))
      return;
    // Fetches the blank-separated word number i, counted from 1, as a byte.
    auto n = [&](int i) {
      return static_cast<uint8_t>(StrToIntDef0(ExtractWord(i, text, csBlank)));
    };
    // The field must have room for four bytes. A value of "1 2 80 10" is stored as 2, 10, 1, 80,
    // so code that reads the field must not expect the order of the file.
    uint8_t* f = FieldAt(cfg, k.offset);
    f[0] = n(2);
    f[1] = n(4);
    f[2] = n(1);
    f[3] = n(3);
    return;
  }

  case KForm::WordFlags: {
    std::string text;
    if (!CtlGetValue(p, cvUpperString, "", text))
      return;
    // Clearing the flags first makes the value a complete list and not an addition to what was set
    // before: "ANSI TTY" leaves AVATAR off even if an earlier line had switched it on.
    for (const FlagWord* w = k.flags; w->word; ++w)
      *FieldAt(cfg, w->offset) = 0;
    int count = WordCount(text, csBlank);
    for (int i = 1; i <= count; ++i) {
      std::string word = ExtractWord(i, text, csBlank);
      // The text is already upper-cased, so an exact comparison is enough. A word that matches no
      // entry has no effect and is not reported.
      for (const FlagWord* w = k.flags; w->word; ++w)
        if (word == w->word)
          *FieldAt(cfg, w->offset) = 1;
    }
    // Download counters in the list need the counters themselves.
    if (k.flags == kListOptions && !cfg.DLCOUNT)
      cfg.LIST_OPTIONS_DLC = 0;
    return;
  }

  case KForm::ShowNews: {
    std::string text;
    // The test for an empty text protects the access to its first character below.
    if (!CtlGetValue(p, cvString, "", text) || text.empty())
      return;
    switch (UpCaseCyr(text[0])) {
    case 'Y':
      cfg.SHOW_NEWS = 0;
      break;
    case 'L':
      cfg.SHOW_NEWS = 1;
      break;
    case 'N':
      cfg.SHOW_NEWS = 2;
      break;
    // A word that begins with another letter keeps the setting as it was, without a report.
    default:
      break;
    }
    return;
  }

  case KForm::FirstChar: {
    std::string text;
    // An empty value is accepted too and clears the character to zero, which differs from a failed
    // one, where the field stays unchanged.
    if (CtlGetValue(p, cvString, "", text))
      cfg.LONG_DESC_CHAR = text.empty() ? '\0' : text[0];
    return;
  }

  case KForm::LongDescPos: {
    uint8_t column = 0;
    // Column 1 in the file becomes 0 in the record and column 80 becomes 79. Column 0 wraps round
    // to 255.
    if (CtlGetValue(p, cvByte, "", column))
      cfg.LONG_DESC_POS = static_cast<uint8_t>(column - 1);
    return;
  }
  }
}

[[noreturn]] void HaltNow(int exit_code) {
  // _Exit runs neither atexit handlers nor static destructors and need not write out buffers, so
  // both output streams are flushed by hand or the last message could be lost.
  std::cout.flush();
  std::fflush(stdout);
  // Called directly because a handler registered with atexit would not run on this way out.
  plat::CheckLeaksBeforeExit();
  // The exit procedure is left out: nothing of a call exists yet to settle.
  std::_Exit(exit_code);
}

} // namespace

// Reached through a pointer so that another routine can take the place of HaltNow. A replacement
// may return, and ReadMainConfig is written to allow for that.
void (*MainConfigHalt)(int exit_code) = HaltNow;

void SetMainConfigDefaults(TMainConfig& cfg) {
  // Resets the whole record first, so the lines below list just the settings whose default differs
  // from that of a fresh record.
  cfg = TMainConfig{};
  cfg.PASSWORD_MAX_LENGTH = 15;
  cfg.PHONE_MIN_LENGTH = 4;
  cfg.PHONE_MAX_LENGTH = 10;
  cfg.QWK_RATIO = 20;
  // Fills the colours as one run of bytes, which requires the colour fields to be single bytes
  // lying next to each other from the address MainConfigColors gives.
  std::memset(MainConfigColors(cfg), 15, kMainConfigColors);
}

void ReadMainConfig(const std::string& file_name, TMainConfig& cfg) {
  TCtlParser p;
  // Errors go to the standard output and not to the log, whose own name is one of the settings
  // read from this file.
  if (!CtlOpen(p, file_name, coEchoErrors)) {
    // The program cannot run without its settings.
    std::string text = "! " + plat::OemToUtf8(GetMessageText(6)) + file_name +
                       plat::OemToUtf8(GetMessageText(7)) + "\n\n";
    // The streams of C++ and C may buffer separately; flushing the first keeps earlier output
    // ahead of this message.
    std::cout.flush();
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    MainConfigHalt(kMainConfigExitCode);
    // Reached when the halt routine returns. The record has not been touched at this point.
    return;
  }
  // Must come before the first key is read, as it overwrites the whole record.
  SetMainConfigDefaults(cfg);
  std::string section;
  while (!CtlAtEnd(p)) {
    std::string key = CtlReadDirective(p, section, 255);
    // An empty key means that one file of the include stack has ended, so the loop goes on until
    // CtlAtEnd. Keys under a section that is not listed are passed over in silence, while an
    // unknown key in a listed section is reported.
    if (key.empty() || !IsSectionName(section))
      continue;
    if (const KeyDef* k = FindKey(section, key))
      ReadKey(p, *k, cfg);
    else
      CtlUnknownParameter(p);
  }
  CtlClose(p);
}

} // namespace vel
