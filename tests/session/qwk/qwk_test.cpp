// QWK offline mail in process: the packet's byte layout (message blocks,
// index records, control files), which messages go in and where the scan
// starts, the reply file read back into replies and stored only where the
// caller may write, the selection file shared by callers, the area list
// answers and the mail-bomb ratio.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/archives/archive_formats.h"
#include "files/program_launcher.h"
#include "foundation/config/area_definitions.h"
#include "foundation/config/main_control.h"
#include "foundation/global_state.h"
#include "foundation/helpers/crc32.h"
#include "messages/msgbase_support.h"
#include "messages/open_base.h"
#include "session/messages/read_messages.h"
#include "session/qwk/qwk.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace {

using namespace vel;
namespace fs = std::filesystem;

// Each byte becomes two uppercase digits and a blank, so "\x0A\xFF" gives "0A FF". The loop
// variable is unsigned because a signed char from 0x80 up would shift to a negative index into the
// digit table.
std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
    out += ' ';
  }
  // The last blank goes, so the result compares equal to the literals below. An empty input stays
  // empty, as pop_back on an empty string is undefined.
  if (!out.empty())
    out.pop_back();
  return out;
}

// The last byte holds the exponent plus 0x80, for a mantissa from 0.5 up to 1. The byte before it
// starts with the sign bit, which takes the place of the mantissa's leading 1. So 3 is 0.75 * 2^2:
// exponent 82, mantissa bits 11, and without the leading one 40 is left. For -2 the same byte
// holds just the sign, 80. For 16777219 half the value is 8388609.5, which rounds to 8388610 and
// leaves 02 in the lowest byte.
TEST(QwkFormat, MbfSingles) {
  struct Case {
    int32_t n;
    const char* bytes;
  } cases[] = {
      {0, "00 00 00 00"},
      {1, "00 00 00 81"},
      {2, "00 00 00 82"}, // the first header
      {3, "00 00 40 82"},
      {5, "00 00 20 83"},
      {128, "00 00 00 88"},
      {-2, "00 00 80 82"},
      {1000000, "00 24 74 94"},
      {16777219, "02 00 00 99"}, // 25 bits: rounded to the 24 an MBF single holds
  };
  for (const Case& c : cases) {
    // The expected strings list the bytes in the order they are stored, lowest mantissa byte
    // first, so a swapped byte order fails here too.
    const auto b = LongToMbfSingle(c.n);
    EXPECT_EQ(Hex(std::string(b.begin(), b.end())), c.bytes) << c.n;
  }
}

// Each line is followed by one E3 byte, and the whole is filled with blanks to a multiple of 128.
// The cases sit on both sides of a block's edge, since the block count in a message header and the
// positions in the index depend on this size.
TEST(QwkFormat, TextBlocksAndIndexNames) {
  // "a", an empty line and "b": 5 bytes, one block.
  std::string one = QwkTextBlocks({"a", "", "b"});
  // The size is asserted first because the substr and search below look into this block.
  ASSERT_EQ(one.size(), 128u);
  EXPECT_EQ(one.substr(0, 5), "a\xE3\xE3"
                              "b\xE3");
  // Searching from byte 5 for anything but a blank and finding nothing shows that the other 123
  // bytes are padding.
  EXPECT_EQ(one.find_first_not_of(' ', 5), std::string::npos);
  // No lines: one block of blanks.
  EXPECT_EQ(QwkTextBlocks({}), std::string(128, ' '));
  // Exactly 128 bytes fill one block without padding; one more makes two.
  EXPECT_EQ(QwkTextBlocks({std::string(127, 'x')}).size(), 128u);
  // 128 characters and their line end are 129 bytes, so the last byte opens a second block, which
  // is then filled up.
  EXPECT_EQ(QwkTextBlocks({std::string(128, 'x')}).size(), 256u);
  // Three digits are the least width, not a limit: 5 gets two zeros in front, while 1234 keeps its
  // four digits.
  struct Case {
    int32_t conf;
    const char* name;
  } names[] = {{5, "005.ndx"}, {42, "042.ndx"}, {123, "123.ndx"}, {1234, "1234.ndx"}};
  for (const Case& c : names)
    EXPECT_EQ(QwkNdxName(c.conf), c.name);
}

// Characters are dropped before the name is cut to 8. The second name shows it: its first eight
// characters hold just four letters, yet the id has eight. The reply form drops more characters
// than the packet form, so one board name can give two different ids.
TEST(QwkFormat, SystemIds) {
  struct Case {
    const char* bbs;
    bool reply;
    const char* id;
  } cases[] = {
      {"Veltrin Sample BBS", false, "VELTRINS"},
      {"a#b$c*d,e.f/g?h", false, "ABCDEFGH"},
      {"a+b=c|d\\e", false, "A+B=C|D\\"}, // kept by the packet, cut to 8
      {"a+b=c|d\\e", true, "ABCDE"},
  };
  for (const Case& c : cases) {
    // The id is built from the global board name, so it is set anew for each case.
    MainConfig.BBSNAME = c.bbs;
    EXPECT_EQ(QwkSystemId(c.reply), c.id) << c.bbs;
  }
}

// Exact halves go to the even neighbour: 41/2 is 20.5 and gives 20, 43/2 is 21.5 and gives 22, 1/2
// gives 0. Other fractions go to the nearest number, as 61/3 to 20 and 62/3 to 21. In the last
// case the divisor goes in twice with 1 left over, and doubling the dividend to look for a half
// would wrap.
TEST(QwkFormat, RatioRoundsHalfToEven) {
  struct Case {
    uint64_t u, p, r;
  } cases[] = {
      {20, 1, 20}, {41, 2, 20},
      {43, 2, 22}, {61, 3, 20},
      {62, 3, 21}, {1, 2, 0},
      {3, 2, 2},   {UINT64_MAX, UINT64_MAX / 2, 2}, // no overflow in the halves
  };
  for (const Case& c : cases)
    EXPECT_EQ(QwkRatio(c.u, c.p), c.r) << c.u << "/" << c.p;
}

// A reply file: block 1, then per reply a header and its text blocks.
std::string ReplyHeader(char status, const std::string& conf, const std::string& to,
                        const std::string& subject, const std::string& blocks) {
  // The header starts as 128 blanks and each field is laid over them at its fixed offset. As every
  // replace puts in as many bytes as it takes out, the length stays 128, provided the arguments
  // fit their fields.
  std::string h(128, ' ');
  h[0] = status;
  // In a reply these characters carry the conference number, where a message in a downloaded
  // packet has its running number.
  h.replace(1, conf.size(), conf);
  h.replace(8, 8, "12-16-26");
  h.replace(16, 5, "10:00");
  h.replace(21, to.size(), to);
  h.replace(46, 7, "Someone");
  h.replace(71, subject.size(), subject);
  // The count includes the header's own block, so a reply with one block of text says "2".
  h.replace(116, blocks.size(), blocks);
  h[122] = '\xE1';
  return h;
}
// Rounds the length up to the next multiple of 128: 9 bytes become 128, 128 stay as they are, and
// an empty string stays empty.
std::string Pad(std::string s) {
  s.resize((s.size() + 127) / 128 * 128, ' ');
  return s;
}

// Three replies in one file check that the parser finds each next header by the block count of the
// one before. A wrong step would read text as a header, and the later conference numbers would not
// match.
TEST(QwkReplies, ReplyFileBytes) {
  const std::string first = Pad("VELTRINS");
  // The blanks after "Hello" are there to be trimmed, and the two line ends in a row must come
  // back as an empty line. The padding after the last line end must not become a fourth line.
  const std::string text1 = Pad("Hello  \xE3\xE3Second\xE3");
  const std::string long_line = std::string(300, 'L') + "\xE3";
  // 301 bytes with the line end and 16 bytes of tail make 317, padded to 384. That is three
  // blocks, hence the count "4" with the header.
  const std::string text2 = Pad(long_line + "tail without end");
  std::string file = first + ReplyHeader(' ', "1", "All", "Re: hello", "2") + text1 +
                     ReplyHeader('*', "12", "Ann Caller", "Private", "4") + text2 +
                     ReplyHeader('+', "3", "Bob", "Short", "9") + Pad("cut\xE3");
  const auto r = ParseQwkReplies(file);
  // An assert, as the checks below index the vector.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].Conference, 1);
  EXPECT_EQ(r[0].ToName, "All");
  EXPECT_EQ(r[0].Subject, "Re: hello");
  EXPECT_FALSE(r[0].Private());
  EXPECT_EQ(r[0].Lines, (std::vector<std::string>{"Hello", "", "Second"}));
  EXPECT_EQ(r[1].Conference, 12);
  EXPECT_TRUE(r[1].Private());
  // A line longer than a stored one goes on in the next; text after the
  // last line end that is not padding is kept.
  ASSERT_EQ(r[1].Lines.size(), 3u);
  // The 300 characters are split at 255, which leaves 45 for the next entry. Nothing of the line
  // is lost.
  EXPECT_EQ(r[1].Lines[0], std::string(255, 'L'));
  EXPECT_EQ(r[1].Lines[1], std::string(45, 'L'));
  EXPECT_EQ(r[1].Lines[2], "tail without end");
  // A block count beyond the end of the file takes what is there.
  EXPECT_TRUE(r[2].Private());
  EXPECT_EQ(r[2].Lines, (std::vector<std::string>{"cut"}));

  // Damaged input must end the parse or go on with the next block, and must not read past the
  // data. A block count of 0 still moves on by the header's block, otherwise the same header would
  // be met again and again.
  struct Case {
    const char* what;
    std::string bytes;
    size_t replies;
  } cases[] = {
      {"only block 1", first, 0},
      {"a header cut short", first + std::string(100, ' '), 0},
      {"block count 0: the next block is a header",
       first + ReplyHeader(' ', "1", "A", "S", "0") + ReplyHeader(' ', "2", "B", "T", "1"), 2},
      {"numbers that are none", first + ReplyHeader(' ', "x", "A", "S", "zz"), 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ParseQwkReplies(c.bytes).size(), c.replies) << c.what;
  // A conference that is not a number becomes 0. StoreQwkReply answers NoSuchArea for 0, so such a
  // reply does not land in some area by chance.
  EXPECT_EQ(ParseQwkReplies(first + ReplyHeader(' ', "x", "A", "S", "zz"))[0].Conference, 0);
}

TEST(QwkReplies, TheReplyFileNamedAfterTheSystemIsReadFirst) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> files;
    const char* read; // "" for none
  } cases[] = {
      {"the system's own beside others", {{"AAAA.MSG", "a"}, {"veltrins.msg", "v"}}, "v"},
      {"none of the system: the first by name", {{"ZED.MSG", "z"}, {"BEE.MSG", "b"}}, "b"},
      {"no reply file", {{"README.TXT", "t"}}, ""},
  };
  for (const Case& c : cases) {
    veltest::TempDir dir;
    for (const auto& [name, bytes] : c.files)
      dir.write(name, bytes);
    // A fresh string for each case: with no reply file the call returns false and the string has
    // to be empty still.
    std::string bytes;
    EXPECT_EQ(ReadQwkReplyFile(dir.path().string() + "/", "VELTRINS", bytes), *c.read != '\0')
        << c.what;
    EXPECT_EQ(bytes, c.read) << c.what;
  }
}

// The caller's section is taken out where it stood and the new one is put at the end, with the
// others keeping their order. Line ends come out as a single LF although the text read has CR LF.
// The negative key of the second caller must stay as it is.
TEST(QwkSelectionFile, SectionsOfOtherCallersStay) {
  const std::string text = "#AAAA0001\r\n1\r\n2\r\n#BBBB0002\r\n-3\r\n4\r\n#CCCC0003\r\n5\r\n";
  EXPECT_EQ(ReplaceQwkSection(text, "#BBBB0002", {"7", "8"}),
            "#AAAA0001\n1\n2\n#CCCC0003\n5\n#BBBB0002\n7\n8\n");
  // The first section, its follower's header and keys unchanged.
  EXPECT_EQ(ReplaceQwkSection(text, "#AAAA0001", {"9"}),
            "#BBBB0002\n-3\n4\n#CCCC0003\n5\n#AAAA0001\n9\n");
  // Emptied: the section goes.
  EXPECT_EQ(ReplaceQwkSection(text, "#CCCC0003", {}), "#AAAA0001\n1\n2\n#BBBB0002\n-3\n4\n");
  // With no text to start from, the result is just the new section.
  EXPECT_EQ(ReplaceQwkSection("", "#AAAA0001", {"1"}), "#AAAA0001\n1\n");
}

// The selection, its changed flag and the choice list are globals shared by the functions under
// test. The fixture resets them, and points the paths at a directory of its own, so that no test
// sees what another one selected.
class QwkSelectionTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(dir_.file("flags"));
    MainConfig.PATH = dir_.path().string() + "/";
    MainConfig.FlagsDir = dir_.file("flags") + "/";
    CurrentUser = TUserRec{};
    QwkSelection.Done();
    QwkSelectionChanged = false;
    // The second argument is how many entries of the list can be reached by number. Here it is all
    // eight; NumbersAndRanges lowers it later.
    SetQwkChoiceList({"One", "Two", "Three", "Four", "Five", "Six", "Seven", "Eight"}, 8);
  }
  // Asks for each name in the list's order, so the result does not depend on the order in which
  // areas were selected. A lookup needs a place for the position, which is of no interest here.
  std::vector<std::string> Selected() {
    std::vector<std::string> out;
    for (const char* n : {"One", "Two", "Three", "Four", "Five", "Six", "Seven", "Eight"}) {
      int32_t pos = 0;
      if (FindQwkArea(n, pos))
        out.push_back(n);
    }
    return out;
  }
  // PATH, FLAGSDIR and the areas' BASEPATHs are fields of 80 characters.
  veltest::TempDir dir_{veltest::TempDir::ShortPath{}};
};

// A number flips its area rather than selecting it. In "1,1-2" the first 1 selects area 1, then
// the range flips 1 off and 2 on, which leaves "Two". A range whose end lies below its start is
// empty, as in "4-2", and one that runs past the list stops at its last entry, as in "7-100".
TEST_F(QwkSelectionTest, NumbersAndRanges) {
  using V = std::vector<std::string>;
  struct Case {
    const char* answer;
    V selected;
  } cases[] = {
      {"2-4,7", {"Two", "Three", "Four", "Seven"}},
      {"4-2", {}},
      {"0 x 9 99999999999", {}}, // zero, not numbers, beyond the list
      {"3 3", {}},               // twice: as it was
      {"1,1-2", {"Two"}},
      {"", {}},
      {"5-", {}},             // b is 0
      {"-2", {"One", "Two"}}, // a is 0, and 0 is no area
      {"7-100", {"Seven", "Eight"}},
  };
  for (const Case& c : cases) {
    // As answers flip what is there, a selection left from the case before would turn the result
    // round.
    QwkSelection.Done();
    ParseQwkAreaList(c.answer);
    EXPECT_EQ(Selected(), c.selected) << c.answer;
  }
  // Deselecting one and selecting another in one answer.
  QwkSelection.Done();
  // The second answer works on what the first one left: 1 goes off, 3 comes on and 2 is not
  // touched.
  ParseQwkAreaList("1 2");
  ParseQwkAreaList("1,3");
  EXPECT_EQ(Selected(), (V{"Two", "Three"}));
  EXPECT_TRUE(QwkSelectionChanged);
  // While the list is shown, only the lines shown so far are reached.
  SetQwkChoiceList({"One", "Two", "Three"}, 2);
  QwkSelection.Done();
  ParseQwkAreaList("1-3");
  EXPECT_EQ(Selected(), (V{"One", "Two"}));
}

// Ann's save must leave Bob's section in the shared file, and her load must take up none of his
// keys.
TEST_F(QwkSelectionTest, SavedAndLoadedPerCaller) {
  // A section starts with "#" and the hex form of the CRC-32 of the caller's name, not with the
  // name itself.
  const std::string other = "#" + LongToHex(StrCrc32("Bob Other"));
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before the save below reads it.
  std::ofstream(QwkSelectionFile()) << other << "\r\n111\r\n-222\r\n";
  CurrentUser.Name = "Ann Caller";
  ParseQwkAreaList("1 3");
  SaveQwkSelection();
  // Saving clears the flag, which is what the later save without changes relies on.
  EXPECT_FALSE(QwkSelectionChanged);
  // The selection in memory is emptied first, so that what Selected() finds afterwards can only
  // have come from the file.
  QwkSelection.Done();
  LoadQwkSelection();
  EXPECT_EQ(Selected(), (std::vector<std::string>{"One", "Three"}));
  const std::string text = veltest::TempDir::read(QwkSelectionFile());
  // Bob's section still stands first with both keys; its CR LF line ends have become LF.
  EXPECT_EQ(text.rfind(other + "\n111\n-222\n", 0), 0u) << text;
  EXPECT_NE(text.find("#" + LongToHex(StrCrc32("Ann Caller")) + "\n" + QwkAreaKey("One") + "\n" +
                      QwkAreaKey("Three") + "\n"),
            std::string::npos)
      << text;
  // Nothing changed: the file is not written.
  fs::remove(QwkSelectionFile());
  // The file was just removed, so if this call wrote anything, the file would be there again.
  SaveQwkSelection();
  EXPECT_FALSE(fs::exists(QwkSelectionFile()));
  // No temporary copy is left, and the lock is gone.
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename().string().find("tmp"), std::string::npos);
  // This is the lock file in the flags directory; if it stayed behind, a later save might find the
  // selection locked.
  EXPECT_FALSE(fs::exists(dir_.file("flags/qwkfile.vbf")));
}

// Areas of all four formats; the caller selects some of them.
class QwkPacketTest : public ::testing::Test {
protected:
  // Builds a small board with six areas. Their order in the control file gives the numbers used
  // throughout: 1 Jam, 2 Squish, 3 Hidden, 4 Fido, 5 Hudson, 6 Not chosen. A conference number in
  // a packet or a reply is this same number, so adding an area in the middle would shift the
  // expected values below.
  void SetUp() override {
    root_ = dir_.path().string() + "/";
    for (const char* d : {"flags", "msgbase/fido", "msgbase/hudson", "work"})
      fs::create_directories(root_ + d);
    MainConfig.PATH = root_;
    MainConfig.FlagsDir = root_ + "flags/";
    MainConfig.DOORINFODIR = root_ + "work/";
    MainConfig.BBSNAME = "Test Board";
    MainConfig.SYSOP = "Sam Sysop";
    MainConfig.SYSTEM_LOCATION = "Springfield";
    MainConfig.QWK_ADD = "";
    std::string ctl;
    auto area = [&](const char* name, const char* type, const std::string& path, int show,
                    const char* extra = "") {
      // The length of the text so far serves as the section's name. It grows with each area, so no
      // two sections share a name; the first one is [A0].
      ctl += "[A" + std::to_string(ctl.size()) + std::string("]\nNAME \"") + name +
             "\"\nBASETYPE " + type + "\nBASEPATH " + path +
             "\nUSEADDRESS 2:5020/9999\nORIGIN \"o\"\nREAD_SECURITY 10\nWRITE_SECURITY 10\n"
             "SYSOP_SECURITY 100\nSHOW_SECURITY " +
             std::to_string(show) + "\n" + extra + "\n";
    };
    area("Jam area", "JAM", root_ + "msgbase/jam", 10);
    area("Squish area", "SQUISH", root_ + "msgbase/squish", 10);
    // The caller has security 10 and this area is shown from 200 on. It is also put into the
    // selection below, so only the check of access can keep it out of a packet.
    area("Hidden", "JAM", root_ + "msgbase/hidden", 200);
    area("Fido area", "FIDO", root_ + "msgbase/fido", 10);
    area("Hudson area", "HUDSON", root_ + "msgbase/hudson", 10, "BOARDNUM 3");
    area("Not chosen", "JAM", root_ + "msgbase/other", 10);
    MainConfig.MSGAREAS_FILE = dir_.write("msgareas.ctl", ctl);
    // Closed before the new control file is used, so that area definitions cached by an earlier
    // test are not taken for these.
    CloseMsgAreaCache();
    CurrentUser = TUserRec{};
    CurrentUser.Name = "Ann Caller";
    CurrentUser.Security = 10;
    // A real user number is needed for last-read numbers to be kept; WhereTheScanStarts uses -1
    // for a caller without one.
    CurrentUser.UserNumber = 7;
    QwkSelection.Done();
    // "Not chosen" is missing on purpose: the caller could read it, but it must stay out because
    // it was not selected.
    for (const char* n : {"Jam area", "Squish area", "Hidden", "Fido area", "Hudson area"})
      CollectionInsertString(QwkSelection, QwkAreaKey(n));
  }
  void TearDown() override { CloseMsgAreaCache(); }

  // Stores messages into area n (its record), returns their numbers.
  std::vector<int32_t> Store(int32_t n, const std::vector<veltest::TestMsg>& msgs) {
    std::vector<int32_t> numbers;
    TMsgAreaRec rec{};
    EXPECT_TRUE(OpenMsgAreaCache());
    EXPECT_TRUE(ReadMsgAreaRec(rec, n));
    CloseMsgAreaCache();
    // OpenAreaBase takes no area but works on this global record, and the open base is then
    // reached through CurMsgBase. So the record has to be set before the open, and the base closed
    // before another area is used.
    CurrentMsgArea = rec;
    EXPECT_TRUE(OpenAreaBase(false, true));
    for (const auto& m : msgs) {
      EXPECT_EQ(veltest::StoreMsg(*CurMsgBase, m), 0);
      // A new message gets the highest number in its base, so asking right after each store gives
      // the number of that message.
      numbers.push_back(CurMsgBase->GetHighestNumber());
    }
    CloseAreaBase();
    return numbers;
  }
  // Returns -1 if the base cannot be opened, which sets that apart from 0, the answer when no
  // last-read number is stored.
  int32_t LastRead(int32_t n) {
    TMsgAreaRec rec{};
    OpenMsgAreaCache();
    ReadMsgAreaRec(rec, n);
    CloseMsgAreaCache();
    CurrentMsgArea = rec;
    if (!OpenAreaBase(false, true))
      return -1;
    const int32_t v = CurMsgBase->GetLastReadNum(LastReadKey());
    CloseAreaBase();
    return v;
  }
  void SetLastRead(int32_t n, int32_t value) {
    TMsgAreaRec rec{};
    OpenMsgAreaCache();
    ReadMsgAreaRec(rec, n);
    CloseMsgAreaCache();
    CurrentMsgArea = rec;
    // A failed assert leaves just this helper; the calling test goes on with the failure recorded.
    ASSERT_TRUE(OpenAreaBase(false, true));
    CurMsgBase->SetLastReadNum(LastReadKey(), value);
    CloseAreaBase();
  }
  // The sender is never the test's caller, so access to a private message rests on the recipient's
  // name alone.
  static veltest::TestMsg Msg(const std::string& subject, std::vector<std::string> lines,
                              const std::string& to = "All", bool priv = false) {
    veltest::TestMsg m;
    m.from = "Writer";
    m.to = to;
    m.subject = subject;
    m.lines = std::move(lines);
    m.is_private = priv;
    return m;
  }
  std::string Work() const { return root_ + "work/"; }
  std::string Read(const std::string& name) const { return veltest::TempDir::read(Work() + name); }

  // The board's control values and BASEPATHs are fields of 80 characters.
  veltest::TempDir dir_{veltest::TempDir::ShortPath{}};
  std::string root_;
};

// Follows one packet from the scan to the stored last-read numbers, then a second scan that finds
// nothing. The byte checks need the exact texts stored here, since their lengths decide in which
// block each header lies.
TEST_F(QwkPacketTest, MessagesAndIndexesOfTheSelectedAreas) {
  // "Secret" is private and for somebody else, so it is left out. "For Ann" is private too but
  // goes in, although the name is written in lower case: names are compared without regard to
  // case.
  Store(1,
        {Msg("First", {"a", "", "b"}), Msg("Kludges", {"\x01MSGID: 1:2/3 4", "x\xE3y   ", "end"}),
         Msg("Secret", {"not for Ann"}, "Bob", true),
         Msg("For Ann", {"yours"}, "ann caller", true)});
  Store(2, {Msg("Squish one", {std::string(79, 'q'), std::string(47, 'r')})});
  Store(3, {Msg("Hidden one", {"never"})});
  Store(4, {Msg("Fido one", {"f"})});
  Store(5, {Msg("Hudson one", {"h"})});
  Store(6, {Msg("Not chosen", {"n"})});
  std::vector<TQwkLastRead> lr;
  // The result tells three outcomes apart in these tests: 1 for a packet written, 2 for nothing
  // new, 0 for a scan that was aborted or failed.
  ASSERT_EQ(WriteQwkMessages(Work(), lr), 1);
  const std::string dat = Read("messages.dat");
  ASSERT_EQ(dat.size() % 128, 0u);
  EXPECT_EQ(dat.rfind(std::string("Produced by ") + VersionBanner, 0), 0u);
  // Headers in packet order: block, subject, conference, block count.
  struct Want {
    size_t block;
    const char* subject;
    int conf;
    const char* count;
    char status;
  } want[] = {
      {2, "First", 1, "2", ' '},     {4, "Kludges", 1, "2", ' '},
      {6, "For Ann", 1, "2", '+'},   {8, "Squish one", 2, "2", ' '},
      {10, "Fido one", 4, "2", ' '}, {12, "Hudson one", 5, "2", ' '},
  };
  // Block 1 names the producer, then each of the six messages takes one header and one text block:
  // 1 + 6 * 2 = 13. This also shows that neither the hidden nor the unselected area added
  // anything.
  ASSERT_EQ(dat.size(), 13u * 128) << dat;
  for (size_t i = 0; i < std::size(want); ++i) {
    // Block numbers count from 1, so the header in block 2 starts at byte 128.
    const std::string h = dat.substr((want[i].block - 1) * 128, 128);
    EXPECT_EQ(h[0], want[i].status) << want[i].subject;
    // The number runs through the packet across areas and is not the one in the base: "For Ann" is
    // message 4 in its base but 3 here, as "Secret" was passed over.
    EXPECT_EQ(h.substr(1, 7), (std::to_string(i + 1) + "       ").substr(0, 7));
    EXPECT_EQ(h.substr(71, 25), (want[i].subject + std::string(25, ' ')).substr(0, 25));
    EXPECT_EQ(h.substr(116, 6), (want[i].count + std::string(5, ' ')));
    EXPECT_EQ(static_cast<uint8_t>(h[122]), 0xE1);
    // The conference is stored in two bytes, the low one first.
    EXPECT_EQ(static_cast<uint8_t>(h[123]) | static_cast<uint8_t>(h[124]) << 8, want[i].conf);
    EXPECT_EQ(h.substr(108, 8), "0       ");
  }
  EXPECT_EQ(dat.substr(128 * 2, 5), "a\xE3\xE3"
                                    "b\xE3");
  // Control lines left out, E3 in a line written as "y", trailing blanks gone.
  EXPECT_EQ(dat.substr(128 * 4, 10), "xyy\xE3"
                                     "end\xE3  ");
  // Two lines and their line ends fill one block exactly.
  EXPECT_EQ(dat.substr(128 * 8, 128),
            std::string(79, 'q') + "\xE3" + std::string(47, 'r') + "\xE3");
  // Each record has five bytes: the block number of the header as an MBF single, then the
  // conference. The headers in blocks 2, 4 and 6 give 00 00 00 82, 00 00 00 83 and 00 00 40 83,
  // each followed by 01.
  EXPECT_EQ(Hex(Read("001.ndx")), "00 00 00 82 01 00 00 00 83 01 00 00 40 83 01");
  EXPECT_EQ(Hex(Read("002.ndx")), "00 00 00 84 02");
  EXPECT_TRUE(fs::exists(Work() + "004.ndx"));
  EXPECT_TRUE(fs::exists(Work() + "005.ndx"));
  for (const char* none : {"003.ndx", "006.ndx"})
    EXPECT_FALSE(fs::exists(Work() + none)) << none;
  // The last-read numbers wait for the packet to be sent.
  EXPECT_EQ(LastRead(1), 0);
  // One entry for each area that gave messages to the packet.
  ASSERT_EQ(lr.size(), 4u);
  StoreQwkLastReads(lr);
  // Just four numbers are kept for the packet, yet this base has moved to its last message, so
  // "Secret" will not be looked at again.
  EXPECT_EQ(LastRead(1), 4);
  // The next packet has nothing new.
  std::vector<TQwkLastRead> again;
  EXPECT_EQ(WriteQwkMessages(Work(), again), 2);
  // The first packet's file was in this same directory, so a scan that finds nothing must also
  // clear away what an earlier one left.
  EXPECT_FALSE(fs::exists(Work() + "messages.dat"));

  WriteQwkControlDat("TESTBOAR", Work() + "control.dat");
  EXPECT_EQ(
      Read("control.dat")
          .rfind("Test Board\r\nSpringfield\r\nXXX-XXX\r\nSam Sysop, Sysop\r\n0000, TESTBOAR\r\n",
                 0),
      0u);
  const std::string control = Read("control.dat");
  // The number before the list is one less than the count of conferences: 3 for the four that
  // follow. Hidden and unselected areas are not listed, and the others keep their own numbers, so
  // there is a gap at 3.
  EXPECT_NE(control.find("\r\nAnn Caller\r\n\r\n0\r\n0\r\n3\r\n1\r\nJam area\r\n2\r\nSquish "
                         "area\r\n4\r\nFido area\r\n5\r\nHudson area\r\n"),
            std::string::npos)
      << control;
  WriteQwkDoorId(Work() + "door.id");
  const std::string door = Read("door.id");
  EXPECT_EQ(door.rfind("DOOR = Veltrin QWK module\r\nVERSION = ", 0), 0u);
  EXPECT_EQ(door.find("CONTROL"), std::string::npos) << door;
}

// The cases run in order on one base, and the third deletes message 2. That is why the last one
// expects three messages where the first had four.
TEST_F(QwkPacketTest, WhereTheScanStarts) {
  const auto n = Store(1, {Msg("1", {"a"}), Msg("2", {"b"}), Msg("3", {"c"}), Msg("4", {"d"})});
  struct Case {
    const char* what;
    int32_t user_number;
    int32_t last_read; // -1: the second message, deleted
    const char* first_subject;
    int32_t count;
  } cases[] = {
      {"no last-read number: from the first", 7, 0, "1", 4},
      {"after the last read", 7, 2, "3", 2},
      {"the last read deleted: the one after it", 7, -1, "3", 2},
      {"no user number: from the first", -1, 0, "1", 3},
  };
  for (const Case& c : cases) {
    CurrentUser.UserNumber = c.user_number;
    if (c.last_read == -1) {
      TMsgAreaRec rec{};
      OpenMsgAreaCache();
      ReadMsgAreaRec(rec, 1);
      CloseMsgAreaCache();
      CurrentMsgArea = rec;
      ASSERT_TRUE(OpenAreaBase(false, true));
      // The deletion works on the message the base stands at, so the seek must come first and must
      // succeed.
      ASSERT_TRUE(MsgSeekAtOrAfter(*CurMsgBase, n[1]));
      CurMsgBase->DeleteCurrentMsg(false);
      CloseAreaBase();
      // Sets the last-read number to the message just deleted. The base is closed by then, since
      // SetLastRead opens it again itself.
      SetLastRead(1, n[1]);
    } else if (c.user_number >= 0) {
      SetLastRead(1, c.last_read);
    }
    // The list is never stored here, so a scan does not move the starting point of the next case.
    std::vector<TQwkLastRead> lr;
    ASSERT_EQ(WriteQwkMessages(Work(), lr), 1) << c.what;
    const std::string dat = Read("messages.dat");
    // Block 2 is the first header and its subject starts at byte 71. The subjects are single
    // digits, so one character tells which message came first.
    EXPECT_EQ(dat.substr(128 + 71, 1), c.first_subject) << c.what;
    EXPECT_EQ(Read("001.ndx").size(), 5u * c.count) << c.what;
    // Without a user number nothing is stored for later.
    EXPECT_EQ(lr.empty(), c.user_number < 0) << c.what;
  }
}

// A caller's abort, a disk that fills or a "messages.dat" that cannot be
// made leave no packet file behind and no last-read number to store; only
// the full disk is logged (text 237).
TEST_F(QwkPacketTest, AnAbortOrAFullDiskLeavesNoPacket) {
  // Two areas with messages are needed: the abort is to come after one has been written, when
  // there is already something to clean up.
  Store(1, {Msg("One", {"a"}), Msg("Two", {"b"})});
  Store(2, {Msg("Three", {"c"})});
  MsgFileTexts.Done();
  // Each text is "T" and its number, so a logged line shows which text was used.
  for (int i = 1; i <= 400; ++i)
    CollectionInsertString(MsgFileTexts, "T" + std::to_string(i));
  std::vector<std::string> log;
  // The hook holds a reference to the local log, so it has to be replaced before the test ends;
  // otherwise later log lines would go to a vector that is gone.
  LogViewHook = [&](const std::string& line) { log.push_back(line); };
  enum { kAbort, kFull, kUncreatable };
  for (const int how : {kAbort, kFull, kUncreatable}) {
    SCOPED_TRACE(how == kAbort  ? "an abort after the first area"
                 : how == kFull ? "a full disk"
                                : "no messages.dat");
    log.clear();
    int looks = 0;
    // The first look lets the scan go on and the second one aborts it. In the other two cases the
    // hook keeps answering no, so only the file can make them fail.
    HookTable.HookCheckAbort = [&] { return how == kAbort && ++looks > 1; };
    if (how == kFull)
      fs::create_symlink("/dev/full", Work() + "messages.dat");
    // A directory already bears the file's name, so opening it for writing fails whatever rights
    // the test runs with.
    if (how == kUncreatable)
      fs::create_directory(Work() + "messages.dat");
    std::vector<TQwkLastRead> lr;
    EXPECT_EQ(WriteQwkMessages(Work(), lr), 0);
    EXPECT_TRUE(lr.empty());
    // The test takes away its own directory before it looks for leftovers. The link to /dev/full
    // is not removed here, as the call itself has to do that.
    if (how == kUncreatable)
      fs::remove(Work() + "messages.dat");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(Work()))
      left.push_back(e.path().filename().string());
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(left.empty()) << left.front();
    size_t told = 0;
    for (const std::string& line : log)
      told += line.find("T237") != std::string::npos;
    EXPECT_EQ(told, how == kFull ? 1u : 0u);
  }
  HookTable.HookCheckAbort.Reset();
  LogViewHook = [](const std::string&) {};
  MsgFileTexts.Done();
  // Nothing was moved: the next packet has every message.
  std::vector<TQwkLastRead> lr;
  ASSERT_EQ(WriteQwkMessages(Work(), lr), 1);
  // Three messages of two blocks each and the first block make 7, so nothing was skipped after the
  // three failed attempts.
  EXPECT_EQ(Read("messages.dat").size(), 7u * 128);
}

// Stores replies one by one and then reads the bases back, so that both the result returned and
// what really reached an area are checked.
TEST_F(QwkPacketTest, RepliesAreStoredOnlyWhereTheCallerMayWrite) {
  const std::string work = MakeQwkPrivateDir(root_ + "work", "w");
  ASSERT_FALSE(work.empty());
  struct Case {
    const char* what;
    int32_t conf;
    char status;
    TQwkStoreResult result;
  } cases[] = {
      {"public reply", 1, ' ', TQwkStoreResult::Stored},
      {"private reply", 2, '*', TQwkStoreResult::Stored},
      {"private, other mark", 1, '+', TQwkStoreResult::Stored},
      {"not shown to the caller", 3, ' ', TQwkStoreResult::NoAccess},
      {"no such area", 99, ' ', TQwkStoreResult::NoSuchArea},
      {"area 0", 0, ' ', TQwkStoreResult::NoSuchArea},
  };
  for (const Case& c : cases) {
    TQwkReply r;
    r.Conference = c.conf;
    r.Status = c.status;
    r.ToName = "Writer";
    r.Subject = c.what;
    // The line repeats the subject, which lets the loop below match each stored text to its own
    // header.
    r.Lines = {"Line of " + std::string(c.what)};
    EXPECT_EQ(StoreQwkReply(r, work), c.result) << c.what;
    // The text passes through a work file, which has to be gone after a refusal as well as after a
    // store.
    EXPECT_FALSE(fs::exists(work + "msgtext.vel")) << c.what;
  }
  // What the bases hold: the caller as sender, the text, private kept.
  struct Stored {
    int32_t area;
    std::string subject;
    bool priv;
  };
  std::vector<Stored> seen;
  // Area 3 is visited too, though its reply was refused. If its base cannot be opened there is
  // nothing to read; if it can, any message in it would spoil the count of three below.
  for (int32_t a : {1, 2, 3}) {
    TMsgAreaRec rec{};
    OpenMsgAreaCache();
    ReadMsgAreaRec(rec, a);
    CloseMsgAreaCache();
    CurrentMsgArea = rec;
    if (!OpenAreaBase(false, false))
      continue;
    for (bool ok = MsgSeekAtOrAfter(*CurMsgBase, 1); ok && CurMsgBase->SeekSucceeded();
         CurMsgBase->SeekNextMsg()) {
      CurMsgBase->ReadMsgHeader();
      EXPECT_EQ(CurMsgBase->GetSender(), "Ann Caller");
      const auto lines = veltest::AllLines(*CurMsgBase);
      EXPECT_NE(std::find(lines.begin(), lines.end(), "Line of " + CurMsgBase->GetSubject()),
                lines.end());
      seen.push_back({a, CurMsgBase->GetSubject(), CurMsgBase->GetPrivateFlag()});
    }
    CloseAreaBase();
  }
  // Two from area 1 and one from area 2, in the order they were stored. Both marks, "*" and "+",
  // must have come out as private.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].subject, "public reply");
  EXPECT_FALSE(seen[0].priv);
  EXPECT_EQ(seen[1].subject, "private, other mark");
  EXPECT_TRUE(seen[1].priv);
  EXPECT_EQ(seen[2].area, 2);
  EXPECT_TRUE(seen[2].priv);
  // A planted link where the work file goes is never written through.
  const std::string victim = dir_.write("victim.txt", "keep");
  fs::create_symlink(victim, work + "msgtext.vel");
  TQwkReply r;
  r.Conference = 1;
  r.Lines = {"overwrite"};
  // The store fails instead of following the link, and the file it points to keeps its text.
  EXPECT_EQ(StoreQwkReply(r, work), TQwkStoreResult::NotSaved);
  EXPECT_EQ(veltest::TempDir::read(victim), "keep");
  // Removing the directory takes the link with it but not the file the link points to.
  RemoveQwkPrivateDir(work);
  EXPECT_FALSE(fs::exists(work));
  EXPECT_TRUE(fs::exists(victim));
}

// Blanks pack far better than 20:1, while one byte does not, so the two archives lie well on
// either side of the limit set below.
TEST(QwkMailBomb, RatioOfARealArchive) {
  if (std::system("command -v zip >/dev/null") != 0)
    VELTRIN_SKIP_WITHOUT_PEER("zip is missing");
  veltest::TempDir dir;
  CreateArchiveViewers();
  std::vector<std::string> log;
  LogViewHook = [&](const std::string& line) { log.push_back(line); };
  dir.write("big.msg", std::string(200000, ' '));
  dir.write("small.msg", "x");
  const std::string cd = "cd '" + dir.path().string() + "' && zip -q -9 ";
  ASSERT_EQ(std::system((cd + "bomb.rep big.msg").c_str()), 0);
  ASSERT_EQ(std::system((cd + "fine.rep small.msg").c_str()), 0);
  MainConfig.QWK_RATIO = 20;
  EXPECT_TRUE(CheckMailBomb(dir.file("bomb.rep")));
  // The packed size depends on the zip in use, so the search stops at the slash after the unpacked
  // size.
  bool ratio = false, bomb = false;
  for (const auto& l : log) {
    ratio |= l.find("Un-/Compressed size: 200000/") != std::string::npos;
    bomb |= l.find("Mailbomb detected!") != std::string::npos;
  }
  EXPECT_TRUE(ratio && bomb);
  log.clear();
  EXPECT_FALSE(CheckMailBomb(dir.file("fine.rep")));
  // A file that is no archive gives no sizes to compare, so it is not refused as a bomb, and no
  // such line is logged.
  EXPECT_FALSE(CheckMailBomb(dir.write("plain.rep", "not an archive")));
  for (const auto& l : log)
    EXPECT_EQ(l.find("Mailbomb"), std::string::npos) << l;
  LogViewHook = [](const std::string&) {};
}

// Real archives made by tests/session/qwk_bombs.py.
std::string MakeBomb(const veltest::TempDir& dir, const std::string& kind) {
  // Returns the path of the archive made, or an empty string if the script failed; the callers
  // assert on that before they use it.
  const std::string path = dir.file(kind + ".rep");
  const std::string cmd = "python3 '" + std::string(VELTRIN_SOURCE_DIR) +
                          "/tests/session/qwk_bombs.py' " + kind + " '" + path + "'";
  return std::system(cmd.c_str()) == 0 ? path : std::string();
}

// 4294969296 divided by 4247574 is about 1011.2, logged as 1011 and far over the limit of 20. With
// a sum wrapped to 2000 the ratio would round to 0 and the packet would pass.
TEST(QwkMailBomb, SizesPastThirtyTwoBitsAndPackedSizeZero) {
  veltest::TempDir dir;
  CreateArchiveViewers();
  std::vector<std::string> log;
  LogViewHook = [&](const std::string& line) { log.push_back(line); };
  MainConfig.QWK_RATIO = 20;
  struct Case {
    const char* kind;
    bool refused;
    const char* ratio_line;
  } cases[] = {
      // Two entries of 2 GiB + 1000 each: their sum wraps in 32 bits to 2000.
      {"sum32", true, "Un-/Compressed size: 4294969296/4247574 (1011:1)"},
      // A stored empty file: nothing to divide by, and nothing unpacked.
      {"empty", false, "Un-/Compressed size: 0/0 (-:1)"},
  };
  for (const Case& c : cases) {
    log.clear();
    const std::string path = MakeBomb(dir, c.kind);
    ASSERT_FALSE(path.empty()) << c.kind;
    EXPECT_EQ(CheckMailBomb(path), c.refused) << c.kind;
    std::string all;
    for (const auto& l : log)
      all += l + "\n";
    EXPECT_NE(all.find(c.ratio_line), std::string::npos) << c.kind << "\n" << all;
  }
  LogViewHook = [](const std::string&) {};
}

// The ratio check goes by the sizes an archive states, so these packets get through it. The limit
// during unpacking has to hold on its own, which is why both steps are run here one after the
// other.
TEST(QwkMailBomb, TheUnpackerStopsAtTheLimitWhateverTheArchiveClaims) {
  if (std::system("command -v unzip >/dev/null") != 0)
    VELTRIN_SKIP_WITHOUT_PEER("unzip is missing");
  veltest::TempDir dir;
  CreateArchiveViewers();
  LogViewHook = [](const std::string&) {};
  MainConfig.QWK_RATIO = 20;
  // All claim about 1:1 (zip64's 4294967295 twice; sizes patched to the
  // packed size).  zip64 and forged hold 50 MiB of zeros in one file, which
  // the limit on one file's size stops; many holds 120 files of 128 KiB,
  // each far under the limit, which only the watch over the whole tree sees.
  for (const std::string kind : {"zip64", "forged", "many"}) {
    const std::string packet = MakeBomb(dir, kind);
    ASSERT_FALSE(packet.empty()) << kind;
    EXPECT_FALSE(CheckMailBomb(packet)) << kind << ": the claims pass the ratio";
    const std::string out = dir.file(kind + "_out");
    fs::create_directories(out);
    // The limit is worked out from the packet's real size on disk, not from anything stated inside
    // it. It must come out below 2 MiB here, so that the contents are sure to go past it.
    const uint64_t limit = QwkUnpackLimit(static_cast<uint64_t>(fs::file_size(packet)));
    ASSERT_LT(limit, uint64_t{2} << 20) << kind;
    bool over = false;
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // unzip writes into the current directory, which belongs to the whole process. It is changed
    // just for the run and set back before the next archive is made.
    ASSERT_EQ(::chdir(out.c_str()), 0);
    // The third argument is the tree being watched. The text file lies outside it, so it does not
    // count against the limit.
    RunQwkArchiver("unzip -o -qq '" + packet + "'", dir.file("unzip.txt"), out, limit, over);
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_TRUE(over) << kind;
    // With many files the tree can only be measured after something was written, so its size is
    // not held to the limit here. What matters is that no single file would have reached it.
    if (kind == "many")
      EXPECT_GT(limit, uint64_t{128} << 10) << "each file is under the limit";
    else
      EXPECT_LE(TreeBytes(out), limit) << kind << ": nothing over the limit was written";
  }
}

// An unpacker that writes many small files, each far under the limit, is
// stopped while it writes, not judged once it is done: it writes three times
// the limit, pauses, then writes the rest of sixteen times the limit.
TEST(QwkMailBomb, AnUnpackerIsStoppedWhileItWritesPastTheLimit) {
  veltest::TempDir dir;
  LogViewHook = [](const std::string&) {};
  // The script writes files of 64 KiB, numbered by the bytes written so far. With a limit of 1 MiB
  // it makes 48 files before the pause and would reach 256 after it. The pause gives the watch
  // time to see the tree over the limit while the process still runs.
  const std::string unpacker = dir.write("unpacker.py", R"(import os, sys, time
out, limit = sys.argv[1], int(sys.argv[2])
written = 0
def fill(upto):
    global written
    while written < upto:
        with open(os.path.join(out, "PART%05d.TXT" % (written >> 16)), "wb") as f:
            f.write(bytes(1 << 16))
        written += 1 << 16
fill(3 * limit)
# Only a watch over the whole tree stops it here; unwatched, it goes on.
time.sleep(10)
fill(16 * limit)
)");
  const std::string out = dir.file("out");
  fs::create_directories(out);
  const uint64_t limit = uint64_t{1} << 20;
  bool over = false;
  RunQwkArchiver("python3 '" + unpacker + "' '" + out + "' " + std::to_string(limit),
                 dir.file("unpack.txt"), out, limit, over);
  EXPECT_TRUE(over);
  // Up to 3 MiB may be there from before the pause. Anything more would mean that the process
  // lived past it, even if the overrun was reported in the end.
  EXPECT_LE(TreeBytes(out), 3 * limit) << "the unpacker ran on after the tree passed the limit";
}

} // namespace
