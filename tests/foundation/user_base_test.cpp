// The user base: lookups by name and alias in code page 866 regardless of
// case, replace versus append, the alias a lookup withholds, free numbers,
// read and write failures, the replacement through one rename, and the hashed
// passwords.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "foundation/global_state.h"
#include "foundation/log.h"
#include "foundation/user_base.h"
#include "foundation/users_support.h"
#include "platform/text_conversion.h"
#include "support/tempdir.h"

namespace vel {
namespace {

using veltest::Cp;
using veltest::IsCleared;
using veltest::MakeUser;

TEST_F(UserBase, FindsNamesAndAliasesRegardlessOfCase) {
  WriteBase({MakeUser(Cp("Иван Петров"), 1, Cp("Ваня")), MakeUser("John Smith", 2, "jsmith"),
             MakeUser(Cp("Ёлка Зелёная"), 3), MakeUser("Alias Owner", 4, "John Smith")});
  struct Case {
    std::string name;
    bool aliases;
    int32_t index;
  } cases[] = {
      {Cp("иван петров"), false, 0},
      {Cp("ИВАН ПЕТРОВ"), false, 0},
      {Cp("  иВАН пЕТРОВ  "), false, 0}, // the name asked for is trimmed
      {Cp("ёлка зелёная"), false, 2},
      {Cp("ваня"), false, -1}, // an alias only when aliases are searched
      {Cp("ВАНЯ"), true, 0},
      {Cp("Иван"), true, -1}, // no partial match
      {"JSMITH", true, 1},
      {"john smith", true, 1}, // a name equal to a later alias: the first record wins
      {"Nobody", true, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindUserIndex(c.name, c.aliases), c.index) << c.name;
    EXPECT_EQ(UserExists(c.name, c.aliases), c.index >= 0) << c.name;
  }
  EXPECT_FALSE(UserExists("   ", true));
  EXPECT_FALSE(LockFileExists(kUserBaseLock)); // every lookup gives the lock back
}

TEST(UserNames, TheCharactersANameMayHold) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"Sample Sysop", true},   {"O'Malley-Smith, Jr._*", true},
      {Cp("Иван Ёлкин"), true}, {"Sample Sysop\xff", false}, // 0xFF looks like nothing at all
      {"Bob 2", false},         {"Bob [x]", false},
      {"Tab\tName", false},     {"   ", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsValidUserName(c.name), c.valid) << c.name;
}

// A new name or alias that only looks like a user's name or alias (Cyrillic
// letters for Latin ones, another case) is refused; lookups stay exact.
TEST_F(UserBase, ANewNameThatLooksLikeAUsersIsRefused) {
  WriteBase({MakeUser("Sample Sysop", 1), MakeUser("Bob Viewer", 2, "Bobby"),
             MakeUser(Cp("Иван Петров"), 3)});
  struct Case {
    std::string name, alias;
    TAddUserResult want;
  } cases[] = {
      {Cp("Sаmple Sysоp"), "", TAddUserResult::NameTaken}, // Cyrillic а and о
      {Cp("SАMPLE SYSОP"), "", TAddUserResult::NameTaken},
      {Cp("Воь Viewer"), "", TAddUserResult::NameTaken},  // Cyrillic В, о and ь
      {Cp("Воbbу"), "", TAddUserResult::NameTaken},       // like an alias
      {Cp("Иван Пeтров"), "", TAddUserResult::NameTaken}, // a Latin e
      {"Rob Viewer", Cp("Вobby"), TAddUserResult::AliasTaken},
      {"Rob Viewer", Cp("Sаmple Sysop"), TAddUserResult::AliasTaken},
      {"Sample Sysop.", "", TAddUserResult::NameTaken}, // punctuation at the ends
      {"-Sample Sysop-", "", TAddUserResult::NameTaken},
      {"'Sample Sysop _", "", TAddUserResult::NameTaken},
      {"Rob Viewer", "Bobby.", TAddUserResult::AliasTaken},
      {Cp("Борис Петров"), "", TAddUserResult::Added},
      {"Bob Viewers", "", TAddUserResult::Added},
      {"Sample S.ysop", "", TAddUserResult::Added},     // inside a name it counts
      {"Sample  Sysop", "", TAddUserResult::NameTaken}, // blanks folded
      {"Sample Sys", "", TAddUserResult::Added},        // a user's name begins so
      {"S", "", TAddUserResult::Added},
  };
  for (const auto& c : cases) {
    TUserRec u = MakeUser(c.name, 0, c.alias);
    EXPECT_EQ(AddNewUser(u, true), c.want) << c.name << " / " << c.alias;
  }
  EXPECT_TRUE(LookAlikeUserExists(Cp("Sаmple Sysоp"), false));
  EXPECT_FALSE(UserExists(Cp("Sаmple Sysоp"), true));
  EXPECT_EQ(FindUserIndex("Sample Sysop", false), 0);
  EXPECT_FALSE(LookAlikeUserExists("Sample Sysops", true));
}

// The logon's one walk answers as the three look-ups it stands for: the
// record FindUser copies, its index, and whether a record looks like the
// name (blanks folded and trimmed, Cyrillic letters read as Latin ones).
TEST_F(UserBase, OneLookUpAnswersAsFindUserAndLookAlikeUserExists) {
  WriteBase({MakeUser(Cp("Sаmple Sysоp"), 1), MakeUser("Bob Viewer", 2, "Bobby"),
             MakeUser("Sample Sysop", 3), MakeUser("Sample Sysop", 4)});
  struct Case {
    std::string name;
    bool aliases;
    int32_t index;
    bool look_alike;
  } cases[] = {
      {"sample sysop", false, 2, true},       // the first exact match, past a look-alike
      {"  Sample   Sysop ", false, -1, true}, // the blanks make it no name, but a look-alike
      {"Bobby", true, 1, true},               // the alias
      {"Bobby", false, -1, false},            // aliases not searched
      {Cp("Воbbу"), true, -1, true},          // looks like the alias
      {"Bob Viewers", true, -1, false},
  };
  for (const auto& c : cases) {
    const TUserLookUp found = LookUpUser(c.name, c.aliases);
    EXPECT_EQ(found.Index, c.index) << c.name;
    EXPECT_EQ(found.Index, FindUserIndex(c.name, c.aliases)) << c.name;
    EXPECT_EQ(found.LookAlike, LookAlikeUserExists(c.name, c.aliases)) << c.name;
    TUserRec walked = MakeUser("Kept", 99), found_by_name = MakeUser("Kept", 99);
    TakeFoundUser(found, walked, c.aliases);
    FindUser(c.name, found_by_name, c.aliases);
    EXPECT_EQ(std::memcmp(&walked, &found_by_name, sizeof walked), 0) << c.name;
  }
  EXPECT_EQ(+LookUpUser("Sample Sysop", false).Rec.UserNumber, 3);
  // No name is no user, as UserExists has it.
  EXPECT_EQ(LookUpUser(" ", true).Index, -1);
  EXPECT_FALSE(LookUpUser(" ", true).LookAlike);
}

TEST_F(UserBase, FindUserCopiesTheFirstMatchOrLeavesTheOutputAlone) {
  WriteBase({MakeUser("Ann Lee", 7, "annie"), MakeUser("Bob Roe", 8, "bobby")});
  TUserRec rec = MakeUser("Kept", 99, "mine");
  FindUser("nobody", rec, true);
  EXPECT_EQ(rec.Name.str(), "Kept");
  EXPECT_EQ(rec.Alias.str(), "mine");

  FindUser("BOB ROE", rec, true);
  EXPECT_EQ(+rec.UserNumber, 8);
  EXPECT_EQ(rec.Alias.str(), "bobby");

  FindUser("ann lee", rec, false); // without aliases the copy shows none
  EXPECT_EQ(+rec.UserNumber, 7);
  EXPECT_EQ(rec.Alias.str(), "");
}

TEST_F(UserBase, SaveReplacesTheRecordFindUserFindsOrAppends) {
  struct Case {
    const char* what;
    std::string saved_name;
    int32_t count;
    int32_t position; // 1-based
  } cases[] = {
      {"same spelling", Cp("Иван Петров"), 3, 2},
      {"other case", Cp("ИВАН петров"), 3, 2},
      {"new name", Cp("Пётр Иванов"), 4, 4},
  };
  for (const auto& c : cases) {
    WriteBase({MakeUser("Ann Lee", 1), MakeUser(Cp("Иван Петров"), 2), MakeUser("Bob Roe", 3)});
    TUserRec rec = MakeUser(c.saved_name, 5);
    rec.Calls = 42;
    ASSERT_TRUE(SaveUser(rec)) << c.what;
    auto recs = ReadBase();
    ASSERT_EQ(static_cast<int32_t>(recs.size()), c.count) << c.what;
    EXPECT_EQ(+recs[c.position - 1].Calls, 42) << c.what;
    EXPECT_EQ(recs[c.position - 1].Name.str(), c.saved_name) << c.what;
    EXPECT_EQ(recs[0].Name.str(), "Ann Lee") << c.what;
    EXPECT_EQ(recs[2].Name.str(), "Bob Roe") << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir.file("users.v$$"))) << c.what;
  }
}

TEST_F(UserBase, FirstSaveCreatesTheBase) {
  ASSERT_TRUE(SaveUser(MakeUser("Sysop", 1)));
  EXPECT_EQ(UserCount(), 1);
  EXPECT_EQ(ReadUserName(1), "Sysop");
}

TEST_F(UserBase, ANewBaseIsReadableByTheBoardUserOnly) {
  // Hashes, phones and birth dates: never for other accounts of the machine.
  veltest::UsualUmask umask;
  EXPECT_EQ(UserCount(), 0); // counting makes an empty base
  EXPECT_EQ(veltest::ModeOf(Base()), 0600);
  std::filesystem::remove(Base());
  ASSERT_TRUE(SaveUser(MakeUser("Sysop", 1)));
  EXPECT_EQ(veltest::ModeOf(Base()), 0600);
}

TEST_F(UserBase, TheAliasSurvivesASaveOfACopyThatDidNotShowIt) {
  WriteBase({MakeUser("Ann Lee", 1, "annie")});
  TUserRec rec;
  FindUser("Ann Lee", rec, false);
  rec.Calls = 5;
  ASSERT_TRUE(SaveUser(rec));
  EXPECT_EQ(ReadBase()[0].Alias.str(), "annie");
  EXPECT_EQ(+ReadBase()[0].Calls, 5);

  FindUser("Ann Lee", rec, false); // a new alias given to such a copy is stored
  rec.Alias = "lee";
  ASSERT_TRUE(SaveUser(rec));
  EXPECT_EQ(ReadBase()[0].Alias.str(), "lee");

  FindUser("Ann Lee", rec, true); // a copy that showed it may clear it
  rec.Alias = "";
  ASSERT_TRUE(SaveUser(rec));
  EXPECT_EQ(ReadBase()[0].Alias.str(), "");
}

TEST_F(UserBase, NextFreeUserNumber) {
  struct Case {
    std::vector<int32_t> numbers;
    int32_t expected;
  } cases[] = {
      {{}, 1},                                                     // an empty base: the first is 1
      {{1, 2, 3}, 4}, {{5, 6}, 1}, {{1, 3, 7}, 2}, {{7, 3, 1}, 2}, // file order does not matter
      {{0, 0, 2}, 1},                                              // records not numbered yet
      {{-4, 1}, 2}, // a damaged negative number is no user's
      {{1, 1, 2}, 3},
  };
  for (const auto& c : cases) {
    std::vector<TUserRec> recs;
    for (int32_t n : c.numbers)
      recs.push_back(MakeUser("U" + std::to_string(recs.size()), n));
    WriteBase(recs);
    EXPECT_EQ(NextFreeUserNumber(), c.expected) << ::testing::PrintToString(c.numbers);
  }
  std::filesystem::remove(Base());
  EXPECT_EQ(NextFreeUserNumber(), 1); // no base at all
}

TEST_F(UserBase, NoRecordReachesTheFileWithoutANumber) {
  WriteBase({MakeUser("Ann Lee", 1), MakeUser("Bob Roe", 3)});
  ASSERT_TRUE(SaveUser(MakeUser("Cy Young", 0))); // appended: the next free number
  ASSERT_TRUE(SaveUser(MakeUser("BOB ROE", 0)));  // a copy never numbered keeps the stored one
  auto recs = ReadBase();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(+recs[1].UserNumber, 3);
  EXPECT_EQ(+recs[2].UserNumber, 2);
  EXPECT_EQ(UserCount(), 3);
}

TEST_F(UserBase, CountsAndReadsByNumber) {
  EXPECT_EQ(UserCount(), 0);
  EXPECT_TRUE(std::filesystem::exists(Base())); // created empty
  EXPECT_EQ(std::filesystem::file_size(Base()), 0u);

  WriteBase({MakeUser("Ann Lee", 1), MakeUser("Bob Roe", 2)});
  { // a torn last record is not counted
    std::ofstream(Base(), std::ios::app | std::ios::binary) << "torn";
  }
  EXPECT_EQ(UserCount(), 2);
  EXPECT_EQ(ReadUserName(2), "Bob Roe");
  for (int32_t n : {0, -1, 3}) {
    TUserRec rec = MakeUser("junk", 9);
    ReadUserRecord(n, rec);
    EXPECT_TRUE(IsCleared(rec)) << n;
  }
}

TEST_F(UserBase, AReadErrorEndsTheCallAndGivesTheLockBack) {
  std::filesystem::create_directory(Base()); // opens, but every read fails
  // It must also look at least a record long, or nothing is read from it:
  // tmpfs gives a directory the size of its entries.
  struct stat st {};
  for (int i = 0; ::stat(Base().c_str(), &st) == 0 && size_t(st.st_size) < sizeof(TUserRec); ++i)
    std::ofstream(Base() + "/entry." + std::to_string(i));
  int exits = 0;
  HookTable.HookNormExit = [&] {
    ++exits;
    EXPECT_FALSE(LockFileExists(kUserBaseLock));
  };
  TUserRec rec = MakeUser("Kept", 3);
  FindUser("Ann", rec, true);
  EXPECT_EQ(rec.Name.str(), "Kept");
  EXPECT_FALSE(SaveUser(MakeUser("Ann", 1)));
  EXPECT_TRUE(std::filesystem::is_directory(Base()));
  EXPECT_FALSE(std::filesystem::exists(dir.file("users.v$$")));
  EXPECT_EQ(NextFreeUserNumber(), 0);
  EXPECT_EQ(exits, 3);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find(Base()), std::string::npos) << log.back();
  EXPECT_EQ(log.back()[0], '!');
  HookTable.HookNormExit.Reset();
}

TEST_F(UserBase, AFailedWriteLeavesTheBaseAsItWas) {
  std::vector<TUserRec> recs;
  for (int i = 0; i < 40; ++i)
    recs.push_back(MakeUser("User " + std::to_string(i), i + 1));
  WriteBase(recs);
  std::string before = veltest::TempDir::read(Base());
  // The copy may not grow past half the base: the disk is "full".
  int code = veltest::InChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{static_cast<rlim_t>(before.size() / 2), RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &lim);
    return SaveUser(MakeUser("User 3", 77)) ? 1 : 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(veltest::TempDir::read(Base()), before);
  EXPECT_FALSE(std::filesystem::exists(dir.file("users.v$$")));
}

TEST_F(UserBase, ALeftoverCopyIsReplacedNeverFollowed) {
  WriteBase({MakeUser("Ann Lee", 1)});
  std::string victim = dir.write("victim.txt", "keep me");
  std::filesystem::create_symlink(victim, dir.file("users.v$$"));
  ASSERT_TRUE(SaveUser(MakeUser("Bob Roe", 2)));
  EXPECT_EQ(veltest::TempDir::read(victim), "keep me");
  EXPECT_EQ(UserCount(), 2);
  EXPECT_FALSE(std::filesystem::exists(dir.file("users.v$$")));
}

TEST_F(UserBase, TheBaseKeepsItsPermissions) {
  WriteBase({MakeUser("Ann Lee", 1)});
  std::filesystem::permissions(Base(), std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read);
  ASSERT_TRUE(SaveUser(MakeUser("Bob Roe", 2)));
  struct stat st {};
  ASSERT_EQ(stat(Base().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(UserBase, UnusedBytesAreZeroOnDisk) {
  TUserRec rec = MakeUser("Ann Lee", 1, "annie");
  auto dirty = [](auto& field) {
    std::memset(field.Data + field.size(), 'x', sizeof field.Data - field.size());
  };
  dirty(rec.Name);
  dirty(rec.Location);
  dirty(rec.Alias);
  dirty(rec.CodePage);
  rec.Reserved1 = rec.Reserved2 = 9;
  std::memset(rec.Password, 7, sizeof rec.Password);
  std::memset(rec.Reserved, 7, sizeof rec.Reserved);
  rec.Password[0] = 0; // no password: the whole hash block is zero
  ASSERT_TRUE(SaveUser(rec));
  std::string disk = veltest::TempDir::read(Base());
  ASSERT_EQ(disk.size(), sizeof(TUserRec));
  TUserRec clean = MakeUser("Ann Lee", 1, "annie");
  EXPECT_EQ(std::memcmp(disk.data(), &clean, sizeof clean), 0);

  ASSERT_TRUE(SetUserPassword(rec, "secret")); // with a hash: the spare bytes are zero
  ASSERT_TRUE(SaveUser(rec));
  TUserRec back = ReadBase()[0];
  EXPECT_TRUE(VerifyUserPassword(back, "secret"));
  for (std::size_t i = 19; i < sizeof back.Reserved; ++i) // after salt, hash and limits
    EXPECT_EQ(back.Reserved[i], 0) << i;
}

// ---- passwords ----

TEST_F(UserBase, PasswordsCompareWithoutCaseAndOnlyAsAHash) {
  struct Case {
    std::string set, typed;
    bool match;
  } cases[] = {
      {"Secret7", "Secret7", true},
      {"Secret7", "sECRET7", true},
      {Cp("пароль"), Cp("ПАРОЛЬ"), true}, // code page 866 case
      {"Secret7", "Secret8", false},
      {"Secret7", "Secret7 ", false},
      {"Secret7", "", false},
      {"abcdefghijklmnoXYZ", "ABCDEFGHIJKLMNO", true}, // the field's 15 characters
  };
  for (const auto& c : cases) {
    TUserRec rec = MakeUser("Ann", 1);
    ASSERT_TRUE(SetUserPassword(rec, c.set));
    EXPECT_TRUE(UserHasPassword(rec));
    EXPECT_EQ(VerifyUserPassword(rec, c.typed), c.match) << c.set << " / " << c.typed;
  }
  TUserRec none = MakeUser("Ann", 1);
  EXPECT_FALSE(UserHasPassword(none));
  EXPECT_FALSE(VerifyUserPassword(none, "")); // no password matches nothing
  ASSERT_TRUE(SetUserPassword(none, "x"));
  ASSERT_TRUE(SetUserPassword(none, "")); // removes it
  EXPECT_FALSE(UserHasPassword(none));
}

TEST_F(UserBase, EqualPasswordsGetDifferentSalts) {
  TUserRec a = MakeUser("Ann", 1), b = MakeUser("Bob", 2);
  ASSERT_TRUE(SetUserPassword(a, "same"));
  ASSERT_TRUE(SetUserPassword(b, "same"));
  EXPECT_NE(std::memcmp(a.Password, b.Password, sizeof a.Password), 0);
  EXPECT_FALSE(VerifyUserPassword(b, "other"));
}

TEST_F(UserBase, AHashKeepsWorkingAfterTheLimitsChange) {
  TUserRec rec = MakeUser("Ann", 1);
  ASSERT_TRUE(SetUserPassword(rec, "secret"));
  SetPasswordHashLimits({2, 16384});
  EXPECT_TRUE(VerifyUserPassword(rec, "SECRET"));
  // Limits out of range in a damaged record are refused, not tried.
  TUserRec bad = rec;
  bad.Reserved[34 - 16] = 60; // memory limit 2^60
  EXPECT_FALSE(VerifyUserPassword(bad, "secret"));
  EXPECT_EQ(InteractiveHashLimits().MemLimit, std::size_t{64} << 20);
}

TEST_F(UserBase, AClearPasswordOfAnOldBaseIsHashedAtTheNextSave) {
  TUserRec old = MakeUser("Ann Lee", 1);
  ShortString<15> clear("OldPass");
  std::memcpy(old.Password, &clear, sizeof old.Password);
  WriteBase({old});
  TUserRec rec;
  FindUser("Ann Lee", rec, true);
  EXPECT_TRUE(UserHasPassword(rec));
  EXPECT_TRUE(VerifyUserPassword(rec, "oldpass"));
  EXPECT_FALSE(VerifyUserPassword(rec, "other"));
  ASSERT_TRUE(SaveUser(rec));
  std::string disk = veltest::TempDir::read(Base());
  EXPECT_EQ(disk.find("OldPass"), std::string::npos);
  EXPECT_EQ(disk.find("OLDPASS"), std::string::npos);
  EXPECT_TRUE(VerifyUserPassword(ReadBase()[0], "OLDPASS"));
}

TEST_F(UserBase, NoPasswordReachesTheFile) {
  const std::string passwords[] = {"Secret7", Cp("Пароль"), "abc123xyz"};
  int n = 0;
  for (const auto& pw : passwords) {
    TUserRec rec = MakeUser("User " + std::to_string(n), n + 1);
    ++n;
    ASSERT_TRUE(SetUserPassword(rec, pw));
    ASSERT_TRUE(SaveUser(rec));
  }
  std::string disk = veltest::TempDir::read(Base());
  for (const auto& pw : passwords) {
    EXPECT_EQ(disk.find(pw), std::string::npos) << pw;
    EXPECT_EQ(disk.find(UpCaseStr(pw)), std::string::npos) << pw;
    EXPECT_EQ(disk.find(LoCaseStr(pw)), std::string::npos) << pw;
  }
  auto recs = ReadBase();
  for (std::size_t i = 0; i < recs.size(); ++i)
    EXPECT_TRUE(VerifyUserPassword(recs[i], passwords[i])) << i;
}

} // namespace
} // namespace vel
