// Sockets: the thin layer over BSD stream sockets that the outbound telnet
// client uses.  TSocket is one IPv4 TCP socket with a read-ahead buffer for
// line reads; tSockClient names a host and a service and connects to them.
// Every operation leaves its result in LastError.
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vel::plat {

// LastError codes.
inline constexpr uint8_t seOk = 0;
inline constexpr uint8_t seCreate = 1;   // the socket could not be created
inline constexpr uint8_t seConnect = 2;  // connect failed
inline constexpr uint8_t seClose = 4;    // close failed
inline constexpr uint8_t seSend = 5;     // send failed
inline constexpr uint8_t seRecv = 6;     // receive failed
inline constexpr uint8_t seResolve = 11; // no host name, or it could not be resolved

// The wrappers of the socket functions.
int SockCreate(int family, int type, int protocol);
int SockConnect(int handle, const sockaddr_in& address);
void SockLocalAddr(int handle, sockaddr_in& address);
int SockReadable(int handle); // 1 when a read would not block (a zero time-out poll)
long SockRecv(int handle, void* buffer, std::size_t size);
long SockSend(int handle, const void* buffer, std::size_t size);
int SockClose(int handle);
int64_t ResolveHost(std::string_view name); // the IPv4 address in network order, -1 when none
int ServicePort(std::string_view service, std::string_view protocol); // network order, -1
void DosSleep(int milliseconds);

class TSocket {
public:
  int Handle = -1;
  std::string ReadAhead; // up to 255 bytes received but not yet taken
  uint8_t LastError = seOk;
  sockaddr_in RemoteAddr{}; // the peer after a connect; zero when not connected
  sockaddr_in LocalAddr{};  // this end, taken after the first connect

  // Longest wait of a connect, and what runs while it waits (every 55 ms).
  int ConnectTimeoutMs = 30000;
  std::function<void()> Waiting;

  TSocket() = default;
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;
  ~TSocket() { Close(); }

  void Create(int family, int type, int protocol);
  void Connect(const sockaddr_in& address);
  bool Connected() const { return RemoteAddr.sin_addr.s_addr != 0; }
  // Bytes wait in ReadAhead or on the socket (a closed peer counts: the
  // read that follows tells).
  bool DataReady() const;
  // Takes from ReadAhead, then receives what is waiting (it never blocks).
  // A peer that closed the connection leaves the socket closed (no longer
  // Connected).
  void Read(void* buffer, std::size_t size, std::size_t& count);
  void Write(std::string_view data);
  void WriteLine(std::string_view text);
  bool ReadLine(std::string& text, std::size_t max_len);
  // Waits at most `timeout_ms` for the reply line.
  bool SendAndReadLine(std::string_view text, std::string& reply, std::size_t max_len,
                       int timeout_ms = 30000);
  void Close();
  std::string RemoteAddrStr() const;
};

class tSockClient {
public:
  std::string Service; // a service name ("telnet") or a port number
  std::string Host;
  TSocket Socket;

  tSockClient() = default;
  virtual ~tSockClient() = default;
  tSockClient(const tSockClient&) = delete;
  tSockClient& operator=(const tSockClient&) = delete;

  // Up to five tries, each on a new socket (a socket whose connect failed
  // cannot be used again).
  virtual void Connect();
  virtual void Disconnect() { Socket.Close(); }
  virtual bool GetConnected() const { return Socket.Connected(); }
  virtual void SetConnected(bool value);
  virtual bool SendCommand(std::string_view text, std::string& reply, std::size_t max_len) {
    return Socket.SendAndReadLine(text, reply, max_len);
  }
  virtual void Open() { SetConnected(true); }
  virtual void Close() { SetConnected(false); }
};

} // namespace vel::plat
