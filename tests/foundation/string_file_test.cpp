// The sectioned string file reader, the messages file with its three fatal
// outcomes, the msgc compiler, and the messages file the build makes.
#include "foundation/string_file.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/global_state.h"
#include "foundation/helpers/collections.h"
#include "foundation/messages_file.h"
#include "support/tempdir.h"

namespace vel {
namespace {

namespace fs = std::filesystem;

// Builds the bytes of a sectioned string file.
struct ResFile {
  std::string bytes;
  // Writes a length byte and then the characters, so "p1" becomes 02 70 31. One byte holds the
  // length, which limits an item to 255 characters; an empty item is a single zero byte.
  ResFile& str(const std::string& s) {
    bytes.push_back(static_cast<char>(s.size()));
    bytes += s;
    return *this;
  }
  // Has to come first in the chain, because the reader checks the version before it looks for a
  // section. Tests of a wrong version call str with other text in its place.
  ResFile& key() { return str(ResVersionKey(VersionBanner)); }
  // Lays out the name, then the items, then a one-character item holding FF. section("Params",
  // {"p1"}) gives 06 "Params" 02 "p1" 01 FF.
  ResFile& section(const std::string& name, const std::vector<std::string>& items,
                   bool terminated = true) {
    str(name);
    for (const auto& i : items)
      str(i);
    // Without the terminator the section runs on to the end of the file, so this suits only the
    // last section of a chain.
    if (terminated)
      str("\xFF");
    return *this;
  }
};

// Copies by position and turns an empty item into an empty string, so a gap in the numbering shows
// up in a comparison instead of shifting the items after it.
std::vector<std::string> Items(const TItemCollection& c) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < c.Count; ++i)
    out.push_back(CollectionItemOrEmpty(c, i));
  return out;
}

// The key is what follows the first blank, less its last "/" part when that part has no dash.
// "Prog 2.0/x/y" therefore loses just "/y", and a banner without a blank gives an empty key.
TEST(ResVersionKey, CutsOnlyATrailingPartWithoutDash) {
  struct Case {
    const char* banner;
    const char* key;
  } cases[] = {
      // the program's own banner: the part after "/" holds a date, so it stays
      {"Veltrin+/W32 1.70alpha/26-Nov-00[08:35]", "1.70alpha/26-Nov-00[08:35]"},
      {"Prog 1.70/beta", "1.70"},
      {"Prog 2.0/x/y", "2.0/x"},
      {"Prog 1.70", "1.70"},
      {"Prog", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResVersionKey(c.banner), c.key) << c.banner;
}

TEST(LoadResSection, Sections) {
  veltest::TempDir dir;
  // The collection holds this one item before each load. A failed load has to leave it there, and
  // a successful one has to replace it: the found cases expect their own items without "kept".
  const std::vector<std::string> kMarker = {"kept"};
  // In the last case the length byte says 48 but four characters follow. Its literal is split
  // after \x30 because the digits of "1.70" would otherwise be read as part of the hex escape, and
  // the explicit size 5 covers the length byte and those four.
  struct Case {
    const char* what;
    std::string bytes;
    const char* section;
    bool found;
    std::vector<std::string> items; // the collection afterwards
  } cases[] = {
      {"any order",
       ResFile().key().section("Params", {"p1"}).section("Messages", {"m1", "m2"}).bytes,
       "Messages",
       true,
       {"m1", "m2"}},
      {"an empty item keeps the numbers after it",
       ResFile().key().section("Messages", {"one", "", "three"}).bytes,
       "Messages",
       true,
       {"one", "", "three"}},
      {"a missing terminator ends at the end of the file",
       ResFile().key().section("Messages", {"a", "b"}, false).bytes,
       "Messages",
       true,
       {"a", "b"}},
      {"a section name inside another section's items is skipped with it",
       ResFile().key().section("Help", {"Messages", "x"}).section("Messages", {"real"}).bytes,
       "Messages",
       true,
       {"real"}},
      {"a missing section leaves the collection", ResFile().key().section("Help", {"h"}).bytes,
       "Params", false, kMarker},
      {"another version", ResFile().str("1.69/01-Jan-00[00:00]").section("Messages", {"m"}).bytes,
       "Messages", false, kMarker},
      {"an empty file", "", "Messages", false, kMarker},
      {"a version key cut short",
       std::string("\x30"
                   "1.70",
                   5),
       "Messages", false, kMarker},
  };
  for (const auto& c : cases) {
    // The same file name is rewritten in each round, so a case sees its own bytes and nothing of
    // the case before.
    std::string name = dir.write("t.msg", c.bytes);
    TStringCollection coll;
    CollectionInsertString(coll, "kept");
    EXPECT_EQ(LoadResSection(name, coll, c.section, false, VersionBanner), c.found) << c.what;
    EXPECT_EQ(Items(coll), c.items) << c.what;
    coll.Done();
  }
  TStringCollection coll;
  EXPECT_FALSE(LoadResSection(dir.file("missing.msg"), coll, "Messages", false, VersionBanner));
  // Longer than a path field: refused rather than cut into another name.
  EXPECT_FALSE(
      LoadResSection(dir.file(std::string(90, 'x')), coll, "Messages", false, VersionBanner));
}

TEST(LoadResSection, VirtualInsert) {
  veltest::TempDir dir;
  std::string name =
      dir.write("t.msg", ResFile().key().section("Help", {"line 1", "line 2"}).bytes);
  TStringCollection coll;
  // The fourth argument is true here, while the other loads in these tests pass false. The items
  // and their order must come out the same either way.
  ASSERT_TRUE(LoadResSection(name, coll, "Help", true, VersionBanner));
  EXPECT_EQ(Items(coll), (std::vector<std::string>{"line 1", "line 2"}));
  coll.Done();
}

class MessagesFileTest : public ::testing::Test {
protected:
  // The open messages file is global state (its path, texts and yes/no words), so it is closed
  // after each test, also after one that stopped at a failed ASSERT.
  void TearDown() override { CloseMessagesFile(); }
  veltest::TempDir dir_;
};

TEST_F(MessagesFileTest, TextsParamsAndMonths) {
  // Message numbers start at 1 and the vector at 0, so message n is texts[n - 1]. With 150
  // entries, 151 is the first number past the end.
  std::vector<std::string> texts(150);
  // Month m is message 132 + m: message 133 is "M1" and message 144 is "M12".
  for (int i = 133; i <= 144; ++i)
    texts[i - 1] = "M" + std::to_string(i - 132);
  texts[148] = "Jawohl";       // 149: the word for true
  texts[149] = "Nein, danke!"; // 150: the word for false, longer than 10
  std::string name = dir_.write("veltrin.msg", ResFile().key().section("Messages", texts).bytes);
  OpenMessagesFile(name);
  EXPECT_EQ(MsgFilePath, name);
  EXPECT_EQ(GetMessageText(133), "M1");
  EXPECT_EQ(GetMessageText(150), "Nein, danke!");
  EXPECT_EQ(GetMessageText(151), ""); // the count + 1
  EXPECT_EQ(GetMessageText(0), "");
  EXPECT_EQ(MessagesMonthName(1), "M1");
  EXPECT_EQ(MessagesMonthName(12), "M12");
  EXPECT_EQ(MessagesMonthName(13), "???");
  EXPECT_EQ(MessagesMonthName(0), "???");
  // The words are indexed by truth value, the reverse of their order in the file: message 150 goes
  // to index 0 and message 149 to index 1. The cut affects this copy alone, as message 150 itself
  // was read back whole above.
  EXPECT_EQ(YesNoWords[0], "Nein, dank"); // cut to 10
  EXPECT_EQ(YesNoWords[1], "Jawohl");
  EXPECT_EQ(GetMessageParam(1), ""); // no "Params": empty names
}

// The three outcomes that end the start-up with 210, each in a child
// process that really exits.
TEST_F(MessagesFileTest, FatalOutcomesExitWith210) {
  // An existing file that fails to load gives this one text whatever the reason: no content,
  // another version or no "Messages" section. A file that cannot be opened has its own text.
  const char* kReadError = "Veltrin messages file read error or version mismatch";
  struct Case {
    const char* what;
    bool exists;
    std::string bytes;
    const char* box;
  } cases[] = {
      {"missing", false, "", "Veltrin messages file open error"},
      {"unreadable", true, "", kReadError},
      {"another version", true, ResFile().str("1.69a").section("Messages", {"x"}).bytes,
       kReadError},
      {"no Messages section", true, ResFile().key().section("Params", {"p"}).bytes, kReadError},
  };
  for (const auto& c : cases) {
    std::string name = dir_.file("veltrin.msg");
    // Clears what an earlier round wrote, so "missing" holds wherever that case stands in the
    // table. Removing a file that is not there is no error for fs::remove.
    fs::remove(name);
    if (c.exists)
      dir_.write("veltrin.msg", c.bytes);
    // The call runs in a child, so the exit does not end the test run. The box text is matched as
    // a pattern against the child's stderr, and a call that returned instead of exiting would fail
    // the case.
    EXPECT_EXIT(OpenMessagesFile(name), ::testing::ExitedWithCode(210), c.box) << c.what;
  }
}

TEST_F(MessagesFileTest, ReplacedHaltReturnsWithNoTexts) {
  // Static, so that the two lambdas below can use them without a capture. Statics outlive one run
  // of the test, hence the clear before use.
  static std::vector<std::string> boxes;
  static int halted = 0;
  boxes.clear();
  auto saved_box = MsgFileErrorBox;
  auto saved_halt = MsgFileHalt;
  MsgFileErrorBox = [](std::string_view t) { boxes.emplace_back(t); };
  // This halt returns, unlike the one in the test above, so OpenMessagesFile has to carry on to a
  // normal return with no texts loaded.
  MsgFileHalt = [](int code) { halted = code; };
  OpenMessagesFile(dir_.file("none.msg"));
  // Both hooks go back before the checks, because they are globals that later tests use too.
  MsgFileErrorBox = saved_box;
  MsgFileHalt = saved_halt;
  EXPECT_EQ(halted, 210);
  EXPECT_EQ(boxes, std::vector<std::string>{"Veltrin messages file open error"});
  EXPECT_EQ(GetMessageText(1), "");
}

// Runs a program and returns its exit status (-1 when it did not exit).
int RunProgram(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    // The pointers refer to the strings in args, which stay alive in the child's own copy of
    // memory until execv replaces it. execv needs the null pointer at the end to find the end of
    // the list.
    std::vector<char*> argv;
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Drops what the program writes to stderr, since several tests make it fail on purpose.
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    execv(argv[0], argv.data());
    // Reached only when execv failed. _exit skips the exit handlers and stdio buffers inherited
    // from the test process. The status 127 differs from the 0 and 1 the tests expect, so a
    // program that could not be started is not taken for a refusal.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A program ended by a signal has no exit status and gives -1, which matches no expected value.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string kMsgc = std::string(VELTRIN_BINARY_DIR) + "/tools/msgc";

TEST_F(MessagesFileTest, CompilerSourceForms) {
  // Numbered sections skip blank lines, take quotes as a way to keep outer blanks, accept a number
  // without text and drop a carriage return. [Params] counts on its own, apart from [Messages]. In
  // [Help] lines have no numbers, so blank lines and lines starting with ";" are content.
  std::string src = dir_.write("m.txt", "; comment\n"
                                        "[Messages]\n"
                                        "1 first\n"
                                        "\n"
                                        "3 \" padded \"\n"
                                        "4\n"
                                        "5 \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\r\n"
                                        "[Params]\n"
                                        "2 second\n"
                                        "[Help]\n"
                                        "Help line\n"
                                        "\n"
                                        "; not a comment here\n");
  std::string out = dir_.file("m.msg");
  // An ASSERT, because opening a file that was not made would end the whole test process with 210.
  ASSERT_EQ(RunProgram({kMsgc, src, out}), 0);
  OpenMessagesFile(out);
  EXPECT_EQ(GetMessageText(1), "first");
  EXPECT_EQ(GetMessageText(2), ""); // a gap
  EXPECT_EQ(GetMessageText(3), " padded ");
  EXPECT_EQ(GetMessageText(4), "");
  EXPECT_EQ(GetMessageText(5), "\x8F\xE0\xA8\xA2\xA5\xE2"); // UTF-8 stored as code page 866
  EXPECT_EQ(GetMessageParam(1), "");
  EXPECT_EQ(GetMessageParam(2), "second");
  TStringCollection help;
  ASSERT_TRUE(LoadResSection(out, help, "Help", false, VersionBanner));
  EXPECT_EQ(Items(help), (std::vector<std::string>{"Help line", "", "; not a comment here"}));
  help.Done();
}

TEST_F(MessagesFileTest, CompilerRefusesBadSources) {
  // 256 characters is one more than a length byte can hold. The no-break space becomes a lone FF,
  // the very item that closes a section. The last source is valid after its first line, so the
  // stray text must be what is refused.
  struct Case {
    const char* what;
    std::string source;
  } cases[] = {
      {"no Messages", "[Params]\n1 x\n"},
      {"a number twice", "[Messages]\n1 a\n1 b\n"},
      {"a line without number", "[Messages]\nhello\n"},
      {"number 0", "[Messages]\n0 zero\n"},
      {"a text too long", "[Messages]\n1 " + std::string(256, 'x') + "\n"},
      {"a text that would end its section", "[Messages]\n1 \xC2\xA0\n"}, // no-break space is FF hex
      {"text before any section", "stray\n[Messages]\n1 a\n"},
  };
  for (const auto& c : cases) {
    std::string src = dir_.write("bad.txt", c.source);
    std::string out = dir_.file("bad.msg");
    EXPECT_EQ(RunProgram({kMsgc, src, out}), 1) << c.what;
    // A refusal must leave no output behind, not even a partial one. The output name is shared by
    // the rounds, so a file left by one case would fail the later ones as well.
    EXPECT_FALSE(fs::exists(out)) << c.what;
  }
}

// The build compiles sample/veltrin.msg.txt beside the program and into the
// sample system; both read back, and every text the program names is there.
// Each is read from a copy in the test's directory, whose path the program
// holds whole however long (it is built beside the program, not stored).
TEST_F(MessagesFileTest, BuiltMessagesFile) {
  for (const std::string& built : {std::string(VELTRIN_BINARY_DIR) + "/veltrin.msg",
                                   std::string(VELTRIN_SOURCE_DIR) + "/sample/veltrin.msg"}) {
    // Stops before OpenMessagesFile, which would end the test process if the file were missing.
    ASSERT_TRUE(fs::exists(built)) << built;
    const std::string path = dir_.write("veltrin.msg", veltest::TempDir::read(built));
    OpenMessagesFile(path);
    for (int m = 1; m <= 12; ++m)
      EXPECT_NE(MessagesMonthName(m), "") << built << " month " << m;
    EXPECT_EQ(YesNoWords[0], "No") << built;
    EXPECT_EQ(YesNoWords[1], "Yes") << built;
    EXPECT_EQ(GetMessageText(6), "File ") << built; // blanks at the ends are kept
    EXPECT_EQ(GetMessageParam(1), "Location") << built;
    TStringCollection help;
    EXPECT_TRUE(LoadResSection(path, help, "Help", false, VersionBanner)) << built;
    EXPECT_GT(help.Count, 0) << built;
    help.Done();
    // Closed within the loop, so the second file's checks cannot be met by texts left from the
    // first. TearDown then closes once more, with nothing open.
    CloseMessagesFile();
  }
}

} // namespace
} // namespace vel
