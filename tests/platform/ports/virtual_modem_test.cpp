// The virtual modem's telnet layer: the caller's input filter on its own,
// then a whole call on a TCP port with a socket speaking as a telnet client
// does (negotiation, commands inside a name, CR LF and CR NUL), and a binary
// round trip of the bytes telnet would otherwise change.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/ports/com_port.h"
#include "platform/ports/hunt_group.h"
#include "platform/ports/modem.h"
#include "platform/ports/telnet_line.h"
#include "platform/ports/virtual_modem.h"
#include "support/processes.h"

namespace {

using namespace vel::plat;
using namespace std::string_literals;

const std::string kIac = "\xff"s;
const std::string kWill = "\xff\xfb"s, kWont = "\xff\xfc"s, kDo = "\xff\xfd"s, kDont = "\xff\xfe"s;
const std::string kBinary = "\x00"s, kEcho = "\x01"s, kSga = "\x03"s;

std::string FeedAll(TTelnetLine& line, const std::vector<std::string>& pieces) {
  for (const auto& p : pieces)
    line.Receive(reinterpret_cast<const uint8_t*>(p.data()), p.size());
  return line.ToNode();
}

std::string Hex(const std::string& s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    snprintf(b, sizeof b, "%02x ", c);
    out += b;
  }
  return out;
}

TEST(TelnetLine, CallerInputReachesTheNodeAsText) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    bool binary;
    std::string node;
  } cases[] = {
      {"CR LF is one Enter", {"name\r\n"}, false, "name\r"},
      {"CR NUL is one Enter, split between reads", {"name\r", "\0"s}, false, "name\r"},
      {"a CR before other text stays", {"a\rb"}, false, "a\rb"},
      {"a bare LF is the caller's own key", {"a\nb"}, false, "a\nb"},
      {"IAC IAC is one 0xFF",
       {"a\xff\xff"
        "b"},
       false,
       "a\xff"
       "b"},
      {"interrupt and timing mark inside a name are dropped",
       {"Jo\xff\xf4\xff\xfd\x06"
        "e\xff\xff"
        "x\r\n"},
       false,
       "Joe\xff"
       "x\r"},
      {"a command split between reads",
       {"Jo\xff", "\xf4"
                  "e"},
       false,
       "Joe"},
      {"a subnegotiation is no text",
       {"a\xff\xfa\x18\x00VT100\xff\xf0"
        "b"s},
       false,
       "ab"},
      // libtelnet would inflate what follows; it is plain text.
      {"a compression start from the client is ignored",
       {"a\xff\xfa\x56\xff\xf0hello\r\n"},
       false,
       "ahello\r"},
      {"binary: CR LF, CR NUL and 0xFF pass unchanged",
       {kWill + kBinary + "\r\n\r\0\xff\xff"s},
       true,
       "\r\n\r\0\xff"s},
  };
  for (const auto& c : cases) {
    TTelnetLine line;
    line.Start();
    if (c.binary)
      line.RequestBinary(true);
    EXPECT_EQ(Hex(FeedAll(line, c.pieces)), Hex(c.node)) << c.what;
    EXPECT_EQ(line.BinaryIn(), c.binary) << c.what;
  }
}

TEST(TelnetLine, OffersEchoAndGoAheadAndRefusesTheRest) {
  TTelnetLine line;
  line.Start();
  EXPECT_EQ(Hex(line.ToPeer()), Hex(kWill + kEcho + kWill + kSga));
  line.ToPeer().clear();
  struct Case {
    const char* what;
    std::string in, answer;
  } cases[] = {
      {"the client agrees: nothing more to say", kDo + kEcho + kDo + kSga, ""},
      {"timing mark refused", kDo + "\x06", kWont + "\x06"},
      {"terminal type refused", kWill + "\x18", kDont + "\x18"},
      {"window size refused", kWill + "\x1f", kDont + "\x1f"},
      {"the client offers binary: taken", kWill + kBinary, kDo + kBinary},
      {"the client asks for binary: given", kDo + kBinary, kWill + kBinary},
  };
  for (const auto& c : cases) {
    line.Receive(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size());
    EXPECT_EQ(Hex(line.ToPeer()), Hex(c.answer)) << c.what;
    line.ToPeer().clear();
  }
  EXPECT_TRUE(line.Echoing());
  EXPECT_TRUE(line.BinaryIn());
  EXPECT_TRUE(line.BinaryOut());
  EXPECT_TRUE(line.ToNode().empty());
}

TEST(TelnetLine, OutputDoublesIacAndEndsABareCrWithNul) {
  TTelnetLine line;
  const std::string text = "a\xff"
                           "b\r\nc\rd\r"s;
  line.Send(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  const std::string more = "e";
  line.Send(reinterpret_cast<const uint8_t*>(more.data()), more.size());
  EXPECT_EQ(Hex(line.ToPeer()), Hex("a\xff\xff"
                                    "b\r\nc\r\0d\r\0e"s));

  // In binary only 0xFF is escaped.
  TTelnetLine bin;
  const std::string yes = kDo + kBinary;
  bin.Receive(reinterpret_cast<const uint8_t*>(yes.data()), yes.size());
  bin.ToPeer().clear();
  bin.Send(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  EXPECT_EQ(Hex(bin.ToPeer()), Hex("a\xff\xff"
                                   "b\r\nc\rd\r"s));
}

TEST(TelnetLine, FuzzEntryTakesAnyInput) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    std::string s(rng() % 300, '\0');
    for (auto& c : s)
      c = static_cast<char>(rng() % 4 == 0 ? 0xff : rng());
    EXPECT_EQ(FuzzTelnetInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0);
  }
}

// ---------------------------------------------------------- addresses

TEST(VirtualModemAddress, HostsOfBothFamilies) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"2323", true, "::", 2323}, // every address of both families
      {"[::]:2323", true, "::", 2323},
      {"0.0.0.0:2323", true, "0.0.0.0", 2323},
      {"127.0.0.1:2323", true, "127.0.0.1", 2323},
      {"[::1]:2323", true, "::1", 2323},
      {"[fe80::1%lo]:1", false, "", 0}, // numeric addresses only
      {"::1:2323", false, "", 0},       // an IPv6 host needs its brackets
      {"[::1]2323", false, "", 0},
      {"[::1]:", false, "", 0},
      {"[127.0.0.1]:2323", false, "", 0},
      {"localhost:2323", false, "", 0},
      {"127.0.0.1:0", false, "", 0},
      {"65536", false, "", 0},
      {"", false, "", 0},
      {":2323", false, "", 0},
  };
  for (const auto& c : cases) {
    try {
      const TVirtualModemAddress a = ParseVirtualModemAddress(c.text);
      EXPECT_TRUE(c.ok) << c.text;
      EXPECT_EQ(a.Host, c.host) << c.text;
      EXPECT_EQ(a.Port, c.port) << c.text;
    } catch (const EComPortError&) {
      EXPECT_FALSE(c.ok) << c.text;
    }
  }
}

// ---------------------------------------------------------- over TCP

int FreePort() { return veltest::FreeTcpPort(); }

int Connect(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return s;
}

// Whether a caller reaches a listener on `address` (IPv4 or IPv6) and port.
bool Reaches(const char* address, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (std::string(address).find(':') != std::string::npos) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address, &a.sin6_addr);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    len = sizeof a;
  }
  const int s = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  close(s);
  return ok;
}

// A port alone takes callers on every address of both families; a host
// limits the port to that address.
TEST(VirtualModemListener, ListensWhereTheAddressSays) {
  struct Case {
    const char* host;      // before ":PORT"; empty for the port alone
    bool v4, other_v4, v6; // 127.0.0.1, 127.0.0.2 (another address), ::1
  } cases[] = {
      {"", true, true, true},         {"[::]", true, true, true},
      {"0.0.0.0", true, true, false}, {"127.0.0.1", true, false, false},
      {"[::1]", false, false, true},
  };
  for (const auto& c : cases) {
    const int tcp_port = FreePort();
    TPortTarget target;
    target.Kind = TPortSpecKind::Tcp;
    target.Path = (*c.host ? std::string(c.host) + ":" : std::string()) + std::to_string(tcp_port);
    auto modem = OpenVirtualModem(target, {});
    EXPECT_EQ(Reaches("127.0.0.1", tcp_port), c.v4) << target.Path;
    EXPECT_EQ(Reaches("127.0.0.2", tcp_port), c.other_v4) << target.Path;
    EXPECT_EQ(Reaches("::1", tcp_port), c.v6) << target.Path;
  }
}

void SendAll(int s, const std::string& bytes) {
  ASSERT_EQ(send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size());
}

// Reads what the caller's side receives until `done` holds or 5 s passed.
template <class F> std::string ReadUntil(int s, std::string& got, F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done(got) && std::chrono::steady_clock::now() < end) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[4096];
      const ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n <= 0)
        break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  return got;
}

// What the node reads from its port, until it holds `want` (bytes) or 5 s.
std::string PortRead(TCmComPort& port, std::string& got, size_t want_size,
                     const std::string& want = "") {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    char buf[4096];
    const size_t n = port.GetBlock(buf, sizeof buf);
    got.append(buf, n);
    if ((want.empty() && got.size() >= want_size) ||
        (!want.empty() && got.find(want) != std::string::npos))
      break;
    if (n == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return got;
}

// The caller's side of binary data: IAC IAC is one 0xFF, negotiation skipped.
std::string Unescape(const std::string& in, size_t& at) {
  std::string out;
  while (at < in.size()) {
    const unsigned char c = in[at];
    if (c != 0xff) {
      out += in[at++];
      continue;
    }
    if (at + 1 >= in.size())
      break;
    const unsigned char cmd = in[at + 1];
    if (cmd == 0xff) {
      out += '\xff';
      at += 2;
    } else if (cmd >= 0xfb) {
      if (at + 2 >= in.size())
        break;
      at += 3;
    } else {
      at += 2;
    }
  }
  return out;
}

class VirtualModemCall : public ::testing::Test {
protected:
  void SetUp() override {
    tcp_port = FreePort();
    TPortTarget target;
    target.Kind = TPortSpecKind::Tcp;
    target.Path = "127.0.0.1:" + std::to_string(tcp_port);
    port.OpenDevice(OpenVirtualModem(target, {}));
  }
  // A caller connects; the node answers.  Returns the caller's socket.
  int Answer() {
    const int s = Connect(tcp_port);
    std::string node;
    PortRead(port, node, 0, "RING");
    EXPECT_NE(node.find("RING"), std::string::npos);
    port.PutString("ATA\r");
    PortRead(port, node, 0, "CONNECT");
    EXPECT_NE(node.find("CONNECT"), std::string::npos);
    return s;
  }
  int tcp_port = 0;
  TCmComPort port;
};

TEST_F(VirtualModemCall, CallerSpeakingTelnetTypesAName) {
  const int s = Answer();
  std::string caller;
  ReadUntil(s, caller, [](const std::string& g) { return g.size() >= 6; });
  EXPECT_EQ(Hex(caller), Hex(kWill + kEcho + kWill + kSga)) << "offered at connect";
  caller.clear();
  // The client agrees, and types a name with an interrupt, a timing-mark
  // request and an escaped 0xFF in it, ended by CR LF.
  SendAll(s, kDo + kEcho + kDo + kSga +
                 "Jo\xff\xf4\xff\xfd\x06"
                 "e\xff\xff"
                 "x\r\n"s);
  std::string node;
  PortRead(port, node, 6);
  EXPECT_EQ(Hex(node), Hex("Joe\xff"
                           "x\r"s));
  ReadUntil(s, caller, [](const std::string& g) { return g.size() >= 3; });
  EXPECT_EQ(Hex(caller), Hex(kWont + "\x06")) << "the timing mark is refused";
  caller.clear();
  // The second Enter, sent as CR NUL, is one key too.
  SendAll(s, "\r\0"s);
  node.clear();
  PortRead(port, node, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  char rest[8];
  node.append(rest, port.GetBlock(rest, sizeof rest));
  EXPECT_EQ(Hex(node), Hex("\r"));

  const std::string screen = "a\xff"
                             "b\r\n"s;
  port.PutString(screen);
  ReadUntil(s, caller, [](const std::string& g) { return g.size() >= 6; });
  EXPECT_EQ(Hex(caller), Hex("a\xff\xff"
                             "b\r\n"s));
  close(s);
}

TEST_F(VirtualModemCall, BinaryBytesPassUnchangedBothWays) {
  const int s = Answer();
  std::string caller;
  ReadUntil(s, caller, [](const std::string& g) { return g.size() >= 6; });
  SendAll(s, kDo + kEcho + kDo + kSga);
  caller.clear();

  // What telnet changes unless both sides are in binary.
  std::string payload;
  std::mt19937 rng(1);
  for (int i = 0; i < 3000; ++i) {
    switch (rng() % 5) {
    case 0:
      payload += "\xff"s;
      break;
    case 1:
      payload += "\r\0"s;
      break;
    case 2:
      payload += "\r\n"s;
      break;
    case 3:
      payload += "\xff\xff\r"s;
      break;
    default:
      payload += static_cast<char>(rng());
    }
  }

  port.SetBinaryLine(true);
  ReadUntil(s, caller, [&](const std::string& g) {
    return g.find(kWill + kBinary) != std::string::npos &&
           g.find(kDo + kBinary) != std::string::npos;
  });
  ASSERT_NE(caller.find(kWill + kBinary), std::string::npos) << Hex(caller);
  ASSERT_NE(caller.find(kDo + kBinary), std::string::npos) << Hex(caller);
  EXPECT_FALSE(port.BinaryLine()) << "not before the caller agreed";
  SendAll(s, kDo + kBinary + kWill + kBinary);
  for (int i = 0; i < 100 && !port.BinaryLine(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(port.BinaryLine());

  // Caller to node.
  std::string escaped;
  for (char c : payload) {
    escaped += c;
    if (c == '\xff')
      escaped += c;
  }
  SendAll(s, escaped);
  std::string node;
  PortRead(port, node, payload.size());
  EXPECT_EQ(node.size(), payload.size());
  EXPECT_TRUE(node == payload) << "the node read the bytes changed";

  // Node to caller.
  caller.clear();
  ASSERT_EQ(port.PutBlock(payload.data(), payload.size()), ecOK);
  size_t at = 0;
  std::string got;
  ReadUntil(s, caller, [&](const std::string& g) {
    got += Unescape(g, at);
    return got.size() >= payload.size();
  });
  EXPECT_EQ(got.size(), payload.size());
  EXPECT_TRUE(got == payload) << "the caller got the bytes changed";
  close(s);
}

// True when the caller's side was closed having received `text`, false when
// it was closed without it (or nothing came within 5 s).
bool ClosedSaying(int s, const std::string& text, std::string& got) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0)
      continue;
    char buf[4096];
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0)
      break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.find(text) != std::string::npos;
}

TEST_F(VirtualModemCall, ANodeWhoseCallEndedTakesNoNewCaller) {
  // A node serves one call: after its hang-up the process is ending, so a
  // caller who arrives then hears that the lines are busy (this node is the
  // only one) instead of ringing here and being cut off with the process.
  struct Case {
    const char* what;
    const char* after; // sent to the modem after the hang-up
  } cases[] = {{"hang-up alone", ""}, {"a modem reset after it", "ATZ\r"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int first = Answer();
    port.SetDTR(false);
    std::string node;
    PortRead(port, node, 0, "NO CARRIER");
    port.SetDTR(true);
    if (*c.after)
      port.PutString(c.after);
    std::string got;
    ReadUntil(first, got, [](const std::string&) { return false; }); // until closed
    close(first);

    const int next = Connect(tcp_port);
    std::string caller;
    EXPECT_TRUE(ClosedSaying(next, "All lines are busy", caller)) << caller;
    close(next);
    node.clear();
    PortRead(port, node, 0, "RING");
    EXPECT_EQ(node.find("RING"), std::string::npos) << "the ending node rang: " << node;
    // The next case starts from a node that never answered.
    port.Close();
    TPortTarget target;
    target.Kind = TPortSpecKind::Tcp;
    target.Path = "127.0.0.1:" + std::to_string(tcp_port);
    port.OpenDevice(OpenVirtualModem(target, {}));
  }
}

TEST_F(VirtualModemCall, ACallerRingingAtAnEndingNodeGoesToAnother) {
  TCmComPort other;
  TPortTarget target;
  target.Kind = TPortSpecKind::Tcp;
  target.Path = "127.0.0.1:" + std::to_string(tcp_port);
  other.OpenDevice(OpenVirtualModem(target, {}));
  // The other node is off hook for now, so the caller rings here.
  other.PutString("ATH1\r");
  std::string other_node;
  PortRead(other, other_node, 0, "OK");
  const int s = Connect(tcp_port);
  std::string node;
  PortRead(port, node, 0, "RING");
  ASSERT_NE(node.find("RING"), std::string::npos);
  other.PutString("ATH0\r");
  other_node.clear();
  PortRead(other, other_node, 0, "OK");
  // This node ends before it answers: the caller rings at the other one.
  port.Close();
  other_node.clear();
  PortRead(other, other_node, 0, "RING");
  EXPECT_NE(other_node.find("RING"), std::string::npos) << other_node;
  other.PutString("ATA\r");
  PortRead(other, other_node, 0, "CONNECT");
  other.PutString("hello\r\n");
  std::string caller;
  ReadUntil(s, caller, [](const std::string& g) { return g.find("hello") != std::string::npos; });
  EXPECT_NE(caller.find("hello"), std::string::npos) << "the caller was cut off";
  close(s);
}

TEST_F(VirtualModemCall, ACallerRingingWhileTheNodeResetsItsModemIsAnsweredAfter) {
  // A node starting up resets its modem while a caller already rings (the
  // line takes callers as soon as it listens): the caller rings on and is
  // answered, never cut off.
  const int s = Connect(tcp_port);
  std::string node;
  PortRead(port, node, 0, "RING");
  ASSERT_NE(node.find("RING"), std::string::npos);
  SendAll(s, kDo + kEcho + kDo + kSga); // the client answers the offers
  for (const char* reset : {"ATZ\r", "ATH0\r"}) {
    node.clear();
    port.PutString(reset);
    PortRead(port, node, 0, "OK");
    EXPECT_NE(node.find("OK"), std::string::npos) << reset;
  }
  node.clear();
  PortRead(port, node, 0, "RING");
  EXPECT_NE(node.find("RING"), std::string::npos) << "the caller stopped ringing";
  port.PutString("ATA\r");
  PortRead(port, node, 0, "CONNECT");
  port.PutString("hello\r\n");
  std::string caller;
  ReadUntil(s, caller, [](const std::string& g) { return g.find("hello") != std::string::npos; });
  EXPECT_NE(caller.find("hello"), std::string::npos) << "the caller was cut off";
  close(s);
}

TEST_F(VirtualModemCall, GoingOffHookWhileACallerRingsPassesThemOn) {
  const int s = Connect(tcp_port);
  std::string node;
  PortRead(port, node, 0, "RING");
  ASSERT_NE(node.find("RING"), std::string::npos);
  port.PutString("ATH1\r");
  std::string told;
  EXPECT_TRUE(ClosedSaying(s, "All lines are busy", told)) << "this node is the only one: " << told;
  close(s);
}

// A caller who sends negotiation and never reads the answers: the line
// stops reading them once the answers back up, so the caller's sending is
// held by the kernel (and the node's memory with it); when they read the
// answers back, their input is read again.
TEST_F(VirtualModemCall, AnOptionStormIsHeldUntilTheAnswersAreRead) {
  // A small receive buffer, set before the connect as a client sets it.
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(tcp_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string node;
  PortRead(port, node, 0, "RING");
  port.PutString("ATA\r");
  PortRead(port, node, 0, "CONNECT");
  // Each request changes the option's state, so each one is answered.
  std::string storm;
  for (int i = 0; i < 4096; ++i)
    storm += kDont + kEcho + kDo + kEcho + kWill + kBinary + kWont + kBinary + kDo + "\x63"s;
  // Far more than the line holds: without the hold all of it is taken in.
  const size_t limit = 64u << 20;
  size_t sent = 0;
  bool held = false;
  while (sent < limit) {
    pollfd p{s, POLLOUT, 0};
    if (poll(&p, 1, 2000) == 0) {
      held = true; // nothing taken for 2 s
      break;
    }
    const ssize_t n = send(s, storm.data(), storm.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ASSERT_TRUE(n > 0 || errno == EAGAIN) << strerror(errno);
    if (n > 0)
      sent += static_cast<size_t>(n);
  }
  EXPECT_TRUE(held) << sent << " bytes of negotiation were taken in";
  EXPECT_LT(sent, size_t{8} << 20);
  // The caller reads the answers back; their keys then reach the node.
  bool key_sent = false;
  size_t drained = 0;
  std::string key_seen;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (key_seen.find('k') == std::string::npos && std::chrono::steady_clock::now() < end) {
    char buf[65536];
    for (ssize_t n; (n = recv(s, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
      drained += static_cast<size_t>(n);
    if (!key_sent) {
      const ssize_t n = send(s, "k", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      key_sent = n == 1;
    }
    char got[4096];
    key_seen.append(got, port.GetBlock(got, sizeof got));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(key_seen.find('k'), std::string::npos)
      << "the caller's key never came (" << sent << " sent, " << drained << " answers read, key "
      << (key_sent ? "sent)" : "not sent)");
  close(s);
}

// The echo of what a caller types is theirs however it looks: a "+++" after
// a silence (pasted at a prompt) goes back to them, and the call goes on.
TEST_F(VirtualModemCall, ACallersPlusPlusPlusIsEchoedAndTheCallGoesOn) {
  const int s = Answer();
  std::string caller;
  ReadUntil(s, caller, [](const std::string& g) { return g.size() >= 6; });
  caller.clear();
  port.PutString("Your name: ");
  ReadUntil(s, caller, [](const std::string& g) { return g.find("name: ") != std::string::npos; });
  // The guard time a modem's escape wants: the prompt was the last write.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  SendAll(s, "+++");
  std::string node;
  PortRead(port, node, 3);
  ASSERT_EQ(node, "+++");
  port.PutString(node); // the echo
  caller.clear();
  ReadUntil(s, caller, [](const std::string& g) { return g.find("+++") != std::string::npos; });
  EXPECT_EQ(caller, "+++") << "the echo was taken as an escape";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  port.PutString("ATH0\r");
  caller.clear();
  ReadUntil(s, caller, [](const std::string& g) { return g.find("ATH0") != std::string::npos; });
  EXPECT_EQ(caller, "ATH0\r\0") << "text after it is the caller's too";
  EXPECT_TRUE(port.CheckDCD());
  // The caller hangs up: the carrier goes at once.
  close(s);
  for (int i = 0; i < 500 && port.CheckDCD(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(port.CheckDCD()) << "the hang-up was not seen";
}

// A node that answers with its modem object finds the caller's first byte
// first, not the rest of the CONNECT reply; a node that resets its modem
// while a caller rings hears the next ring at once.
TEST_F(VirtualModemCall, AModemAnswerLeavesTheCallersBytesFirst) {
  const int s = Connect(tcp_port);
  std::string node;
  PortRead(port, node, 0, "RING");
  // The node's start-up: its reset's answer, and the ring taken with it.
  port.PutString("ATZ\r");
  node.clear();
  PortRead(port, node, 0, "OK");
  PortRead(port, node, 0, "RING");
  EXPECT_NE(node.find("RING"), std::string::npos) << "no ring after the reset: " << node;
  TCmModem modem;
  modem.SetPort(&port);
  bool connected = false;
  modem.OnConnected = [&] {
    connected = true;
    modem.SetEnabled(false);
  };
  modem.SetEnabled(true);
  modem.AutoAnswer(1);
  for (int i = 0; i < 500 && !connected; ++i) {
    modem.Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(connected);
  SendAll(s, "x");
  std::string first;
  PortRead(port, first, 1);
  EXPECT_EQ(Hex(first.substr(0, 1)), Hex("x"));
  close(s);
}

} // namespace

// A node in a call passes a new caller on while its own caller types: a
// member slow to answer holds the offer, never the line.  The member here is
// the test: it takes the offer and answers only once the first caller's key
// has come through.  A key that came while the member still held the offer
// was not held by it; when the offer gave up waiting first (a loaded
// machine), the case says nothing and is tried again.
TEST_F(VirtualModemCall, ACallerPassedOnDoesNotHoldTheCallersKeys) {
  const int first = Answer();
  THuntGroup member("127.0.0.1", tcp_port);
  bool held_while_typed = false;
  std::string node;
  for (int attempt = 0; attempt < 3 && !held_while_typed; ++attempt) {
    const int second = Connect(tcp_port);
    pollfd offer{member.RequestFd(), POLLIN, 0};
    ASSERT_EQ(poll(&offer, 1, 10000), 1) << "the second caller was not offered to the member";
    const int request = accept4(member.RequestFd(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(request, 0);
    const char key = static_cast<char>('a' + attempt);
    ASSERT_EQ(send(first, &key, 1, 0), 1);
    PortRead(port, node, 0, std::string(1, key));
    EXPECT_NE(node.find(key), std::string::npos) << "the first caller's key did not come";
    // The offer is still open at the member: the key did not wait for it,
    // and the second caller has heard nothing yet.
    pollfd open_offer{request, POLLRDHUP, 0};
    held_while_typed = poll(&open_offer, 1, 0) == 0;
    if (held_while_typed) {
      char c = 0;
      EXPECT_LT(recv(second, &c, 1, MSG_DONTWAIT), 0) << "told before the member answered";
    }
    // The member turns the caller down; nobody else is there to take them.
    close(request);
    std::string told;
    EXPECT_TRUE(ClosedSaying(second, "All lines are busy", told)) << told;
    close(second);
  }
  EXPECT_TRUE(held_while_typed) << "the first caller's key waited for the offer to end";
  close(first);
}
