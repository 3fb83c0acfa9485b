// The interactive EMSI logon in whole calls: a real veltrin process on a
// pseudo-terminal, driven by tests/session/iemsi_call.py (python3-pexpect),
// which plays a terminal program speaking IEMSI.  A new caller is registered
// from the terminal's packet, logs on again by it, and the exchange's
// failures leave the caller at the name prompt; no password in any file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/helpers/strings_and_dates.h"
#include "foundation/user_base.h"
#include "session/sample_support.h"
#include "support/peers.h"

namespace {

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
    ++n;
  return n;
}

bool AnyFileHolds(const std::string& root, const std::string& text) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file() &&
        veltest::TempDir::read(e.path().string()).find(text) != std::string::npos)
      return true;
  return false;
}

class IemsiCall : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::system("/usr/bin/python3 -c 'import pexpect' 2>/dev/null") != 0)
      VELTRIN_SKIP_WITHOUT_PEER("python3-pexpect is not installed");
    vel::SetPasswordHashLimits(vel::InteractiveHashLimits());
  }
  int Call(const std::string& scenario) {
    return sys_.Drive("iemsi_call.py", scenario, transcript_, 240);
  }
  vel::TUserRec User(const std::string& name, bool& found) {
    vel::SetUserBaseName(sys_.file("users.vel"));
    vel::TUserRec rec;
    found = vel::UserExists(name, false);
    vel::FindUser(name, rec, false);
    return rec;
  }
  veltest::SampleCopy sys_;
  std::string transcript_;
};

TEST_F(IemsiCall, RegistersFromThePacketThenLogsOnByIt) {
  ASSERT_EQ(Call("register"), 0) << transcript_ << "\n--- log ---\n" << sys_.log();
  bool found = false;
  vel::TUserRec u = User("Iemsi Walker", found);
  ASSERT_TRUE(found) << sys_.log();
  EXPECT_EQ(u.Name.str(), "Iemsi Walker"); // cleaned, blanks joined, capitalised
  EXPECT_EQ(u.Location.str(), "Springfield");
  EXPECT_EQ(u.BusinessPhone.str(), "555-0100");
  EXPECT_EQ(u.HomePhone.str(), "555-0199");
  EXPECT_EQ(int32_t{u.BirthDay}, vel::MDYStrToDays("02-01-1980"));
  EXPECT_EQ(uint8_t{u.ScreenLines}, 25);
  EXPECT_EQ(uint8_t{u.Emulation}, 0); // ANSI
  EXPECT_EQ(uint8_t{u.HotKeys}, 1);
  EXPECT_EQ(uint8_t{u.More}, 0);
  EXPECT_EQ(int32_t{u.Calls}, 1);
  EXPECT_TRUE(vel::VerifyUserPassword(u, "icepass7"));
  const std::string log = sys_.log();
  EXPECT_NE(log.find("IEMSI session established"), std::string::npos);
  EXPECT_NE(log.find("Software: PyTerm, 1.0"), std::string::npos);

  // The next call logs on by the packet's password, unasked; a wrong one
  // gets the password prompt.
  ASSERT_EQ(Call("logon"), 0) << transcript_ << "\n--- log ---\n" << sys_.log();
  const int wrong_before = Count(sys_.log(), "Wrong password");
  ASSERT_EQ(Call("wrong-password"), 0) << transcript_ << "\n--- log ---\n" << sys_.log();
  EXPECT_EQ(Count(sys_.log(), "Wrong password") - wrong_before, 1);
  EXPECT_EQ(int32_t{User("Iemsi Walker", found).Calls}, 3);

  for (const char* secret : {"icepass7", "ICEPASS7", "Icepass7", "wrongpw9", "WRONGPW9"})
    EXPECT_FALSE(AnyFileHolds(sys_.root(), secret)) << secret;
}

TEST_F(IemsiCall, ABrokenOffRegistrationResumesWithThePacketsAnswers) {
  ASSERT_EQ(Call("break-off"), 0) << transcript_ << "\n--- log ---\n" << sys_.log();
  bool found = true;
  User("Resume Walker", found);
  ASSERT_FALSE(found);
  ASSERT_GT(std::filesystem::file_size(sys_.file("resreg.vel")), 0u);
  ASSERT_EQ(Call("resume"), 0) << transcript_ << "\n--- log ---\n" << sys_.log();
  EXPECT_NE(transcript_.find("broken off"), std::string::npos) << transcript_;
  const vel::TUserRec u = User("Resume Walker", found);
  ASSERT_TRUE(found) << sys_.log();
  EXPECT_EQ(u.Location.str(), "Springfield");
  EXPECT_EQ(u.BusinessPhone.str(), "555-0100");
  EXPECT_EQ(u.HomePhone.str(), "555-0199");
  EXPECT_EQ(int32_t{u.BirthDay}, vel::MDYStrToDays("02-01-1980"));
  EXPECT_EQ(uint8_t{u.ScreenLines}, 25);
  EXPECT_TRUE(vel::VerifyUserPassword(u, "icepass7"));
}

// Fields a caller could not have typed (screen-file and script references
// as phones and location, a year two digits cannot give) are asked as typed
// answers; the packet's never land.
TEST_F(IemsiCall, FieldsACallerCouldNotTypeAreAsked) {
  ASSERT_EQ(Call("refused"), 0) << transcript_ << "\n--- log ---\n" << sys_.log();
  bool found = false;
  const vel::TUserRec u = User("Refused Walker", found);
  ASSERT_TRUE(found) << sys_.log();
  EXPECT_EQ(u.Location.str(), "Typed Town");
  EXPECT_EQ(u.BusinessPhone.str(), "");
  EXPECT_EQ(u.HomePhone.str(), "555-0123");
  EXPECT_EQ(int32_t{u.BirthDay}, vel::MDYStrToDays("02-01-1980"));
  const std::string log = sys_.log();
  for (const char* f : {"location: $FILE:LOCKOUT+", "data phone: $FILE:LOCKOUT+",
                        "voice phone: $EXEC:BULLETIN+", "birth date: BCF343C0"})
    EXPECT_NE(
        log.find(std::string("IEMSI field left out, as a typed answer would be refused: ") + f),
        std::string::npos)
        << f;
  for (const char* never : {"LOCKOUT", "BULLETIN"})
    for (const char* file : {"users.vel", "resreg.vel"})
      EXPECT_EQ(veltest::TempDir::read(sys_.file(file)).find(never), std::string::npos)
          << never << " in " << file;
}

TEST_F(IemsiCall, ANewCallerWithoutAUsablePasswordChoosesOne) {
  ASSERT_EQ(Call("short-password"), 0) << transcript_ << "\n--- log ---\n" << sys_.log();
  bool found = false;
  const vel::TUserRec u = User("Short Walker", found);
  ASSERT_TRUE(found);
  EXPECT_TRUE(vel::UserHasPassword(u));
  EXPECT_TRUE(vel::VerifyUserPassword(u, "secret1"));
  EXPECT_FALSE(vel::VerifyUserPassword(u, "ab"));
}

TEST_F(IemsiCall, FailedExchangesFallBackToTheNamePrompt) {
  for (const char* scenario : {"abort", "unanswered", "damaged"}) {
    SCOPED_TRACE(scenario);
    const int failed_before = Count(sys_.log(), "The IEMSI session failed");
    EXPECT_EQ(Call(scenario), 0) << transcript_ << "\n--- log ---\n" << sys_.log();
    EXPECT_EQ(Count(sys_.log(), "The IEMSI session failed") - failed_before, 1);
    bool found = true;
    User("Iemsi Walker", found);
    EXPECT_FALSE(found) << "nobody is registered from a failed exchange";
  }
}

} // namespace
