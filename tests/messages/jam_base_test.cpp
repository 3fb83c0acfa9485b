// The JAM base on its own files: layout details, damaged bases, the lock the
// other JAM programs take, counters they read, and failures while storing.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/helpers/strings_and_dates.h"
#include "messages/jam_base.h"
#include "messages/msgbase_support.h"
#include "messages/open_base.h"
#include "support/tempdir.h"

namespace {
using namespace vel;
using veltest::StoreMsg;
using veltest::TestMsg;
namespace fs = std::filesystem;

class JamBase : public ::testing::Test {
protected:
  std::string Prefix() const { return dir_.file("echo"); }
  std::string File(const char* ext) const { return Prefix() + ext; }
  TJamBase& Open() {
    FreeMsgBase(base_);
    EXPECT_TRUE(OpenOrCreateMsgBaseById(base_, "J" + Prefix(), true, mkEchomail));
    if (!base_)
      throw std::runtime_error("not opened");
    return static_cast<TJamBase&>(*base_);
  }
  TJamBase& OpenWith(int n) {
    TJamBase& b = Open();
    for (int i = 1; i <= n; ++i) {
      TestMsg m;
      m.from = "From " + std::to_string(i);
      m.to = "All";
      m.subject = "S" + std::to_string(i);
      m.lines = {"Text " + std::to_string(i)};
      EXPECT_EQ(StoreMsg(b, m), 0);
    }
    return Open();
  }
  std::string Bytes(const char* ext) const { return veltest::TempDir::read(File(ext)); }
  void Put(const char* ext, const std::string& bytes) const {
    FILE* f = std::fopen(File(ext).c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  TJamBaseHeader BaseHeader() const {
    TJamBaseHeader h{};
    std::string b = Bytes(".jhr");
    std::memcpy(&h, b.data(), sizeof h);
    return h;
  }
  TJamIndexRec Index(int i) const {
    TJamIndexRec r{};
    std::memcpy(&r, Bytes(".jdx").data() + i * 8, 8);
    return r;
  }
  std::vector<int32_t> Walk(TMsgBase& b) {
    std::vector<int32_t> out;
    for (b.SeekMsgFrom(b.GetLowestNumber()); b.SeekSucceeded(); b.SeekNextMsg())
      out.push_back(b.GetMsgNumber());
    return out;
  }
  void TearDown() override { FreeMsgBase(base_); }

  // A base's path comes from an area's BASEPATH, a field of 80 characters.
  veltest::TempDir dir_{veltest::TempDir::ShortPath{}};
  TMsgBase* base_ = nullptr;
};

TEST_F(JamBase, OpenersAndIds) {
  TMsgBase* b = nullptr;
  EXPECT_FALSE(OpenMsgBaseById(b, "J" + Prefix(), true, mkLocal)) << "no base there";
  EXPECT_EQ(b, nullptr);
  EXPECT_TRUE(OpenOrCreateMsgBaseById(b, "j" + Prefix(), true, mkLocal)) << "letter upper-cased";
  for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"})
    EXPECT_TRUE(fs::exists(File(ext))) << ext;
  EXPECT_TRUE(CloseAndFreeMsgBase(b));
  EXPECT_FALSE(CloseAndFreeMsgBase(b));
  EXPECT_FALSE(CreateMsgBaseById(b, "X" + Prefix()));
  EXPECT_FALSE(CreateMsgBaseById(b, ""));

  fs::remove(File(".jdx"));
  TJamBase j;
  j.SetBasePath(Prefix());
  EXPECT_EQ(j.OpenBase(), 2) << "a missing index";
}

TEST_F(JamBase, HeaderFileWithoutSignatureIsNotOpened) {
  OpenWith(1);
  FreeMsgBase(base_);
  for (std::string bad : {std::string("JAMX"), std::string("XAM\0", 4), std::string("JA")}) {
    std::string jhr = Bytes(".jhr");
    Put(".jhr", bad + jhr.substr(std::min(bad.size(), size_t(4)) == 4 ? 4 : jhr.size()));
    TJamBase j;
    j.SetBasePath(Prefix());
    EXPECT_EQ(j.OpenBase(), jeBadHeader) << bad;
    TMsgBase* b = nullptr;
    EXPECT_FALSE(OpenMsgBaseById(b, "J" + Prefix(), true, mkLocal));
    Put(".jhr", jhr);
  }
}

TEST_F(JamBase, FirstNumberAboveOneAndGaps) {
  Open();
  FreeMsgBase(base_);
  std::string jhr = Bytes(".jhr");
  uint32_t base_num = 100;
  std::memcpy(jhr.data() + 20, &base_num, 4);
  Put(".jhr", jhr);
  TJamBase& b = OpenWith(5);
  EXPECT_EQ(Walk(b), (std::vector<int32_t>{100, 101, 102, 103, 104}));
  b.SeekMsgFrom(101);
  b.DeleteCurrentMsg(false);
  b.SeekMsgFrom(103);
  b.DeleteCurrentMsg(false);
  TJamBase& r = Open();
  EXPECT_EQ(r.GetMsgCount(), 3);
  EXPECT_EQ(Walk(r), (std::vector<int32_t>{100, 102, 104}));
  r.SeekMsgFrom(104);
  EXPECT_EQ(r.GetMsgOrdinal(), 3);
  r.SeekMsgFrom(50);
  EXPECT_TRUE(r.SeekSucceeded());
  EXPECT_EQ(r.GetMsgNumber(), 100) << "below every message: the lowest one";
  EXPECT_EQ(r.GetHighestJamNumber(), 104);
  TestMsg m;
  m.to = "x";
  EXPECT_EQ(StoreMsg(r, m), 0);
  EXPECT_EQ(r.GetHighestNumber(), 105);
}

TEST_F(JamBase, StepsBackPastALowestDeletedSinceTheCountEnd) {
  // The deletes do not recount: the lowest number still names message 1.
  TJamBase& b = OpenWith(3);
  ASSERT_EQ(b.GetLowestNumber(), 1);
  for (int32_t n : {1, 2}) {
    b.SeekMsgFrom(n);
    ASSERT_EQ(b.GetMsgNumber(), n);
    b.DeleteCurrentMsg(false);
  }
  b.SeekMsgFrom(3);
  ASSERT_EQ(b.GetMsgNumber(), 3);
  b.SeekPrevMsg();
  EXPECT_FALSE(b.SeekSucceeded());
  b.RefreshMsgList();
  EXPECT_EQ(Walk(b), (std::vector<int32_t>{3}));
}

TEST_F(JamBase, NumbersNearTheTopAreCountedWithoutOverflow) {
  // A first number the numbers of the base can still follow: it reads,
  // walks, searches and stores up to the last number there is room for.
  Open();
  FreeMsgBase(base_);
  std::string jhr = Bytes(".jhr");
  uint32_t base_num = INT32_MAX - 4;
  std::memcpy(jhr.data() + 20, &base_num, 4);
  Put(".jhr", jhr);
  TJamBase& b = OpenWith(2);
  const int32_t first = INT32_MAX - 4;
  EXPECT_EQ(Walk(b), (std::vector<int32_t>{first, first + 1}));
  EXPECT_EQ(b.GetHighestJamNumber(), first + 1);
  b.FirstMsgToUser("All", "");
  ASSERT_TRUE(b.MsgToUserFound());
  EXPECT_EQ(b.GetMsgNumber(), first);
  TestMsg m;
  m.to = "All";
  EXPECT_EQ(StoreMsg(b, m), 0);
  EXPECT_EQ(Walk(b), (std::vector<int32_t>{first, first + 1, first + 2}));
  EXPECT_NE(StoreMsg(b, m), 0) << "a number with no room to count past it";
  EXPECT_EQ(Open().GetMsgCount(), 3);

  // First numbers no base can have are a damaged base.
  for (uint32_t bad : {uint32_t(INT32_MAX) - 1, uint32_t(INT32_MAX), 0x80000000u, 0xFFFFFFF0u}) {
    FreeMsgBase(base_);
    std::memcpy(jhr.data() + 20, &bad, 4);
    Put(".jhr", jhr);
    TJamBase j;
    j.SetBasePath(Prefix());
    EXPECT_EQ(j.OpenBase(), jeBadHeader) << bad;
  }
}

TEST_F(JamBase, AScanReadsAndAStoreGoesToTheFilesThatWereRead) {
  // A base is read first and opened for writing at its first store: the
  // store goes into the same files, and not into files another program put
  // in their place meanwhile (they are not the base this one has read).
  TJamBase& b = OpenWith(2);
  b.FirstMsgToUser("Nobody", "");
  EXPECT_FALSE(b.MsgToUserFound());
  TestMsg m;
  m.to = "All";
  EXPECT_EQ(StoreMsg(b, m), 0);
  EXPECT_EQ(Open().GetMsgCount(), 3);

  TJamBase& r = Open();
  const std::string jhr = Bytes(".jhr");
  ASSERT_EQ(std::rename(File(".jhr").c_str(), (Prefix() + ".old").c_str()), 0);
  Put(".jhr", jhr);
  EXPECT_NE(StoreMsg(r, m), 0);
  EXPECT_EQ(Bytes(".jhr"), jhr) << "nothing written into the new file";
  EXPECT_EQ(Open().GetMsgCount(), 3);
}

TEST_F(JamBase, AMessageToNobodyIsNoEmptyIndexRecord) {
  // An empty recipient's CRC is FFFFFFFF, as in a removed index record;
  // only the header offset tells the two apart.
  TJamBase& b = Open();
  for (const char* to : {"All", "", "Ivan"}) {
    TestMsg m;
    m.to = to;
    m.subject = std::string("To ") + to;
    m.lines = {"Text"};
    ASSERT_EQ(StoreMsg(b, m), 0);
  }
  ASSERT_EQ(Index(1).ToCRC, 0xFFFFFFFFu);
  TJamBase& r = Open();
  EXPECT_EQ(r.GetMsgCount(), 3);
  EXPECT_EQ(Walk(r), (std::vector<int32_t>{1, 2, 3}));
  r.SeekMsgFrom(2);
  r.ReadMsgHeader();
  EXPECT_EQ(r.GetSubject(), "To ");
}

TEST_F(JamBase, CountersInTheBaseHeaderAreKept) {
  TJamBase& b = OpenWith(3);
  EXPECT_EQ(BaseHeader().ActiveMsgs, 3u);
  EXPECT_EQ(BaseHeader().ModCounter, 3u);
  b.SeekMsgFrom(2);
  b.DeleteCurrentMsg(true);
  EXPECT_EQ(BaseHeader().ActiveMsgs, 2u);
  EXPECT_EQ(BaseHeader().ModCounter, 4u);
  b.SeekMsgFrom(1);
  b.ReadMsgHeader();
  b.SetReceivedFlag(true);
  EXPECT_EQ(b.RewriteHeader(), 0);
  EXPECT_EQ(BaseHeader().ActiveMsgs, 2u);
  EXPECT_EQ(BaseHeader().ModCounter, 5u);
}

TEST_F(JamBase, RewriteHeaderInPlaceOrOnlyItsIndexRecord) {
  TJamBase& b = OpenWith(3);
  const std::string jdx_before = Bytes(".jdx");
  const size_t jhr_size = Bytes(".jhr").size();
  for (int round = 0; round < 3; ++round) {
    b.SeekMsgFrom(2);
    b.ReadMsgHeader();
    b.SetReceivedFlag(round != 1);
    ASSERT_EQ(b.RewriteHeader(), 0);
  }
  EXPECT_EQ(Bytes(".jhr").size(), jhr_size) << "same length: rewritten where it is";
  EXPECT_EQ(Bytes(".jdx"), jdx_before);

  b.SeekMsgFrom(2);
  b.ReadMsgHeader();
  b.SetSubject("A much longer subject than before");
  ASSERT_EQ(b.RewriteHeader(), 0);
  EXPECT_GT(Bytes(".jhr").size(), jhr_size);
  std::string jdx = Bytes(".jdx");
  EXPECT_EQ(jdx.substr(0, 8), jdx_before.substr(0, 8));
  EXPECT_EQ(jdx.substr(16), jdx_before.substr(16));
  EXPECT_EQ(size_t(Index(1).HdrOffset), jhr_size) << "record 2 points at the new copy";
  TJamBase& r = Open();
  r.SeekMsgFrom(2);
  r.ReadMsgHeader();
  EXPECT_EQ(r.GetSubject(), "A much longer subject than before");
  EXPECT_TRUE(r.GetReceivedFlag());
  EXPECT_EQ(r.GetSender(), "From 2");
}

// A header as another program may write it: the subfields given, the
// SubfieldLen given (which may lie).
std::string RawHeader(int32_t number, uint32_t offset, uint32_t txtlen,
                      const std::vector<std::pair<uint16_t, std::string>>& subs,
                      int64_t claimed_len = -1, int32_t fake_datlen = -1) {
  std::string sf;
  for (size_t i = 0; i < subs.size(); ++i) {
    uint16_t id[2] = {subs[i].first, 0};
    int32_t len =
        (i + 1 == subs.size() && fake_datlen >= 0) ? fake_datlen : int32_t(subs[i].second.size());
    sf.append(reinterpret_cast<char*>(id), 4);
    sf.append(reinterpret_cast<char*>(&len), 4);
    sf += subs[i].second;
  }
  TJamMsgHeader h{};
  h.MessageNumber = number;
  h.Offset = offset;
  h.TxtLen = txtlen;
  h.SubfieldLen = uint32_t(claimed_len >= 0 ? claimed_len : int64_t(sf.size()));
  return std::string(reinterpret_cast<char*>(&h), sizeof h) + sf;
}

TEST_F(JamBase, DamagedOrForeignHeaders) {
  Open();
  FreeMsgBase(base_);
  std::string jhr = Bytes(".jhr");
  std::string jdt = "Hello\r";
  std::string jdx;
  auto add = [&](const std::string& hdr, int32_t off_override = -1) {
    TJamIndexRec ix{0x12345678, off_override >= 0 ? off_override : int32_t(jhr.size())};
    jdx.append(reinterpret_cast<char*>(&ix), 8);
    jhr += hdr;
  };
  std::string long_kludge(4500, 'k');
  // 1: subfields of 4,5xx bytes: only those in the first 4096 are shown.
  add(RawHeader(1, 0, 6, {{2, "Long Sender"}, {6, "Subj"}, {2000, long_kludge}}));
  // 2: the last subfield claims more bytes than there are.
  add(RawHeader(2, 0, 6, {{2, "Cut Sender"}, {6, "Cut"}}, -1, 5000));
  // 3: an index record pointing past the header file.
  add("", 1 << 30);
  // 4: a text length past the end of the text file.
  add(RawHeader(4, 0, 999999, {{2, "Last"}}));
  Put(".jhr", jhr);
  Put(".jdt", jdt);
  Put(".jdx", jdx);

  TJamBase& b = Open();
  EXPECT_EQ(Walk(b), (std::vector<int32_t>{1, 2, 4})) << "the record past the end is skipped";
  EXPECT_EQ(b.GetMsgCount(), 3);
  b.SeekMsgFrom(1);
  b.ReadMsgHeader();
  EXPECT_EQ(b.GetSender(), "Long Sender");
  EXPECT_EQ(b.GetSubject(), "Subj");
  EXPECT_EQ(veltest::AllLines(b), (std::vector<std::string>{"Hello"}))
      << "the kludge beyond 4096 bytes is not shown";
  b.SetReceivedFlag(true);
  ASSERT_EQ(b.RewriteHeader(), 0);
  std::string after = Bytes(".jhr");
  EXPECT_NE(after.find(long_kludge), std::string::npos) << "a long subfield is never cut";

  b.SeekMsgFrom(2);
  b.ReadMsgHeader();
  EXPECT_EQ(b.GetSender(), "Cut Sender");
  EXPECT_EQ(b.GetSubject(), "") << "the overrunning subfield is dropped";

  b.SeekMsgFrom(4);
  b.ReadMsgHeader();
  EXPECT_EQ(veltest::AllLines(b), (std::vector<std::string>{"Hello"}));
}

TEST_F(JamBase, KludgesBecomeSubfields) {
  TJamBase& b = Open();
  TestMsg m;
  m.to = "All";
  m.subject = std::string(120, 's');
  m.kludges = {"PID: First", "PID: Second",      "Via one",
               "Via two",    "INTL 2:1/2 2:3/4", "MSGID: 2:5020/100 abcd"};
  ASSERT_EQ(StoreMsg(b, m), 0);
  b.SeekMsgFrom(b.GetLowestNumber());
  b.ReadMsgHeader();
  EXPECT_EQ(b.GetSubject(), std::string(100, 's'));
  std::vector<std::string> lines = veltest::AllLines(b);
  std::vector<std::string> ctl(lines.begin(), lines.begin() + 4);
  EXPECT_EQ(ctl, (std::vector<std::string>{"\x01PID: Second", "\x01Via one", "\x01Via two",
                                           "\x01MSGID: 2:5020/100 abcd"}));
  TFidoAddress a{};
  b.GetOrigAddr(a);
  EXPECT_EQ(a, (TFidoAddress{2, 5020, 100, 0})) << "from the MSGID";
}

TEST_F(JamBase, LongTextSpillsIntoAPrivateTemporaryFile) {
  veltest::TempDir tmp;
  std::string old_tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  TJamBase& b = Open();
  b.BeginNewMsg();
  b.SetRecipient("All");
  std::string text(40000, 'x');
  for (size_t i = 0; i < text.size(); i += 50)
    text[i] = '\r';
  b.AppendText(text);
  int dirs = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    EXPECT_EQ(fs::status(e).permissions() & fs::perms::others_all, fs::perms::none);
    ++dirs;
  }
  EXPECT_EQ(dirs, 1) << "one private directory while the text is collected";
  ASSERT_EQ(b.WriteNewMsg(), 0);
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "the spill file is gone";
  EXPECT_EQ(Bytes(".jdt"), text + "\r\n");
  if (old_tmp.empty())
    unsetenv("TMPDIR");
  else
    setenv("TMPDIR", old_tmp.c_str(), 1);
}

TEST_F(JamBase, LastReadRecordsHoldTheKeyTwice) {
  TJamBase& b = OpenWith(1);
  b.SetLastReadNum(0x1234, 7);
  b.SetLastReadNum(0x1234, 9);
  std::string jlr = Bytes(".jlr");
  ASSERT_EQ(jlr.size(), 16u);
  TJamLastRead r{};
  std::memcpy(&r, jlr.data(), 16);
  EXPECT_EQ(r.UserCRC, 0x1234u);
  EXPECT_EQ(r.UserID, 0x1234u);
  EXPECT_EQ(r.LastReadMsg, 9);
  EXPECT_EQ(r.HighReadMsg, 9);
}

TEST_F(JamBase, WritersTakeTheLockOtherProgramsTake) {
  TJamBase& b = OpenWith(1);
  auto held_by_other = [&] {
    // A lock is seen only from another process, as a tosser would see it.
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(File(".jhr").c_str(), O_RDWR);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 0;
      fl.l_len = 1;
      fcntl(fd, F_GETLK, &fl);
      _exit(fl.l_type == F_UNLCK ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WEXITSTATUS(status) == 1;
  };
  EXPECT_FALSE(held_by_other());
  ASSERT_TRUE(b.LockBase());
  EXPECT_TRUE(held_by_other());
  b.UnlockBase();
  EXPECT_FALSE(held_by_other());

  // Another writer between our moves: the next message gets the next number
  // and the counts stay right.
  TMsgBase* other = nullptr;
  ASSERT_TRUE(OpenMsgBaseById(other, "J" + Prefix(), true, mkEchomail));
  TestMsg m;
  m.to = "All";
  EXPECT_EQ(StoreMsg(*other, m), 0);
  FreeMsgBase(other);
  EXPECT_EQ(StoreMsg(b, m), 0);
  EXPECT_EQ(b.GetHighestJamNumber(), 3);
  EXPECT_EQ(BaseHeader().ActiveMsgs, 3u);
  EXPECT_EQ(Open().GetMsgCount(), 3);
}

TEST_F(JamBase, FailedStoreLeavesTheBaseAsItWas) {
  TJamBase& b = OpenWith(2);
  const std::string jhr = Bytes(".jhr"), jdt = Bytes(".jdt"), jdx = Bytes(".jdx");
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  lim.rlim_cur = 20000;
  setrlimit(RLIMIT_FSIZE, &lim);
  TestMsg m;
  m.to = "All";
  m.lines.assign(1000, std::string(60, 'z'));
  uint16_t err = StoreMsg(b, m);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  EXPECT_NE(err, 0) << "the failure is reported";
  EXPECT_EQ(b.GetMsgCount(), 2);
  EXPECT_EQ(Bytes(".jdt"), jdt);
  EXPECT_EQ(Bytes(".jdx"), jdx);
  EXPECT_EQ(Bytes(".jhr"), jhr);
  m.lines = {"fits"};
  EXPECT_EQ(StoreMsg(b, m), 0);
  EXPECT_EQ(Walk(Open()), (std::vector<int32_t>{1, 2, 3}));
}

// What another program stores while the base is open lies past the sizes
// measured at opening: the index and the headers are measured again when a
// number or an offset points past them.
TEST_F(JamBase, BaseGrownByAnotherWriterWhileOpen) {
  TJamBase& b = OpenWith(3);
  ASSERT_EQ(b.GetMsgCount(), 3);
  // A second reader opened before the store and not yet counted.
  TMsgBase* early = nullptr;
  ASSERT_TRUE(OpenMsgBaseById(early, "J" + Prefix(), true, mkEchomail));
  TMsgBase* other = nullptr;
  ASSERT_TRUE(OpenMsgBaseById(other, "J" + Prefix(), true, mkEchomail));
  TestMsg m;
  m.from = "Late Writer";
  m.to = "Late Reader";
  m.subject = std::string(90, 's');
  m.kludges = {"MSGID: 2:5020/1 12345678", "PATH: " + std::string(900, 'p')};
  m.lines = {"late text"};
  EXPECT_EQ(StoreMsg(*other, m), 0);
  EXPECT_EQ(StoreMsg(*other, m), 0);
  FreeMsgBase(other);

  auto found = [](TMsgBase& r) {
    std::vector<std::string> out;
    for (r.FirstMsgToUser("late reader", ""); r.MsgToUserFound(); r.NextMsgToUser()) {
      r.ReadMsgHeader();
      out.push_back(std::to_string(r.GetMsgNumber()) + " " + r.GetSender());
    }
    return out;
  };
  // Counted before the store: the new messages are found, but lie above the
  // highest number of that count until the base is counted again.
  EXPECT_EQ(found(b), (std::vector<std::string>{"4 ", "5 "}));
  EXPECT_EQ(found(*early), (std::vector<std::string>{"4 Late Writer", "5 Late Writer"}))
      << "headers past the size known at opening";
  EXPECT_EQ(early->GetMsgCount(), 5);
  FreeMsgBase(early);

  EXPECT_EQ(b.GetHighestJamNumber(), 5);
  b.RefreshMsgList();
  EXPECT_EQ(b.GetMsgCount(), 5);
  EXPECT_EQ(Walk(b), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  b.SeekMsgFrom(5);
  b.ReadMsgHeader();
  EXPECT_EQ(b.GetRecipient(), "Late Reader");
  EXPECT_EQ(b.GetSubject(), m.subject);
  EXPECT_EQ(veltest::AllLines(b, 200),
            (std::vector<std::string>{"\x01MSGID: 2:5020/1 12345678",
                                      "\x01PATH: " + std::string(900, 'p'), "late text"}));
}

// Bases made by different programs share a directory: one with lower-case
// names and one with the upper-case names the system gives them, opened in
// turn, each from its own files whichever was opened before it.
TEST_F(JamBase, BasesOfBothCasesInOneDirectory) {
  OpenWith(2);
  FreeMsgBase(base_);
  const std::string upper = dir_.file("upper"), lower = dir_.file("lower");
  for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"}) {
    fs::copy_file(File(ext), lower + ext);
    fs::rename(File(ext), upper + UpCaseStr(ext));
  }
  TestMsg m;
  m.to = "Upper Only";
  {
    TMsgBase* b = nullptr;
    ASSERT_TRUE(OpenMsgBaseById(b, "J" + upper, true, mkEchomail));
    ASSERT_EQ(StoreMsg(*b, m), 0);
    CloseAndFreeMsgBase(b);
  }
  for (const std::string& first : {lower, upper, lower, upper}) {
    for (const std::string& path : {first, first == lower ? upper : lower}) {
      TMsgBase* b = nullptr;
      ASSERT_TRUE(OpenMsgBaseById(b, "J" + path, true, mkEchomail)) << path;
      EXPECT_EQ(b->GetMsgCount(), path == upper ? 3 : 2) << path;
      b->FirstMsgToUser("upper only", "");
      EXPECT_EQ(b->MsgToUserFound(), path == upper) << path;
      CloseAndFreeMsgBase(b);
    }
  }
  for (const char* ext : {".jhr", ".jdt", ".jdx"})
    EXPECT_FALSE(fs::exists(upper + ext)) << "nothing made in the other case";
}

// A scan opens only the bases whose index names the caller.  What the index
// alone says must never pass by a message that a search of the opened base
// finds: whatever case the files have, whichever base of the directory was
// looked at before, however long the index is.
TEST_F(JamBase, TheIndexAloneNeverPassesByMailTheSearchFinds) {
  struct Case {
    const char* what;
    std::vector<std::string> to; // the recipients, in order
    bool upper;                  // the files have upper-case names
    bool no_index;               // the index is gone
    bool may;                    // what the index alone says
  } cases[] = {
      {"to the name, in another case", {"All", "mAIL reader"}, false, false, true},
      {"to the alias", {"All", "Reader"}, false, false, true},
      {"to others only", {"All", "Other"}, false, false, false},
      {"no message", {}, false, false, false},
      {"upper-case files after lower-case ones", {"All", "Mail Reader"}, true, false, true},
      {"upper-case files, to others", {"All"}, true, false, false},
      {"upper-case files, to the alias", {"Reader"}, true, false, true},
      {"lower-case files after upper-case ones", {"Mail Reader"}, false, false, true},
      {"no index", {"Mail Reader"}, false, true, false},
      {"the only one past the first piece of the index", {}, false, false, true},
  };
  cases[std::size(cases) - 1].to.assign(TJamBase::kIndexWindow + 40, "All");
  cases[std::size(cases) - 1].to.push_back("Mail Reader");
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    const std::string path = dir_.file("b" + std::to_string(paths.size()));
    paths.push_back(path);
    TMsgBase* w = nullptr;
    ASSERT_TRUE(OpenOrCreateMsgBaseById(w, "J" + path, false, mkEchomail)) << c.what;
    TestMsg m;
    for (const std::string& to : c.to) {
      m.to = to;
      ASSERT_EQ(StoreMsg(*w, m), 0) << c.what;
    }
    CloseAndFreeMsgBase(w);
    for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"})
      if (c.upper)
        fs::rename(path + ext, path + UpCaseStr(ext));
    if (c.no_index)
      fs::remove(path + ".jdx");
  }
  // Forward and back, so that each base follows one of the other case.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t k = 0; k < paths.size(); ++k) {
      const size_t i = pass == 0 ? k : paths.size() - 1 - k;
      const Case& c = cases[i];
      const std::string id = "J" + paths[i];
      const bool may = MsgBaseMayHoldMailTo(id, "Mail Reader", "Reader");
      EXPECT_EQ(may, c.may) << c.what;
      TMsgBase* b = nullptr;
      bool found = false;
      if (OpenMsgBaseById(b, id, true, mkEchomail)) {
        b->FirstMsgToUser("Mail Reader", "Reader");
        found = b->MsgToUserFound();
        CloseAndFreeMsgBase(b);
      }
      EXPECT_TRUE(may || !found) << c.what << ": mail passed by";
      EXPECT_EQ(found, c.may) << c.what;
    }
  }
}

// The count asked for at opening is made only when something needs it; a
// to-user search before it must leave the base exactly as one made after a
// count: the same messages found, the same message and header current, the
// same counts.
TEST_F(JamBase, ToUserSearchBeforeTheCountMatchesOneAfterIt) {
  struct Case {
    const char* what;
    std::vector<std::string> to; // recipient of each message, in order
    std::vector<int> deleted;    // message numbers deleted afterwards
    std::vector<int> read;       // message numbers marked received
  } cases[] = {
      {"hits among others", {"All", "Me", "All", "me", "Other"}, {}, {}},
      {"lowest messages deleted", {"Me", "All", "Me", "All"}, {1, 2}, {}},
      {"every message deleted", {"Me", "All"}, {1, 2}, {}},
      {"hits already read", {"Me", "Me", "All"}, {}, {1}},
      {"no hit", {"All", "Other"}, {}, {}},
  };
  for (const Case& c : cases) {
    FreeMsgBase(base_);
    for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"})
      fs::remove(File(ext));
    TJamBase& w = Open();
    for (const std::string& to : c.to) {
      TestMsg m;
      m.from = "From " + to;
      m.to = to;
      m.subject = "For " + to;
      ASSERT_EQ(StoreMsg(w, m), 0) << c.what;
    }
    for (int n : c.read) {
      w.SeekMsgFrom(n);
      w.ReadMsgHeader();
      w.SetReceivedFlag(true);
      ASSERT_EQ(w.RewriteHeader(), 0) << c.what;
    }
    for (int n : c.deleted) {
      w.SeekMsgFrom(n);
      w.DeleteCurrentMsg(false);
    }
    FreeMsgBase(base_);

    auto scan = [&](bool count_first) {
      TMsgBase* b = nullptr;
      EXPECT_TRUE(OpenMsgBaseById(b, "J" + Prefix(), true, mkEchomail));
      std::vector<std::string> seen;
      if (count_first)
        seen.push_back("count " + std::to_string(b->GetMsgCount()));
      for (b->FirstMsgToUser("ME", "Other"); b->MsgToUserFound(); b->NextMsgToUser()) {
        // What the caller changed since the search is read again.
        b->SetSubject("scribble");
        b->ReadMsgHeader();
        EXPECT_NE(b->GetSubject(), "scribble") << c.what;
        seen.push_back(std::to_string(b->GetMsgNumber()) + " " + b->GetRecipient() + " " +
                       b->GetSubject());
      }
      seen.push_back("after " + b->GetSender() + " " + b->GetSubject());
      seen.push_back("at " + std::to_string(b->GetMsgNumber()) + " ok " +
                     std::to_string(b->SeekSucceeded()));
      seen.push_back("counts " + std::to_string(b->GetMsgCount()) + " " +
                     std::to_string(b->GetLowestNumber()) + " " +
                     std::to_string(b->GetHighestNumber()));
      CloseAndFreeMsgBase(b);
      if (count_first)
        seen.erase(seen.begin());
      return seen;
    };
    EXPECT_EQ(scan(false), scan(true)) << c.what;
  }
}

} // namespace

// A walk through the whole base that reads ahead (a QWK packet) takes its
// headers, attributes and texts from large blocks; it must see every message
// as a plain walk sees it: the same numbers, header fields and lines, over
// block boundaries, long subfields, deleted messages, lines the width wraps
// and texts cut short by another program.
TEST_F(JamBase, AWalkThatReadsAheadSeesWhatAPlainWalkSees) {
  TJamBase& w = Open();
  for (int i = 1; i <= 400; ++i) {
    TestMsg m;
    m.from = "From " + std::to_string(i);
    m.to = i % 7 == 0 ? "Someone" : "All";
    m.subject = "Subject " + std::to_string(i);
    m.kludges = {"MSGID: 2:5020/" + std::to_string(i) + " 0000abcd"};
    if (i % 50 == 3) // subfields past the first 1 KB of the header read
      m.kludges.push_back("PATH: " + std::string(size_t(1500 + i), 'p'));
    m.lines = {"Short line " + std::to_string(i),
               std::string(79, 'x'), // one short of the width
               std::string(80, 'y'), // the width itself, then a blank line
               "a line of several words that runs on past the width of eighty characters "
               "and wraps at a blank",
               " a leading blank",
               "with\na line feed",
               std::string("with a\0zero", 11),
               "",
               "\x01"
               "CONTROL: " +
                   std::string(120, 'c')};
    ASSERT_EQ(StoreMsg(w, m), 0);
  }
  for (int n : {2, 64, 65, 399}) {
    w.SeekMsgFrom(n);
    w.DeleteCurrentMsg(false);
  }
  FreeMsgBase(base_);

  auto walk = [&](TMsgBase& b, bool ahead) {
    std::vector<std::string> out;
    b.ReadAhead(ahead);
    for (bool ok = MsgSeekAtOrAfter(b, 1); ok && b.SeekSucceeded(); b.SeekNextMsg()) {
      b.ReadMsgHeader();
      std::string m = std::to_string(b.GetMsgNumber()) + "|" + b.GetSender() + "|" +
                      b.GetRecipient() + "|" + b.GetSubject() + "|" + b.GetDateText() + "|" +
                      b.GetTimeText() + "|" + std::to_string(b.GetPrivateFlag());
      for (const std::string& l : veltest::AllLines(b, 80))
        m += "\n" + l;
      out.push_back(m);
    }
    b.ReadAhead(false);
    return out;
  };
  TMsgBase* plain = nullptr;
  TMsgBase* ahead = nullptr;
  ASSERT_TRUE(OpenMsgBaseById(plain, "J" + Prefix(), true, mkEchomail));
  ASSERT_TRUE(OpenMsgBaseById(ahead, "J" + Prefix(), true, mkEchomail));
  const std::vector<std::string> seen = walk(*plain, false);
  ASSERT_EQ(seen.size(), 396u);
  EXPECT_NE(seen[0].find("\nwitha line feed\nwith azero\n"), std::string::npos) << seen[0];
  EXPECT_EQ(walk(*ahead, true), seen);

  // Another program cuts the text file in the middle of a text: both walks
  // end that text where the file ends, and every later text is empty.
  const auto jdt = fs::file_size(File(".jdt"));
  fs::resize_file(File(".jdt"), jdt / 2 + 17);
  FreeMsgBase(plain);
  ASSERT_TRUE(OpenMsgBaseById(plain, "J" + Prefix(), true, mkEchomail));
  const std::vector<std::string> cut = walk(*plain, false);
  EXPECT_NE(cut, seen);
  EXPECT_EQ(walk(*ahead, true), cut);
  FreeMsgBase(plain);
  FreeMsgBase(ahead);
}
