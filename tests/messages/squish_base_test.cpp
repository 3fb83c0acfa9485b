// The Squish base against files laid out by the fixture writer: the frame
// and index layout of what it stores, the free chain and its reuse, the purge,
// control lines against text lines, a large index and the last-read file.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "messages/base_fixtures.h"
#include "messages/msgbase_support.h"
#include "messages/open_base.h"
#include "messages/squish_base.h"
#include "support/tempdir.h"

namespace {
using namespace vel;

// Checks what TSquishBase leaves on disk as well as what it reads back. A test either lets the
// base create its files or lays out .sqd and .sqi bytes with fixture::BuildSquish, acts through
// the message-base calls, then compares raw bytes at fixed offsets or reads the messages again.
// Reopening between the two shows that a result came from the files and not from the object's
// memory. Reading a message needs a fixed order: seek, ReadMsgHeader, then the text.
uint32_t U32(const std::string& s, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
// memcpy allows an unaligned offset and takes the bytes in host order, which fits these files on a
// little-endian machine. There is no bounds check: two bytes from `at` must lie inside the string,
// four for U32.
uint16_t U16(const std::string& s, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, s.data() + at, 2);
  return v;
}

// gtest builds a new fixture object for each test, so no files carry over. dir_ is declared before
// base_, so the base is destroyed first, while its directory still exists.
class Squish : public ::testing::Test {
protected:
  std::string Prefix() const { return dir_.file("area"); }
  // The reset destroys the previous base before the new one opens the files, so a reference
  // returned by an earlier Open or Create is dead after this call. The check is EXPECT because a
  // fatal ASSERT cannot be used in a function that returns a value.
  TSquishBase& Open() {
    base_.reset(new TSquishBase);
    base_->SetBasePath(Prefix());
    EXPECT_EQ(base_->OpenBase(), 0);
    base_->RefreshMsgList();
    return *base_;
  }
  // Ends in Open, so a test works on a base read back from the new files rather than on the object
  // that created them.
  TSquishBase& Create() {
    base_.reset(new TSquishBase);
    base_->SetBasePath(Prefix());
    EXPECT_EQ(base_->CreateBase(0, 0), 0);
    return Open();
  }
  // Must run before Open, which reads these files. The empty .sql means that no user has a
  // last-read mark yet.
  void Write(const fixture::SquishFiles& f) {
    dir_.write("area.sqd", f.sqd);
    dir_.write("area.sqi", f.sqi);
    dir_.write("area.sql", "");
  }
  std::string Sqd() const { return veltest::TempDir::read(Prefix() + ".sqd"); }
  std::string Sqi() const { return veltest::TempDir::read(Prefix() + ".sqi"); }
  // Without kludges the stored text is the line, its CR and a closing zero: "Body" takes 4 + 1 + 1
  // = 6 bytes, the figure the free-frame test counts on.
  static veltest::TestMsg Msg(const std::string& subject, const std::string& text = "Body") {
    veltest::TestMsg m;
    m.from = "Ivan";
    m.to = "All";
    m.subject = subject;
    m.lines = {text};
    return m;
  }

  // A base's path comes from an area's BASEPATH, a field of 80 characters.
  veltest::TempDir dir_{veltest::TempDir::ShortPath{}};
  std::unique_ptr<TSquishBase> base_;
};

// An empty base is the 256-byte header alone, so end_frame, where the next frame would go, is 256
// too. The first message must therefore put its frame at 256 and take unique id 1, the header's
// uid moving on to 2.
TEST_F(Squish, CreatedBaseAndFirstFrameLayout) {
  TSquishBase& b = Create();
  std::string sqd = Sqd();
  ASSERT_EQ(sqd.size(), 256u);
  EXPECT_EQ(U16(sqd, 0), 256);
  EXPECT_EQ(U32(sqd, 20), 1u) << "uid";
  EXPECT_EQ(U32(sqd, 120), 256u) << "end_frame";
  EXPECT_EQ(U16(sqd, 130), 28);
  EXPECT_EQ(Sqi(), "");
  EXPECT_EQ(veltest::TempDir::read(Prefix() + ".sql"), "");

  veltest::TestMsg m = Msg("First", "Hello");
  m.kludges = {"MSGID: 2:5020/1 12345678", "PID: Test"};
  ASSERT_EQ(veltest::StoreMsg(b, m), 0);
  // The files are read while the base is still open, so WriteNewMsg must already have put the
  // header, frame and index entry on disk.
  sqd = Sqd();
  const std::string ctl = "\x01MSGID: 2:5020/1 12345678\x01PID: Test";
  // 238 bytes of message header, 35 of control text with its zero, and 7 for the body give 281.
  // With the 28-byte frame header, end_frame becomes 256 + 28 + 281 = 565.
  const uint32_t needed = 238 + uint32_t(ctl.size()) + 1 + 6 + 1; // "Hello\r" and its zero
  EXPECT_EQ(U32(sqd, 104), 256u) << "begin_frame";
  EXPECT_EQ(U32(sqd, 108), 256u) << "last_frame";
  EXPECT_EQ(U32(sqd, 120), 256 + 28 + needed) << "end_frame";
  EXPECT_EQ(U32(sqd, 20), 2u) << "uid";
  EXPECT_EQ(U32(sqd, 256), kSquishFrameId);
  EXPECT_EQ(U32(sqd, 256 + 16), needed) << "msg_length";
  EXPECT_EQ(U32(sqd, 256 + 20), ctl.size() + 1) << "clen counts both lines and the zero";
  // Control lines are stored back to back, each started by its ^A and with no CR between them; a
  // single zero closes the block.
  EXPECT_EQ(sqd.substr(256 + 28 + 238, ctl.size() + 1), ctl + std::string(1, '\0'));
  std::string sqi = Sqi();
  ASSERT_EQ(sqi.size(), 12u);
  EXPECT_EQ(U32(sqi, 0), 256u);
  EXPECT_EQ(U32(sqi, 4), 1u);
  EXPECT_EQ(U32(sqi, 8), fixture::SqHash("All"));

  b.SeekMsgFrom(1);
  b.ReadMsgHeader();
  std::vector<std::string> lines = veltest::AllLines(b);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"\x01MSGID: 2:5020/1 12345678", "\x01PID: Test", "Hello"}));
}

// The length must be 0 and not 1: with no control lines, the closing zero is not counted either.
TEST_F(Squish, NoControlLinesMeansNoControlLength) {
  TSquishBase& b = Create();
  ASSERT_EQ(veltest::StoreMsg(b, Msg("Plain")), 0);
  EXPECT_EQ(U32(Sqd(), 256 + 20), 0u);
}

// A line beginning with ^A after the text has begun stays in the text: it
// neither ends the message nor is counted as control information.
TEST_F(Squish, ControlLineInsideTheTextKeepsTheRest) {
  TSquishBase& b = Create();
  b.BeginNewMsg();
  b.SetSender("A");
  b.SetRecipient("B");
  b.AppendKludge("PID: Test");
  b.AppendLine("First line");
  b.AppendLine("\x01Via 2:5020/1 tosser");
  b.AppendLine("Last line");
  ASSERT_EQ(b.WriteNewMsg(), 0);
  // ^A, the nine characters of "PID: Test" and the closing zero make 11. The Via line would raise
  // this if it were counted.
  EXPECT_EQ(U32(Sqd(), 256 + 20), 11u) << "clen is the one leading control line";
  TSquishBase& r = Open();
  r.SeekMsgFrom(1);
  r.ReadMsgHeader();
  EXPECT_EQ(veltest::AllLines(r),
            (std::vector<std::string>{"\x01PID: Test", "First line", "\x01Via 2:5020/1 tosser",
                                      "Last line"}));
}

TEST_F(Squish, ReadsFramesWrittenByAnotherProgram) {
  fixture::SqMsg a{"Ivan", "All", "One", "\x01MSGID: 2:5020/1 1", "Text one\r"};
  fixture::SqMsg c{"Olga", "Ivan", "Two", "", "Text two\rSEEN-BY: 5020/1\r"};
  // The 400-byte free frame lies in the file as well, and the count of 2 below shows that it is
  // not taken for a message.
  Write(fixture::BuildSquish({a, c}, {400}));
  TSquishBase& b = Open();
  ASSERT_EQ(b.GetMsgCount(), 2);
  b.SeekMsgFrom(2);
  b.ReadMsgHeader();
  EXPECT_EQ(b.GetSender(), "Olga");
  EXPECT_EQ(b.GetSubject(), "Two");
  EXPECT_EQ(b.GetDateText(), "03-14-24");
  EXPECT_EQ(b.GetTimeText(), "10:15");
  // SEEN-BY is stored here without a ^A, yet comes back with one in front, so readers that hide
  // control lines can hide it as well.
  EXPECT_EQ(veltest::AllLines(b), (std::vector<std::string>{"Text two", "\x01SEEN-BY: 5020/1"}));
  b.SeekMsgFrom(1);
  b.ReadMsgHeader();
  EXPECT_EQ(veltest::AllLines(b), (std::vector<std::string>{"\x01MSGID: 2:5020/1 1", "Text one"}));
}

TEST_F(Squish, FreeFrameReusedOnlyWhenLonger) {
  // "Body\r" and its zero with no control lines: 238 + 6 bytes needed.
  const uint32_t needed = 238 + 6;
  // The lengths are 244, 245 and 243. An exact fit of 244 is refused and one byte more is
  // accepted, which pins the comparison as strictly greater.
  struct Case {
    uint32_t free_len;
    bool reused;
  } cases[] = {{needed, false}, {needed + 1, true}, {needed - 1, false}};
  for (const auto& c : cases) {
    veltest::TempDir fresh{veltest::TempDir::ShortPath{}}; // a base's path is a field
    fixture::SqMsg a{"Ivan", "All", "One", "", "Text\r"};
    fixture::SquishFiles f = fixture::BuildSquish({a}, {c.free_len});
    fresh.write("area.sqd", f.sqd);
    fresh.write("area.sqi", f.sqi);
    TSquishBase b;
    b.SetBasePath(fresh.file("area"));
    ASSERT_EQ(b.OpenBase(), 0);
    b.RefreshMsgList();
    ASSERT_EQ(veltest::StoreMsg(b, Msg("New")), 0);
    std::string sqd = veltest::TempDir::read(fresh.file("area.sqd"));
    std::string sqi = veltest::TempDir::read(fresh.file("area.sqi"));
    ASSERT_EQ(sqi.size(), 24u);
    // The new message owns the second 12-byte index entry, whose first field is its frame offset.
    // That offset equals the free frame's exactly when the frame was reused.
    EXPECT_EQ(U32(sqi, 12) == f.free_ofs[0], c.reused) << c.free_len;
    EXPECT_EQ(U32(sqd, 112) == 0, c.reused) << "free chain emptied";
    if (c.reused) {
      // The 245-byte frame keeps its full length although the message needs 244; shrinking it
      // would lose the spare byte from the file's layout.
      EXPECT_EQ(U32(sqd, f.free_ofs[0] + 12), c.free_len) << "frame keeps its length";
      EXPECT_EQ(U16(sqd, f.free_ofs[0] + 24), sqFrameMsg);
    }
    b.SeekMsgFrom(2);
    b.ReadMsgHeader();
    EXPECT_EQ(b.GetSubject(), "New");
  }
}

TEST_F(Squish, PurgeAtMaxMsgFreesTheOldest) {
  fixture::SqMsg m{"Ivan", "All", "", "", "Text\r"};
  std::vector<fixture::SqMsg> msgs;
  for (const char* s : {"One", "Two", "Three"})
    m.subject = s, msgs.push_back(m);
  // The limit of 3 is already reached by the three messages laid out, so the next store has to
  // remove one.
  fixture::SquishFiles f = fixture::BuildSquish(msgs, {}, 3);
  Write(f);
  TSquishBase& b = Open();
  const int32_t key = 4;
  // The mark is set by message number but kept as a unique id. That is what lets it follow "Two"
  // when the purge moves that message from place 2 to place 1.
  b.SetLastReadNum(key, 2); // "Two"
  ASSERT_EQ(veltest::StoreMsg(b, Msg("Four")), 0);
  EXPECT_EQ(b.GetMsgCount(), 3);
  std::string sqd = Sqd();
  EXPECT_EQ(U32(sqd, 112), f.msg_ofs[0]) << "the oldest frame heads the free chain";
  EXPECT_EQ(U16(sqd, f.msg_ofs[0] + 24), sqFrameFree);
  EXPECT_EQ(U32(sqd, 104), f.msg_ofs[1]) << "begin_frame";
  TSquishBase& r = Open();
  std::vector<std::string> subjects;
  for (r.SeekMsgFrom(1); r.SeekSucceeded(); r.SeekNextMsg()) {
    r.ReadMsgHeader();
    subjects.push_back(r.GetSubject());
  }
  EXPECT_EQ(subjects, (std::vector<std::string>{"Two", "Three", "Four"}));
  EXPECT_EQ(r.GetLastReadNum(key), 1) << "the mark stays on \"Two\", now at place 1";
  // The .sql file is an array of 4-byte ids indexed by the user's key, so key 4 is found at 4 * 4
  // = 16.
  EXPECT_EQ(U32(veltest::TempDir::read(Prefix() + ".sql"), 16), 2u) << "its unique id";
}

TEST_F(Squish, PurgeLimitsAreStoredAndSkipTheFirstMessages) {
  TSquishBase& b = Create();
  for (const char* s : {"One", "Two", "Three", "Four"})
    ASSERT_EQ(veltest::StoreMsg(b, Msg(s)), 0);
  // Four messages are already stored when the limit becomes 3 with the first one protected. After
  // "Five" is stored, "Two" and "Three" are gone.
  ASSERT_EQ(b.SetPurgeLimits(3, 1), 0);
  std::string sqd = Sqd();
  EXPECT_EQ(U32(sqd, 124), 3u) << "max_msg";
  EXPECT_EQ(U32(sqd, 12), 1u) << "skip_msg";
  TSquishBase& r = Open();
  ASSERT_EQ(veltest::StoreMsg(r, Msg("Five")), 0);
  TSquishBase& again = Open();
  std::vector<std::string> subjects;
  for (again.SeekMsgFrom(1); again.SeekSucceeded(); again.SeekNextMsg()) {
    again.ReadMsgHeader();
    subjects.push_back(again.GetSubject());
  }
  EXPECT_EQ(subjects, (std::vector<std::string>{"One", "Four", "Five"}))
      << "the first message is kept, the oldest after it go";
}

TEST_F(Squish, LastReadFileLayout) {
  TSquishBase& b = Create();
  EXPECT_EQ(b.GetLastReadNum(3), 0);
  ASSERT_EQ(veltest::StoreMsg(b, Msg("One")), 0);
  // Writing slot 10 extends the empty file to 11 slots of 4 bytes, 44 in all. Key 11 then lies
  // past the end and reads as 0, the same answer as for a user with no mark.
  b.SetLastReadNum(10, 1);
  EXPECT_EQ(veltest::TempDir::read(Prefix() + ".sql").size(), 44u);
  EXPECT_EQ(b.GetLastReadNum(10), 1);
  EXPECT_EQ(b.GetLastReadNum(11), 0);
}

TEST_F(Squish, SeekByPosition) {
  TSquishBase& b = Create();
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(veltest::StoreMsg(b, Msg("M" + std::to_string(i + 1))), 0);
  b.SeekMsgFrom(3);
  EXPECT_TRUE(b.SeekSucceeded());
  EXPECT_EQ(b.GetMsgNumber(), 3);
  // Seeking past the end fails but leaves the position on the last message, so a caller must ask
  // SeekSucceeded and not judge by the number.
  b.SeekMsgFrom(9);
  EXPECT_FALSE(b.SeekSucceeded());
  EXPECT_EQ(b.GetMsgNumber(), 5);
}

// Far more messages than the old fixed index room.
TEST_F(Squish, IndexGrowsPastItsFormerRoom) {
  // 5300 entries of 12 bytes make an index of 63600 bytes. Storing one more checks that a large
  // index can also grow, not just be loaded.
  std::vector<fixture::SqMsg> msgs(5300, fixture::SqMsg{"Ivan", "All", "S", "", "T\r"});
  msgs.back().subject = "Last";
  Write(fixture::BuildSquish(msgs, {}));
  TSquishBase& b = Open();
  ASSERT_EQ(b.GetMsgCount(), 5300);
  b.SeekMsgFrom(5300);
  b.ReadMsgHeader();
  EXPECT_EQ(b.GetSubject(), "Last");
  ASSERT_EQ(veltest::StoreMsg(b, Msg("After")), 0);
  TSquishBase& r = Open();
  ASSERT_EQ(r.GetMsgCount(), 5301);
  r.SeekMsgFrom(5301);
  r.ReadMsgHeader();
  EXPECT_EQ(r.GetSubject(), "After");
  EXPECT_EQ(Sqi().size(), 5301u * 12);
}

TEST_F(Squish, DamagedBaseHeaderRefused) {
  struct Case {
    const char* name;
    uint16_t len;
    uint16_t expect;
  } cases[] = {{"longer than 356", 400, seBadHeader}, {"zero reads as 256", 0, 0}};
  for (const auto& c : cases) {
    fixture::SquishFiles f = fixture::BuildSquish({}, {});
    // The header length is the first 16-bit field, low byte first: 400 is written as 0x90, 0x01.
    f.sqd[0] = char(c.len & 0xFF);
    f.sqd[1] = char(c.len >> 8);
    Write(f);
    TSquishBase b;
    b.SetBasePath(Prefix());
    EXPECT_EQ(b.OpenBase(), c.expect) << c.name;
  }
  TSquishBase missing;
  missing.SetBasePath(dir_.file("none"));
  EXPECT_EQ(missing.OpenBase(), seNoData);
}

} // namespace

namespace {

TEST_F(Squish, ReplyLinksFollowTheirMessagesAcrossADelete) {
  // Each message replies to the one before; the links are stored as the
  // messages' unique ids, so deleting one in the middle moves no link.
  constexpr int kCount = 500;
  TSquishBase& b = Create();
  for (int i = 1; i <= kCount; ++i) {
    veltest::TestMsg m = Msg("S" + std::to_string(i));
    b.BeginNewMsg();
    b.SetSender(m.from);
    b.SetRecipient(m.to);
    b.SetSubject(m.subject);
    b.SetDateText(m.date);
    b.SetTimeText(m.time);
    b.AppendLine("Body");
    if (i > 1)
      b.SetReplyTo(i - 1);
    ASSERT_EQ(b.WriteNewMsg(), 0) << i;
    if (i > 1) {
      // SetFirstReply changes the current message, so the base must first be moved back to the
      // previous one and its header loaded. Otherwise RewriteHeader would alter the wrong message.
      b.SeekMsgFrom(i - 1);
      b.ReadMsgHeader();
      b.SetFirstReply(i);
      ASSERT_EQ(b.RewriteHeader(), 0) << i;
    }
  }
  TSquishBase& d = Open();
  d.SeekMsgFrom(250);
  ASSERT_EQ(d.GetMsgNumber(), 250);
  d.ReadMsgHeader();
  ASSERT_EQ(d.GetSubject(), "S250");
  d.DeleteCurrentMsg(false);

  TSquishBase& r = Open();
  // After the delete, numbers above 249 drop by one: S251 is now message 250. The subject keeps
  // the original number, which lets the links be checked against it.
  std::map<int, int32_t> number_of; // subject's number -> message number now
  for (r.SeekMsgFrom(1); r.SeekSucceeded(); r.SeekNextMsg()) {
    r.ReadMsgHeader();
    number_of[std::stoi(r.GetSubject().substr(1))] = r.GetMsgNumber();
  }
  ASSERT_EQ(number_of.size(), size_t(kCount - 1));
  for (auto [k, n] : number_of) {
    SCOPED_TRACE("S" + std::to_string(k));
    r.SeekMsgFrom(n);
    r.ReadMsgHeader();
    // Links to the deleted S250 must read as 0: S251 has no reply-to and S249 no first reply. S252
    // must give 250, the present number of S251. Both conditions keep the lookup to keys that
    // exist in the map.
    const int32_t to = k > 1 && k - 1 != 250 ? number_of[k - 1] : 0;
    const int32_t first = k < kCount && k + 1 != 250 ? number_of[k + 1] : 0;
    EXPECT_EQ(r.GetReplyTo(), to);
    EXPECT_EQ(r.GetFirstReply(), first);
  }
}

} // namespace
