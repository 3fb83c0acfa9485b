// The user base between real processes: lines saving and registering at once
// lose nothing and never share a number or a name, and a line killed in the
// middle of a save leaves a base that reads whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "foundation/global_state.h"
#include "foundation/user_base.h"
#include "foundation/users_support.h"

namespace vel {
namespace {

using veltest::MakeUser;
using veltest::Reap;
using veltest::StartChild;

constexpr int kLines = 4;

// Runs the body once in each of kLines child processes, numbered from 1. NodeNumber is set in the
// child's own memory, so the parent's value stays. The body's result comes back as the exit
// status, and the caller must Reap the pids.
std::vector<pid_t> StartLines(const std::function<int(int line)>& body) {
  std::vector<pid_t> pids;
  for (int line = 1; line <= kLines; ++line)
    pids.push_back(StartChild([&, line] {
      NodeNumber = static_cast<uint8_t>(line);
      return body(line);
    }));
  return pids;
}

TEST_F(UserBase, LinesSavingDifferentUsersAtOnceLoseNothing) {
  WriteBase({MakeUser("Sysop", 1)});
  constexpr int kEach = 6;
  auto pids = StartLines([](int line) {
    for (int i = 0; i < kEach; ++i) {
      // No two of these names are equal, so each save has to append. A save that overwrote another
      // line's work would show as a missing record.
      TUserRec rec = MakeUser("Line " + std::to_string(line) + " user " + std::to_string(i), 0);
      if (!SaveUser(rec))
        return 1;
    }
    return 0;
  });
  for (pid_t pid : pids)
    EXPECT_EQ(Reap(pid), 0);
  auto recs = ReadBase();
  // The Sysop plus 4 lines with 6 users each makes 25 records.
  ASSERT_EQ(recs.size(), 1u + kLines * kEach);
  std::set<std::string> names;
  for (const auto& r : recs)
    names.insert(r.Name.str());
  EXPECT_EQ(names.size(), recs.size());
  EXPECT_FALSE(LockFileExists(kUserBaseLock));
}

TEST_F(UserBase, LinesRegisteringAtOnceGetTheirOwnNumbersAndNames) {
  WriteBase({MakeUser("Sysop", 1)});
  // Every line registers two users of its own and then tries the same name.
  auto pids = StartLines([](int line) {
    for (int i = 0; i < 2; ++i) {
      TUserRec rec = MakeUser("New " + std::to_string(line) + "/" + std::to_string(i), 0);
      // Number 1 belongs to the Sysop, so a newcomer's number must be 2 or higher.
      if (AddNewUser(rec, true) != TAddUserResult::Added || rec.UserNumber < 2)
        return 1;
    }
    TUserRec same = MakeUser("Everybody", 0);
    TAddUserResult r = AddNewUser(same, true);
    // The exit status tells the parent which line won the shared name: 10 for added, 11 for
    // refused as taken, 1 for anything else.
    return r == TAddUserResult::Added ? 10 : r == TAddUserResult::NameTaken ? 11 : 1;
  });
  int added_same = 0;
  for (pid_t pid : pids) {
    int code = Reap(pid);
    EXPECT_TRUE(code == 10 || code == 11) << code;
    added_same += code == 10;
  }
  EXPECT_EQ(added_same, 1);
  auto recs = ReadBase();
  // 1 + 4 * 3 - 3 = 10: the Sysop, eight users with names of their own, and one "Everybody", since
  // three of the four attempts are refused.
  ASSERT_EQ(recs.size(), 1u + kLines * 3 - (kLines - 1));
  std::set<int32_t> numbers;
  // The plus makes a plain copy of the number; the record's fields are packed and insert would
  // bind a reference to one.
  for (const auto& r : recs)
    numbers.insert(+r.UserNumber);
  EXPECT_EQ(numbers.size(), recs.size());                          // no number twice
  EXPECT_EQ(*numbers.rbegin(), static_cast<int32_t>(recs.size())); // no gaps either
}

TEST_F(UserBase, RegistrationRefusesATakenNameOrAlias) {
  WriteBase({MakeUser("Ann Lee", 1, "annie")});
  // The flag decides whether a new name is compared with stored aliases. The last two cases pass
  // false and still expect AliasTaken, so a new alias is checked either way.
  struct Case {
    std::string name, alias;
    bool aliases;
    TAddUserResult result;
  } cases[] = {
      {"ANN LEE", "", false, TAddUserResult::NameTaken},
      {"Annie", "", true, TAddUserResult::NameTaken},
      {"Annie", "", false, TAddUserResult::Added}, // aliases not in use
      {"Bob Roe", "ann lee", false, TAddUserResult::AliasTaken},
      {"Cy Doe", "ANNIE", false, TAddUserResult::AliasTaken},
  };
  for (const auto& c : cases) {
    // Written anew in each round, because the case that succeeds leaves a second record behind.
    WriteBase({MakeUser("Ann Lee", 1, "annie")});
    TUserRec rec = MakeUser(c.name, 0, c.alias);
    EXPECT_EQ(AddNewUser(rec, c.aliases), c.result) << c.name;
    EXPECT_EQ(UserCount(), c.result == TAddUserResult::Added ? 2 : 1) << c.name;
  }
}

TEST_F(UserBase, AssignUserNumberGivesAFreeNumberOnlyToNumberZero) {
  // Numbers 1 and 5 are in use and 0 means not numbered yet, so the lowest free number is 2. Ann
  // must get it both in her copy and in her stored record, while Bob keeps 5.
  WriteBase({MakeUser("Sysop", 1), MakeUser("Ann Lee", 0), MakeUser("Bob Roe", 5)});
  TUserRec ann = MakeUser("Ann Lee", 0);
  ASSERT_TRUE(AssignUserNumber(ann));
  EXPECT_EQ(+ann.UserNumber, 2);
  TUserRec bob = MakeUser("Bob Roe", 5);
  ASSERT_TRUE(AssignUserNumber(bob));
  EXPECT_EQ(+bob.UserNumber, 5);
  auto recs = ReadBase();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(+recs[1].UserNumber, 2);
}

TEST_F(UserBase, ALineKilledInTheMiddleOfASaveLeavesAWholeBase) {
  // Large enough that a save takes a while; the kill lands while the copy is
  // being written.
  constexpr int kUsers = 20000;
  std::vector<TUserRec> recs;
  for (int i = 0; i < kUsers; ++i)
    recs.push_back(MakeUser("User " + std::to_string(i), i + 1));
  WriteBase(recs);
  const std::string temp = dir.file("users.v$$");
  pid_t pid = StartChild([] {
    NodeNumber = 2;
    // Saves without end until the parent kills it. The return after the loop is never reached but
    // gives the lambda its int result.
    for (int i = 0;; ++i)
      SaveUser(MakeUser("Added " + std::to_string(i), 0));
    return 0;
  });
  bool seen = false;
  // Polls up to 20000 times with 250 microseconds between, about five seconds at least before
  // giving up. A size above zero is required, because a copy just created holds no data yet.
  for (int i = 0; i < 20000 && !seen; ++i) {
    struct stat st {};
    seen = stat(temp.c_str(), &st) == 0 && st.st_size > 0;
    if (!seen)
      usleep(250);
  }
  // SIGKILL cannot be caught, so the child gets no chance to tidy up. The kill comes before the
  // check of seen, or a failed check would leave the child running.
  kill(pid, SIGKILL);
  Reap(pid);
  ASSERT_TRUE(seen);

  auto after = ReadBase();
  EXPECT_EQ(std::filesystem::file_size(Base()) % sizeof(TUserRec), 0u);
  // Saves that finished before the kill may have added records, so the count is a lower bound.
  ASSERT_GE(after.size(), static_cast<std::size_t>(kUsers));
  for (int i = 0; i < kUsers; ++i)
    ASSERT_EQ(after[i].Name.str(), "User " + std::to_string(i)) << i;
  // Finished saves must follow in order without a gap: record 20000 is "Added 0", record 20001 is
  // "Added 1".
  for (std::size_t i = kUsers; i < after.size(); ++i)
    EXPECT_EQ(after[i].Name.str(), "Added " + std::to_string(i - kUsers)) << i;

  // The dead line's lock and copy are no obstacle to the next save.
  ASSERT_TRUE(SaveUser(MakeUser("After", 0)));
  EXPECT_EQ(ReadBase().size(), after.size() + 1);
  EXPECT_FALSE(std::filesystem::exists(temp));
}

} // namespace
} // namespace vel
