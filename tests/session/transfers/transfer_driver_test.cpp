// The transfer accounting without a line: which received names are
// accepted, what a sent file books, the removal of tag entries by number and
// range, the protocol log lines that book a file, and the local copies.
#include "session/transfers/transfer_driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "foundation/config/language_files.h"
#include "foundation/config/main_control.h"
#include "foundation/global_state.h"
#include "foundation/helpers/strings_and_dates.h"
#include "line/callerio/caller_io.h"
#include "line/window/sysop_controls.h"
#include "session/prompts.h"
#include "session/session_main.h"
#include "support/tempdir.h"

namespace {
using namespace vel;
namespace fs = std::filesystem;

// Calls the transfer accounting directly, with its state in globals: the tag list and its byte
// total, the current user's counters, the transfer mode and the configuration. The fixture saves
// the configuration, gives it temporary directories and silences output; each test then tags
// files, scripts the input hooks, calls one step and compares the counters, the list and the files
// on disk. LocalCopies builds on it to run TransferFiles from start to end as a local session,
// where files are copied.
struct Accounting : ::testing::Test {
  void SetUp() override {
    // The whole configuration is copied before anything in it changes, so tests may alter any
    // field and leave the restoring to TearDown.
    saved = MainConfig;
    fs::create_directories(dir.file("up"));
    fs::create_directories(dir.file("door"));
    fs::create_directories(dir.file("tags"));
    fs::create_directories(dir.file("flags"));
    MainConfig.FlagsDir = dir.file("flags") + "/"; // the uploads' node flag goes there
    MainConfig.DOORINFODIR = dir.file("door") + "/";
    MainConfig.SAVE_TAG_PATH = dir.file("tags") + "/";
    MainConfig.PRIV_UPLOADS_DIR = dir.file("priv") + "/";
    MainConfig.UPLOAD_OVERWRITE = 0;
    MainConfig.DLCOUNT = 0;
    TransferMode = 1;
    TagList.Done();
    TaggedBytes = 0;
    CurrentUser = TUserRec{};
    HookTable.HookWriteStr = [](const std::string&, uint8_t) {};
    HookTable.HookWriteLine = [](const std::string&, uint8_t) {};
  }
  // HookInputLine is reset here because tests set it to lambdas that refer to their own locals.
  // The hooks for key choices, yes/no questions and Enter are not, so whoever sets one of those
  // must reset it.
  void TearDown() override {
    MainConfig = saved;
    TagList.Done();
    TaggedBytes = 0;
    HookTable.HookWriteStr.Reset();
    HookTable.HookWriteLine.Reset();
    HookTable.HookInputLine.Reset();
  }
  // Inserts a copy, as the record here is a local, and adds its size to TaggedBytes by hand: the
  // total is kept apart from the list, and the removal and booking tests check that the two stay
  // in step.
  void Tag(const std::string& path, int32_t size, bool free_dl = false) {
    TTagEntry e{};
    e.FileName = path;
    e.FileSize = size;
    e.FreeDownload = free_dl ? 1 : 0;
    e.FileArea = -10;
    TagList.Insert(CopyTagRecord(e));
    TaggedBytes += size;
  }
  // FLAGSDIR, DOORINFODIR, PRIV_UPLOADS_DIR and the area's paths are fields
  // of 80 characters.
  veltest::TempDir dir{veltest::TempDir::ShortPath{}};
  TMainConfig saved;
};

TEST_F(Accounting, ReceivedNames) {
  dir.write("up/old.txt", "old");
  dir.write("up/part.zip", "partial");
  // The mark is what separates the two existing files below: PART.ZIP may be replaced, while the
  // unmarked OLD.TXT is refused.
  MarkFailedUpload(dir.file("up/part.zip"), true);
  const std::string up = dir.file("up") + "/";
  // The door directory spelled another way is still the door directory.
  const std::string door_other = dir.file("up") + "/../door/";
  struct Case {
    std::string name;
    uint8_t mode;
    bool ok;
  } cases[] = {
      {up + "new.txt", 1, true},
      {up + "NUL", 1, false},
      {up + "com1.txt", 1, false},          // a device whatever its extension
      {up + "a b.txt", 1, false},           // no files.bbs word holds a blank
      {up + ".profile", 1, false},          // no dot names
      {up + "OLD.TXT", 1, false},           // an existing file, in any case
      {up + "PART.ZIP", 1, true},           // a failed upload's file is replaced
      {up + std::string(80, 'x'), 1, true}, // a long path is taken whole
      {up + std::string(kMaxBuiltPathLen, 'x'), 1, false},
      {door_other + "reply.rep", 1, true},
      {door_other + "door.sys", 1, false},
      {door_other + "door.sys", 0, true}, // a bare transfer's work file
      {dir.file("tags") + "/ABCD.LST", 1, false},
      {dir.file("tags") + "/ABCD.TXT", 1, true},
      // A directory's own list, there or not yet: the area's by its name.
      {up + "FILES.BBS", 1, false},
      {up + "files.bbs", 0, false},
      {up + "Area.Lst", 1, false},
      {dir.file("elsewhere") + "/AREA.LST", 1, true},
  };
  // Makes area.lst the list of this one directory: "Area.Lst" is refused in it, while AREA.LST
  // elsewhere is an ordinary name.
  CurrentFileArea.FileList = up + "area.lst";
  for (auto& c : cases) {
    TransferMode = c.mode;
    // The name is passed by reference and can be rewritten to the spelling on disk, so each case
    // works on a copy and the failure message keeps the original.
    std::string name = c.name;
    EXPECT_EQ(AcceptIncomingFile(name), c.ok) << c.name;
  }
  CurrentFileArea.FileList = "";
  // Runs in the mode of the table's last case, which is 1.
  std::string name = up + "PART.ZIP";
  ASSERT_TRUE(AcceptIncomingFile(name));
  EXPECT_EQ(name, up + "part.zip"); // the file on disk is the one replaced
}

TEST_F(Accounting, SentFilesBookCountersAndFreeFilesOnlyTheirBytes) {
  Tag(dir.write("a.zip", std::string(2048, 'a')), 2048);
  Tag(dir.write("b.zip", std::string(1024, 'b')), 1024, true);
  const int32_t calls = CallDownloadCount;
  // The batch total is global and may hold bytes from earlier, so it starts at zero here: 2048 +
  // 1024 gives the 3072 expected below.
  BatchFinishedBytes = 0;
  BookSentFile(2048, 0);
  // The 1 marks a free file: its 1024 bytes leave the tagged total and join the batch total, but
  // the user's counters stay at one file and 2 KB.
  BookSentFile(1024, 1);
  // The panel's total bar counts the batch's finished files, free or not.
  InstallTransferHooks();
  EXPECT_EQ(BatchDoneBytes(), 3072);
  EXPECT_EQ(+CurrentUser.Downloads, 1);
  EXPECT_EQ(+CurrentUser.DownloadKB, 2);
  EXPECT_EQ(+CurrentUser.TodayKB, 2);
  // Compared with the value read at the start, since the fixture does not reset this counter.
  EXPECT_EQ(CallDownloadCount, calls + 1);
  EXPECT_EQ(TaggedBytes, 0);
  RemoveSentFiles();
  EXPECT_EQ(TagList.Count, 0);
}

TEST_F(Accounting, RemovingByNumbersAndRanges) {
  struct Case {
    const char* typed;
    const char* left;
  } cases[] = {
      {"2-4", "15"},    {"4-2", "12345"},   // a range backwards removes nothing
      {"1,5 3", "24"},  {"x2 2a", "12345"}, // words with other characters are ignored
      {"0 9", "12345"},
  };
  for (const auto& c : cases) {
    // The case before may have left entries behind; list and total are emptied together so that
    // they agree.
    TagList.Done();
    TaggedBytes = 0;
    for (int i = 1; i <= 5; ++i)
      Tag(dir.file(std::to_string(i) + ".txt"), 10);
    const std::string typed = c.typed;
    HookTable.HookInputLine = [&](std::string& text, int, int, uint8_t) { text = typed; };
    RemoveTagEntries();
    std::string left;
    for (int32_t i = 0; i < TagList.Count; ++i)
      left += PathFileName(static_cast<TTagEntry*>(TagList.At(i))->FileName)[0];
    EXPECT_EQ(left, c.left) << c.typed;
    EXPECT_EQ(TaggedBytes, 10 * static_cast<int32_t>(left.size())) << c.typed;
  }
}

TEST_F(Accounting, TheClearQuestionStartsARowOfItsOwn) {
  Tag(dir.file("1.txt"), 10);
  std::string out, before;
  HookTable.HookWriteStr = [&](const std::string& s, uint8_t) { out += s; };
  HookTable.HookWriteLine = [&](const std::string& s, uint8_t) { out += s + "\r\n"; };
  std::vector<int> choices = {5, 3}; // clear, then leave
  // Hands out one scripted choice for each prompt. The list must hold as many as DownloadCommand
  // asks for, because front() on an empty vector is undefined.
  HookTable.HookWaitForKeys = [&](const std::string& prompt, const std::string&) {
    out += prompt;
    const int c = choices.front();
    choices.erase(choices.begin());
    return c;
  };
  HookTable.HookAskYesNo = [&](const std::string&, bool, uint8_t) {
    // Keeps the output as it stood when the question was asked; answering no then leaves the
    // tagged file alone.
    before = out;
    return false;
  };
  DownloadCommand();
  // Both hooks refer to locals of this test and TearDown does not reset them. They are reset
  // before the first ASSERT, which would return early on failure.
  HookTable.HookWaitForKeys.Reset();
  HookTable.HookAskYesNo.Reset();
  ASSERT_GE(before.size(), 2u);
  EXPECT_EQ(before.substr(before.size() - 2), "\r\n") << "after the choice prompt: " << before;
}

TEST_F(Accounting, ProtocolLogLines) {
  struct Case {
    const char* line;
    uint8_t offset;
    bool hit;
    const char* name;
  } cases[] = {
      {"Sending: readme.txt", 0, true, "README.TXT"},
      {"Receiving: a.zip, 100 bytes", 0, true, "A.ZIP"},
      {"Sent 12:00 /x/y.zip", 1, true, "/X/Y.ZIP"},
      {"Bytes sent: 100", 0, false, ""},
  };
  for (const auto& c : cases) {
    std::string name;
    // Picks the keyword from how the line begins. "Bytes sent: 100" falls through to "Sending:",
    // which it does not contain, and so gives no name.
    const std::string keyword = std::string(c.line).rfind("Receiving", 0) == 0 ? "Receiving:"
                                : std::string(c.line).rfind("Sent ", 0) == 0   ? "Sent"
                                                                               : "Sending:";
    // The offset counts words to skip after the keyword: with 1, "Sent 12:00 /x/y.zip" passes over
    // the time and yields the path. Names come back in upper case, without a trailing comma.
    EXPECT_EQ(ProtocolLogFileName(c.line, keyword, c.offset, name), c.hit) << c.line;
    if (c.hit) {
      EXPECT_EQ(name, c.name) << c.line;
    }
  }
}

TEST_F(Accounting, AverageCpsTakesTheFirstValueThenAverages) {
  LocalMode = true;
  HookTable.HookGetConnectSpeed = [] { return int32_t{28800}; };
  LocalFileName = dir.write("l.txt", std::string(100, 'l'));
  CurrentUser.LastCPS = 0;
  LogTransferEvent(5); // a local copy: no ticks, the average stays
  EXPECT_EQ(+CurrentUser.LastCPS, 0);
  // With no ticks to measure by, the line shows a tenth of the connect speed, 28800 / 10, while
  // the user's average is left as it was.
  EXPECT_NE(TransferResultLine.find("2880 CPS Ok"), std::string::npos) << TransferResultLine;
  EXPECT_EQ(TransferResultLine.rfind("LS: ", 0), 0u) << TransferResultLine;
  // TearDown does not restore LocalMode, and later tests would run as local sessions.
  LocalMode = false;
  HookTable.HookGetConnectSpeed.Reset();
}

// Credits left for the end of the call: the upload minutes are rounded to
// the nearest whole minute, a half to the even one, before they are
// multiplied; each credit is booked once.
TEST_F(Accounting, CreditsAtTheEndOfTheCallRoundHalfMinutesToEven) {
  MainConfig.UPLOAD_TIME_PLUS = 2;
  MainConfig.UPLOAD_SIZE_PLUS = 3;
  struct Case {
    int32_t seconds;
    int32_t gained; // seconds left
  } cases[] = {
      {30, 0},       // 0.5 minute: to 0
      {89, 2 * 60},  // 1.48: to 1
      {90, 4 * 60},  // 1.5: to 2
      {150, 4 * 60}, // 2.5: to 2
      {210, 8 * 60}, // 3.5: to 4
  };
  for (const Case& c : cases) {
    CurrentUser.SecondsLeft = 600;
    CurrentUser.DLLimitKB = 100;
    UploadSeconds = c.seconds;
    UploadKilobytes = 40;
    BookUploadCredits();
    // For 150 seconds, 2.5 minutes round to 2, times UPLOAD_TIME_PLUS 2 is 4 minutes, so 600
    // becomes 840. The 40 KB times 3 add 120 to the limit of 100.
    EXPECT_EQ(int32_t{CurrentUser.SecondsLeft}, 600 + c.gained) << c.seconds;
    EXPECT_EQ(int32_t{CurrentUser.DLLimitKB}, 100 + 120) << c.seconds;
    // A second booking must add nothing, which holds only if the first one used up the pending
    // seconds and kilobytes.
    BookUploadCredits();
    EXPECT_EQ(int32_t{CurrentUser.SecondsLeft}, 600 + c.gained) << c.seconds;
    EXPECT_EQ(int32_t{CurrentUser.DLLimitKB}, 220) << c.seconds;
  }
}

TEST_F(Accounting, UploadDescriptionsLoseTheFreeKeyAndControlBytes) {
  MainConfig.DLFREE_KEY = "[FREE]";
  fs::create_directories(dir.file("area"));
  CurrentFileArea.UlPath = dir.file("area") + "/";
  const std::string path = dir.write("area/up.zip", "zip");
  // AfterUpload is called without a transfer before it, so the globals it goes by are set by hand:
  // the modes, the spec and the list of received files.
  TransferMode = 1;
  LastTransferMode = 1;
  LastTransferSpec.clear();
  UploadedFiles.Done();
  CollectionInsertString(UploadedFiles, path);
  HookTable.HookInputLine = [](std::string& text, int, int, uint8_t) {
    // The key is typed in lower case although the configuration has "[FREE]", so its removal must
    // ignore case.
    text = "Tool \x1b[31m[free] kit";
  };
  HookTable.HookPressEnter = [](const std::string&) {};
  AfterUpload();
  const std::string list = veltest::TempDir::read(dir.file("area/files.bbs"));
  EXPECT_NE(list.find("UP.ZIP"), std::string::npos) << list;
  EXPECT_EQ(list.find("FREE"), std::string::npos) << list;
  EXPECT_EQ(list.find("free"), std::string::npos) << list;
  EXPECT_EQ(list.find('\x1b'), std::string::npos) << list;
  HookTable.HookPressEnter.Reset();
}

} // namespace

namespace {

// A local session copies instead of running a protocol.
struct LocalCopies : Accounting {
  void SetUp() override {
    // The base comes first: it saves the configuration before the changes below, and it clears
    // CurrentUser, which would wipe a name set earlier.
    Accounting::SetUp();
    LocalMode = true;
    CurrentUser.Name = "Local Sysop";
    CurrentFileArea.UlPath = dir.file("up") + "/";
    CurrentFileArea.UlLevel = 0;
    MainConfig.UPLOAD_SPACE = 0;
    MainConfig.DLDESCRIPTIONS = kAskNo;
    HookTable.HookPressEnter = [this](const std::string&) { ++pressed; };
    HookTable.HookInputLine = [this](std::string& text, int, int, uint8_t) {
      // One answer is used up for each field asked, in order; once they run out, a field gets an
      // empty text instead of stopping the test.
      text = answers.empty() ? "" : answers.front();
      if (!answers.empty())
        answers.erase(answers.begin());
    };
  }
  void TearDown() override {
    LocalMode = false;
    HookTable.HookPressEnter.Reset();
    Accounting::TearDown();
  }
  std::vector<std::string> answers;
  int pressed = 0;
};

TEST_F(LocalCopies, DownloadCopiesTheTagListIntoTheTypedDirectory) {
  Tag(dir.write("src/One.txt", "one"), 3);
  Tag(dir.write("src/two.txt", "two"), 3, true);
  fs::create_directories(dir.file("Out Dir"));
  answers = {dir.file("Out Dir")}; // taken as typed, case and blanks kept
  const int32_t downloads = CurrentUser.Downloads;
  // The second argument gives the direction, 0 for a download and 1 for an upload.
  TransferFiles("", 0, 1);
  EXPECT_EQ(veltest::TempDir::read(dir.file("Out Dir/One.txt")), "one");
  EXPECT_EQ(veltest::TempDir::read(dir.file("Out Dir/two.txt")), "two");
  EXPECT_EQ(+CurrentUser.Downloads, downloads + 1); // the free file does not count
  EXPECT_EQ(TagList.Count, 0);
  EXPECT_EQ(TaggedBytes, 0);
}

TEST_F(LocalCopies, DownloadIntoAMissingDirectoryCopiesNothing) {
  Tag(dir.write("src/one.txt", "one"), 3);
  answers = {dir.file("missing")};
  TransferFiles("", 0, 1);
  EXPECT_EQ(pressed, 1);
  EXPECT_FALSE(fs::exists(dir.file("missing")));
  // The tagged file stays in the list, as nothing was sent.
  EXPECT_EQ(TagList.Count, 1);
}

TEST_F(LocalCopies, TheDirectoryAndFileFieldsEndInsideTheRow) {
  ASSERT_TRUE(LoadLanguage(LangPrompts, VELTRIN_SOURCE_DIR "/sample/lang/english.lng"));
  std::string row; // what the row of the field shows before it
  HookTable.HookWriteStr = [&](const std::string& s, uint8_t) { row += s; };
  // A finished line empties the record, so it holds only what stands on the same row as the input
  // field.
  HookTable.HookWriteLine = [&](const std::string&, uint8_t) { row.clear(); };
  for (const int upload : {0, 1}) {
    SCOPED_TRACE(upload);
    Tag(dir.write("src/one.txt", "one"), 3);
    int width = 0;
    uint8_t flags = 0;
    std::size_t shown = 0;
    HookTable.HookInputLine = [&](std::string& text, int, int max_chars, uint8_t f) {
      // Only the first field of a transfer is measured; a width other than 0 means it has been
      // seen.
      if (width == 0) {
        width = max_chars;
        flags = f;
        // Colour codes take no columns on the screen, so they are stripped before counting.
        shown = StripColorCodes(row, true).size();
      }
      text.clear();
    };
    TransferFiles("", upload, 1);
    EXPECT_GT(shown, 0u);
    // The prompt and the field together must fit in 79 columns: after a prompt of 30, the field
    // may take at most 49.
    EXPECT_LE(shown + static_cast<std::size_t>(width), 79u);
    EXPECT_NE(flags & efScroll, 0);
  }
  LangPrompts.Done();
}

TEST_F(LocalCopies, UploadCopiesInAndSkipsFilesAlreadyThere) {
  dir.write("in/new.txt", "new");
  dir.write("in/old.txt", "mine");
  dir.write("up/old.txt", "theirs");
  // The mask matches both files, but only new.txt gets in and is asked about, so one description
  // is enough.
  answers = {dir.file("in") + "/*.txt", "first upload"};
  const int32_t uploads = CurrentUser.Uploads;
  TransferFiles("", 1, 1);
  EXPECT_EQ(veltest::TempDir::read(dir.file("up/new.txt")), "new");
  EXPECT_EQ(veltest::TempDir::read(dir.file("up/old.txt")), "theirs");
  // The skipped old.txt is not counted as an upload.
  EXPECT_EQ(+CurrentUser.Uploads, uploads + 1);
  EXPECT_GE(pressed, 1); // old.txt: already there
  EXPECT_NE(veltest::TempDir::read(dir.file("up/files.bbs")).find("NEW.TXT"), std::string::npos);
}

} // namespace
