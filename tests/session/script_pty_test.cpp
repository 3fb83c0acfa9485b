// Whole calls with scripts: a real veltrin process on a pseudo-terminal,
// driven by tests/session/script_call.py (python3-pexpect), on the sample
// system with its bulletin and "onerror" scripts and a few more.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <string>

#include "foundation/users.h"
#include "session/sample_support.h"

namespace {

void AddScript(const veltest::SampleCopy& copy, const std::string& name, const std::string& text) {
  std::ofstream(copy.file("scripts/" + name + ".vrs"), std::ios::binary) << text;
}

vel::TUserRec StoredUser(const veltest::SampleCopy& copy, const std::string& name) {
  vel::SetUserBaseName(copy.file("users.vel"));
  vel::TUserRec rec{};
  vel::FindUser(name, rec, false);
  return rec;
}

TEST(ScriptCall, SessionScriptsTheBulletinAndOnError) {
  veltest::SampleCopy copy(veltest::TCtlKeys{{"LOGEVENTS", "+!#@*:~%&"}});
  AddScript(copy, "logo", "PROGRAM\nWRITELN(\"The logo script greets you.\")\nEND\n");
  AddScript(copy, "logoff",
            "PROGRAM\nWRITELN(\"The logoff script says goodbye.\")\nGOTO NOWHERE\nEND\n");
  std::string transcript;
  const int rc = copy.Drive("script_call.py", "bulletin", transcript);
  const std::string log = copy.log();
  ASSERT_EQ(rc, 0) << transcript << log;
  // The bulletin's file holds the caller's word.
  EXPECT_EQ(veltest::TempDir::read(copy.file("LASTWORD.TXT")),
            "Script Walker: Hello from the test\r\n");
  // The level and the ten minutes reached the user base: the regular
  // caller's 90 minutes and the ten more.
  const vel::TUserRec rec = StoredUser(copy, "Script Walker");
  EXPECT_EQ(int{rec.Security}, 20);
  const int32_t left = rec.SecondsLeft;
  EXPECT_GT(left, 90 * 60 + 5 * 60) << left;
  EXPECT_NE(log.find("The bulletin got a new word from Script Walker"), std::string::npos) << log;
  EXPECT_NE(log.find("Script error in "), std::string::npos) << log;
  EXPECT_NE(log.find("onerror: error 370 in "), std::string::npos) << log;
}

TEST(ScriptCall, ALoopingScriptEndsWithTheCall) {
  veltest::SampleCopy copy(veltest::TCtlKeys{{"LOGEVENTS", "+!#@*:~%&"}});
  AddScript(copy, "start",
            "PROGRAM\nWRITELN(\"The start script loops now.\")\nAGAIN:\nGOTO AGAIN\nEND\n");
  std::string transcript;
  const int rc = copy.Drive("script_call.py", "loop", transcript);
  const std::string log = copy.log();
  ASSERT_EQ(rc, 0) << transcript << log;
  EXPECT_EQ(StoredUser(copy, "Loop Walker").Name.str(), "Loop Walker") << log;
  EXPECT_NE(veltest::TempDir::read(copy.file("lastcall.vel")).find("Loop Walker"),
            std::string::npos)
      << log;
}

} // namespace
