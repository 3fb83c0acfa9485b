// The Hudson base against files laid out by the fixture writer: boards
// sharing one set of files, long texts in blocks, damaged file sets, the end
// of the message numbers and the tosser's lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages/base_fixtures.h"
#include "messages/hudson_base.h"
#include "messages/msgbase_support.h"
#include "messages/open_base.h"
#include "support/tempdir.h"

namespace {
using namespace vel;

// Open replaces the object in base_, so a reference from an earlier Open is dead after the next
// call; the files in dir_ stay, and a reopened base shows what was really stored.
class Hudson : public ::testing::Test {
protected:
  // Has to run before Open, which creates an empty set of files when it finds none.
  void Write(const fixture::HudsonFiles& f) {
    dir_.write("MSGINFO.BBS", f.info);
    dir_.write("MSGIDX.BBS", f.idx);
    dir_.write("MSGTOIDX.BBS", f.toidx);
    dir_.write("MSGHDR.BBS", f.hdr);
    dir_.write("MSGTXT.BBS", f.txt);
  }
  THudsonBase& Open(int board, TMailKind kind = mkEchomail) {
    base_.reset(new THudsonBase);
    char id[4];
    // The base's path starts with the board as three digits: board 5 in /tmp/x becomes
    // "005/tmp/x".
    std::snprintf(id, sizeof id, "%03d", board);
    base_->SetBasePath(std::string(id) + dir_.path().string());
    if (!base_->BaseExists()) {
      EXPECT_EQ(base_->CreateBase(0, 0), 0);
    }
    EXPECT_EQ(base_->OpenBase(), 0);
    base_->RefreshMsgList();
    base_->SetMailKind(kind);
    return *base_;
  }
  std::string Read(const char* name) { return veltest::TempDir::read(dir_.file(name)); }

  // A base's path comes from an area's BASEPATH, a field of 80 characters.
  veltest::TempDir dir_{veltest::TempDir::ShortPath{}};
  std::unique_ptr<THudsonBase> base_;
};

TEST_F(Hudson, BoardsInterleavedDeletedAndOutOfOrder) {
  std::string long_text;
  // Ten lines of 30 bytes and thirteen of 31 give 703 bytes, too much for two text blocks of 255
  // characters, so the text runs into a third.
  for (int i = 0; long_text.size() < 700; ++i)
    long_text += "Line " + std::to_string(i) + " across the text blocks\r";
  Write(fixture::BuildHudson({
      {1, 5, "Ivan", "All", "One", "First\r"},
      {2, 3, "Olga", "All", "Other board", "x\r"},
      {3, 5, "Ivan", "All", "Gone", "x\r", 1}, // deleted
      {4, 5, "Petr", "Ivan", "Long", long_text},
      {2, 5, "Late", "All", "Out of order", "x\r"},
      {6, 5, "Ivan", "All", "Six", "Six\r"},
  }));
  THudsonBase& b = Open(5);
  std::vector<int32_t> nums;
  for (int32_t i = 1; i <= b.NumberList.Count; ++i)
    nums.push_back(b.ListNumberAt(i));
  // Number 2 is absent twice over: the first belongs to board 3, and the one on board 5 comes
  // after 4 in the files, where numbers must rise.
  EXPECT_EQ(nums, (std::vector<int32_t>{1, 4, 6}));
  b.SeekMsgFrom(2);
  ASSERT_TRUE(b.SeekSucceeded());
  EXPECT_EQ(b.GetMsgNumber(), 4) << "other boards and deleted records are passed over";
  b.ReadMsgHeader();
  EXPECT_EQ(b.GetSubject(), "Long");
  EXPECT_EQ(b.GetBoardNumber(), 5);
  std::string joined;
  // The lines are at most 30 characters, so a width of 79 wraps none of them and adding the CR
  // back rebuilds the text exactly.
  for (const auto& l : veltest::AllLines(b, 79))
    joined += l + "\r";
  EXPECT_EQ(joined, long_text);
  b.SeekNextMsg();
  EXPECT_EQ(b.GetMsgNumber(), 6);
}

TEST_F(Hudson, LongestTextFitsALongerOneIsRefused) {
  // The longest text a message holds is stored; a longer one is not cut
  // behind the poster's back: the store says it did not fit and keeps
  // nothing of it.
  struct Case {
    size_t len;
    uint16_t result;
  } cases[] = {
      {size_t(kHudsonMaxText), 0},
      {size_t(kHudsonMaxText) + 1, heTextTooLong},
      {60000, heTextTooLong},
  };
  THudsonBase& b = Open(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    b.BeginNewMsg();
    b.SetSender("A");
    b.SetRecipient("B");
    std::string text(c.len, 'x');
    // A CR at 70, 141, 212 and so on makes lines of 70 characters, which the 255-wide read below
    // returns whole.
    for (size_t i = 70; i < c.len; i += 71)
      text[i] = '\r';
    b.AppendText(text);
    EXPECT_EQ(b.WriteNewMsg(), c.result);
  }
  THudsonBase& r = Open(1);
  // One message from three attempts: neither refused text left a header behind.
  EXPECT_EQ(r.GetMsgCount(), 1);
  r.SeekMsgFrom(1);
  r.ReadMsgHeader();
  r.ReadMsgText();
  size_t got = 0;
  // One is added per line for its CR, even if the last line has none, so the sum may differ
  // slightly from the stored length.
  while (!r.TextEnded())
    got += r.ReadTextLine(255).size() + 1;
  EXPECT_LE(got, size_t(kHudsonMaxText) + 1);
  EXPECT_GE(got, size_t(kHudsonMaxText) - 1);
}

TEST_F(Hudson, DamagedFileSetsRefused) {
  struct Case {
    const char* name;
    void (*damage)(veltest::TempDir&);
    int check;
  } cases[] = {
      {"a file missing", [](veltest::TempDir& d) { std::remove(d.file("MSGTXT.BBS").c_str()); }, 2},
      {"MSGINFO of 405 bytes",
       [](veltest::TempDir& d) { d.write("MSGINFO.BBS", std::string(405, '\0')); }, 2},
      {"header count against index count",
       [](veltest::TempDir& d) { d.write("MSGIDX.BBS", std::string(6, '\0')); }, 2},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps one kind of damage from reaching the next.
    veltest::TempDir d{veltest::TempDir::ShortPath{}}; // a base's directory is a field
    fixture::HudsonFiles f = fixture::BuildHudson({{1, 1, "A", "B", "S", "x\r"}});
    d.write("MSGINFO.BBS", f.info);
    d.write("MSGIDX.BBS", f.idx);
    d.write("MSGTOIDX.BBS", f.toidx);
    d.write("MSGHDR.BBS", f.hdr);
    d.write("MSGTXT.BBS", f.txt);
    c.damage(d);
    THudsonBase b;
    b.SetBasePath("001" + d.path().string());
    EXPECT_EQ(b.CheckHudsonFiles(), c.check) << c.name;
    // Damaged files still count as an existing base; a caller that creates when BaseExists is
    // false, as Open does, must not take them for an empty directory.
    EXPECT_TRUE(b.BaseExists()) << c.name;
    EXPECT_EQ(b.OpenBase(), heBadFiles) << c.name;
  }
}

TEST_F(Hudson, BoardNumbersOutsideTheRangeRefused) {
  // One below and one above the boards 1 to 200, and one that is no number; all are refused
  // although the call may create a base.
  for (const char* board : {"000", "201", "abc"}) {
    TMsgBase* b = nullptr;
    EXPECT_FALSE(
        OpenOrCreateMsgBaseById(b, std::string("H") + board + dir_.path().string(), true, mkLocal))
        << board;
    EXPECT_EQ(b, nullptr);
  }
}

TEST_F(Hudson, NumbersNeverReachTheDeletedMark) {
  // 0xFFFE is the last usable number: the next, 0xFFFF, marks a deleted record, so the store must
  // fail before it writes a header or text.
  fixture::HudsonFiles f = fixture::BuildHudson({{0xFFFE, 1, "A", "B", "S", "x\r"}});
  Write(f);
  THudsonBase& b = Open(1);
  veltest::TestMsg m;
  m.lines = {"text"};
  EXPECT_EQ(veltest::StoreMsg(b, m), heNumbersUsed);
  EXPECT_EQ(Read("MSGHDR.BBS"), f.hdr);
  EXPECT_EQ(Read("MSGTXT.BBS"), f.txt);
  EXPECT_EQ(b.CheckHudsonFiles(), 0);
}

TEST_F(Hudson, StoreCountersAndTossLists) {
  fixture::HudsonFiles f = fixture::BuildHudson({{120, 2, "A", "B", "S", "x\r"}});
  Write(f);
  THudsonBase& b = Open(5, mkEchomail);
  veltest::TestMsg m;
  m.to = "Ivan";
  m.lines = {"text"};
  b.BeginNewMsg();
  b.SetHoldFlag(true);
  b.SetDirectFlag(true);
  b.SetRecipient("Ivan");
  b.AppendLine("text");
  ASSERT_EQ(b.WriteNewMsg(), 0);
  // Numbers run across all boards: board 5 had no message, yet its first follows the 120 of board
  // 2.
  EXPECT_EQ(b.GetHighestNumber(), 121);
  EXPECT_EQ(b.Info().TotalMsgs, 2);
  // ActiveMsgs is indexed from 0, so board 5 is entry 4.
  EXPECT_EQ(b.Info().ActiveMsgs[4], 1);
  // The list holds header positions as two-byte words, low byte first; the fixture's message is
  // record 0 and the new one record 1. The explicit length keeps the zero byte.
  EXPECT_EQ(Read("ECHOMAIL.BBS"), std::string("\x01\x00", 2)) << "header record 1";
  b.SeekMsgFrom(121);
  b.ReadMsgHeader();
  // The hold and direct flags come back as a control line after the text, set off by an empty
  // line.
  EXPECT_EQ(veltest::AllLines(b), (std::vector<std::string>{"text", "",
                                                            "\x01"
                                                            "FLAGS HLD DIR"}));
  // Marking it received, or deleting it, never hands it back to the tosser.
  b.SetReceivedFlag(true);
  ASSERT_EQ(b.RewriteHeader(), 0);
  b.DeleteCurrentMsg(true);
  // Still a single two-byte entry, the one from the store itself.
  EXPECT_EQ(Read("ECHOMAIL.BBS").size(), 2u);
  // Records are 36 bytes, a length byte and 35 characters, so the name in record 1 starts at 36 +
  // 1 = 37.
  EXPECT_EQ(Read("MSGTOIDX.BBS").substr(37, 11), "* Deleted *");
  EXPECT_EQ(b.CheckHudsonFiles(), 0);
  b.SetLastReadNum(3, 0);
  EXPECT_EQ(Read("LastRead.Bbs"), "") << "a last-read of 0 changes nothing";
  b.SetLastReadNum(3, 121);
  // Each user has 200 words, one per board, or 400 bytes; user 3 is the fourth record, so the file
  // grows to 4 * 400.
  EXPECT_EQ(Read("LastRead.Bbs").size(), 1600u);
  EXPECT_EQ(b.GetLastReadNum(3), 121);
}

} // namespace

namespace {

TEST_F(Hudson, CreatingABoardKeepsTheOtherBoardsMessages) {
  // The five files are shared by every board: making board 2 where board 1
  // already has messages adds nothing and empties nothing.
  THudsonBase& one = Open(1);
  for (int i = 1; i <= 3; ++i) {
    veltest::TestMsg m;
    m.from = "Ivan";
    m.to = "All";
    m.subject = "Board one " + std::to_string(i);
    m.lines = {"Text"};
    ASSERT_EQ(veltest::StoreMsg(one, m), 0);
  }
  base_.reset();
  THudsonBase two;
  two.SetBasePath("002" + dir_.path().string());
  // CreateBase is called directly because Open would find the shared files and skip it.
  ASSERT_EQ(two.CreateBase(0, 0), 0);
  THudsonBase& again = Open(1);
  EXPECT_EQ(again.GetMsgCount(), 3);
  again.SeekMsgFrom(again.GetHighestNumber());
  again.ReadMsgHeader();
  EXPECT_EQ(again.GetSubject(), "Board one 3");
}

} // namespace
