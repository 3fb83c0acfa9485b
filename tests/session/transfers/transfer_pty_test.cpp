// Whole calls with transfers: a real veltrin process on a pseudo-terminal,
// driven by tests/session/transfer_call.py (python3-pexpect) with lrzsz on
// the caller's side of the line.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/helpers/local_clock.h"
#include "foundation/user_base.h"
#include "session/sample_support.h"
#include "support/crc32.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

bool HavePeers() {
  return std::system("command -v sz >/dev/null && command -v rz >/dev/null && "
                     "python3 -c 'import pexpect' 2>/dev/null") == 0;
}

// The path of the file of that name in the directory, whatever its case.
std::string InAnyCase(const std::string& dir, const std::string& name) {
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string(), want = name;
    for (auto* s : {&n, &want})
      for (char& c : *s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == want)
      return e.path().string();
  }
  return dir + name;
}

// The entries under the directory but the placeholder that keeps it in the
// tree, one a line.
std::string Contents(const std::string& dir) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename() != ".gitkeep")
      out += e.path().string() + "\n";
  return out;
}

struct TransferSample {
  TransferSample() : copy(veltest::TCtlKeys{{"LOGEVENTS", "+!#@*:~%&"}}), root(copy.root()) {
    fs::create_directories(dl);
    fs::create_directories(ul);
    std::ofstream(ul + "/new.txt", std::ios::binary) << std::string(3000, 'n');
    std::ofstream(ul + "/a b", std::ios::binary) << "blank";
    std::ofstream(ul + "/NUL", std::ios::binary) << "device";
    std::ofstream(ul + "/OLD.TXT", std::ios::binary) << "not the one there";
    std::ofstream(root + "/files/uploads/old.txt", std::ios::binary) << "already here";
  }
  int Run(const std::string& scenario) {
    std::string transcript;
    const int rc =
        copy.Drive("transfer_call.py", scenario + " '" + dl + "' '" + ul + "'", transcript);
    if (rc != 0)
      std::cerr << transcript << "\n---- log ----\n" << copy.log();
    return rc;
  }
  // A local session's sysop types these directories into fields of 80
  // characters.
  veltest::TempDir caller{veltest::TempDir::ShortPath{}};
  veltest::SampleCopy copy;
  std::string root;
  std::string dl = caller.file("dl"), ul = caller.file("ul");
};

TEST(TransferCall, ZmodemDownloadUploadAndRefusedNames) {
  if (!HavePeers())
    VELTRIN_SKIP_WITHOUT_PEER("lrzsz or python3-pexpect is missing");
  TransferSample sys;
  ASSERT_EQ(sys.Run("zmodem"), 0);
  const std::string sent = veltest::TempDir::read(sys.root + "/files/general/readme.txt");
  EXPECT_EQ(veltest::TempDir::read(sys.dl + "/readme.txt"), sent);
  // The descriptions of the tagged files went along.
  EXPECT_NE(veltest::TempDir::read(sys.dl + "/file_id.1").find("README.TXT"), std::string::npos);
  const std::string log = sys.copy.log();
  EXPECT_NE(log.find("ZS: "), std::string::npos) << log;
  // The upload: the file, its files.bbs entry without the free key or
  // control bytes, the new-files flag.
  const std::string uploads = sys.root + "/files/uploads/";
  EXPECT_EQ(veltest::TempDir::read(InAnyCase(uploads, "new.txt")), std::string(3000, 'n'));
  const std::string list = veltest::TempDir::read(uploads + "files.bbs");
  EXPECT_NE(list.find("NEW.TXT"), std::string::npos) << list;
  EXPECT_NE(list.find("A new file"), std::string::npos) << list;
  EXPECT_EQ(list.find("[FREE]"), std::string::npos) << list;
  EXPECT_EQ(list.find('\x01'), std::string::npos) << list;
  EXPECT_NE(
      veltest::TempDir::read(sys.root + "/flags/vel_file.000").find(InAnyCase(uploads, "new.txt")),
      std::string::npos);
  // Refused: nothing of them was written.
  for (const char* name : {"a b", "A B", "NUL", "nul", "OLD.TXT"})
    EXPECT_FALSE(fs::exists(uploads + name)) << name;
  EXPECT_EQ(veltest::TempDir::read(uploads + "old.txt"), "already here");
  EXPECT_NE(log.find("not accepted"), std::string::npos);
  // The caller's counters.
  EXPECT_NE(log.find("ZR: "), std::string::npos);
  // The log names each file as it is on disk.
  const std::string stored = fs::path(InAnyCase(uploads, "new.txt")).filename().string();
  EXPECT_NE(log.find("uploads/" + stored + " "), std::string::npos) << stored << "\n" << log;
  EXPECT_NE(log.find("general/readme.txt "), std::string::npos) << log;
}

using veltest::Crc32;

// A caller's rz --crc-check holds the first 50 bytes of the file it
// downloads: asked with ZCRC, the node answers with their CRC-32 and the
// file arrives whole.
TEST(TransferCall, ZmodemAnswersTheCallersFileCrcRequest) {
  if (!HavePeers())
    VELTRIN_SKIP_WITHOUT_PEER("lrzsz or python3-pexpect is missing");
  TransferSample sys;
  const std::string sent = veltest::TempDir::read(sys.root + "/files/general/readme.txt");
  ASSERT_GT(sent.size(), 50u);
  std::ofstream(sys.dl + "/readme.txt", std::ios::binary) << sent.substr(0, 50);
  ASSERT_EQ(sys.Run("crc_check"), 0);
  EXPECT_EQ(veltest::TempDir::read(sys.dl + "/readme.txt"), sent);
  const std::string trace = veltest::TempDir::read(sys.dl + "/rz.trace");
  auto traced = [&](const std::string& text) {
    const auto at = trace.find(text);
    return at == std::string::npos ? -1
                                   : std::strtoll(trace.c_str() + at + text.size(), nullptr, 16);
  };
  EXPECT_EQ(traced("zshhdr: ZCRC "), 50) << trace;
  EXPECT_EQ(traced("zgethdr: ZCRC "), (long long)Crc32(sent.substr(0, 50))) << trace;
}

TEST(TransferCall, YmodemDownload) {
  if (!HavePeers())
    VELTRIN_SKIP_WITHOUT_PEER("lrzsz or python3-pexpect is missing");
  TransferSample sys;
  ASSERT_EQ(sys.Run("ymodem"), 0);
  EXPECT_EQ(veltest::TempDir::read(InAnyCase(sys.dl, "readme.txt")),
            veltest::TempDir::read(sys.root + "/files/general/readme.txt"));
}

TEST(TransferCall, XmodemDownloadAndUpload) {
  if (!HavePeers())
    VELTRIN_SKIP_WITHOUT_PEER("lrzsz or python3-pexpect is missing");
  TransferSample sys;
  ASSERT_EQ(sys.Run("xmodem"), 0);
  // One file per Xmodem transfer: the tagged file, not its descriptions
  // (Xmodem pads the last block with ^Z).
  const std::string sent = veltest::TempDir::read(sys.root + "/files/general/readme.txt");
  std::string got = veltest::TempDir::read(sys.dl + "/readme.txt");
  while (got.size() > sent.size() && got.back() == '\x1A')
    got.pop_back();
  EXPECT_EQ(got, sent);
  // The upload under the name the caller gave, without the path; the names
  // refused left nothing, the file already there is as it was.
  const std::string uploads = sys.root + "/files/uploads/";
  std::string up = veltest::TempDir::read(InAnyCase(uploads, "x.txt"));
  while (up.size() > 3000 && up.back() == '\x1A')
    up.pop_back();
  EXPECT_EQ(up, std::string(3000, 'n'));
  EXPECT_FALSE(fs::exists(sys.root + "/files/x.txt"));
  EXPECT_FALSE(fs::exists(sys.root + "/files/X.TXT"));
  for (const char* name : {"a b", "A B", "NUL", "nul"})
    EXPECT_FALSE(fs::exists(uploads + name)) << name;
  EXPECT_EQ(veltest::TempDir::read(uploads + "old.txt"), "already here");
  EXPECT_NE(veltest::TempDir::read(uploads + "files.bbs").find("Sent by Xmodem"),
            std::string::npos);
}

// The external protocol of the test: lrzsz behind a wrapper whose log holds
// lrzsz's "Sending: NAME" and "Receiving: NAME" lines.  The control file
// names the log and the list in full, or bare (`bare`): the log then is
// PATH/extlog.log and the list DOORINFODIR/extlist.lst.
struct ExternalFiles {
  std::string log, list;         // where the wrapper writes and reads them
  std::string log_key, list_key; // as the control file names them
};
ExternalFiles AddExternalProtocol(const std::string& root, bool bare = false) {
  ExternalFiles f{root + "/doorinfo/ext.log", root + "/doorinfo/ext.lst", "", ""};
  if (bare)
    f = {root + "/extlog.log", root + "/doorinfo/extlist.lst", "extlog", "extlist"};
  else
    f.log_key = f.log, f.list_key = f.list;
  const std::string wrapper = root + "/extproto.sh";
  std::ofstream(wrapper) << "#!/bin/sh\n"
                            "log=$1; how=$2; shift 2\n"
                            "case $how in\n"
                            "send) sz -vv $(tr -d '\\r' < \"$1\") 2> \"$log.raw\" ;;\n"
                            "recv) cd \"$1\" && rz -vv -y 2> \"$log.raw\" ;;\n"
                            "esac\n"
                            "rc=$?\n"
                            "tr '\\r' '\\n' < \"$log.raw\" > \"$log\"\n"
                            "exit $rc\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  std::ofstream(root + "/protocol.ctl", std::ios::app)
      << "\n[EXTERNAL]\nNAME        \"Wrapped lrzsz\"\nAVAILABLE   Yes\nSELECTION   E\n"
         "BATCH       Yes\nLOG         "
      << f.log_key << "\nLIST        " << f.list_key << "\nDL_COMMAND  " << wrapper << " " << f.log
      << " send " << f.list << "\nUL_COMMAND  " << wrapper << " " << f.log
      << " recv *U\nDL_KEYWORD  \"Sending:\"\nUL_KEYWORD  \"Receiving:\"\n"
         "WORD_OFFSET 0\n";
  return f;
}

// The program's closing bytes reach the caller: a Zmodem receiver that
// missed the closing "OO" would repeat its ZFIN into the menu as keys.
TEST(TransferCall, ExternalProtocolBothWays) {
  if (!HavePeers())
    VELTRIN_SKIP_WITHOUT_PEER("lrzsz or python3-pexpect is missing");
  for (const bool bare : {false, true}) {
    SCOPED_TRACE(bare ? "bare names" : "full paths");
    TransferSample sys;
    const ExternalFiles f = AddExternalProtocol(sys.root, bare);
    ASSERT_EQ(sys.Run("external"), 0);
    EXPECT_EQ(veltest::TempDir::read(sys.dl + "/readme.txt"),
              veltest::TempDir::read(sys.root + "/files/general/readme.txt"));
    const std::string log = sys.copy.log();
    EXPECT_NE(log.find("!S: "), std::string::npos) << log;
    EXPECT_NE(log.find("!R: "), std::string::npos) << log;
    EXPECT_EQ(log.find("cannot be found"), std::string::npos) << log;
    const std::string uploads = sys.root + "/files/uploads/";
    EXPECT_EQ(veltest::TempDir::read(InAnyCase(uploads, "new.txt")), std::string(3000, 'n'));
    EXPECT_NE(veltest::TempDir::read(uploads + "files.bbs").find("Sent through the wrapper"),
              std::string::npos);
    // The download was booked to the caller.
    vel::SetUserBaseName(sys.root + "/users.vel");
    ASSERT_TRUE(vel::UserExists("Extern Tester", false)) << log;
    vel::TUserRec rec;
    vel::FindUser("Extern Tester", rec, false);
    EXPECT_EQ(+rec.Downloads, 1);
    // The list and the log are the driver's work files, gone or rewritten;
    // nothing was written under a bare name anywhere else.
    EXPECT_FALSE(fs::exists(f.list));
    for (const char* stray : {"/extlist", "/extlog", "/doorinfo/extlist", "/doorinfo/extlog"})
      EXPECT_FALSE(fs::exists(sys.root + stray)) << stray;
  }
}

// A personal upload waits in the private directory for its recipient, is
// offered at the recipient's next logon and is gone once sent.
TEST(TransferCall, PersonalUploadOfferedAtLogonAndDeletedWhenSent) {
  if (!HavePeers())
    VELTRIN_SKIP_WITHOUT_PEER("lrzsz or python3-pexpect is missing");
  TransferSample sys;
  std::ofstream(sys.root + "/menus/files.mnu", std::ios::app) << "UpLoad_Priv 0 P\n";
  ASSERT_EQ(sys.Run("personal"), 0);
  EXPECT_EQ(veltest::TempDir::read(InAnyCase(sys.dl, "new.txt")), std::string(3000, 'n'));
  EXPECT_EQ(Contents(sys.root + "/files/private"), "");
  // The offer was taken: no saved list waits for the recipient.
  EXPECT_EQ(Contents(sys.root + "/tags"), "");
  EXPECT_FALSE(fs::exists(sys.root + "/files/uploads/new.txt"));
  EXPECT_FALSE(fs::exists(sys.root + "/files/uploads/NEW.TXT"));
}

// A script sends a file it names and receives into a directory it names
// and for a caller it names; DownLoad items naming a mask send every file
// of it and name a missing file as not found.
TEST(TransferCall, ScriptTransfersAndDownLoadOfNamedFiles) {
  if (!HavePeers())
    VELTRIN_SKIP_WITHOUT_PEER("lrzsz or python3-pexpect is missing");
  TransferSample sys;
  fs::create_directories(sys.root + "/extra");
  fs::create_directories(sys.root + "/inbox");
  std::ofstream(sys.root + "/extra/solo.bin", std::ios::binary) << std::string(2000, 's');
  std::ofstream(sys.root + "/extra/one.dat", std::ios::binary) << std::string(1500, '1');
  std::ofstream(sys.root + "/extra/two.dat", std::ios::binary) << std::string(2500, '2');
  std::ofstream(sys.ul + "/priv.txt", std::ios::binary) << std::string(1200, 'p');
  std::ofstream(sys.root + "/scripts/xfer.vrs", std::ios::binary)
      << "PROGRAM\nDOWNLOAD(CFGPATH + \"extra/solo.bin\", TRUE)\n"
         "UPLOAD(CFGPATH + \"inbox\")\nUPLOADPRIV(\"Priv Receiver\")\nEND\n";
  std::ofstream(sys.root + "/menus/files.mnu", std::ios::app)
      << "Exec_Script \"xfer\" 0 K\nDownLoad \"" << sys.root << "/extra/*.dat\" 0 X\n"
      << "DownLoad \"" << sys.root << "/extra/nothing.dat\" 0 Y\n";
  ASSERT_EQ(sys.Run("named"), 0);
  EXPECT_EQ(veltest::TempDir::read(InAnyCase(sys.dl, "solo.bin")), std::string(2000, 's'));
  EXPECT_EQ(veltest::TempDir::read(InAnyCase(sys.dl, "one.dat")), std::string(1500, '1'));
  EXPECT_EQ(veltest::TempDir::read(InAnyCase(sys.dl, "two.dat")), std::string(2500, '2'));
  // The upload went to the script's directory, not the area's.
  EXPECT_EQ(veltest::TempDir::read(InAnyCase(sys.root + "/inbox/", "new.txt")),
            std::string(3000, 'n'));
  EXPECT_FALSE(fs::exists(InAnyCase(sys.root + "/files/uploads/", "new.txt")));
  // The personal upload waits in the private directory for its recipient.
  EXPECT_EQ(veltest::TempDir::read(InAnyCase(sys.root + "/files/private/", "priv.txt")),
            std::string(1200, 'p'))
      << Contents(sys.root + "/files/private") << sys.copy.log();
  // The script's file went free: only the two of the mask count.
  vel::SetUserBaseName(sys.root + "/users.vel");
  ASSERT_TRUE(vel::UserExists("Script Sender", false));
  vel::TUserRec rec;
  vel::FindUser("Script Sender", rec, false);
  EXPECT_EQ(+rec.Downloads, 2);
}

// A file of a COPY_LOCAL area goes out from the call's own copy, under its
// own name; no copy outlives the call.
TEST(TransferCall, CopyLocalAreaSendsItsCopyUnderTheFilesName) {
  if (!HavePeers())
    VELTRIN_SKIP_WITHOUT_PEER("lrzsz or python3-pexpect is missing");
  TransferSample sys;
  const std::string areas = sys.root + "/fileareas.ctl";
  std::string ctl = veltest::TempDir::read(areas);
  const size_t at = ctl.find("COPY_LOCAL      No");
  ASSERT_NE(at, std::string::npos);
  ctl.replace(at, 18, "COPY_LOCAL      Yes");
  std::ofstream(areas, std::ios::binary | std::ios::trunc) << ctl;
  ASSERT_EQ(sys.Run("copylocal"), 0);
  const std::string original = sys.root + "/files/general/readme.txt";
  EXPECT_EQ(veltest::TempDir::read(sys.dl + "/readme.txt"), veltest::TempDir::read(original));
  EXPECT_TRUE(fs::exists(original));
  for (const char* dir : {"/doorinfo", "/temp"})
    EXPECT_EQ(Contents(sys.root + dir), "") << dir;
  // What went out was the call's copy, not the area's file.
  const std::string log = sys.copy.log();
  const size_t sent = log.find("/readme.txt ");
  ASSERT_NE(sent, std::string::npos) << log;
  const std::string line = log.substr(log.rfind('\n', sent) + 1, log.find('\n', sent));
  EXPECT_NE(line.find("ZS: "), std::string::npos) << line;
  EXPECT_EQ(line.find("GENERAL"), std::string::npos) << line;
}

// The lines of the log holding the text.
std::vector<std::string> LinesWith(const std::string& log, const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos)
      lines.push_back(line);
  return lines;
}

// A file of bytes no run of which repeats, too big to move before the
// caller hangs up.
std::string BigFile() {
  std::string bytes(400 * 1024, '\0');
  uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

// A caller who hangs up in the middle of a file: the file gets its one
// result line, failed; the lost carrier is told once, and nothing of it
// after the call was settled.
TEST(TransferCall, HangUpInTheMiddleOfAFileLogsItsFailure) {
  if (!HavePeers())
    VELTRIN_SKIP_WITHOUT_PEER("lrzsz or python3-pexpect is missing");
  struct Case {
    const char* scenario;
    const char* result; // the start of the file's result line
    const char* file;
  } cases[] = {
      {"hangup-download", "ZS: File ", "BIG.ZIP"},
      {"hangup-ymodem-download", "YS: File ", "BIG.ZIP"},
      {"hangup-upload", "ZR: File ", "BIG.BIN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    TransferSample sys;
    const std::string big = BigFile();
    std::ofstream(sys.root + "/files/general/BIG.ZIP", std::ios::binary) << big;
    std::ofstream(sys.root + "/files/general/files.bbs", std::ios::app)
        << "BIG.ZIP     A file too big to wait for\r\n";
    std::ofstream(sys.ul + "/big.bin", std::ios::binary) << big;
    ASSERT_EQ(sys.Run(c.scenario), 0);
    const std::string log = sys.copy.log();
    std::vector<std::string> results;
    for (const std::string& line : LinesWith(log, c.result)) {
      std::string upper = line;
      for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (upper.find(c.file) != std::string::npos)
        results.push_back(line);
    }
    ASSERT_EQ(results.size(), 1u) << log;
    EXPECT_NE(results[0].find("failed, bytes transferred:"), std::string::npos) << results[0];
    // The loss, the wait for its return, the end: each once.
    for (const char* told : {"Carrier lost", "LostCarrier now", "Carrier lost, exiting..."}) {
      size_t n = 0;
      for (const std::string& line : LinesWith(log, told))
        n += line.size() >= std::strlen(told) &&
             line.compare(line.size() - std::strlen(told), std::string::npos, told) == 0;
      EXPECT_EQ(n, 1u) << told << "\n" << log;
    }
    const size_t finished = log.find("Session finished");
    ASSERT_NE(finished, std::string::npos) << log;
    EXPECT_GT(finished, log.find(results[0])) << log;
    EXPECT_EQ(log.find("arrier", finished), std::string::npos) << log.substr(finished);
    // A partial upload is marked as failed, so the caller may send it again.
    if (std::string(c.scenario) == "hangup-upload") {
      const std::string partial = InAnyCase(sys.root + "/files/uploads/", "big.bin");
      const std::string probe = sys.root + "/files/uploads/probe";
      std::ofstream(probe) << "";
      char mark = 0;
      if (::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0) {
        EXPECT_EQ(::getxattr(partial.c_str(), "user.veltrin.failed_upload", &mark, 1), 1)
            << partial;
      }
      fs::remove(probe);
    }
  }
}

// The credits of a 40 KB upload (UPLOAD_SIZE_PLUS 2: 80 KB more to
// download than the new user's 500) are booked once however the call ends:
// by the end of the call for a batch cut by the hang-up after its first
// file, by the after-upload step for a caller who hangs up when asked for
// the description.
TEST(TransferCall, UploadCreditsAreBookedOnceWhenTheCallEnds) {
  if (!HavePeers())
    VELTRIN_SKIP_WITHOUT_PEER("lrzsz or python3-pexpect is missing");
  struct Case {
    const char* scenario;
    const char* user;
  } cases[] = {
      {"hangup-batch-upload", "Batch Uploader"},
      {"hangup-describe", "Describing Uploader"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    TransferSample sys;
    std::ofstream(sys.ul + "/small.bin", std::ios::binary) << std::string(40 * 1024, 's');
    std::ofstream(sys.ul + "/big.bin", std::ios::binary) << BigFile();
    ASSERT_EQ(sys.Run(c.scenario), 0);
    vel::SetUserBaseName(sys.root + "/users.vel");
    ASSERT_TRUE(vel::UserExists(c.user, false)) << sys.copy.log();
    vel::TUserRec rec;
    vel::FindUser(c.user, rec, false);
    EXPECT_EQ(+rec.Uploads, 1);
    EXPECT_EQ(int32_t{rec.UploadKB}, 40);
    EXPECT_EQ(int32_t{rec.DLLimitKB}, 580) << sys.copy.log();
  }
}

// The clock stands still while the caller describes an upload, and only
// then: the call's other seconds are the day's time used, which the next
// call's recalculation of the limits (the sysop changed the level) and the
// drop files of its door go by.
TEST(TransferCall, DescribingAnUploadKeepsTheDaysUsedTime) {
  if (!HavePeers())
    VELTRIN_SKIP_WITHOUT_PEER("lrzsz or python3-pexpect is missing");
  TransferSample sys;
  const std::string ctl = veltest::TempDir::read(sys.copy.ctl());
  ASSERT_NE(ctl.find("\nSCAN_NEWFILES   Ask"), std::string::npos);
  std::ofstream(sys.copy.ctl(), std::ios::binary | std::ios::trunc)
      << veltest::ReplaceEvery(ctl, "\nSCAN_NEWFILES   Ask", "\nSCAN_NEWFILES   No");
  std::ofstream(sys.root + "/limits.ctl", std::ios::app)
      << "\n[Keeper]\nLEVEL 30\nTIMELIMIT 120\nKBLIMIT 900\nMAX_SESSION 120\nLOGIN_TIME CM\n";
  // The door keeps its drop files where the test reads them.
  fs::create_directories(sys.root + "/kept");
  std::ofstream(sys.root + "/keep.sh") << "cp doorinfo/door.sys doorinfo/exitinfo.bbs kept/\n";
  std::ofstream(sys.root + "/menus/main.mnu", std::ios::app)
      << "Exec \"/bin/sh keep.sh\" 0 \"Door|\" X\n";
  // Half an hour used earlier today.
  vel::SetPasswordHashLimits(vel::InteractiveHashLimits());
  vel::SetUserBaseName(sys.root + "/users.vel");
  vel::TUserRec u;
  u.Name = "Time Keeper";
  u.Security = 30;
  u.Emulation = 1;
  u.HotKeys = 1;
  u.Calls = 3;
  u.FirstCallDay = vel::TodayDays() - 10;
  u.LastCallDay = vel::TodayDays();
  u.LastCallTime = 0; // 00:00 today
  u.SecondsToday = 1800;
  u.SecondsLeft = 120 * 60 - 1800;
  u.DLLimitKB = 900;
  u.FileArea = u.FileGroup = u.MsgArea = u.MsgGroup = 1;
  ASSERT_TRUE(vel::SetUserPassword(u, "secret1"));
  ASSERT_EQ(vel::AddNewUser(u, false), vel::TAddUserResult::Added);

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(sys.Run("slow-description"), 0);
  const auto wall =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  ASSERT_NE(veltest::TempDir::read(sys.root + "/files/uploads/files.bbs").find("Typed slowly"),
            std::string::npos);
  vel::TUserRec rec;
  vel::FindUser("Time Keeper", rec, false);
  // The call's seconds but the three or more of the description.
  EXPECT_GE(int32_t{rec.SecondsToday}, 1800) << sys.copy.log();
  EXPECT_LE(int32_t{rec.SecondsToday}, 1800 + wall - 3);

  rec.RecalcLimits = 1;
  ASSERT_TRUE(vel::SaveUser(rec));
  ASSERT_EQ(sys.Run("door"), 0);
  const std::string door_sys = veltest::TempDir::read(sys.root + "/kept/door.sys");
  std::istringstream lines(door_sys);
  std::string line;
  for (int i = 0; i < 19 && std::getline(lines, line);)
    ++i;
  // Line 19: the minutes left of the day's 120.
  const int minutes_left = std::atoi(line.c_str());
  EXPECT_GT(minutes_left, 0) << door_sys;
  EXPECT_LE(minutes_left, 90) << door_sys;
  const std::string exitinfo = veltest::TempDir::read(sys.root + "/kept/exitinfo.bbs");
  ASSERT_GE(exitinfo.size(), 725u);
  uint32_t used = 0;
  std::memcpy(&used, exitinfo.data() + 721, 4);
  EXPECT_GE(used, 30u); // minutes used today
  vel::FindUser("Time Keeper", rec, false);
  EXPECT_GE(int32_t{rec.SecondsToday}, 1800);
  EXPECT_LE(int32_t{rec.SecondsLeft}, 90 * 60);
}

// At the sysop's keyboard the files are copied: the tagged file out to the
// directory typed, the files of a mask in to the upload directory.
TEST(TransferCall, LocalSessionCopiesOutAndIn) {
  if (!HavePeers())
    VELTRIN_SKIP_WITHOUT_PEER("lrzsz or python3-pexpect is missing");
  TransferSample sys;
  ASSERT_EQ(sys.Run("local"), 0);
  EXPECT_EQ(veltest::TempDir::read(sys.dl + "/readme.txt"),
            veltest::TempDir::read(sys.root + "/files/general/readme.txt"));
  const std::string uploads = sys.root + "/files/uploads/";
  EXPECT_EQ(veltest::TempDir::read(InAnyCase(uploads, "new.txt")), std::string(3000, 'n'));
  EXPECT_EQ(veltest::TempDir::read(uploads + "old.txt"), "already here");
  EXPECT_NE(veltest::TempDir::read(uploads + "files.bbs").find("Copied in"), std::string::npos);
}

} // namespace
