// Unit TimeTask.
#include "foundation/helpers/time_slice.h"

#include <sched.h>

#include <utility>

#include "platform/application.h"

namespace vel {

namespace {
std::function<void()>& Handler() {
  static std::function<void()> handler;
  return handler;
}
} // namespace

// Window messages belong to the main thread; any other thread that waits
// (none should) only yields.
void GiveTimeSlice() {
  auto& h = Handler();
  if (h) {
    h();
    return;
  }
  auto& app = plat::Application();
  if (app.IsMainThread())
    app.ProcessMessages();
  else
    sched_yield();
}

void SetTimeSliceHandler(std::function<void()> handler) { Handler() = std::move(handler); }

} // namespace vel
