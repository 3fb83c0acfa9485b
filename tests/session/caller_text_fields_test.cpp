// Every text a caller chose reaches a screen as the text it is: each field
// below is filled with the same payloads (a script and a screen file of the
// output processor, colour codes, a bar, another board's colour code, a
// macro) and shown through the real output processor, on the caller's own
// screen (the upload's description prompt) and on another caller's (the tag
// list of a file sent to them, a message between lines, the list of who is
// on, a file's entry in the list).  Nothing expands:
// no script or screen file is asked for, no colour sequence is sent, and the
// payload arrives byte for byte.  The sysop's after-upload script gets an
// upload's name as a caller's text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "files/lists/files_bbs.h"
#include "foundation/config/main_control.h"
#include "foundation/global_state.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/macro_dictionary.h"
#include "line/multiline/multi_line.h"
#include "line/velinout_support.h"
#include "session/scripts/script.h"
#include "session/transfers/transfer_driver.h"
#include "support/tempdir.h"

namespace {

using namespace vel;
namespace fs = std::filesystem;

// None holds "/" or "\": a file name holds neither, so the names take them all.
const std::vector<std::string> kPayloads = {
    "$EXEC:BULLETIN+", "$FILE:LOCKOUT+", "%04bg", "a|b", "@X0F", "$BBSN", "x$EXEC:logo;y",
};

struct Field {
  const char* name;
  std::function<void(const std::string& payload)> show;
};

class CallerText : public ::testing::Test {
protected:
  void SetUp() override {
    saved = MainConfig;
    MainConfig.FlagsDir = dir.file("flags") + "/";
    MainConfig.DOORINFODIR = dir.file("door") + "/";
    MainConfig.DLCOUNT = 0;
    for (const char* d : {"flags", "door", "area"})
      fs::create_directories(dir.file(d));
    CurrentFileArea.UlPath = dir.file("area") + "/";
    calltest::SetPrompts({{"UL_DESCRIPTION", "Describe the file: "}});
    MacroOut->FileHandler = [this](const std::string& n) { asked.push_back("$FILE:" + n); };
    MacroOut->ExecHandler = [this](const std::string& n) { asked.push_back("$EXEC:" + n); };
    SetMacro(*CallerOutput().Dict, "BBSN", "The Board");
    HookTable.HookInputLine = [](std::string& text, int, int, uint8_t) { text.clear(); };
    HookTable.HookPressEnter = [](const std::string&) {};
    HookTable.HookRunScript = [this](const std::string& run_text) {
      scripts.push_back(run_text);
      from_caller.push_back(NextScriptArgumentsFromCaller);
      return 1;
    };
  }
  void TearDown() override {
    MainConfig = saved;
    TagList.Done();
    UploadedFiles.Done();
    NodeNumber = 0;
    HookTable.HookInputLine.Reset();
    HookTable.HookPressEnter.Reset();
  }
  // What the caller's terminal got while `show` ran.
  std::string Shown(const std::function<void()>& show) {
    call.remote.clear();
    asked.clear();
    show();
    return call.remote;
  }

  calltest::Call call{emAnsi};
  // FLAGSDIR, DOORINFODIR and the area's paths are fields of 80 characters.
  veltest::TempDir dir{veltest::TempDir::ShortPath{}};
  TMainConfig saved;
  std::vector<std::string> asked, scripts;
  std::vector<bool> from_caller;
};

TEST_F(CallerText, NoFieldExpandsOnAnyScreen) {
  const std::vector<Field> fields = {
      {"upload name at the description prompt",
       [this](const std::string& p) {
         UploadedFiles.Done();
         CollectionInsertString(UploadedFiles, dir.write("area/" + p, "x"));
         TransferMode = LastTransferMode = 1;
         LastTransferSpec.clear();
         AfterUpload();
       }},
      {"tag list: a file's name and its sender, seen by its recipient",
       [](const std::string& p) {
         TagList.Done();
         TTagEntry e{};
         e.FileName = "/up/" + p;
         e.FileArea = -20;
         e.Owner = p;
         TagList.Insert(CopyTagRecord(e));
         ShowTagList(false);
       }},
      {"message between lines: its sender and text, seen on the other line",
       [](const std::string& p) {
         NodeNumber = 1;
         CurrentUser.Name = p;
         SendLineMessage(2, "said " + p, 0);
         NodeNumber = 2;
         ShowIncomingMessage();
       }},
      {"who is on: a caller's name, seen on the other line",
       [](const std::string& p) {
         // Line 1's node runs: its run flag is held as a running node holds it.
         char host[256] = {};
         gethostname(host, sizeof host - 1);
         const std::string flag = MainConfig.FlagsDir.str() + "vel_run.001";
         std::ofstream(flag) << host << " " << getppid() << "\n";
         const int fd = open(flag.c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(flock(fd, LOCK_EX), 0);
         CurrentUser.Name = p;
         JoinLineList(1);
         NodeNumber = 2;
         ShowWhoIsOn(0);
         NodeNumber = 1;
         LeaveLineList();
         close(fd);
         std::filesystem::remove(flag);
       }},
      {"file list: an upload's name and description, seen by another caller",
       [this](const std::string& p) {
         const std::string list = dir.file("area/files.bbs");
         fs::remove(list);
         dir.write("area/" + p, "x");
         AppendFilesBbsEntry(list, p, "about " + p);
         CurrentFileArea.FileList = list;
         CurrentFileArea.DlPath = dir.file("area") + "/";
         ShowFileEntry(p);
       }},
  };
  for (const Field& f : fields)
    for (const std::string& p : kPayloads) {
      const std::string shown = Shown([&] { f.show(p); });
      EXPECT_TRUE(asked.empty()) << f.name << ": " << p << " asked for " << asked.front();
      EXPECT_NE(shown.find(p), std::string::npos) << f.name << ": " << p << " not as it is in\n"
                                                  << shown;
      EXPECT_EQ(shown.find("The Board"), std::string::npos) << f.name << ": " << p;
    }
  // The after-upload script was run for every name, each time with the
  // name as a caller's text.
  ASSERT_EQ(scripts.size(), kPayloads.size());
  for (std::size_t i = 0; i < kPayloads.size(); ++i) {
    EXPECT_EQ(scripts[i], "afterupl " + kPayloads[i]);
    EXPECT_TRUE(from_caller[i]) << kPayloads[i];
  }
}

} // namespace
