// Whole calls through the file areas: a real veltrin process on a
// pseudo-terminal, driven by tests/session/files_call.py (python3-pexpect).
// Two file areas in two groups, the second in both: the listing with its
// page prompt and tagging, the search, the new-files scan, and the tag list
// saved at the hang-up and restored at the next call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crc32.h"
#include "foundation/opcrt.h"
#include "foundation/vmisc.h"
#include "support/tempdir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
    s.replace(p, from.size(), to);
  return s;
}

time_t LocalTime(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// The sample system in a temporary directory with a second file area.
struct FileSystemSample {
  FileSystemSample() {
    root = dir.file("sample");
    const fs::path src = fs::path(VELTRIN_SOURCE_DIR) / "sample";
    for (const auto& e : fs::recursive_directory_iterator(src)) {
      const fs::path rel = fs::relative(e.path(), src);
      const fs::path to = fs::path(root) / rel;
      if (e.is_directory()) {
        fs::create_directories(to);
        continue;
      }
      const std::string name = rel.string();
      if ((name.rfind("veltrin.", 0) == 0 && name != "veltrin.ctl") || rel.extension() == ".vel" ||
          rel.extension().string().rfind(".b", 0) == 0 || name.rfind("flags/", 0) == 0)
        continue;
      std::string bytes = veltest::TempDir::read(e.path().string());
      if (rel.extension() == ".ctl" || rel.extension() == ".lng")
        bytes = ReplaceAll(bytes, "../sample", root);
      if (name == "veltrin.ctl")
        bytes = ReplaceAll(bytes, "\nLOGEVENTS ", "\nLOGEVENTS       +!#@*:~%& ;");
      std::ofstream(to, std::ios::binary) << bytes;
    }
    fs::create_directories(fs::path(root) / "flags");
    fs::copy_file(fs::path(VELTRIN_BINARY_DIR) / "veltrin.msg", fs::path(root) / "veltrin.msg",
                  fs::copy_options::overwrite_existing);
    std::ofstream(root + "/fileareas.ctl", std::ios::app)
        << "\n[Texts]\nNAME \"Texts\"\nDLPATH " << root << "/files/texts\nULPATH " << root
        << "/files/uploads\nFILELIST " << root
        << "/files/texts/files.bbs\nFLIST_FORMAT FilesBbs\nLIST_SECURITY 10\nDL_SECURITY 10\n"
           "UL_SECURITY 10\nSHOW_SECURITY 10\nMIN_SPEED 0\nSCAN_NEWFILES Yes\nGROUP "
           "GENERAL,EXTRA\n";
    std::ofstream(root + "/filegroups.ctl", std::ios::app)
        << "\n[Extra]\nNAME \"Extra files\"\nGROUP_TAG EXTRA\nSHOW_SECURITY 10\n";
    const time_t old = LocalTime(2020, 6, 1), fresh = LocalTime(2025, 1, 2);
    std::string list;
    auto add = [&](const std::string& name, time_t when, const std::string& desc) {
      const std::string p = root + "/files/texts/" + name;
      std::ofstream(p, std::ios::binary) << std::string(100, 'x');
      utimbuf u{when, when};
      utime(p.c_str(), &u);
      list += vel::UpCaseStr(name) + std::string(14 - name.size(), ' ') + desc + "\n";
    };
    fs::create_directories(root + "/files/texts");
    for (int i = 1; i <= 30; ++i)
      add("note" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt", old,
          "Note number " + std::to_string(i));
    add("tool.zip", old, "A tool [FREE]");
    add("new1.txt", fresh, "New one");
    add("new2.txt", fresh, "New two");
    std::ofstream(root + "/files/texts/files.bbs", std::ios::binary) << list;
    const std::string readme = root + "/files/general/readme.txt";
    utimbuf u{old, old};
    utime(readme.c_str(), &u);
  }
  std::string ctl() const { return root + "/veltrin.ctl"; }
  std::string log() const { return veltest::TempDir::read(root + "/veltrin.log"); }
  std::string tags() const {
    return root + "/tags/" + vel::LongToHex(vel::StrCrc32("Files Walker")) + ".lst";
  }
  veltest::TempDir dir;
  std::string root;
};

int RunScenario(const FileSystemSample& sys, const std::string& scenario) {
  const std::string script = std::string(VELTRIN_SOURCE_DIR) + "/tests/session/files_call.py";
  const std::string out = sys.root + "/transcript-" + scenario + ".txt";
  std::vector<std::string> args = {"/usr/bin/python3", script, VELTRIN_BIN, sys.ctl(), scenario};
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "/usr/bin/python3", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0)
    return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::cerr << veltest::TempDir::read(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The caller's record in users.vel: its last new-files scan day.
int32_t LastScanDayOf(const std::string& users, const std::string& name) {
  const std::string base = veltest::TempDir::read(users);
  for (size_t at = 0; at + 624 <= base.size(); at += 624)
    if (base.compare(at + 1, name.size(), name) == 0 &&
        static_cast<uint8_t>(base[at]) == name.size()) {
      int32_t day = 0;
      std::memcpy(&day, base.data() + at + 596, 4);
      return day;
    }
  return -1;
}

TEST(FilesCall, ListTagSearchScanAndTheSavedTagList) {
  FileSystemSample sys;
  ASSERT_EQ(RunScenario(sys, "first"), 0);
  const std::string log = sys.log();
  const std::string texts = sys.root + "/files/texts/";
  for (const char* f : {"note01.txt", "note02.txt", "note03.txt", "note05.txt", "tool.zip"})
    EXPECT_NE(log.find("Added file: \"" + texts + f + "\""), std::string::npos) << f << log;
  EXPECT_NE(log.find("Search mask: \"*.TXT\""), std::string::npos);
  EXPECT_EQ(LastScanDayOf(sys.root + "/users.vel", "Files Walker"), vel::TodayDays());
  const std::string saved = veltest::TempDir::read(sys.tags());
  const std::string block = "; Files Walker\n+" + texts + "note01.txt\n+" + texts +
                            "note02.txt\n+" + texts + "note03.txt\n+" + texts + "note05.txt\n#" +
                            texts + "tool.zip\n";
  EXPECT_EQ(saved, block);
  // The next call restores them (the file is erased) and saves them again.
  ASSERT_EQ(RunScenario(sys, "second"), 0);
  EXPECT_NE(sys.log().find("The download command is not present yet"), std::string::npos);
  EXPECT_EQ(veltest::TempDir::read(sys.tags()), block);
}

} // namespace
