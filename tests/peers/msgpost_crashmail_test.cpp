// A message stored by the message entry's SaveMessageFile in a Fido netmail
// area, scanned out by "crashmail SCAN" (a FidoNet tosser): the packet is
// addressed as the message says, carries our MSGID and PID, and a routing
// line an upload or a QWK reply put in the body stays text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/global_state.h"
#include "session/messages/read_messages.h"
#include "session/messages/save_message.h"
#include "support/peers.h"
#include "support/runprogram.h"
#include "support/tempdir.h"

namespace {
using namespace vel;

TEST(MsgPostCrashmail, PostedNetmailIsScannedWithItsControlLinesOnly) {
  if (access("/usr/bin/crashmail", X_OK) != 0)
    VELTRIN_SKIP_WITHOUT_PEER("crashmail is not installed (scripts/packages.d/bases.txt)");
  // Our bases' paths are BASEPATH fields of 80 characters, and the tosser
  // holds its own paths in fields of its own.
  veltest::TempDir dir{veltest::TempDir::ShortPath{}};
  const std::string d = dir.path().string();
  for (const char* sub : {"in", "out", "tmp", "netmail", "bad", "flags"})
    std::filesystem::create_directories(dir.file(sub));
  std::ofstream(dir.file("crashmail.prefs"))
      << "SYSOP \"Test Sysop\"\nLOGFILE \"" << d << "/crashmail.log\"\nLOGLEVEL 5\n"
      << "DUPEFILE \"" << d << "/dupes\" 200\nDUPEMODE IGNORE\n"
      << "INBOUND \"" << d << "/in\"\nOUTBOUND \"" << d << "/out\"\n"
      << "TEMPDIR \"" << d << "/tmp\"\nCREATEPKTDIR \"" << d << "/tmp\"\n"
      << "PACKETDIR \"" << d << "/out\"\nSTATSFILE \"" << d << "/stats\"\n"
      << "AKA 2:5020/100.0\nDOMAIN \"FidoNet\"\n"
      << "NODE 2:5020/1.0 \"\" \"\"\n"
      << "ROUTE \"2:*/*.*\" \"2:5020/1.0\" 2:5020/100.0\n"
      << "NETMAIL \"NETMAIL\" 2:5020/100.0 MSG \"" << d << "/netmail\"\n"
      << "AREA \"BAD\" 2:5020/100.0 MSG \"" << d << "/bad\"\n";
  MainConfig.PATH = d + "/";
  MainConfig.FlagsDir = d + "/flags/";
  CurrentMsgArea = TMsgAreaRec{};
  CurrentMsgArea.Name = "Netmail";
  CurrentMsgArea.BasePath = d + "/netmail/";
  CurrentMsgArea.BaseType = mbFido;
  CurrentMsgArea.MailKind = mkNetmail;
  CurrentMsgArea.UseAddress = {2, 5020, 100, 0};
  CurrentMsgArea.Origin = "Test board";
  CurrentUser = TUserRec{};
  CurrentUser.Name = "Ivan Petrov";
  ASSERT_TRUE(OpenAreaBase(false, true));
  const std::string body =
      dir.write("body.txt", "Hello from the board\r\n\x01INTL 9:9/9 9:9/8\r\n\x01TOPT 7\r\n");
  ASSERT_TRUE(SaveMessageFile(body, 0, "Ivan Petrov", 0, {2, 5020, 1, 0}, {2, 5020, 100, 0},
                              "Outgoing", "Olga"));
  CloseAreaBase();

  const std::string log = dir.file("run.log");
  ASSERT_EQ(
      veltest::RunProgram({"crashmail", "SETTINGS", dir.file("crashmail.prefs"), "SCAN"}, log), 0)
      << veltest::TempDir::read(log);
  std::string pkt;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.file("out")))
    if (e.is_regular_file()) {
      const std::string data = veltest::TempDir::read(e.path().string());
      if (data.find("Outgoing") != std::string::npos)
        pkt = data;
    }
  ASSERT_FALSE(pkt.empty()) << veltest::TempDir::read(dir.file("crashmail.log"));
  EXPECT_NE(pkt.find("\x01INTL 2:5020/1 2:5020/100"), std::string::npos);
  EXPECT_EQ(pkt.find("\x01INTL 9:9/9"), std::string::npos) << "a forged routing line";
  EXPECT_EQ(pkt.find("\x01TOPT 7"), std::string::npos) << "a forged routing line";
  EXPECT_NE(pkt.find("@INTL 9:9/9 9:9/8"), std::string::npos);
  EXPECT_NE(pkt.find("\x01MSGID: 2:5020/100 "), std::string::npos);
  EXPECT_NE(pkt.find(std::string("\x01PID: ") + VersionBanner), std::string::npos);
  EXPECT_NE(pkt.find("Hello from the board"), std::string::npos);
  EXPECT_NE(pkt.find(" * Origin: Test board (2:5020/100)"), std::string::npos);
}

} // namespace
