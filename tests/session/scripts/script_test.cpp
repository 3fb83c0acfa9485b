// The script language through real runs: each case writes a script into a
// script directory, runs it with RunScript and checks what the caller saw,
// what was logged (errors carry their number: the messages file of the
// fixture has "E<n>" as text n) and the caller's record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "files/archive_fixtures.h"
#include "files/archives/archive_formats.h"
#include "files/program_launcher.h"
#include "foundation/global_state.h"
#include "foundation/helpers/collections.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "foundation/user_base.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/macro_dictionary.h"
#include "line/callerio/watchdog.h"
#include "line/modem_replies.h"
#include "line/multiline/last_callers.h"
#include "platform/application.h"
#include "session/scripts/script.h"
#include "support/tempdir.h"

namespace {

using vel::CurrentUser;
using vel::HookTable;

// Collects what the hooks of SetUp show the caller. These three are at file scope so that hooks
// without captures can reach them, and SetUp empties them before each test.
std::string g_out;
// Each logged line without its first 11 characters, ended by a newline, so a test can match a line
// up to its end.
std::string g_log;
// Answers are taken from the front, one for each input line or yes/no question.
std::deque<std::string> g_answers;

// The session lives in global objects, so the fixture puts them into a known state before each
// test and gives the run a script directory of its own under a temporary directory.
class Script : public ::testing::Test {
protected:
  void SetUp() override {
    // The whole record is replaced before the fields are set, since doing it later would wipe
    // DATE_MASK and PATH again.
    vel::MainConfig = vel::TMainConfig{};
    vel::MainConfig.DATE_MASK = "DD-MM-YYYY";
    vel::MainConfig.PATH = dir.file("");
    CurrentUser = vel::TUserRec{};
    CurrentUser.Name = "Test Caller";
    CurrentUser.Security = 10;
    CurrentUser.SecondsLeft = 3600;
    CurrentUser.HotKeys = 1;
    // The clock starts now, so the 3600 seconds above read as 60 minutes in $ETME.
    vel::SessionClockBase = vel::SessionNow();
    vel::LocalMode = false;
    // The tag list and its byte total are separate globals and have to be emptied together.
    vel::TagList.Done();
    vel::TaggedBytes = 0;
    vel::StuffedKeys.clear();
    scripts = dir.file("scripts");
    std::filesystem::create_directories(scripts);
    vel::LangPrompts.Done();
    // Prompts are found by position: entry 229 names the script directory and the others stay
    // empty. The directory path must therefore be set before this loop.
    for (int i = 0; i < 236; ++i)
      vel::CollectionInsertString(vel::LangPrompts, i == 229 ? scripts : std::string());
    vel::MsgFileTexts.Done();
    // Texts count from 1, so the loop does too. 400 entries reach past the highest number the
    // tests expect, 370.
    for (int i = 1; i <= 400; ++i)
      vel::CollectionInsertString(vel::MsgFileTexts, "E" + std::to_string(i));
    g_out.clear();
    g_log.clear();
    g_answers.clear();
    // The flags are dropped here. A test that needs to see how a text was sent puts its own hook
    // in place, as ACallersTextStaysText does.
    HookTable.HookWriteStr = [](const std::string& s, uint8_t) { g_out += s; };
    HookTable.HookWriteLine = [](const std::string& s, uint8_t) { g_out += s + "\n"; };
    // The brackets tell a text that waits for Enter from one that is merely written: MESSAGE("hi")
    // shows as "[hi]".
    HookTable.HookPressEnter = [](const std::string& s) { g_out += "[" + s + "]"; };
    // With no answer left the text stays as it came in, as if the caller had just pressed Enter on
    // the default.
    HookTable.HookInputLine = [](std::string& text, int, int, uint8_t) {
      if (!g_answers.empty()) {
        text = g_answers.front();
        g_answers.pop_front();
      }
    };
    // An answer of "y" means yes and any other means no. With the queue empty the question's
    // default is returned.
    HookTable.HookAskYesNo = [](const std::string&, bool def, uint8_t) {
      if (g_answers.empty())
        return def;
      const bool yes = g_answers.front() == "y";
      g_answers.pop_front();
      return yes;
    };
    HookTable.HookRecalcLimits = [] { ++recalcs; };
    // The hook gets the column first but prints the row first, so SETCURSORCOORD(5, 10) showing
    // "<5;10>" proves that the script's first number is the row.
    HookTable.HookGotoXYCode = [](int col, int row) {
      return "<" + std::to_string(row) + ";" + std::to_string(col) + ">";
    };
    // The attribute is shown in decimal: SETCOLOR(1, 14) gives 1 * 16 + 14, seen as "<c30>".
    HookTable.HookColorCode = [](uint8_t a) { return "<c" + std::to_string(a) + ">"; };
    vel::LogEvents = "";
    // The start of the line is cut off so that tests compare the message alone. A line shorter
    // than 11 characters would make substr throw.
    vel::LogViewHook = [](const std::string& line) { g_log += line.substr(11) + "\n"; };
    recalcs = 0;
    vel::InstallScriptHooks();
  }
  // The other hooks stay in place until the next SetUp sets them again. A test that fills a hook
  // SetUp does not set has to reset it itself.
  void TearDown() override {
    vel::LogViewHook = nullptr;
    vel::TagList.Done();
    vel::TaggedBytes = 0;
  }
  // The name comes without its extension, the same way RunScript is given it.
  void Write(const std::string& name, const std::string& text) {
    dir.write("scripts/" + name + ".vrs", text);
  }
  // Runs the text as script "t", replacing the one before. The first word of run_text names the
  // script and the rest are its arguments, so "t one two" gives ARGCOUNT 2. The result is still
  // true after a script error, so errors have to be checked in the log; it is false when the
  // script is refused, not found or broken off.
  bool Run(const std::string& text, const std::string& run_text = "t") {
    Write("t", text);
    return vel::RunScript(run_text);
  }
  // PATH and the board's other paths are control values of 80 characters.
  veltest::TempDir dir{veltest::TempDir::ShortPath{}};
  std::string scripts;
  // Static, so that the recalculation hook can count without capturing the fixture.
  static inline int recalcs = 0;
};

// One row of the table that Snippets runs. The script is a bare body or, after '!', a complete
// script with blocks of its own.
struct TCase {
  const char* what;
  const char* script;  // the body of PROGRAM unless it starts with '!'
  const char* answers; // caller's answers, separated by '|'
  const char* out;     // what the caller sees
  int error;           // 0: none
  int error_line;
};

// "V" declares N and M as NUMBER, S and T as STRING, F and G as LOGICAL.
const char* kDecl = "VARIABLES\n N, M : NUMBER\n S, T : STRING\n F, G : LOGICAL\nEND\n";

// Many rows pin down an order of evaluation by choosing numbers where the other order would
// differ. 2 ^ 3 ^ 2 is 64 from the left but would be 512 from the right; (1) | (0) & (0) is 0 from
// the left but would be 1 if & came first. In WRITE the plus joins texts, so N = 1 and M = 2 show
// "12", and logicals show as 0 or 1. The rows share one session, so a new row must not count on
// user fields that an earlier one may have changed.
const TCase kCases[] = {
    // numbers
    {"division truncates", "N = 7 / 2\nWRITE(N)", "", "3", 0, 0},
    {"negative quotient", "N = 0 - 7 / 2\nWRITE(N)", "", "-3", 0, 0},
    {"colon divides", "N = 7 : 2\nWRITE(N)", "", "3", 0, 0},
    {"precedence", "N = 2 + 3 * 4\nWRITE(N)", "", "14", 0, 0},
    {"parentheses", "N = (2 + 3) * 4\nWRITE(N)", "", "20", 0, 0},
    {"power is left-associative", "N = 2 ^ 3 ^ 2\nWRITE(N)", "", "64", 0, 0},
    {"power of a negative base", "N = (0-2) ^ 3\nWRITE(N)", "", "-8", 0, 0},
    {"negative exponent", "N = 2 ^ (0-1)\nWRITE(N)", "", "0", 0, 0},
    {"minus after parenthesis", "N = (-5) * 2\nWRITE(N)", "", "-10", 0, 0},
    {"no blanks", "N = 5-3\nWRITE(N)", "", "2", 0, 0},
    {"leading minus negates", "M = 4\nN = - M * 2\nWRITE(N)", "", "-8", 0, 0},
    {"tokens after the expression", "N = 1 2\nWRITE(N)", "", "1", 0, 0},
    {"sum wraps at 32 bits", "N = 2147483647 + 1\nWRITE(N)", "", "-2147483648", 0, 0},
    {"product wraps at 32 bits", "N = 65536 * 65536 + 7\nWRITE(N)", "", "7", 0, 0},
    {"INT_MIN / -1 does not trap", "M = 0 - 2147483647 - 1\nN = M / (0-1)\nWRITE(N)", "",
     "-2147483648", 0, 0},
    {"power beyond 32 bits", "N = 10 ^ 20\nWRITE(N)", "", "2147483647", 0, 0},
    {"24-digit number", "N = 1 + 123456789012345678901234\nWRITE(N)", "", "", 358, 7},
    {"division by zero", "N = 1 / 0", "", "", 360, 7},
    {"missing parenthesis", "N = (1 + 2", "", "", 359, 7},
    {"parenthesis without its pair", "N = 1 + 2)", "", "", 359, 7},
    {"text ending with (", "N = 1 + (", "", "", 359, 7},
    {"empty number", "N =", "", "", 356, 7},
    {"string in a number", "N = S + 1", "", "", 355, 7},
    {"unknown name in a number", "N = X + 1", "", "", 357, 7},
    {"bad character in a number", "N = 1 & 2", "", "", 357, 7},
    {"more than 40 entries", "N = 1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1",
     "", "", 358, 7},
    // texts
    {"concatenation", "S = \"a\" + \"b\" + #33\nWRITE(S)", "", "ab!", 0, 0},
    {"char codes", "S = #65#66 + \"C\"\nWRITE(S)", "", "ABC", 0, 0},
    {"comma joins in t'", "S = \"x\"\nT = \"y\"\nWRITE(S, T)", "", "xy", 0, 0},
    {"comma is an error in t", "S = \"x\", \"y\"", "", "", 353, 7},
    {"unknown text variable", "S = NOPE", "", "", 352, 7},
    {"quoted = stays whole", "S = \"a=b\"\nWRITE(S)", "", "a=b", 0, 0},
    {"declared variables start empty", "WRITE(N + \"/\" + S + \"/\" + F)", "", "0//0", 0, 0},
    // conditions
    {"IF without blanks", "N = 1\nIF N=1\nWRITE(\"yes\")\nELSE\nWRITE(\"no\")\nEND", "", "yes", 0,
     0},
    {"IF compares numbers",
     "N = 3\nIF N <= 3\nWRITE(\"a\")\nEND\nIF N >= 4\nWRITE(\"b\")\nEND\nIF N <> "
     "4\nWRITE(\"c\")\nEND",
     "", "ac", 0, 0},
    {"IF on a logical and NOT",
     "F = TRUE\nIF F\nWRITE(\"t\")\nEND\nIF NOT F\nWRITE(\"n\")\nELSE\nWRITE(\"e\")\nEND", "", "te",
     0, 0},
    {"IF with a quoted =", "S = \"a=b\"\nIF S = \"a=b\"\nWRITE(\"same\")\nEND", "", "same", 0, 0},
    {"strings compare case-sensitively",
     "S = \"YES\"\nIF S = \"yes\"\nWRITE(\"x\")\nELSE\nWRITE(\"y\")\nEND", "", "y", 0, 0},
    {"string difference", "S = \"a\"\nIF S <> \"b\"\nWRITE(\"d\")\nEND", "", "d", 0, 0},
    {"AND of parenthesised comparisons",
     "N = 1\nM = 2\nIF (N = 1) AND (M = 2)\nWRITE(\"both\")\nEND\nIF (N = 2) OR (M = "
     "3)\nWRITE(\"x\")\nEND",
     "", "both", 0, 0},
    {"AND without parentheses", "N = 1\nM = 2\nIF N = 1 AND M = 2\nWRITE(\"x\")\nEND", "", "", 357,
     9},
    {"reduction from the left", "F = (1) | (0) & (0)\nWRITE(F)", "", "0", 0, 0},
    {"logical stands alone between operators", "F = TRUE\nG = (F) & (1)\nWRITE(G)", "", "1", 0, 0},
    {"NOT before a parenthesis", "F = NOT (1)", "", "", 352, 7},
    {"string compared with an unknown name", "S = \"A\"\nIF S = YES\nEND", "", "", 352, 8},
    {"no comparison operator", "N = 1\nIF N\nEND", "", "", 356, 8},
    {"nested IF and ELSE",
     "N = 2\nIF N = 1\n IF N = 2\n WRITE(\"a\")\n END\nELSE\n IF N = 2\n WRITE(\"b\")\n ELSE\n "
     "WRITE(\"c\")\n END\nEND\nWRITE(\"!\")",
     "", "b!", 0, 0},
    {"ELSE without IF", "ELSE", "", "", 352, 7},
    // statements
    {"two statements on a line", "N = 1; M = 2;\nWRITE(N + M)", "", "12", 0, 0},
    {"semicolon splits statements", "S = \"a\"; T = \"b\";\nWRITE(S + T)", "", "ab", 0, 0},
    {"semicolon in quotes", "S = \"a;b\"\nWRITE(S)", "", "a;b", 0, 0},
    {"comment", "N = 4 / 2 // half\nWRITE(N)", "", "2", 0, 0},
    {"slashes in quotes", "S = \"http://x\" // c\nWRITE(S)", "", "http://x", 0, 0},
    {"GOTO a label", "N = 0\nAGAIN:\nN = N + 1\nIF N < 3\nGOTO AGAIN\nEND\nWRITE(N)", "", "3", 0,
     0},
    {"unknown label", "GOTO NOWHERE", "", "", 370, 7},
    {"HALT ends the run", "WRITE(\"a\")\nHALT\nWRITE(\"b\")", "", "a", 0, 0},
    {"EXIT ends the main program", "WRITE(\"a\")\nEXIT\nWRITE(\"b\")", "", "a", 0, 0},
    {"computed statement", "S = \"WRITE(\" + #34 + \"hi\" + #34 + \")\"\n&S", "", "hi", 0, 0},
    {"array index",
     "!VARIABLES\n A, B : NUMBER ARRAY [3]\n I : NUMBER\nEND\nPROGRAM\nI = 3\n"
     "A#I = 5\nB#2 = A#3 + 1\nWRITE(A#3 + \"/\" + B#I)\nEND\n",
     "", "5/0", 0, 0},
    {"array index that does not evaluate",
     "!VARIABLES\n A : NUMBER ARRAY [3]\nEND\nPROGRAM\n"
     "A#X = 1\nEND\n",
     "", "", 357, 5},
    {"assignment to a read-only variable", "$NAME = \"x\"", "", "", 367, 7},
    {"unknown statement", "FROBNICATE(1)", "", "", 352, 7},
    {"logical from a condition", "N = 5\nF = N > 3\nWRITE(F)", "", "1", 0, 0},
    // procedures
    {"procedure called inside IF",
     "!VARIABLES\nN : NUMBER\nEND\nPROGRAM\nN = 1\nIF N = "
     "1\nSHOW\nWRITE(\"b\")\nEND\nWRITE(\"c\")\nEND\nPROCEDURE SHOW\n"
     "WRITE(\"a\")\nEND\n",
     "", "abc", 0, 0},
    {"GOTO inside a procedure",
     "!PROGRAM\nCOUNT\nWRITE(N)\nEND\nPROCEDURE COUNT\nSTART:\nN = N + 1\nIF N < 4\nGOTO "
     "START\nEND\n"
     "END\nVARIABLES\nN : NUMBER\nEND\n",
     "", "4", 0, 0},
    {"first of two procedures wins",
     "!PROGRAM\nP\nEND\nPROCEDURE P\nWRITE(\"1\")\nEND\nPROCEDURE P\nWRITE(\"2\")\nEND\n", "", "1",
     0, 0},
    {"a procedure that runs out of lines returns",
     "!VARIABLES\nS : STRING\nF : LOGICAL\nEND\nPROGRAM\nF = TRUE\nP\nWRITE(\"after\")\nEND\n"
     "PROCEDURE P\nS = \"IF F\"\n&S\nEND\n",
     "", "after", 0, 0},
    {"EXIT returns from a procedure",
     "!PROGRAM\nP\nWRITE(\"b\")\nEND\nPROCEDURE P\nWRITE(\"a\")\nEXIT\nWRITE(\"x\")\nEND\n", "",
     "ab", 0, 0},
    // declarations and files
    {"define", "!#DEFINE MAX 10\nPROGRAM\nWRITE(MAX + \" MAXIMUM\")\nEND\n", "", "", 352, 3},
    {"define replaces inside words and quotes",
     "!#DEFINE MAX 10\nVARIABLES\nN : NUMBER\nEND\nPROGRAM\nN = MAX\nWRITE(N + \" "
     "MAXIMUM\")\nEND\n",
     "", "10 10IMUM", 0, 0},
    {"predefined variable declared again", "!VARIABLES\n$MORE : LOGICAL\nEND\nPROGRAM\nEND\n", "",
     "", 351, 2},
    {"declaration without colon", "!VARIABLES\nN NUMBER\nEND\nPROGRAM\nEND\n", "", "", 350, 2},
    {"unknown type", "!VARIABLES\nN : FLOAT\nEND\nPROGRAM\nEND\n", "", "", 352, 2},
    {"huge array refused", "!VARIABLES\nN : NUMBER ARRAY [2000000000]\nEND\nPROGRAM\nEND\n", "", "",
     353, 2},
    {"END before any block", "!END\nPROGRAM\nWRITE(\"x\")\nEND\n", "", "", 349, 1},
    {"statement outside a block", "!WRITE(\"x\")\nPROGRAM\nEND\n", "", "", 352, 1},
    // commands
    {"cursor and colour", "SETCURSORCOORD(5, 10)\nSETCOLOR(1, 14)", "", "<5;10><c30>", 0, 0},
    {"ORD upper-cases its text", "ORD(\"a\", N)\nS = \"a\"\nORD(S, M)\nWRITE(N + \" \" + M)", "",
     "65 97", 0, 0},
    {"RANDOM stays in range",
     "I:\nRANDOM(6, N)\nIF N < 1\nWRITE(\"low\")\nEND\nIF N > 6\nWRITE(\"high\")\nEND\nM = M + 1\n"
     "IF M < 200\nGOTO I\nEND",
     "", "", 0, 0},
    {"SUBSTRING and STRPOS",
     "S = \"Hello world\"\nSUBSTRING(S, 7, 99, T)\nSTRPOS(\"o\", S, N)\nWRITE(T + N)", "", "world5",
     0, 0},
    {"case commands", "S = \"john SMITH\"\nPRCASE(S)\nT = S\nUPCASE(S)\nWRITE(T + \"/\" + S)", "",
     "John Smith/JOHN SMITH", 0, 0},
    {"VAL and GETSTRINGLENGTH", "VAL(\"42\", N)\nS = \"abc\"\nGETSTRINGLENGTH(S, M)\nWRITE(N + M)",
     "", "423", 0, 0},
    {"READVAR edits a variable", "S = \"old\"\nREADVAR(S, 20)\nWRITE(S)", "new", "new", 0, 0},
    {"READVAR of a read-only variable", "READVAR($NAME, 20)", "x", "", 367, 7},
    {"YESNO", "YESNO(F)\nNOYES(G)\nWRITE(F + G)", "n|y", "01", 0, 0},
    {"GETARG and ARGCOUNT", "GETARG(2, S)\nGETARG(9, T)\nWRITE(ARGCOUNT + S + T)", "", "2two", 0,
     0},
    {"unknown file handles never fail",
     "FILEGETEOF(7, F)\nFILEREADSTRING(7, S)\nFILEWRITESTRING(7, \"x\")\nFILECLOSE(7)\nWRITE(F + "
     "S)",
     "", "1", 0, 0},
    {"FILEOPEN of a missing file", "FILEOPEN(1, \"nothere.txt\")\nFILEGETEOF(1, F)\nWRITE(F)", "",
     "1", 0, 0},
    {"FILECREATE that fails", "FILECREATE(1, \"/nonexistent-dir/x\")", "", "", 354, 7},
    {"KEYMACRO stuffs keys", "KEYMACRO(\"abc\")", "", "", 0, 0},
    {"DELAY", "DELAY(-5)\nWRITE(\"d\")", "", "d", 0, 0},
    {"MESSAGE waits for Enter", "MESSAGE(\"hi\")", "", "[hi]", 0, 0},
    {"missing MAIN", "!PROCEDURE X\nEND\n", "", "", 0, 0},
};

// Builds the complete script text. Adding a line to kDecl would move the expected error line of
// each row without '!'.
std::string ScriptOf(const TCase& c) {
  if (c.script[0] == '!')
    return c.script + 1;
  return std::string(kDecl) + "PROGRAM\n" + c.script + "\nEND\n";
}

// SetUp runs once for the whole table, so the output, the log and the leftover answers are cleared
// by hand before each row.
TEST_F(Script, Snippets) {
  for (const TCase& c : kCases) {
    // Names the row in a failure message, as the checks below are the same lines for every row.
    SCOPED_TRACE(c.what);
    g_out.clear();
    g_log.clear();
    g_answers.clear();
    std::string a = c.answers;
    // Cuts the answers at '|'. "n|y" first gives "n" and leaves "y"; then no '|' is found, the
    // rest is taken whole and the loop ends. An empty text queues nothing, so such a row runs on
    // defaults.
    for (std::size_t p; !a.empty();) {
      p = a.find('|');
      g_answers.push_back(a.substr(0, p));
      a = p == std::string::npos ? "" : a.substr(p + 1);
    }
    // True is expected for the rows with an error too. The two extra words serve the GETARG row,
    // where argument 2 is "two" and argument 9 is empty.
    EXPECT_TRUE(Run(ScriptOf(c), "t one two"));
    EXPECT_EQ(g_out, c.out);
    const std::string err = "Script error in ";
    if (c.error == 0) {
      EXPECT_EQ(g_log.find(err), std::string::npos) << g_log;
    } else {
      EXPECT_NE(
          g_log.find("(" + std::to_string(c.error_line) + "): E" + std::to_string(c.error) + "\n"),
          std::string::npos)
          << g_log;
      // One error a run.
      EXPECT_EQ(g_log.find(err), g_log.rfind(err)) << g_log;
    }
  }
}

// Three outcomes to tell apart: a script without a PROGRAM block logs a message but returns true,
// a path that climbs out of the script directory logs and returns false, and a missing script
// returns false.
TEST_F(Script, MissingMainAndRefusedPaths) {
  EXPECT_TRUE(Run("PROCEDURE X\nEND\n"));
  EXPECT_NE(g_log.find("Could not find MAIN procedure in "), std::string::npos);
  g_log.clear();
  EXPECT_FALSE(vel::RunScript("..\\..\\etc\\passwd"));
  EXPECT_NE(g_log.find("has unsecure path!"), std::string::npos) << g_log;
  g_log.clear();
  EXPECT_FALSE(vel::RunScript("../t"));
  EXPECT_NE(g_log.find("has unsecure path!"), std::string::npos) << g_log;
  // Cleared so that the last check proves a missing script leaves no line in the log at all.
  g_log.clear();
  EXPECT_FALSE(vel::RunScript("nothere"));
  EXPECT_EQ(g_log, "");
}

TEST_F(Script, OnErrorGetsFileLineAndCode) {
  Write("onerror", "VARIABLES\nF, L, C : STRING\nEND\nPROGRAM\nGETARG(1, F)\nGETARG(2, L)\n"
                   "GETARG(3, C)\nWRITE(\"onerror \" + L + \" \" + C)\nN = 1\nEND\n");
  EXPECT_TRUE(Run("PROGRAM\nWRITE(\"x\")\nGOTO NOWHERE\nEND\n"));
  // The failing "onerror" reports its own error and starts no other.
  EXPECT_EQ(g_out, "xonerror 3 370");
  EXPECT_NE(g_log.find("onerror.vrs (9): E352"), std::string::npos) << g_log;
  // Searches on from one character past the first mention. A second one would mean that the error
  // handler had been started for its own error.
  EXPECT_EQ(g_log.find("onerror.vrs", g_log.find("onerror.vrs (9)") + 1), std::string::npos)
      << g_log;
}

// In local mode the error also goes to the screen through the press-Enter hook, whose closing
// bracket ends the expected text. The '|' parts the place from the message.
TEST_F(Script, LocalModeShowsTheError) {
  vel::LocalMode = true;
  EXPECT_TRUE(Run("PROGRAM\nGOTO X\nEND\n"));
  EXPECT_NE(g_out.find("(2):|E370]"), std::string::npos) << g_out;
}

// Both kinds of endless recursion have to stop with a log line and not use up the stack: a script
// that calls itself and a procedure that calls itself. The run still returns true.
TEST_F(Script, NestingIsBounded) {
  Write("self", "PROGRAM\nCALL(\"self\")\nEND\n");
  EXPECT_TRUE(vel::RunScript("self"));
  EXPECT_NE(g_log.find("scripts nested too deep"), std::string::npos) << g_log;
  g_log.clear();
  EXPECT_TRUE(Run("PROGRAM\nP\nEND\nPROCEDURE P\nP\nEND\n"));
  EXPECT_NE(g_log.find("procedure calls nested too deep at P"), std::string::npos) << g_log;
}

// The parts of CALL are joined into "inner out", so the blank after the name is what separates
// script and argument. Both scripts have an S; the outer one still holds "out" after the inner one
// has filled its own.
TEST_F(Script, CallRunsAnotherScriptWithItsOwnVariables) {
  Write("inner",
        "VARIABLES\nS : STRING\nEND\nPROGRAM\nGETARG(1, S)\nWRITE(\"[\" + S + \"]\")\nEND\n");
  EXPECT_TRUE(
      Run(std::string(kDecl) + "PROGRAM\nS = \"out\"\nCALL(\"inner \", S)\nWRITE(S)\nEND\n"));
  EXPECT_EQ(g_out, "[out]out");
}

TEST_F(Script, PredefinedVariables) {
  vel::TScriptRun run;
  // Set before the variables are defined, because ARGCOUNT gets its value from these two entries.
  run.Arguments = {"a", "b"};
  vel::DefineScriptVariables(run);
  // A variable added to or taken from the predefined ones has to change this count too.
  EXPECT_EQ(run.Variables.size(), 95u);
  // The values follow from SetUp: "Test Caller" splits into first and last name, and 3600 seconds
  // become 60 minutes.
  struct {
    const char* name;
    const char* value;
    bool read_only;
  } cases[] = {
      {"$NAME", "Test Caller", true}, {"$FNAM", "Test", true},  {"$LNAM", "Caller", true},
      {"$SECR", "10", false},         {"$PSWD", "", false},     {"$HKEY", "1", false},
      {"$ETME", "60", false},         {"ARGCOUNT", "2", true},  {"KEYB_UP", "\x01", true},
      {"KEYB_END", "\x06", true},     {"$EMUL", "ANSI", false}, {"MABASE", "JAM", true},
  };
  for (const auto& c : cases) {
    const vel::TScriptVariable* v = vel::FindScriptVariable(run, c.name);
    // Stops the test here when the name is missing, since v is dereferenced below.
    ASSERT_NE(v, nullptr) << c.name;
    EXPECT_EQ(vel::GetScriptVariableValue(run, c.name), c.value) << c.name;
    EXPECT_EQ(v->ReadOnly, c.read_only) << c.name;
  }
}

// The time the tagged files take is one figure for the screens and the
// scripts, a local session's (no rate, no speed) too.
TEST_F(Script, TransferEstimateIsOneFigureForScreensAndScripts) {
  // Minutes are whole ones: 45000 bytes at 240 a second take 187 seconds, which counts as 3. At
  // the caller's own rate of 120, 144000 bytes take 1200 seconds, which is 20, although the line
  // speed alone would give a shorter time.
  struct Case {
    int32_t bytes, cps, speed;
    const char* minutes;
  } cases[] = {
      {144000, 0, 0, "10"},      // no rate at all: 240 characters a second
      {45000, 0, 0, "3"},        // 187 seconds
      {0, 0, 0, "0"},            // nothing tagged
      {144000, 0, 2400, "10"},   // the line speed / 10
      {144000, 120, 28800, "20"} // the caller's own rate before the line's
  };
  for (const Case& c : cases) {
    vel::TaggedBytes = c.bytes;
    CurrentUser.LastCPS = c.cps;
    // The speed is given both as the stored value and through the hook, so the screens and the
    // scripts work from the same figure whichever of the two they ask.
    vel::SetConnectSpeed(c.speed);
    HookTable.HookGetConnectSpeed = [&c] { return c.speed; };
    // Has to follow the settings above, as the macro values are renewed by this call.
    vel::RefreshUserMacros();
    const vel::TMacroDict* dict = vel::CallerOutput().Dict;
    ASSERT_NE(dict, nullptr);
    ASSERT_NE(dict->Find("ETTM"), nullptr);
    EXPECT_EQ(dict->Find("ETTM")->Value, c.minutes) << c.bytes << " at " << c.cps << "/" << c.speed;
    // A new run for each case, so that its variables are defined from the current figures.
    vel::TScriptRun run;
    vel::DefineScriptVariables(run);
    EXPECT_EQ(vel::GetScriptVariableValue(run, "$ETTM"), c.minutes)
        << c.bytes << " at " << c.cps << "/" << c.speed;
  }
  // The hook refers to the local table of cases and must not outlive it. SetUp resets neither this
  // hook nor the speed.
  HookTable.HookGetConnectSpeed.Reset();
  vel::SetConnectSpeed(0);
  vel::TaggedBytes = 0;
}

// Variables that stand for user fields are written back to the record, held within the range of
// the field.
TEST_F(Script, WrittenBackVariables) {
  CurrentUser.Security = 10;
  // Assigning the value it already has must not set off a recalculation of the limits.
  EXPECT_TRUE(Run("PROGRAM\n$SECR = $SECR\nEND\n"));
  EXPECT_EQ(recalcs, 0);
  // A negative level becomes 0, and this real change recalculates once.
  EXPECT_TRUE(Run("PROGRAM\n$SECR = 0 - 1\nEND\n"));
  EXPECT_EQ(int{CurrentUser.Security}, 0);
  EXPECT_EQ(recalcs, 1);
  // Too large values stop at the top of the field and do not wrap: 70000 would wrap to 4464 in 16
  // bits, and 300 to 44 in 8 bits.
  EXPECT_TRUE(Run("PROGRAM\n$SECR = 70000\n$LINS = 300\nEND\n"));
  EXPECT_EQ(int{CurrentUser.Security}, 65535);
  EXPECT_EQ(int{CurrentUser.ScreenLines}, 255);

  // $ETME counts minutes, so 10 more are 600 seconds. The tolerance of a minute allows for odd
  // seconds lost in whole minutes and for time passing during the test.
  const int32_t before = CurrentUser.SecondsLeft;
  EXPECT_TRUE(Run("PROGRAM\n$ETME = $ETME + 10\nEND\n"));
  EXPECT_NEAR(int32_t{CurrentUser.SecondsLeft}, before + 600, 60);

  // The emulation name is accepted in lower case and stored as a number.
  EXPECT_TRUE(Run("PROGRAM\n$EMUL = \"avatar\"\n$MORE = TRUE\n$LOCA = \"Springfield\"\nEND\n"));
  EXPECT_EQ(int{CurrentUser.Emulation}, 2);
  EXPECT_EQ(int{CurrentUser.More}, 1);
  EXPECT_EQ(CurrentUser.Location.str(), "Springfield");

  // The date is written in the form of DATE_MASK that SetUp chose, and has to read back the same.
  EXPECT_TRUE(Run("PROGRAM\n$DAOB = \"24-12-1980\"\nWRITE($DAOB)\nEND\n"));
  EXPECT_EQ(g_out, "24-12-1980");
}

// The same valid language file lies in both directories, so a refusal can come from the place
// alone and not from the contents.
TEST_F(Script, LanguageOnlyFromTheLanguageDirectory) {
  const std::string lang =
      veltest::TempDir::read(std::string(VELTRIN_SOURCE_DIR) + "/sample/lang/english.lng");
  dir.write("lang/english.lng", lang);
  dir.write("elsewhere/evil.lng", lang);
  vel::MainConfig.LNG_PATH = dir.file("lang") + "/";
  // A value that neither run assigns, which makes a refused change visible as "none".
  CurrentUser.Language = "none";
  EXPECT_TRUE(Run("PROGRAM\n$LANG = \"" + dir.file("elsewhere/evil") + "\"\nEND\n"));
  EXPECT_EQ(CurrentUser.Language.str(), "none");
  // The name is matched to english.lng without regard to case and stored the way the script wrote
  // it.
  EXPECT_TRUE(Run("PROGRAM\n$LANG = \"English\"\nEND\n"));
  EXPECT_EQ(CurrentUser.Language.str(), "English");
}

// Scripts may set the password but read it as empty, before and after the change, hence "[][]".
// The change itself is proved by verifying the new password.
TEST_F(Script, PasswordIsNeverShown) {
  vel::SetUserPassword(CurrentUser, "old");
  vel::LogEvents = "!%";
  EXPECT_TRUE(
      Run("VARIABLES\nP : STRING\nEND\nPROGRAM\nWRITE(\"[\" + $PSWD + \"]\")\nP = \"sesame\"\n"
          "$PSWD = P\nWRITE(\"[\" + $PSWD + \"]\")\nEND\n"));
  EXPECT_EQ(g_out, "[][]");
  EXPECT_TRUE(vel::VerifyUserPassword(CurrentUser, "sesame"));
  EXPECT_EQ(g_log.find("sesame"), std::string::npos);
  // A new one typed in is shown as mask characters only.
  g_out.clear();
  vel::LocalMode = true; // keys from the type-ahead alone
  // Entry of a password takes its keys from here and not from g_answers. The three characters give
  // three mask characters, and the carriage return ends the entry.
  vel::StuffedKeys = "pw2\r";
  EXPECT_TRUE(Run("PROGRAM\nREADVAR($PSWD, 15)\nEND\n"));
  EXPECT_EQ(g_out, "\xFE\xFE\xFE");
  EXPECT_TRUE(vel::VerifyUserPassword(CurrentUser, "pw2"));
  vel::LocalMode = false;
  // Puts a known password back, so that the next run can show that an empty text does not replace
  // it.
  EXPECT_TRUE(Run("PROGRAM\n$PSWD = \"sesame\"\nEND\n"));
  // An empty text leaves the password.
  EXPECT_TRUE(Run("PROGRAM\n$PSWD = \"\"\nEND\n"));
  EXPECT_TRUE(vel::VerifyUserPassword(CurrentUser, "sesame"));
}

TEST_F(Script, FilesWrittenAndReadBack) {
  const std::string path = dir.file("data.txt");
  EXPECT_TRUE(Run(std::string(kDecl) + "PROGRAM\nFILECREATE(1, \"" + path +
                  "\")\nFILEWRITESTRING(1, \"one\")\nFILEWRITESTRING(1, \"two\")\nFILECLOSE(1)\n"
                  "FILEAPPEND(2, \"" +
                  path +
                  "\")\nFILEWRITESTRING(2, \"three\")\nFILECLOSE(2)\n"
                  "FILEOPEN(3, \"" +
                  path +
                  "\")\nREAD:\nFILEGETEOF(3, F)\nIF NOT F\n"
                  "FILEREADSTRING(3, S)\nWRITE(S + \",\")\nGOTO READ\nEND\n"
                  "FILEGETTOSTRING(3, 2)\nFILEREADSTRING(3, S)\nWRITE(S)\n"
                  "FILESIZE(\"" +
                  path + "\", N)\nWRITE(\" \" + N)\nEND\n"));
  // FILECREATE upper-cases its name; the file is found again without regard to case.
  EXPECT_EQ(g_out, "one,two,three,two 17");
}

// Tagging the same file twice counts once: $SELN is 1, there is no next entry and the total stays
// at the 5 bytes of a.zip.
TEST_F(Script, TagListCommands) {
  const std::string a = dir.write("a.zip", "12345");
  const std::string priv = dir.file("priv");
  std::filesystem::create_directories(priv);
  vel::MainConfig.PRIV_UPLOADS_DIR = priv + "/";
  const std::string p = dir.write("priv/p.zip", "xx");
  const std::string Priv = dir.write("PRIV/p.zip", "yy"); // another directory on Linux
  EXPECT_TRUE(Run("VARIABLES\nS : STRING\nEND\nPROGRAM\nADDTODOWNLOADLIST(\"" + a +
                  "\")\nADDTODOWNLOADLIST(\"" + a +
                  "\")\nGETFIRSTTAGGED(S)\nWRITE(S + \" \" + $SELN)\n"
                  "GETNEXTTAGGED(S)\nWRITE(\"[\" + S + \"]\")\nEND\n"));
  EXPECT_EQ(g_out, a + " 1[]");
  // Checked apart from the list, as the transfer estimate works from this total.
  EXPECT_EQ(vel::TaggedBytes, 5);
  // An owned entry of a directory that only differs in case keeps its file.
  for (const std::string& f : {Priv, p}) {
    vel::TTagEntry e{};
    e.FileName = f;
    e.FileSize = 2;
    e.FileArea = 5;
    e.Owner = "Someone";
    // Emptied first, so that the entry inserted next is number 1 for the script.
    vel::TagList.Done();
    // The record e is local to the loop, so the list is given a copy.
    vel::TagList.Insert(vel::CopyTagRecord(e));
    // The entry went straight into the list and not through the script command, so its size is
    // added by hand. Removing it has to bring the total back to 0.
    vel::TaggedBytes = 2;
    EXPECT_TRUE(Run("PROGRAM\nDELFROMDOWNLOADLIST(1)\nEND\n"));
    EXPECT_EQ(vel::TagList.Count, 0);
    EXPECT_EQ(vel::TaggedBytes, 0);
  }
  EXPECT_TRUE(std::filesystem::exists(Priv));
  // Any other number ends the run at once, without a message.
  g_out.clear();
  EXPECT_FALSE(Run("PROGRAM\nWRITE(\"a\")\nDELFROMDOWNLOADLIST(0)\nWRITE(\"b\")\nEND\n"));
  EXPECT_EQ(g_out, "a");
  // This file was deleted by the second pass of the loop, not by the refused number 0.
  EXPECT_FALSE(std::filesystem::exists(p));
}

// The hook's second argument asks for a shell and has to be false for both forms of EXEC, with and
// without a result variable. The semicolon of S therefore reaches the program line as plain text.
TEST_F(Script, ExecNeverGoesThroughAShell) {
  std::vector<std::pair<std::string, bool>> runs;
  HookTable.HookBuildDoorCmdLine = [](const std::string& c) {
    return vel::ReplaceAll(c, "*N", "2");
  };
  HookTable.HookRunExternal = [&runs](const std::string& c, bool shell, bool) {
    runs.emplace_back(c, shell);
    // The script sees just the low part of the result: 0x10007 arrives in N as 7.
    return 0x10007;
  };
  EXPECT_TRUE(Run(std::string(kDecl) + "PROGRAM\nS = \"; rm -rf x\"\nEXEC(\"door *N \" + S, N)\n"
                                       "EXEC(\"door2\")\nWRITE(N)\nEND\n"));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].first, "door 2 ; rm -rf x");
  EXPECT_FALSE(runs[0].second);
  EXPECT_FALSE(runs[1].second);
  EXPECT_EQ(g_out, "7");
  // The hook holds a reference to the local list of runs, so it is removed before that list goes
  // away.
  HookTable.HookRunExternal.Reset();
  HookTable.HookBuildDoorCmdLine.Reset();
}

// What a caller typed goes out as text and into a program as one argument
// that begins no option; the script's own text keeps its macros, colour
// codes and door codes; a text holding a caller's part is never run as a
// statement.
TEST_F(Script, ACallersTextStaysText) {
  // Static, so that the hooks need no captures. They are cleared first because statics keep their
  // contents if the test is repeated in one process.
  static std::vector<std::pair<std::string, uint8_t>> writes;
  static std::vector<std::string> runs;
  writes.clear();
  runs.clear();
  HookTable.HookWriteStr = [](const std::string& s, uint8_t flags) {
    writes.emplace_back(s, flags);
  };
  HookTable.HookBuildDoorCmdLine = [](const std::string& c) {
    return vel::ReplaceAll(c, "*N", "2");
  };
  HookTable.HookRunExternal = [](const std::string& c, bool, bool) {
    runs.push_back(c);
    return 0;
  };
  // One text with all that could be taken for more than text: a leading option, quotes, blanks, a
  // door code, a macro and a colour code.
  const std::string typed = "--x \"a b\" *N $BBSN \\12";
  // An answer naming a script of the output processor is asked again.
  g_answers = {"$EXEC:x", typed};
  EXPECT_TRUE(Run(std::string(kDecl) +
                  "PROGRAM\nREADVAR(S, 60)\nT = \"<\" + S\n"
                  "WRITE(\"$BBSN \" + T + \">\")\n"
                  "EXEC(\"door *N --name=\" + S)\nEXEC(\"door \" + S)\nEND\n"));
  // T joins the script's "<" with the typed part, and the whole of it then goes out raw. The
  // literals around it are separate writes with the ordinary flags, so their macros still work.
  const std::vector<std::pair<std::string, uint8_t>> want = {
      {"$BBSN ", 7}, {"<" + typed, vel::ofRaw}, {">", 7}};
  EXPECT_EQ(writes, want);
  ASSERT_EQ(runs.size(), 2u);
  // Quotes, blanks and *N inside the typed text survive as a single argument, while the script's
  // own *N has become 2.
  EXPECT_EQ(vel::SplitCommandLine(runs[0]),
            (std::vector<std::string>{"door", "2", "--name=" + typed}));
  // Standing alone, the typed text would begin an option, so its two leading dashes are gone.
  EXPECT_EQ(vel::SplitCommandLine(runs[1]), (std::vector<std::string>{"door", typed.substr(2)}));

  writes.clear();
  g_answers = {"WRITE(\"ran\")"};
  Run(std::string(kDecl) + "PROGRAM\nREADVAR(S, 60)\n&S\nEND\n");
  for (const auto& w : writes)
    EXPECT_EQ(w.first.find("ran"), std::string::npos) << w.first;
  EXPECT_NE(g_log.find("(8): E352"), std::string::npos) << g_log;
  HookTable.HookRunExternal.Reset();
  HookTable.HookBuildDoorCmdLine.Reset();
}

TEST_F(Script, ArcViewShowsAnArchiveOfTheAreaList) {
  // SetUp starts from an empty configuration, so the settings of the listing have to be given
  // here.
  vel::MainConfig.ARCVIEW_FILENAME = 15;
  vel::MainConfig.ARCVIEW_DATE = 11;
  vel::MainConfig.ARCVIEW_SIZE = 14;
  vel::MainConfig.ARCVIEW_COMPRESSED = 10;
  vel::CreateArchiveViewers();
  dir.write("files/t.arc", veltest::ArcArchive({{{"inside.txt", "aaaa"}, 2}}));
  // A readable archive in the same directory but absent from files.bbs, so being unlisted is the
  // one reason not to show it.
  dir.write("files/u.arc", veltest::ArcArchive({{{"hidden.txt", "bbbb"}, 2}}));
  // The name is in upper case although the file is not: the entry has to match t.arc without
  // regard to case.
  dir.write("files/files.bbs", "T.ARC        An archive\n");
  vel::CurrentFileArea.DlPath = dir.file("files");
  vel::CurrentFileArea.FileList = dir.file("files/files.bbs");
  // Only a file of the area's list is shown.
  EXPECT_TRUE(Run("PROGRAM\nARCVIEW(\"u.arc\")\nARCVIEW(\"t.arc\")\nEND\n"));
  EXPECT_NE(g_out.find("inside.txt"), std::string::npos) << g_out;
  EXPECT_EQ(g_out.find("hidden.txt"), std::string::npos) << g_out;
  // SetUp does not reset the file area, so it is cleared here for the tests that follow.
  vel::CurrentFileArea = vel::TFileAreaRec{};
}

// The log is opened for "!" events alone, yet the script's line, marked "%", has to arrive. LOG
// must also leave the chosen events as they were.
TEST_F(Script, LogAlwaysReachesTheFile) {
  const std::string log = dir.file("t.log");
  vel::LogOpen(log, "!", "");
  EXPECT_TRUE(Run("PROGRAM\nLOG(\"hello from a script\")\nEND\n"));
  // Logging ends before the file is read back.
  vel::LogDisable();
  EXPECT_NE(veltest::TempDir::read(log).find("% "), std::string::npos);
  EXPECT_NE(veltest::TempDir::read(log).find("hello from a script"), std::string::npos);
  EXPECT_EQ(vel::LogEvents, "!");
}

// The end of the call is for ever: each case runs in a child of its own.
int RunUntilTheCallEnds(const std::string& body, int at_tick) {
  // The tick handler has no captures, so the counter and its limit are static and set anew at each
  // call.
  static int ticks = 0;
  static int limit = 0;
  ticks = 0;
  limit = at_tick;
  // Ends the call at exactly the given tick. This works only while the running script keeps giving
  // ticks; one that did not would never return.
  vel::SessionTickProc = [] {
    if (++ticks == limit)
      vel::plat::Application().Terminate();
  };
  const bool result = vel::RunScript("t");
  (void)body;
  // Exit code 0 needs both a run that reports being broken off and the tick having been reached,
  // so a script that fails early does not pass.
  return !result && ticks >= limit ? 0 : 1;
}

// EXPECT_EXIT runs its statement in a child process, so the terminated application does not reach
// the later tests. The script file is written by the parent beforehand.
TEST_F(Script, EndlessLoopEndsWhenTheCallEnds) {
  Write("t", "PROGRAM\nL:\nGOTO L\nEND\n");
  EXPECT_EXIT(std::exit(RunUntilTheCallEnds("", 1000)), ::testing::ExitedWithCode(0), "");
  // A single very long wait has to give ticks too, or the call could not end inside it. Five ticks
  // are enough to show this.
  Write("t", "PROGRAM\nDELAY(2000000000)\nEND\n");
  EXPECT_EXIT(std::exit(RunUntilTheCallEnds("", 5)), ::testing::ExitedWithCode(0), "");
}

} // namespace
