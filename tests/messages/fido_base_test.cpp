// The Fido *.MSG base against message files laid out by the fixture writer:
// numbering from the directory, the three date layouts, fields with stray
// bytes, netmail control lines and the default zone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "messages/base_fixtures.h"
#include "messages/fido_base.h"
#include "messages/msgbase_support.h"
#include "support/tempdir.h"

namespace {
using namespace vel;

class Fido : public ::testing::Test {
protected:
  TFidoBase& Open(TMailKind kind = mkNetmail) {
    base_.reset(new TFidoBase);
    base_->SetBasePath(dir_.path().string());
    EXPECT_EQ(base_->OpenBase(), 0);
    base_->RefreshMsgList();
    base_->SetMailKind(kind);
    return *base_;
  }
  void Put(const std::string& name, const std::string& date = "14 Mar 24  10:15:00") {
    dir_.write(name, fixture::FidoMsg("Ivan", "Sysop", name, date, "Text\r"));
  }
  // A base's path comes from an area's BASEPATH, a field of 80 characters.
  veltest::TempDir dir_{veltest::TempDir::ShortPath{}};
  std::unique_ptr<TFidoBase> base_;
};

TEST_F(Fido, DateLayouts) {
  struct Case {
    const char* field;
    const char* date;
    const char* time;
  } cases[] = {
      {"14 Mar 24  10:15:00", "03-14-24", "10:15"}, // two blanks
      {"14 Mar 24 10:15:00", "03-14-24", "10:15"},  // one blank
      {"Thu 14 Mar 24 10:15", "03-14-24", "10:15"}, // weekday first
      {" 4 Jan 99  09:05:00", "01-04-99", "09:05"}, // one-digit day
      {"14-03-2024 10:15", "03-14-24", "10:15"},    // dashes, four-digit year
      {"Xyz99 bad", "09-06-89", "19:76"},           // no known layout
      {"14 Foo 24  10:15:00", "09-06-89", "19:76"}, // no such month
  };
  int n = 1;
  for (const auto& c : cases)
    Put(std::to_string(n++) + ".msg", c.field);
  TFidoBase& b = Open();
  n = 1;
  for (const auto& c : cases) {
    b.SeekMsgFrom(n++);
    b.ReadMsgHeader();
    EXPECT_EQ(b.GetDateText(), c.date) << c.field;
    EXPECT_EQ(b.GetTimeText(), c.time) << c.field;
  }
}

TEST_F(Fido, NumbersFromTheDirectory) {
  for (const char* name : {"1.MSG", "3.MSG", "7.msg", "notes.msg", "5.txt"})
    Put(name);
  TFidoBase& b = Open();
  std::vector<int32_t> nums;
  for (int32_t i = 1; i <= b.NumberList.Count; ++i)
    nums.push_back(b.ListNumberAt(i));
  EXPECT_EQ(nums, (std::vector<int32_t>{1, 3, 7}));
  b.SeekMsgFrom(4);
  EXPECT_EQ(b.GetMsgNumber(), 7);
  b.SeekMsgFrom(8);
  EXPECT_FALSE(b.SeekSucceeded());
  EXPECT_EQ(b.GetMsgNumber(), 7);

  // A number is free only when no file of it exists in any case.
  Put("8.MSG");
  veltest::TestMsg m;
  m.lines = {"new"};
  ASSERT_EQ(veltest::StoreMsg(b, m), 0);
  EXPECT_EQ(b.GetMsgNumber(), 9);
  EXPECT_FALSE(veltest::TempDir::read(dir_.file("9.msg")).empty());
  EXPECT_EQ(veltest::TempDir::read(dir_.file("8.MSG")),
            fixture::FidoMsg("Ivan", "Sysop", "8.MSG", "14 Mar 24  10:15:00", "Text\r"))
      << "the other writer's message is untouched";
}

TEST_F(Fido, StrayBytesAfterTheTerminator) {
  std::string msg = fixture::FidoMsg("Ivan", "Sysop", "Hello", "14 Mar 24  10:15:00", "Text\r");
  for (size_t at : {5u, 36u + 6u, 72u + 6u})
    for (size_t i = at; i < at + 10; ++i)
      msg[i] = 'Z';
  dir_.write("2.msg", msg);
  TFidoBase& b = Open();
  b.SeekMsgFrom(1);
  b.ReadMsgHeader();
  EXPECT_EQ(b.GetSender(), "Ivan");
  EXPECT_EQ(b.GetRecipient(), "Sysop");
  EXPECT_EQ(b.GetSubject(), "Hello");
}

TEST_F(Fido, NetmailControlLinesAndZones) {
  TFidoBase& b = Open(mkNetmail);
  b.BeginNewMsg();
  b.SetDestAddr({2, 5020, 1, 0});
  b.SetOrigAddr({2, 5020, 100, 3});
  b.AppendLine("Hi");
  ASSERT_EQ(b.WriteNewMsg(), 0);
  EXPECT_EQ(b.GetMsgNumber(), 2) << "1.msg is left to the tossers' high-water mark";
  TFidoBase& e = Open(mkEchomail);
  e.BeginNewMsg();
  e.SetDestAddr({2, 5020, 1, 0});
  e.SetOrigAddr({2, 5020, 100, 3});
  e.AppendLine("Hi");
  ASSERT_EQ(e.WriteNewMsg(), 0);

  TFidoBase& r = Open();
  r.SeekMsgFrom(1);
  r.ReadMsgHeader();
  EXPECT_EQ(veltest::AllLines(r), (std::vector<std::string>{"\x01"
                                                            "FMPT 3",
                                                            "\x01INTL 2:5020/1 2:5020/100", "Hi"}));
  TFidoAddress a{};
  r.GetOrigAddr(a);
  EXPECT_EQ(a, (TFidoAddress{2, 5020, 100, 3}));
  r.SeekMsgFrom(3);
  r.ReadMsgHeader();
  EXPECT_EQ(veltest::AllLines(r), (std::vector<std::string>{"Hi"}));

  // Without INTL the zone is the area's own.
  r.SetFidoDefaultZone(3);
  r.ReadMsgHeader();
  r.GetDestAddr(a);
  EXPECT_EQ(a, (TFidoAddress{3, 5020, 1, 0}));
}

TEST_F(Fido, FlagChangeWrittenAtOnceAndLastRead) {
  Put("1.msg");
  TFidoBase& b = Open();
  b.SeekMsgFrom(1);
  b.ReadMsgHeader();
  b.SetReceivedFlag(true);
  EXPECT_EQ(veltest::TempDir::read(dir_.file("1.msg"))[186], 4);
  dir_.write("LastRead", std::string(4, '\0'));
  EXPECT_EQ(b.GetLastReadNum(5), 0);
  b.SetLastReadNum(5, 1);
  EXPECT_EQ(veltest::TempDir::read(dir_.file("LastRead")).size(), 12u);
  EXPECT_EQ(b.GetLastReadNum(5), 1);
}

} // namespace

namespace {

// A node killed during a save leaves its temporary file behind; the next
// open or store of the area removes it, and nothing else: not the file of
// a save in progress on another line (it is held), not a message, not a
// file of another name.
TEST_F(Fido, TemporariesOfAKilledSaveGoAtTheNextOpenOrStore) {
  Put("2.msg");
  namespace fs = std::filesystem;
  const std::string left = fixture::FidoMsg("Ivan", "Sysop", "left", "14 Mar 24  10:15:00", "x\r");
  dir_.write("00005345", left);
  const std::string held = dir_.write("0000ABCD", left);
  const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const char* others[] = {"DEADBEEF", "0000abcd", "00005345.txt", "0000534", "notes"};
  for (const char* o : others)
    dir_.write(o, "keep");
  Open();
  EXPECT_FALSE(fs::exists(dir_.file("00005345")));
  EXPECT_TRUE(fs::exists(held)) << "a save in progress keeps its file";
  for (const char* o : others)
    EXPECT_TRUE(fs::exists(dir_.file(o))) << o;
  EXPECT_EQ(base_->GetHighestNumber(), 2);

  dir_.write("0000BEEF", left);
  veltest::TestMsg m;
  m.from = "Writer";
  m.to = "Sysop";
  m.subject = "After";
  m.lines = {"Text"};
  ASSERT_EQ(veltest::StoreMsg(*base_, m), 0);
  EXPECT_FALSE(fs::exists(dir_.file("0000BEEF")));
  EXPECT_TRUE(fs::exists(held));
  ::close(holder);
  Open();
  EXPECT_FALSE(fs::exists(held)) << "its node is gone";
  EXPECT_TRUE(fs::exists(dir_.file("2.msg")));
  EXPECT_TRUE(fs::exists(dir_.file("3.msg")));
}

TEST_F(Fido, TwoWritersAtOnceNeverReplaceEachOthersMessages) {
  // Two processes post into one directory at the same time, each choosing
  // numbers from what it has seen; a number both choose goes to the first
  // to put its file in place, and the other takes the next.
  constexpr int kEach = 150;
  const std::string path = dir_.path().string();
  std::vector<pid_t> pids;
  for (int w = 0; w < 2; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      TFidoBase b;
      b.SetBasePath(path);
      if (b.OpenBase() != 0)
        _exit(2);
      b.SetMailKind(mkNetmail);
      for (int i = 0; i < kEach; ++i) {
        veltest::TestMsg m;
        m.from = "Writer " + std::to_string(w);
        m.to = "Sysop";
        m.subject = std::to_string(w) + "/" + std::to_string(i);
        m.lines = {"Text"};
        if (veltest::StoreMsg(b, m) != 0)
          _exit(1);
        b.OpenBase();
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  TFidoBase& r = Open();
  std::set<std::string> subjects;
  for (r.SeekMsgFrom(1); r.SeekSucceeded(); r.SeekNextMsg()) {
    r.ReadMsgHeader();
    subjects.insert(r.GetSubject());
  }
  EXPECT_EQ(subjects.size(), size_t(2 * kEach)) << "messages replaced by the other writer";
}

} // namespace
