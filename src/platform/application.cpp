#include "platform/application.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "platform/clock.h"

namespace vel::plat {

// What a sender thread waits on.  It has its own lock so that a sender never
// touches the application after its wait ended.
struct TApplication::SendState {
  std::mutex m;
  std::condition_variable cv;
  bool taken = false;     // the main thread started handling it
  bool abandoned = false; // the sender gave up before that
  bool done = false;
  bool ok = false;
  LResult result = 0;

  void Finish(bool success, LResult r) {
    std::lock_guard<std::mutex> lock(m);
    done = true;
    ok = success;
    result = r;
    cv.notify_all();
  }
};

TApplication::TApplication() : main_thread_(std::this_thread::get_id()) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

TApplication::~TApplication() {
  std::deque<Entry> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    left.swap(queue_);
    windows_.clear();
  }
  for (auto& e : left)
    if (e.send)
      e.send->Finish(false, 0);
  if (wake_fd_ >= 0)
    close(wake_fd_);
}

void TApplication::Initialize() { main_thread_ = std::this_thread::get_id(); }

bool TApplication::IsMainThread() const { return std::this_thread::get_id() == main_thread_; }

std::string TApplication::Title() const {
  std::lock_guard<std::mutex> lock(mu_);
  return title_;
}

void TApplication::SetTitle(const std::string& title) {
  std::lock_guard<std::mutex> lock(mu_);
  title_ = title;
}

void TApplication::Terminate() {
  terminated_.store(true);
  Wake();
}

void TApplication::Wake() {
  if (wake_fd_ < 0)
    return;
  uint64_t one = 1;
  ssize_t r = write(wake_fd_, &one, sizeof one);
  (void)r; // a full counter is still a wake-up
  // After the write: a pass that finds the flag set finds the descriptor
  // readable too.
  woken_.store(true);
}

void TApplication::DrainWakeFd() {
  uint64_t n;
  while (read(wake_fd_, &n, sizeof n) > 0) {
  }
}

void TApplication::ReportException(const std::exception& e) {
  if (OnException) {
    try {
      OnException(e);
      return;
    } catch (const std::exception& inner) {
      std::fprintf(stderr, "Exception in the exception handler: %s\n", inner.what());
    } catch (...) {
      std::fprintf(stderr, "Exception in the exception handler\n");
    }
  }
  std::fprintf(stderr, "Exception: %s\n", e.what());
}

void TApplication::Guard(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    ReportException(e);
  } catch (...) {
    ReportException(std::runtime_error("unknown exception"));
  }
}

void TApplication::Minimize() {
  Entry e;
  e.call = [this] {
    if (OnMinimize)
      OnMinimize();
  };
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(e));
  }
  Wake();
}

HWnd TApplication::CreateMessageWindow(TWindowProc proc) {
  std::lock_guard<std::mutex> lock(mu_);
  while (next_wnd_ == 0 || windows_.count(next_wnd_))
    ++next_wnd_;
  HWnd wnd = next_wnd_++;
  windows_[wnd] = std::make_shared<TWindowProc>(std::move(proc));
  return wnd;
}

void TApplication::DestroyMessageWindow(HWnd wnd) {
  std::vector<std::shared_ptr<SendState>> failed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    windows_.erase(wnd);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->wnd == wnd && !it->call) {
        if (it->send)
          failed.push_back(it->send);
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : failed)
    s->Finish(false, 0);
}

bool TApplication::PostMessage(HWnd wnd, uint32_t msg, WParam wparam, LParam lparam) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!windows_.count(wnd))
      return false;
    Entry e;
    e.wnd = wnd;
    e.msg = msg;
    e.wparam = wparam;
    e.lparam = lparam;
    queue_.push_back(std::move(e));
  }
  // The loop's own thread looks at its queue before it waits (see
  // PollInput): a message it posts to itself needs no wake-up, which saves
  // a protocol's notices two system calls each.
  if (!IsMainThread())
    Wake();
  return true;
}

bool TApplication::SendMessageTimeout(HWnd wnd, uint32_t msg, WParam wparam, LParam lparam,
                                      uint32_t timeout_ms, LResult* result) {
  if (IsMainThread()) {
    std::shared_ptr<TWindowProc> proc;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = windows_.find(wnd);
      if (it == windows_.end())
        return false;
      proc = it->second;
    }
    bool ok = false;
    LResult r = 0;
    Guard([&] {
      r = (*proc)(msg, wparam, lparam);
      ok = true;
    });
    if (ok && result)
      *result = r;
    return ok;
  }

  auto state = std::make_shared<SendState>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!windows_.count(wnd))
      return false;
    Entry e;
    e.wnd = wnd;
    e.msg = msg;
    e.wparam = wparam;
    e.lparam = lparam;
    e.send = state;
    queue_.push_back(std::move(e));
  }
  Wake();

  std::unique_lock<std::mutex> lock(state->m);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  state->cv.wait_until(lock, deadline, [&] { return state->done; });
  if (!state->done) {
    if (!state->taken)
      state->abandoned = true;
    return false;
  }
  if (state->ok && result)
    *result = state->result;
  return state->ok;
}

bool TApplication::HandleOne() {
  for (;;) {
    Entry e;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.empty())
        return false;
      e = std::move(queue_.front());
      queue_.pop_front();
    }
    if (e.send) {
      std::lock_guard<std::mutex> lock(e.send->m);
      if (e.send->abandoned)
        continue; // its sender stopped waiting
      e.send->taken = true;
    }
    Deliver(e);
    return true;
  }
}

void TApplication::Deliver(Entry& e) {
  if (e.call) {
    Guard(e.call);
    return;
  }
  std::shared_ptr<TWindowProc> proc;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = windows_.find(e.wnd);
    if (it != windows_.end())
      proc = it->second;
  }
  bool ok = false;
  LResult r = 0;
  if (proc) {
    Guard([&] {
      r = (*proc)(e.msg, e.wparam, e.lparam);
      ok = true;
    });
  }
  if (e.send)
    e.send->Finish(ok, r);
}

bool TApplication::PollInput(int timeout_ms) {
  // A look with nothing that could be ready makes no system call (a long
  // screen looks for the sysop's key every kilobyte).
  if (!woken_.exchange(false) && timeout_ms == 0 && unannounced_ == 0)
    return false;
  std::vector<pollfd>& fds = poll_fds_;
  fds.clear();
  fds.push_back({wake_fd_, POLLIN, 0});
  for (const auto& s : sources_)
    fds.push_back({s.fd, POLLIN, 0});
  if (timeout_ms != 0 && OnWait)
    Guard(OnWait);
  if (timeout_ms != 0) {
    // A message this thread posted (OnWait may post too) is not waited past.
    std::lock_guard<std::mutex> lock(mu_);
    if (!queue_.empty())
      timeout_ms = 0;
  }
  int n = poll(fds.data(), fds.size(), timeout_ms);
  if (n <= 0)
    return false;
  if (fds[0].revents)
    DrainWakeFd();
  // Callbacks may add or remove sources: work from a copy of the ready ones.
  std::vector<int> ready;
  for (size_t i = 1; i < fds.size(); ++i)
    if (fds[i].revents)
      ready.push_back(sources_[i - 1].id);
  for (int id : ready) {
    for (const auto& s : sources_) {
      if (s.id != id)
        continue;
      auto fn = s.ready;
      Guard(fn);
      break;
    }
  }
  return !ready.empty();
}

void TApplication::RunUpdateHooks() {
  // Hooks may add or remove hooks, so they run from a copy.  The copy is
  // kept from pass to pass, so that a wait allocates nothing; a pass run
  // from inside a hook makes its own.
  if (in_update_hooks_) {
    auto hooks = update_hooks_;
    for (auto& h : hooks)
      Guard(h.second);
    return;
  }
  in_update_hooks_ = true;
  hooks_copy_ = update_hooks_;
  for (auto& h : hooks_copy_)
    Guard(h.second);
  hooks_copy_.clear();
  in_update_hooks_ = false;
}

void TApplication::RunIdle() {
  if (in_idle_ || !OnIdle)
    return;
  in_idle_ = true;
  Guard(OnIdle);
  in_idle_ = false;
}

void TApplication::ProcessMessages() {
  PollInput(0);
  size_t pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending = queue_.size();
  }
  // Only what was queued on entry: a handler that posts again cannot keep
  // this call from returning.
  for (size_t i = 0; i < pending; ++i)
    if (!HandleOne())
      break;
  RunUpdateHooks();
}

void TApplication::HandleMessage(int wait_ms) {
  if (HandleOne())
    return;
  if (PollInput(0))
    return;
  RunUpdateHooks();
  RunIdle();
  if (Terminated())
    return;
  if (HandleOne())
    return;
  PollInput(wait_ms);
  HandleOne();
}

void TApplication::Run() {
  while (!Terminated())
    HandleMessage();
}

int TApplication::AddInputSource(int fd, std::function<void()> ready, bool announced) {
  int id = next_id_++;
  sources_.push_back({id, fd, std::move(ready), announced});
  if (!announced)
    ++unannounced_;
  return id;
}

void TApplication::RemoveInputSource(int id) {
  std::erase_if(sources_, [&](const Source& s) {
    if (s.id == id && !s.announced)
      --unannounced_;
    return s.id == id;
  });
}

int TApplication::AddUpdateHook(std::function<void()> update) {
  int id = next_id_++;
  update_hooks_.emplace_back(id, std::move(update));
  return id;
}

void TApplication::RemoveUpdateHook(int id) {
  std::erase_if(update_hooks_, [id](const auto& h) { return h.first == id; });
}

TApplication& Application() {
  static TApplication app;
  return app;
}

} // namespace vel::plat
