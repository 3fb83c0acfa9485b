// A waiting node spends its hours in the message loop: a pass of the loop
// with nothing to do allocates nothing (allocations freed at once still grow
// a sanitized node's memory, which keeps freed blocks for a while).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/application.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
} // namespace

void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed))
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

TEST(ApplicationWait, AnIdlePassAllocatesNothing) {
  vel::plat::TApplication& app = vel::plat::Application();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int updates = 0;
  // What a waiting node has: a terminal input source, the view's update
  // hook and an idle event.
  const int source = app.AddInputSource(fds[0], [] {});
  const int hook = app.AddUpdateHook([&updates] { ++updates; });
  app.OnIdle = [] {};
  app.ProcessMessages(); // the first pass may size what later passes reuse
  app.HandleMessage();
  g_counting = true;
  for (int i = 0; i < 5; ++i) {
    app.ProcessMessages();
    app.HandleMessage(); // waits up to a tick
  }
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  EXPECT_GE(updates, 10); // the hooks did run
  app.RemoveUpdateHook(hook);
  app.RemoveInputSource(source);
  app.OnIdle = nullptr;
  close(fds[0]);
  close(fds[1]);
}

} // namespace
