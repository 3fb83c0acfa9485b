// The sound and link stand-ins run helper programs; the tests put small
// scripts of those names on PATH that record how they were called.
#include "platform/sound.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "support/tempdir.h"

using namespace vel::plat;

namespace {

class HelperPath : public ::testing::Test {
protected:
  void SetUp() override {
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir_.path().string() + "/bin:/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    StopSound();
    setenv("PATH", old_path_.c_str(), 1);
  }
  // A helper that appends its arguments, one per line, to log.
  void Script(const std::string& name, const std::string& extra = "") {
    std::string path =
        dir_.write("bin/" + name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " +
                                      dir_.file("log") + "; done\necho end >> " + dir_.file("log") +
                                      "\n" + extra);
    chmod(path.c_str(), 0755);
  }
  std::string Log() { return veltest::TempDir::read(dir_.file("log")); }
  bool WaitLog(const std::string& want, int ms = 3000) {
    for (int i = 0; i < ms / 10; ++i) {
      if (Log().find(want) != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  veltest::TempDir dir_;
  std::string old_path_;
};

TEST_F(HelperPath, LinkIsOneArgumentNeverAShellCommand) {
  Script("xdg-open");
  const std::string url = "http://example.org/a b?x=1;touch " + dir_.file("pwned") + "&y=$(id)";
  ASSERT_TRUE(OpenLink(url));
  ASSERT_TRUE(WaitLog("end"));
  EXPECT_EQ(Log(), url + "\nend\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("pwned")));
  EXPECT_FALSE(OpenLink(""));
}

TEST_F(HelperPath, WithoutThePlayerOrTheFileNothingPlays) {
  std::string wave = dir_.write("page.wav", "RIFF");
  setenv("PATH", (dir_.path().string() + "/bin").c_str(), 1); // no aplay, no xdg-open
  EXPECT_FALSE(PlaySound(wave, sndFileName | sndAsync));
  EXPECT_FALSE(OpenLink("http://example.org/"));
  Script("aplay");
  EXPECT_FALSE(PlaySound(dir_.file("missing.wav"), sndFileName));
  EXPECT_FALSE(PlaySound("page", sndResource));
  EXPECT_TRUE(Log().empty());
}

TEST_F(HelperPath, WaveFilePlaysOnceOrLoopsUntilStopped) {
  std::string wave = dir_.write("ring -x.wav", "RIFF"); // odd name: still one argument
  Script("aplay");
  ASSERT_TRUE(PlaySound(wave, sndFileName)); // synchronous: done on return
  EXPECT_EQ(Log(), "-q\n--\n" + wave + "\nend\n");

  Script("aplay", "sleep 0.05\n");
  ASSERT_TRUE(PlaySound(wave, sndFileName | sndAsync | sndLoop));
  ASSERT_TRUE(WaitLog("end\n-q\n--\n" + wave + "\nend\n-q")); // played again
  StopSound();
  std::string after = Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Log(), after) << "still playing after Stop";
}

TEST_F(HelperPath, ASoundPlayingWhenTheProcessEndsStopsWithIt) {
  std::string wave = dir_.write("vip.wav", "RIFF");
  // One process, the one told to stop; its number for the clean-up.
  Script("aplay", "echo $$ > " + dir_.file("pid") + "\nexec sleep 30\n");
  EXPECT_EXIT(
      {
        PlaySound(wave, sndFileName | sndAsync);
        while (veltest::TempDir::read(dir_.file("pid")).empty())
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const pid_t player = std::atoi(veltest::TempDir::read(dir_.file("pid")).c_str());
  if (player > 0)
    kill(player, SIGKILL); // gone already unless the sound outlived the process
}

} // namespace
