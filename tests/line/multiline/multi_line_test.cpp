// The multi-line files in a flags directory: the line list, the messages
// between lines, the flags and the teleconference, against byte fixtures
// written here from the record layout.
#include "line/multiline/multi_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/global_state.h"
#include "support/tempdir.h"

namespace {

using namespace vel;
using veltest::TempDir;

// One 49-byte record as the list file holds it: line, name (length byte and
// 36 characters), active, reserved, join time (length byte and 8).
std::string Record(uint8_t line, const std::string& name, uint8_t active = 1,
                   const std::string& time = "10:20:30") {
  // The offsets the tests rely on follow from this order: name length at 1, name at 2 to 37,
  // active at 38, time length at 40 and time at 41 to 48. A name may have at most 36 characters
  // and a time at most 8, as the padding is an unsigned difference.
  std::string r;
  r += static_cast<char>(line);
  r += static_cast<char>(name.size());
  r += name + std::string(36 - name.size(), '\0');
  r += static_cast<char>(active);
  r += '\0';
  r += static_cast<char>(time.size());
  r += time + std::string(8 - time.size(), '\0');
  return r;
}

std::string Host() {
  // Zeroed and filled to one byte less than its size, so the name is terminated even when it is
  // cut.
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

class Multi : public ::testing::Test {
protected:
  void SetUp() override {
    MainConfig.FlagsDir = dir.path().string() + "/";
    MainConfig.TRC_LOG = dir.file("trc.log");
    MainConfig.DATE_MASK = "DD-MM-YY";
    MainConfig.IGNORE_OLD_FLAGS = 0;
    NodeNumber = 1;
    CurrentUser = TUserRec{};
    CurrentUser.Name = "Bob Caller";
    // Output of all kinds is gathered in one string, with marks for clearing and for files shown,
    // so a test can check the order as well as the text.
    HookTable.HookWriteStr = [this](const std::string& s, uint8_t) { out += s; };
    HookTable.HookWriteLine = [this](const std::string& s, uint8_t) { out += s + "\n"; };
    HookTable.HookClearScreen = [this] { out += "<cls>"; };
    HookTable.HookPressEnter = [](const std::string&) {};
    HookTable.HookShowFile = [this](const std::string& f) {
      out += "<" + f + ">";
      return true;
    };
  }
  // The hooks capture this and have to go before the fixture does. The edit and prompt hooks are
  // set by single tests but are reset here for all of them.
  void TearDown() override {
    HookTable.HookWriteStr.Reset();
    HookTable.HookWriteLine.Reset();
    HookTable.HookClearScreen.Reset();
    HookTable.HookPressEnter.Reset();
    HookTable.HookShowFile.Reset();
    HookTable.HookEditLine.Reset();
    HookTable.HookPromptInput.Reset();
    TeleconferenceActive = false;
    NodeNumber = 0;
    // Closing a descriptor also gives up its flock.
    for (int fd : held)
      close(fd);
  }
  std::string Flags(const std::string& name) const { return dir.file(name); }
  std::string Read(const std::string& name) const { return TempDir::read(Flags(name)); }
  bool Exists(const std::string& name) const { return std::filesystem::exists(Flags(name)); }
  void Touch(const std::string& name) const { dir.write(name, ""); }
  // A run flag of line n held as its running node holds it, by an flock.
  void LiveLine(int n) {
    char name[16];
    std::snprintf(name, sizeof name, "vel_run.%03d", n);
    dir.write(name, Host() + " " + std::to_string(getppid()) + "\n");
    // An flock belongs to the open file, not to the process, so another open of the same flag in
    // this process finds it locked. That lets one test process stand in for several running nodes.
    const int fd = open(Flags(name).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // The descriptor has to stay open: once closed, the lock is gone and the line counts as dead.
    held.push_back(fd);
  }
  std::vector<std::string> FlagFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      names.push_back(e.path().filename().string());
    // Directory order is unspecified, and the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  // FLAGSDIR and TRC_LOG are control values of 80 characters.
  TempDir dir{TempDir::ShortPath{}};
  std::string out;
  std::vector<int> held; // the live lines' run flags
};

TEST_F(Multi, JoinWritesOneRecordOfTheDocumentedLayout) {
  ASSERT_TRUE(JoinLineList(1));
  const std::string bytes = Read("!llist.vel");
  ASSERT_EQ(bytes.size(), 49u);
  // The join time is not known beforehand, so it is taken from the record itself and only its form
  // is checked below.
  const std::string time = bytes.substr(41, 8);
  EXPECT_EQ(bytes, Record(1, "Bob Caller", 1, time));
  EXPECT_EQ(bytes[40], 8);
  EXPECT_TRUE(time[2] == ':' && time[5] == ':') << time;
  EXPECT_FALSE(Exists("!llist.v$$"));
}

// Of four records only Alice's stays, and the new one is added after it. The old record with the
// caller's own name does not refuse the join, since it belongs to this very line.
TEST_F(Multi, JoinKeepsLiveLinesAndDropsStaleOnes) {
  LiveLine(2);
  dir.write("vel_run.004", Host() + " 999999999\n"); // nobody holds it: its node is gone
  dir.write("!llist.vel",
            Record(1, "Bob Caller") + Record(2, "Alice") + Record(3, "Carol") + Record(4, "Dave"));
  dir.write("!msg1.1", "u;2;Alice\r\nold\r\n");
  dir.write("!msg1.x", "");
  dir.write("!msg12.1", "u;2;Alice\r\nfor twelve\r\n");
  // Line 1 is this process's own line, left behind by a crashed call; line 3
  // has no run flag and line 4's names a dead process.
  ASSERT_TRUE(JoinLineList(1));
  const auto recs = ParseLineList(Read("!llist.vel"));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Line, 2);
  EXPECT_EQ(recs[0].UserName.str(), "Alice");
  EXPECT_EQ(recs[1].Line, 1);
  EXPECT_FALSE(Exists("!msg1.1"));
  EXPECT_FALSE(Exists("!msg1.x"));
  EXPECT_TRUE(Exists("!msg12.1")); // another line's message
  EXPECT_FALSE(Exists("vel_run.004"));
}

TEST_F(Multi, ADeadLinesFlagsGoWithItAndItTakesNoMessages) {
  // Line 3's node was killed: its record, flags and messages stay behind.
  LiveLine(2);
  dir.write("vel_run.003", Host() + " 999999999\n");
  dir.write("!llist.vel", Record(2, "Alice") + Record(3, "Carol"));
  for (const char* f : {"!mena2!.vbf", "!mena3!.vbf", "!conf3!.vbf", "!msg3.1"})
    Touch(f);
  EXPECT_TRUE(LineAcceptsMessages(2));
  ASSERT_TRUE(JoinLineList(1));
  EXPECT_EQ(ParseLineList(Read("!llist.vel")).size(), 2u);
  for (const char* f : {"!mena3!.vbf", "!conf3!.vbf", "!msg3.1"})
    EXPECT_FALSE(Exists(f)) << f;
  EXPECT_TRUE(Exists("!mena2!.vbf"));

  // A flag left by a line that is not in the list is refused by itself.
  Touch("!mena5!.vbf");
  Touch("!conf5!.vbf");
  EXPECT_FALSE(LineAcceptsMessages(5));
  EXPECT_FALSE(Exists("!mena5!.vbf"));
  // Sending to the conference makes the same check: the dead line gets no message file and loses
  // its !conf flag.
  SendLineMessage(0, "to the conference", 1);
  EXPECT_TRUE(LineMessageFiles(5).empty());
  EXPECT_FALSE(Exists("!conf5!.vbf"));
}

TEST_F(Multi, JoinRefusesANameOnALiveLineAndLeavesTheList) {
  LiveLine(2);
  const std::string list = Record(2, "BOB caller") + Record(5, "Eve", 1);
  LiveLine(5);
  dir.write("!llist.vel", list);
  EXPECT_FALSE(JoinLineList(1)); // names compare upper-cased
  EXPECT_EQ(Read("!llist.vel"), list);
  EXPECT_FALSE(Exists("!llist.v$$"));
}

// A message shown where the cursor is follows a line break; one shown at a
// fixed place (under a lightbar menu) clears its four rows first and again
// after its pause.  Every row it writes is cleared to its end.
TEST_F(Multi, AMessageStandsOnClearedRowsAndAtAFixedPlaceIsErasedAfterItsPause) {
  // The codes come back as readable marks, so the expected string shows where each row is placed
  // and cleared.
  HookTable.HookGotoXYCode = [](int x, int y) {
    return "{" + std::to_string(x) + "," + std::to_string(y) + "}";
  };
  HookTable.HookClearEolCode = [] { return std::string("{eol}"); };
  HookTable.HookLineBreak = [this] { out += "<br>"; };
  HookTable.HookPressEnter = [this](const std::string&) { out += "<pause>"; };
  // Rows 11 to 14 are cleared from the top down and the cursor returns to row 11, where the
  // message starts.
  const std::string rows = "{1,11}{eol}{1,12}{eol}{1,13}{eol}{1,14}{eol}{1,11}";
  // Row 0 means wherever the cursor stands; any other number here is the first of the four fixed
  // rows.
  for (const int row : {0, 11}) {
    NodeNumber = 1;
    SendLineMessage(2, "hello two", 0);
    // The same process sends as node 1 and then reads as node 2, since NodeNumber alone says whose
    // messages are read.
    NodeNumber = 2;
    out.clear();
    LineMessageRow = row;
    EXPECT_TRUE(ShowIncomingMessage());
    LineMessageRow = 0;
    const std::string body = "\a\r{eol}Bob Caller (1)..\n{eol}hello two\n{eol}<pause>";
    if (row == 0)
      EXPECT_EQ(out, "<br>" + body) << out;
    else
      EXPECT_EQ(out, rows + body + rows) << out;
  }
  // TearDown does not reset these three.
  HookTable.HookGotoXYCode.Reset();
  HookTable.HookClearEolCode.Reset();
  HookTable.HookLineBreak.Reset();
}

TEST_F(Multi, LeaveRemovesTheLineAndTheLastOneTheList) {
  LiveLine(2);
  dir.write("!llist.vel", Record(2, "Alice"));
  ASSERT_TRUE(JoinLineList(1));
  EnableLineMessages();
  Touch("!conf1!.vbf");
  Touch("!msg1.3");
  EXPECT_TRUE(Exists("!mena1!.vbf"));
  // Takes out the record of the current node together with its flags and waiting messages; Alice's
  // record must stay byte for byte.
  LeaveLineList();
  EXPECT_EQ(Read("!llist.vel"), Record(2, "Alice"));
  EXPECT_FALSE(Exists("!mena1!.vbf"));
  EXPECT_FALSE(Exists("!conf1!.vbf"));
  EXPECT_FALSE(Exists("!msg1.3"));
  NodeNumber = 2;
  LeaveLineList();
  EXPECT_FALSE(Exists("!llist.vel"));
}

// Node number 0 stands for a board with a single line. Joining still reports success, so a caller
// need not treat it as a failure, while reading reports no message.
TEST_F(Multi, SingleLineWritesNothing) {
  NodeNumber = 0;
  EXPECT_TRUE(JoinLineList(0));
  EnableLineMessages();
  SendLineMessage(2, "hi", 0);
  SendLineMessage(0, "hi", 1);
  Teleconference();
  ShowWhoIsOn(0);
  LeaveLineList();
  TLineMessage m;
  EXPECT_FALSE(ReadLineMessage(m, 0));
  // The log path lies in this directory too, so an empty listing also shows that nothing was
  // logged.
  EXPECT_TRUE(FlagFiles().empty());
  EXPECT_TRUE(out.empty());
}

TEST_F(Multi, MessagesTakeTheFirstFreeNumberAndAreReadInOrder) {
  // Number 1 is taken, so the two messages sent next become 2 and 3. The line end inside the third
  // turns into two blanks, one for each character.
  dir.write("!msg3.1", "u;2;Alice\r\nfirst\r\n");
  SendLineMessage(3, "second", 0);
  SendLineMessage(3, "third\r\nline", 0); // a line end cannot break the format
  EXPECT_EQ(Read("!msg3.2"), "u;1;Bob Caller\r\nsecond\r\n");
  EXPECT_EQ(Read("!msg3.3"), "u;1;Bob Caller\r\nthird  line\r\n");
  EXPECT_EQ(FlagFiles(), (std::vector<std::string>{"!msg3.1", "!msg3.2", "!msg3.3"}));

  NodeNumber = 3;
  EXPECT_FALSE(NoLineMessageWaiting());
  TLineMessage m;
  // Kind 1 asks for conference lines ("c" in the file), kind 0 for personal messages ("u"). A miss
  // must leave the personal ones in place, as they are read next.
  EXPECT_FALSE(ReadLineMessage(m, 1)); // no teleconference line waits
  ASSERT_TRUE(ReadLineMessage(m, 0));
  EXPECT_EQ(m.Text, "first");
  EXPECT_EQ(m.SenderName, "Alice");
  EXPECT_EQ(m.SenderLine, 2);
  ASSERT_TRUE(ReadLineMessage(m, 0));
  EXPECT_EQ(m.Text, "second");
  EXPECT_EQ(m.SenderName, "Bob Caller");
  EXPECT_EQ(m.SenderLine, 1);
  ASSERT_TRUE(ReadLineMessage(m, 0));
  EXPECT_FALSE(ReadLineMessage(m, 0));
  EXPECT_TRUE(NoLineMessageWaiting());
}

// The first read passes over file 1, erases file 2 for its unknown kind and file 3 for being
// empty, and takes file 4. Its name is cut to 36 characters and its text from 90 to 80; a bare
// line feed is accepted as its end.
TEST_F(Multi, ReaderTakesItsKindPastTheOtherAndErasesDamagedFiles) {
  NodeNumber = 2;
  struct Case {
    const char* name;
    std::string text;
  } files[] = {
      {"!msg2.1", "c;3;Carol\r\nin the conference\r\n"},
      {"!msg2.2", "x;3;Carol\r\nunknown kind\r\n"},
      {"!msg2.3", ""},
      {"!msg2.4", "u;7;A very long name of forty-one letters!!\r\n" + std::string(90, 'z') + "\n"},
  };
  for (const auto& f : files)
    dir.write(f.name, f.text);
  TLineMessage m;
  // The waiting conference line does not hold back the personal message.
  ASSERT_TRUE(ReadLineMessage(m, 0));
  EXPECT_EQ(m.SenderLine, 7);
  EXPECT_EQ(m.SenderName, std::string("A very long name of forty-one letters!!").substr(0, 36));
  EXPECT_EQ(m.Text, std::string(80, 'z'));
  // Only the conference line is left: skipped files stay, damaged and read ones are gone.
  EXPECT_EQ(FlagFiles(), (std::vector<std::string>{"!msg2.1"}));
  ASSERT_TRUE(ReadLineMessage(m, 1));
  EXPECT_EQ(m.Text, "in the conference");
  EXPECT_TRUE(FlagFiles().empty());
}

TEST_F(Multi, ConferenceTextGoesToTheOtherConferenceLinesAndTheLog) {
  NodeNumber = 2;
  LiveLine(1);
  LiveLine(3);
  for (const char* f : {"!conf1!.vbf", "!conf2!.vbf", "!conf3!.vbf"})
    Touch(f);
  SendLineMessage(0, "hello all", 1);
  SendLineMessage(0, "\x0B** notice", 1);
  EXPECT_EQ(Read("!msg1.1"), "c;2;Bob Caller\r\nhello all\r\n");
  EXPECT_EQ(Read("!msg3.1"), "c;2;Bob Caller\r\nhello all\r\n");
  EXPECT_TRUE(Exists("!msg1.2") && Exists("!msg3.2"));
  EXPECT_FALSE(Exists("!msg2.1"));
  const std::string log = TempDir::read(MainConfig.TRC_LOG.str());
  const auto nl = log.find("\r\n");
  ASSERT_NE(nl, std::string::npos);
  // "DD-MM-YY HH:MM  [name]: text", and a notice without the ^K.
  EXPECT_EQ(log.substr(8, 1), " ");
  // The stamp takes 14 characters: 8 for the date, a blank and 5 for the time.
  EXPECT_EQ(log.substr(14, nl - 14), "  [Bob Caller]: hello all");
  // Skips the first line's two end characters and the second stamp. A notice is logged without a
  // sender's name.
  EXPECT_EQ(log.substr(nl + 2 + 14), " ** notice\r\n");
}

TEST_F(Multi, WhoIsOnListsByKind) {
  LiveLine(2);
  LiveLine(4);
  // Line 5's node is gone (killed with its caller on): no record of it shows.
  dir.write("!llist.vel", Record(1, "Bob Caller") + Record(2, "Alice") + Record(3, "Carol", 0) +
                              Record(4, "Dave") + Record(5, "Eve"));
  Touch("!conf4!.vbf");
  struct Case {
    int kind;
    std::vector<std::string> shown, hidden;
  } cases[] = {
      {0, {"Bob Caller", "Alice", "Dave"}, {"Carol", "Eve"}}, // nor are inactive records
      {1, {"Alice", "Dave"}, {"Bob Caller"}},
      {2, {"Dave"}, {"Alice", "Bob Caller"}},
  };
  for (const auto& c : cases) {
    out.clear();
    ShowWhoIsOn(c.kind);
    EXPECT_EQ(out.rfind("<cls>", 0), 0u) << out;
    for (const auto& s : c.shown)
      EXPECT_NE(out.find(s), std::string::npos) << c.kind << " " << s;
    for (const auto& s : c.hidden)
      EXPECT_EQ(out.find(s), std::string::npos) << c.kind << " " << s;
  }
  // The name column is 36 wide, so the four letters of "Dave" are followed by 32 blanks before the
  // separating one.
  EXPECT_NE(out.find("  4. Dave" + std::string(32, ' ') + " 10:20:30"), std::string::npos) << out;
}

TEST_F(Multi, AskLineNumberTakesOnlyALineNumber) {
  struct Case {
    const char* typed;
    uint8_t line;
  } cases[] = {{"3", 3}, {" 12 ", 12}, {"0", 0}, {"abc", 0}, {"256", 0}, {"-2", 0}, {"", 0}};
  for (const auto& c : cases) {
    HookTable.HookPromptInput = [&](const std::string&, int, uint8_t, const std::string&) {
      return std::string(c.typed);
    };
    EXPECT_EQ(AskLineNumber(), c.line) << c.typed;
  }
}

TEST_F(Multi, TeleconferenceSendsTextsAndCommandsAsDocumented) {
  NodeNumber = 1;
  LiveLine(2);
  LiveLine(3);
  Touch("!conf2!.vbf");
  Touch("!conf3!.vbf");
  Touch("!mena3!.vbf");
  std::deque<std::string> typed = {"hello all",      "/M 3 hi there",
                                   "/m 1 to myself", "/M 2 no flag",
                                   "/M x junk",      "/W",
                                   "/Z unknown",     "/q"};
  bool active_inside = false;
  HookTable.HookEditLine = [&](std::string& text, int, int, uint8_t flags) {
    EXPECT_EQ(flags, 8);
    // Overwritten at each prompt, so the value checked later is the one from the last prompt, when
    // "/q" was typed.
    active_inside = TeleconferenceActive && Exists("!conf1!.vbf");
    text = typed.front();
    typed.pop_front();
  };
  Teleconference();
  // An empty queue shows that every entry was asked for, with "/q" as the last.
  EXPECT_TRUE(typed.empty());
  EXPECT_TRUE(active_inside);
  EXPECT_FALSE(TeleconferenceActive);
  EXPECT_FALSE(Exists("!conf1!.vbf"));
  // The test never made this flag: the teleconference turned messages on for its own line and
  // leaves them on.
  EXPECT_TRUE(Exists("!mena1!.vbf"));
  EXPECT_NE(out.find("<~trchelp>"), std::string::npos);

  // Reading as each receiver also erases the messages, which is why none appear in the listing
  // below.
  for (uint8_t line : {2, 3}) {
    NodeNumber = line;
    std::vector<std::string> conf, personal;
    TLineMessage m;
    while (ReadLineMessage(m, 1))
      conf.push_back(m.Text);
    while (ReadLineMessage(m, 0))
      personal.push_back(m.Text);
    ASSERT_EQ(conf.size(), 3u) << +line; // joined, the text, left
    // The ^K and the 13 characters of "** Bob Caller" make 14.
    EXPECT_EQ(conf[0].substr(0, 14), "\x0B** Bob Caller");
    EXPECT_EQ(conf[1], "hello all");
    EXPECT_EQ(personal,
              line == 3 ? std::vector<std::string>{" hi there"} : std::vector<std::string>{});
  }
  EXPECT_TRUE(FlagFiles() ==
              (std::vector<std::string>{"!conf2!.vbf", "!conf3!.vbf", "!mena1!.vbf", "!mena3!.vbf",
                                        "trc.log", "vel_run.002", "vel_run.003"}))
      << ::testing::PrintToString(FlagFiles());
  const std::string log = TempDir::read(MainConfig.TRC_LOG.str());
  // The joining notice, the text and the leaving notice are logged; the personal message is not.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
}

} // namespace
