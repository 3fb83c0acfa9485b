// crashmail (a FidoNet tosser) tosses a packet made with crashwrite into a
// JAM area, and our base reads every tossed message by walking it.  Only this
// direction is checked: the tosser's own JAM reader cannot read long
// subfields back, and it computes the name CRCs by another rule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "messages/msgbase_support.h"
#include "messages/open_base.h"
#include "support/peers.h"
#include "support/runprogram.h"
#include "support/tempdir.h"

namespace {
using namespace vel;

// Runs a program with its arguments (no shell), output to a log file.
using veltest::RunProgram;

// Over 128 bytes of text in many lines.
std::string LongText() {
  std::string t;
  // Sixty lines of 48 or 49 bytes, each counted with its closing \r: ten have a one-digit number
  // and fifty have two digits, so the text is 10 * 48 + 50 * 49 = 2930 bytes. Without the \r the
  // widest line is 48 characters, below the 79 passed to VisibleLines, so the lines can be
  // compared as they were written.
  for (int i = 0; i < 60; ++i)
    t += "Line " + std::to_string(i) + " of a text long enough to need many reads\r";
  return t;
}

// crashwrite runs once for each message and leaves it in in/, a single TOSS run then moves them
// all into the JAM area, and the base is opened in this process and walked. The array msgs is both
// the input and the expected result, in the same order.
TEST(JamCrashmail, TossedMessagesReadBack) {
  if (access("/usr/bin/crashmail", X_OK) != 0 || access("/usr/bin/crashwrite", X_OK) != 0)
    VELTRIN_SKIP_WITHOUT_PEER("crashmail is not installed (scripts/packages.d/jam.txt)");
  // Our bases' paths are BASEPATH fields of 80 characters, and the tosser
  // holds its own paths in fields of its own.
  veltest::TempDir dir{veltest::TempDir::ShortPath{}};
  const std::string d = dir.path().string();
  // The settings below name these directories; msg/ is the parent of the three JAM bases.
  for (const char* sub : {"in", "out", "tmp", "msg"})
    std::filesystem::create_directories(dir.file(sub));
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before crashmail reads it. Its values must agree with the rest of the test: INBOUND is the
  // directory given to crashwrite, the AKA is the address its packets go to, TEST.AREA is its AREA
  // argument, and msg/test is the base opened below. IMPORTSEENBY goes with the SEEN-BY check in
  // the loop.
  std::ofstream(dir.file("crashmail.prefs")) << "SYSOP \"Test Sysop\"\n"
                                                "LOGFILE \""
                                             << d
                                             << "/crashmail.log\"\n"
                                                "LOGLEVEL 5\n"
                                                "DUPEFILE \""
                                             << d
                                             << "/dupes\" 200\n"
                                                "DUPEMODE IGNORE\n"
                                                "IMPORTSEENBY\n"
                                                "INBOUND \""
                                             << d
                                             << "/in\"\n"
                                                "OUTBOUND \""
                                             << d
                                             << "/out\"\n"
                                                "TEMPDIR \""
                                             << d
                                             << "/tmp\"\n"
                                                "CREATEPKTDIR \""
                                             << d
                                             << "/tmp\"\n"
                                                "PACKETDIR \""
                                             << d
                                             << "/out\"\n"
                                                "STATSFILE \""
                                             << d
                                             << "/stats\"\n"
                                                "AKA 2:5020/100.0\n"
                                                "DOMAIN \"FidoNet\"\n"
                                                "NODE 2:5020/1.0 \"\" \"\"\n"
                                                "NETMAIL \"NETMAIL\" 2:5020/100.0 JAM \""
                                             << d
                                             << "/msg/netmail\"\n"
                                                "AREA \"BAD\" 2:5020/100.0 JAM \""
                                             << d
                                             << "/msg/bad\"\n"
                                                "AREA \"TEST.AREA\" 2:5020/100.0 JAM \""
                                             << d
                                             << "/msg/test\"\n"
                                                "EXPORT 2:5020/1.0\n";
  // Every text ends in \r because the check below puts a \r after each line it reads back. The
  // first one holds the byte 8D, which FidoNet software may take for a soft carriage return, and
  // it has to come back unchanged.
  struct Msg {
    std::string from, to, subject, text;
  } msgs[] = {
      {"Ivan Petrov", "All", "First", "\x8F\xE0\xA8\xA2\xA5\xE2 \x8D\r"},
      {"Olga", "Ivan Petrov", "Second", "Line one\rLine two\r"},
      {"Sysop", "All", "Third", LongText()},
  };
  const std::string log = dir.file("run.log");
  for (const auto& m : msgs) {
    // The same file is written anew for each message, and the temporary stream closes it before
    // crashwrite starts.
    std::ofstream(dir.file("text.txt"), std::ios::binary) << m.text;
    ASSERT_EQ(RunProgram({"crashwrite",
                          "DIR",
                          d + "/in",
                          "FROMNAME",
                          m.from,
                          "FROMADDR",
                          "2:5020/1",
                          "TONAME",
                          m.to,
                          "TOADDR",
                          "2:5020/100",
                          "SUBJECT",
                          m.subject,
                          "AREA",
                          "TEST.AREA",
                          "ORIGIN",
                          "Test board",
                          "TEXT",
                          dir.file("text.txt"),
                          "PKTFROMADDR",
                          "2:5020/1",
                          "PKTTOADDR",
                          "2:5020/100"},
                         log),
              0)
        << veltest::TempDir::read(log);
  }
  ASSERT_EQ(RunProgram({"crashmail", "SETTINGS", dir.file("crashmail.prefs"), "TOSS"}, log), 0)
      << veltest::TempDir::read(log);

  TMsgBase* b = nullptr;
  ASSERT_TRUE(OpenMsgBaseById(b, "J" + dir.file("msg/test"), true, mkEchomail))
      << veltest::TempDir::read(dir.file("crashmail.log"));
  EXPECT_EQ(b->GetMsgCount(), 3);
  int i = 0;
  // The bound on i keeps msgs[i] inside the array if the base holds more than three messages,
  // since the count check above does not stop the test. Too few messages are caught by the check
  // of i after the loop.
  for (b->SeekMsgFrom(b->GetLowestNumber()); b->SeekSucceeded() && i < 3; b->SeekNextMsg(), ++i) {
    const Msg& m = msgs[i];
    b->ReadMsgHeader();
    EXPECT_EQ(b->GetSender(), m.from);
    EXPECT_EQ(b->GetRecipient(), m.to);
    EXPECT_EQ(b->GetSubject(), m.subject);
    TFidoAddress a{};
    MsgGetOrigAddr(*b, a);
    // FROMADDR was given as 2:5020/1 without a point, which reads back as point 0.
    EXPECT_EQ(a, (TFidoAddress{2, 5020, 1, 0}));
    std::vector<std::string> all = veltest::AllLines(*b);
    bool msgid = false, seen_by = false, path = false;
    for (const auto& l : all) {
      // rfind with position 0 matches only at the start of a line. The flags gather over all
      // lines, so the kludges may come in any order.
      msgid |= l.rfind("\x01MSGID: 2:5020/1", 0) == 0;
      seen_by |= l.rfind("\x01SEEN-BY: ", 0) == 0;
      path |= l.rfind("\x01PATH: ", 0) == 0;
    }
    std::string kludges;
    for (const auto& l : all)
      if (!l.empty() && l[0] == '\x01')
        kludges += l.substr(1) + "\n";
    EXPECT_TRUE(msgid && seen_by && path) << m.subject << "\n" << kludges;
    std::vector<std::string> visible = veltest::VisibleLines(*b, 79);
    std::string joined;
    for (const auto& l : visible)
      joined += l + "\r";
    // Only as many bytes as were sent are compared, since the origin line comes after the text.
    EXPECT_EQ(joined.substr(0, m.text.size()), m.text) << m.subject;
    // The \r on both sides shows that the origin stands on a line of its own.
    EXPECT_NE(joined.find("\r * Origin: Test board (2:5020/1.0)\r"), std::string::npos)
        << m.subject;
  }
  EXPECT_EQ(i, 3);
  FreeMsgBase(b);
}

} // namespace
