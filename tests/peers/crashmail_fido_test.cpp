// crashmail (a FidoNet tosser) against our Fido *.MSG base: netmail it tosses
// into a *.MSG directory is read by our base (with its high-water mark in
// 1.msg and stray bytes after the name and subject terminators), and netmail
// our base writes is scanned out by "crashmail SCAN" into a packet addressed
// as the message says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "messages/fido_base.h"
#include "messages/msgbase_support.h"
#include "messages/open_base.h"
#include "support/peers.h"
#include "support/runprogram.h"
#include "support/tempdir.h"

namespace {
using namespace vel;

using veltest::RunProgram;

// Runs the real crashmail and crashwrite programs against our *.MSG base in both directions.
// Inbound, crashwrite makes packets in "in", crashmail TOSS unpacks them into "netmail", and our
// base reads that directory. Outbound, our base writes a message there, crashmail SCAN packs it
// into "out", and the packet's bytes are checked. The two sides share nothing but these
// directories and the preferences file, so each step must finish before the next program starts.
class CrashmailFido : public ::testing::Test {
protected:
  // Without both programs there is nothing to compare with. Otherwise the directories named in the
  // preferences are made first, then the preferences themselves.
  void SetUp() override {
    if (access("/usr/bin/crashmail", X_OK) != 0 || access("/usr/bin/crashwrite", X_OK) != 0)
      VELTRIN_SKIP_WITHOUT_PEER("crashmail is not installed (scripts/packages.d/bases.txt)");
    const std::string d = dir_.path().string();
    for (const char* sub : {"in", "out", "tmp", "netmail", "bad"})
      std::filesystem::create_directories(dir_.file(sub));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before crashmail reads it. Our address is 2:5020/100, mail for zone 2 is routed through
    // 2:5020/1, and the NETMAIL area points at the directory our base opens.
    std::ofstream(dir_.file("crashmail.prefs"))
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
  }
  // Joins the output captured from the programs with crashmail's own log, so that a failed check
  // shows why the tosser refused something.
  std::string Log() const {
    return veltest::TempDir::read(log_) + veltest::TempDir::read(dir_.file("crashmail.log"));
  }
  // Our bases' paths are BASEPATH fields of 80 characters, and the tosser
  // holds its own paths in fields of its own.
  veltest::TempDir dir_{veltest::TempDir::ShortPath{}};
  // Members are initialised in the order of their declaration, so this must stay below dir_, whose
  // path it uses.
  std::string log_ = dir_.file("run.log");
};

TEST_F(CrashmailFido, TossedNetmailReadsBack) {
  struct Msg {
    std::string from, to, subject, text;
  } msgs[] = {
      {"Olga Point", "Ivan Petrov", "First", "Line one\rLine two\r"},
      {"Petr", "Ivan Petrov", "Second", "\x8F\xE0\xA8\xA2\xA5\xE2\r"},
  };
  for (const auto& m : msgs) {
    // The same text file is rewritten for each message; crashwrite has read it by the time
    // RunProgram returns.
    std::ofstream(dir_.file("text.txt"), std::ios::binary) << m.text;
    ASSERT_EQ(RunProgram({"crashwrite", "DIR", dir_.file("in"), "FROMNAME", m.from, "FROMADDR",
                          "2:5020/1.4", "TONAME", m.to, "TOADDR", "2:5020/100", "SUBJECT",
                          m.subject, "TEXT", dir_.file("text.txt"), "PKTFROMADDR", "2:5020/1",
                          "PKTTOADDR", "2:5020/100"},
                         log_),
              0)
        << Log();
  }
  // One toss handles both packets waiting in "in". They are addressed to 2:5020/100, the AKA in
  // the preferences, so they are delivered locally and not routed onward.
  ASSERT_EQ(RunProgram({"crashmail", "SETTINGS", dir_.file("crashmail.prefs"), "TOSS"}, log_), 0)
      << Log();

  TMsgBase* b = nullptr;
  // The base id is a format letter followed by the path, "F" standing for the *.MSG format.
  // FreeMsgBase must be called on the result.
  ASSERT_TRUE(OpenMsgBaseById(b, "F" + dir_.file("netmail"), true, mkNetmail));
  // Its high-water mark (1.msg, when it writes one) is listed like any message.
  std::vector<std::string> subjects;
  std::vector<TFidoAddress> origins;
  for (b->SeekMsgFrom(1); b->SeekSucceeded(); b->SeekNextMsg()) {
    b->ReadMsgHeader();
    // An entry with neither sender nor recipient is taken for the high-water mark and left out, so
    // the checks hold whether or not crashmail wrote one.
    if (b->GetSender().empty() && b->GetRecipient().empty())
      continue;
    subjects.push_back(b->GetSubject());
    TFidoAddress a{};
    b->GetOrigAddr(a);
    origins.push_back(a);
    EXPECT_EQ(b->GetRecipient(), "Ivan Petrov");
  }
  ASSERT_EQ(subjects, (std::vector<std::string>{"First", "Second"})) << Log();
  // The sender was given as 2:5020/1.4, so the point number 4 has to survive the packet and the
  // toss as well as zone, net and node.
  EXPECT_EQ(origins[0], (TFidoAddress{2, 5020, 1, 4}));
  b->SeekMsgFrom(b->GetLowestNumber());
  // Finds the message by subject, since its number depends on whether a mark occupies 1.msg. The
  // break leaves the base on that message with its header loaded, ready for reading the text.
  while (b->SeekSucceeded()) {
    b->ReadMsgHeader();
    if (b->GetSubject() == "First")
      break;
    b->SeekNextMsg();
  }
  std::string joined;
  for (const auto& l : veltest::VisibleLines(*b))
    joined += l + "\r";
  // Only the first 18 characters are compared, two lines of 8 with a CR each, so lines added after
  // the text on its way do not matter.
  EXPECT_EQ(joined.substr(0, msgs[0].text.size()), msgs[0].text);
  FreeMsgBase(b);
}

TEST_F(CrashmailFido, ATossedLongKludgeStaysOneControlLine) {
  // A 300-byte kludge in a packet comes out of crashmail as one long line of
  // the *.MSG file; none of it may read as the message's text.
  const std::string kludge = "X-LONG: " + std::string(292, 'k');
  std::ofstream(dir_.file("text.txt"), std::ios::binary) << "\x01" << kludge << "\rBody line\r";
  ASSERT_EQ(RunProgram({"crashwrite", "DIR", dir_.file("in"), "FROMNAME", "Olga", "FROMADDR",
                        "2:5020/1.4", "TONAME", "Ivan Petrov", "TOADDR", "2:5020/100", "SUBJECT",
                        "Long", "TEXT", dir_.file("text.txt"), "PKTFROMADDR", "2:5020/1",
                        "PKTTOADDR", "2:5020/100"},
                       log_),
            0)
      << Log();
  ASSERT_EQ(RunProgram({"crashmail", "SETTINGS", dir_.file("crashmail.prefs"), "TOSS"}, log_), 0)
      << Log();
  TMsgBase* b = nullptr;
  ASSERT_TRUE(OpenMsgBaseById(b, "F" + dir_.file("netmail"), true, mkNetmail));
  bool found = false;
  for (b->SeekMsgFrom(1); b->SeekSucceeded() && !found; b->SeekNextMsg()) {
    b->ReadMsgHeader();
    if (b->GetSubject() != "Long")
      continue;
    found = true;
    std::vector<std::string> ctl;
    // AllLines asks for lines of width 79, yet the 301 bytes with ^A must come back as one entry:
    // a control line is not wrapped. A wrapped remainder would have no ^A and would show up as
    // text.
    for (const auto& l : veltest::AllLines(*b))
      if (!l.empty() && l[0] == '\x01')
        ctl.push_back(l);
    EXPECT_NE(std::find(ctl.begin(), ctl.end(), "\x01" + kludge), ctl.end()) << Log();
    // VisibleLines calls ReadMsgText again, which starts the text from the top, so the same
    // message can be read twice.
    EXPECT_EQ(veltest::VisibleLines(*b), std::vector<std::string>{"Body line"});
  }
  EXPECT_TRUE(found) << Log();
  FreeMsgBase(b);
}

// The packet's numbers are low byte first, as on a little-endian host. `at` + 2 must not pass the
// end of the string.
uint16_t U16(const std::string& s, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, s.data() + at, 2);
  return v;
}

TEST_F(CrashmailFido, OurNetmailScannedIntoAPacket) {
  TMsgBase* b = nullptr;
  ASSERT_TRUE(OpenMsgBaseById(b, "F" + dir_.file("netmail"), true, mkNetmail));
  b->BeginNewMsg();
  b->SetSender("Ivan Petrov");
  b->SetRecipient("Olga");
  b->SetSubject("Outgoing");
  b->SetDateText("03-14-24");
  b->SetTimeText("10:15");
  b->SetLocalFlag(true);
  b->SetPrivateFlag(true);
  // The origin is the AKA from the preferences and the destination is the node the route leads to,
  // so packet and message carry the same pair of addresses.
  b->SetOrigAddr({2, 5020, 100, 0});
  b->SetDestAddr({2, 5020, 1, 0});
  b->AppendKludge("MSGID: 2:5020/100 12345678");
  b->AppendLine("Hello from the board");
  ASSERT_EQ(b->WriteNewMsg(), 0);
  // The base is released before the scan, so crashmail works on a directory that our side no
  // longer holds open.
  FreeMsgBase(b);

  ASSERT_EQ(RunProgram({"crashmail", "SETTINGS", dir_.file("crashmail.prefs"), "SCAN"}, log_), 0)
      << Log();
  std::string pkt;
  // The packet's file name and depth under "out" are not fixed here, so it is recognised by the
  // subject inside it.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.file("out"))) {
    if (!e.is_regular_file())
      continue;
    std::string data = veltest::TempDir::read(e.path().string());
    if (data.find("Outgoing") != std::string::npos)
      pkt = data;
  }
  ASSERT_FALSE(pkt.empty()) << Log();
  EXPECT_EQ(U16(pkt, 0), 100) << "packet from node 100";
  EXPECT_EQ(U16(pkt, 2), 1) << "packet to node 1";
  EXPECT_EQ(U16(pkt, 20), 5020);
  EXPECT_EQ(U16(pkt, 22), 5020);
  // The packed message after the 58-byte packet header.
  ASSERT_GT(pkt.size(), 58u + 14u);
  // Each packed message starts with the type word 2, followed by origin node, destination node,
  // origin net and destination net, two bytes each.
  EXPECT_EQ(U16(pkt, 58), 2);
  EXPECT_EQ(U16(pkt, 60), 100) << "message from node 100";
  EXPECT_EQ(U16(pkt, 62), 1) << "message to node 1";
  EXPECT_EQ(U16(pkt, 64), 5020);
  EXPECT_EQ(U16(pkt, 66), 5020);
  EXPECT_NE(pkt.find("Olga"), std::string::npos);
  // The test appended just the MSGID kludge, so this line was added on the way. INTL names the
  // destination first and the origin second.
  EXPECT_NE(pkt.find("\x01INTL 2:5020/1 2:5020/100"), std::string::npos);
  EXPECT_NE(pkt.find("Hello from the board"), std::string::npos);
}

} // namespace
