// The telnet gateway in a whole call: a real veltrin process on a
// pseudo-terminal, driven by tests/session/telnet_call.py (python3-pexpect),
// reaches Debian's inetutils-telnetd (run by socat on a loopback port for
// each connection) through the board menu, in binary and in NVT mode, types
// lines to a program that numbers what it reads, and comes back with Ctrl-].
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

#include "line/node_support.h"
#include "session/sample_support.h"
#include "support/peers.h"

namespace {

bool Connectable(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

const std::string kWillBinary("\xFF\xFB\x00", 3);

// The bytes the gateway sent, telnet commands taken out.
std::string TypedText(const std::string& sent) {
  std::string text;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (static_cast<uint8_t>(sent[i]) != 0xFF) {
      text += sent[i];
      continue;
    }
    if (i + 1 >= sent.size())
      break;
    const uint8_t command = static_cast<uint8_t>(sent[i + 1]);
    if (command == 0xFF) {
      text += sent[++i];
    } else if (command == 0xFA) {
      const size_t end = sent.find("\xFF\xF0", i);
      i = end == std::string::npos ? sent.size() : end + 1;
    } else {
      i += command >= 0xFB ? 2 : 1;
    }
  }
  return text;
}

// The board's gateway in both telnet modes: X reaches telnetd, which asks
// for binary; V reaches it through a relay that refuses binary for it, so
// the gateway speaks NVT.  Each Enter is one line at the remote program, and
// on the wire a lone CR in binary, CR LF in NVT.
TEST(TelnetCall, TheBoardsGatewayReachesTelnetdAndComesBack) {
  if (access("/usr/sbin/telnetd", X_OK) != 0 || access("/usr/bin/socat", X_OK) != 0)
    VELTRIN_SKIP_WITHOUT_PEER("inetutils-telnetd and socat are needed");
  veltest::SampleCopy sys;
  const int port = veltest::FreeTcpPort();
  const int binary = veltest::FreeTcpPort();
  const int nvt = veltest::FreeTcpPort();
  const int closed = veltest::FreeTcpPort();
  const std::string menu = sys.file("menus/board.mnu");
  std::string text = veltest::TempDir::read(menu);
  const auto item = [](int at, const char* name, const char* key) {
    return "Telnet \"127.0.0.1:" + std::to_string(at) + "\" 0 \"" + name + "\" " + key;
  };
  text = veltest::ReplaceEvery(text, "Telnet 0 \"Telnet gateway\" X",
                               item(binary, "Telnet gateway", "X") + "\n" + item(nvt, "", "V") +
                                   "\n" + item(closed, "", "Y") + "\nTelnet 0 \"\" Z");
  std::ofstream(menu, std::ios::binary | std::ios::trunc) << text;
  // The remote program numbers the lines it reads, so a line end sent twice
  // for one Enter shows as a line of its own.
  const std::string counter = sys.file("count_lines");
  std::ofstream(counter, std::ios::binary | std::ios::trunc)
      << "#!/bin/sh\nn=0\nwhile IFS= read -r l; do n=$((n+1)); echo \"line $n: [$l]\"; done\n";
  ASSERT_EQ(chmod(counter.c_str(), 0755), 0);
  veltest::ProcessGuard started;
  const pid_t socat = started.Add(veltest::SpawnProgram(
      "/usr/bin/socat",
      {"TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
       "EXEC:/usr/sbin/telnetd -h -E " + counter},
      {}, sys.file("socat.out")));
  const std::string relay = std::string(VELTRIN_SOURCE_DIR) + "/tests/session/telnet_relay.py";
  const std::string binary_sent = sys.file("binary.sent"), nvt_sent = sys.file("nvt.sent");
  started.Add(veltest::SpawnProgram(
      "/usr/bin/python3", {relay, std::to_string(binary), std::to_string(port), binary_sent}, {},
      sys.file("relay.out")));
  started.Add(veltest::SpawnProgram(
      "/usr/bin/python3",
      {relay, std::to_string(nvt), std::to_string(port), nvt_sent, "--no-binary"}, {},
      sys.file("relay.out")));
  for (int at : {port, binary, nvt})
    ASSERT_TRUE(veltest::WaitFor([&] { return Connectable(at); }, 10000)) << at;
  std::string transcript;
  const int rc = sys.Drive("telnet_call.py", "telnet '" + binary_sent + "'", transcript);
  kill(-socat, SIGTERM);
  veltest::WaitExit(socat, 5000);
  const std::string log = sys.log();
  EXPECT_EQ(rc, 0) << veltest::DriverVerdict(transcript) << transcript << "\n--- log ---\n" << log;
  // The caller typed once the gateway had agreed to binary.
  const std::string sent = veltest::TempDir::read(binary_sent);
  const size_t agreed = sent.find(kWillBinary);
  ASSERT_NE(agreed, std::string::npos) << "no binary agreed";
  EXPECT_EQ(TypedText(sent.substr(agreed)), "hello gateway\rsecond line\rthird\r");
  EXPECT_EQ(veltest::TempDir::read(nvt_sent).find(kWillBinary), std::string::npos);
  EXPECT_EQ(TypedText(veltest::TempDir::read(nvt_sent)),
            "hello gateway\r\nsecond line\r\nthird\r\n");
  EXPECT_NE(log.find("Telnet: connected to 127.0.0.1 [127.0.0.1]"), std::string::npos) << log;
  EXPECT_NE(log.find("Telnet: the connection to 127.0.0.1 is closed"), std::string::npos);
  EXPECT_NE(log.find("Telnet: unable to connect to 127.0.0.1"), std::string::npos);
  EXPECT_NE(log.find("Telnet: unable to resolve the host no-such-host.invalid"), std::string::npos);
}

// A caller on the virtual modem who hangs up at a menu is logged as one
// whose carrier was lost, before the call is settled.
TEST(TelnetCall, AHangUpIsLoggedAsTheCarrierLost) {
  veltest::SampleCopy sys;
  std::string transcript;
  const int rc = sys.Drive("hang_up_call.py", "menu", transcript);
  const std::string log = sys.log();
  EXPECT_EQ(rc, 0) << veltest::DriverVerdict(transcript) << transcript << "\n--- log ---\n" << log;
  const size_t lost = log.find("Carrier lost");
  ASSERT_NE(lost, std::string::npos) << log;
  EXPECT_LT(lost, log.find("fNormExit begin...")) << log;
}

} // namespace
