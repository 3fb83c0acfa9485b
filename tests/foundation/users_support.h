// What the user-base and saved-registration tests share: a user base in a
// fresh directory, small records, code page 866 texts and child processes.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/global_state.h"
#include "foundation/log.h"
#include "foundation/user_base.h"
#include "platform/text_conversion.h"
#include "support/tempdir.h"

namespace veltest {

// Code page 866 bytes of a UTF-8 literal.
inline std::string Cp(const std::string& utf8) { return vel::plat::Utf8ToOem(utf8); }

inline vel::TUserRec MakeUser(const std::string& name, int32_t number,
                              const std::string& alias = "") {
  vel::TUserRec rec{};
  rec.Name = name;
  rec.Alias = alias;
  rec.UserNumber = number;
  return rec;
}

inline bool IsCleared(const vel::TUserRec& rec) {
  vel::TUserRec zero{};
  return std::memcmp(&rec, &zero, sizeof rec) == 0;
}

// Waits for a child (bounded) and gives its exit code; -1 when it died or
// had to be killed.
inline int Reap(pid_t pid, int seconds = 60) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline pid_t StartChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0)
    _exit(body());
  return pid;
}

inline int InChild(const std::function<int()>& body) { return Reap(StartChild(body)); }

} // namespace veltest

namespace vel {

// A user base "users.vel" in a fresh directory, guarded by its lock (node 1)
// in the same directory; passwords hashed at the lowest cost.
struct UserBase : ::testing::Test {
  // FLAGSDIR and PATH are control values of 80 characters.
  veltest::TempDir dir{veltest::TempDir::ShortPath{}};
  std::vector<std::string> log;
  TMainConfig saved_cfg = MainConfig;
  uint8_t saved_node = NodeNumber;
  std::string saved_base = UserBaseName;
  TPasswordHashLimits saved_limits = PasswordHashLimits();

  void SetUp() override {
    MainConfig.FlagsDir = dir.path().string() + "/";
    MainConfig.PATH = dir.path().string() + "/";
    NodeNumber = 1;
    SetUserBaseName(Base());
    SetPasswordHashLimits({1, 8192});
    LogViewHook = [this](const std::string& line) { log.push_back(line); };
  }
  void TearDown() override {
    LogViewHook = nullptr;
    SetPasswordHashLimits(saved_limits);
    UserBaseName = saved_base;
    NodeNumber = saved_node;
    MainConfig = saved_cfg;
  }

  std::string Base() const { return dir.file("users.vel"); }
  void WriteBase(const std::vector<TUserRec>& recs) const {
    std::ofstream out(Base(), std::ios::binary | std::ios::trunc);
    if (!recs.empty())
      out.write(reinterpret_cast<const char*>(recs.data()),
                static_cast<std::streamsize>(recs.size() * sizeof(TUserRec)));
  }
  std::vector<TUserRec> ReadBase() const {
    std::string bytes = veltest::TempDir::read(Base());
    std::vector<TUserRec> recs(bytes.size() / sizeof(TUserRec));
    if (!recs.empty())
      std::memcpy(recs.data(), bytes.data(), recs.size() * sizeof(TUserRec));
    return recs;
  }
};

} // namespace vel
