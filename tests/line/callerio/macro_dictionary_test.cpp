#include "line/callerio/macro_dictionary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace vel;

std::string Chain(const TMacroDict& d) {
  std::string s;
  for (const TMacroNode* n = d.Head; n != nullptr; n = n->Next)
    s += n->Key + "=" + n->Value + ";";
  return s;
}

TEST(MacroDict, NodesAreUpperCasedAndCut) {
  TMacroNode* n = NewMacroNode("name\xA0x", std::string(100, 'v'), nullptr); // "\xA0" is Cyrillic a
  TMacroDict d(n);
  EXPECT_EQ(n->Key, "NAME");
  EXPECT_EQ(n->Value.size(), 80u);
  TMacroDict cyr(NewMacroNode("\xA0\xA1", "x", nullptr));
  EXPECT_EQ(cyr.Head->Key, "\x80\x81") << "code page 866 upper case";
}

TEST(MacroDict, SetMacro) {
  struct Step {
    const char* key;
    const char* value;
    const char* chain; // after the step
  } steps[] = {
      {"name", "Bob", "NAME=Bob;"},              // empty dictionary: becomes the head
      {"CITY", "Riga", "NAME=Bob;CITY=Riga;"},   // appended at the end
      {"Name", "Ann", "NAME=Ann;CITY=Riga;"},    // replaced in place, case ignored
      {"NAM", "x", "NAME=Ann;CITY=Riga;NAM=x;"}, // a shorter key is another key
      {"\xA0\xA1", "c", "NAME=Ann;CITY=Riga;NAM=x;\x80\x81=c;"}, // code page 866
      {"\x80\xA1", "d", "NAME=Ann;CITY=Riga;NAM=x;\x80\x81=d;"},
      // A key past four characters never matches a node, whose key is cut.
      {"cityx", "1", "NAME=Ann;CITY=Riga;NAM=x;\x80\x81=d;CITY=1;"},
      {"cityx", "2", "NAME=Ann;CITY=Riga;NAM=x;\x80\x81=d;CITY=1;CITY=2;"},
  };
  TMacroDict d;
  for (const auto& s : steps) {
    SetMacro(d, s.key, s.value);
    EXPECT_EQ(Chain(d), s.chain) << s.key;
  }
  SetMacro(d, "nam", std::string(100, 'v'));
  EXPECT_EQ(d.Find("NAM")->Value, std::string(80, 'v'));
  EXPECT_NE(d.Find("CITY"), nullptr);
  EXPECT_EQ(d.Find("city"), nullptr) << "lookups are exact: keys are stored upper-cased";
}

// SetMacro looks for the next key after the last one it set: whatever the
// order of the keys, the chain must end as a walk from its head makes it,
// the first of two equal keys taking the value.
TEST(MacroDict, SettingInAnyOrderGivesTheChainAWalkGives) {
  const char* keys[] = {"NAME", "FNAM", "LNAM", "ALAS", "MARE", "TIME", "name", "Mare", "TIMEX"};
  struct Case {
    const char* what;
    TMacroNode* chain;
    bool long_keys;
  } cases[] = {
      {"empty", nullptr, false},
      {"given whole", NewMacroNode("TIME", "t", NewMacroNode("ALAS", "a", nullptr)), false},
      {"given with a key twice",
       NewMacroNode("MARE", "1", NewMacroNode("NAME", "n", NewMacroNode("MARE", "2", nullptr))),
       false},
      {"keys longer than four", nullptr, true},
  };
  for (auto& c : cases) {
    TMacroDict d(c.chain);
    std::vector<std::pair<std::string, std::string>> model;
    for (const TMacroNode* n = d.Head; n != nullptr; n = n->Next)
      model.emplace_back(n->Key, n->Value);
    unsigned seed = 7;
    for (int step = 0; step < 400; ++step) {
      seed = seed * 1103515245u + 12345u;
      const std::string key = keys[(seed >> 16) % (c.long_keys ? 9 : 8)];
      const std::string value = std::to_string(step);
      SetMacro(d, key, value);
      std::string up;
      for (char ch : key)
        up += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      auto it = model.end();
      if (up.size() <= 4)
        it = std::find_if(model.begin(), model.end(),
                          [&](const auto& kv) { return kv.first == up; });
      if (it != model.end())
        it->second = value;
      else
        model.emplace_back(up.substr(0, 4), value);
      std::string want;
      for (const auto& [k, v] : model)
        want += k + "=" + v + ";";
      ASSERT_EQ(Chain(d), want) << c.what << ", step " << step << ", " << key;
    }
  }
}

TEST(MacroDict, ChainBuiltBackwardsKeepsOrder) {
  TMacroDict* d = NewMacroDict(NewMacroNode("AAAA", "1", NewMacroNode("BBBB", "2", nullptr)));
  EXPECT_EQ(Chain(*d), "AAAA=1;BBBB=2;");
  delete d;
}

} // namespace
