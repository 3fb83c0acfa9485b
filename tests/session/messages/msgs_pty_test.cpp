// Whole calls through the message areas: a real veltrin process on a
// pseudo-terminal, driven by tests/session/msgs_call.py (python3-pexpect,
// python3-pyte).  A JAM, a Squish, a Hudson and a Fido netmail area in a
// second group: posts with the line editor and the full-screen editor,
// reading, replying, the list, the comment at log-off and the logon scan;
// then the bases, the toss flags and the counters are checked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "foundation/helpers/crc32.h"
#include "foundation/helpers/strings_and_dates.h"
#include "line/multiline/last_callers.h"
#include "messages/msg_base.h"
#include "messages/open_base.h"
#include "session/sample_support.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using vel::TMsgBase;

struct MsgSample {
  MsgSample()
      : copy(veltest::TCtlKeys{{"LOGEVENTS", "+!#@*:~%&"},
                               {"LOGOFF_MAIL", "Yes"},
                               {"ASK_ALIAS", "Yes"},
                               {"POST_QUOTE", "Ask"}}),
        root(copy.root()) {
    fs::create_directories(root + "/msgbase/hudson");
    fs::create_directories(root + "/msgbase/netmail");
    auto area = [&](const std::string& tag, const std::string& type, const std::string& path,
                    const std::string& extra) {
      veltest::AddMsgArea(root, tag, type, path, "SCAN_PRIVMAIL Yes\nGROUP EXTRA\n" + extra);
    };
    area("Echo", "JAM", root + "/msgbase/echo", "TYPE ECHOMAIL\nPRIVATE Ask\n");
    area("Squish", "SQUISH", root + "/msgbase/sqecho", "TYPE ECHOMAIL\nPRIVATE No\n");
    area("Hudson", "HUDSON", root + "/msgbase/hudson", "BOARDNUM 3\nPRIVATE No\n");
    area("Netmail", "FIDO", root + "/msgbase/netmail", "TYPE NETMAIL\n");
    std::ofstream(root + "/msggroups.ctl", std::ios::app)
        << "\n[Extra]\nNAME \"Extra areas\"\nGROUP_TAG EXTRA\nSHOW_SECURITY 10\n";
  }
  int Run(const std::string& scenario) const {
    std::string transcript;
    const int rc = copy.Drive("msgs_call.py", scenario, transcript);
    if (rc != 0)
      std::cerr << veltest::DriverVerdict(transcript) << transcript << "\n----- log\n"
                << copy.log();
    return rc;
  }
  veltest::SampleCopy copy;
  std::string root;
};

struct Stored {
  std::string from, to, subject;
  bool is_private = false, received = false, local = false;
  std::vector<std::string> lines;
};

std::vector<Stored> ReadAll(const std::string& id, vel::TMailKind kind) {
  std::vector<Stored> out;
  TMsgBase* b = nullptr;
  if (!vel::OpenMsgBaseById(b, id, true, kind))
    return out;
  for (bool ok = vel::MsgSeekAtOrAfter(*b, 1); ok; b->SeekNextMsg(), ok = b->SeekSucceeded()) {
    b->ReadMsgHeader();
    Stored s{b->GetSender(),
             b->GetRecipient(),
             b->GetSubject(),
             b->GetPrivateFlag(),
             b->GetReceivedFlag(),
             b->GetLocalFlag(),
             {}};
    b->ReadMsgText();
    while (!b->TextEnded())
      s.lines.push_back(b->ReadTextLine(200));
    out.push_back(s);
  }
  vel::CloseAndFreeMsgBase(b);
  return out;
}

bool Has(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0)
      return true;
  return false;
}
std::string LineWith(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0)
      return l;
  return {};
}

// The posted count of a user in users.vel.
int32_t MsgsPostedOf(const std::string& users, const std::string& name) {
  const std::string base = veltest::TempDir::read(users);
  for (size_t at = 0; at + 624 <= base.size(); at += 624)
    if (static_cast<uint8_t>(base[at]) == name.size() &&
        base.compare(at + 1, name.size(), name) == 0) {
      int32_t n = 0;
      std::memcpy(&n, base.data() + at + offsetof(vel::TUserRec, MsgsPosted), 4);
      return n;
    }
  return -1;
}

TEST(MsgsCall, PostReadReplyListCommentAndTheLogonScan) {
  MsgSample sys;
  ASSERT_EQ(sys.Run("first"), 0);
  const std::string mb = sys.root + "/msgbase/";
  const auto echo = ReadAll("J" + mb + "echo", vel::mkEchomail);
  ASSERT_EQ(echo.size(), 5u);
  std::set<std::string> ids;
  for (const Stored& s : echo) {
    EXPECT_EQ(s.from, "Mail Walker");
    EXPECT_TRUE(s.local);
    EXPECT_TRUE(Has(s.lines, "\x01PID: Veltrin")) << s.subject;
    EXPECT_TRUE(Has(s.lines, "--- Veltrin")) << s.subject;
    EXPECT_EQ(LineWith(s.lines, " * Origin: "), " * Origin: Test origin (2:5020/9999)");
    const std::string id = LineWith(s.lines, "\x01MSGID: 2:5020/9999 ");
    EXPECT_EQ(id.size(), std::string("\x01MSGID: 2:5020/9999 ").size() + 8) << s.subject;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), echo.size()) << "every MSGID serial differs";
  EXPECT_EQ(echo[0].to, "Sample Sysop"); // "Sysop" is the configured sysop
  EXPECT_EQ(echo[0].subject, "$EXEC:x");
  EXPECT_TRUE(echo[1].is_private);
  EXPECT_FALSE(echo[0].is_private);
  EXPECT_EQ(echo[4].to, "Mail Walker"); // the reply to the first message
  EXPECT_TRUE(Has(echo[4].lines, "MW> First line in JAM."));
  EXPECT_TRUE(Has(echo[4].lines, "My reply."));
  const auto sq = ReadAll("S" + mb + "sqecho", vel::mkEchomail);
  ASSERT_EQ(sq.size(), 1u);
  EXPECT_TRUE(Has(sq[0].lines, "In the Squish area."));
  const auto hud = ReadAll("H003" + mb + "hudson/", vel::mkLocal);
  ASSERT_EQ(hud.size(), 1u);
  EXPECT_TRUE(Has(hud[0].lines, "In the Hudson area."));
  const auto net = ReadAll("F" + mb + "netmail/", vel::mkNetmail);
  ASSERT_EQ(net.size(), 1u);
  EXPECT_TRUE(net[0].is_private); // netmail is always private
  EXPECT_TRUE(Has(net[0].lines, "In the Fido netmail area."));
  const auto general = ReadAll("J" + mb + "general", vel::mkLocal);
  ASSERT_EQ(general.size(), 1u); // the comment at log-off
  EXPECT_EQ(general[0].to, "Sample Sysop");
  EXPECT_EQ(general[0].subject, "Feedback");

  // Toss flags: a line per JAM echomail post, the Squish area's name.
  std::string toss;
  for (int i = 0; i < 5; ++i)
    toss += mb + "echo\n";
  EXPECT_EQ(veltest::TempDir::read(sys.root + "/msgbase/echomail.jam"), toss);
  EXPECT_EQ(veltest::TempDir::read(sys.root + "/msgbase/echotoss.log"), "Squish area\n");
  EXPECT_TRUE(fs::exists(sys.root + "/flags/vel_mail.000"));
  vel::TSysRecord rec{};
  ASSERT_TRUE(vel::ReadSysRecord(rec, sys.root + "/system.vel"));
  EXPECT_EQ(rec.MsgsPosted, 9);
  EXPECT_EQ(MsgsPostedOf(sys.root + "/users.vel", "Mail Walker"), 9);

  // The next caller: the logon scan offers the mail to the name and the
  // alias, the first answered on the way, the reader and the list hide the
  // private message to another.
  // The scan's progress line made of macros.
  const std::string lang = sys.root + "/lang/english.lng";
  std::string text = veltest::TempDir::read(lang);
  const size_t at = text.find("\"Looking for mail to you...\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 28, "\"Looking in $MARE, $MSGP posted...\"");
  std::ofstream(lang, std::ios::binary | std::ios::trunc) << text;
  // The echo base gets the upper-case names another program may give its
  // files, beside the lower-case bases of the same directory: the scan must
  // still find the caller's mail in it.
  for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"}) {
    std::error_code ec;
    fs::rename(mb + "echo" + ext, mb + "echo" + vel::UpCaseStr(ext), ec);
    ASSERT_TRUE(!ec || std::string(ext) == ".jlr") << ext << ": " << ec.message();
  }
  ASSERT_EQ(sys.Run("second"), 0);
  const auto after = ReadAll("J" + mb + "echo", vel::mkEchomail);
  ASSERT_EQ(after.size(), 6u);
  EXPECT_EQ(after[5].from, "Mail Reader");
  EXPECT_EQ(after[5].to, "Mail Walker");
  EXPECT_TRUE(Has(after[5].lines, "Answered from the scan."));
  EXPECT_TRUE(after[1].received);  // to the alias
  EXPECT_TRUE(after[3].received);  // to the name
  EXPECT_FALSE(after[2].received); // to someone else
  TMsgBase* b = nullptr;
  ASSERT_TRUE(vel::OpenMsgBaseById(b, "J" + mb + "echo", true, vel::mkEchomail));
  const int32_t key = static_cast<int32_t>(vel::StrCrc32("mail reader"));
  EXPECT_EQ(b->GetLastReadNum(key), 6); // the reader went to the end
  vel::CloseAndFreeMsgBase(b);
}

TEST(MsgsCall, TheFullScreenEditorWrapsAtColumn78) {
  MsgSample sys;
  ASSERT_EQ(sys.Run("fsed"), 0);
  const auto echo = ReadAll("J" + sys.root + "/msgbase/echo", vel::mkEchomail);
  ASSERT_EQ(echo.size(), 1u);
  std::string words;
  for (int i = 1; i <= 11; ++i)
    words += (i > 1 ? " word" : "word") + std::string(i < 10 ? "0" : "") + std::to_string(i);
  EXPECT_TRUE(Has(echo[0].lines, words)) << "the first line, without the wrapped word";
  EXPECT_TRUE(Has(echo[0].lines, "lastword"));
}

// The text of a stored message: its lines without control lines, up to the
// tear line.
std::vector<std::string> BodyOf(const Stored& s) {
  std::vector<std::string> body;
  for (const auto& l : s.lines) {
    if (l.rfind("--- ", 0) == 0)
      break;
    if (l.empty() || l[0] != '\x01')
      body.push_back(l);
  }
  while (!body.empty() && body.back().empty())
    body.pop_back();
  return body;
}

// Enter (at the end, inside, at column 1), Delete (inside, on an empty line,
// at the end: the join) and Ctrl-Y (between lines, on the last) in a whole
// call; the message stored has the text they left.
TEST(MsgsCall, TheFullScreenEditorsEnterDeleteAndCtrlY) {
  MsgSample sys;
  ASSERT_EQ(sys.Run("fsed_keys"), 0);
  const auto echo = ReadAll("J" + sys.root + "/msgbase/echo", vel::mkEchomail);
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_EQ(BodyOf(echo[0]), (std::vector<std::string>{"one two", "and three four"}));
}

// A post by upload: the file sz sends, under its own name, becomes the
// message's text, and no work file stays behind.
TEST(MsgsCall, APostsTextComesUpByZmodem) {
  if (std::system("command -v sz >/dev/null") != 0)
    VELTRIN_SKIP_WITHOUT_PEER("lrzsz is missing");
  MsgSample sys;
  veltest::TempDir up;
  up.write("reply.txt", "Uploaded first line.\r\nSecond line, uploaded.\r\n");
  ASSERT_EQ(sys.Run("upload '" + up.path().string() + "'"), 0);
  const auto echo = ReadAll("J" + sys.root + "/msgbase/echo", vel::mkEchomail);
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_EQ(echo[0].from, "Upload Writer");
  EXPECT_EQ(echo[0].subject, "Uploaded");
  EXPECT_EQ(BodyOf(echo[0]),
            (std::vector<std::string>{"Uploaded first line.", "Second line, uploaded."}));
  EXPECT_NE(sys.copy.log().find("Msg saved"), std::string::npos) << sys.copy.log();
  EXPECT_FALSE(fs::exists(sys.root + "/doorinfo/msgtmp."));
  EXPECT_FALSE(fs::exists(sys.root + "/doorinfo/reply.txt"));
}

} // namespace
