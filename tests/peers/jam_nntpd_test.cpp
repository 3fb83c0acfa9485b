// jamnntpd (an NNTP server over JAM bases, i386 build) serves a base we wrote
// and stores an article posted through it into that base.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages/msgbase_support.h"
#include "messages/open_base.h"
#include "peers/jam_nntpd_peer.h"

namespace {
using namespace vel;

using JamNntpd = veltest::JamNntpdTest;

TEST_F(JamNntpd, ServesOurBaseAndStoresAPostedArticle) {
  const std::string prefix = dir_.file("test");
  TMsgBase* b = nullptr;
  ASSERT_TRUE(OpenOrCreateMsgBaseById(b, "J" + prefix, true, mkEchomail));
  for (int i = 1; i <= 3; ++i) {
    veltest::TestMsg m;
    m.from = "Ivan Petrov";
    m.to = "All";
    m.subject = "Subject " + std::to_string(i);
    m.orig = {2, 5020, 100, 3};
    m.kludges = {"MSGID: 2:5020/100.3 0000abc" + std::to_string(i), "PID: Veltrin"};
    m.lines = {"\x8F\xE0\xA8\xA2\xA5\xE2 \x8D " + std::to_string(i), "",
               " * Origin: Test (2:5020/100.3)"};
    ASSERT_EQ(veltest::StoreMsg(*b, m), 0);
  }
  // The base is closed before the server, another process, opens the same files.
  FreeMsgBase(b);

  Configure("TEST.AREA", "2:5020/100.3", prefix);
  // The lambda runs in a child that Serve forks, so a failed expectation inside it would not reach
  // this process. It only writes each reply behind a label, and the checks are made here on the
  // returned transcript.
  const std::string t = Serve([](veltest::Nntp& n, std::ostream& out) {
    out << "AUTH " << n.Send("AUTHINFO USER test", false);
    out << "AUTH " << n.Send("AUTHINFO PASS secret", false);
    out << "LIST " << n.Send("LIST", true);
    out << "GROUP " << n.Send("GROUP TEST.AREA", false);
    for (int i = 1; i <= 3; ++i)
      out << "ARTICLE " << n.Send("ARTICLE " + std::to_string(i), true);
    out << "POST " << n.Send("POST", false);
    // The whole article goes out as one command: Send adds \r\n, which turns the last "." into the
    // line that ends an NNTP article. The label ties the 240 checked below to this reply.
    out << "POSTED "
        << n.Send("From: Test User <test@example.org>\r\n"
                  "Newsgroups: TEST.AREA\r\n"
                  "Subject: Posted through NNTP\r\n"
                  "Content-Type: text/plain; charset=koi8-r\r\n"
                  "\r\n"
                  "Body \xEE line\r\n"
                  ".",
                  false);
    out << "QUIT " << n.Send("QUIT", false);
  });

  // LIST gives the highest article number before the lowest, while the GROUP reply gives the
  // count, the lowest and then the highest.
  EXPECT_NE(t.find("TEST.AREA 3 1 y"), std::string::npos) << t;
  EXPECT_NE(t.find("211 3 1 3 TEST.AREA"), std::string::npos) << t;
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_NE(t.find("Subject: Subject " + n), std::string::npos) << t;
    EXPECT_NE(t.find("X-JAM-MSGID: 2:5020/100.3 0000abc" + n), std::string::npos) << t;
    // Code page 866 text reaches the reader intact (as KOI8-R), 8D hex too.
    EXPECT_NE(t.find("\xF0\xD2\xC9\xD7\xC5\xD4 \xEE " + n), std::string::npos) << t;
  }
  EXPECT_NE(t.find("X-JAM-From: Ivan Petrov <2:5020/100.3>"), std::string::npos) << t;
  EXPECT_NE(t.find("X-JAM-PID: Veltrin"), std::string::npos) << t;
  EXPECT_NE(t.find("POSTED 240"), std::string::npos) << t;

  ASSERT_TRUE(OpenMsgBaseById(b, "J" + prefix, true, mkEchomail));
  EXPECT_EQ(b->GetMsgCount(), 4);
  // The three messages stored above are numbers 1 to 3, so the posted article is number 4.
  b->SeekMsgFrom(4);
  ASSERT_TRUE(b->SeekSucceeded());
  b->ReadMsgHeader();
  EXPECT_EQ(b->GetSubject(), "Posted through NNTP");
  EXPECT_EQ(b->GetSender(), "Test User");
  std::vector<std::string> all = veltest::AllLines(*b);
  std::vector<std::string> visible = veltest::VisibleLines(*b);
  ASSERT_FALSE(visible.empty());
  // The article was sent as KOI8-R, where this letter is EE; the base is in code page 866, where
  // the same letter is 8D, so the server must have converted the text.
  EXPECT_EQ(visible[0], "Body \x8D line");
  int kludges = 0;
  bool msgid = false;
  for (const auto& l : all) {
    kludges += !l.empty() && l[0] == '\x01';
    msgid = msgid || l.rfind("\x01MSGID: ", 0) == 0;
  }
  EXPECT_TRUE(msgid) << "the server's kludges are read";
  // Together with the check above, this asks for at least one more kludge line beside a MSGID.
  EXPECT_GT(kludges, 1);
  FreeMsgBase(b);
}

} // namespace
