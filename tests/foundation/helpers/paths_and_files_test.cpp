// Path texts, masks, FidoNet addresses and colour names: the helpers that
// only look at text.
#include "foundation/helpers/paths_and_files.h"

#include <gtest/gtest.h>

#include <string>

namespace vel {
namespace {

TEST(PathText, SplittingAcceptsBothDelimiters) {
  struct Case {
    const char* path;
    const char* file;
    const char* dir;
    const char* base;
  } cases[] = {
      {"dir/sub/file.txt", "file.txt", "dir/sub", "file"},
      {"dir\\sub\\file.txt", "file.txt", "dir\\sub", "file"},
      {"dir\\sub/file", "file", "dir\\sub", "file"}, // mixed delimiters
      {"FILE.TXT", "FILE.TXT", "", "FILE"},          // no directory at all
      {"/file", "file", "/", "file"},                // the root keeps its delimiter
      {"/", "", "/", ""},
      {".", ".", ".", ""},
      {"dir/sub/", "", "dir/sub", ""},
      {"dir/archive.tar.gz", "archive.tar.gz", "dir", "archive"}, // base ends at the first "."
      {"dir/.profile", ".profile", "dir", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathFileName(c.path), c.file) << c.path;
    EXPECT_EQ(PathDirectory(c.path), c.dir) << c.path;
    EXPECT_EQ(PathBaseName(c.path), c.base) << c.path;
  }
}

TEST(PathText, Extensions) {
  struct Case {
    const char* name;
    bool has;
    int dot;
    const char* ext;
  } cases[] = {
      {"file.txt", true, 5, "txt"},
      {"file.html", true, 5, "htm"}, // at most three characters
      {"a.tar.gz", true, 6, "gz"},   // the last "."
      {"noext", false, 0, ""},
      {"dir.d/file", false, 0, ""}, // a "." in the directory is no extension
      {"dir.d\\file", false, 0, ""},
      {"file.", true, 5, ""},
  };
  for (const auto& c : cases) {
    int dot = -1;
    EXPECT_EQ(HasExtension(c.name, dot), c.has) << c.name;
    EXPECT_EQ(dot, c.dot) << c.name;
    EXPECT_EQ(PathExtension(c.name), c.ext) << c.name;
  }
}

TEST(PathText, TrailingDelimiters) {
  struct Case {
    const char* in;
    const char* add;
    const char* split;
  } cases[] = {
      {"  /bbs/files  ", "/bbs/files/", "  /bbs/"}, // AddBackSlash trims blanks
      {"/bbs/files/", "/bbs/files/", "/bbs/files/"},
      {"c:\\bbs\\", "c:\\bbs\\", "c:\\bbs\\"}, // a "\" already ends it
      {"", "", ""},
      {"/bbs/file.txt", "/bbs/file.txt/", "/bbs/"},
      {"file.txt", "file.txt/", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddBackSlash(c.in), c.add) << c.in;
    EXPECT_EQ(SplitPath(c.in), c.split) << c.in;
  }
  // A built path is taken whole; one the system cannot name is never cut.
  const std::string deep = "/" + std::string(120, 'd') + "/";
  EXPECT_EQ(SplitPath(deep + "file"), deep);
  EXPECT_EQ(SplitPath("/" + std::string(kMaxBuiltPathLen, 'd') + "/file"), "");
}

TEST(PathText, NativeFormTurnsBackslashes) {
  EXPECT_EQ(NativePath("c:\\bbs\\files/x"), "c:/bbs/files/x");
}

TEST(DisplayPath, FitsTheWidth) {
  struct Case {
    const char* path;
    int width;
    const char* shown;
  } cases[] = {
      {"/bbs/Files/README.TXT", 24, "/BBS/FILES/readme.txt   "}, // directory up, name down
      {"/home/sysop/file.zip", 10, "/HO..e.zip"},                // first 3, "..", last width-5
      {"", 4, "    "},
      {"Name.Txt", 8, "name.txt"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DisplayPath(c.path, c.width), c.shown) << c.path;
}

TEST(IsDeviceName, TheEighteenNames) {
  struct Case {
    const char* name;
    bool device;
  } cases[] = {
      {"nul", true},     {"COM1", true},  {"com8", true},  {"COM9", false},     {"Clock$", true},
      {"MSCD001", true}, {"LPT4", true},  {"LPT5", false}, {"con.txt", false},  {"", false},
      {"CO", false},     {"CONX", false}, {"aux ", false}, {"MSCD0011", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsDeviceName(c.name), c.device) << c.name;
}

TEST(MatchFileMask, DosSemanticsOnLongNames) {
  struct Case {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {
      {"README.TXT", "*.TXT", true},
      {"readme.txt", "*.TXT", true},       // case-insensitive
      {"verylongname.txt", "*.TXT", true}, // a long base is matched whole
      {"file.html", "*.HTM", false},       // the extension is matched whole
      {"FILE.HTML", "*.HTM", false},
      {"NOEXT", "*.", true}, // "*." is a name without extension
      {"a.txt", "*.", false},
      {"readme.txt", "READ*.*", true},
      {"readme.txt", "README", true},    // a mask without "." matches what begins with it
      {"readme.txt", "r?adme.t", false}, // "t" does not cover "txt"
      {"readme.txt", ".txt", false},
      {"anything.at.all", "*.*", true},
      {"file.tx", "file.tx?", true}, // "?" also takes the end of a part
      {"FILE.TXT", "FILE????.TXT", true},
      {"longbasename.zip", "LONG????.ZIP", false}, // no cut to eight characters
      {"longbasename.zip", "LONG*.ZIP", true},
      {"archive.tar.gz", "*.gz", true}, // split at the last "."
      {"archive.tar.gz", "ARCHIVE.*", false},
      {"a*b.txt", "A*B.TXT", true},                                           // equal to the mask
      {"\xAF\xE0\xA8\xAC\xA5\xE0.txt", "\x8F\x90\x88\x8C\x85\x90.TXT", true}, // CP866 letters
      {"\xAF\xE0\xA8\xAC\xA5\xE0.txt", "\x8F*.TXT", true},
      {"x.txt", "y*.txt", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchFileMask(c.name, c.mask), c.match) << c.name << " ~ " << c.mask;
}

TEST(MatchFileMask, Lists) {
  struct Case {
    const char* name;
    const char* masks;
    bool match;
  } cases[] = {
      {"a.zip", "*.arj, *.zip|*.rar", true},
      {"a.rar", "*.arj,*.zip | *.rar", true},
      {"a.lzh", "*.arj *.zip *.rar", false},
      {"a.zip", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchFileMaskList(c.name, c.masks), c.match) << c.name << " ~ " << c.masks;
}

TEST(MatchQuestionMarks, PositionByPosition) {
  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  } cases[] = {
      {"abc", "a?c", true},  {"ab", "ab?", true},   // past the end only "?" matches
      {"ab", "abc", false},  {"abcd", "abc", true}, // text beyond the pattern is not looked at
      {"ABC", "abc", false},                        // the same character, case included
      {"", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchQuestionMarks(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
}

TEST(FidoAddress, ParseAndFormat) {
  struct Case {
    const char* text;
    TFidoAddress addr;
    const char* back;
  } cases[] = {
      {"2:5020/100", {2, 5020, 100, 0}, "2:5020/100"},
      {"2:5020/100.7", {2, 5020, 100, 7}, "2:5020/100.7"},
      {"2:5020/100.7@fidonet", {2, 5020, 100, 7}, "2:5020/100.7"}, // domain dropped
      {"2:5020/x", {2, 5020, 0, 0}, "2:5020/0"},                   // not a number: 0
      {"2:5020/100.70000", {2, 5020, 100, 0}, "2:5020/100"},       // beyond 16 bits: 0
      {"5020/100", {0, 5020, 100, 0}, "0:5020/100"},
      {"", {0, 0, 0, 0}, ""}, // all zero formats as nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StrToFidoAddr(c.text), c.addr) << c.text;
    EXPECT_EQ(FidoAddrToStr(c.addr), c.back) << c.text;
  }
}

TEST(FidoAddress, ExpandFromTheDefault) {
  const TFidoAddress def{2, 5020, 100, 3};
  struct Case {
    const char* partial;
    const char* full;
  } cases[] = {
      {".7", "2:5020/100.7"}, {"200", "2:5020/200"}, {"/200", "2:5020/200"}, {"5030/1", "2:5030/1"},
      {"1:2/3", "1:2/3"},     {"", "2:5020/100.3"}, // only an empty text takes the point too
  };
  for (const auto& c : cases)
    EXPECT_EQ(ExpandFidoAddr(c.partial, def), c.full) << c.partial;
}

TEST(FidoAddress, StripDomain) {
  EXPECT_EQ(StripFidoDomain("2:5020/100@fidonet"), "2:5020/100.0");
  EXPECT_EQ(StripFidoDomain("2:5020/100.1@fidonet"), "2:5020/100.1");
  EXPECT_EQ(StripFidoDomain("2:5020/100.1"), "2:5020/100.1");
}

TEST(ColorNamesToAttr, Names) {
  struct Case {
    const char* names;
    uint8_t attr;
  } cases[] = {
      {"Yellow/Blue", 0x1E},
      {"pink", 0x07},           // unknown foreground
      {"white/nonsense", 0x0F}, // unknown background
      {"LIGHTGRAY/black", 0x07},
      {"black/white", 0xF0},
      {"lightmagenta", 0x0D}, // no background
      {"", 0x07},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ColorNamesToAttr(c.names), c.attr) << c.names;
}

} // namespace
} // namespace vel
