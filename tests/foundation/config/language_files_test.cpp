// Language files: the sections and their slots, translation tables, errors,
// and the sample English file.
#include "foundation/config/language_files.h"

#include <gtest/gtest.h>

#include <string_view>

#include <string>
#include <vector>

#include "foundation/global_state.h"
#include "foundation/log.h"
#include "support/tempdir.h"

using namespace vel;

namespace {

// Gathers the log lines a test causes and empties the global language state after it, so that no
// test sees prompts or tables loaded by another.
class LanguageTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The hook holds `this`, so TearDown clears it before the fixture is destroyed; a later log
    // line would otherwise write into a dead log_.
    LogViewHook = [this](const std::string& line) { log_.push_back(line); };
  }
  void TearDown() override {
    LogViewHook = nullptr;
    LangPrompts.Done();
    XlatTables.Done();
  }
  // The cast is not checked at run time. Test XlatTables.Count first, and do not keep the
  // reference over another LoadLanguage, which releases the entries.
  const TXlatEntry& Xlat(int i) { return *static_cast<const TXlatEntry*>(XlatTables.At(i)); }

  // The parser holds a file's name in 80 characters.
  veltest::TempDir dir_{veltest::TempDir::ShortPath{}};
  std::vector<std::string> log_;
};

TEST_F(LanguageTest, SlotKeysFollowTheTable) {
  struct Case {
    int slot;
    const char* key;
  } cases[] = {{0, "LANGUAGE"},   {5, "ASK_XLAT"},       {6, "ENTER_FOR_CONTINUE"},
               {98, "USER_NAME"}, {228, "TRC_LEFT_BBS"}, {229, "VRSFILES"},
               {235, "KB"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(kLangPromptKeys[c.slot], c.key);
    EXPECT_EQ(LangPromptSlot(c.key), c.slot);
  }
  EXPECT_EQ(LangPromptSlot("NO_SUCH_PROMPT"), -1);
  EXPECT_EQ(LangPromptSlot(""), -1);
  EXPECT_EQ(LangPromptSlot("language"), -1) << "names are exact";
  // Every name finds the first slot that bears it.
  for (int slot = 0; slot < kLangPromptSlots; ++slot) {
    int first = 0;
    // string_view makes this compare characters rather than pointers. The search stops at `slot`
    // at the latest, so it needs no bound; it stops earlier only where a name occurs twice.
    while (std::string_view(kLangPromptKeys[first]) != kLangPromptKeys[slot])
      ++first;
    EXPECT_EQ(LangPromptSlot(kLangPromptKeys[slot]), first) << kLangPromptKeys[slot];
  }
}

TEST_F(LanguageTest, SectionsFillTheirSlots) {
  std::string file = dir_.write("test.lng",
                                "[MAIN]\n"
                                "LANGUAGE English\n"
                                "RAW_XLAT_NAME As it is\n"
                                "ASK_XLAT yes\n"
                                "TXTFILES elsewhere\n" // a FILES key in MAIN is not taken
                                "[FILES]\n"
                                "TXTFILES txt\\screens\n"
                                "MENUS menus\n"
                                "NEWS txt/news\n"
                                "VRSFILES scripts\n"
                                "[LANGUAGE_SECTION]\n"
                                "ENTER_FOR_CONTINUE \"  Press Enter  \"\n"
                                "KB 'KB'\n"
                                "MORE Unquoted\n"         // reported, slot stays empty
                                "LANGUAGE \"Not here\"\n" // MAIN's key is not a prompt
                                "NO_SUCH_PROMPT \"ignored\"\n"
                                "YES \"" +
                                    std::string(230, 'y') + "\"\n");
  ASSERT_TRUE(LoadLanguage(LangPrompts, file));
  ASSERT_EQ(LangPrompts.Count, kLangPromptSlots);
  // Slot 1 shows a backslash turned into a slash, slot 5 "yes" stored as "YES", and slots 6 and
  // 235 that either kind of quote is taken off while the blanks inside stay.
  struct Case {
    int slot;
    std::string text;
  } cases[] = {
      {0, "English"},   {1, "txt/screens"},
      {2, "menus"},     {3, "txt/news"},
      {4, "As it is"},  {5, "YES"},
      {229, "scripts"}, {6, "  Press Enter  "},
      {235, "KB"},      {8, ""},
      {9, ""},          {60, std::string(220, 'y')}, // cut to 220
      {236, ""},                                     // beyond the slots
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetPrompt(c.slot), c.text) << "slot " << c.slot;
  bool reported = false;
  // Searches all the captured lines, so other messages may stand beside this one. The file name
  // appears in upper case in it.
  for (const auto& l : log_)
    reported |=
        l.find("TEST.LNG (14): Value of the parameter must be in quotes") != std::string::npos;
  EXPECT_TRUE(reported);
}

TEST_F(LanguageTest, TranslationTables) {
  // An identity table with two changes: "abc" becomes "ABc", because 'c' still maps to itself.
  std::string table(256, '\0');
  for (int i = 0; i < 256; ++i)
    table[i] = static_cast<char>(i);
  table['a'] = 'A';
  table['b'] = 'B';
  dir_.write("tables/koi8.xlt", table);
  dir_.write("tables/short.xlt", "too short");
  // Only the first of the three entries can be loaded: the second file has 9 bytes instead of 256,
  // and the third is never written.
  std::string file = dir_.write("xlat.lng", "[XLAT]\n" + dir_.file("tables/koi8.xlt") + " abc\n" +
                                                dir_.file("tables/short.xlt") + " Short\n" +
                                                dir_.file("tables/none.xlt") + " Missing\n");
  ASSERT_TRUE(LoadLanguage(LangPrompts, file));
  ASSERT_EQ(XlatTables.Count, 1);        // tables that cannot be read are not offered
  EXPECT_EQ(Xlat(0).DisplayName, "ABc"); // shown through its own table
  EXPECT_EQ(Xlat(0).Table['a'], 'A');
  // A byte above 127 must come back as 200; read as a signed char it would be -56.
  EXPECT_EQ(Xlat(0).Table[200], 200);

  // Loading another language releases the tables of the first.
  ASSERT_TRUE(LoadLanguage(LangPrompts, dir_.write("plain.lng", "[MAIN]\nLANGUAGE Plain\n")));
  EXPECT_EQ(XlatTables.Count, 0);
}

TEST_F(LanguageTest, MissingFileKeepsTheLoadedLanguage) {
  ASSERT_TRUE(LoadLanguage(LangPrompts, dir_.write("a.lng", "[MAIN]\nLANGUAGE First\n")));
  // Drops whatever the good load logged, so that the count below covers the failed load alone.
  log_.clear();
  EXPECT_FALSE(LoadLanguage(LangPrompts, dir_.file("missing.lng")));
  EXPECT_EQ(GetPrompt(0), "First");
  // An ASSERT, because the next lines index log_[0].
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0][0], '!');
  EXPECT_NE(log_[0].find("missing.lng"), std::string::npos);
}

TEST_F(LanguageTest, SampleEnglishHasEveryPrompt) {
  ASSERT_TRUE(LoadLanguage(LangPrompts, VELTRIN_SOURCE_DIR "/sample/lang/english.lng"));
  // The streamed log_.front() is evaluated only when the check fails, so it is never called on an
  // empty log.
  EXPECT_TRUE(log_.empty()) << log_.front();
  for (int slot = 0; slot < kLangPromptSlots; ++slot) {
    EXPECT_FALSE(GetPrompt(slot).empty()) << kLangPromptKeys[slot];
  }
  EXPECT_EQ(GetPrompt(0), "English");
  EXPECT_EQ(GetPrompt(5), "NO");
}

} // namespace
