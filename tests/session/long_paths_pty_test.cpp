// A board installed in a long directory, in one whole call: a real veltrin
// process on a pseudo-terminal, driven by tests/session/long_paths_call.py
// (python3-pexpect) with lrzsz on the caller's side.  Its control values
// fill most of their 80 characters, so the paths the system builds from
// them (the QWK work directories, the call's copies, the file's own path)
// run past 120 characters: none of them may be cut or refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "messages/msg_base.h"
#include "messages/msgbase_support.h"
#include "messages/open_base.h"
#include "session/sample_support.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

bool HavePeers() {
  return std::system("command -v sz >/dev/null && command -v rz >/dev/null && "
                     "command -v unzip >/dev/null && "
                     "/usr/bin/python3 -c 'import pexpect, pyte' 2>/dev/null") == 0;
}

// "subject|line" for every line of every message of a JAM base.
std::vector<std::string> Subjects(const std::string& id) {
  std::vector<std::string> out;
  vel::TMsgBase* b = nullptr;
  if (!vel::OpenMsgBaseById(b, id, true, vel::mkLocal))
    return out;
  for (bool ok = vel::MsgSeekAtOrAfter(*b, 1); ok; b->SeekNextMsg(), ok = b->SeekSucceeded()) {
    b->ReadMsgHeader();
    for (const std::string& line : veltest::AllLines(*b, 200))
      out.push_back(b->GetSubject() + "|" + line);
  }
  vel::CloseAndFreeMsgBase(b);
  return out;
}

TEST(LongPathsCall, QwkReplyLocalCopyDoorAndPostOnALongBoard) {
  if (!HavePeers())
    VELTRIN_SKIP_WITHOUT_PEER("lrzsz, unzip, python3-pexpect or python3-pyte is missing");
  // The longest value of the sample's control files is the root and 24
  // characters ("/files/general/files.bbs"): a root of 56 fills that one.
  veltest::SampleCopy sys(veltest::TCtlKeys{{"LOGEVENTS", "+!#@*:~%&"}}, 56);
  const std::string root = sys.root();
  ASSERT_EQ(root.size(), 56u);
  veltest::TempDir caller;
  const std::string dl = caller.file("dl"), ul = caller.file("ul");
  fs::create_directories(dl);
  fs::create_directories(ul);

  // A file of a COPY_LOCAL area whose copy lies at "doorinfo/cl0.PID.XXXXXX/n0/"
  // + its name: more than 120 characters.
  const std::string name = "a-file-whose-name-is-forty-letters-1.txt";
  ASSERT_EQ(name.size(), 40u);
  const std::string bytes(5000, 'L');
  std::ofstream(root + "/files/general/" + name, std::ios::binary) << bytes;
  std::ofstream(root + "/files/general/files.bbs", std::ios::app)
      << name << "  A file with a long name\r\n";
  const std::string areas = root + "/fileareas.ctl";
  std::string ctl = veltest::TempDir::read(areas);
  const size_t at = ctl.find("COPY_LOCAL      No");
  ASSERT_NE(at, std::string::npos);
  ctl.replace(at, 18, "COPY_LOCAL      Yes");
  std::ofstream(areas, std::ios::binary | std::ios::trunc) << ctl;
  ASSERT_GE(root.size() + std::string("/doorinfo/cl0.1.XXXXXX/n0/").size() + name.size(), 120u);

  // A door that reads its caller's drop file.
  std::ofstream(root + "/door.sh") << "name=$(sed -n 10p \"$1/door.sys\" | tr -d '\\r')\n"
                                      "echo \"Door sees: $name\"\n";
  std::ofstream(root + "/menus/main.mnu", std::ios::app)
      << "Exec \"/bin/sh door.sh doorinfo\" 0 \"Door|\" X\n";

  std::string transcript;
  ASSERT_EQ(
      sys.Drive("long_paths_call.py", "call '" + dl + "' '" + ul + "' " + name, transcript, 300), 0)
      << veltest::DriverVerdict(transcript) << transcript << "\n---- log ----\n"
      << sys.log();

  EXPECT_EQ(veltest::TempDir::read(dl + "/" + name), bytes);
  const std::string log = sys.log();
  EXPECT_EQ(log.find("CopyLocal error"), std::string::npos) << log;
  EXPECT_NE(log.find("1 messages imported from QWK reply packets"), std::string::npos) << log;
  const auto subjects = Subjects("J" + root + "/msgbase/general");
  for (const char* s : {"Reply from afar|A reply that came a long way",
                        "Posted from afar|A message posted on a long board"})
    EXPECT_NE(std::find(subjects.begin(), subjects.end(), s), subjects.end())
        << s << "\n"
        << ::testing::PrintToString(subjects);
  // The work directories went with the call; the door's drop file stays.
  EXPECT_TRUE(fs::exists(root + "/doorinfo/door.sys"));
  for (const auto& e : fs::recursive_directory_iterator(root + "/doorinfo")) {
    const std::string n = e.path().filename().string();
    EXPECT_FALSE(n.rfind("qwk", 0) == 0 || n.rfind("cl", 0) == 0) << e.path();
  }
}

} // namespace
