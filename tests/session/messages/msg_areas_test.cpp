// The message-area commands in process: storing a message (control lines,
// body text that cannot forge them, bookkeeping only after success, MSGID
// serials that never repeat), the display's style markup and gateway
// kludges, outside text written raw, the visibility of private messages,
// quoting, and the editors' buffer.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <deque>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "foundation/config/main_control.h"
#include "foundation/global_state.h"
#include "line/callerio/caller_io.h"
#include "messages/msgbase_support.h"
#include "messages/open_base.h"
#include "platform/clock.h"
#include "session/messages/editors.h"
#include "session/messages/post_message.h"
#include "session/messages/read_messages.h"
#include "session/messages/save_message.h"
#include "support/tempdir.h"

namespace {

using namespace vel;
namespace fs = std::filesystem;

// An echomail JAM area in a fresh directory, its base open as CurMsgBase.
class MsgArea : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = dir_.path().string() + "/";
    fs::create_directories(root_ + "flags");
    fs::create_directories(root_ + "msgbase");
    MainConfig.PATH = root_;
    MainConfig.FlagsDir = root_ + "flags/";
    CurrentMsgArea = TMsgAreaRec{};
    CurrentMsgArea.Name = "Echo area";
    CurrentMsgArea.BasePath = root_ + "msgbase/echo/";
    CurrentMsgArea.BaseType = mbJam;
    CurrentMsgArea.MailKind = mkEchomail;
    CurrentMsgArea.UseAddress = StrToFidoAddr("2:5020/9999");
    CurrentMsgArea.Origin = "Test origin";
    CurrentMsgArea.WriteLevel = 10;
    CurrentMsgArea.SysopLevel = 100;
    CurrentUser = TUserRec{};
    CurrentUser.Name = "Ann Caller";
    CurrentUser.Security = 10;
    ASSERT_TRUE(OpenAreaBase(false, true));
  }
  void TearDown() override { CloseAreaBase(); }

  std::string Body(const std::string& text) { return dir_.write("body.txt", text); }
  bool Save(const std::string& body, uint8_t options = 0) {
    return SaveMessageFile(Body(body), 0, "Ann Caller", options, TFidoAddress{},
                           CurrentMsgArea.UseAddress, "Subject", "All");
  }
  std::vector<std::vector<std::string>> Stored() {
    std::vector<std::vector<std::string>> out;
    TMsgBase* b = nullptr;
    if (!OpenMsgBaseById(b, "J" + root_ + "msgbase/echo", true, mkEchomail))
      return out;
    for (bool ok = MsgSeekAtOrAfter(*b, 1); ok; b->SeekNextMsg(), ok = b->SeekSucceeded()) {
      b->ReadMsgHeader();
      out.push_back(veltest::AllLines(*b, 200));
    }
    CloseAndFreeMsgBase(b);
    return out;
  }
  std::string TossFile() const { return veltest::TempDir::read(root_ + "msgbase/echomail.jam"); }
  bool MailFlag() const { return fs::exists(root_ + "flags/vel_mail.000"); }

  // PATH, FLAGSDIR and the area's BASEPATH are fields of 80 characters.
  veltest::TempDir dir_{veltest::TempDir::ShortPath{}};
  std::string root_;
};

TEST_F(MsgArea, StoresControlLinesAroundATextThatCannotForgeThem) {
  ASSERT_TRUE(Save("Hello\r\n\x01INTL 1:2/3 4:5/6\r\n\x01MSGID: 9:9/9 12345678\r\nmid\x01"
                   "FMPT 5\r\nLetter \x8D\r\n"));
  const auto msgs = Stored();
  ASSERT_EQ(msgs.size(), 1u);
  const auto& l = msgs[0];
  int msgids = 0;
  for (const auto& line : l) {
    EXPECT_TRUE(line.rfind("\x01INTL", 0) != 0 && line.rfind("\x01"
                                                             "FMPT",
                                                             0) != 0)
        << line;
    msgids += line.rfind("\x01MSGID:", 0) == 0;
  }
  EXPECT_EQ(msgids, 1);
  auto has = [&](const std::string& s) { return std::find(l.begin(), l.end(), s) != l.end(); };
  EXPECT_TRUE(has("@INTL 1:2/3 4:5/6"));
  EXPECT_TRUE(has("@MSGID: 9:9/9 12345678"));
  EXPECT_TRUE(has("mid@FMPT 5"));
  EXPECT_TRUE(has("Letter H")); // 8D hex is stored as "H"
  EXPECT_TRUE(has(std::string("--- ") + VersionBanner));
  EXPECT_TRUE(has(" * Origin: Test origin (2:5020/9999)"));
  EXPECT_TRUE(has(std::string("\x01PID: ") + VersionBanner));
  EXPECT_EQ(TossFile(), root_ + "msgbase/echo\n");
  EXPECT_TRUE(MailFlag());
}

TEST_F(MsgArea, MsgIdSerialsNeverRepeatWithinASecond) {
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(Save("Text " + std::to_string(i) + "\r\n"));
  std::set<std::string> ids;
  for (const auto& l : Stored())
    for (const auto& line : l)
      if (line.rfind("\x01MSGID: 2:5020/9999 ", 0) == 0) {
        const std::string serial = line.substr(line.rfind(' ') + 1);
        EXPECT_EQ(serial.size(), 8u);
        EXPECT_EQ(serial.find_first_not_of("0123456789abcdef"), std::string::npos) << serial;
        ids.insert(serial);
      }
  EXPECT_EQ(ids.size(), 5u);
}

// Two lines (two processes, as on two hosts) whose clocks are 3 s apart give
// serials at once: none is given twice.
TEST_F(MsgArea, MsgIdSerialsStayUniqueAcrossLinesWithClocksApart) {
  constexpr int kEach = 40;
  std::vector<pid_t> lines;
  for (int line = 1; line <= 2; ++line) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      NodeNumber = static_cast<uint8_t>(line);
      plat::TFakeClock clock(1700000000 - (line == 2 ? 3 : 0));
      plat::SetClock(&clock);
      std::string serials;
      for (int i = 0; i < kEach; ++i) {
        serials += NextMsgIdSerial("2:5020/9999") + "\n";
        clock.AdvanceMs(150);
        usleep(1000);
      }
      dir_.write("serials" + std::to_string(line), serials);
      _exit(0);
    }
    lines.push_back(pid);
  }
  for (pid_t pid : lines) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> ids;
  for (int line = 1; line <= 2; ++line) {
    const std::string text = veltest::TempDir::read(root_ + "serials" + std::to_string(line));
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      EXPECT_TRUE(ids.insert(text.substr(at, nl - at)).second)
          << "serial " << text.substr(at, nl - at) << " given twice";
  }
  EXPECT_EQ(ids.size(), 2u * kEach);
}

TEST_F(MsgArea, NothingIsBookedWhenNothingWasStored) {
  struct Case {
    const char* what;
    void (*arrange)();
    uint8_t options;
  } cases[] = {
      {"below the write security", [] { CurrentUser.Security = 5; }, 0},
      {"a record the cache does not hold", [] {}, soAreaByRecNo},
  };
  for (const Case& c : cases) {
    CurrentUser.Security = 10;
    c.arrange();
    const std::string area_before = CurrentMsgArea.Name.str();
    EXPECT_FALSE(Save("Text\r\n", c.options)) << c.what;
    EXPECT_EQ(CurrentMsgArea.Name.str(), area_before) << c.what;
  }
  EXPECT_FALSE(SaveMessageFile(root_ + "missing.txt", 0, "Ann Caller", 0, TFidoAddress{},
                               TFidoAddress{}, "S", "All"));
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(TossFile(), "");
  EXPECT_FALSE(MailFlag());
}

TEST_F(MsgArea, AFullDiskIsAFailureWithoutTossLinesOrFlags) {
  ASSERT_TRUE(Save("First\r\n"));
  fs::remove(root_ + "msgbase/echomail.jam");
  fs::remove(root_ + "flags/vel_mail.000");
  std::string big;
  for (int i = 0; i < 400; ++i)
    big += std::string(70, 'x') + "\r\n";
  const std::string body = Body(big);
  uintmax_t largest = 0;
  for (const auto& e : fs::recursive_directory_iterator(root_ + "msgbase"))
    largest = std::max(largest, e.file_size());
  CloseAreaBase();
  const pid_t pid = fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{rlim_t(largest + 1000), rlim_t(largest + 1000)};
    setrlimit(RLIMIT_FSIZE, &lim);
    if (!OpenAreaBase(false, false))
      _exit(3);
    const bool stored = SaveMessageFile(body, 0, "Ann Caller", 0, TFidoAddress{},
                                        CurrentMsgArea.UseAddress, "Big", "All");
    _exit(stored ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed store was reported as stored";
  EXPECT_EQ(TossFile(), "");
  EXPECT_FALSE(MailFlag());
  EXPECT_EQ(Stored().size(), 1u);
  ASSERT_TRUE(OpenAreaBase(false, false));
}

TEST_F(MsgArea, GatewayKludgesAndHiddenLines) {
  veltest::TestMsg m;
  m.from = "Gateway";
  m.to = "Ann Caller";
  m.subject = "Via the gate";
  m.kludges = {"MSGID: 2:5020/1 abcdef01", "RFC-From: \"John Smith\" <john.smith@example.com>"};
  m.lines = {"Body\tline   ", "--- tear", " * Origin: Far away (2:5020/1)", "", "", "after"};
  ASSERT_EQ(veltest::StoreMsg(*CurMsgBase, m), 0);
  ASSERT_TRUE(OpenAreaBase(false, false));
  ASSERT_TRUE(MsgSeekAtOrAfter(*CurMsgBase, 1));
  ReadCurMsgHeader();
  LoadMsgLines();
  EXPECT_EQ(CurMsgHeader.FromName, "John Smith");
  EXPECT_EQ(CurMsgHeader.RfcFrom, "john.smith@example.com");
  EXPECT_EQ(CurMsgHeader.RfcReplyTo, "john.smith@example.com");
  EXPECT_EQ(CurMsgHeader.MsgId, "2:5020/1 abcdef01");
  const std::vector<std::string> want = {"Body    line", "--- tear",
                                         " * Origin: Far away (2:5020/1)", "after"};
  EXPECT_EQ(MsgTextLines, want);
  TFidoAddress a{};
  FindReplyAddr(a);
  EXPECT_EQ(FidoAddrToStr(a), "2:5020/1");
}

TEST_F(MsgArea, OutsideTextOfTheHeaderGoesOutRaw) {
  veltest::TestMsg m;
  m.from = "$EXEC:evil";
  m.to = "$FILE:secret";
  m.subject = "$EXEC:x";
  m.lines = {"text"};
  ASSERT_EQ(veltest::StoreMsg(*CurMsgBase, m), 0);
  ASSERT_TRUE(OpenAreaBase(false, false));
  ASSERT_TRUE(MsgSeekAtOrAfter(*CurMsgBase, 1));
  std::vector<std::pair<std::string, uint8_t>> out;
  HookTable.HookWriteStr = [&](const std::string& s, uint8_t f) { out.emplace_back(s, f); };
  HookTable.HookWriteLine = [&](const std::string& s, uint8_t f) { out.emplace_back(s, f); };
  DisplayMessage(true);
  HookTable.HookWriteStr.Reset();
  HookTable.HookWriteLine.Reset();
  int raw_seen = 0;
  for (const auto& [text, flags] : out)
    if (text.find("$EXEC") != std::string::npos || text.find("$FILE") != std::string::npos) {
      EXPECT_EQ(flags, ofRaw) << text;
      ++raw_seen;
    }
  EXPECT_EQ(raw_seen, 3);
}

TEST_F(MsgArea, PrivateMessagesAreForTheirPartiesAndTheSysops) {
  CurrentUser.Alias = "Annie";
  struct Case {
    const char* from;
    const char* to;
    bool is_private;
    uint16_t security;
    bool visible;
  } cases[] = {
      {"Bob", "Carl", false, 10, true},        // public
      {"Bob", "Carl", true, 10, false},        // to another
      {"Bob", " ann caller ", true, 10, true}, // to the name, blanks and case aside
      {"Bob", "ANNIE", true, 10, true},        // to the alias
      {"annie", "Carl", true, 10, true},       // from the alias
      {"Bob", "Carl", true, 100, true},        // the area's sysop
  };
  for (const Case& c : cases) {
    CurrentUser.Security = c.security;
    TMsgHeader h;
    h.FromName = c.from;
    h.ToName = c.to;
    h.Private = c.is_private;
    EXPECT_EQ(MsgVisibleToCaller(h), c.visible) << c.from << " -> " << c.to;
  }
}

TEST(MsgDisplay, StyleMarkupAndColourCodes) {
  MainConfig.STYLECODE1 = 0x0E;
  MainConfig.STYLECODE15 = 0x1C;
  MainConfig.STYLECODE2 = 0x0B;
  struct Case {
    const char* line;
    const char* shown;
  } cases[] = {
      {"a *bold* word", "a %00\\14bold%00\\07 word"},
      {"x*y* stays", "x*y* stays"},                 // a letter
                                                    // before the
                                                    // first marker
      {"_/*#all#*/_ end", "%01\\12all%00\\07 end"}, // the four-marker runs
      {"see /this/", "see %00\\11this%00\\07"},
      {"* alone", "* alone"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ApplyStyleMarkup(c.line, 0x07), c.shown) << c.line;
  EXPECT_EQ(AttrToColorCodes(0x1E), "%01\\14");
  EXPECT_EQ(AttrToColorCodes(0x9F), "%00\\15"); // a blinking background has no code
}

TEST(MsgQuote, PiecesAndPrefixes) {
  struct Case {
    bool prefix_on;
    const char* line;
    const char* initials;
    std::vector<std::string> quoted;
  } cases[] = {
      {true, "Hello there", "JQP", {"JQP> Hello there"}},
      {false, "Hello there", "JQP", {"> Hello there"}},
      {true, "AB> quoted before", "JQP", {"AB>> quoted before"}},
      {true, "   ", "X", {""}}, // a blank line stays empty
  };
  for (const Case& c : cases) {
    MainConfig.MSGQUOTE_PREFIX = c.prefix_on ? 1 : 0;
    EXPECT_EQ(QuoteMsgLine(c.line, c.initials), c.quoted) << c.line;
  }
  MainConfig.MSGQUOTE_PREFIX = 1;
  const auto long_line = QuoteMsgLine(std::string(60, 'a') + " " + std::string(20, 'b'), "X");
  EXPECT_EQ(long_line,
            (std::vector<std::string>{"X> " + std::string(60, 'a'), "X> " + std::string(20, 'b')}));
  EXPECT_EQ(QuoteInitials("John Q. Public-Smith Jr"), "JQPS");
}

TEST(EditBuffer, LoadingKeepsAtMost255Lines) {
  veltest::TempDir dir;
  struct Case {
    int lines;
    int count;
    bool fits;
  } cases[] = {{0, 1, true}, {3, 4, true}, {254, 255, true}, {255, 255, true}, {256, 255, false}};
  for (const Case& c : cases) {
    std::string text;
    for (int i = 1; i <= c.lines; ++i)
      text += "line " + std::to_string(i) + "\r\n";
    TEditLines ed;
    ed.FileName = dir.write("f.txt", text);
    EXPECT_EQ(LoadEditBuffer(ed), c.fits) << c.lines;
    EXPECT_EQ(ed.Count, c.count) << c.lines;
    if (c.lines == 254) {
      EXPECT_EQ(ed.Lines[255], "");
    }
    if (c.lines >= 255) {
      EXPECT_EQ(ed.Lines[255], "line 255");
    }
  }
  TEditLines wide;
  wide.WrapWidth = 10;
  wide.FileName = dir.write("w.txt", "0123456789abc\r\n");
  EXPECT_FALSE(LoadEditBuffer(wide)); // cut at the wrap width: the caller must know
  EXPECT_EQ(wide.Lines[1], "0123456789");
}

TEST(EditBuffer, DeleteAnswers) {
  struct Case {
    const char* answer;
    std::vector<std::string> left;
  } cases[] = {
      {"3-5,7", {"1", "2", "6", "8"}},
      {"4-4", {"1", "2", "3", "4", "5", "6", "7", "8"}}, // equal numbers delete nothing
      {"2 9 0", {"1", "3", "4", "5", "6", "7", "8"}},    // beyond the text: ignored
      {"7-20", {"1", "2", "3", "4", "5", "6"}},          // cut to the text
      {"x2 -", {"1", "2", "3", "4", "5", "6", "7", "8"}},
  };
  for (const Case& c : cases) {
    TEditLines ed;
    for (int i = 1; i <= 8; ++i)
      ed.Lines[i] = std::to_string(i);
    ed.Count = 9;
    DeleteEditLines(ed, c.answer);
    std::vector<std::string> left(ed.Lines.begin() + 1, ed.Lines.begin() + ed.Count);
    EXPECT_EQ(left, c.left) << c.answer;
    EXPECT_EQ(ed.Lines[ed.Count], "") << c.answer;
  }
}

TEST(EditBuffer, AFailedSaveKeepsTheFileAndSaysSo) {
  veltest::TempDir dir;
  const std::string path = dir.write("text.txt", "old text\r\n");
  TEditLines ed;
  ed.FileName = path;
  for (int i = 1; i <= 200; ++i)
    ed.Lines[i] = std::string(99, 'n');
  ed.Count = 201;
  const pid_t pid = fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{rlim_t(4000), rlim_t(4000)};
    setrlimit(RLIMIT_FSIZE, &lim);
    _exit(SaveEditBuffer(ed) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a cut text was reported as saved";
  EXPECT_EQ(veltest::TempDir::read(path), "old text\r\n");
  EXPECT_TRUE(SaveEditBuffer(ed));
  TEditLines back;
  back.FileName = path;
  back.WrapWidth = 100;
  EXPECT_TRUE(LoadEditBuffer(back));
  EXPECT_EQ(back.Count, 201 + 1); // the empty last line was written too
}

TEST(LineEditor, TypedLinesWrapAndStoreH) {
  veltest::TempDir dir;
  HookTable.HookWriteStr = [](const std::string&, uint8_t) {};
  HookTable.HookWriteLine = [](const std::string&, uint8_t) {};
  LocalMode = true; // the keys come from the stuffed ones (80 at most)
  // The 74th character wraps the line: its last word begins the next one.
  const std::string words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu";
  struct Case {
    std::string keys;
    std::string stored;
  } cases[] = {
      {"Letter \x8D\r\r", "Letter H\r\n\r\n"},
      {words + " omicron\r\r", words + "\r\nomicron\r\n\r\n"},
      {"ab\bc\r\r", "ac\r\n\r\n"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("msg.txt");
    std::remove(path.c_str());
    StuffKeys(c.keys);
    int prompts = 0;
    const int code = EditMsgByLines(
        path,
        [&](std::string&) {
          ++prompts;
          return ecSave;
        },
        [](std::string&, int) {}, 0x0E, 0x07);
    EXPECT_EQ(code, ecSave);
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(veltest::TempDir::read(path), c.stored) << c.keys;
  }
  LocalMode = false;
  HookTable.HookWriteStr.Reset();
  HookTable.HookWriteLine.Reset();
}

// Keys of the full-screen editor on a file of two lines ended with Enter:
// words pushed out of a line that wrapped flow into the line after it, never
// past a line the caller ended; a reply's cursor starts below its text.
TEST(FullScreenEditor, WrappedWordsNeverCrossALineEndedWithEnter) {
  veltest::TempDir dir;
  HookTable.HookWriteStr = [](const std::string&, uint8_t) {};
  HookTable.HookWriteLine = [](const std::string&, uint8_t) {};
  HookTable.HookGotoXYCode = [](int, int) { return std::string(); };
  HookTable.HookClearEolCode = [] { return std::string(); };
  HookTable.HookColorCode = [](uint8_t) { return std::string(); };
  LocalMode = true; // the keys come from the stuffed ones (80 at most)
  const std::string first =
      "first line that is long enough to come close to the right margin of the page";
  const std::string two_lines = first + "\r\nSECONDLINE stays alone\r\n";
  std::string margin78 = "words";
  while (margin78.size() < 77)
    margin78 += " words";
  margin78 += "s"; // a word ends at the margin
  struct Case {
    const char* what;
    std::string file, keys;
    bool below;
    std::string stored;
    uint8_t right = 79; // the window's right column: wrap width right - 1
  } cases[] = {
      {"an insert above an ended line starts a line of its own", two_lines,
       "INSERTED WORDS HERE \x1a", false,
       "INSERTED WORDS HERE first line that is long enough to come close to the right\r\n"
       "margin of the page\r\nSECONDLINE stays alone\r\n\r\n"},
      // End, " and" wraps "and" onto a line of its own; Up, Home and "ab "
      // push "page" to the front of that wrapped line.
      {"an insert above a wrapped line flows into it", two_lines,
       "\x06 and\x01\x05"
       "ab \x1a",
       false,
       "ab first line that is long enough to come close to the right margin of the\r\n"
       "page and\r\nSECONDLINE stays alone\r\n\r\n"},
      {"the cursor starts below the text", "PT> quoted\r\n", "Reply\x1a", true,
       "PT> quoted\r\nReply\r\n"},
      // A blank typed at the margin (End of a full line) is the break: the
      // next word, or Enter, comes on the next line.
      {"a blank at the margin, then a letter", margin78 + "\r\n", "\x06 x\x1a", false,
       margin78 + "\r\nx\r\n\r\n"},
      {"a blank at the margin, then Enter", margin78 + "\r\n", "\x06 \ry\x1a", false,
       margin78 + "\r\n\r\ny\r\n\r\n"},
      {"a second blank at the margin", margin78.substr(0, 77) + "\r\n", "\x06  x\x1a", false,
       margin78.substr(0, 77) + "\r\nx\r\n\r\n"},
      // Home, seven steps right, "XY": the word with X in it goes to a line
      // of its own and Y follows X there.
      {"the cursor stays after the character that wrapped", "aaaa bbbbb\r\n",
       "\x05\x03\x03\x03\x03\x03\x03\x03XY\x1a", false, "aaaa\r\nbbXYbbb\r\n\r\n", 11},
      // "qqq" typed at the start pushes "yyy" and then "cc" down: "cc"
      // stays a word of its own before "dd", as it was.
      {"words that flow on stay apart", "", "zzzz yyy bbbbb cc dd\x01\x01\x05qqq\x1a", false,
       "qqqzzzz\r\nyyy bbbbb\r\ncc dd\r\n", 11},
      {"a blank at the margin before a wrapped line", margin78 + "\r\n", "\x06 next\x01\x06 x\x1a",
       false, margin78 + "\r\nxnext\r\n\r\n"},
  };
  TCharSet exits;
  exits.add('\x1a');
  for (const Case& c : cases) {
    const std::string path = dir.write("msg.txt", c.file);
    StuffKeys(c.keys);
    EXPECT_EQ(EditMsgFullScreen(path, exits, 0x0E, 0x07, 1, 5, c.right, 22, c.below), 26) << c.what;
    EXPECT_EQ(veltest::TempDir::read(path), c.stored) << c.what;
  }
  LocalMode = false;
  HookTable.HookWriteStr.Reset();
  HookTable.HookWriteLine.Reset();
  HookTable.HookGotoXYCode.Reset();
  HookTable.HookClearEolCode.Reset();
  HookTable.HookColorCode.Reset();
}

// A NUL from the caller's terminal (alone, after CR as telnet clients send
// it, a long run of them as a keep-alive) is no key: both editors keep what
// was typed around it and go on.
TEST(Editors, ANulFromTheCallerChangesNothing) {
  veltest::TempDir dir;
  HookTable.HookWriteStr = [](const std::string&, uint8_t) {};
  HookTable.HookWriteLine = [](const std::string&, uint8_t) {};
  LocalMode = true;
  std::deque<char> keys;
  // Each key comes as the one key waiting when GetKey looks.
  SessionTickProc = [&keys] {
    if (StuffedKeys.empty() && !keys.empty()) {
      StuffedKeys.assign(1, keys.front());
      keys.pop_front();
    }
  };
  const std::string nul(1, '\0');
  struct Case {
    const char* what;
    std::string typed;
  } cases[] = {
      {"alone", "ab" + nul + "c"},
      {"after CR", "ab\r" + nul + "cd"},
      {"a megabyte of them", "ab" + std::string(1 << 20, '\0') + "c"},
  };
  TCharSet exits;
  exits.add('\x1a');
  for (const Case& c : cases) {
    const std::string path = dir.file("msg.txt");
    std::string expect = c.typed;
    std::erase(expect, '\0');
    for (std::size_t at = 0; (at = expect.find('\r', at)) != std::string::npos; at += 2)
      expect.insert(at + 1, "\n");

    std::remove(path.c_str());
    keys.assign(c.typed.begin(), c.typed.end());
    keys.push_back('\x1a');
    EXPECT_EQ(EditMsgFullScreen(path, exits, 0x0E, 0x07, 1, 5, 79, 22), 26) << c.what;
    EXPECT_EQ(veltest::TempDir::read(path), expect + "\r\n") << "full-screen, " << c.what;

    std::remove(path.c_str());
    keys.assign(c.typed.begin(), c.typed.end());
    keys.push_back('\r');
    keys.push_back('\r');
    int prompts = 0;
    const int code = EditMsgByLines(
        path,
        [&](std::string&) {
          ++prompts;
          return ecSave;
        },
        [](std::string&, int) {}, 0x0E, 0x07);
    EXPECT_EQ(code, ecSave) << c.what;
    EXPECT_EQ(prompts, 1) << c.what;
    EXPECT_EQ(veltest::TempDir::read(path), expect + "\r\n\r\n") << "line editor, " << c.what;
  }
  SessionTickProc.Reset();
  LocalMode = false;
  HookTable.HookWriteStr.Reset();
  HookTable.HookWriteLine.Reset();
}

} // namespace

namespace {

// The reader's delete key by a caller named as the sender: only for a
// message written here; the name of one that came from elsewhere proves
// nothing.
TEST_F(MsgArea, DeleteBySenderNameOnlyForAMessageWrittenHere) {
  veltest::TestMsg m;
  m.from = "Ann Caller"; // the same name, but from another system
  m.to = "All";
  m.subject = "Tossed in";
  m.lines = {"text"};
  ASSERT_EQ(veltest::StoreMsg(*CurMsgBase, m), 0);
  ASSERT_TRUE(Save("Written here\r\n"));
  CloseAreaBase();
  std::vector<int> keys;
  HookTable.HookWriteStr = [](const std::string&, uint8_t) {};
  HookTable.HookWriteLine = [](const std::string&, uint8_t) {};
  HookTable.HookAskYesNo = [](const std::string&, bool, uint8_t) { return true; };
  HookTable.HookWaitForKeys = [&](const std::string&, const std::string&) {
    const int k = keys.front();
    keys.erase(keys.begin());
    return k;
  };
  int refused = 0;
  HookTable.HookPressEnter = [&](const std::string&) { ++refused; };
  // Without a language the keys are empty: the positions alone count.
  for (int start : {1, 2}) {
    keys = {2, 10}; // delete, quit
    CurrentUser.UserNumber = -1;
    TMsgBase* b = nullptr;
    ASSERT_TRUE(OpenMsgBaseById(b, "J" + root_ + "msgbase/echo", true, mkEchomail));
    ASSERT_TRUE(MsgSeekAtOrAfter(*b, start));
    CurMsgBase = b;
    ReadMessages(b->GetMsgNumber());
    CloseAreaBase();
  }
  HookTable.HookWriteStr.Reset();
  HookTable.HookWriteLine.Reset();
  HookTable.HookAskYesNo.Reset();
  HookTable.HookWaitForKeys.Reset();
  HookTable.HookPressEnter.Reset();
  EXPECT_EQ(refused, 1);
  const auto left = Stored();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(std::find(left[0].begin(), left[0].end(), "text"), left[0].end());
  ASSERT_TRUE(OpenAreaBase(false, false));
}

} // namespace
