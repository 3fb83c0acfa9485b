/*
 * Keeps one process-wide callback that each time slice runs, or yields without one.
 */
#include "foundation/timetask.h"

#include <sched.h>

#include <utility>

namespace vel {

namespace {
std::function<void()>& Handler() {
  // Built on first use, so static initialisation order cannot matter.
  static std::function<void()> handler;
  return handler;
}
} // namespace

void GiveTimeSlice() {
  auto& h = Handler();
  if (h)
    h();
  else
    sched_yield();
}

void SetTimeSliceHandler(std::function<void()> handler) { Handler() = std::move(handler); }

} // namespace vel
