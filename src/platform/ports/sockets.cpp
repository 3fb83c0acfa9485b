/*
 * Wraps the BSD socket calls and builds a line-oriented TCP client on them. A client connect
 * resolves host and port, then makes a socket and tries the address; later reads and writes go
 * through that same socket. Bytes received past a line end stay in ReadAhead, which Read drains
 * before it asks the kernel for more. A non-zero RemoteAddr is what counts as connected, so
 * Connect sets it only on success and Close zeroes it.
 */
#include "platform/ports/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace vel::plat {

namespace {

bool AllDigits(std::string_view s) {
  // Five digits are enough for 65535, and the limit keeps std::stoi in ServicePort from
  // overflowing: the largest value it can see is 99999.
  if (s.empty() || s.size() > 5)
    return false;
  for (char c : s)
    if (c < '0' || c > '9')
      return false;
  return true;
}

} // namespace

int SockCreate(int family, int type, int protocol) {
  return socket(family, type | SOCK_CLOEXEC, protocol);
}

int SockConnect(int handle, const sockaddr_in& address) {
  return connect(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

void SockLocalAddr(int handle, sockaddr_in& address) {
  // Zeroed first, so a failing getsockname leaves an all-zero address.
  address = sockaddr_in{};
  socklen_t len = sizeof address;
  getsockname(handle, reinterpret_cast<sockaddr*>(&address), &len);
}

int SockReadable(int handle) {
  pollfd p{handle, POLLIN, 0};
  // Hang-up and error count as readable because the recv that follows returns at once and reports
  // them.
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? 1 : 0;
}

long SockRecv(int handle, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = recv(handle, buffer, size, 0);
    if (n < 0 && errno == EINTR)
      continue;
    return static_cast<long>(n);
  }
}

long SockSend(int handle, const void* buffer, std::size_t size) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    // A peer that went away must not end the process through SIGPIPE.
    const ssize_t n = send(handle, p + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    // Connect leaves the socket non-blocking, so a full send buffer shows up here; the wait for
    // room avoids spinning, and the send is then retried from the same offset.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd w{handle, POLLOUT, 0};
      poll(&w, 1, 1000);
      continue;
    }
    if (n <= 0)
      return -1;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long>(done);
}

int SockClose(int handle) { return close(handle); }

int64_t ResolveHost(std::string_view name) {
  if (name.empty())
    return -1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(std::string(name).c_str(), nullptr, &hints, &res) != 0 || res == nullptr)
    return -1;
  const uint32_t addr = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return addr;
}

int ServicePort(std::string_view service, std::string_view protocol) {
  if (AllDigits(service)) {
    const int n = std::stoi(std::string(service));
    // "0" and "70000" pass AllDigits but are refused here.
    return n >= 1 && n <= 65535 ? htons(static_cast<uint16_t>(n)) : -1;
  }
  const servent* s = getservbyname(std::string(service).c_str(), std::string(protocol).c_str());
  if (s != nullptr)
    return s->s_port;
  return service == "telnet" ? htons(23) : -1; // no services file
}

void DosSleep(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// ---- TSocket ----

void TSocket::Create(int family, int type, int protocol) {
  Close();
  Handle = SockCreate(family, type, protocol);
  LastError = Handle < 0 ? seCreate : seOk;
}

// A connect that does not answer at once is waited for in short polls, so
// that the line's watchdog goes on meanwhile.
void TSocket::Connect(const sockaddr_in& address) {
  // Set in advance, so each early return below reports a failed connect.
  LastError = seConnect;
  if (Handle < 0)
    return;
  const int flags = fcntl(Handle, F_GETFL);
  fcntl(Handle, F_SETFL, flags | O_NONBLOCK);
  int r = SockConnect(Handle, address);
  if (r != 0 && errno == EINPROGRESS) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ConnectTimeoutMs);
    for (;;) {
      pollfd p{Handle, POLLOUT, 0};
      const int n = poll(&p, 1, 55);
      if (n == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded.
        getsockopt(Handle, SOL_SOCKET, SO_ERROR, &err, &len);
        r = err == 0 ? 0 : -1;
        break;
      }
      // An interrupted poll is no failure: it goes on to the deadline check like a poll that timed
      // out. Leaving at the deadline keeps r at -1.
      if (n < 0 && errno != EINTR)
        break;
      if (std::chrono::steady_clock::now() >= until)
        break;
      if (Waiting)
        Waiting();
    }
  }
  if (r != 0)
    return;
  LastError = seOk;
  RemoteAddr = address;
  if (LocalAddr.sin_addr.s_addr == 0 && LocalAddr.sin_port == 0)
    SockLocalAddr(Handle, LocalAddr);
}

bool TSocket::DataReady() const {
  return !ReadAhead.empty() || (Handle >= 0 && SockReadable(Handle) == 1);
}

void TSocket::Read(void* buffer, std::size_t size, std::size_t& count) {
  count = 0;
  LastError = seOk;
  auto* out = static_cast<char*>(buffer);
  if (!ReadAhead.empty()) {
    // With 10 bytes held and a size of 4, 4 are handed out, 6 stay, and the socket is not touched.
    count = std::min(size, ReadAhead.size());
    std::memcpy(out, ReadAhead.data(), count);
    ReadAhead.erase(0, count);
  }
  // Never blocks: only what is waiting is received.
  if (count >= size || Handle < 0 || SockReadable(Handle) != 1)
    return;
  const long n = SockRecv(Handle, out + count, size - count);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return;
    LastError = seRecv;
    return;
  }
  if (n == 0) { // the peer closed the connection
    // Close zeroes RemoteAddr, which is how callers learn of the end; count still holds what came
    // from ReadAhead.
    Close();
    LastError = seOk;
    return;
  }
  count += static_cast<std::size_t>(n);
}

void TSocket::Write(std::string_view data) {
  LastError = Handle >= 0 && SockSend(Handle, data.data(), data.size()) >= 0 ? seOk : seSend;
}

void TSocket::WriteLine(std::string_view text) { Write(std::string(text) + "\r\n"); }

bool TSocket::ReadLine(std::string& text, std::size_t max_len) {
  std::string all = ReadAhead;
  // Emptied before Read is called, or Read would hand back these same bytes instead of receiving
  // new ones.
  ReadAhead.clear();
  if (all.find("\r\n") == std::string::npos && all.size() < 254) {
    char buf[254];
    std::size_t got = 0;
    Read(buf, 254 - all.size(), got);
    all.append(buf, got);
  }
  const std::size_t end = all.find("\r\n");
  if (end == std::string::npos) {
    // An unfinished line is put back whole, so the next call goes on from it.
    ReadAhead = all;
    return false;
  }
  // What exceeds max_len is dropped, not kept for later: "HELLO\r\nAB" with max_len 3 gives "HEL"
  // and leaves "AB".
  text = all.substr(0, std::min(end, max_len));
  ReadAhead = all.substr(end + 2);
  return true;
}

bool TSocket::SendAndReadLine(std::string_view text, std::string& reply, std::size_t max_len,
                              int timeout_ms) {
  WriteLine(text);
  if (LastError != seOk)
    return false;
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    // Tried before the connection check, so a complete line already held is still delivered after
    // the peer has closed.
    if (DataReady() && ReadLine(reply, max_len))
      return true;
    if (!Connected() || LastError != seOk)
      return false;
    DosSleep(10);
  }
  return false;
}

void TSocket::Close() {
  // Without an open handle LastError stays as it was, so closing again is harmless.
  if (Handle >= 0)
    LastError = SockClose(Handle) == 0 ? seOk : seClose;
  Handle = -1;
  RemoteAddr = sockaddr_in{};
}

std::string TSocket::RemoteAddrStr() const {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &RemoteAddr.sin_addr, buf, sizeof buf);
  return buf;
}

// ---- tSockClient ----

void tSockClient::Connect() {
  const int64_t addr = ResolveHost(Host);
  if (Host.empty() || addr < 0) {
    Socket.LastError = seResolve;
    return;
  }
  const int port = ServicePort(Service, "tcp");
  if (port < 0) {
    Socket.LastError = seConnect;
    return;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = static_cast<in_port_t>(port);
  sa.sin_addr.s_addr = static_cast<in_addr_t>(addr);
  for (int i = 0; i < 5; ++i) {
    Socket.Create(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (Socket.LastError != seOk)
      return;
    Socket.Connect(sa);
    if (Socket.LastError == seOk)
      return;
    SockClose(Socket.Handle);
    // Cleared by hand because the descriptor is already closed; otherwise the Close inside the
    // next Create would close that number a second time.
    Socket.Handle = -1;
    Socket.LastError = seConnect;
  }
}

void tSockClient::SetConnected(bool value) {
  if (GetConnected() == value)
    return;
  if (GetConnected())
    Disconnect();
  else
    Connect();
}

} // namespace vel::plat
