// Saved incomplete registrations: what is kept and where the registration
// resumes, expiry, the caller already registered, REG_RESUME off, two records
// of one name, and that nothing personal or secret reaches "resreg.vel".
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "foundation/global_state.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/saved_registrations.h"
#include "foundation/users_support.h"

namespace vel {
namespace {

using veltest::Cp;
using veltest::MakeUser;

// CurrentUser and RegistrationStep are globals. The member initialisers copy them when the fixture
// is constructed, before SetUp overwrites them, so TearDown can put the original values back
// before it hands over to the base fixture.
struct SavedRegs : UserBase {
  TUserRec saved_user = CurrentUser;
  uint8_t saved_step = RegistrationStep;
  void SetUp() override {
    UserBase::SetUp();
    MainConfig.REG_RESUME = 1;
    MainConfig.RESREG_EXPIRE = 10;
    MainConfig.ALIASES = 0;
    CurrentUser = MakeUser("New Caller", 0);
    // Any step above 0 counts as a registration under way. A test that saves without setting its
    // own step relies on this one.
    RegistrationStep = 3;
  }
  void TearDown() override {
    CurrentUser = saved_user;
    RegistrationStep = saved_step;
    UserBase::TearDown();
  }
  std::string File() const { return dir.file("resreg.vel"); }
  // The day is counted back from today, so age is the number RESREG_EXPIRE is compared with: age 9
  // survives a limit of 10, age 10 does not.
  static TResRegRec Reg(const std::string& name, int32_t age, uint8_t step = 2) {
    TResRegRec r;
    r.Step = step;
    r.Day = TodayDays() - age;
    r.User = MakeUser(name, 0);
    return r;
  }
  // Records go out as raw bytes with no header, replacing whatever was there. An empty list still
  // leaves an empty file, which is a different starting point from having no file at all.
  void WriteRegs(const std::vector<TResRegRec>& recs) const {
    std::ofstream out(File(), std::ios::binary | std::ios::trunc);
    if (!recs.empty())
      out.write(reinterpret_cast<const char*>(recs.data()),
                static_cast<std::streamsize>(recs.size() * sizeof(TResRegRec)));
  }
  std::vector<TResRegRec> ReadRegs() const {
    std::string bytes = veltest::TempDir::read(File());
    // A torn record fails here without ending the test; the division below then drops the odd
    // bytes, so the copy must stay within whole records.
    EXPECT_EQ(bytes.size() % sizeof(TResRegRec), 0u);
    std::vector<TResRegRec> recs(bytes.size() / sizeof(TResRegRec));
    if (!recs.empty())
      std::memcpy(recs.data(), bytes.data(), recs.size() * sizeof(TResRegRec));
    return recs;
  }
  std::vector<std::string> SavedNames() const {
    std::vector<std::string> names;
    for (const auto& r : ReadRegs())
      names.push_back(r.User.Name.str());
    return names;
  }
};

using Names = std::vector<std::string>;

TEST_F(SavedRegs, KeepsTheImpersonalAnswersAndResumesBeforeThePersonalOnes) {
  struct Case {
    // Steps up to 8 come back unchanged and later ones fall back to 8, so 12 resumes at 8 and the
    // personal questions, whose answers were not kept, are asked again.
    uint8_t step, resumed;
  } cases[] = {{1, 1}, {7, 7}, {8, 8}, {12, 8}, {14, 8}, {255, 8}};
  for (const auto& c : cases) {
    WriteRegs({});
    CurrentUser = MakeUser("New Caller", 0, "newbie");
    CurrentUser.Emulation = 2;
    CurrentUser.HotKeys = 1;
    CurrentUser.ScreenLines = 40;
    CurrentUser.Language = "russian";
    CurrentUser.Location = "Moscow";
    CurrentUser.Address1 = "Lenina 1";
    CurrentUser.HomePhone = "123-4567";
    CurrentUser.BirthDay = 140000;
    ASSERT_TRUE(SetUserPassword(CurrentUser, "Secret7"));
    RegistrationStep = c.step;
    SaveIncompleteRegistration();

    // The other letter case and step 0 make the checks below tell: "New Caller" and the resumed
    // step can then only have come from the file.
    CurrentUser = MakeUser("NEW CALLER", 0);
    RegistrationStep = 0;
    ASSERT_TRUE(HasSavedRegistration());
    TUserRec rec;
    ASSERT_TRUE(RestoreSavedRegistration(rec));
    EXPECT_EQ(RegistrationStep, c.resumed) << int(c.step);
    EXPECT_EQ(rec.Name.str(), "New Caller");
    EXPECT_EQ(rec.Alias.str(), "newbie");
    EXPECT_EQ(rec.Emulation, 2);
    EXPECT_EQ(rec.HotKeys, 1);
    EXPECT_EQ(rec.ScreenLines, 40);
    EXPECT_EQ(rec.Language.str(), "russian");
    EXPECT_TRUE(rec.Location.empty());
    EXPECT_TRUE(rec.Address1.empty());
    EXPECT_TRUE(rec.HomePhone.empty());
    EXPECT_EQ(+rec.BirthDay, 0);
    EXPECT_FALSE(UserHasPassword(rec));
    EXPECT_TRUE(ReadRegs().empty()); // taken out of the file
    EXPECT_FALSE(HasSavedRegistration());
  }
}

TEST_F(SavedRegs, NothingPersonalOrSecretReachesTheFile) {
  CurrentUser.Location = Cp("Москва");
  CurrentUser.BusinessPhone = "555-0199";
  ASSERT_TRUE(SetUserPassword(CurrentUser, "Secret7"));
  RegistrationStep = 14;
  WriteRegs({});
  SaveIncompleteRegistration();
  std::string disk = veltest::TempDir::read(File());
  ASSERT_EQ(disk.size(), sizeof(TResRegRec));
  // The password is looked for as typed and in upper case, in the raw bytes, so a copy in any
  // field would be found.
  for (const std::string& s :
       {std::string("Secret7"), std::string("SECRET7"), Cp("Москва"), std::string("555-0199")})
    EXPECT_EQ(disk.find(s), std::string::npos) << s;
  // Past the name, only the step and the day are set.
  TResRegRec expected = Reg("New Caller", 0, kFirstPersonalQuestion);
  // Comparing every byte also covers fields the test does not name. The expected step is the first
  // personal question although 14 was reached, so the step is lowered when saving, not just when
  // restoring.
  EXPECT_EQ(std::memcmp(disk.data(), &expected, sizeof expected), 0);
}

TEST_F(SavedRegs, ExpiryAndWhoGetsSaved) {
  // The base needs a "Member" for the case where "member" calls; the differing case shows that the
  // lookup ignores it.
  WriteBase({MakeUser("Member", 1)});
  struct Case {
    const char* what;
    std::string caller;
    uint8_t step;
    uint16_t expire;
    Names after;
  } cases[] = {
      {"save replaces the caller's own", "Caller", 3, 10, {"Young", "Caller", "Old9"}},
      {"age equal to the limit drops", "", 3, 9, {"Young", "Caller"}},
      {"expire 0 keeps only the new one", "Caller", 3, 0, {"Caller"}},
      {"a registered caller is not kept", "member", 3, 10, {"Young", "Caller", "Old9"}},
      {"no step reached", "Other", 0, 10, {"Young", "Caller", "Old9"}},
  };
  for (const auto& c : cases) {
    // Each case starts from ages 1, 2, 9 and 10. With a limit of 10 only Old10 goes, with 9 Old9
    // goes too, and with 0 even Young is dropped. Expiry runs whether or not the caller is saved,
    // and a replaced record keeps its place in the order.
    WriteRegs({Reg("Young", 1), Reg("Caller", 2), Reg("Old9", 9), Reg("Old10", 10)});
    CurrentUser = MakeUser(c.caller, 0);
    RegistrationStep = c.step;
    MainConfig.RESREG_EXPIRE = c.expire;
    SaveIncompleteRegistration();
    EXPECT_EQ(SavedNames(), c.after) << c.what;
  }
  // The caller's own record is stamped with today and the step reached.
  WriteRegs({Reg("Caller", 2)});
  // The upper-case name still matches the stored "Caller", so the file ends with one record, not
  // two.
  CurrentUser = MakeUser("CALLER", 0);
  RegistrationStep = 5;
  MainConfig.RESREG_EXPIRE = 10;
  SaveIncompleteRegistration();
  ASSERT_EQ(ReadRegs().size(), 1u);
  EXPECT_EQ(+ReadRegs()[0].Day, TodayDays());
  EXPECT_EQ(ReadRegs()[0].Step, 5);
}

TEST_F(SavedRegs, WithoutAFileOnlyARegistrationToKeepMakesOne) {
  // With no name there is nothing to keep, and saving must not leave an empty file behind. The
  // second save differs only in having a name.
  CurrentUser = MakeUser("", 0);
  SaveIncompleteRegistration();
  EXPECT_FALSE(std::filesystem::exists(File()));
  CurrentUser = MakeUser("Caller", 0);
  SaveIncompleteRegistration();
  EXPECT_EQ(SavedNames(), Names{"Caller"});
}

TEST_F(SavedRegs, ResumeIsOffWithoutRegResume) {
  // The record matches the caller and is well within the limit, so both refusals below can only
  // come from the setting.
  WriteRegs({Reg("New Caller", 1)});
  MainConfig.REG_RESUME = 0;
  TUserRec rec;
  EXPECT_FALSE(HasSavedRegistration());
  EXPECT_FALSE(RestoreSavedRegistration(rec));
  SaveIncompleteRegistration(); // still drops what expired, keeps nothing new
  EXPECT_EQ(SavedNames(), Names{"New Caller"});
}

TEST_F(SavedRegs, HasCreatesTheFileAndMatchesTheNameUpperCasedUntrimmed) {
  // Merely asking creates the file, unlike a save with nothing to keep.
  EXPECT_FALSE(HasSavedRegistration());
  EXPECT_TRUE(std::filesystem::exists(File()));
  WriteRegs({Reg(Cp("Иван Петров"), 1)});
  struct Case {
    std::string caller;
    // Letter case is ignored for Cyrillic too, but one trailing space makes it another name.
    bool found;
  } cases[] = {{Cp("ИВАН ПЕТРОВ"), true}, {Cp("иван петров"), true}, {Cp("иван петров "), false}};
  for (const auto& c : cases) {
    CurrentUser = MakeUser(c.caller, 0);
    EXPECT_EQ(HasSavedRegistration(), c.found) << c.caller;
  }
}

TEST_F(SavedRegs, RestoreTakesBothCopiesOfANameAndReturnsTheLater) {
  // The last record is later both in the file and by day, so step 6 rather than 2 must come back.
  // Both copies leave the file, or the older one would be offered on the next call.
  WriteRegs({Reg("New Caller", 3, 2), Reg("Other", 1), Reg("NEW CALLER", 1, 6)});
  TUserRec rec;
  ASSERT_TRUE(RestoreSavedRegistration(rec));
  EXPECT_EQ(rec.Name.str(), "NEW CALLER");
  EXPECT_EQ(RegistrationStep, 6);
  EXPECT_EQ(SavedNames(), Names{"Other"});
}

TEST_F(SavedRegs, AnOlderFileGivesBackOnlyWhatIsKeptNow) {
  // Clearing at save time cannot help a record that already holds personal answers, so restoring
  // has to clear them and lower step 13 as well.
  TResRegRec old = Reg("New Caller", 1, 13);
  old.User.Location = "Moscow";
  ShortString<15> clear("OldPass");
  // The text is copied over the password field directly, bypassing SetUserPassword. The copy takes
  // the size of the field, so the source string must be at least that large.
  std::memcpy(old.User.Password, &clear, sizeof old.User.Password);
  WriteRegs({old});
  TUserRec rec;
  ASSERT_TRUE(RestoreSavedRegistration(rec));
  EXPECT_EQ(RegistrationStep, kFirstPersonalQuestion);
  EXPECT_TRUE(rec.Location.empty());
  EXPECT_FALSE(UserHasPassword(rec));
}

} // namespace
} // namespace vel
