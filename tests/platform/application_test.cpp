#include "platform/application.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

using namespace vel::plat;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

int64_t MsSince(steady_clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - t).count();
}

TEST(MessageWindow, PostedMessagesKeepTheirOrder) {
  TApplication app;
  std::vector<int> got;
  HWnd wnd = app.CreateMessageWindow([&](uint32_t msg, WParam w, LParam) {
    got.push_back(static_cast<int>(msg * 10000 + w));
    return 0;
  });
  // From the main thread and from a second thread while the loop runs.
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(app.PostMessage(wnd, 1, i, 0));
  app.ProcessMessages();
  std::thread poster([&] {
    for (int i = 0; i < 2000; ++i)
      app.PostMessage(wnd, 2, i, 0);
  });
  while (got.size() < 2050)
    app.HandleMessage();
  poster.join();
  std::vector<int> want;
  for (int i = 0; i < 50; ++i)
    want.push_back(10000 + i);
  for (int i = 0; i < 2000; ++i)
    want.push_back(20000 + i);
  EXPECT_EQ(got, want);
}

TEST(MessageWindow, SendFromSecondThreadDeliversWhileTheLoopRuns) {
  TApplication app;
  std::thread::id handled_on;
  HWnd wnd = app.CreateMessageWindow([&](uint32_t, WParam w, LParam) {
    handled_on = std::this_thread::get_id();
    return static_cast<LResult>(w * 2);
  });
  std::atomic<bool> done{false};
  bool ok = false;
  LResult result = 0;
  std::thread sender([&] {
    ok = app.SendMessageTimeout(wnd, 32279, 21, 0, 1000, &result);
    done = true;
  });
  while (!done)
    app.HandleMessage();
  sender.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(handled_on, std::this_thread::get_id());
}

TEST(MessageWindow, SendTimesOutAfterItsTimeWhenTheMainThreadIsBusyAndIsNeverHandledLater) {
  TApplication app;
  int handled = 0;
  HWnd wnd = app.CreateMessageWindow([&](uint32_t, WParam, LParam) {
    ++handled;
    return 1;
  });
  bool ok = true;
  LResult result = 77;
  int64_t took = 0;
  std::thread sender([&] {
    auto start = steady_clock::now();
    ok = app.SendMessageTimeout(wnd, 32280, 0, 0, 1000, &result);
    took = MsSince(start);
  });
  sender.join(); // the main thread is busy: it never pumps meanwhile
  EXPECT_FALSE(ok);
  EXPECT_EQ(result, 77) << "a timed-out send must not give an answer";
  EXPECT_GE(took, 1000);
  EXPECT_LT(took, 2500);
  // The sender gave up (an accept request counts as refused): handling it
  // now would answer a question nobody asks any more.
  app.ProcessMessages();
  EXPECT_EQ(handled, 0);
}

TEST(MessageWindow, SendOnTheMainThreadCallsTheProcedureAtOnce) {
  TApplication app;
  std::vector<int> order;
  HWnd wnd = app.CreateMessageWindow([&](uint32_t msg, WParam, LParam) {
    order.push_back(static_cast<int>(msg));
    return 5;
  });
  app.PostMessage(wnd, 1, 0, 0);
  LResult r = 0;
  EXPECT_TRUE(app.SendMessageTimeout(wnd, 2, 0, 0, 0, &r));
  EXPECT_EQ(r, 5);
  EXPECT_EQ(order, std::vector<int>{2}); // ahead of the queued post
  app.ProcessMessages();
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST(MessageWindow, DestroyedWindowFailsItsSendersAndDropsItsPosts) {
  TApplication app;
  int handled = 0;
  HWnd wnd = app.CreateMessageWindow([&](uint32_t, WParam, LParam) {
    ++handled;
    return 0;
  });
  app.PostMessage(wnd, 1, 0, 0);
  std::atomic<bool> ok{true};
  std::thread sender([&] { ok = app.SendMessageTimeout(wnd, 2, 0, 0, 5000, nullptr); });
  // Let the send get queued, then destroy while it waits.
  std::this_thread::sleep_for(milliseconds(50));
  auto start = steady_clock::now();
  app.DestroyMessageWindow(wnd);
  sender.join();
  EXPECT_FALSE(ok);
  EXPECT_LT(MsSince(start), 2000) << "sender kept waiting on a destroyed window";
  app.ProcessMessages();
  EXPECT_EQ(handled, 0);
  EXPECT_FALSE(app.PostMessage(wnd, 1, 0, 0));
  EXPECT_FALSE(app.SendMessageTimeout(wnd, 1, 0, 0, 10, nullptr));
  EXPECT_FALSE(app.PostMessage(0, 1, 0, 0));
}

TEST(ApplicationLoop, HandleMessageWakesWithinATickWithoutInputAndRunsIdle) {
  TApplication app;
  int idles = 0;
  app.OnIdle = [&] { ++idles; };
  auto start = steady_clock::now();
  for (int i = 0; i < 3; ++i)
    app.HandleMessage();
  // A loop on HandleMessage must go round although nothing happens, so that
  // the session's once-a-second checks keep running.
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_EQ(idles, 3);
}

TEST(ApplicationLoop, WaitEventRunsBeforeASleepNotOnAPassThatOnlyLooks) {
  // Output held back to go in one piece is sent at the wait event: a scan
  // that looks for keys between areas must not send it, a wait for the
  // caller's key must.
  TApplication app;
  int waits = 0;
  app.OnWait = [&] { ++waits; };
  for (int i = 0; i < 3; ++i)
    app.ProcessMessages();
  EXPECT_EQ(waits, 0);
  app.HandleMessage(1);
  EXPECT_EQ(waits, 1);
  // A message that is waiting is handled without sleeping first.
  HWnd wnd = app.CreateMessageWindow([](uint32_t, WParam, LParam) { return 0; });
  app.PostMessage(wnd, 1, 0, 0);
  app.HandleMessage(1);
  EXPECT_EQ(waits, 1);
  app.DestroyMessageWindow(wnd);
}

TEST(ApplicationLoop, AMessageTheLoopsOwnThreadPostsIsNotSleptPast) {
  // The loop's thread posts without waking itself (a protocol's notices):
  // what it posted from a handler, an idle pass or the wait event itself is
  // handled before the loop sleeps, not at the end of the wait.
  TApplication app;
  int handled = 0;
  HWnd wnd = app.CreateMessageWindow([&](uint32_t, WParam, LParam) {
    ++handled;
    return 0;
  });
  bool post_on_wait = true;
  app.OnWait = [&] {
    if (std::exchange(post_on_wait, false))
      app.PostMessage(wnd, 1, 0, 0);
  };
  const auto start = steady_clock::now();
  app.HandleMessage(10000);
  EXPECT_EQ(handled, 1);
  EXPECT_LT(MsSince(start), 5000);
  app.DestroyMessageWindow(wnd);
}

TEST(ApplicationLoop, IdleIsNotReenteredFromItsOwnWaitLoop) {
  // The main engine runs the whole call inside the first idle event; its
  // wait loops call HandleMessage, which must not start it again.
  TApplication app;
  int depth = 0, entries = 0;
  app.OnIdle = [&] {
    ++entries;
    ++depth;
    for (int i = 0; i < 3; ++i)
      app.HandleMessage();
    --depth;
  };
  app.HandleMessage();
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(depth, 0);
}

TEST(ApplicationLoop, ExceptionsFromHandlersReachTheExceptionHandlerAndTheLoopGoesOn) {
  TApplication app;
  std::vector<std::string> caught;
  app.OnException = [&](const std::exception& e) { caught.push_back(e.what()); };
  int after = 0;
  HWnd wnd = app.CreateMessageWindow([&](uint32_t msg, WParam, LParam) -> LResult {
    if (msg == 1)
      throw std::runtime_error("window");
    if (msg == 2)
      throw 42; // not a std::exception
    ++after;
    return 0;
  });
  app.OnMinimize = [] { throw std::logic_error("minimize"); };
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int input_id = app.AddInputSource(fds[0], [&] {
    char c;
    (void)read(fds[0], &c, 1);
    throw std::runtime_error("input");
  });
  app.PostMessage(wnd, 1, 0, 0);
  app.PostMessage(wnd, 2, 0, 0);
  app.Minimize();
  app.PostMessage(wnd, 3, 0, 0);
  ASSERT_EQ(write(fds[1], "k", 1), 1);
  app.ProcessMessages();
  EXPECT_EQ(after, 1);
  EXPECT_EQ(caught, (std::vector<std::string>{"input", "window", "unknown exception", "minimize"}));
  app.RemoveInputSource(input_id);
  close(fds[0]);
  close(fds[1]);
}

TEST(ApplicationLoop, ProcessMessagesHandlesWhatWasPendingAndReturns) {
  TApplication app;
  int handled = 0;
  HWnd wnd = 0;
  wnd = app.CreateMessageWindow([&](uint32_t, WParam, LParam) {
    ++handled;
    app.PostMessage(wnd, 1, 0, 0); // reposts itself forever
    return 0;
  });
  app.PostMessage(wnd, 1, 0, 0);
  app.PostMessage(wnd, 1, 0, 0);
  app.ProcessMessages();
  EXPECT_EQ(handled, 2);
  int updates = 0;
  int hook = app.AddUpdateHook([&] { ++updates; });
  app.ProcessMessages();
  EXPECT_EQ(updates, 1);
  app.RemoveUpdateHook(hook);
  app.ProcessMessages();
  EXPECT_EQ(updates, 1);
}

TEST(ApplicationLoop, InputSourceIsServedByTheLoop) {
  TApplication app;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string keys;
  app.AddInputSource(fds[0], [&] {
    char buf[16];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0)
      keys.append(buf, static_cast<size_t>(n));
  });
  app.ProcessMessages();
  EXPECT_EQ(keys, "");
  std::thread typist([&] {
    std::this_thread::sleep_for(milliseconds(20));
    (void)write(fds[1], "ab", 2);
  });
  auto start = steady_clock::now();
  while (keys.size() < 2 && MsSince(start) < 3000)
    app.HandleMessage();
  typist.join();
  EXPECT_EQ(keys, "ab");
  close(fds[0]);
  close(fds[1]);
}

// An announced source is looked at when its writer woke the loop, and a
// pass that only looks skips the system while nothing did (a long screen
// looks for keys every kilobyte); a waiting pass always asks it.
TEST(ApplicationLoop, AnnouncedSourceIsLookedAtOnceTheLoopIsWoken) {
  TApplication app;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int ready = 0;
  app.AddInputSource(
      fds[0],
      [&] {
        char c;
        (void)read(fds[0], &c, 1);
        ++ready;
      },
      true);
  app.ProcessMessages(); // the first pass looks
  ASSERT_EQ(write(fds[1], "a", 1), 1);
  app.Wake();
  app.ProcessMessages();
  EXPECT_EQ(ready, 1) << "written and announced: seen by a pass that only looks";
  ASSERT_EQ(write(fds[1], "b", 1), 1);
  app.ProcessMessages();
  EXPECT_EQ(ready, 1) << "not announced: nothing could be ready, nothing asked";
  app.HandleMessage();
  EXPECT_EQ(ready, 2) << "a waiting pass asks the system";
  // One source that is not announced, and every look asks again.
  int other_fds[2];
  ASSERT_EQ(pipe(other_fds), 0);
  const int other = app.AddInputSource(other_fds[0], [] {});
  ASSERT_EQ(write(fds[1], "c", 1), 1);
  app.ProcessMessages();
  EXPECT_EQ(ready, 3);
  app.RemoveInputSource(other);
  for (int fd : {fds[0], fds[1], other_fds[0], other_fds[1]})
    close(fd);
}

TEST(ApplicationLoop, TerminateFromAnotherThreadEndsRun) {
  TApplication app;
  app.SetTitle("Veltrin/W32");
  EXPECT_EQ(app.Title(), "Veltrin/W32");
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(30));
    app.Terminate();
  });
  app.Run();
  stopper.join();
  EXPECT_TRUE(app.Terminated());
}

} // namespace
