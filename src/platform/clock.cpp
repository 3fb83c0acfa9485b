/*
 * Reads the system's clocks for the real clock and keeps two counters for the fake one, turning
 * wall time into broken-down local time through one shared helper. Callers reach either through a
 * process-wide pointer, where null selects the real clock. The fake clock moves both counters
 * together, then calls its listeners, so a woken waiter already sees the new time.
 */
#include "platform/clock.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vel::plat {

namespace {

// The C library counts years from 1900 and months from 0: tm_year 123 and tm_mon 10 become 2023
// and 11.
TLocalTime FromTm(const struct tm& t, int ms) {
  TLocalTime r;
  r.Year = t.tm_year + 1900;
  r.Month = t.tm_mon + 1;
  r.Day = t.tm_mday;
  r.Hour = t.tm_hour;
  r.Minute = t.tm_min;
  r.Second = t.tm_sec;
  r.Millisecond = ms;
  r.DayOfWeek = t.tm_wday;
  r.DayOfYear = t.tm_yday;
  return r;
}

TRealClock& RealClock() {
  static TRealClock clock;
  return clock;
}

std::atomic<TClock*> g_clock{nullptr};

} // namespace

int64_t TRealClock::MonotonicMs() const {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

int64_t TRealClock::MonotonicUs() const {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

TLocalTime TRealClock::LocalNow() const {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec;
  struct tm t;
  localtime_r(&secs, &t);
  return FromTm(t, static_cast<int>(ts.tv_nsec / 1000000));
}

int64_t TRealClock::UnixNow() const { return static_cast<int64_t>(time(nullptr)); }

void TRealClock::SleepMs(int64_t ms) {
  if (ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

TFakeClock::TFakeClock(int64_t start_unix, int64_t start_ms)
    : mono_ms_(start_ms), wall_ms_(start_unix * 1000) {}

int64_t TFakeClock::MonotonicMs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mono_ms_;
}

TLocalTime TFakeClock::LocalNow() const {
  int64_t wall;
  {
    std::lock_guard<std::mutex> lock(mu_);
    wall = wall_ms_;
  }
  // A wall of 1700000000123 splits into second 1700000000 and millisecond 123.
  time_t secs = static_cast<time_t>(wall / 1000);
  struct tm t;
  gmtime_r(&secs, &t);
  return FromTm(t, static_cast<int>(wall % 1000));
}

int64_t TFakeClock::UnixNow() const {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_ms_ / 1000;
}

void TFakeClock::AdvanceMs(int64_t ms) {
  // Time never runs backwards here, and a zero step wakes no listener.
  if (ms <= 0)
    return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    mono_ms_ += ms;
    wall_ms_ += ms;
  }
  // The time lock is already released, so a callback may read this clock. Holding the listener
  // lock makes RemoveListener on another thread wait until running callbacks have returned.
  std::lock_guard<std::mutex> lock(listeners_mu_);
  for (auto& l : listeners_)
    l.second();
}

// Sets the milliseconds to zero and calls no listener.
void TFakeClock::SetUnix(int64_t unix_seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ms_ = unix_seconds * 1000;
}

int TFakeClock::AddListener(std::function<void()> moved) {
  std::lock_guard<std::mutex> lock(listeners_mu_);
  int id = next_id_++;
  listeners_.emplace_back(id, std::move(moved));
  return id;
}

void TFakeClock::RemoveListener(int id) {
  std::lock_guard<std::mutex> lock(listeners_mu_);
  std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

TClock& Clock() {
  TClock* c = g_clock.load();
  return c ? *c : RealClock();
}

void SetClock(TClock* clock) { g_clock.store(clock); }

} // namespace vel::plat
