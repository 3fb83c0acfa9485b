// The application object: one main thread runs the message loop, handling
// window messages, the terminal's input and the idle and minimise events; a
// hidden message window lets other threads (the port dispatcher, where the
// protocol engines run) reach the main thread.
#pragma once
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace vel::plat {

// A hidden window, named by a handle so that a thread holding a stale handle
// gets a failed call instead of reaching a destroyed window.  0 is no window.
using HWnd = uint32_t;
using WParam = uintptr_t;
using LParam = intptr_t;
using LResult = intptr_t;
using TWindowProc = std::function<LResult(uint32_t msg, WParam wparam, LParam lparam)>;

// The longest a loop with nothing due sleeps in HandleMessage: input and
// messages wake it at once, so this bounds only what nothing announces.
inline constexpr int kIdleWaitMs = 1000;

class TApplication {
public:
  // The thread that constructs the application is its main thread.
  TApplication();
  ~TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  // Makes the calling thread the main thread (the program's start-up).
  void Initialize();
  bool IsMainThread() const;

  // Handles every message queued when called and every terminal input that is
  // ready, runs the update hooks, and returns without waiting.
  void ProcessMessages();
  // Handles one message; with none queued runs the update hooks and the idle
  // event, then waits for a message or input for at most one tick (so that a
  // wait loop built on it wakes at least every 55 ms) and handles what came.
  // A loop with nothing due for longer (a node waiting for a call) gives the
  // time it may sleep instead.
  void HandleMessage(int wait_ms = static_cast<int>(kTickMs));
  // The message loop: HandleMessage until Terminated.
  void Run();

  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  // A process serves one call; a harness that runs call after call in one
  // process starts each one after the last has ended.
  void ClearTerminated() { terminated_.store(false); }

  // Events.  Exceptions thrown by a handler, an input callback or a window
  // procedure are caught at the loop and passed to OnException (the main
  // form's exception handler); without one they are written to stderr.
  std::function<void()> OnIdle;
  std::function<void()> OnMinimize;
  std::function<void(const std::exception&)> OnException;
  // Runs before the loop sleeps waiting for input (not on a pass that only
  // looks): output held back to go in one piece goes now.
  std::function<void()> OnWait;

  // The minimise request of the sysop's view: OnMinimize runs from the loop.
  void Minimize();

  std::string Title() const;
  void SetTitle(const std::string& title);

  // Terminal input: ready() is called on the main thread from the loop when
  // the descriptor is readable.  Returns an id for RemoveInputSource.  An
  // `announced` source is one whose writer calls Wake() once it has written
  // (a signal handler may: Wake is safe there): while every source is such a
  // one and nothing woke the loop, a pass that only looks (ProcessMessages)
  // knows without asking the system that none is readable.
  int AddInputSource(int fd, std::function<void()> ready, bool announced = false);
  void RemoveInputSource(int id);
  // Called before the loop waits and at the end of ProcessMessages: the
  // sysop's view redraws here, so screen updates are coalesced.
  int AddUpdateHook(std::function<void()> update);
  void RemoveUpdateHook(int id);

  // Makes a waiting HandleMessage return early (any thread, or a signal
  // handler; for example when bytes arrive on the port).
  void Wake();

  // Hidden message windows, owned by the main thread.
  HWnd CreateMessageWindow(TWindowProc proc);
  // Destroys the window; its queued messages are dropped and their senders
  // return false.
  void DestroyMessageWindow(HWnd wnd);

  // Queues a message for the window; messages are handled in the order they
  // were posted.  False when the window does not exist.
  bool PostMessage(HWnd wnd, uint32_t msg, WParam wparam, LParam lparam);
  // Has the main thread handle the message and waits for its result for at
  // most timeout_ms.  On the main thread the window procedure is called at
  // once.  False when the window does not exist or the time ran out; a message
  // not yet taken when the time runs out is never handled.  A procedure that
  // was already running when the time ran out finishes after the sender has
  // returned: memory that lparam points to must outlive the call.
  bool SendMessageTimeout(HWnd wnd, uint32_t msg, WParam wparam, LParam lparam, uint32_t timeout_ms,
                          LResult* result);

private:
  struct SendState;
  struct Entry {
    HWnd wnd = 0;
    uint32_t msg = 0;
    WParam wparam = 0;
    LParam lparam = 0;
    std::shared_ptr<SendState> send; // null for a posted message
    std::function<void()> call;      // internal events (minimise)
  };

  bool HandleOne();               // one queued message; false when none
  bool PollInput(int timeout_ms); // waits for input or a wake; true when input was handled
  void RunUpdateHooks();
  void RunIdle();
  void Deliver(Entry& e);
  void Guard(const std::function<void()>& fn);
  void ReportException(const std::exception& e);
  void DrainWakeFd();

  std::atomic<bool> terminated_{false};
  std::thread::id main_thread_;
  int wake_fd_ = -1;
  // Set by Wake() after its write: something may be readable.
  std::atomic<bool> woken_{true};
  bool in_idle_ = false;

  mutable std::mutex mu_;
  std::string title_;
  std::deque<Entry> queue_;
  std::map<HWnd, std::shared_ptr<TWindowProc>> windows_;
  HWnd next_wnd_ = 1;

  // Touched on the main thread only.
  struct Source {
    int id;
    int fd;
    std::function<void()> ready;
    bool announced;
  };
  std::vector<Source> sources_;
  int unannounced_ = 0; // sources that are not announced
  // PollInput's descriptors, kept so that a wait allocates nothing each
  // pass (a nested pass may reuse them: each is done with them before it
  // runs a source's callback).
  std::vector<pollfd> poll_fds_;
  std::vector<std::pair<int, std::function<void()>>> hooks_copy_; // see RunUpdateHooks
  bool in_update_hooks_ = false;
  std::vector<std::pair<int, std::function<void()>>> update_hooks_;
  int next_id_ = 1;
};

// The process's application object (created on first use; the program's
// start-up calls Initialize on its main thread).
TApplication& Application();

} // namespace vel::plat
