// The systemd unit of the tree (scripts/veltrin@.service) as systemd reads
// it: with the program and the settings file where the unit names them,
// systemd-analyze verify has nothing to say, and systemd-analyze security
// rates it safe; the unit runs each node as an unprivileged user, again
// after every call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "line/node_support.h"
#include "support/peers.h"
#include "support/runprogram.h"
#include "support/tempdir.h"

namespace {

TEST(ServiceUnit, SystemdVerifiesItAndItRunsNodesAsTheBoardNeeds) {
  if (std::system("command -v systemd-analyze > /dev/null 2>&1") != 0)
    VELTRIN_SKIP_WITHOUT_PEER("systemd-analyze is not installed (scripts/packages.d)");
  const std::string scripts = std::string(VELTRIN_SOURCE_DIR) + "/scripts/";
  const std::string unit = veltest::TempDir::read(scripts + "veltrin@.service");
  ASSERT_NE(unit.find("\nExecStart=/opt/veltrin/veltrin -N%i -K${VELTRIN_CTL}\n"),
            std::string::npos)
      << unit;
  for (const char* line :
       {"\nUser=veltrin\n", "\nRestart=always\n", "\nEnvironmentFile=/etc/veltrin/veltrin.env\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  const std::string settings = veltest::TempDir::read(scripts + "veltrin.env");
  for (const char* key : {"\nVELTRIN_CTL=", "\nVELTRIN_PORT1=tcp:"})
    EXPECT_NE(settings.find(key), std::string::npos) << key;

  veltest::TempDir dir;
  dir.write("veltrin.env", settings);
  dir.write("veltrin@.service",
            veltest::ReplaceAll(veltest::ReplaceAll(unit, "/opt/veltrin/veltrin", VELTRIN_BIN),
                                "/etc/veltrin/veltrin.env", dir.file("veltrin.env")));
  const std::string out = dir.file("verify.out");
  EXPECT_EQ(veltest::RunProgram({"systemd-analyze", "verify", dir.file("veltrin@1.service")}, out),
            0);
  EXPECT_EQ(veltest::TempDir::read(out), "");

  // The node is kept to what a board's work needs: systemd rates the unit
  // 1.5 ("OK"), and a unit rated over 2.0 fails here.
  for (const char* line :
       {"\nUMask=0077\n", "\nProtectSystem=strict\n", "\nReadWritePaths=/srv/veltrin\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  const std::string rated = dir.file("security.out");
  EXPECT_EQ(veltest::RunProgram({"systemd-analyze", "security", "--offline=yes", "--threshold=20",
                                 "--no-pager", dir.file("veltrin@1.service")},
                                rated),
            0)
      << veltest::TempDir::read(rated);
}

} // namespace
