// The sample system as its sysop first meets it: a local session of a real
// veltrin in tmux (tests/session/sample_walk.py), every menu walked; then
// the records and the log that the calls left.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/user_base.h"
#include "session/sample_support.h"

namespace {

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
    ++n;
  return n;
}

bool HaveTmux() { return std::system("command -v tmux > /dev/null 2>&1") == 0; }

TEST(SampleWalk, TheSysopsFirstCallsReadRight) {
  if (!HaveTmux()) {
    if (std::getenv("VELTRIN_REQUIRE_PEERS") != nullptr)
      FAIL() << "tmux is needed";
    GTEST_SKIP() << "no tmux";
  }
  veltest::SampleCopy sys(veltest::TCtlKeys{{"LOGEVENTS", "+!#@*:~%&"}});
  std::string transcript;
  // A sanitized program reports what a call leaves allocated (a program
  // built without the sanitizers ignores the setting).
  const std::string reports = sys.file("leaks");
  ASSERT_EQ(sys.Drive("sample_walk.py", "", transcript, 240,
                      "ASAN_OPTIONS=detect_leaks=1:log_path=" + reports),
            0)
      << veltest::DriverVerdict(transcript) << transcript << sys.log();
  for (const auto& e : std::filesystem::directory_iterator(sys.root()))
    EXPECT_NE(e.path().filename().string().rfind("leaks", 0), 0u)
        << veltest::TempDir::read(e.path().string());

  // The sysop registered with the sysop's level and flag.
  vel::TUserRec sysop{};
  std::ifstream in(sys.file("users.vel"), std::ios::binary);
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(&sysop), sizeof sysop));
  EXPECT_EQ(sysop.Name.str(), "Sample Sysop");
  EXPECT_EQ(+sysop.Security, 100);
  EXPECT_EQ(sysop.Flags.str(), "Z");
  EXPECT_EQ(+sysop.UserNumber, 1);
  EXPECT_EQ(sysop.Location.str(), "Springfield" + std::string(39, 'x'));

  const std::string log = sys.log();
  // Files by the names they have on disk, areas by their names.
  EXPECT_NE(log.find("Showing file " + sys.root() + "/txt/msgs.avt\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Listing file area General files\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Screen file cannot be opened"), std::string::npos) << log;
  // One exit, one line for it, for each call; the refused logon is no log-off.
  EXPECT_EQ(Count(log, "fNormExit begin..."), 2) << log;
  EXPECT_EQ(Count(log, "Sample Sysop logged off after"), 1) << log;
  EXPECT_EQ(Count(log, "Sample Sysop left without logging on"), 1) << log;
  EXPECT_EQ(log.find("Finger is not present yet"), std::string::npos);
  // Hooks that are installed are not reported missing.
  EXPECT_EQ(log.find("The prompt hooks are not present yet"), std::string::npos) << log;
  EXPECT_FALSE(veltest::TempDir::read(sys.file("users.vel")).find("secret1") != std::string::npos);

  // The other lines hear of the sysop's logon, as a logon, and of the
  // log-off; not of the call whose passwords were refused.
  const std::string trc = veltest::TempDir::read(sys.file("trc.log"));
  EXPECT_NE(trc.find("** Sample Sysop from line 1 has logged on."), std::string::npos) << trc;
  EXPECT_EQ(Count(trc, "has left the board."), 1) << trc;
  EXPECT_EQ(trc.find("You are in the conference"), std::string::npos) << trc;
}

} // namespace
