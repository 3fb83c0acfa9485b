// The telnet gateway in a whole call: a real veltrin process on a
// pseudo-terminal, driven by tests/session/telnet_call.py (python3-pexpect),
// reaches Debian's inetutils-telnetd (run by socat on a loopback port for
// each connection) through the board menu, types lines to a program that
// numbers what it reads, and comes back with Ctrl-].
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

TEST(TelnetCall, TheBoardsGatewayReachesTelnetdAndComesBack) {
  if (access("/usr/sbin/telnetd", X_OK) != 0 || access("/usr/bin/socat", X_OK) != 0)
    VELTRIN_SKIP_WITHOUT_PEER("inetutils-telnetd and socat are needed");
  veltest::SampleCopy sys;
  const int port = veltest::FreeTcpPort();
  const int closed = veltest::FreeTcpPort();
  const std::string menu = sys.file("menus/board.mnu");
  std::string text = veltest::TempDir::read(menu);
  text = veltest::ReplaceEvery(text, "Telnet 0 \"Telnet gateway\" X",
                               "Telnet \"127.0.0.1:" + std::to_string(port) +
                                   "\" 0 \"Telnet gateway\" X\nTelnet \"127.0.0.1:" +
                                   std::to_string(closed) + "\" 0 \"\" Y\nTelnet 0 \"\" Z");
  std::ofstream(menu, std::ios::binary | std::ios::trunc) << text;
  // The remote program numbers the lines it reads, so a line end sent twice
  // for one Enter shows as a line of its own.
  const std::string counter = sys.file("count_lines");
  std::ofstream(counter, std::ios::binary | std::ios::trunc)
      << "#!/bin/sh\nn=0\nwhile IFS= read -r l; do n=$((n+1)); echo \"line $n: [$l]\"; done\n";
  ASSERT_EQ(chmod(counter.c_str(), 0755), 0);
  const pid_t socat = veltest::SpawnProgram(
      "/usr/bin/socat",
      {"TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
       "EXEC:/usr/sbin/telnetd -h -E " + counter},
      {}, sys.file("socat.out"));
  ASSERT_TRUE(veltest::WaitFor([&] { return Connectable(port); }, 10000));
  std::string transcript;
  const int rc = sys.Drive("telnet_call.py", "telnet", transcript);
  kill(-socat, SIGTERM);
  veltest::WaitExit(socat, 5000);
  const std::string log = sys.log();
  EXPECT_EQ(rc, 0) << veltest::DriverVerdict(transcript) << transcript << "\n--- log ---\n" << log;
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
