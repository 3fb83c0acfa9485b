// A caller's texts are never code, in a whole call over a telnet line with
// real sz (tests/session/caller_text.py): uploads named like screen files and
// scripts of the output processor are shown and booked as text, and an
// upload left at its description prompt by a hang-up is booked with no
// description, never with what the line brought after the carrier went.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "session/sample_support.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

TEST(CallerTextCall, UploadNamesAreTextAndAHangUpBooksNoDescription) {
  if (std::system("command -v sz >/dev/null") != 0)
    VELTRIN_SKIP_WITHOUT_PEER("lrzsz is missing");
  veltest::TempDir caller;
  veltest::SampleCopy copy(veltest::TCtlKeys{{"LOGEVENTS", "+!#@*:~%&"}});
  const std::string ul = caller.file("ul");
  fs::create_directories(ul);
  for (const char* name : {"$FILE:LOCKOUT+", "$EXEC:BULLETIN+", "hangup.txt"})
    std::ofstream(ul + "/" + name, std::ios::binary) << "contents of " << name << "\n";
  // The sysop's after-upload script writes the name it was given.
  std::ofstream(copy.file("scripts/afterupl.vrs"))
      << "VARIABLES\n  NAME : STRING\nEND\n\nPROGRAM\n  GETARG(1, NAME)\n"
      << "  WRITELN(\"Booked: \" + NAME)\nEND\n";
  std::string transcript;
  const int rc = copy.Drive("caller_text.py", "upload '" + ul + "'", transcript, 200);
  const std::string log = copy.log();
  EXPECT_EQ(rc, 0) << veltest::DriverVerdict(transcript) << transcript << "\n---- log ----\n"
                   << log;
  const std::string uploads = copy.file("files/uploads/");
  const std::string list = veltest::TempDir::read(uploads + "files.bbs");
  for (const char* name : {"$FILE:LOCKOUT+", "$EXEC:BULLETIN+"}) {
    EXPECT_TRUE(fs::exists(uploads + name)) << name;
    const std::string head = std::string(name) + " ";
    size_t at = list.rfind(head, 0) == 0 ? 0 : list.find("\n" + head);
    ASSERT_NE(at, std::string::npos) << list;
    at += at == 0 ? 0 : 1;
    const std::string entry = list.substr(at, list.find('\n', at) - at);
    EXPECT_NE(entry.find("Kit $EXEC:BULLETIN+ $FILE:LOCKOUT+ \\12red %04 |bar @X0F"),
              std::string::npos)
        << entry;
  }
  // The file left undescribed is in the list, with an empty description.
  EXPECT_NE(list.find("HANGUP.TXT"), std::string::npos) << list;
  EXPECT_EQ(list.find("NO CARRIER"), std::string::npos) << list;
  EXPECT_EQ(list.find("half typed"), std::string::npos) << list;
  // No script but the after-upload one ran.
  EXPECT_EQ(log.find("bulletin.vrs"), std::string::npos) << log;
}

} // namespace
