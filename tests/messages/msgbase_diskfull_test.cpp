// A post that runs out of room half way (a file-size limit set in a forked
// child, as a full disk stops writes) is reported as failed, and every format
// leaves its base openable with the old messages whole and room for the next.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "messages/msgbase_support.h"
#include "messages/open_base.h"
#include "support/tempdir.h"

namespace {
using namespace vel;

struct Format {
  const char* name;
  std::string (*id)(const std::string& dir);
};
const Format kFormats[] = {
    {"Jam", [](const std::string& d) { return "J" + d + "/area"; }},
    {"Squish", [](const std::string& d) { return "S" + d + "/area"; }},
    {"Hudson", [](const std::string& d) { return "H003" + d + "/hudson"; }},
    {"Fido", [](const std::string& d) { return "F" + d + "/netmail"; }},
};

veltest::TestMsg Msg(int i, size_t text_len) {
  veltest::TestMsg m;
  m.from = "Ivan";
  m.to = "All";
  m.subject = "Subject " + std::to_string(i);
  for (size_t n = 0; n < text_len; n += 60)
    m.lines.push_back(std::string(59, char('a' + i % 26)));
  return m;
}

std::vector<std::string> Subjects(TMsgBase& b) {
  std::vector<std::string> out;
  for (b.SeekMsgFrom(b.GetLowestNumber()); b.SeekSucceeded(); b.SeekNextMsg()) {
    b.ReadMsgHeader();
    out.push_back(b.GetSubject());
    if (out.size() > 100)
      break;
  }
  return out;
}

class DiskFull : public ::testing::TestWithParam<Format> {};

TEST_P(DiskFull, FailedPostLeavesTheBaseWhole) {
  // A base's path comes from an area's BASEPATH, a field of 80 characters.
  veltest::TempDir dir{veltest::TempDir::ShortPath{}};
  const std::string id = GetParam().id(dir.path().string());
  TMsgBase* b = nullptr;
  ASSERT_TRUE(OpenOrCreateMsgBaseById(b, id, true, mkEchomail));
  for (int i = 1; i <= 3; ++i)
    ASSERT_EQ(veltest::StoreMsg(*b, Msg(i, 300)), 0);
  FreeMsgBase(b);
  uintmax_t largest = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
    if (e.is_regular_file())
      largest = std::max(largest, e.file_size());

  pid_t pid = fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{rlim_t(largest + 2000), rlim_t(largest + 2000)};
    setrlimit(RLIMIT_FSIZE, &lim);
    TMsgBase* c = nullptr;
    if (!OpenMsgBaseById(c, id, true, mkEchomail))
      _exit(3);
    uint16_t e = veltest::StoreMsg(*c, Msg(4, 20000));
    FreeMsgBase(c);
    _exit(e != 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed post is reported (1: reported as stored)";

  ASSERT_TRUE(OpenMsgBaseById(b, id, true, mkEchomail)) << "the base still opens";
  EXPECT_EQ(b->GetMsgCount(), 3);
  EXPECT_EQ(Subjects(*b), (std::vector<std::string>{"Subject 1", "Subject 2", "Subject 3"}));
  ASSERT_EQ(veltest::StoreMsg(*b, Msg(5, 300)), 0);
  FreeMsgBase(b);
  ASSERT_TRUE(OpenMsgBaseById(b, id, true, mkEchomail));
  EXPECT_EQ(Subjects(*b),
            (std::vector<std::string>{"Subject 1", "Subject 2", "Subject 3", "Subject 5"}));
  b->SeekMsgFrom(b->GetHighestNumber());
  b->ReadMsgHeader();
  EXPECT_EQ(veltest::VisibleLines(*b), Msg(5, 300).lines);
  FreeMsgBase(b);
  // No temporary file is left behind: eight hexadecimal digits and nothing else.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    std::string n = e.path().filename().string();
    EXPECT_FALSE(n.size() == 8 && n.find_first_not_of("0123456789ABCDEF") == std::string::npos)
        << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, DiskFull, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
