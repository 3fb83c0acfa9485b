// Several lines registering one name at once: real veltrin processes on
// four nodes, driven by tests/session/lines_call.py (python3-pexpect).
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "foundation/user_base.h"
#include "line/multiline/last_callers.h"
#include "session/sample_support.h"

namespace {

template <class T> std::vector<T> Records(const std::string& path) {
  std::vector<T> recs;
  std::ifstream in(path, std::ios::binary);
  T r;
  while (in.read(reinterpret_cast<char*>(&r), sizeof r))
    recs.push_back(r);
  return recs;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
    ++n;
  return n;
}

TEST(RegistrationLines, OneNameOnFourLinesGetsOneRecordAndThreeOtherNames) {
  veltest::SampleCopy sys;
  std::string transcript;
  ASSERT_EQ(sys.Drive("lines_call.py", "", transcript), 0)
      << veltest::DriverVerdict(transcript) << transcript << sys.log();

  const auto users = Records<vel::TUserRec>(sys.file("users.vel"));
  ASSERT_EQ(users.size(), 4u) << sys.log();
  std::set<std::string> names;
  std::set<int32_t> numbers;
  int same = 0;
  for (const auto& u : users) {
    names.insert(u.Name.str());
    numbers.insert(+u.UserNumber);
    same += u.Name.str() == "Same Name";
    EXPECT_EQ(+u.Calls, 1) << u.Name.str();
  }
  EXPECT_EQ(same, 1);                                  // one record took the name
  EXPECT_EQ(names.size(), 4u);                         // and no two share one
  EXPECT_EQ(numbers, (std::set<int32_t>{1, 2, 3, 4})); // numbered, none twice, none 0
  // Each record holds its own caller's answers: one who chose another name
  // kept them.
  for (const auto& u : users) {
    const std::string name = u.Name.str();
    if (name != "Same Name") {
      EXPECT_EQ(u.Location.str(), "Town " + name.substr(name.size() - 1)) << name;
    }
  }

  const std::string log = sys.log();
  EXPECT_EQ(Count(log, "Same Name was registered on another line meanwhile"), 3) << log;
  EXPECT_EQ(Count(log, "could not be added"), 0) << log;
  const auto calls = Records<vel::TLastCallRec>(sys.file("lastcall.vel"));
  ASSERT_EQ(calls.size(), 4u);
  std::set<std::string> callers;
  for (const auto& c : calls)
    callers.insert(c.Name.str());
  EXPECT_EQ(callers, names); // each caller booked under the name it registered
}

} // namespace
