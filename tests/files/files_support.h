// A file area in a fresh directory and a caller whose output is captured:
// the hooks write plain text (colour codes empty, a cursor-right code as
// that many blanks), page prompts and typed lines come from queues.
#pragma once
#include <gtest/gtest.h>
#include <utime.h>

#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <string>

#include "files/lists/files_bbs.h"
#include "foundation/config/language_files.h"
#include "foundation/global_state.h"
#include "support/tempdir.h"

namespace veltest {

// Puts the program's globals into a known state for each test and drives the listing code through
// its hooks. SetUp fills the configuration, the caller and the area, sets the prompts and installs
// hooks that append to `out` or take answers from the queues. A test then creates files with
// AddFile, describes them with WriteList and runs a listing, directly or through FullListing.
// TearDown detaches the hooks and puts the saved globals back, so a derived fixture with its own
// SetUp must call this one first.
struct FileAreaFixture : ::testing::Test {
  // The area's file list and the flags directory are fields of 80 characters.
  TempDir dir{TempDir::ShortPath{}};
  // Member initialisers run at construction, before SetUp overwrites the globals, so these copies
  // hold the values TearDown restores.
  vel::TMainConfig saved_cfg = vel::MainConfig;
  vel::TUserRec saved_user = vel::CurrentUser;
  vel::TFileAreaRec saved_area = vel::CurrentFileArea;
  bool saved_local = vel::LocalMode;
  std::string out;
  std::deque<std::string> lines_typed; // answers of HookEditLine / HookPromptInput
  std::deque<char> keys_pressed;       // answers of HookWaitForKeys
  int pauses = 0;                      // page prompts shown

  void SetUp() override {
    using namespace vel;
    TMainConfig& c = MainConfig;
    c.DATE_MASK = "DD-MM-YYYY";
    c.LIST_OPTIONS_SIZE = 1;
    c.LIST_OPTIONS_DATE = 1;
    c.LIST_OPTIONS_MISSING = 1;
    c.LIST_OPTIONS_DLC = 0;
    c.DLCOUNT = 0;
    c.DLCOUNTMASK = "";
    c.DLFREE_KEY = "[FREE]";
    c.LONG_DESC_POS = 30;
    c.LONG_DESC_CHAR = '+';
    c.CUT_DESCS = c.CUT_LONGDESCS = c.DESC_UNDER_DLC = 0;
    c.DONTUSEDLLIMITWHENTAGGING = c.DONTUSETIMELIMITWHENTAGGING = 0;
    c.FlagsDir = dir.path().string() + "/";
    c.DOORINFODIR = dir.path().string() + "/doorinfo/";
    std::filesystem::create_directories(dir.path() / "doorinfo");
    std::filesystem::create_directories(dir.path() / "files");
    // Assigning a fresh record clears every field, so only the values set below differ from the
    // defaults.
    CurrentUser = TUserRec{};
    CurrentUser.Name = "Test Caller";
    CurrentUser.Security = 100;
    CurrentUser.DLLimitKB = 100000;
    CurrentUser.SecondsLeft = 3600;
    CurrentUser.More = 0;
    CurrentUser.ScreenLines = 24;
    CurrentFileArea = TFileAreaRec{};
    CurrentFileArea.Name = "Test area";
    CurrentFileArea.DlPath = dir.path().string() + "/files";
    CurrentFileArea.FileList = dir.path().string() + "/files.bbs";
    LocalMode = false;
    // The list and its byte total belong together: whoever empties one must zero the other.
    TagList.Done();
    TaggedBytes = 0;
    LinesShown = 1;
    ResetFileListing();
    SetPrompt("MISSING", "<missing>");
    SetPrompt("FILES_MORE", "More: ");
    SetPrompt("YESNO_KEYS", "YN");
    SetPrompt("TAG_FILES_NUM", "Tag: ");
    SetPrompt("EMPTY_FAREA", "Empty area");
    SetPrompt("SECURITYLOW", "Security too low");
    SetPrompt("TOO_SLOW", "Too slow");
    SetPrompt("DL_LIMIT_EXCEED", "Over the limit");
    SetPrompt("DL_TIME_LIMIT", "Not enough time");
    // The lambdas that capture `this` are stored in a global table, so they must be reset before
    // the fixture is destroyed.
    HookTable.HookWriteStr = [this](const std::string& s, uint8_t) { out += s; };
    HookTable.HookWriteLine = [this](const std::string& s, uint8_t) { out += s + "\n"; };
    HookTable.HookColorCode = [](uint8_t) { return std::string(); };
    HookTable.HookClearEolCode = [] { return std::string(); };
    // A negative count would turn into a huge string length, hence the clamp to 0.
    HookTable.HookCursorRightCode = [](int n) { return std::string(n > 0 ? n : 0, ' '); };
    HookTable.HookClearScreen = [] {};
    HookTable.HookCheckAbort = [] { return false; };
    HookTable.HookPressEnter = [this](const std::string& s) { out += "[" + s + "]\n"; };
    HookTable.HookGetConnectSpeed = [] { return int32_t{33600}; };
    HookTable.HookShowIncomingMessage = [] { return false; };
    // Text in StackedCommand goes in front of the queued line and is used up by it: "1" stacked
    // and "2" queued give "12". With an empty queue only the stacked text is returned.
    HookTable.HookEditLine = [this](std::string& text, int, int, uint8_t) {
      text = StackedCommand + (lines_typed.empty() ? "" : lines_typed.front());
      StackedCommand.clear();
      if (!lines_typed.empty())
        lines_typed.pop_front();
    };
    // Returns the key's position counted from 1: 'N' in "YN" gives 2, and a key not in the set
    // gives 0. An empty queue answers 1, the first key.
    HookTable.HookWaitForKeys = [this](const std::string& prompt, const std::string& keys) {
      ++pauses;
      out += prompt;
      if (keys_pressed.empty())
        return 1;
      const char k = keys_pressed.front();
      keys_pressed.pop_front();
      return static_cast<int>(keys.find(k)) + 1;
    };
  }
  void TearDown() override {
    using namespace vel;
    for (auto* hook : {&HookTable.HookWriteStr, &HookTable.HookWriteLine})
      hook->Reset();
    HookTable.HookColorCode.Reset();
    HookTable.HookClearEolCode.Reset();
    HookTable.HookCursorRightCode.Reset();
    HookTable.HookClearScreen.Reset();
    HookTable.HookCheckAbort.Reset();
    HookTable.HookPressEnter.Reset();
    HookTable.HookGetConnectSpeed.Reset();
    HookTable.HookShowIncomingMessage.Reset();
    HookTable.HookEditLine.Reset();
    HookTable.HookWaitForKeys.Reset();
    // SetUp does not install this hook or the three after it; they are reset in case a test did.
    HookTable.HookAskYesNo.Reset();
    HookTable.HookPromptInput.Reset();
    HookSecondsToEvent.Reset();
    HookSecondsLeft.Reset();
    TagList.Done();
    TaggedBytes = 0;
    ResetFileListing();
    LangPrompts.Done();
    MainConfig = saved_cfg;
    CurrentUser = saved_user;
    CurrentFileArea = saved_area;
    LocalMode = saved_local;
    StackedCommand.clear();
    StuffedKeys.clear();
  }

  std::map<int, std::string> prompts;
  void SetPrompt(const char* key, const std::string& text) {
    // A key without a slot fails the test here, but the assertion leaves only SetPrompt, and SetUp
    // carries on.
    const int slot = vel::LangPromptSlot(key);
    ASSERT_GE(slot, 0) << key;
    prompts[slot] = text;
    vel::LangPrompts.Done();
    // The list is rebuilt whole, with an empty string for each slot not set, so that a text's
    // position equals its slot number.
    for (int i = 0; i < vel::kLangPromptSlots; ++i)
      vel::CollectionInsertString(vel::LangPrompts, prompts.count(i) ? prompts[i] : "");
  }

  // A file of `size` bytes in the area's directory, dated 5 March 2024 10:20
  // local time (or the given Unix time).
  std::string AddFile(const std::string& name, std::size_t size, time_t when = 0) {
    const std::string p = dir.write("files/" + name, std::string(size, 'x'));
    if (when == 0) {
      std::tm t{};
      // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 mean March 2024.
      t.tm_year = 124;
      t.tm_mon = 2;
      t.tm_mday = 5;
      t.tm_hour = 10;
      t.tm_min = 20;
      // A negative value lets mktime work out daylight saving, which keeps 10:20 local time in any
      // zone.
      t.tm_isdst = -1;
      when = std::mktime(&t);
    }
    utimbuf u{when, when};
    utime(p.c_str(), &u);
    return p;
  }
  void WriteList(const std::string& text) { dir.write("files.bbs", text); }
  std::string List() const { return TempDir::read(dir.file("files.bbs")); }

  // The area's full listing with the tagging query at its end answered by
  // `query` (empty: Enter).
  std::string FullListing(const std::string& query = "") {
    // Goes to the back of the queue, so lines a test queued earlier are answered first.
    lines_typed.push_back(query);
    bool any = false;
    vel::ListFiles("*.*", "", false, any, false);
    // `out` is not cleared beforehand: a second call also returns the first one's text unless the
    // test empties it.
    return out;
  }
};

} // namespace veltest
