// One suite for every message-base format: each row of kFormats names a
// format by how its MsgBaseId is built and how its last-read key is made, and
// every case below runs for it through TMsgBase alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/helpers/crc32.h"
#include "foundation/helpers/strings_and_dates.h"
#include "messages/msg_base.h"
#include "messages/msgbase_support.h"
#include "messages/open_base.h"
#include "support/tempdir.h"

namespace {

using namespace vel;
using veltest::StoreMsg;
using veltest::TestMsg;

struct BaseFormat {
  const char* name;
  // The MsgBaseId of a base kept in the directory.
  std::string (*id)(const std::string& dir);
  // The last-read key of a user, from the name and the user-base record.
  int32_t (*user_key)(const std::string& name, int32_t record);
  // SeekMsgFrom of a missing number, and the move after a delete, land on
  // the message below it (JAM) rather than the one above.
  bool missing_lands_lower;
  // Points are kept in the header (else only in control lines).
  bool header_points;
  // RewriteCurrentMsg stores new text over the current message (Squish keeps
  // the stored one: the call does nothing there).
  bool rewrites_text;
};

void PrintTo(const BaseFormat& f, std::ostream* os) { *os << f.name; }

const BaseFormat kFormats[] = {
    {"Jam", [](const std::string& d) { return "J" + d + "/area"; },
     [](const std::string& n, int32_t) { return int32_t(StrCrc32(LoCaseStr(n))); }, true, true,
     true},
    {"Squish", [](const std::string& d) { return "S" + d + "/area"; },
     [](const std::string&, int32_t r) { return r; }, false, true, false},
    {"Hudson", [](const std::string& d) { return "H007" + d + "/hudson"; },
     [](const std::string&, int32_t r) { return r; }, false, false, true},
    {"Fido", [](const std::string& d) { return "F" + d + "/netmail"; },
     [](const std::string&, int32_t r) { return r; }, false, false, true},
};

class MsgBaseConformance : public ::testing::TestWithParam<BaseFormat> {
protected:
  void SetUp() override { id_ = GetParam().id(dir_.path().string()); }
  void TearDown() override { FreeMsgBase(base_); }

  TMsgBase& Open() {
    FreeMsgBase(base_);
    EXPECT_TRUE(OpenOrCreateMsgBaseById(base_, id_, true, mkEchomail)) << id_;
    if (base_ == nullptr)
      throw std::runtime_error("base not opened");
    return *base_;
  }
  // Stores messages 1..n to alternating recipients and reopens the base.
  TMsgBase& OpenWith(int n) {
    TMsgBase& b = Open();
    for (int i = 1; i <= n; ++i) {
      TestMsg m;
      m.from = "Sender " + std::to_string(i);
      m.to = i % 2 ? "Ivan Petrov" : "All";
      m.subject = "Subject " + std::to_string(i);
      m.lines = {"Line one of " + std::to_string(i), "Line two"};
      EXPECT_EQ(StoreMsg(b, m), 0);
    }
    return Open();
  }
  std::string Subject(TMsgBase& b) {
    b.ReadMsgHeader();
    return b.GetSubject();
  }
  // The message numbers met walking up from the lowest one.
  std::vector<int32_t> WalkUp(TMsgBase& b) {
    std::vector<int32_t> seen;
    b.SeekMsgFrom(b.GetLowestNumber());
    for (int guard = 0; b.SeekSucceeded() && guard < 1000; ++guard) {
      seen.push_back(b.GetMsgNumber());
      b.SeekNextMsg();
    }
    return seen;
  }

  // A base's path comes from an area's BASEPATH, a field of 80 characters.
  veltest::TempDir dir_{veltest::TempDir::ShortPath{}};
  std::string id_;
  TMsgBase* base_ = nullptr;
};

TEST_P(MsgBaseConformance, NewBaseIsEmptyAndReopens) {
  TMsgBase& b = Open();
  EXPECT_EQ(b.GetMsgCount(), 0);
  EXPECT_EQ(b.GetLowestNumber(), 0);
  EXPECT_EQ(b.GetHighestNumber(), 0);
  b.SeekMsgFrom(1);
  EXPECT_FALSE(b.SeekSucceeded());
  EXPECT_TRUE(CloseAndFreeMsgBase(base_));
  EXPECT_TRUE(OpenMsgBaseById(base_, id_, true, mkLocal));
}

TEST_P(MsgBaseConformance, ItsFilesAreReadableByTheBoardUserOnly) {
  // Private mail: no other account of the machine reads a base.
  veltest::UsualUmask umask;
  OpenWith(2);
  TMsgBase& b = Open();
  b.SeekMsgFrom(1);
  b.SetLastReadNum(7, 2);
  FreeMsgBase(base_);
  std::string files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path()))
    if (e.is_regular_file()) {
      files += e.path().filename().string() + " ";
      EXPECT_EQ(veltest::ModeOf(e.path().string()), 0600) << e.path();
    }
  EXPECT_NE(files, "");
}

TEST_P(MsgBaseConformance, StoredMessagesReadBackAfterReopen) {
  TestMsg m;
  m.from = "Ivan Petrov";
  m.to = "Sysop";
  m.subject = "Hello";
  m.is_private = true;
  m.orig = {2, 5020, 100, 3};
  m.dest = {2, 5020, 1, 0};
  m.kludges = {"MSGID: 2:5020/100.3 0badcafe", "PID: Test 1"};
  // "Привет Н" in code page 866: 8D hex is a letter, never a soft break.
  m.lines = {"\x8F\xE0\xA8\xA2\xA5\xE2 \x8D", "", "Second paragraph"};
  {
    TMsgBase& b = Open();
    ASSERT_EQ(StoreMsg(b, m), 0);
    EXPECT_EQ(b.GetMsgCount(), 1);
    EXPECT_EQ(b.GetLowestNumber(), b.GetHighestNumber());
  }
  TMsgBase& b = Open();
  ASSERT_EQ(b.GetMsgCount(), 1);
  b.SeekMsgFrom(b.GetLowestNumber());
  ASSERT_TRUE(b.SeekSucceeded());
  b.ReadMsgHeader();
  EXPECT_EQ(b.GetSender(), m.from);
  EXPECT_EQ(b.GetRecipient(), m.to);
  EXPECT_EQ(b.GetSubject(), m.subject);
  EXPECT_EQ(b.GetDateText(), m.date);
  EXPECT_EQ(b.GetTimeText(), m.time);
  EXPECT_TRUE(b.GetPrivateFlag());
  EXPECT_FALSE(b.GetReceivedFlag());
  TFidoAddress a{}, orig = m.orig, dest = m.dest;
  if (!GetParam().header_points)
    orig.Point = dest.Point = 0;
  b.GetOrigAddr(a);
  EXPECT_EQ(a, orig);
  b.GetDestAddr(a);
  EXPECT_EQ(a, dest);
  EXPECT_EQ(veltest::VisibleLines(b), m.lines);
  std::vector<std::string> all = veltest::AllLines(b);
  ASSERT_GE(all.size(), m.lines.size() + 2);
  EXPECT_EQ(all[0], "\x01"
                    "MSGID: 2:5020/100.3 0badcafe");
  EXPECT_EQ(all[1], "\x01"
                    "PID: Test 1");
}

TEST_P(MsgBaseConformance, WalkSeekAndDeleteWithGaps) {
  // Messages are told apart by their subjects: Squish numbers them by their
  // place, so its numbers move down when an earlier one goes.
  TMsgBase& b = OpenWith(5);
  ASSERT_EQ(b.GetMsgCount(), 5);
  std::vector<int32_t> nums = WalkUp(b);
  ASSERT_EQ(nums.size(), 5u);
  for (size_t i = 1; i < nums.size(); ++i)
    EXPECT_LT(nums[i - 1], nums[i]);
  const int32_t n1 = nums[0], n3 = nums[2], n5 = nums[4];
  const bool lower = GetParam().missing_lands_lower;

  b.SeekMsgFrom(n3);
  ASSERT_EQ(b.GetMsgNumber(), n3);
  b.DeleteCurrentMsg(true);
  EXPECT_EQ(b.GetMsgCount(), 4);
  EXPECT_EQ(Subject(b), lower ? "Subject 2" : "Subject 4") << "the neighbour after a delete";

  // The number of the deleted message: each format's own landing, and the
  // one meaning every caller gets through MsgSeekAtOrAfter.
  b.SeekMsgFrom(n3);
  EXPECT_TRUE(b.SeekSucceeded());
  EXPECT_EQ(Subject(b), lower ? "Subject 2" : "Subject 4");
  ASSERT_TRUE(MsgSeekAtOrAfter(b, n3));
  EXPECT_EQ(Subject(b), "Subject 4");
  EXPECT_EQ(b.GetMsgOrdinal(), 3);
  b.SeekNextMsg();
  EXPECT_EQ(Subject(b), "Subject 5");
  const int32_t high = b.GetMsgNumber();
  b.SeekNextMsg();
  EXPECT_FALSE(b.SeekSucceeded()) << "past the highest message";
  EXPECT_EQ(b.GetMsgNumber(), high);
  EXPECT_FALSE(MsgSeekAtOrAfter(b, high + 1));

  b.SeekMsgFrom(n1);
  b.SeekPrevMsg();
  EXPECT_FALSE(b.SeekSucceeded()) << "before the lowest message";
  EXPECT_EQ(b.GetMsgNumber(), n1);

  // Deleting the lowest and the highest moves to the new ends.
  b.SeekMsgFrom(n1);
  b.DeleteCurrentMsg(true);
  EXPECT_EQ(Subject(b), "Subject 2");
  b.SeekMsgFrom(b.GetHighestNumber());
  ASSERT_EQ(Subject(b), "Subject 5");
  b.DeleteCurrentMsg(true);
  EXPECT_EQ(Subject(b), "Subject 4");

  TMsgBase& r = Open();
  EXPECT_EQ(r.GetMsgCount(), 2);
  std::vector<int32_t> left = WalkUp(r);
  ASSERT_EQ(left.size(), 2u);
  std::vector<std::string> subjects;
  for (int32_t n : left) {
    r.SeekMsgFrom(n);
    subjects.push_back(Subject(r));
  }
  EXPECT_EQ(subjects, (std::vector<std::string>{"Subject 2", "Subject 4"}));
  EXPECT_EQ(r.GetLowestNumber(), left[0]);
  EXPECT_EQ(r.GetHighestNumber(), left[1]);
  EXPECT_EQ(r.GetHighestExisting(), left[1]);
  (void)n5;
}

// The callers' two questions over a deleted last-read message: the next
// message to show, and the first one after the last read.
TEST_P(MsgBaseConformance, LastReadSurvivesDeletes) {
  TMsgBase& b = OpenWith(5);
  std::vector<int32_t> nums = WalkUp(b);
  ASSERT_EQ(nums.size(), 5u);
  const int32_t key = GetParam().user_key("Ivan Petrov", 1);
  b.SetLastReadNum(key, nums[2]);
  b.SeekMsgFrom(nums[2]);
  b.DeleteCurrentMsg(true);
  b.SeekMsgFrom(nums[0]);
  b.DeleteCurrentMsg(true);

  TMsgBase& r = Open();
  const int32_t last = r.GetLastReadNum(key);
  ASSERT_TRUE(MsgSeekAtOrAfter(r, last + 1));
  EXPECT_EQ(Subject(r), "Subject 4") << "the first message after the one read last";
  ASSERT_TRUE(MsgSeekAtOrAfter(r, 1));
  EXPECT_EQ(Subject(r), "Subject 2");
}

TEST_P(MsgBaseConformance, ReceivedFlagAndToUserSearch) {
  TMsgBase& b = OpenWith(5); // 1, 3, 5 are to Ivan Petrov
  std::vector<int32_t> nums = WalkUp(b);
  std::vector<int32_t> found;
  for (b.FirstMsgToUser("ivan PETROV", ""); b.MsgToUserFound(); b.NextMsgToUser())
    found.push_back(b.GetMsgNumber());
  EXPECT_EQ(found, (std::vector<int32_t>{nums[0], nums[2], nums[4]}));

  b.SeekMsgFrom(nums[2]);
  b.ReadMsgHeader();
  b.SetReceivedFlag(true);
  ASSERT_EQ(b.RewriteHeader(), 0);

  TMsgBase& r = Open();
  r.SeekMsgFrom(nums[2]);
  r.ReadMsgHeader();
  EXPECT_TRUE(r.GetReceivedFlag());
  EXPECT_EQ(r.GetSubject(), "Subject 3") << "the rewritten header keeps its fields";
  found.clear();
  for (r.FirstMsgToUser("Nobody", "Ivan Petrov"); r.MsgToUserFound(); r.NextMsgToUser())
    found.push_back(r.GetMsgNumber());
  EXPECT_EQ(found, (std::vector<int32_t>{nums[0], nums[4]})) << "received mail is not new";
  r.FirstMsgToUser("Nobody", "");
  EXPECT_FALSE(r.MsgToUserFound());
}

TEST_P(MsgBaseConformance, LastReadPerUser) {
  TMsgBase& b = OpenWith(3);
  const int32_t ivan = GetParam().user_key("Ivan Petrov", 1);
  const int32_t olga = GetParam().user_key("Olga", 2);
  EXPECT_EQ(b.GetLastReadNum(ivan), 0);
  b.SetLastReadNum(ivan, 2);
  b.SetLastReadNum(olga, 1);
  b.SetLastReadNum(ivan, 3);
  TMsgBase& r = Open();
  EXPECT_EQ(r.GetLastReadNum(ivan), 3);
  EXPECT_EQ(r.GetLastReadNum(olga), 1);
}

TEST_P(MsgBaseConformance, LongBodyReadsBackWhole) {
  TestMsg m;
  m.from = "A";
  m.to = "B";
  m.subject = "long";
  std::string body;
  for (int i = 0; body.size() < 40000; ++i) {
    std::string l = "Line " + std::to_string(i) + " of a long text with some words in it";
    m.lines.push_back(l);
    body += l;
  }
  {
    TMsgBase& b = Open();
    ASSERT_EQ(StoreMsg(b, m), 0);
  }
  TMsgBase& b = Open();
  b.SeekMsgFrom(b.GetLowestNumber());
  b.ReadMsgHeader();
  EXPECT_EQ(veltest::VisibleLines(b), m.lines);
}

TEST_P(MsgBaseConformance, WrapsAtTheLastBlank) {
  TestMsg m;
  m.lines = {"aaaa bbbb cccc dddd", "short"};
  TMsgBase& b = Open();
  ASSERT_EQ(StoreMsg(b, m), 0);
  b.SeekMsgFrom(b.GetLowestNumber());
  b.ReadMsgHeader();
  EXPECT_EQ(veltest::VisibleLines(b, 12),
            (std::vector<std::string>{"aaaa bbbb ", "cccc dddd", "short"}));
}

TEST_P(MsgBaseConformance, LongControlLineStaysOneControlLine) {
  // A 300-byte kludge reads back whole as one control line, at any width;
  // none of it shows as text.
  const std::string kludge = "X-LONG: " + std::string(292, 'k');
  TestMsg m;
  m.from = "A";
  m.to = "B";
  m.kludges = {kludge};
  m.lines = {"Visible text"};
  {
    TMsgBase& b = Open();
    ASSERT_EQ(StoreMsg(b, m), 0);
  }
  TMsgBase& b = Open();
  for (uint16_t width : {79, 255}) {
    SCOPED_TRACE(width);
    b.SeekMsgFrom(b.GetLowestNumber());
    b.ReadMsgHeader();
    std::vector<std::string> ctl;
    for (const auto& l : veltest::AllLines(b, width))
      if (!l.empty() && l[0] == '\x01')
        ctl.push_back(l);
    EXPECT_NE(std::find(ctl.begin(), ctl.end(), "\x01" + kludge), ctl.end())
        << (ctl.empty() ? "" : ctl[0]);
    EXPECT_EQ(veltest::VisibleLines(b, width), m.lines);
  }
}

TEST_P(MsgBaseConformance, ControlLinesOnlyAndAbandonedMessage) {
  TestMsg m;
  m.kludges = {"PID: One", "CHRS: CP866 2"};
  TMsgBase& b = Open();
  ASSERT_EQ(StoreMsg(b, m), 0);
  // A message begun and dropped leaves the stored text as it was.
  b.BeginNewMsg();
  b.AppendLine("never stored");
  b.SeekMsgFrom(b.GetLowestNumber());
  b.ReadMsgHeader();
  b.ReadMsgText();
  std::string last = b.ReadVisibleLine(79);
  EXPECT_EQ(last, "\x01"
                  "CHRS: CP866 2");
  EXPECT_TRUE(b.TextEnded());
}

TEST_P(MsgBaseConformance, OriginFromTextAndDestinationPoint) {
  TestMsg m;
  m.kludges = {"MSGID: 0:0/0 12345678", "FLAGS DIR,HLD", "TOPT 7"};
  m.lines = {"Text", "--- ", " * Origin: A board (2:5020/100.5)"};
  m.dest = {2, 5020, 1, 0};
  TMsgBase& b = Open();
  ASSERT_EQ(StoreMsg(b, m), 0);
  b.SeekMsgFrom(b.GetLowestNumber());
  b.ReadMsgHeader();
  TFidoAddress a{};
  MsgGetOrigAddr(b, a);
  EXPECT_EQ(a, (TFidoAddress{2, 5020, 100, 5})) << "an all-zero MSGID is passed over";
  EXPECT_TRUE(b.FlagDir);
  EXPECT_TRUE(b.FlagHld);
  EXPECT_FALSE(b.FlagImm);
}

TEST_P(MsgBaseConformance, LinesMakingOneNewBaseAtOnceKeepEveryMessage) {
  // Lines of a board open a base nobody has posted to yet at the same moment:
  // each makes it if it is missing and stores at once.  None may find it half
  // made, and none may empty what another stored.
  constexpr int kLines = 6;
  for (int round = 0; round < 8; ++round) {
    const std::string id = GetParam().id(dir_.path().string() + "/r" + std::to_string(round));
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> kids;
    for (int line = 0; line < kLines; ++line) {
      pid_t pid = fork();
      if (pid == 0) {
        close(go[1]);
        char c;
        (void)!read(go[0], &c, 1); // all start when the pipe closes
        TMsgBase* b = nullptr;
        if (!OpenOrCreateMsgBaseById(b, id, true, mkEchomail))
          _exit(2);
        TestMsg m;
        m.to = "All";
        m.subject = "Line " + std::to_string(line);
        m.lines = {"Text of line " + std::to_string(line)};
        const bool ok = StoreMsg(*b, m) == 0;
        CloseAndFreeMsgBase(b);
        _exit(ok ? 0 : 3);
      }
      kids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    for (pid_t pid : kids) {
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "round " << round << ": a line could not open (2) or store (3): " << status;
    }
    TMsgBase* b = nullptr;
    ASSERT_TRUE(OpenMsgBaseById(b, id, true, mkEchomail)) << id;
    std::set<std::string> subjects;
    b->SeekMsgFrom(b->GetLowestNumber());
    for (bool ok = b->SeekSucceeded(); ok; b->SeekNextMsg(), ok = b->SeekSucceeded()) {
      b->ReadMsgHeader();
      subjects.insert(b->GetSubject());
    }
    EXPECT_EQ(b->GetMsgCount(), kLines) << "round " << round;
    EXPECT_EQ(subjects.size(), size_t(kLines)) << "round " << round;
    CloseAndFreeMsgBase(b);
  }
}

TEST_P(MsgBaseConformance, RewriteCurrentMsgReplacesOnlyThatMessage) {
  TMsgBase& b = OpenWith(3);
  const std::vector<int32_t> nums = WalkUp(b);
  ASSERT_EQ(nums.size(), 3u);
  b.SeekMsgFrom(nums[1]);
  ASSERT_TRUE(b.SeekSucceeded());
  b.ReadMsgHeader();
  b.BeginNewMsg();
  b.SetSender("Sender 2");
  b.SetRecipient("All");
  b.SetSubject("Subject 2");
  b.SetDateText("03-14-24");
  b.SetTimeText("10:15");
  b.AppendLine("Edited first line");
  b.AppendLine("and a second, longer than the old text was");
  EXPECT_EQ(b.RewriteCurrentMsg(), 0);

  TMsgBase& r = Open();
  EXPECT_EQ(r.GetMsgCount(), 3);
  EXPECT_EQ(WalkUp(r), nums);
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i + 1);
    std::vector<std::string> text = {"Line one of " + n, "Line two"};
    if (i == 1 && GetParam().rewrites_text)
      text = {"Edited first line", "and a second, longer than the old text was"};
    r.SeekMsgFrom(nums[size_t(i)]);
    ASSERT_TRUE(r.SeekSucceeded());
    EXPECT_EQ(Subject(r), "Subject " + n);
    EXPECT_EQ(veltest::VisibleLines(r), text) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, MsgBaseConformance, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
