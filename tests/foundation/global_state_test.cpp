// Global state services: the hook table's safe defaults, collection helpers,
// node flags and the node extension, the board day, the stale run flag, list
// files and the phone test.
#include "foundation/global_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>

#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "support/tempdir.h"

namespace vel {
namespace {

// Points FlagsDir at a fresh directory and puts the node number back after.
struct FlagsFixture : ::testing::Test {
  // The flags directory is a control value of 80 characters.
  veltest::TempDir dir{veltest::TempDir::ShortPath{}};
  // NodeNumber and MainConfig are globals shared by the whole test process, so both are copied
  // when the fixture is built, before SetUp or a test body changes them.
  uint8_t saved_node = NodeNumber;
  TMainConfig saved_cfg = MainConfig;
  void SetUp() override { MainConfig.FlagsDir = dir.path().string() + "/"; }
  // The framework calls TearDown even when an ASSERT has ended the test body early, so the globals
  // are put back on that path too.
  void TearDown() override {
    NodeNumber = saved_node;
    MainConfig = saved_cfg;
  }
};

// Calls without an EXPECT only show that an empty hook can be called and returns. The others pin
// the value a caller gets when no service is installed.
TEST(HookTable, EveryHookHasASafeDefault) {
  THookTable t; // nothing installed
  std::string text = "default";
  t.HookEditLine(text, 255, 10, 0);
  t.HookInputLine(text, 255, 10, 0);
  EXPECT_EQ(text, "default"); // the buffer keeps its default
  TStringCollection list;
  EXPECT_EQ(t.HookSelectFromList("t", "p", list), "0");
  t.HookSelectProtocol('Z');
  EXPECT_EQ(t.HookPromptInput("p", 10, 0, "dflt"), "dflt");
  // With nobody to ask, the answer is the default passed in. Both values are tried, since a
  // constant answer would pass one of them.
  EXPECT_TRUE(t.HookAskYesNo("q", true, 0));
  EXPECT_FALSE(t.HookAskYesNo("q", false, 0));
  EXPECT_EQ(t.HookAskYesNoQuit("q"), '\0');
  EXPECT_EQ(t.HookWaitForKeys("p", "YN"), 0);
  t.HookLineBreak();
  t.HookSaveScreen();
  t.HookRestoreScreen(true);
  t.HookWriteStr("x", 7);
  t.HookWriteLine("x", 7);
  t.HookPressEnter("");
  t.HookClearScreen();
  EXPECT_EQ(t.HookColorCode(7), "");
  EXPECT_EQ(t.HookGotoXYCode(1, 1), "");
  // Joining the six codes lets one comparison cover them all: the sum is empty only if each part
  // is.
  EXPECT_EQ(t.HookCursorLeftCode(1) + t.HookCursorRightCode(1) + t.HookCursorUpCode(1) +
                t.HookCursorDownCode(1) + t.HookClearScreenCode() + t.HookClearEolCode(),
            "");
  EXPECT_FALSE(t.HookShowFile("x"));
  // These two answer true by default, unlike HookShowFile or HookLineFlagExists, so a default of
  // false must not be assumed for every yes/no hook.
  EXPECT_TRUE(t.HookJoinLineList(1));
  EXPECT_TRUE(t.HookNoLineMessageFlag());
  TLineMessage m;
  EXPECT_FALSE(t.HookReadLineMessage(m, 0));
  EXPECT_EQ(t.HookGetLineUser(), "");
  EXPECT_FALSE(t.HookLineFlagExists(2));
  t.HookSendLineMessage(2, "hi", 0);
  t.HookShowWhoIsOn(0);
  EXPECT_EQ(t.HookAskLineNumber(), 0);
  t.HookTeleconference();
  t.HookMessagesOff();
  t.HookMessagesOn();
  t.HookShowIncomingMessage();
  t.HookLeaveLineList();
  t.HookNormExit();
  t.HookRecalcLimits();
  t.HookLineNoise();
  t.HookFreezeTime();
  t.HookUnfreezeTime();
  t.HookTelnetGateway("host");
  EXPECT_EQ(t.HookGetConnectSpeed(), 0);
  // The default is -1 here, while the two script hooks below give 0.
  EXPECT_EQ(t.HookRunExternal("prog", true, true), -1);
  // The command line comes back unchanged: "*N" is not expanded by the default.
  EXPECT_EQ(t.HookBuildDoorCmdLine("door *N"), "door *N");
  t.HookUserInfo("");
  EXPECT_EQ(t.HookRunScript("logo"), 0);
  EXPECT_EQ(t.HookRunScript2("logo"), 0);
  t.HookShowNews(true);
  EXPECT_FALSE(t.HookCheckAbort());
  t.HookWaitForEnter();
  EXPECT_FALSE(HookSysopKey(59));
  std::vector<uint8_t> cells;
  ConsoleSaveRegion(1, 1, 80, 25, cells);
  // Both corners belong to the region: 80 columns by 25 rows are 2000 cells, and two bytes for
  // each make 4000.
  EXPECT_EQ(cells.size(), 4000u);
}

TEST(HookTable, InstallingNothingFallsBackToTheDefault) {
  THookTable t;
  // The braces give the lambda the exact return type int32_t.
  t.HookGetConnectSpeed = [] { return int32_t{33600}; };
  EXPECT_TRUE(t.HookGetConnectSpeed.Installed());
  EXPECT_EQ(t.HookGetConnectSpeed(), 33600);
  // Assigning nullptr has to bring the default back. An empty callable left in the slot would fail
  // at the next call.
  t.HookGetConnectSpeed = nullptr;
  EXPECT_FALSE(t.HookGetConnectSpeed.Installed());
  EXPECT_EQ(t.HookGetConnectSpeed(), 0);
}

TEST(HookTable, AMissingServiceIsLoggedOnce) {
  std::vector<std::string> lines;
  // The lambda writes into the local `lines`, so the hook has to be cleared before this test
  // returns; otherwise a later log line would reach a dead vector.
  LogViewHook = [&](const std::string& l) { lines.push_back(l); };
  // EveryHookHasASafeDefault calls the same hook on its own table, and one line is still expected
  // here in the same process. The mark for "already logged" therefore cannot be shared by all
  // tables.
  THookTable t;
  t.HookTelnetGateway("a");
  t.HookTelnetGateway("b");
  LogViewHook = nullptr;
  // Only lines naming the hook are counted, so other log output does not disturb the result.
  int n = 0;
  for (const auto& l : lines)
    n += l.find("HookTelnetGateway") != std::string::npos;
  EXPECT_EQ(n, 1);
}

TEST(CollectionHelpers, ShortStringsAndNilItems) {
  TStringCollection c;
  CollectionInsertString(c, "Alpha");
  // A nil item takes a slot like any other: it sits at index 1 and reads back as an empty string.
  c.Insert(nullptr);
  // 300 characters are more than the 255 a short string can hold, so a cut would show in the
  // comparison below.
  CollectionInsertString(c, std::string(300, 'x')); // a built path is never cut
  EXPECT_EQ(CollectionItemOrEmpty(c, 0), "Alpha");
  EXPECT_EQ(CollectionItemOrEmpty(c, 1), "");
  EXPECT_EQ(CollectionItemOrEmpty(c, 2), std::string(300, 'x'));
  EXPECT_EQ(ItemToShortString(nullptr), "");
  EXPECT_TRUE(CollectionHasString(c, "Alpha"));
  EXPECT_FALSE(CollectionHasString(c, "ALPHA")); // case as stored
  // The nil item reads as "", yet a search for "" does not find it.
  EXPECT_FALSE(CollectionHasString(c, ""));
  CollectionFreeAt(c, 0);
  EXPECT_FALSE(CollectionHasString(c, "Alpha"));
  // Three items went in and one was freed. CollectionFreeAt removes the slot as well as the item,
  // so two remain.
  EXPECT_EQ(c.Count, 2);

  int32_t* cell = NewIntCell(-5);
  EXPECT_EQ(*cell, -5);
  FreeIntCell(cell);
  // The release helpers accept null. These calls have no result to check and only have to return.
  FreeIntCell(nullptr);
  FreeRecord(nullptr);
  FreeTagRecord(nullptr);
}

// LangPrompts and InputHistory are globals, and the indexes below are right only if LangPrompts is
// empty when the test starts.
TEST(CollectionHelpers, GetPromptAndInputHistory) {
  CollectionInsertString(LangPrompts, "English");
  CollectionInsertString(LangPrompts, "txt/");
  EXPECT_EQ(GetPrompt(1), "txt/");
  // Prompts count from 0, so with two of them index 2 is the first past the end. It gives an empty
  // text, as a negative index does.
  EXPECT_EQ(GetPrompt(2), "");
  EXPECT_EQ(GetPrompt(-1), "");
  // Emptying the global list keeps these two prompts from shifting the indexes of a later test.
  LangPrompts.Done();
  CollectionInsertString(InputHistory, "abc");
  ClearGlobalList();
  EXPECT_EQ(InputHistory.Count, 0);
}

// The digits overwrite the end of ".bin" without padding: node 9 replaces one letter (".bi9"),
// node 12 two (".b12") and node 123 all three. Node flags use another form, padded to three
// digits.
TEST(NodeExtension, EndOfBinReplacedByTheNodeNumber) {
  uint8_t saved = NodeNumber;
  struct Case {
    uint8_t node;
    const char* ext;
  } cases[] = {{0, ".bi0"}, {1, ".bi1"}, {9, ".bi9"}, {12, ".b12"}, {123, ".123"}, {255, ".255"}};
  for (const auto& c : cases) {
    NodeNumber = c.node;
    // The node is printed as an int because a uint8_t would go into the message as a character.
    EXPECT_EQ(NodeExtension(), c.ext) << int(c.node);
  }
  NodeNumber = saved;
}

TEST_F(FlagsFixture, NodeFlagsCarryTheNodeInThreeDigits) {
  for (uint8_t node : {0, 7, 123}) {
    NodeNumber = node;
    char ext[8];
    // Node 7 gives ".007". The buffer needs five bytes at most: the dot, three digits and the
    // closing NUL.
    std::snprintf(ext, sizeof ext, ".%03u", node);
    std::string path = dir.file(std::string("vel_run") + ext);
    EXPECT_FALSE(NodeFlagExists("vel_run"));
    CreateNodeFlag("vel_run");
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_TRUE(NodeFlagExists("vel_run"));
    // DeleteNodeFlag tells whether it removed a file: the first call does, the second finds
    // nothing and returns false.
    EXPECT_TRUE(DeleteNodeFlag("vel_run"));
    EXPECT_FALSE(DeleteNodeFlag("vel_run"));
    EXPECT_FALSE(NodeFlagExists("vel_run"));
  }
}

TEST_F(FlagsFixture, NodeZeroNeverMakesALockFile) {
  NodeNumber = 0;
  // For node 0 this call has to return at once; a real wait would hang the test here.
  WaitLockFile("userbase.vbf");
  CreateLockFile("userbase.vbf");
  EXPECT_FALSE(std::filesystem::exists(dir.file("userbase.vbf")));
  EXPECT_FALSE(LockFileExists("userbase.vbf"));
  // The file is made by hand because CreateLockFile does nothing for node 0. It shows that the
  // lookup, and the delete below, ignore the file and do not merely find none.
  dir.write("userbase.vbf", ""); // even one that is there
  EXPECT_FALSE(LockFileExists("userbase.vbf"));
  DeleteLockFile("userbase.vbf");
  EXPECT_TRUE(std::filesystem::exists(dir.file("userbase.vbf")));
}

// Sets the access and modification times a number of whole hours back, so that age rules can be
// tested without waiting. With 30 hours the file is dated 108000 seconds ago.
void SetAge(const std::string& path, int hours) {
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = std::time(nullptr) - hours * 3600L;
  tv[0].tv_usec = tv[1].tv_usec = 0;
  ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

TEST_F(FlagsFixture, RunFlagOlderThanIgnoreOldFlagsIsStale) {
  NodeNumber = 1;
  // The limit is in hours: the flag aged 1 hour below is within it, the one aged 30 hours is past
  // it.
  MainConfig.IGNORE_OLD_FLAGS = 24;
  EXPECT_FALSE(IsNodeRunning()); // no flag

  CreateNodeFlag("vel_run");
  // The name is written out for node 1, the number set above. A different node number would need
  // another extension here.
  SetAge(dir.file("vel_run.001"), 1);
  EXPECT_TRUE(IsNodeRunning());
  EXPECT_TRUE(NodeFlagExists("vel_run"));

  SetAge(dir.file("vel_run.001"), 30);
  // Asking has a side effect: IsNodeRunning deletes the stale flag while answering false. The file
  // check must therefore come after it.
  EXPECT_FALSE(IsNodeRunning());
  EXPECT_FALSE(NodeFlagExists("vel_run")); // deleted: the node starts
}

// A child process that takes the run flag of `node` and keeps it until killed.
pid_t RunningNode(uint8_t node, const std::string& flag) {
  // A second process is needed because a flag taken by this process is not reported as held, as
  // the end of the next test shows.
  const pid_t pid = fork();
  if (pid == 0) {
    // After the fork the child has its own copy of the globals, so this does not change the
    // parent's node number.
    NodeNumber = node;
    if (!TakeRunFlag())
      _exit(3);
    // The child must stay alive to keep the flag. It leaves through _exit so that the exit
    // handlers and buffered output copied from the test program are not run or written twice.
    pause();
    _exit(0);
  }
  // Waits until a complete line stands in the flag, which means the child has taken it. The limit
  // is 2000 rounds of 5 ms, about 10 seconds; if the child fails, the pid is returned all the same
  // and the caller's checks fail.
  for (int i = 0; i < 2000 && veltest::TempDir::read(flag).find('\n') == std::string::npos; ++i)
    usleep(5000);
  return pid;
}

TEST_F(FlagsFixture, ARunFlagCountsWhileItsNodeHoldsItWhateverItsAgeOrHost) {
  NodeNumber = 1;
  // With a limit of one hour, the flag aged 30 hours below would be stale if age alone decided.
  MainConfig.IGNORE_OLD_FLAGS = 1;
  LockSharingOverride = 1;
  const std::string flag = dir.file("vel_run.001");
  const pid_t node = RunningNode(1, flag);
  // A failed fork returns -1, and kill with -1 would signal every process this user may signal.
  // The test has to stop before that.
  ASSERT_GT(node, 0);
  SetAge(flag, 30); // older than IGNORE_OLD_FLAGS
  EXPECT_TRUE(RunFlagHeld());
  EXPECT_FALSE(TakeRunFlag()) << "a second process of a running node";
  // Neither RunFlagHeld nor the refused TakeRunFlag may delete a flag that its node still holds.
  EXPECT_TRUE(std::filesystem::exists(flag));

  // SIGKILL cannot be caught, so the node gets no chance to remove its flag and the file stays
  // behind.
  kill(node, SIGKILL);
  // After this wait the child is gone and its open files are closed. Without it, the next check
  // could run while the flag is still held.
  waitpid(node, nullptr, 0);
  // Nobody holds it now, whatever host its text names.
  EXPECT_FALSE(RunFlagHeld());
  EXPECT_FALSE(std::filesystem::exists(flag));

  // Where locks stay on each host, another host's flag goes by its age.
  LockSharingOverride = 0;
  // With the one-hour limit, the other host's flag counts at age 0 and no longer at 2 hours. The
  // row with no text names no host, and being new does not help it.
  struct Case {
    const char* text;
    int age_hours;
    bool held;
  } cases[] = {
      {"otherhost 77 5\n", 0, true},
      {"otherhost 77 5\n", 2, false},
      {"", 0, false}, // this host's: nobody holds it
  };
  for (const auto& c : cases) {
    // Each row writes the file again, since an unheld flag is deleted by the check. The age is set
    // afterwards because writing renews the file's time.
    dir.write("vel_run.001", c.text);
    SetAge(flag, c.age_hours);
    EXPECT_EQ(RunFlagHeld(), c.held) << c.text << c.age_hours;
    EXPECT_EQ(std::filesystem::exists(flag), c.held) << c.text << c.age_hours;
  }
  // The fixture restores only NodeNumber and MainConfig, so this global is put back by hand.
  LockSharingOverride = -1;

  // This process's own flag is never another node's.
  ASSERT_TRUE(TakeRunFlag());
  EXPECT_FALSE(RunFlagHeld());
  // A true result proves the file was still there: RunFlagHeld answered false for this process's
  // own flag without deleting it.
  EXPECT_TRUE(DeleteNodeFlag("vel_run"));
}

TEST(IsSameDay, TheBoardDayStartsAtBbsMidnight) {
  TMainConfig saved = MainConfig;
  uint16_t h, m, s, hund;
  GetTime(h, m, s, hund);
  int32_t now = HMSToSecs(h, m, s);
  int32_t today = TodayDays();

  // Board midnights placed an hour either side of now; at least one of the
  // two fits into today whatever the time.
  if (now >= 3600) { // the board's day began an hour ago
    // Say it is 10:00, second 36000: the board's day then began at 32400. Second 32399 of today
    // still belongs to the previous board day, and second 32399 of tomorrow is the last one of the
    // current board day.
    MainConfig.BBS_MIDNIGHT = now - 3600;
    EXPECT_TRUE(IsSameDay(today, now));
    EXPECT_TRUE(IsSameDay(today, MainConfig.BBS_MIDNIGHT));
    EXPECT_FALSE(IsSameDay(today, MainConfig.BBS_MIDNIGHT - 1)); // yesterday's board day
    EXPECT_TRUE(IsSameDay(today + 1, MainConfig.BBS_MIDNIGHT - 1));
    EXPECT_FALSE(IsSameDay(today - 1, now));
  }
  if (now < 86400 - 3600) {
    // It begins in an hour: now still belongs to yesterday, as a 02:00 call
    // does with BBS_MIDNIGHT at 04:00.
    MainConfig.BBS_MIDNIGHT = now + 3600;
    // Again at 10:00, the next board day starts at 39600. The current one therefore runs from
    // yesterday's 39600 to today's 39599 and takes in yesterday's last second, 86399.
    EXPECT_TRUE(IsSameDay(today, now));
    EXPECT_TRUE(IsSameDay(today - 1, 86399));
    EXPECT_FALSE(IsSameDay(today, MainConfig.BBS_MIDNIGHT));
  }
  // At 0 the board day and the calendar day are the same.
  MainConfig.BBS_MIDNIGHT = 0;
  EXPECT_TRUE(IsSameDay(today, 0));
  EXPECT_FALSE(IsSameDay(today - 1, 86399));
  MainConfig = saved;
}

TEST(ListFiles, CommentsBlanksAndEveryLineEnd) {
  veltest::TempDir dir;
  // The text mixes CR LF, a lone LF, a lone CR and a last line with no line end, so each way of
  // ending a line is read once.
  std::string file = dir.write("badusers.ctl", "; the bad ones\r\n"
                                               "  John Doe  ; since May\r\n"
                                               "\r\n"
                                               "   \n"
                                               "mary major\r"
                                               "Last Line");
  // Names match whole lines, without regard to case or outer blanks. "John" is only part of a
  // line, the blank names must not match the blank lines, and "the bad ones" stands in a comment.
  struct Case {
    const char* name;
    bool listed;
  } cases[] = {
      {"JOHN DOE", true}, {"john doe ", true}, {"Mary Major", true}, {"last line", true},
      {"John", false},    {"", false},         {"   ", false},       {"the bad ones", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsListedInFile(c.name, file), c.listed) << '"' << c.name << '"';
  EXPECT_FALSE(IsListedInFile("John Doe", dir.file("missing.ctl")));

  TStringCollection list;
  ASSERT_TRUE(LoadListFile(file, list));
  // Of six lines the comment and the two blank ones are dropped. Later checks index the list, so a
  // wrong count ends the test here.
  ASSERT_EQ(list.Count, 3 + 0);
  // The loaded item keeps its blanks although "JOHN DOE" is found above, so trimming belongs to
  // the lookup and not to the loading.
  EXPECT_EQ(CollectionItemOrEmpty(list, 0), "  John Doe  "); // cut at ";", not trimmed
  EXPECT_EQ(CollectionItemOrEmpty(list, 1), "mary major");
  EXPECT_EQ(CollectionItemOrEmpty(list, 2), "Last Line");
  EXPECT_FALSE(LoadListFile(dir.file("missing.ctl"), list));
}

TEST(IsInFilesBbs, FirstWordOfTheAreasFileList) {
  // The area's file list is a field of 80 characters.
  veltest::TempDir dir{veltest::TempDir::ShortPath{}};
  TFileAreaRec saved = CurrentFileArea;
  CurrentFileArea.FileList = "";
  EXPECT_FALSE(IsInFilesBbs("VELTRIN.ZIP")); // no file list
  CurrentFileArea.FileList = dir.write("files.bbs", "veltrin.zip  The BBS\r\n"
                                                    " INFO.TXT   about\r\n"
                                                    "\r\n"
                                                    "  | continued description\r\n");
  // The name is trimmed and compared without case, and a blank before the name in the list does
  // not matter. "THE" is a second word, and an empty name must not match the empty line.
  struct Case {
    const char* name;
    bool found;
  } cases[] = {{"VELTRIN.ZIP", true}, {" info.txt ", true}, {"THE", false}, {"", false}};
  for (const auto& c : cases)
    EXPECT_EQ(IsInFilesBbs(c.name), c.found) << c.name;
  CurrentFileArea = saved;
}

TEST(IsValidPhone, LengthAndCharacters) {
  TMainConfig saved = MainConfig;
  MainConfig.PHONE_MIN_LENGTH = 4;
  MainConfig.PHONE_MAX_LENGTH = 10;
  // Both limits are inclusive and count every character, not only digits: "+7(095)123" and "[01]
  // 23-45" are exactly 10 long. Letters and the dot are refused even when the length fits.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"", false},          {"123", false},         {"1234", true},      {"+7(095)123", true},
      {"[01] 23-45", true}, {"12345678901", false}, {"555-CALL", false}, {"12.34", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsValidPhone(c.text), c.ok) << c.text;
  // With a minimum of 0 the length rule alone would let the empty text through.
  MainConfig.PHONE_MIN_LENGTH = 0;
  EXPECT_FALSE(IsValidPhone("")); // never an empty number
  MainConfig = saved;
}

TEST(MainWindowServices, TitleAndShownFileName) {
  std::string title, hint;
  // The lambda fills two locals, so the hook is cleared further down, before they go out of scope.
  AppTitleHook = [&](const std::string& t, const std::string& h) {
    title = t;
    hint = h;
  };
  SetAppTitle("browsing menu \x8C\xA5\xAD\xEE"); // CP866 "Меню"
  // The hook receives UTF-8: the single byte 8C has become the pair D0 9C.
  EXPECT_EQ(title, "browsing menu \xD0\x9C\xD0\xB5\xD0\xBD\xD1\x8E");
  EXPECT_EQ(hint, "Veltrin BBS: " + title);
  TUserRec saved = CurrentUser;
  CurrentUser.Name = "John Doe";
  SetAppTitle(""); // the caller's name
  EXPECT_EQ(title, "John Doe");
  CurrentUser = saved;
  AppTitleHook = nullptr;

  SetShownFileName("logo.ans");
  // "logo.ans" has 8 characters, so 20 blanks fill the field up to 28.
  EXPECT_EQ(ShownFileName.size(), 28u);
  EXPECT_EQ(TrimSpaces(ShownFileName), "logo.ans");

  // The filter does not rise with the emulation number (0, 1, 2 give 2, 4, 3), so every pair is
  // listed.
  struct Case {
    uint8_t type;
    int filter;
  } cases[] = {{0, 2}, {1, 4}, {2, 3}};
  uint8_t emulation = CurrentUser.Emulation;
  for (const auto& c : cases) {
    CurrentUser.Emulation = c.type;
    SetShowFileFilter();
    EXPECT_EQ(ShowFileFilter, c.filter);
  }
  CurrentUser.Emulation = emulation;
}

TEST(ProgramIdentity, VersionIsTheBannersSecondWord) {
  // The text is spelled out in full, so a change of the banner has to be made here as well.
  EXPECT_EQ(ProgramVersion, "1.70alpha/26-Nov-00[08:35]");
  EXPECT_FALSE(ProgramPath.empty());
  // Upper-casing the path changes nothing, which means it is already stored in upper case.
  EXPECT_EQ(ProgramPath, UpCaseStr(ProgramPath));
}

} // namespace
} // namespace vel
