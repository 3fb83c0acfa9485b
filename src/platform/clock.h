// The tick clock (55 ms ticks from CLOCK_MONOTONIC) and the local wall clock.
// Every time-dependent part of the system reads time through a TClock so that
// tests can put a fake clock in its place and step it by hand.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace vel::plat {

// Milliseconds in one timer tick (18.2 ticks a second).
constexpr int64_t kTickMs = 55;

// Local date and time broken down.
struct TLocalTime {
  int Year = 0;        // four digits
  int Month = 0;       // 1-12
  int Day = 0;         // 1-31
  int Hour = 0;        // 0-23
  int Minute = 0;      // 0-59
  int Second = 0;      // 0-59 (60 in a leap second)
  int Millisecond = 0; // 0-999
  int DayOfWeek = 0;   // 0 = Sunday
  int DayOfYear = 0;   // 0 = 1 January
};

class TClock {
public:
  virtual ~TClock() = default;
  // Milliseconds of a monotonic clock with an arbitrary origin.
  virtual int64_t MonotonicMs() const = 0;
  // Microseconds of the same clock, for waits shorter than a millisecond.
  virtual int64_t MonotonicUs() const { return MonotonicMs() * 1000; }
  // Timer ticks of 55 ms on the same clock.
  int64_t Ticks() const { return MonotonicMs() / kTickMs; }
  // The local date and time.
  virtual TLocalTime LocalNow() const = 0;
  // Seconds since 1970-01-01 00:00 UTC.
  virtual int64_t UnixNow() const = 0;
  // Waits the given milliseconds (a fake clock advances instead of waiting).
  virtual void SleepMs(int64_t ms) = 0;

  // Code that waits on the clock from another thread (the port dispatcher)
  // asks to be told when a fake clock moves; the real clock never calls them.
  // The callback must be quick and must not call back into the clock's
  // listener functions.
  virtual int AddListener(std::function<void()> moved) {
    (void)moved;
    return 0;
  }
  virtual void RemoveListener(int id) { (void)id; }
};

// The system's clocks: CLOCK_MONOTONIC and the local time zone.
class TRealClock final : public TClock {
public:
  int64_t MonotonicMs() const override;
  int64_t MonotonicUs() const override;
  TLocalTime LocalNow() const override;
  int64_t UnixNow() const override;
  void SleepMs(int64_t ms) override;
};

// A clock that stands still until a test moves it.  Local time is kept as if
// the zone were UTC, starting at the given moment.
class TFakeClock final : public TClock {
public:
  explicit TFakeClock(int64_t start_unix = 1700000000, int64_t start_ms = 1000000);
  int64_t MonotonicMs() const override;
  TLocalTime LocalNow() const override;
  int64_t UnixNow() const override;
  void SleepMs(int64_t ms) override { AdvanceMs(ms); }

  void AdvanceMs(int64_t ms);
  void Advance(int64_t ticks) { AdvanceMs(ticks * kTickMs); }
  // Moves the wall clock alone (the monotonic clock never jumps).
  void SetUnix(int64_t unix_seconds);

  int AddListener(std::function<void()> moved) override;
  void RemoveListener(int id) override;

private:
  mutable std::mutex mu_;
  int64_t mono_ms_;
  int64_t wall_ms_; // Unix milliseconds
  std::mutex listeners_mu_;
  std::vector<std::pair<int, std::function<void()>>> listeners_;
  int next_id_ = 1;
};

// The process clock: the real clock unless a test installed another.
TClock& Clock();
// Installs a clock for the whole process (nullptr restores the real clock).
// The clock must outlive every user; tests set it before starting threads.
void SetClock(TClock* clock);

} // namespace vel::plat
