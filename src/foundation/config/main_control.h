// MainCTL: the main control file "veltrin.ctl" and the record it fills.
// `TMainConfig` holds one field per key (named after the key), filled once at
// start-up by `ReadMainConfig` and read everywhere through `MainConfig` (vGlob).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/helpers/short_string.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/hooks.h" // MainConfigHalt

namespace vel {

// Variant indices of the ASK/YES/NO keys (ANSI, MORE, HOT_KEYS, FRAMES,
// SCAN_PRIVMAIL, SCAN_NEWFILES, FS_EDITOR, POST_QUOTE, POST_UPLOAD,
// DLDESCRIPTIONS).
inline constexpr uint8_t kAsk = 0;
inline constexpr uint8_t kAskYes = 1;
inline constexpr uint8_t kAskNo = 2;

// Kept in memory only, so it is not packed: a packed record would leave its
// 16- and 32-bit fields misaligned for every reader that takes a reference.
struct TMainConfig {
  // ---- 8-bit numbers ----
  uint8_t PORT;
  uint8_t DATABITS;
  uint8_t STOPBITS;
  uint8_t RINGS;
  uint8_t PASSTRYES;
  uint8_t PAGE_DURATION;
  uint8_t INIT_TRYES;
  uint8_t PASSWORD_LENGTH;
  uint8_t CARRIER_LOST_DELAY;
  uint8_t UPLOAD_TIME_PLUS;
  uint8_t UPLOAD_SIZE_PLUS;
  uint8_t PASSWORD_MAX_LENGTH; // default 15
  uint8_t PHONE_MIN_LENGTH;    // default 4
  uint8_t PHONE_MAX_LENGTH;    // default 10
  uint8_t DISPLAY_LINES;
  // The indent of descriptions: the 1-based column read minus one, kept to
  // 8 bits (a column of 0 gives 255); 0 when the key is absent.
  uint8_t LONG_DESC_POS;
  uint8_t PAGE_TIMES_LIMIT;

  // ---- full-screen chat windows ----
  // The key's four numbers n1 n2 n3 n4 are kept as n2, n4, n1, n3.
  uint8_t CHAT_SYSOP_WINDOW[4];
  uint8_t CHAT_USER_WINDOW[4];

  // ---- strings of 80 ----
  ShortString<80> SYSOP;
  ShortString<80> BBSNAME;
  ShortString<80> HANGUPSTRING;
  ShortString<80> LOGINSTRING;
  ShortString<80> SYSTEM_LOCATION; // LOCATION of [SYSTEM]: the board's location
  ShortString<80> CHOOSELANG1;
  ShortString<80> CHOOSELANG2;
  ShortString<80> INITSTRING;
  ShortString<80> ANSWERSTRING;
  ShortString<80> NO_ONE_WORD_NAMES;
  ShortString<80> OFFHOOKSTRING;
  ShortString<80> FILEGROUPS_FILE;
  ShortString<80> MSGGROUPS_FILE;
  ShortString<80> PATH; // canonical base directory, ends with "/"
  ShortString<80> LOGFILE;
  ShortString<80> TEMPDIR;
  ShortString<80> VIP_LIST;
  ShortString<80> FILEAREAS_FILE;
  ShortString<80> MSGAREAS_FILE;
  ShortString<80> LIMITS_FILE;
  ShortString<80> DEFAULT_LANGFILE;
  ShortString<80> CHAT_LOG;
  ShortString<80> SAVE_TAG_PATH;
  ShortString<80> LOGO;
  ShortString<80> HATCHWAY_CTL;
  ShortString<80> UPGRADER_CTL;
  ShortString<80> PROTOCOL_CTL;
  ShortString<80> LNG_PATH;
  ShortString<80> HIDEUSERS_LIST;
  ShortString<80> GOODUSERS_LIST;
  ShortString<80> BADUSERS_LIST;
  ShortString<80> SUXXUSERS_LIST;
  ShortString<80> FlagsDir; // key FLAGSDIR: lock files and node flags, ends with "/"
  ShortString<80> DOORINFODIR;
  ShortString<80> PRIV_UPLOADS_DIR;
  ShortString<80> MODEM_CONNECT;
  ShortString<80> MODEM_RING;
  ShortString<80> MODEM_NOCARRIER;
  ShortString<80> MODEM_OK;
  ShortString<80> TRC_LOG;
  ShortString<80> EXTERNAL_EDITOR;
  ShortString<80> QWK_PACK;
  ShortString<80> QWK_UNPACK;
  ShortString<80> QWK_ADD;
  ShortString<80> BADPASSWORDS_LIST;
  ShortString<80> EXTERNAL_CHAT;

  // ---- shorter strings ----
  ShortString<10> PARITY; // upper-cased
  ShortString<10> MAINMENU;
  ShortString<10> LOGEVENTS;
  ShortString<10> DATE_MASK;
  ShortString<20> DLCOUNTMASK;
  ShortString<20> DLFREE_KEY;
  ShortString<5> TO_SYSOP_AREA;

  // ---- flags of the level-and-flags keys (levels further down) ----
  ShortString<26> SECURITY_FLAGS;
  ShortString<26> GOOD_SECURITY_FLAGS;
  ShortString<26> USERINFO_MINSEC_FLAGS;

  // ---- signed 32-bit numbers ----
  int32_t BAUDRATE;
  int32_t CDTIME;
  int32_t MIN_SPEED;

  // ---- one byte each: yes/no flags (1/0) and ASK/YES/NO variants (0/1/2) ----
  uint8_t ANSI;
  uint8_t MORE;
  uint8_t HOT_KEYS;
  uint8_t DLDESCRIPTIONS;
  uint8_t FRAMES;
  uint8_t SCAN_PRIVMAIL;
  uint8_t SCAN_NEWFILES;
  uint8_t FS_EDITOR;
  uint8_t POST_QUOTE;
  uint8_t POST_UPLOAD;
  uint8_t HARDWARE_FLOW;
  uint8_t SOFTWARE_FLOW;
  uint8_t CRINMENU;
  uint8_t ONE_WORD_NAMES;
  uint8_t DATA_PHONE;
  uint8_t VOICE_PHONE;
  uint8_t BIRTHDATE;
  uint8_t ADDRESS;
  uint8_t ORGANIZATION;
  uint8_t ASKCHATTOPIC;
  uint8_t DLCOUNT;
  uint8_t FAST_LOGON;
  uint8_t SAVE_TAG_LIST;
  uint8_t EFFECTS;
  uint8_t IEMSI_ENABLE;
  uint8_t PRIVATE;
  uint8_t BLINKING;
  uint8_t CHAT_TIME_SUSPEND;
  uint8_t TXT_MORE_DISABLE;
  uint8_t LOCAL_OFFHOOK;
  uint8_t ALIASES;
  uint8_t LIST_OPTIONS_DATE; // word DATE of LIST_OPTIONS
  uint8_t STATUS_BAR;
  uint8_t LIST_OPTIONS_SIZE;    // word SIZE of LIST_OPTIONS
  uint8_t LIST_OPTIONS_MISSING; // word MISSING of LIST_OPTIONS
  uint8_t LIST_OPTIONS_DLC;     // word DLC of LIST_OPTIONS, only with DLCOUNT on
  uint8_t REG_RESUME;
  uint8_t NEWS_PAUSE_ASK;
  uint8_t EMU_ALLOW_ANSI; // words of EMU_ALLOW
  uint8_t EMU_ALLOW_AVATAR;
  uint8_t EMU_ALLOW_TTY;
  uint8_t CLOCK;
  uint8_t ONE_COLUMN_MENUS;
  uint8_t SOUND;
  uint8_t CAPITALIZENAMES;
  uint8_t CUT_LONGDESCS;
  uint8_t CUT_DESCS;
  uint8_t ABORT_PROTOCOL_UPLOAD; // words of ABORT_PROTOCOL
  uint8_t ABORT_PROTOCOL_DOWNLOAD;
  uint8_t DESC_UNDER_DLC;
  uint8_t LOGOFF_ASK;
  uint8_t LOGOFF_MAIL;
  uint8_t FILENAMES_DEBUG;
  uint8_t UPLOAD_OVERWRITE;
  uint8_t UPLOAD_AJUSTDATE;
  uint8_t NEWUSERS_LOCATION; // LOCATION of [NEWUSERS]: ask new users for it
  uint8_t DISPLAY_LINES_ASK;
  uint8_t ASK_ALIAS;
  uint8_t ACCEPT_REGISTRATION;
  uint8_t MSGQUOTE_PREFIX;
  uint8_t CHAT_STYLE; // 1 FULLSCREEN, 0 USUAL
  uint8_t DONTUSEDLLIMITWHENTAGGING;
  uint8_t DONTUSETIMELIMITWHENTAGGING;
  uint8_t SHOW_VELVER;
  uint8_t CHAT_USER_CAN_ESCAPE;
  uint8_t YESNO_STYLE; // 1 MENU (lightbar), 0 STRING

  int32_t BBS_MIDNIGHT; // seconds after midnight at which the board's day begins
  int32_t QWK_RATIO;    // default 20

  uint8_t SEARCH_NEWFILE_AFTER; // 0 LASTCALL, 1 LASTSEARCH
  uint8_t SHOW_SECURED;         // 0 YES, 1 HIDDEN, 2 NO
  uint8_t ABORT_KEY;            // 0 ANY, 1 ESC, 2 NONE
  uint8_t AUTOANSI;             // 0 YES, 1 NO, 2 DETECT

  TTimeWindows PAGE_TIME;
  TTimeWindows ANSWER;

  // ---- unsigned 16-bit numbers ----
  uint16_t UPLOAD_SPACE;
  uint16_t SECURITY_LEVEL;
  uint16_t INACTIVE_TIME;
  uint16_t GOOD_SECURITY_LEVEL;
  uint16_t REGISTER_TIME;
  uint16_t RESREG_EXPIRE;
  uint16_t IGNORE_OLD_FLAGS;
  uint16_t USERINFO_MINSEC_LEVEL;

  char LONG_DESC_CHAR;

  // ---- colour attributes (background * 16 + foreground), default 15 ----
  uint8_t MS_FRAME;
  uint8_t MS_HEADERS;
  uint8_t MS_STATUS;
  uint8_t MS_STATUSFLAGS;
  uint8_t MS_HIGHLAMPS;
  uint8_t MS_LAMPS;
  uint8_t MS_STATISTICS;
  uint8_t MS_LOG;
  uint8_t MS_CLOCK;
  uint8_t PROT_FRAME;
  uint8_t PROT_HEADER;
  uint8_t PROT_TEXT;
  uint8_t PROT_NOTICE;
  uint8_t PROT_VALUES;
  uint8_t PROT_SCROLLBAR;
  uint8_t PROT_MESSAGES;
  uint8_t DLG_FRAME;
  uint8_t DLG_TITLE;
  uint8_t DLG_INPUT;
  uint8_t DLG_SCROLLER;
  uint8_t DLG_BUTTON;
  uint8_t DLG_TEXT;
  uint8_t ALERT_FRAME;
  uint8_t ALERT_TEXT;
  uint8_t MENUS_HIDDEN;
  uint8_t LIST_NUMBER;
  uint8_t LIST_DOT;
  uint8_t LIST_ITEM;
  uint8_t LIST_SEPARATOR;
  uint8_t MSGLIST_NUMBER;
  uint8_t MSGLIST_FROM;
  uint8_t MSGLIST_TO;
  uint8_t MSGLIST_SUBJ;
  uint8_t MSGLIST_LIGHTTO;
  uint8_t MSGLIST_LIGHTFROM;
  uint8_t USERLIST_NUMBERS;
  uint8_t USERLIST_NAME;
  uint8_t USERLIST_LOCATION;
  uint8_t USERLIST_BIRTHDATE;
  uint8_t USERLIST_LASTDATE;
  uint8_t TODAYS_LINE;
  uint8_t TODAYS_NAME;
  uint8_t TODAYS_ENTERTIME;
  uint8_t TODAYS_ONLINE;
  uint8_t TODAYS_TRANSFERS;
  uint8_t ARCVIEW_FILENAME;
  uint8_t ARCVIEW_DATE;
  uint8_t ARCVIEW_SIZE;
  uint8_t ARCVIEW_COMPRESSED;
  uint8_t FLIST_FILENAME;
  uint8_t FLIST_TAGNUM;
  uint8_t FLIST_SIZE;
  uint8_t FLIST_DATE;
  uint8_t FLIST_DESCRIPTION;
  uint8_t FLIST_COMMENTS;
  uint8_t FLIST_DLC;
  uint8_t MREAD_NORMAL;
  uint8_t MREAD_QUOTE;
  uint8_t MREAD_ORIGIN;
  uint8_t FRAMES_COLOR;
  uint8_t NEWS_FRAMES;
  uint8_t NEWS_DATE;
  uint8_t EDITOR_TEXT;
  uint8_t EDITOR_QUOTES;
  uint8_t CHAT_TEXT;
  uint8_t STYLECODE1;
  uint8_t STYLECODE2;
  uint8_t STYLECODE3;
  uint8_t STYLECODE4;
  uint8_t STYLECODE5;
  uint8_t STYLECODE6;
  uint8_t STYLECODE7;
  uint8_t STYLECODE8;
  uint8_t STYLECODE9;
  uint8_t STYLECODE10;
  uint8_t STYLECODE11;
  uint8_t STYLECODE12;
  uint8_t STYLECODE13;
  uint8_t STYLECODE14;
  uint8_t STYLECODE15;

  uint8_t SHOW_NEWS; // 0 all items, 1 only new ones, 2 none
};

// The attribute bytes of the colour keys lie one after another, MS_FRAME first.
inline constexpr std::size_t kMainConfigColors = 80;
inline uint8_t* MainConfigColors(TMainConfig& cfg) { return &cfg.MS_FRAME; }
inline const uint8_t* MainConfigColors(const TMainConfig& cfg) { return &cfg.MS_FRAME; }

// Zeroes the record and sets the documented defaults.
void SetMainConfigDefaults(TMainConfig& cfg);

// The exit code of a start-up without its main control file.
inline constexpr int kMainConfigExitCode = 201;
// How that start-up ends: MainConfigHalt (foundation/hooks.h).

// Reads the main control file `file_name` into `cfg`.  Problems in the file
// are reported on the standard output in the parser's form and reading goes
// on; a file that cannot be opened ends the program with exit code 201
// through MainConfigHalt (`cfg` is then left as it was).
void ReadMainConfig(const std::string& file_name, TMainConfig& cfg);

} // namespace vel
