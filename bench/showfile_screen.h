// The 1 MB ANSI screen the output benchmarks show, and a pseudo-terminal
// whose master a reader thread drains, counting the bytes the caller got.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_run.h"

namespace benchscreen {

// A pty pair whose master is drained by a reader thread counting bytes.
class DrainedPty {
public:
  DrainedPty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master_);
    unlockpt(master_);
    slave_name_ = ptsname(master_);
    reader_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
          continue;
        ssize_t r = read(master_, buf, sizeof buf);
        if (r > 0)
          count_ += static_cast<std::size_t>(r);
      }
    });
  }
  ~DrainedPty() {
    stop_ = true;
    reader_.join();
    close(master_);
  }
  const std::string& SlaveName() const { return slave_name_; }
  // The caller's side in raw mode, for a stock program to write to.
  int OpenRawSlave() const {
    const int slave = open(slave_name_.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    return slave;
  }
  // Until `n` bytes came, then counts afresh; false (with the count kept)
  // when fewer came within 30 s.
  bool WaitFor(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count_ < n)
      if (std::chrono::steady_clock::now() > until)
        return false;
      else
        std::this_thread::yield();
    count_ = 0;
    return true;
  }
  std::size_t Count() const { return count_; }

private:
  int master_ = -1;
  std::string slave_name_;
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// About 1 MB of a typical ANSI screen: coloured lines and cursor moves, no
// macro or colour-code characters, so the caller gets the file byte for byte.
inline std::string MakeScreen() {
  const std::string e = "\x1b";
  std::string s;
  int line = 0;
  while (s.size() < 1000000) {
    s += e + "[" + std::to_string(line % 24 + 1) + ";1H";
    s += e + "[0;1;" + std::to_string(30 + line % 8) + ";" + std::to_string(40 + line % 3) + "m";
    s += "\xDB\xDB\xB1\xB1\xB0 Line " + std::to_string(line) + " of the news: the sysop says hi ";
    s += std::string(30, '\xC4') + "\r\n";
    ++line;
  }
  return s;
}

struct Screen {
  std::string dir =
      std::filesystem::temp_directory_path() / ("veltrin-bench-" + std::to_string(getpid()));
  std::string path = dir + "/news.ans";
  std::size_t size = 0;
  Screen() {
    std::filesystem::create_directories(dir);
    const std::string s = MakeScreen();
    size = s.size();
    std::ofstream(path, std::ios::binary) << s;
  }
  ~Screen() { std::filesystem::remove_all(dir); }
};

inline Screen& TheScreen() {
  static Screen s;
  return s;
}

} // namespace benchscreen
