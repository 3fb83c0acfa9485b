// The time slice handles what is pending for the application's windows once
// and returns, without waiting for more.
#include "foundation/helpers/time_slice.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/application.h"

namespace vel {
namespace {

TEST(GiveTimeSlice, HandlesPendingMessagesOnceAndReturns) {
  auto& app = plat::Application();
  app.Initialize();
  std::vector<uint32_t> seen;
  plat::HWnd wnd = app.CreateMessageWindow([&](uint32_t msg, plat::WParam, plat::LParam) {
    seen.push_back(msg);
    if (msg == 1)
      app.PostMessage(wnd, 3, 0, 0); // posted while handling: left for the next slice
    return plat::LResult{0};
  });
  GiveTimeSlice(); // nothing pending: returns at once
  EXPECT_TRUE(seen.empty());
  app.PostMessage(wnd, 1, 0, 0);
  app.PostMessage(wnd, 2, 0, 0);
  GiveTimeSlice();
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2}));
  GiveTimeSlice();
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3}));
  app.DestroyMessageWindow(wnd);
}

TEST(GiveTimeSlice, AnInstalledHandlerRunsInstead) {
  int calls = 0;
  SetTimeSliceHandler([&] { ++calls; });
  GiveTimeSlice();
  GiveTimeSlice();
  SetTimeSliceHandler(nullptr);
  GiveTimeSlice();
  EXPECT_EQ(calls, 2);
}

} // namespace
} // namespace vel
