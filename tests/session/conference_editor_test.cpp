// The line editor in the teleconference: what other lines sent is shown
// while the caller types, and a full line wraps onto the next one.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "foundation/config/language_files.h"
#include "foundation/global_state.h"
#include "line/callerio/caller_io.h"
#include "line/multiline/multi_line.h"
#include "session/prompts.h"

namespace {

using namespace vel;

class ConferenceEditor : public ::testing::Test {
protected:
  void SetUp() override {
    MainConfig = TMainConfig{};
    CurrentUser = TUserRec{};
    CurrentUser.Emulation = emTty;
    LocalMode = true;
    StuffedKeys.clear();
    StackedCommand.clear();
    InputHistory.Done();
    InputCaseMode = 0;
    SetOutputTargets(false, false);
    SetInputSources(false, false);
    InstallPromptHooks();
    // Output is gathered in one string, with colours and clear-to-end-of-line as readable marks
    // such as "{15}" and "{eol}", so a test can compare the exact order of text and codes.
    HookTable.HookWriteStr = [this](const std::string& s, uint8_t) { out += s; };
    HookTable.HookWriteLine = [this](const std::string& s, uint8_t) { out += s + "\n"; };
    HookTable.HookColorCode = [](uint8_t attr) { return "{" + std::to_string(attr) + "}"; };
    HookTable.HookClearEolCode = [] { return std::string("{eol}"); };
    TeleconferenceActive = true;
  }
  // The hooks hold pointers to this fixture or references to a test's locals, so they must be
  // reset before another test can call them. This runs after a failed assertion too.
  void TearDown() override {
    TeleconferenceActive = false;
    StuffedKeys.clear();
    HookTable.HookWriteStr.Reset();
    HookTable.HookWriteLine.Reset();
    HookTable.HookColorCode.Reset();
    HookTable.HookClearEolCode.Reset();
    HookTable.HookReadLineMessage.Reset();
  }
  std::string out;
};

TEST_F(ConferenceEditor, ShowsIncomingLinesAndRedrawsTheInput) {
  std::deque<std::pair<int, TLineMessage>> waiting = {
      {1, {"Alice", "hi all", 2}},
      {1, {"", "\x0B** Carol from line 3 has joined.", 3}},
      {0, {"Bob", "psst", 4}},
  };
  // Hands out the oldest message waiting under the mode asked for and removes it, so each is shown
  // once. The message is copied before the erase, which invalidates the iterator.
  HookTable.HookReadLineMessage = [&](TLineMessage& m, int mode) {
    for (auto it = waiting.begin(); it != waiting.end(); ++it)
      if (it->first == mode) {
        m = it->second;
        waiting.erase(it);
        return true;
      }
    return false;
  };
  // The keys are queued before the editor starts, and the final Enter is what ends the input.
  StuffKeys("ab\r");
  std::string text;
  EditLine(text, 255, 60, efHistory);
  EXPECT_EQ(text, "ab");
  EXPECT_TRUE(waiting.empty());
  // The first key wakes the look, before it is taken into the text.
  const std::string want = "\r{15}{eol}<Alice> {11}hi all\n{11}> {15}"
                           "\r{15}{eol}{10}** Carol from line 3 has joined.\n{11}> {15}"
                           "\r\a{12}{eol}[Bob] {11}psst\n{11}> {14}a";
  EXPECT_NE(out.find(want), std::string::npos) << out;
}

TEST_F(ConferenceEditor, FullLineWrapsItsLastWord) {
  struct Case {
    const char* typed;
    const char* line;
    const char* next;
  } cases[] = {
      {"hello wor", "hello", "wor"},
      {"abcdefghi", "abcdefgh", "i"}, // no blank: broken where full, nothing twice
  };
  for (const auto& c : cases) {
    StuffedKeys.clear();
    // No Enter is queued: the wrap itself ends the call. In "hello wor" the ninth character
    // overflows a width of 8, so the line is cut at its blank, the blank is dropped, and "wor"
    // goes back into the stuffed keys for the next line to take up.
    StuffKeys(c.typed);
    std::string text;
    EditLine(text, 255, 8, efHistory);
    EXPECT_EQ(text, c.line) << c.typed;
    EXPECT_EQ(StuffedKeys, c.next) << c.typed;
  }
}

} // namespace
