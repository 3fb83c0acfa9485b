// QWK offline mail in whole calls: a real veltrin process on a
// pseudo-terminal, driven by tests/session/qwk_call.py (python3-pexpect)
// with lrzsz on the caller's side, the sample's packer (7z) and unpacker
// (unzip).  A JAM, a Squish, a Hudson and a Fido area: the caller selects
// them, cuts one download and takes the next, and at the next call sends
// replies beside hostile reply packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "foundation/helpers/crc32.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/user_base.h"
#include "messages/msg_base.h"
#include "messages/msgbase_support.h"
#include "messages/open_base.h"
#include "session/sample_support.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using vel::TMsgBase;

// Entries of the directory the system made for QWK work, and the names.
std::string QwkLeftovers(const std::string& dir) {
  std::string left;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("qwk", 0) == 0 || n.rfind("QWK", 0) == 0 || n == "msgtext.vel" ||
        e.path().extension() == ".MSG" || e.path().extension() == ".dat")
      left += n + " ";
  }
  return left;
}

bool HavePeers() {
  return std::system("command -v sz >/dev/null && command -v rz >/dev/null && "
                     "command -v 7z >/dev/null && command -v unzip >/dev/null && "
                     "command -v zip >/dev/null && "
                     "python3 -c 'import pexpect' 2>/dev/null") == 0;
}

struct Stored {
  std::string from, to, subject;
  bool is_private;
  std::vector<std::string> lines;
};

std::vector<Stored> ReadAll(const std::string& id, vel::TMailKind kind) {
  std::vector<Stored> out;
  TMsgBase* b = nullptr;
  if (!vel::OpenMsgBaseById(b, id, true, kind))
    return out;
  for (bool ok = vel::MsgSeekAtOrAfter(*b, 1); ok; b->SeekNextMsg(), ok = b->SeekSucceeded()) {
    b->ReadMsgHeader();
    out.push_back({b->GetSender(), b->GetRecipient(), b->GetSubject(), b->GetPrivateFlag(),
                   veltest::AllLines(*b, 200)});
  }
  vel::CloseAndFreeMsgBase(b);
  return out;
}

struct QwkSample {
  QwkSample() : copy(veltest::TCtlKeys{{"LOGEVENTS", "+!#@*:~%&"}}), root(copy.root()) {
    fs::create_directories(dl);
    fs::create_directories(ul);
    fs::create_directories(root + "/msgbase/hudson");
    fs::create_directories(root + "/msgbase/fido");
    auto area = [&](const std::string& tag, const std::string& type, const std::string& path,
                    const std::string& extra) {
      veltest::AddMsgArea(root, tag, type, path, "GROUP LOCAL\n" + extra);
    };
    area("Squish", "SQUISH", root + "/msgbase/squish", "PRIVATE Yes\n");
    area("Hudson", "HUDSON", root + "/msgbase/hudson", "BOARDNUM 3\n");
    area("Fido", "FIDO", root + "/msgbase/fido", "");
    // Read by all, written by the sysop only.
    area("Readonly", "JAM", root + "/msgbase/readonly", "WRITE_SECURITY 200\n");
    auto put = [](const std::string& id, std::vector<veltest::TestMsg> msgs) {
      TMsgBase* b = nullptr;
      ASSERT_TRUE(vel::OpenOrCreateMsgBaseById(b, id, true, vel::mkLocal)) << id;
      for (const auto& m : msgs)
        ASSERT_EQ(veltest::StoreMsg(*b, m), 0) << id;
      vel::CloseAndFreeMsgBase(b);
    };
    auto msg = [](const std::string& subject, const std::string& to, bool priv) {
      veltest::TestMsg m;
      m.from = "Writer";
      m.to = to;
      m.subject = subject;
      m.lines = {"Text of " + subject, "", "second line"};
      m.is_private = priv;
      return m;
    };
    put(Jam(), {msg("Jam hello", "All", false), msg("Not yours", "Someone", true),
                msg("Jam private", "Qwk Tester", true)});
    put(Squish(), {msg("Squish hello", "All", false)});
    put("H003" + root + "/msgbase/hudson/", {msg("Hudson hello", "All", false)});
    put("F" + root + "/msgbase/fido/", {msg("Fido hello", "All", false)});
  }
  std::string Jam() const { return "J" + root + "/msgbase/general"; }
  std::string Squish() const { return "S" + root + "/msgbase/squish"; }
  int Run(const std::string& args) {
    std::string transcript;
    const int rc = copy.Drive("qwk_call.py", args, transcript, 400);
    if (rc != 0)
      std::cerr << transcript << "\n---- log ----\n" << copy.log();
    return rc;
  }
  int32_t JamLastRead() const {
    TMsgBase* b = nullptr;
    if (!vel::OpenMsgBaseById(b, Jam(), true, vel::mkLocal))
      return -1;
    const int32_t n =
        b->GetLastReadNum(static_cast<int32_t>(vel::StrCrc32(vel::LoCaseStr("Qwk Tester"))));
    vel::CloseAndFreeMsgBase(b);
    return n;
  }
  veltest::TempDir caller;
  veltest::SampleCopy copy;
  std::string root;
  std::string dl = caller.file("dl"), ul = caller.file("ul");
};

std::string PacketIn(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (vel::UpCaseStr(e.path().filename().string()) == "VELTRINS.QWK")
      return e.path().string();
  return {};
}

TEST(QwkCall, PacketDownloadAndRepliesUpload) {
  if (!HavePeers())
    VELTRIN_SKIP_WITHOUT_PEER("lrzsz, 7z, zip, unzip or python3-pexpect is missing");
  QwkSample sys;
  const std::string args = "'" + sys.dl + "' '" + sys.ul + "'";
  ASSERT_EQ(sys.Run("download " + args), 0);
  // The packet rz received holds the four areas' messages, the private one
  // of another caller left out.
  const std::string packet = PacketIn(sys.dl);
  ASSERT_FALSE(packet.empty());
  const std::string out = sys.caller.file("packet");
  fs::create_directories(out);
  ASSERT_EQ(std::system(("cd '" + out + "' && unzip -qq '" + packet + "'").c_str()), 0);
  const std::string dat = veltest::TempDir::read(out + "/messages.dat");
  for (const char* s : {"Jam hello", "Jam private", "Squish hello", "Hudson hello", "Fido hello"})
    EXPECT_NE(dat.find(s), std::string::npos) << s;
  EXPECT_EQ(dat.find("Not yours"), std::string::npos);
  for (const char* ndx : {"001.ndx", "002.ndx", "003.ndx", "004.ndx"})
    EXPECT_TRUE(fs::exists(out + "/" + ndx)) << ndx;
  const std::string control = veltest::TempDir::read(out + "/control.dat");
  EXPECT_NE(control.find("0000, VELTRINS\r\n"), std::string::npos) << control;
  EXPECT_NE(control.find("\r\n3\r\n1\r\nGeneral chat\r\n2\r\nSquish area\r\n"), std::string::npos)
      << control;
  // Marked read after the download that went through (the cut one moved
  // nothing: the scenario's second packet had every message again).
  EXPECT_EQ(sys.JamLastRead(), 3);
  const std::string log = sys.copy.log();
  EXPECT_NE(log.find("ZS: "), std::string::npos);
  // Nothing of the build is left behind.
  EXPECT_EQ(QwkLeftovers(sys.root + "/doorinfo"), "");
  EXPECT_EQ(QwkLeftovers(sys.root + "/temp"), "");
  // The file tagged before the packets is still on the caller's list: it
  // was saved at the end of the call.
  std::string saved_tags;
  for (const auto& e : fs::directory_iterator(sys.root + "/tags"))
    if (e.path().extension() == ".lst")
      saved_tags += vel::UpCaseStr(veltest::TempDir::read(e.path().string()));
  EXPECT_NE(saved_tags.find("README.TXT"), std::string::npos) << saved_tags;
  EXPECT_EQ(log.find("file_id.1"), std::string::npos) << log;
  const std::string selection = veltest::TempDir::read(sys.root + "/qwk.vel");
  EXPECT_EQ(selection.rfind("#" + vel::LongToHex(vel::StrCrc32("Qwk Tester")) + "\n", 0), 0u)
      << selection;

  // The second call: replies, and packets made to reach outside.
  const std::string secret = sys.caller.write(
      "secret.msg", std::string("VELTRINS").append(120, ' ') + [] {
        std::string h(128, ' ');
        h.replace(1, 1, "1");
        h.replace(71, 6, "Leaked");
        h.replace(116, 1, "2");
        return h + "secret text\xE3" + std::string(116, ' ');
      }());
  const std::string victim = sys.caller.write("victim.txt", "keep me");
  const std::string escape = sys.caller.file("escape");
  fs::create_directories(escape);
  // A reply packet another caller left in the work directory is never taken.
  const std::string planted = sys.caller.file("planted");
  fs::create_directories(planted);
  fs::copy_file(secret, planted + "/VELTRINS.MSG");
  ASSERT_EQ(std::system(("cd '" + planted + "' && zip -q '" + sys.root +
                         "/doorinfo/planted.rep' VELTRINS.MSG")
                            .c_str()),
            0);
  vel::SetUserBaseName(sys.root + "/users.vel");
  vel::TUserRec before, after;
  vel::FindUser("Qwk Tester", before, false);
  ASSERT_EQ(sys.Run("upload " + args + " '" + secret + "' '" + victim + "' '" + escape + "'"), 0);
  // The packets uploaded earn their credit (UPLOAD_SIZE_PLUS 2) at the end
  // of the call, as no after-upload step runs for them.
  vel::FindUser("Qwk Tester", after, false);
  EXPECT_GT(int32_t{after.UploadKB}, int32_t{before.UploadKB});
  EXPECT_EQ(after.DLLimitKB - before.DLLimitKB, 2 * (after.UploadKB - before.UploadKB));
  EXPECT_TRUE(fs::exists(sys.root + "/doorinfo/planted.rep"));
  const std::string log2 = sys.copy.log();
  const auto jam = ReadAll(sys.Jam(), vel::mkLocal);
  auto find = [](const std::vector<Stored>& v, const std::string& subject) -> const Stored* {
    for (const auto& s : v)
      if (s.subject == subject)
        return &s;
    return nullptr;
  };
  const Stored* pub = find(jam, "Re: Jam hello");
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(pub->from, "Qwk Tester"); // the reply's own sender field is not used
  EXPECT_EQ(pub->to, "Writer");
  EXPECT_FALSE(pub->is_private);
  EXPECT_EQ(std::vector<std::string>(pub->lines.begin() + 2, pub->lines.begin() + 5),
            (std::vector<std::string>{"A public reply", "", "Bye"}));
  const auto squish = ReadAll(sys.Squish(), vel::mkLocal);
  const Stored* priv = find(squish, "Private answer");
  ASSERT_NE(priv, nullptr);
  EXPECT_TRUE(priv->is_private);
  EXPECT_EQ(priv->from, "Qwk Tester");
  for (const char* never : {"Leaked", "Bomb", "Zip64", "Forged", "Many"})
    EXPECT_EQ(find(jam, never), nullptr) << never << "\n" << log2;
  // Sizes that claimed 1:1: the unpacker was stopped at the limit.
  size_t stopped = 0;
  for (size_t at = 0; (at = log2.find("Unpacked more than ", at)) != std::string::npos; ++at)
    ++stopped;
  EXPECT_EQ(stopped, 3u) << log2;
  // The packet after the one refused by its sizes was read.
  EXPECT_NE(find(jam, "After the bomb"), nullptr) << log2;
  // Beside a linked reply file the system's own plain one is read.
  ASSERT_NE(find(jam, "Mixed"), nullptr) << log2;
  EXPECT_NE(log2.find("not a plain file: AAAA.MSG"), std::string::npos) << log2;
  // A reply's control bytes are kept from the base, as a caller typing it
  // would leave them.
  const Stored* evil = find(jam, "Evil[5mSubj[2J");
  ASSERT_NE(evil, nullptr) << log2;
  EXPECT_EQ(evil->to, "Evil[2JTo");
  EXPECT_NE(std::find(evil->lines.begin(), evil->lines.end(), "Body[2J]0;title@end"),
            evil->lines.end());
  // And another caller's list and reader show it without them, as they show
  // a message an outside tosser stored with them.
  {
    TMsgBase* b = nullptr;
    ASSERT_TRUE(vel::OpenMsgBaseById(b, sys.Jam(), true, vel::mkLocal));
    veltest::TestMsg m;
    m.from = "Tosser\x1b[2JFrom";
    m.to = "Tossed\x1b[2JTo";
    m.subject = "Tossed\x1b[5mSubj";
    m.lines = {"Tossed text"};
    ASSERT_EQ(veltest::StoreMsg(*b, m), 0);
    vel::CloseAndFreeMsgBase(b);
  }
  ASSERT_EQ(sys.Run("reader " + args), 0);
  // A name that would be read as an option arrives renamed, never as sent.
  EXPECT_EQ(log2.find("/-x.rep"), std::string::npos) << log2;
  EXPECT_NE(log2.find("/_x.rep"), std::string::npos) << log2;
  // The linked reply file was never read.
  EXPECT_NE(log2.find("not a plain file: VELTRINS.MSG"), std::string::npos) << log2;
  EXPECT_EQ(veltest::TempDir::read(victim), "keep me");
  EXPECT_TRUE(fs::is_empty(escape));
  for (const char* p : {"/escape.txt", "/doorinfo/escape.txt"})
    EXPECT_FALSE(fs::exists(sys.root + p)) << p;
  EXPECT_EQ(QwkLeftovers(sys.root + "/doorinfo"), "");
  EXPECT_NE(log2.find("Un-/Compressed size: "), std::string::npos);
  EXPECT_NE(log2.find("Mailbomb detected!"), std::string::npos);
  // Only the replies stored count; the others are logged with their reason.
  const size_t imported = log2.find("messages imported from QWK reply packets");
  ASSERT_NE(imported, std::string::npos);
  EXPECT_EQ(log2.substr(imported - 2, 2), "3 ") << log2;
  EXPECT_NE(log2.find("7 messages imported from QWK reply packets"), std::string::npos) << log2;
  for (const char* why :
       {"conference 99 not stored: no such area", "conference 5 not stored: no access",
        "conference 0 not stored: no such area"})
    EXPECT_NE(log2.find(why), std::string::npos) << why;
  EXPECT_EQ(find(ReadAll("J" + sys.root + "/msgbase/readonly", vel::mkLocal), "Read only"),
            nullptr);
  // The Squish area's toss line for the stored reply.
  EXPECT_NE(veltest::TempDir::read(sys.root + "/msgbase/echotoss.log").find("Squish area"),
            std::string::npos);
}

bool HaveMultiMail() {
  return std::system("command -v mm >/dev/null && command -v tmux >/dev/null && "
                     "command -v zip >/dev/null") == 0;
}

// A reply packet of 100,000 replies to a conference that does not exist:
// the caller is told of the first 15 and the count of the rest, and the
// node's memory grows by little more than the reply file it reads.
TEST(QwkCall, ManyRefusedRepliesKeepTheNodesMemoryBounded) {
  if (!HavePeers())
    VELTRIN_SKIP_WITHOUT_PEER("lrzsz, 7z, zip, unzip or python3-pexpect is missing");
  QwkSample sys;
  EXPECT_EQ(sys.Run("refused '" + sys.dl + "' '" + sys.ul + "'"), 0);
}

TEST(QwkCall, MultiMailReadsThePacketAndItsRepliesAreStored) {
  if (!HavePeers() || !HaveMultiMail())
    VELTRIN_SKIP_WITHOUT_PEER(
        "MultiMail, tmux, zip, lrzsz, 7z, unzip or python3-pexpect is missing");
  QwkSample sys;
  const std::string args = "'" + sys.dl + "' '" + sys.ul + "'";
  ASSERT_EQ(sys.Run("download " + args), 0);
  const std::string packet = PacketIn(sys.dl);
  ASSERT_FALSE(packet.empty());
  const std::string home = sys.caller.file("home");
  fs::create_directories(home);
  const std::string out = sys.caller.file("mm.txt");
  const int rc = veltest::RunLeavingNothing(
      "timeout 300 /usr/bin/python3 '" + std::string(VELTRIN_SOURCE_DIR) +
      "/tests/session/qwk_mmail.py' '" + packet + "' '" + home + "' > '" + out + "' 2>&1");
  ASSERT_EQ(rc, 0) << veltest::TempDir::read(out);
  for (const auto& e : fs::directory_iterator(home + "/mmail/up"))
    fs::copy_file(e.path(), sys.ul + "/" + e.path().filename().string());
  ASSERT_EQ(sys.Run("replies " + args), 0);
  std::vector<const Stored*> mine;
  const auto jam = ReadAll(sys.Jam(), vel::mkLocal);
  for (const auto& s : jam)
    if (s.from == "Qwk Tester")
      mine.push_back(&s);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0]->subject, "Re: Jam hello");
  EXPECT_FALSE(mine[0]->is_private);
  EXPECT_EQ(mine[1]->subject, "Re: Jam private");
  EXPECT_TRUE(mine[1]->is_private);
  for (const Stored* s : mine) {
    EXPECT_EQ(s->to, "Writer");
    EXPECT_NE(std::find(s->lines.begin(), s->lines.end(), "A reply from MultiMail"),
              s->lines.end());
    EXPECT_NE(std::find(s->lines.begin(), s->lines.end(),
                        " * Origin: Veltrin Sample BBS, Springfield (2:5020/9999)"),
              s->lines.end())
        << "the area's address is the reply's";
  }
  const std::string log = sys.copy.log();
  EXPECT_NE(log.find("2 messages imported from QWK reply packets"), std::string::npos) << log;
}

} // namespace
