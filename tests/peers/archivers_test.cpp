// The archive viewers on archives made by real archivers (zip, also to a
// pipe and behind program stubs; arj; arc; jlha at header levels 0, 1 and
// 2), and on the laid-out RAR, ZOO and PAK archives, each listing checked
// against what lsar (unar), nomarch and unrar-free read from the same file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "files/archive_fixtures.h"
#include "support/peers.h"
#include "support/runprogram.h"
#include "support/tempdir.h"

namespace {

bool Have(const std::string& program) {
  return veltest::RunProgram({"/bin/sh", "-c", "command -v " + program + " >/dev/null"},
                             "/dev/null") == 0;
}

#define REQUIRE_PROGRAMS(...)                                                                      \
  do {                                                                                             \
    for (const char* p : {__VA_ARGS__})                                                            \
      if (!Have(p))                                                                                \
        VELTRIN_SKIP_WITHOUT_PEER(std::string(p) + " is not installed");                           \
  } while (0)

// Runs a shell command in `dir`; its exit status, its output in `out`.
int Shell(const veltest::TempDir& dir, const std::string& command, std::string* out = nullptr) {
  const std::string log = dir.file("shell.log");
  ::unlink(log.c_str());
  const int rc = veltest::RunProgram(
      {"/bin/sh", "-c",
       "cd '" + dir.path().string() + "' && { " + command + "; } > shell.log 2>&1"},
      "/dev/null");
  if (out != nullptr)
    *out = veltest::TempDir::read(log);
  return rc;
}

// One entry as a lister reads it: the name with "/" paths, the sizes, and
// the date as "MM-DD-YY".
struct Listed {
  std::string name, date;
  long unpacked = -1, packed = -1;
  bool operator==(const Listed& o) const = default;
};
std::ostream& operator<<(std::ostream& os, const Listed& e) {
  return os << e.name << " " << e.date << " " << e.unpacked << "/" << e.packed;
}

std::vector<Listed> Ours(const veltest::TViewed& v, bool with_packed) {
  std::vector<Listed> out;
  for (const auto& e : v.entries) {
    std::string name = e.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    out.push_back({name, e.date, static_cast<long>(e.unpacked),
                   with_packed ? static_cast<long>(e.packed) : -1});
  }
  return out;
}

// lsar's listing in JSON, cut down by python3 to one tab-separated line per
// entry.
std::vector<Listed> Lsar(const veltest::TempDir& dir, const std::string& file, bool with_packed) {
  std::string out;
  const std::string py =
      "import json,sys\n"
      "d=json.load(sys.stdin)\n"
      "for e in d['lsarContents']:\n"
      "  t=e.get('XADLastModificationDate','')\n"
      "  print(e['XADFileName'],e.get('XADFileSize',-1),e.get('XADCompressedSize',-1),"
      "t[5:7]+'-'+t[8:10]+'-'+t[2:4],sep='\\t')\n";
  dir.write("lsar.py", py);
  EXPECT_EQ(Shell(dir, "lsar -j '" + file + "' | /usr/bin/python3 lsar.py", &out), 0) << out;
  std::vector<Listed> list;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    Listed e;
    std::string unpacked, packed;
    std::getline(f, e.name, '\t');
    std::getline(f, unpacked, '\t');
    std::getline(f, packed, '\t');
    std::getline(f, e.date, '\t');
    e.unpacked = std::stol(unpacked);
    e.packed = with_packed ? std::stol(packed) : -1;
    list.push_back(e);
  }
  return list;
}

struct Archivers : ::testing::Test {
  void SetUp() override {
    dir.write("a.txt", std::string(600, 'a') + "\n");
    dir.write("sub/b.txt", "deep file\n");
  }
  veltest::TViewed View(const std::string& name) { return veltest::ViewAll(dir.file(name)); }
  veltest::TempDir dir;
};

TEST_F(Archivers, ZipPlainPipedAndBehindProgramStubs) {
  REQUIRE_PROGRAMS("zip", "lsar");
  ASSERT_EQ(Shell(dir, "zip -q z.zip a.txt sub/b.txt"), 0);
  ASSERT_EQ(Shell(dir, "zip -q - a.txt sub/b.txt | cat > piped.zip"), 0);
  const std::string zip = veltest::TempDir::read(dir.file("z.zip"));
  dir.write("stub14500.exe", "MZ" + std::string(14498, '\0') + zip);
  dir.write("stub13000.exe", "MZ" + std::string(12998, '\0') + zip);

  const auto expected = Lsar(dir, "z.zip", true);
  ASSERT_EQ(expected.size(), 2u);
  for (const char* f : {"z.zip", "piped.zip", "stub14500.exe"}) {
    const auto v = View(f);
    ASSERT_TRUE(v.detected) << f;
    EXPECT_EQ(v.type_index, vel::atZip) << f;
    // lsar does not look behind a program stub; there it is the same zip.
    EXPECT_EQ(Ours(v, true), f == std::string("stub14500.exe") ? expected : Lsar(dir, f, true))
        << f;
    EXPECT_EQ(v.type_text, "PK(un)zip 3.0") << f;
    EXPECT_EQ(v.type_id, "ZIP2") << f; // deflated: version 2.0 needed
    EXPECT_TRUE(v.paths) << f;
    EXPECT_EQ(v.entries[0].method, "DeflateN  ") << f;
  }
  EXPECT_TRUE(View("stub14500.exe").self_extracting);
  EXPECT_EQ(View("stub14500.exe").header_offset, 14500u);
  EXPECT_FALSE(View("stub13000.exe").detected);
}

TEST_F(Archivers, ZipMethodAndVersionFields) {
  REQUIRE_PROGRAMS("zip");
  ASSERT_EQ(Shell(dir, "zip -q z.zip a.txt sub/b.txt"), 0);
  std::string zip = veltest::TempDir::read(dir.file("z.zip"));
  // Method 12 (bzip2) in the first local header; version made by 20 in
  // the central directory.
  veltest::Set16(zip, 8, 12);
  const size_t central = zip.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  zip[central + 4] = 20;
  // An extra field of id 7 in the central directory is the authenticity
  // mark.
  veltest::Set16(zip, central + 46 + 5, 7);
  const auto v = veltest::ViewAll(dir.write("m.zip", zip));
  ASSERT_EQ(v.entries.size(), 2u);
  EXPECT_EQ(v.entries[0].method, "Unknown   ");
  EXPECT_EQ(v.entries[1].method, "Stored    ");
  EXPECT_EQ(v.type_text, "PK(un)zip 2.0");
  EXPECT_EQ(v.auth, "-AV");
  // A name length of 60000 claimed: the name is cut to its field and the
  // walk does not jump past the file.
  std::string zip2 = veltest::TempDir::read(dir.file("z.zip"));
  veltest::Set16(zip2, 26, 60000);
  const auto cut = veltest::ViewAll(dir.write("n.zip", zip2));
  ASSERT_EQ(cut.entries.size(), 1u);
  EXPECT_EQ(cut.entries[0].name.size(), vel::kEntryNameLen);
}

TEST_F(Archivers, ArjAndArc) {
  REQUIRE_PROGRAMS("arj", "arc", "nomarch", "lsar");
  ASSERT_EQ(Shell(dir, "arj a -y t.arj a.txt sub/b.txt"), 0);
  // arc cannot name its work files under a long TMPDIR: it makes them here.
  ASSERT_EQ(Shell(dir, "TMPDIR=. arc a t.arc a.txt sub/b.txt"), 0);
  const auto arj = View("t.arj");
  ASSERT_TRUE(arj.detected);
  EXPECT_EQ(arj.type_index, vel::atArj);
  EXPECT_EQ(arj.type_text, "ARJ");
  EXPECT_EQ(Ours(arj, true), Lsar(dir, "t.arj", true));
  EXPECT_EQ(arj.entries.size(), 2u);
  EXPECT_EQ(arj.entries[1].method, "Stored    ");

  std::string bytes = veltest::TempDir::read(dir.file("t.arj"));
  const auto sfx = veltest::ViewAll(dir.write("sfx.exe", "MZ" + std::string(6098, '\0') + bytes));
  EXPECT_TRUE(sfx.self_extracting);
  EXPECT_EQ(sfx.header_offset, 6100u);
  EXPECT_EQ(Ours(sfx, true), Ours(arj, true));
  // A file header whose basic size is below its first size ends the list.
  const size_t first = bytes.find("\x60\xEA", 4), second = bytes.find("\x60\xEA", first + 4);
  ASSERT_NE(second, std::string::npos);
  veltest::Set16(bytes, second + 2, static_cast<uint8_t>(bytes[second + 4]) - 1);
  EXPECT_EQ(veltest::ViewAll(dir.write("bad.arj", bytes)).entries.size(), 1u);

  const auto arc = View("t.arc");
  ASSERT_TRUE(arc.detected);
  EXPECT_EQ(arc.type_index, vel::atArcPak);
  EXPECT_EQ(arc.type_text, "ARC/PAK/ARC7");
  EXPECT_EQ(Ours(arc, true), Lsar(dir, "t.arc", true));
  ASSERT_EQ(arc.entries.size(), 2u);
  // nomarch lists the names and sizes too.
  std::string listing;
  ASSERT_EQ(Shell(dir, "nomarch -l t.arc", &listing), 0);
  for (const auto& e : arc.entries) {
    EXPECT_NE(listing.find(e.name), std::string::npos) << e.name << listing;
    EXPECT_NE(listing.find(" " + std::to_string(e.unpacked) + " "), std::string::npos) << listing;
  }
}

TEST_F(Archivers, LhaHeaderLevels) {
  REQUIRE_PROGRAMS("jlha", "lsar");
  struct Case {
    const char* command;
    const char* file;
    uint8_t level;
    const char* type_text;
  } cases[] = {
      {"jlha a0 l0.lzh a.txt sub/b.txt", "l0.lzh", 0, "LHArc/LA"},
      {"jlha a1 l1.lzh a.txt sub/b.txt", "l1.lzh", 1, "LHA"},
      {"jlha a l2.lzh a.txt sub/b.txt", "l2.lzh", 2, "LHA"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Shell(dir, c.command), 0) << c.command;
    const std::string bytes = veltest::TempDir::read(dir.file(c.file));
    ASSERT_GT(bytes.size(), 21u);
    ASSERT_EQ(static_cast<uint8_t>(bytes[20]), c.level) << c.file; // what jlha wrote
    const auto v = View(c.file);
    ASSERT_TRUE(v.detected) << c.file;
    EXPECT_EQ(v.type_index, vel::atLha) << c.file;
    EXPECT_EQ(v.type_text, c.type_text) << c.file;
    // Level 1 counts its extended headers into the packed size, lsar not.
    EXPECT_EQ(Ours(v, c.level != 1), Lsar(dir, c.file, c.level != 1)) << c.file;
    ASSERT_EQ(v.entries.size(), 2u) << c.file;
    EXPECT_EQ(v.entries[0].method, "-lh5-") << c.file;
    EXPECT_EQ(v.entries[1].method, "-lh0-") << c.file;
    // Behind a program stub the header is found by its method id.
    const auto sfx = veltest::ViewAll(
        dir.write(std::string("sfx-") + c.file, "MZ" + std::string(998, '\0') + bytes));
    EXPECT_TRUE(sfx.self_extracting) << c.file;
    EXPECT_EQ(sfx.header_offset, 1000u) << c.file;
    EXPECT_EQ(Ours(sfx, true), Ours(v, true)) << c.file;
    // A header level no viewer knows is shown as nothing, not as garbage.
    std::string level3 = bytes;
    level3[20] = 3;
    const auto unknown = veltest::ViewAll(dir.write(std::string("l3-") + c.file, level3));
    EXPECT_TRUE(unknown.entries.empty()) << c.file;
    EXPECT_TRUE(unknown.damaged) << c.file;
  }
}

TEST_F(Archivers, LaidOutRarZooAndPakAsListersReadThem) {
  REQUIRE_PROGRAMS("lsar", "unrar-free", "nomarch");
  const std::vector<veltest::TFixtureFile> files = {{"readme.txt", "Hello, archive world!\r\n"},
                                                    {"doc\\gde.txt", std::string(300, 'g')}};
  dir.write("t.rar", veltest::RarArchive(files));
  dir.write("t.zoo", veltest::ZooArchive(files));
  dir.write("t.pak", veltest::ArcArchive({{files[0], 2}, {{"b.txt", "bbbb"}, 2}}));
  for (const char* f : {"t.rar", "t.zoo", "t.pak"}) {
    std::string out;
    // lsar checks the CRCs of what the writer laid out.
    EXPECT_EQ(Shell(dir, std::string("lsar -t ") + f, &out), 0) << f << out;
    auto theirs = Lsar(dir, f, true);
    for (auto& e : theirs)
      std::replace(e.name.begin(), e.name.end(), '\\', '/');
    EXPECT_EQ(Ours(View(f), true), theirs) << f;
  }
  std::string out;
  EXPECT_EQ(Shell(dir, "unrar-free -t t.rar", &out), 0) << out;
  EXPECT_NE(out.find("readme.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("gde.txt"), std::string::npos) << out;
  EXPECT_EQ(Shell(dir, "nomarch -l t.pak", &out), 0) << out;
  EXPECT_NE(out.find("readme.txt"), std::string::npos) << out;
}

} // namespace
