// Messages stored by the message entry's SaveMessageFile in a JAM echomail
// area, read back over NNTP from jamnntpd: the sender, subject and text as
// we wrote them, our MSGID as the article's, the tear and origin lines in
// the text, and two messages stored back to back (in one second) listed
// with Message-IDs of their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/global_state.h"
#include "peers/jam_nntpd_peer.h"
#include "session/messages/read_messages.h"
#include "session/messages/save_message.h"

namespace {
using namespace vel;

// The value of header `name` in an article, up to the blank line ending its
// headers.
std::string Header(const std::string& t, const std::string& name) {
  const size_t end = t.find("\r\n\r\n");
  const size_t at = t.find("\r\n" + name + ": ");
  if (at == std::string::npos || at > end)
    return {};
  const size_t value = at + name.size() + 4;
  return t.substr(value, t.find("\r\n", value) - value);
}

// The Message-ID field of the overview line of article `num`.
std::string OverviewId(const std::string& t, int num) {
  size_t at = t.find("\n" + std::to_string(num) + "\t", t.find("XOVER 224"));
  for (int field = 0; field < 4 && at != std::string::npos; ++field)
    at = t.find('\t', at + 1);
  if (at == std::string::npos)
    return {};
  return t.substr(at + 1, t.find('\t', at + 1) - at - 1);
}

using MsgPostJamNntpd = veltest::JamNntpdTest;

TEST_F(MsgPostJamNntpd, StoredEchomailIsServedWithOurMsgIdTearAndOrigin) {
  const std::string d = dir_.path().string() + "/";
  std::filesystem::create_directories(d + "flags");
  std::filesystem::create_directories(d + "msgbase");
  MainConfig.PATH = d;
  MainConfig.FlagsDir = d + "flags/";
  CurrentMsgArea = TMsgAreaRec{};
  CurrentMsgArea.Name = "Test echo";
  CurrentMsgArea.BasePath = d + "msgbase/echo/";
  CurrentMsgArea.BaseType = mbJam;
  CurrentMsgArea.MailKind = mkEchomail;
  CurrentMsgArea.UseAddress = {2, 5020, 100, 3};
  CurrentMsgArea.Origin = "Test board";
  CurrentUser = TUserRec{};
  CurrentUser.Name = "Ivan Petrov";
  ASSERT_TRUE(OpenAreaBase(false, true));
  // "Privet" in code page 866, which the server gives the reader as KOI8-R.
  const std::string first =
      dir_.write("first.txt", "Hello from the board\r\n\x8F\xE0\xA8\xA2\xA5\xE2 all\r\n");
  const std::string second = dir_.write("second.txt", "Another one\r\n");
  ASSERT_TRUE(
      SaveMessageFile(first, 0, "Ivan Petrov", 0, {}, {2, 5020, 100, 3}, "First posted", "All"));
  ASSERT_TRUE(SaveMessageFile(second, 0, "Olga Sidorova", 0, {}, {2, 5020, 100, 3}, "Second posted",
                              "All"));
  CloseAreaBase();

  Configure("TEST.ECHO", "2:5020/100.3", d + "msgbase/echo");
  const std::string t = Serve([](veltest::Nntp& n, std::ostream& out) {
    out << "AUTH " << n.Send("AUTHINFO USER test", false);
    out << "AUTH " << n.Send("AUTHINFO PASS secret", false);
    out << "GROUP " << n.Send("GROUP TEST.ECHO", false);
    out << "XOVER " << n.Send("XOVER 1-2", true);
    for (int i = 1; i <= 2; ++i)
      out << "ARTICLE " << n.Send("ARTICLE " + std::to_string(i), true);
    out << "QUIT " << n.Send("QUIT", false);
  });
  ASSERT_NE(t.find("211 2 1 2 TEST.ECHO"), std::string::npos) << t;

  const size_t a1 = t.find("ARTICLE 220 1 ");
  const size_t a2 = t.find("ARTICLE 220 2 ");
  ASSERT_NE(a1, std::string::npos) << t;
  ASSERT_NE(a2, std::string::npos) << t;
  const std::string art1 = t.substr(a1, a2 - a1);
  const std::string art2 = t.substr(a2);

  EXPECT_NE(Header(art1, "From").find("Ivan Petrov"), std::string::npos) << art1;
  EXPECT_EQ(Header(art1, "Subject"), "First posted") << art1;
  EXPECT_EQ(Header(art1, "X-JAM-From"), "Ivan Petrov <2:5020/100.3>") << art1;
  EXPECT_NE(Header(art2, "From").find("Olga Sidorova"), std::string::npos) << art2;
  EXPECT_EQ(Header(art2, "Subject"), "Second posted") << art2;

  const std::string id1 = Header(art1, "X-JAM-MSGID");
  const std::string id2 = Header(art2, "X-JAM-MSGID");
  EXPECT_EQ(id1.rfind("2:5020/100.3 ", 0), 0u) << art1;
  EXPECT_EQ(id2.rfind("2:5020/100.3 ", 0), 0u) << art2;
  EXPECT_NE(id1, id2);
  // The overview lists both, each with the Message-ID of its article.
  EXPECT_FALSE(OverviewId(t, 1).empty()) << t;
  EXPECT_NE(OverviewId(t, 1), OverviewId(t, 2)) << t;
  EXPECT_EQ(OverviewId(t, 1), Header(art1, "Message-ID")) << t;
  EXPECT_EQ(OverviewId(t, 2), Header(art2, "Message-ID")) << t;
  EXPECT_EQ(Header(art1, "X-JAM-PID"), VersionBanner) << art1;

  EXPECT_NE(art1.find("\r\n\r\nHello from the board\r\n\xF0\xD2\xC9\xD7\xC5\xD4 all\r\n"),
            std::string::npos)
      << art1;
  EXPECT_NE(art2.find("\r\n\r\nAnother one\r\n"), std::string::npos) << art2;
  // The text is format=flowed, which stuffs a space before a line that
  // starts with one, so the origin line shows with two.
  for (const std::string* a : {&art1, &art2}) {
    EXPECT_NE(a->find(std::string("\r\n--- ") + VersionBanner + "\r\n"), std::string::npos) << *a;
    EXPECT_NE(a->find("\r\n  * Origin: Test board (2:5020/100.3)\r\n"), std::string::npos) << *a;
  }
}

} // namespace
