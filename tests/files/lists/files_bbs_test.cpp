// The lister: entry, comment and continuation lines of files.bbs and
// CD-LIST lists, missing files, widths, the date filter, raw listings, the
// tag numbers 01..99 and the page prompt; the download counters.
#include "files/lists/files_bbs.h"

#include <gtest/gtest.h>

#include "files/files_support.h"
#include "files/lists/file_search.h"
#include "foundation/global_state.h"

namespace vel {
namespace {

using Fixture = veltest::FileAreaFixture;
// The cast would turn a negative n into a huge count, so callers must pass zero or more.
std::string Blanks(int n) { return std::string(static_cast<std::size_t>(n), ' '); }
// The end of a full listing: an empty line, the tagging query (answered
// with Enter), and the empty line that ends the call.
const std::string kEnd = "\n\r\rTag: \n";

// The whole listing is compared as one string, so columns, numbering and line ends are checked
// together. A missing file takes no tag number, which is why ABCDEFGHI.ZIP is 02 although it is
// the third entry.
TEST_F(Fixture, FilesBbsEntriesCommentsContinuationsAndMissingFiles) {
  AddFile("readme.txt", 1234); // lower case on disk, upper case in the list
  AddFile("abcdefghi.zip", 10);
  // The list mixes CR LF and LF line ends, and the listing must print the same for both.
  // ALIGNED.TXT is 11 characters plus 19 blanks, so its description starts in column 31 and could
  // be mistaken for an indented continuation.
  WriteList(" -- Sample area --\n"
            "README.TXT    About the system\r\n" +
            Blanks(30) +
            "second line by indent\n"
            " + third line by mark\n"
            "GONE.ZIP      A file not on disk\n" +
            Blanks(30) +
            "continues the missing one\n"
            "ABCDEFGHI.ZIP A thirteen-character name\n"
            "\n"
            "ALIGNED.TXT" +
            Blanks(19) + "missing, aligned at column 31\n");
  const std::string cont = Blanks(78 - 37); // continuation width 43 - 6
  // The 30 blanks of an indented line are replaced by the listing's own 41. The mark is dropped
  // too, but the blank after it stays. The 13-character name is cut to nine characters and three
  // dots to fit a 12-character column.
  EXPECT_EQ(FullListing(), " -- Sample area --\n"
                           "01 README.TXT       1234 05-03-2024 About the system\n" +
                               cont + "second line by indent\n" + cont + " third line by mark\n" +
                               "   GONE.ZIP    " + Blanks(7) + "<missing>" + Blanks(7) +
                               " A file not on disk\n" + cont + "continues the missing one\n" +
                               "02 ABCDEFGHI...       10 05-03-2024 A thirteen-character name\n"
                               "\n"
                               "   ALIGNED.TXT " +
                               Blanks(7) + "<missing>" + Blanks(7) +
                               " missing, aligned at column 31\n" + kEnd);
}

TEST_F(Fixture, MissingOffSkipsTheEntryAndItsContinuation) {
  MainConfig.LIST_OPTIONS_MISSING = 0;
  AddFile("here.txt", 1);
  // The indented line belongs to the entry that is left out. If the lister dropped just the entry
  // line, this text would be printed with no file above it.
  WriteList("GONE.ZIP A file not on disk\n" + Blanks(30) +
            "its second line\n"
            "HERE.TXT present\n");
  EXPECT_EQ(FullListing(), "01 HERE.TXT            1 05-03-2024 present\n" + kEnd);
}

// Whether the missing entry shows depends on the single or multi flag. The date is varied to prove
// that it makes no difference.
TEST_F(Fixture, MissingFilesShowInASingleAreaListingWhateverTheDate) {
  AddFile("here.txt", 1);
  WriteList("GONE.ZIP A file not on disk\nHERE.TXT present\n");
  struct Case {
    const char* since;
    bool multi;
    bool shown;
  } cases[] = {
      {"", false, true},
      {"01-01-2000 00:00", false, true}, // the date filters files that are there
      {"", true, false},                 // a listing of several areas leaves it out
      {"01-01-2000 00:00", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.since) + (c.multi ? " multi" : " single"));
    // The captured output is emptied for each case, since a GONE.ZIP printed by an earlier case
    // would still be found by the search below.
    out.clear();
    NewCurrentFileList();
    bool any = false;
    ListFiles("*.*", c.since, c.multi, any, false);
    EXPECT_EQ(out.find("GONE.ZIP") != std::string::npos, c.shown) << out;
    // HERE.TXT is dated 2024, later than the 2000 limit, so it is listed in all four cases. This
    // shows that the listing ran even where GONE.ZIP is absent.
    EXPECT_NE(out.find("HERE.TXT"), std::string::npos) << out;
  }
}

// Each mask is tried at the longest description that fits on one line and at one character more,
// so an error of one in the width fails a case.
TEST_F(Fixture, DescriptionWidths) {
  struct Case {
    const char* date_mask;
    std::size_t desc_len;
    bool wrapped;
  } cases[] = {
      {"DD-MM-YYYY", 44, false}, // 42 + 1 (no DLC column) + 1 (no counter mask)
      {"DD-MM-YYYY", 45, true},
      {"DD-MM-YY", 46, false}, // an 8-character mask gives 2 more
      {"DD-MM-YY", 47, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.date_mask) + " " + std::to_string(c.desc_len));
    MainConfig.DATE_MASK = c.date_mask;
    AddFile("a.txt", 1);
    // The text is groups of four letters and a blank, which gives the wrapping places to break.
    // The last character is forced to a letter: at length 45 the last index is 44, 44 % 5 is 4,
    // and the text would otherwise end in a blank and have just 44 visible characters.
    std::string desc;
    while (desc.size() < c.desc_len)
      desc += desc.size() % 5 == 4 ? ' ' : 'w';
    desc.back() = 'e';
    WriteList("A.TXT " + desc + "\n");
    out.clear();
    const std::string listing = FullListing();
    const std::size_t first_end = listing.find('\n');
    // A wrapped description goes on in a second line that starts with blanks. Without wrapping,
    // the next character is the newline that opens kEnd.
    const bool wrapped = listing.compare(first_end + 1, 1, " ") == 0;
    EXPECT_EQ(wrapped, c.wrapped) << listing;
  }
}

// With indent zero the lister can't tell an entry from a continuation by its layout, so an empty
// line is what ends an entry's text.
TEST_F(Fixture, IndentZeroMakesEveryFollowingLineAContinuation) {
  MainConfig.LONG_DESC_POS = 0;
  AddFile("one.txt", 1);
  AddFile("two.txt", 2);
  // TWO.TXT appears twice on purpose: directly under ONE.TXT it is plain text without a number,
  // and after the empty line it is an entry and gets 02. The empty line itself is printed as well.
  WriteList("ONE.TXT first\nTWO.TXT shown as text of ONE\n\nTWO.TXT an entry again\n");
  const std::string cont = Blanks(78 - 37);
  EXPECT_EQ(FullListing(), "01 ONE.TXT             1 05-03-2024 first\n" + cont +
                               "TWO.TXT shown as text of ONE\n\n"
                               "02 TWO.TXT             2 05-03-2024 an entry again\n" +
                               kEnd);
}

// A line continues an entry when it has at least pos leading blanks, or when its first character
// after any blanks is the mark. A blank or zero mark turns the second rule off, and a tab doesn't
// count as a blank. With pos zero even an empty line qualifies, so the lister has to stop at empty
// lines by itself.
TEST_F(Fixture, ContinuationLinesByIndentOrMark) {
  struct Case {
    uint8_t pos;
    char mark;
    std::string line;
    bool continuation;
  } cases[] = {
      {30, '+', std::string(30, ' ') + "text", true},
      {30, '+', std::string(29, ' ') + "text", false},
      {30, '+', std::string(30, ' '), true},
      {30, '+', std::string(12, ' '), false},
      {30, '+', "", false},
      {30, '+', "  + more", true},
      {30, '+', "+more", true},
      {30, '+', "x + more", false},
      {30, ' ', "  more", false},
      {30, '\0', "  more", false},
      {0, '+', "NAME.ZIP an entry", true},
      {0, '+', "", true},
      {5, '+', "\t+ more", false},
  };
  for (const auto& c : cases) {
    MainConfig.LONG_DESC_POS = c.pos;
    MainConfig.LONG_DESC_CHAR = c.mark;
    // The int() makes the uint8_t print as a number in a failure message; streamed directly it
    // would print as a character.
    EXPECT_EQ(IsContinuationLine(c.line), c.continuation)
        << int(c.pos) << " '" << c.mark << "' [" << c.line << "]";
  }
}

// The limit is exclusive: a file dated exactly at the given minute is left out.
TEST_F(Fixture, DateFilterListsOnlyLaterFiles) {
  std::tm t{};
  t.tm_year = 100;
  // The day of the month counts from 1. Left at zero, mktime would step back to 31 December 1999.
  // The month counts from 0, so the zeroed field is January.
  t.tm_mday = 1;
  // A negative value lets mktime work out whether daylight saving time applies.
  t.tm_isdst = -1;
  const time_t y2000 = std::mktime(&t);
  AddFile("old.txt", 1, y2000);        // 1 January 2000, 00:00: not later
  AddFile("newer.txt", 1, y2000 + 60); // one minute later
  WriteList("OLD.TXT old\nNEWER.TXT newer\n");
  bool any = false;
  NewCurrentFileList();
  EXPECT_TRUE(ListFiles("*.*", "01-01-2000 00:00", true, any, false));
  EXPECT_TRUE(any);
  EXPECT_EQ(out.find("OLD.TXT"), std::string::npos) << out;
  // The filtered file uses up no number, so the first file shown is 01.
  EXPECT_NE(out.find("01 NEWER.TXT"), std::string::npos) << out;
  // An empty date lets every file through.
  out.clear();
  any = false;
  EXPECT_TRUE(ListFiles("*.*", "", true, any, false));
  EXPECT_NE(out.find("OLD.TXT"), std::string::npos);
}

// The test puts none of these files on disk, so what is shown must come from the list's text.
TEST_F(Fixture, CdListTakesSizeAndDateFromTheListAndTheFirstDirectory) {
  MainConfig.DATE_MASK = "DD-MM-YY";
  CurrentFileArea.FlistFormat = flCdList;
  CurrentFileArea.DlPath =
      dir.path().string() + "/cd1" + kDirListSeparator + dir.path().string() + "/cd2";
  // A negative or non-numeric size drops the line altogether, without a missing row. A size above
  // the 32-bit limit is kept but lowered: 3000000000 becomes 2147483647.
  WriteList("TOOL.ZIP 12345 05-03-24 A tool\n"
            "NEG.ZIP -5 05-03-24 a negative size passes no limit\n"
            "HUGE.ISO 3000000000 05-03-24 above 2 GiB\n"
            "JUNK.ZIP 12x 05-03-24 not a size\n");
  bool any = false;
  NewCurrentFileList();
  ListFiles("*.*", "", true, any, false);
  EXPECT_NE(out.find("01 TOOL.ZIP        12345 05-03-24 A tool\n"), std::string::npos) << out;
  EXPECT_NE(out.find("02 HUGE.ISO     2147483647 05-03-24 above 2 GiB\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("NEG.ZIP"), std::string::npos);
  EXPECT_EQ(out.find("JUNK.ZIP"), std::string::npos);
  // An assertion, because the lines below read entries 0 and 1 and must not run on a shorter list.
  ASSERT_EQ(CurrentFileList->Count, 2);
  EXPECT_EQ(ListedFileAt(0)->FileName, dir.path().string() + "/cd1/TOOL.ZIP");
  // EXPECT_EQ takes its arguments by reference, and a reference can't bind to a packed field, so
  // the value is copied first.
  const int32_t size = ListedFileAt(1)->FileSize; // a packed field
  EXPECT_EQ(size, 2147483647);
}

TEST_F(Fixture, NamesThatAreNotBareNamesAreSkipped) {
  // Both files exist, so the entries are skipped because of their names and not because nothing
  // was found. They don't appear as missing files either.
  dir.write("secret.txt", "outside the area");
  dir.write("files/sub/inner.txt", "in a subdirectory");
  AddFile("ok.txt", 1);
  WriteList("../SECRET.TXT up and out\nSUB/INNER.TXT down\nSUB\\INNER.TXT down\nOK.TXT fine\n");
  const std::string listing = FullListing();
  EXPECT_EQ(listing, "01 OK.TXT              1 05-03-2024 fine\n" + kEnd);
}

// Numbers have two digits, so after 99 the count goes back to 1 and two files share 01. The typed
// number must then mean the file listed last.
TEST_F(Fixture, TheHundredthFileIsNumberOneAgain) {
  std::string list;
  for (int i = 1; i <= 100; ++i) {
    const std::string name = "F" + std::to_string(1000 + i) + ".TXT";
    // File i is i bytes long, so the tagged byte count tells which file was taken: 1 for F1001,
    // 100 for F1100.
    AddFile(LoCaseStr(name), static_cast<std::size_t>(i));
    list += name + " file " + std::to_string(i) + "\n";
  }
  WriteList(list);
  lines_typed.push_back("1");
  bool any = false;
  ListFiles("*.*", "", false, any, false);
  EXPECT_NE(out.find("\n01 F1100.TXT"), std::string::npos);
  ASSERT_EQ(TagList.Count, 1);
  EXPECT_EQ(PathFileName(static_cast<TTagEntry*>(TagList.At(0))->FileName), "f1100.txt");
  EXPECT_EQ(TaggedBytes, 100);
}

TEST_F(Fixture, RawListingAndAnEmptyArea) {
  // The files are added in reverse order and no list is written. The raw listing must sort by
  // name, leave out the subdirectory and print an empty description.
  AddFile("b.txt", 2);
  AddFile("a.txt", 1);
  std::filesystem::create_directories(dir.path() / "files" / "subdir");
  bool any = false;
  lines_typed.push_back("");
  ListFiles("*.*", "", false, any, true);
  EXPECT_EQ(out,
            "01 A.TXT               1 05-03-2024 \n02 B.TXT               2 05-03-2024 \n" + kEnd);
  std::filesystem::remove_all(dir.path() / "files");
  std::filesystem::create_directories(dir.path() / "files");
  out.clear();
  any = false;
  EXPECT_TRUE(ListFiles("*.*", "", false, any, true));
  // The exact match also shows that an empty area asks no tagging query.
  EXPECT_EQ(out, "[Empty area]\n");
}

TEST_F(Fixture, ADigitAtThePagePromptStartsTheQuery) {
  // Four screen lines leave room for three files and the prompt, so the first prompt comes after
  // F3.
  CurrentUser.More = 1;
  CurrentUser.ScreenLines = 4;
  std::string list;
  for (int i = 1; i <= 8; ++i) {
    AddFile("f" + std::to_string(i) + ".txt", 1);
    list += "F" + std::to_string(i) + ".TXT file\n";
  }
  WriteList(list);
  keys_pressed = {'7', 'Y', 'N'}; // "7" typed at the first prompt, then on, then stop
  lines_typed.push_back("");      // the rest of the query's line: Enter
  bool any = false;
  EXPECT_FALSE(ListFiles("*.*", "", false, any, false));
  // One pause for "7", one when the prompt returns and takes "Y", and one after the next page for
  // "N".
  EXPECT_EQ(pauses, 3);
  ASSERT_EQ(TagList.Count, 0); // only 3 files were listed when "7" was typed
  // Typed once the fourth was listed, it is tagged; the prompt comes back.
  ResetFileListing();
  out.clear();
  pauses = 0;
  // "Y" at the first prompt brings up F4, "4" at the second tags it, and "N" answers the prompt
  // that comes back: three pauses again.
  keys_pressed = {'Y', '4', 'N'};
  lines_typed = {""};
  any = false;
  ListFiles("*.*", "", false, any, false);
  ASSERT_EQ(TagList.Count, 1) << out;
  EXPECT_EQ(PathFileName(static_cast<TTagEntry*>(TagList.At(0))->FileName), "f4.txt");
  EXPECT_EQ(pauses, 3);
}

// The run of # and * sets the number of digits. [##*] fills up with zeros and [**#] with blanks,
// while text around the run is copied as it is.
TEST(DlCounter, FormatAndMaskText) {
  struct Case {
    int64_t value;
    const char* mask;
    const char* text;
  } cases[] = {
      {1, "[##*]", "[001]"},    {2, "[##*]", "[002]"},    {1, "[**#]", "[  1]"},
      {2, "[**#]", "[  2]"},    {1000, "[##*]", "[000]"}, // 999 + 1 outgrows the run
      {1000, "[**#]", "[  0]"}, {42, "(##) x", "(42) x"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatDlCounter(c.value, c.mask), c.text) << c.value << " " << c.mask;
  // Without a value, each # becomes a zero and each * a blank.
  EXPECT_EQ(CounterMaskToText("[##*]"), "[00 ]");
}

TEST(DlCounter, ExtractFromADescription) {
  // This test has no fixture, so it saves the global configuration and puts it back itself. The
  // checks in between don't end the test on failure, so the restore is reached.
  const TMainConfig saved = MainConfig;
  MainConfig.DLCOUNTMASK = "[##]";
  struct Case {
    const char* desc;
    const char* counter;
    const char* rest;
  } cases[] = {
      {"[07] Tool", "[07]", "Tool"},
      {"[ 7] Tool", "[07]", "Tool"},
      {"Tool without", "", "Tool without"},
      {"[xy] Tool", "[00]", "Tool"},
  };
  for (const Case& c : cases) {
    // The description is changed in place: the counter and the blank after it are cut out. The
    // counter comes back rewritten by the mask, so "[ 7]" gives "[07]" and the unreadable "[xy]"
    // gives "[00]".
    std::string d = c.desc, counter;
    ExtractDlCounter(d, 255, counter);
    EXPECT_EQ(counter, c.counter) << c.desc;
    EXPECT_EQ(d, c.rest) << c.desc;
  }
  MainConfig = saved;
}

// Two dots in a row are refused anywhere in a name, even in "a..b", while a single leading dot is
// allowed.
TEST(MFind, BareNamesAndTheDirectoryList) {
  struct Case {
    const char* name;
    bool bare;
  } cases[] = {{"FILE.ZIP", true}, {"../x", false},  {"a/b", false}, {"a\\b", false},
               {"..", false},      {".", false},     {"", false},    {"x\x01y", false},
               {"a..b", false},    {".hidden", true}};
  for (const Case& c : cases)
    EXPECT_EQ(IsBareFileName(c.name), c.bare) << c.name;
  // An area's directory list is a field of 255 characters.
  veltest::TempDir d{veltest::TempDir::ShortPath{}};
  d.write("one/a.txt", "a");
  d.write("two/A.TXT", "A");
  d.write("two/b.txt", "b");
  const std::string list = d.file("one") + kDirListSeparator + d.file("two");
  std::string path;
  // The search ignores case but returns the name as it is spelled on disk.
  MFileSearch(list, "B.TXT", path);
  EXPECT_EQ(path, d.file("two") + "/b.txt");
  MFileSearch(list, "a.txt", path);
  EXPECT_EQ(path, d.file("one") + "/a.txt"); // the first directory wins
  // From the first directory this path leads to a real file, so it is the name that is refused.
  // The result is emptied and doesn't keep the path of the search before.
  MFileSearch(list, "../two/b.txt", path);
  EXPECT_EQ(path, "");
  // The index must give the same answers as MFileSearch: case is ignored and the first directory
  // wins.
  TDirIndex index(list);
  TDirIndex::TEntry e;
  ASSERT_TRUE(index.Find("A.txt", e));
  EXPECT_EQ(e.FullPath, d.file("one") + "/a.txt");
  EXPECT_TRUE(index.Find("b.TXT", e));
  EXPECT_FALSE(index.Find("c.txt", e));
}

} // namespace
} // namespace vel
