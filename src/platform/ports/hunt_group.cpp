#include "platform/ports/hunt_group.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/ports/port_devices.h"

namespace vel::plat {

namespace {

// Members take the first free slot; the others are found by trying them all.
constexpr int kSlots = 128;
// How long a member is given to answer a request.
constexpr int kAnswerMs = 1000;
// A port still in use is tried again every 50 ms for 5 s: the last member of
// the group may still be ending its call (its output flushed, its waiting
// callers passed on), with the listener still open and its slot gone.
constexpr int kBindAttempts = 100;

// A request is one byte, 'L' (the listening socket, please) or 'C' (a call,
// its descriptor attached); the answer is 'L' with the listener attached, or
// 'Y' / 'N' for a call taken or not.
bool SendWithFd(int s, char what, int fd) {
  msghdr msg{};
  iovec iov{&what, 1};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  return sendmsg(s, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
}

// Waits up to ms for one message; fd gets a descriptor that came with it.
bool ReceiveWithFd(int s, char& what, int& fd, int ms) {
  fd = -1;
  pollfd p{s, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0)
    return false;
  msghdr msg{};
  iovec iov{&what, 1};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t r = recvmsg(s, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len == CMSG_LEN(sizeof(int)))
      std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  if (r != 1) {
    if (fd >= 0)
      close(fd);
    fd = -1;
    return false;
  }
  return true;
}

// Only the system's own processes share its callers: the socket names are
// open to every local user.
bool SameUser(int s) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

sockaddr_un UnixAddress(const std::string& name, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // An abstract name: it goes with the last process that holds it.
  const size_t n = std::min(name.size(), sizeof a.sun_path - 1);
  std::memcpy(a.sun_path + 1, name.data(), n);
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return a;
}

} // namespace

THuntGroup::THuntGroup(const std::string& host, int port) : host_(host), port_(port) {
  sockaddr_storage ss{};
  socklen_t ss_len = 0;
  const bool v6 = host.find(':') != std::string::npos;
  if (v6) {
    auto& sa = reinterpret_cast<sockaddr_in6&>(ss);
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr) != 1)
      throw EComPortError("virtual modem: bad host " + host);
    ss_len = sizeof sa;
  } else {
    auto& sa = reinterpret_cast<sockaddr_in&>(ss);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
      throw EComPortError("virtual modem: bad host " + host);
    ss_len = sizeof sa;
  }
  // "::" takes the callers of both families on one socket; a host without
  // IPv6 takes its IPv4 callers on 0.0.0.0 instead.
  const bool any6 = v6 && IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6&>(ss).sin6_addr);
  const auto to_any4 = [&] {
    ss = sockaddr_storage{};
    auto& sa = reinterpret_cast<sockaddr_in&>(ss);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    ss_len = sizeof sa;
  };
  // A node that opens the port at the same moment wins the bind; the other
  // then finds its listener.
  int error = 0;
  for (int attempt = 0; attempt < kBindAttempts && listen_fd_ < 0; ++attempt) {
    listen_fd_ = FetchListener();
    if (listen_fd_ >= 0)
      break;
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 && any6 && errno == EAFNOSUPPORT) {
      to_any4();
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    if (fd < 0)
      throw EComPortError("virtual modem: socket failed", errno);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ss.ss_family == AF_INET6) {
      int only = any6 ? 0 : 1;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), ss_len) == 0 && listen(fd, 64) == 0) {
      listen_fd_ = fd;
      break;
    }
    error = errno;
    close(fd);
    if (error == EADDRNOTAVAIL && any6 && ss.ss_family == AF_INET6) {
      // IPv6 is switched off on this host: the next attempt binds 0.0.0.0.
      to_any4();
      continue;
    }
    if (error != EADDRINUSE)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (listen_fd_ < 0) {
    const std::string shown = v6 ? "[" + host + "]" : host;
    throw EComPortError("virtual modem: cannot listen on " + shown + ":" + std::to_string(port) +
                            ": " + std::strerror(error),
                        error);
  }
  BindSlot();
}

THuntGroup::~THuntGroup() {
  Leave();
  JoinOffers(true);
  if (listen_fd_ >= 0)
    close(listen_fd_);
}

void THuntGroup::Leave() {
  if (slot_fd_ >= 0)
    close(slot_fd_);
  slot_fd_ = -1;
  slot_ = -1;
}

std::string THuntGroup::SlotName(int slot) const {
  return "veltrin-vmodem/" + host_ + ":" + std::to_string(port_) + "/" + std::to_string(slot);
}

int THuntGroup::ConnectSlot(int slot) const {
  const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0)
    return -1;
  socklen_t len;
  const sockaddr_un a = UnixAddress(SlotName(slot), len);
  if (connect(s, reinterpret_cast<const sockaddr*>(&a), len) != 0 || !SameUser(s)) {
    close(s);
    return -1;
  }
  return s;
}

int THuntGroup::FetchListener() const {
  for (int k = 0; k < kSlots; ++k) {
    const int s = ConnectSlot(k);
    if (s < 0)
      continue;
    char what = 0;
    int fd = -1;
    const bool ok = SendWithFd(s, 'L', -1) && ReceiveWithFd(s, what, fd, kAnswerMs);
    close(s);
    if (ok && what == 'L' && fd >= 0)
      return fd;
    if (fd >= 0)
      close(fd);
  }
  return -1;
}

void THuntGroup::BindSlot() {
  for (int k = 0; k < kSlots; ++k) {
    const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0)
      return;
    socklen_t len;
    const sockaddr_un a = UnixAddress(SlotName(k), len);
    if (bind(s, reinterpret_cast<const sockaddr*>(&a), len) == 0 && listen(s, 16) == 0) {
      slot_fd_ = s;
      slot_ = k;
      return;
    }
    close(s);
  }
  // Every slot taken: this node still answers from the shared queue, it only
  // gets no hand-offs.
}

void THuntGroup::ServeRequests(const TTakeCall& take) {
  while (slot_fd_ >= 0) {
    const int conn = accept4(slot_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0)
      return;
    ServeOne(conn, take);
    close(conn);
  }
}

void THuntGroup::ServeOne(int conn, const TTakeCall& take) {
  if (!SameUser(conn))
    return;
  char what = 0;
  int fd = -1;
  // The request follows the connect at once.
  if (!ReceiveWithFd(conn, what, fd, 200))
    return;
  if (what == 'L') {
    SendWithFd(conn, 'L', listen_fd_);
  } else if (what == 'C' && fd >= 0) {
    // The answer goes first: a member that gave up waiting for it keeps the
    // call, and this node must not take it as well.
    if (take(-1) && SendWithFd(conn, 'Y', -1)) {
      take(fd);
      fd = -1;
    } else {
      SendWithFd(conn, 'N', -1);
    }
  }
  if (fd >= 0)
    close(fd);
}

bool THuntGroup::Offer(int fd, int own_slot) const {
  for (int k = 0; k < kSlots; ++k) {
    if (k == own_slot)
      continue;
    const int s = ConnectSlot(k);
    if (s < 0)
      continue;
    bool taken = false;
    if (SendWithFd(s, 'C', fd)) {
      // The members answer from their lines' threads, this node's own
      // requests too: nothing here waits for this node.
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, kAnswerMs) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        char what = 0;
        int extra = -1;
        taken = ReceiveWithFd(s, what, extra, 0) && what == 'Y';
        if (extra >= 0)
          close(extra);
      }
    }
    close(s);
    if (taken)
      return true;
  }
  return false;
}

void THuntGroup::PassOn(int fd) {
  JoinOffers(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  const int own = slot_;
  std::thread t([this, fd, own, done] {
    // Signals are the node's main thread's to take.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    if (Offer(fd, own))
      close(fd);
    else
      RefuseCall(fd);
    done->store(true);
  });
  offers_.push_back(TOffer{std::move(t), std::move(done)});
}

void THuntGroup::JoinOffers(bool all) {
  for (auto it = offers_.begin(); it != offers_.end();) {
    if (all || it->done->load()) {
      it->thread.join();
      it = offers_.erase(it);
    } else {
      ++it;
    }
  }
}

void RefuseCall(int fd) {
  static const char kBusy[] = "\r\nAll lines are busy. Please call again later.\r\n";
  ssize_t w = send(fd, kBusy, sizeof kBusy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)w;
  // What the caller sent is read first: a socket closed with unread input
  // resets the connection and the line would be lost with it.
  shutdown(fd, SHUT_WR);
  char buf[512];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  close(fd);
}

} // namespace vel::plat
