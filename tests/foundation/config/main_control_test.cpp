/*
 * Checks how ReadMainConfig turns the text of a control file into a TMainConfig and what it prints
 * on the way. Scratch texts go through ReadText, which writes the file, makes its directory
 * current and captures standard output. The golden tests then turn the record into text with Dump,
 * driven by the table in Fields, and compare it with a stored file through FirstDifference; the
 * other tests look at single fields. The current directory, the captured output and MainConfigHalt
 * belong to the whole process, so each change to them is undone before the next test.
 */
#include "foundation/config/main_control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/tempdir.h"

using namespace vel;
namespace fs = std::filesystem;

namespace {

// Ends in a slash because ReadFixture appends the bare file name to it.
const std::string kFixtures = VELTRIN_SOURCE_DIR "/tests/foundation/mainctl/";

// Runs with the current directory moved, as start-up does before reading the
// file; relative directories of the file are resolved from there.
class CwdGuard {
public:
  // The old directory is saved in the initializer, before the body moves away. If the move throws,
  // the destructor does not run, and there is nothing to undo.
  explicit CwdGuard(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  // A guard must end before the TempDir it points into, so declare it after that directory; the
  // process then leaves the directory before it is removed.
  ~CwdGuard() { fs::current_path(old_); }

private:
  fs::path old_;
};

// ---- a dump of every field, in record order ----

std::string Show(uint8_t v) { return std::to_string(v); }
std::string Show(uint16_t v) { return std::to_string(v); }
std::string Show(int32_t v) { return std::to_string(v); }
// Goes through unsigned char so that the byte 0xFF prints as 255 and not as -1 where char is
// signed.
std::string Show(char v) { return std::to_string(static_cast<unsigned char>(v)); }
// The brackets make an empty text visible as "[]" and show blanks at either end.
template <std::size_t N> std::string Show(const ShortString<N>& s) { return "[" + s.str() + "]"; }
// Taking the array by reference keeps its length in the type, so an array of another size does not
// match this overload.
std::string Show(const uint8_t (&w)[4]) {
  return std::to_string(w[0]) + " " + std::to_string(w[1]) + " " + std::to_string(w[2]) + " " +
         std::to_string(w[3]);
}
std::string Show(const TTimeWindows& l) {
  std::string s = std::to_string(l.Count);
  // Walks Items itself and does not stop at Count, so what lies in the entries past Count is part
  // of the dump too. A window from 480 to 1020 with Days 0x7F adds " 480-1020/7F".
  for (const TTimeWindow& w : l.Items) {
    // Enough for the widest values of a 32-bit unsigned: 1 + 10 + 1 + 10 + 1 + 8 characters and
    // the closing zero make 32.
    char buf[32];
    std::snprintf(buf, sizeof buf, " %u-%u/%02X", static_cast<unsigned>(w.StartMin),
                  static_cast<unsigned>(w.EndMin), static_cast<unsigned>(w.Days));
    s += buf;
  }
  return s;
}
// Colours are bytes like the plain numbers, so overloading cannot tell them apart and they need a
// name of their own. In hex the two halves can be read: yellow on blue is 1E, where Show would
// give 30.
std::string ShowColor(uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(v));
  return buf;
}

// Describes one field of the record: `show` gives its text for Dump, while `offset` and `size` let
// the coverage test prove that no field was left out.
struct FieldDump {
  const char* name;
  std::size_t offset;
  std::size_t size;
  std::function<std::string(const TMainConfig&)> show;
};

// Name, offset, size and text all come from the one field name, so they cannot drift apart. The
// type of the field picks the Show overload at compile time; a field of a new type needs an
// overload above.
#define F(f)                                                                                       \
  FieldDump {                                                                                      \
#f, offsetof(TMainConfig, f), sizeof(TMainConfig::f),                                          \
        [](const TMainConfig& c) { return Show(c.f); }                                             \
  }
// The size is fixed at 1, so this form suits one-byte fields only.
#define C(f)                                                                                       \
  FieldDump {                                                                                      \
#f, offsetof(TMainConfig, f), 1, [](const TMainConfig& c) { return ShowColor(c.f); }           \
  }

// The list is built on the first call and shared afterwards. Its order must follow the declaration
// order of TMainConfig, because the coverage test walks the offsets upwards. A field added to the
// record needs an entry at the same place here and a line in both golden files.
const std::vector<FieldDump>& Fields() {
  static const std::vector<FieldDump> fields = {
      F(PORT),
      F(DATABITS),
      F(STOPBITS),
      F(RINGS),
      F(PASSTRYES),
      F(PAGE_DURATION),
      F(INIT_TRYES),
      F(PASSWORD_LENGTH),
      F(CARRIER_LOST_DELAY),
      F(UPLOAD_TIME_PLUS),
      F(UPLOAD_SIZE_PLUS),
      F(PASSWORD_MAX_LENGTH),
      F(PHONE_MIN_LENGTH),
      F(PHONE_MAX_LENGTH),
      F(DISPLAY_LINES),
      F(LONG_DESC_POS),
      F(PAGE_TIMES_LIMIT),
      F(CHAT_SYSOP_WINDOW),
      F(CHAT_USER_WINDOW),
      F(SYSOP),
      F(BBSNAME),
      F(HANGUPSTRING),
      F(LOGINSTRING),
      F(SYSTEM_LOCATION),
      F(CHOOSELANG1),
      F(CHOOSELANG2),
      F(INITSTRING),
      F(ANSWERSTRING),
      F(NO_ONE_WORD_NAMES),
      F(OFFHOOKSTRING),
      F(FILEGROUPS_FILE),
      F(MSGGROUPS_FILE),
      F(PATH),
      F(LOGFILE),
      F(TEMPDIR),
      F(VIP_LIST),
      F(FILEAREAS_FILE),
      F(MSGAREAS_FILE),
      F(LIMITS_FILE),
      F(DEFAULT_LANGFILE),
      F(CHAT_LOG),
      F(SAVE_TAG_PATH),
      F(LOGO),
      F(HATCHWAY_CTL),
      F(UPGRADER_CTL),
      F(PROTOCOL_CTL),
      F(LNG_PATH),
      F(HIDEUSERS_LIST),
      F(GOODUSERS_LIST),
      F(BADUSERS_LIST),
      F(SUXXUSERS_LIST),
      F(FlagsDir),
      F(DOORINFODIR),
      F(PRIV_UPLOADS_DIR),
      F(MODEM_CONNECT),
      F(MODEM_RING),
      F(MODEM_NOCARRIER),
      F(MODEM_OK),
      F(TRC_LOG),
      F(EXTERNAL_EDITOR),
      F(QWK_PACK),
      F(QWK_UNPACK),
      F(QWK_ADD),
      F(BADPASSWORDS_LIST),
      F(EXTERNAL_CHAT),
      F(PARITY),
      F(MAINMENU),
      F(LOGEVENTS),
      F(DATE_MASK),
      F(DLCOUNTMASK),
      F(DLFREE_KEY),
      F(TO_SYSOP_AREA),
      F(SECURITY_FLAGS),
      F(GOOD_SECURITY_FLAGS),
      F(USERINFO_MINSEC_FLAGS),
      F(BAUDRATE),
      F(CDTIME),
      F(MIN_SPEED),
      F(ANSI),
      F(MORE),
      F(HOT_KEYS),
      F(DLDESCRIPTIONS),
      F(FRAMES),
      F(SCAN_PRIVMAIL),
      F(SCAN_NEWFILES),
      F(FS_EDITOR),
      F(POST_QUOTE),
      F(POST_UPLOAD),
      F(HARDWARE_FLOW),
      F(SOFTWARE_FLOW),
      F(CRINMENU),
      F(ONE_WORD_NAMES),
      F(DATA_PHONE),
      F(VOICE_PHONE),
      F(BIRTHDATE),
      F(ADDRESS),
      F(ORGANIZATION),
      F(ASKCHATTOPIC),
      F(DLCOUNT),
      F(FAST_LOGON),
      F(SAVE_TAG_LIST),
      F(EFFECTS),
      F(IEMSI_ENABLE),
      F(PRIVATE),
      F(BLINKING),
      F(CHAT_TIME_SUSPEND),
      F(TXT_MORE_DISABLE),
      F(LOCAL_OFFHOOK),
      F(ALIASES),
      F(LIST_OPTIONS_DATE),
      F(STATUS_BAR),
      F(LIST_OPTIONS_SIZE),
      F(LIST_OPTIONS_MISSING),
      F(LIST_OPTIONS_DLC),
      F(REG_RESUME),
      F(NEWS_PAUSE_ASK),
      F(EMU_ALLOW_ANSI),
      F(EMU_ALLOW_AVATAR),
      F(EMU_ALLOW_TTY),
      F(CLOCK),
      F(ONE_COLUMN_MENUS),
      F(SOUND),
      F(CAPITALIZENAMES),
      F(CUT_LONGDESCS),
      F(CUT_DESCS),
      F(ABORT_PROTOCOL_UPLOAD),
      F(ABORT_PROTOCOL_DOWNLOAD),
      F(DESC_UNDER_DLC),
      F(LOGOFF_ASK),
      F(LOGOFF_MAIL),
      F(FILENAMES_DEBUG),
      F(UPLOAD_OVERWRITE),
      F(UPLOAD_AJUSTDATE),
      F(NEWUSERS_LOCATION),
      F(DISPLAY_LINES_ASK),
      F(ASK_ALIAS),
      F(ACCEPT_REGISTRATION),
      F(MSGQUOTE_PREFIX),
      F(CHAT_STYLE),
      F(DONTUSEDLLIMITWHENTAGGING),
      F(DONTUSETIMELIMITWHENTAGGING),
      F(SHOW_VELVER),
      F(CHAT_USER_CAN_ESCAPE),
      F(YESNO_STYLE),
      F(BBS_MIDNIGHT),
      F(QWK_RATIO),
      F(SEARCH_NEWFILE_AFTER),
      F(SHOW_SECURED),
      F(ABORT_KEY),
      F(AUTOANSI),
      F(PAGE_TIME),
      F(ANSWER),
      F(UPLOAD_SPACE),
      F(SECURITY_LEVEL),
      F(INACTIVE_TIME),
      F(GOOD_SECURITY_LEVEL),
      F(REGISTER_TIME),
      F(RESREG_EXPIRE),
      F(IGNORE_OLD_FLAGS),
      F(USERINFO_MINSEC_LEVEL),
      F(LONG_DESC_CHAR),
      C(MS_FRAME),
      C(MS_HEADERS),
      C(MS_STATUS),
      C(MS_STATUSFLAGS),
      C(MS_HIGHLAMPS),
      C(MS_LAMPS),
      C(MS_STATISTICS),
      C(MS_LOG),
      C(MS_CLOCK),
      C(PROT_FRAME),
      C(PROT_HEADER),
      C(PROT_TEXT),
      C(PROT_NOTICE),
      C(PROT_VALUES),
      C(PROT_SCROLLBAR),
      C(PROT_MESSAGES),
      C(DLG_FRAME),
      C(DLG_TITLE),
      C(DLG_INPUT),
      C(DLG_SCROLLER),
      C(DLG_BUTTON),
      C(DLG_TEXT),
      C(ALERT_FRAME),
      C(ALERT_TEXT),
      C(MENUS_HIDDEN),
      C(LIST_NUMBER),
      C(LIST_DOT),
      C(LIST_ITEM),
      C(LIST_SEPARATOR),
      C(MSGLIST_NUMBER),
      C(MSGLIST_FROM),
      C(MSGLIST_TO),
      C(MSGLIST_SUBJ),
      C(MSGLIST_LIGHTTO),
      C(MSGLIST_LIGHTFROM),
      C(USERLIST_NUMBERS),
      C(USERLIST_NAME),
      C(USERLIST_LOCATION),
      C(USERLIST_BIRTHDATE),
      C(USERLIST_LASTDATE),
      C(TODAYS_LINE),
      C(TODAYS_NAME),
      C(TODAYS_ENTERTIME),
      C(TODAYS_ONLINE),
      C(TODAYS_TRANSFERS),
      C(ARCVIEW_FILENAME),
      C(ARCVIEW_DATE),
      C(ARCVIEW_SIZE),
      C(ARCVIEW_COMPRESSED),
      C(FLIST_FILENAME),
      C(FLIST_TAGNUM),
      C(FLIST_SIZE),
      C(FLIST_DATE),
      C(FLIST_DESCRIPTION),
      C(FLIST_COMMENTS),
      C(FLIST_DLC),
      C(MREAD_NORMAL),
      C(MREAD_QUOTE),
      C(MREAD_ORIGIN),
      C(FRAMES_COLOR),
      C(NEWS_FRAMES),
      C(NEWS_DATE),
      C(EDITOR_TEXT),
      C(EDITOR_QUOTES),
      C(CHAT_TEXT),
      C(STYLECODE1),
      C(STYLECODE2),
      C(STYLECODE3),
      C(STYLECODE4),
      C(STYLECODE5),
      C(STYLECODE6),
      C(STYLECODE7),
      C(STYLECODE8),
      C(STYLECODE9),
      C(STYLECODE10),
      C(STYLECODE11),
      C(STYLECODE12),
      C(STYLECODE13),
      C(STYLECODE14),
      C(STYLECODE15),
      F(SHOW_NEWS),
  };
  return fields;
}

#undef F
#undef C

// One line per field; `dir` (a directory the paths lie in) is written as "$T".
std::string Dump(const TMainConfig& cfg, const std::string& dir) {
  std::string out;
  for (const FieldDump& f : Fields())
    out += std::string(f.name) + " " + f.show(cfg) + "\n";
  // With `dir` as "/tmp/x", the text "[/tmp/x/base/]" becomes "[$T/base/]". Each search starts
  // again from the beginning, so `dir` must not be empty or occur in "$T", or the loop would not
  // end. It must also be in canonical form, as the paths in the record are.
  for (std::size_t pos; (pos = out.find(dir)) != std::string::npos;)
    out.replace(pos, dir.size(), "$T");
  return out;
}

std::string ReadFixture(const std::string& name) {
  return veltest::TempDir::read(kFixtures + name);
}

// The lines where two texts first differ, for a readable failure.
std::string FirstDifference(const std::string& got, const std::string& want) {
  // Gives an empty string when the texts agree, so callers compare the result with "". Lines are
  // compared without their line ends: "a" and "a\n" count as equal.
  std::istringstream g(got), w(want);
  std::string gl, wl;
  for (int n = 1;; ++n) {
    // Both texts are read on every turn, even when one has ended, so that the two stay on the same
    // line number.
    bool gm = static_cast<bool>(std::getline(g, gl));
    bool wm = static_cast<bool>(std::getline(w, wl));
    if (!gm && !wm)
      return "";
    if (gl != wl || gm != wm)
      return "line " + std::to_string(n) + ": got \"" + (gm ? gl : "<end>") + "\", want \"" +
             (wm ? wl : "<end>") + "\"";
  }
}

// Resolves symbolic links, so that the expected path agrees with the record even if the scratch
// directory is reached through a link. The path must exist, or fs::canonical throws.
std::string Canonical(const fs::path& p) { return fs::canonical(p).string(); }

// Reads a control file text from a scratch directory (the current directory
// while it is read) and gives the record and what went to the standard output.
// Its names are completed from that directory into fields of 80 characters,
// so the tests make it a short one.
struct ReadResult {
  // Value-initialized, so that a field the reader does not set shows as zero and not as chance
  // memory.
  TMainConfig cfg{};
  std::string out;
};
// `name` is relative and is opened from the scratch directory, which is current only until this
// function returns. The paths kept in the record are to be compared with the canonical form of
// tmp.path().
ReadResult ReadText(const veltest::TempDir& tmp, const std::string& text,
                    const std::string& name = "veltrin.ctl") {
  tmp.write(name, text);
  CwdGuard cwd(tmp.path());
  ReadResult r;
  // Only one capture of standard output can be active at a time, so each one is closed by
  // GetCapturedStdout before a test goes on.
  testing::internal::CaptureStdout();
  ReadMainConfig(name, r.cfg);
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

} // namespace

// The dump must show every byte of the record, so that the golden files check
// every field.
TEST(MainConfigDump, CoversTheWholeRecord) {
  // The first byte not yet accounted for by the fields already seen.
  std::size_t next = 0;
  for (const FieldDump& f : Fields()) {
    // Fails when an entry is out of order, listed twice or overlaps the one before it.
    EXPECT_GE(f.offset, next) << f.name;
    // A gap smaller than the alignment passes as padding: with an alignment of 4, a field ending
    // at byte 5 may be followed by one at byte 8. The subtraction is unsigned, so a field that
    // starts too early gives a huge gap and fails here as well.
    EXPECT_LT(f.offset - next, alignof(TMainConfig)) << "a field is missing before " << f.name;
    next = f.offset + f.size;
  }
  // The same allowance for the padding after the last field; a larger rest means that fields at
  // the end are not listed.
  EXPECT_LT(sizeof(TMainConfig) - next, alignof(TMainConfig));
}

// The bundled sample, read from a directory beside it as the program reads it
// from its build directory.
TEST(ReadMainConfig, SampleGolden) {
  veltest::TempDir tmp{veltest::TempDir::ShortPath{}};
  fs::create_directory(tmp.path() / "bin");
  // A link beside "bin" lets paths relative to "bin" reach the sample without anything being
  // written to the source tree.
  fs::create_directory_symlink(VELTRIN_SOURCE_DIR "/sample", tmp.path() / "sample");
  TMainConfig cfg{};
  std::string out;
  {
    // The inner block limits how long the directory is moved; `cfg` and `out` are declared outside
    // it because the checks below need them.
    CwdGuard cwd(tmp.path() / "bin");
    testing::internal::CaptureStdout();
    ReadMainConfig(VELTRIN_SOURCE_DIR "/sample/veltrin.ctl", cfg);
    out = testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(out, "") << "the sample has no errors";
  // The record was read through the link, yet its paths are expected under the real sample
  // directory, since they are stored with links resolved.
  std::string got = Dump(cfg, Canonical(VELTRIN_SOURCE_DIR "/sample"));
  std::string want = ReadFixture("sample.golden");
  EXPECT_EQ(FirstDifference(got, want), "") << got;
}

// Every key set to a value other than its default, with each way of naming a
// file: bare, with a directory, with an extension, before PATH.
TEST(ReadMainConfig, EveryKeyGolden) {
  veltest::TempDir tmp{veltest::TempDir::ShortPath{}};
  for (const char* d : {"base", "lang", "temp", "flags", "door", "priv", "tags", "etc"})
    fs::create_directory(tmp.path() / d);
  ReadResult r = ReadText(tmp, ReadFixture("full.ctl"));
  EXPECT_EQ(r.out, "");
  // The scratch directory can differ from run to run; writing it as "$T" keeps the golden text the
  // same.
  std::string got = Dump(r.cfg, Canonical(tmp.path()));
  std::string want = ReadFixture("full.golden");
  EXPECT_EQ(FirstDifference(got, want), "") << got;
}

// Each bad line is reported in the parser's form after "! " and leaves its
// field at the default (a bad colour stores 7).
TEST(ReadMainConfig, BadLinesReported) {
  veltest::TempDir tmp{veltest::TempDir::ShortPath{}};
  fs::create_directory(tmp.path() / "base");
  ReadResult r = ReadText(tmp, ReadFixture("bad.ctl"), "bad.ctl");
  // The messages are compared as a whole, so their order and line numbers count too. A line added
  // to bad.ctl shifts the numbers in bad.golden.
  EXPECT_EQ(FirstDifference(r.out, ReadFixture("bad.golden")), "") << r.out;

  TMainConfig def{};
  SetMainConfigDefaults(def);
  EXPECT_EQ(r.cfg.SHOW_VELVER, 0);
  EXPECT_EQ(r.cfg.CHAT_STYLE, 0);
  EXPECT_EQ(r.cfg.PASSTRYES, 0);
  EXPECT_EQ(r.cfg.PASSWORD_MAX_LENGTH, 15);
  EXPECT_EQ(r.cfg.INACTIVE_TIME, 0);
  EXPECT_EQ(r.cfg.CDTIME, 0);
  EXPECT_EQ(r.cfg.DATABITS, 0);
  EXPECT_EQ(r.cfg.ANSI, 0);
  EXPECT_EQ(r.cfg.ANSWER.Count, 0);
  EXPECT_EQ(r.cfg.LOGINSTRING.str(), "");
  EXPECT_EQ(r.cfg.LOGO.str(), "");
  EXPECT_EQ(r.cfg.LOGFILE.str(), "");
  EXPECT_EQ(r.cfg.TEMPDIR.str(), "");
  // A bad colour does change its field: 7 takes the place of the default 15, which MS_HEADERS
  // still has.
  EXPECT_EQ(r.cfg.MS_FRAME, 7);
  EXPECT_EQ(r.cfg.MS_HEADERS, 15);
  EXPECT_EQ(r.cfg.PRIVATE, 0) << "a key of another section is unknown here";
  // The good lines among them are still read.
  EXPECT_EQ(r.cfg.PATH.str(), Canonical(tmp.path() / "base") + "/");
  // Shows that an error does not stop the reading or spoil the good values beside it.
  EXPECT_EQ(r.cfg.STOPBITS, 2);
}

// Each case is one small control file read by itself, with a check of the fields it concerns.
// `dir` is the canonical scratch directory, for building the full paths expected.
TEST(ReadMainConfig, Rules) {
  struct Case {
    const char* what;
    const char* text;
    std::function<void(const TMainConfig&, const std::string& dir)> check;
  } cases[] = {
      {"defaults of an empty file", "",
       [](const TMainConfig& c, const std::string&) {
         EXPECT_EQ(c.PASSWORD_MAX_LENGTH, 15);
         EXPECT_EQ(c.PHONE_MIN_LENGTH, 4);
         EXPECT_EQ(c.PHONE_MAX_LENGTH, 10);
         EXPECT_EQ(c.QWK_RATIO, 20);
         // Goes through the colours by index, so a colour added to the record is checked without
         // being named here, provided kMainConfigColors counts it.
         for (std::size_t i = 0; i < kMainConfigColors; ++i)
           EXPECT_EQ(MainConfigColors(c)[i], 15) << "colour " << i;
         EXPECT_EQ(c.LONG_DESC_POS, 0);
         EXPECT_EQ(c.SHOW_NEWS, 0);
       }},
      {"a file name before PATH stays bare",
       "[FILES&DIRS]\nLOGFILE early\n[SYSTEM]\nPATH base\n[FILES&DIRS]\nCHAT_LOG late\n",
       [](const TMainConfig& c, const std::string& dir) {
         // Completion happens as each line is read. LOGFILE comes before PATH is known and gains
         // only its extension; CHAT_LOG comes after it and gains the directory too.
         EXPECT_EQ(c.LOGFILE.str(), "early.log");
         EXPECT_EQ(c.CHAT_LOG.str(), dir + "/base/late.log");
       }},
      {"the language file is completed from LNG_PATH, not PATH",
       "[SYSTEM]\nPATH base\n[FILES&DIRS]\nLNG_PATH lang\nDEFAULT_LANGFILE russian\n",
       [](const TMainConfig& c, const std::string& dir) {
         // LNG_PATH itself is taken from the current directory and not from PATH: the result lies
         // in "lang", not in "base/lang".
         EXPECT_EQ(c.DEFAULT_LANGFILE.str(), dir + "/lang/russian.lng");
       }},
      {"LIST_OPTIONS DLC without DLCOUNT", "[FILEAREAS]\nLIST_OPTIONS date dlc\n",
       [](const TMainConfig& c, const std::string&) {
         EXPECT_EQ(c.LIST_OPTIONS_DATE, 1);
         // The word "dlc" counts only if DLCOUNT was switched on by an earlier line. Without it
         // the word is dropped with no message, while "date" on the same line still takes effect.
         EXPECT_EQ(c.LIST_OPTIONS_DLC, 0);
       }},
      {"LIST_OPTIONS DLC after DLCOUNT", "[FILEAREAS]\nDLCOUNT yes\nLIST_OPTIONS date dlc\n",
       [](const TMainConfig& c, const std::string&) {
         EXPECT_EQ(c.LIST_OPTIONS_DATE, 1);
         EXPECT_EQ(c.LIST_OPTIONS_DLC, 1);
       }},
      {"LIST_OPTIONS DLC before DLCOUNT", "[FILEAREAS]\nLIST_OPTIONS dlc\nDLCOUNT yes\n",
       [](const TMainConfig& c, const std::string&) { EXPECT_EQ(c.LIST_OPTIONS_DLC, 0); }},
      {"a second word list replaces the first, unknown words ignored",
       "[MISCELLANEOUS]\nEMU_ALLOW ansi avatar\nEMU_ALLOW tty rip\n",
       [](const TMainConfig& c, const std::string&) {
         // The second EMU_ALLOW line clears the two words of the first before it sets its own; the
         // lists are not added together.
         EXPECT_EQ(c.EMU_ALLOW_ANSI, 0);
         EXPECT_EQ(c.EMU_ALLOW_AVATAR, 0);
         EXPECT_EQ(c.EMU_ALLOW_TTY, 1);
       }},
      {"texts are cut to their fields",
       "[SYSTEM]\nSYSOP 0123456789012345678901234567890123456789012345678901234567890123456789"
       "0123456789ABCDEF\n[MSGAREAS]\nTO_SYSOP_AREA 1234567\n",
       [](const TMainConfig& c, const std::string&) {
         // Plain texts are shortened without a message, unlike paths, which are refused.
         // TO_SYSOP_AREA holds five characters, so "1234567" becomes "12345".
         EXPECT_EQ(c.SYSOP.size(), 80u);
         EXPECT_EQ(c.TO_SYSOP_AREA.str(), "12345");
       }},
      {"SHOW_NEWS Last", "[NEWUSERS]\nSHOW_NEWS Last\n",
       [](const TMainConfig& c, const std::string&) { EXPECT_EQ(c.SHOW_NEWS, 1); }},
      {"SHOW_NEWS no", "[NEWUSERS]\nSHOW_NEWS no\n",
       [](const TMainConfig& c, const std::string&) { EXPECT_EQ(c.SHOW_NEWS, 2); }},
      {"SHOW_NEWS maybe", "[NEWUSERS]\nSHOW_NEWS maybe\n",
       [](const TMainConfig& c, const std::string&) { EXPECT_EQ(c.SHOW_NEWS, 0); }},
      {"BBS_MIDNIGHT in seconds", "[MISCELLANEOUS]\nBBS_MIDNIGHT 04:00:00\n",
       [](const TMainConfig& c, const std::string&) { EXPECT_EQ(c.BBS_MIDNIGHT, 14400); }},
      {"two keys named LOCATION", "[SYSTEM]\nLOCATION Moscow, Russia\n[NEWUSERS]\nLOCATION yes\n",
       [](const TMainConfig& c, const std::string&) {
         // The section decides which field a key belongs to: here the same name fills a text in
         // one and a yes/no value in the other.
         EXPECT_EQ(c.SYSTEM_LOCATION.str(), "Moscow, Russia");
         EXPECT_EQ(c.NEWUSERS_LOCATION, 1);
       }},
      {"ANSI yes", "[NEWUSERS]\nANSI yes\n",
       [](const TMainConfig& c, const std::string&) { EXPECT_EQ(c.ANSI, kAskYes); }},
      {"ANSI no", "[NEWUSERS]\nANSI no\n",
       [](const TMainConfig& c, const std::string&) { EXPECT_EQ(c.ANSI, kAskNo); }},
      {"STOPBITS 2 is in range", "[MODEM]\nSTOPBITS 2\n",
       [](const TMainConfig& c, const std::string&) { EXPECT_EQ(c.STOPBITS, 2); }},
      {"MS_FRAME yellow/blue", "[COLORS]\nMS_FRAME yellow/blue\n",
       [](const TMainConfig& c, const std::string&) { EXPECT_EQ(c.MS_FRAME, 0x1E); }},
      {"SECURITY level and flags", "[NEWUSERS]\nSECURITY 10 ABC\n",
       [](const TMainConfig& c, const std::string&) {
         // One line fills two fields: the number goes to the level and the rest to the flags.
         EXPECT_EQ(c.SECURITY_LEVEL, 10);
         EXPECT_EQ(c.SECURITY_FLAGS.str(), "ABC");
       }},
      {"PARITY upper-cased", "[MODEM]\nPARITY even\n",
       [](const TMainConfig& c, const std::string&) { EXPECT_EQ(c.PARITY.str(), "EVEN"); }},
      {"LONG_DESC_POS 0 is kept as 255", "[FILEAREAS]\nLONG_DESC_POS 0\n",
       [](const TMainConfig& c, const std::string&) { EXPECT_EQ(c.LONG_DESC_POS, 255); }},
      {"LONG_DESC_POS 1 is no indent", "[FILEAREAS]\nLONG_DESC_POS 1\n",
       [](const TMainConfig& c, const std::string&) { EXPECT_EQ(c.LONG_DESC_POS, 0); }},
      {"chat window kept as 2 4 1 3, missing numbers 0",
       "[MISCELLANEOUS]\nCHAT_SYSOP_WINDOW 1 2 3 4\nCHAT_USER_WINDOW 5 6\n",
       [](const TMainConfig& c, const std::string&) {
         // The record keeps the second, fourth, first and third number, in that order. From "5 6"
         // the second is 6 and the first is 5; the fourth and third are missing and become 0,
         // which gives 6 0 5 0.
         const uint8_t sysop[4] = {2, 4, 1, 3}, user[4] = {6, 0, 5, 0};
         for (int i = 0; i < 4; ++i) {
           EXPECT_EQ(c.CHAT_SYSOP_WINDOW[i], sysop[i]) << i;
           EXPECT_EQ(c.CHAT_USER_WINDOW[i], user[i]) << i;
         }
       }},
      {"CHAT_STYLE and YESNO_STYLE keep 1 for their first word",
       "[MISCELLANEOUS]\nCHAT_STYLE fullscreen\nYESNO_STYLE string\n",
       [](const TMainConfig& c, const std::string&) {
         EXPECT_EQ(c.CHAT_STYLE, 1);
         EXPECT_EQ(c.YESNO_STYLE, 0);
       }},
      {"SEARCH_NEWFILE_AFTER LastSearch", "[FILEAREAS]\nSEARCH_NEWFILE_AFTER LastSearch\n",
       [](const TMainConfig& c, const std::string&) { EXPECT_EQ(c.SEARCH_NEWFILE_AFTER, 1); }},
      {"statements outside the nine sections are ignored",
       "SYSOP Nobody\n[NOSUCH]\nSYSOP Nobody\nWHATEVER 1\n[SYSTEM]\nBBSNAME Here\n",
       [](const TMainConfig& c, const std::string&) {
         // Neither SYSOP line counts: the first stands before any section, the second in an
         // unknown one. A known section after them is read as usual.
         EXPECT_EQ(c.SYSOP.str(), "");
         EXPECT_EQ(c.BBSNAME.str(), "Here");
       }},
      {"an included file goes on in the same section", "[MODEM]\n#INCLUDE modem.inc\nRINGS 3\n",
       [](const TMainConfig& c, const std::string&) {
         // PORT comes from modem.inc, which the loop below writes. RINGS follows the include and
         // must still be taken as a key of [MODEM].
         EXPECT_EQ(c.PORT, 2);
         EXPECT_EQ(c.RINGS, 3);
       }},
  };
  for (const Case& c : cases) {
    // Adds the name of the case to any failure below, including one raised inside its check
    // function.
    SCOPED_TRACE(c.what);
    // Every case gets a new directory, so that no file left by one case can be found by the next.
    veltest::TempDir tmp{veltest::TempDir::ShortPath{}};
    fs::create_directory(tmp.path() / "base");
    fs::create_directory(tmp.path() / "lang");
    tmp.write("modem.inc", "PORT 2\n");
    ReadResult r = ReadText(tmp, c.text);
    // Holds for every case, so cut texts, unknown words and ignored statements must all pass
    // without a message. A case that expects a report does not belong in this table.
    EXPECT_EQ(r.out, "");
    c.check(r.cfg, Canonical(tmp.path()));
  }
}

// A path is never cut into another path: too long as written, or once
// completed from PATH, it is refused and reported.
TEST(ReadMainConfig, OverlongPathsRefused) {
  veltest::TempDir tmp{veltest::TempDir::ShortPath{}};
  fs::create_directory(tmp.path() / "base");
  // Fits a field of 80 by itself. Completed, it is 70 characters with "/base/" before it and
  // ".log" after it, which makes 80 even before the scratch directory is added.
  std::string name70(70, 'n');
  // 4 + 77 = 81 characters, one more than the field holds, so it is refused as written.
  std::string path81 = "dir/" + std::string(77, 'p');
  std::string dir60(60, 'd'); // fits as written, not once made canonical
  fs::create_directory(tmp.path() / dir60);
  ReadResult r =
      ReadText(tmp, "[SYSTEM]\nPATH base\n[FILES&DIRS]\nLOGFILE " + name70 + "\nLOGO " + path81 +
                        "\nCHAT_LOG " + name70.substr(0, 20) + "\nTEMPDIR " + dir60 + "\n");
  EXPECT_EQ(r.cfg.LOGFILE.str(), "");
  EXPECT_EQ(r.cfg.LOGO.str(), "");
  EXPECT_EQ(r.cfg.TEMPDIR.str(), "");
  // The same kind of value with a short name is still completed, so a refused line does not upset
  // the lines after it.
  EXPECT_EQ(r.cfg.CHAT_LOG.str(), Canonical(tmp.path()) + "/base/" + name70.substr(0, 20) + ".log");
  EXPECT_EQ(
      r.out,
      "! VELTRIN.CTL (4): Value of the parameter is a path longer than 80 characters: LOGFILE\n"
      "! VELTRIN.CTL (5): Value of the parameter is a path longer than 80 characters: LOGO\n"
      "! VELTRIN.CTL (7): Value of the parameter is a path longer than 80 characters: TEMPDIR\n");
}

// Without its main control file the program cannot start: the name is shown
// and start-up ends with exit code 201.
TEST(ReadMainConfig, MissingFileEndsStartUp) {
  // Static, so that the lambda below can reach it without a capture.
  static int halted_with = 0;
  auto saved = MainConfigHalt;
  // This replacement returns instead of ending the process, so ReadMainConfig comes back to the
  // test and its effects can be checked.
  MainConfigHalt = [](int code) { halted_with = code; };
  TMainConfig cfg{};
  // A mark that must survive: the failed read may not touch the record, not even to fill in
  // defaults.
  cfg.PORT = 9;
  testing::internal::CaptureStdout();
  ReadMainConfig("/nonexistent/veltrin.ctl", cfg);
  std::string out = testing::internal::GetCapturedStdout();
  // Put back before the checks, because the death test below relies on the real halt to end its
  // process.
  MainConfigHalt = saved;
  EXPECT_EQ(halted_with, 201);
  EXPECT_EQ(out, "! /nonexistent/veltrin.ctl\n\n"); // texts 6 and 7 are empty here
  EXPECT_EQ(cfg.PORT, 9);
}

TEST(ReadMainConfigDeathTest, MissingFileExitCode) {
  // In this style the child process runs the test program afresh up to the death test, instead of
  // going on from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TMainConfig cfg{};
  // The call runs in the child, so the exit with 201 ends that process and not the test program.
  // Here the real MainConfigHalt is in place, where the test above only recorded the code.
  EXPECT_EXIT(ReadMainConfig("/nonexistent/veltrin.ctl", cfg), testing::ExitedWithCode(201), "");
}
