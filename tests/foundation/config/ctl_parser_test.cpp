// The control-language parser against small control files with golden
// output: every statement a reader would see, with its converted value, and
// every error report "! FILE (n): message" in the order they come.
#include "foundation/config/ctl_parser.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>

#include "foundation/global_state.h"
#include "foundation/log.h"
#include "support/tempdir.h"

namespace vel {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(VELTRIN_SOURCE_DIR) / "tests/foundation/fixtures/parser";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The key table of the dump reader: one key per value kind.
struct KeyDef {
  const char* key;
  TCtlValueKind kind;
  const char* list;
};
const KeyDef kKeys[] = {
    {"YESNO", cvYesNo, ""},
    {"YESNOASK", cvYesNoAsk, ""},
    {"STRING", cvString, ""},
    {"UPPER", cvUpperString, ""},
    {"PATH", cvPath, ""},
    {"QUOTED", cvQuoted, ""},
    {"VARIANT", cvVariant, "JAM SQUISH HUDSON FIDO"},
    {"BYTE", cvByte, ""},
    {"BYTERANGE", cvByte, "1-10,20"},
    {"WORD", cvWord, ""},
    {"LONG", cvLong, ""},
    {"TIME", cvTime, ""},
    {"COLOR", cvColor, ""},
};

void Out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// Reads a control file the way every reader does and writes what it sees.
// Each field starts from a marker value, so a value that fails shows the
// field left as it was.
void DumpControlFile(const std::string& name) {
  TCtlParser p;
  if (!CtlOpen(p, name, coEchoErrors)) {
    Out("cannot open " + name + "\n");
    return;
  }
  std::string section;
  while (!CtlAtEnd(p)) {
    std::string key = CtlReadDirective(p, section);
    if (!section.empty()) {
      Out("section " + section + "\n");
      section.clear();
    }
    if (key.empty()) {
      Out("<end of file>\n");
      continue;
    }
    const KeyDef* def = nullptr;
    for (const auto& k : kKeys)
      if (key == k.key)
        def = &k;
    if (!def) {
      CtlUnknownParameter(p);
      continue;
    }
    std::string shown;
    switch (def->kind) {
    case cvWord: {
      uint16_t f = 9999;
      CtlGetValue(p, def->kind, def->list, f);
      shown = std::to_string(f);
      break;
    }
    case cvLong: {
      int32_t f = -1;
      CtlGetValue(p, def->kind, def->list, f);
      shown = std::to_string(f);
      break;
    }
    case cvYesNo:
    case cvYesNoAsk:
    case cvVariant:
    case cvByte:
    case cvColor: {
      uint8_t f = 99;
      CtlGetValue(p, def->kind, def->list, f);
      shown = std::to_string(f);
      break;
    }
    default: {
      std::string f = "(unchanged)";
      CtlGetValue(p, def->kind, def->list, f);
      shown = "[" + f + "]";
      break;
    }
    }
    Out(key + " -> " + shown + "\n");
  }
  CtlClose(p);
}

// Runs in a temporary copy of the fixtures as the current directory, as node
// 5, with a fixed environment, so that names in the reports are short.
class ParserFixtureTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::copy(kFixtures, dir_.path(), fs::copy_options::recursive);
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    old_node_ = NodeNumber;
    NodeNumber = 5;
    setenv("VELTEST_DIR", "/data/bbs", 1);
    setenv("VELTEST_LOOP", "%VELTEST_LOOP%", 1);
    unsetenv("VELTEST_UNSET");
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    NodeNumber = old_node_;
  }
  std::string Run(const std::string& name) {
    testing::internal::CaptureStdout();
    DumpControlFile(name);
    return testing::internal::GetCapturedStdout();
  }
  // The parser holds a file's name in 80 characters.
  veltest::TempDir dir_{veltest::TempDir::ShortPath{}};
  fs::path old_cwd_;
  uint8_t old_node_ = 0;
};

TEST_F(ParserFixtureTest, GoldenOutput) {
  const char* cases[] = {
      "values",   // every value kind, accepted and refused, with its error text
      "nested",   // nested includes, a missing include, one empty key per file end
      "define",   // definitions, a self-referencing one, redefinition, bad directives
      "cycle",    // an include cycle is reported and not followed
      "nodes",    // node lists against node 5
      "env",      // %ENV% names
      "comments", // comments, ";" inside quotes, tabs, control characters
  };
  const char* golden_out = std::getenv("VELTEST_GOLDEN_OUT"); // to refresh the goldens by hand
  for (const char* c : cases) {
    std::string got = Run(std::string(c) + ".ctl");
    if (golden_out)
      std::ofstream(fs::path(golden_out) / (std::string(c) + ".expected"), std::ios::binary) << got;
    EXPECT_EQ(got, ReadFile(kFixtures / (std::string(c) + ".expected"))) << c;
  }
}

// Control files written on other systems end their lines with CR LF or CR.
TEST_F(ParserFixtureTest, LineEnds) {
  std::string lf = ReadFile(kFixtures / "comments.ctl");
  std::string crlf, cr;
  for (char ch : lf) {
    crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    cr += ch == '\n' ? '\r' : ch;
  }
  const std::string expected = ReadFile(kFixtures / "comments.expected");
  for (const auto& [name, text] : {std::pair{"crlf", crlf}, std::pair{"cr", cr}}) {
    // The same name as the golden's, so the reports match too.
    dir_.write("comments.ctl", text);
    EXPECT_EQ(Run("comments.ctl"), expected) << name;
  }
  // A last line without any line end still counts.
  dir_.write("noend.ctl", "STRING one\r\nSTRING two");
  EXPECT_EQ(Run("noend.ctl"), "STRING -> [one]\nSTRING -> [two]\n<end of file>\n");
}

// Broken lines are read past without harm: each gives a report or a value,
// and reading reaches the end.
TEST_F(ParserFixtureTest, MalformedLines) {
  const std::string lines[] = {
      "{",
      "}",
      "{}",
      "{5",
      "{5}",
      "[",
      "[]",
      "#",
      "#INCLUDE \"",
      "\"",
      "STRING \"unbalanced ; quote",
      "STRING %%%%",
      "STRING %",
      "STRING %VELTEST_DIR",
      std::string("STRING a\0b", 10),
      "STRING " + std::string(400, 'x'),
      "COLOR /",
      "VARIANT ",
      "BYTERANGE 5-",
      "\xFF\xFE STRING",
  };
  std::string text;
  for (const auto& l : lines)
    text += l + "\n";
  dir_.write("bad.ctl", text);
  std::string out = Run("bad.ctl");
  EXPECT_EQ(out.substr(out.size() - 14), "<end of file>\n");
  // The long line is kept as a short string: key, blank and 248 characters.
  EXPECT_NE(out.find("STRING -> [" + std::string(248, 'x') + "]\n"), std::string::npos) << out;
}

TEST(ParserOpen, RefusedNames) {
  // A name of 80 characters opens; a longer one is refused below.
  veltest::TempDir dir{veltest::TempDir::ShortPath{}};
  dir.write("a.ctl", "STRING x\n");
  struct Case {
    std::string name;
    bool opens;
  } cases[] = {
      {dir.file("a.ctl"), true},
      {"  " + dir.file("a.ctl") + "  ", true}, // trimmed
      {"", false},
      {"   ", false},
      {dir.file("missing.ctl"), false},
      {dir.path().string(), false}, // a directory
      // longer than a path field: refused, never cut into another name
      {dir.file(std::string(90, 'x')), false},
  };
  for (const auto& c : cases) {
    TCtlParser p;
    testing::internal::CaptureStdout();
    EXPECT_EQ(CtlOpen(p, c.name, coEchoErrors), c.opens) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing is reported";
    EXPECT_EQ(CtlAtEnd(p), !c.opens);
  }
}

TEST(ParserRead, PushBackSectionsAndEnd) {
  veltest::TempDir dir{veltest::TempDir::ShortPath{}};
  std::string name = dir.write("p.ctl", "[A very long section name]\nFIRST 1\nSECOND 2\n");
  TCtlParser p;
  ASSERT_TRUE(CtlOpen(p, name, 0));
  std::string section;
  EXPECT_EQ(CtlReadDirective(p, section, 6), "FIRST");
  EXPECT_EQ(section, "A VERY"); // upper-cased, cut to the caller's length
  CtlPushBack(p);
  section.clear();
  EXPECT_EQ(CtlReadDirective(p, section), "FIRST"); // the same line again
  EXPECT_EQ(CtlValueText(p), "1");
  EXPECT_EQ(section, "");
  EXPECT_EQ(CtlReadDirective(p, section), "SECOND");
  EXPECT_FALSE(CtlAtEnd(p));
  EXPECT_EQ(CtlReadDirective(p, section), "");
  EXPECT_TRUE(CtlAtEnd(p));
  EXPECT_EQ(CtlReadDirective(p, section), ""); // an empty stack answers at once
}

// The record-field form used by key tables.
TEST(ParserGetValue, RawFields) {
  veltest::TempDir dir{veltest::TempDir::ShortPath{}};
  std::string name = dir.write("r.ctl", "S abcdefgh\nW 513\nB 7\n");
  TCtlParser p;
  ASSERT_TRUE(CtlOpen(p, name, 0));
  std::string section;

  ASSERT_EQ(CtlReadDirective(p, section), "S");
  ShortString<5> s;
  EXPECT_TRUE(CtlGetValue(p, cvString, "", s));
  EXPECT_EQ(s.str(), "abcde"); // cut to the field

  ASSERT_EQ(CtlReadDirective(p, section), "W");
  unsigned char w[2] = {0xAA, 0xAA};
  EXPECT_TRUE(CtlGetValueRaw(p, cvWord, "", w, 2));
  EXPECT_EQ(w[0], 1); // little-endian
  EXPECT_EQ(w[1], 2);
  uint8_t narrow = 42;
  EXPECT_FALSE(CtlGetValue(p, cvWord, "", narrow)); // a word does not fit a byte
  EXPECT_EQ(narrow, 42);

  ASSERT_EQ(CtlReadDirective(p, section), "B");
  int32_t wide = -1;
  EXPECT_TRUE(CtlGetValue(p, cvByte, "", wide)); // a wider field takes a byte kind
  EXPECT_EQ(wide, 7);
  std::string text = "kept";
  EXPECT_FALSE(CtlGetValue(p, cvByte, "", text)); // a number is no text
  EXPECT_EQ(text, "kept");
}

TEST(ParserErrors, ReachTheLog) {
  veltest::TempDir dir{veltest::TempDir::ShortPath{}};
  std::string name = dir.write("log.ctl", "\nYESNO perhaps\n");
  std::vector<std::string> lines;
  LogViewHook = [&](const std::string& line) { lines.push_back(line); };
  TCtlParser p;
  ASSERT_TRUE(CtlOpen(p, name, coLogErrors));
  std::string section;
  ASSERT_EQ(CtlReadDirective(p, section), "YESNO");
  uint8_t f = 0;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(CtlGetValue(p, cvYesNo, "", f));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no echo without its option";
  LogViewHook.Reset();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, 2), "! ");
  const std::string tail = "): Value of the parameter must be Yes or No";
  std::string want = [&] {
    std::string up;
    for (char c : name)
      up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return up + " (2" + tail;
  }();
  EXPECT_EQ(lines[0].substr(lines[0].size() - want.size()), want);
}

} // namespace
} // namespace vel
