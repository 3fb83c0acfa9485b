// The archive viewers on archives laid out byte by byte: the registry and
// its detection, each reader's entries, and damaged headers that must end
// the list instead of looping, going back or reading past a buffer.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "files/archive_fixtures.h"
#include "files/archives/archive_formats.h"
#include "files/archives/archive_viewer.h"
#include "foundation/helpers/strings_and_dates.h"
#include "support/tempdir.h"

namespace {

using veltest::TFixtureFile;
using veltest::ViewAll;

const std::vector<TFixtureFile> kTwoFiles = {{"readme.txt", "Hello, archive world!\r\n"},
                                             {"doc\\guide.txt", std::string(300, 'g')}};

TEST(ArchiveRegistry, CreatesOneViewerPerFormatInOrder) {
  vel::CreateArchiveViewers();
  vel::CreateArchiveViewers(); // once only
  ASSERT_EQ(vel::ArchiveViewerCount, 8);
  const uint8_t order[] = {1, 2, 4, 5, 7, 10, 8, 9};
  const char* ids[] = {"ARC", "ARJ", "HYP", "LHA", "ZIP2", "RAR", "SQZ", "ZOO"};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(vel::ArchiveViewers[i]->TypeIndex, order[i]) << i;
    EXPECT_EQ(vel::ArchiveViewers[i]->TypeId, ids[i]) << i;
  }
  // The registry holds at most 16.
  for (int i = 0; i < 10; ++i)
    vel::RegisterViewer(new vel::TArchiveViewer);
  EXPECT_EQ(vel::ArchiveViewerCount, 16);
  EXPECT_EQ(vel::ArchiveViewers[15]->TypeId, "UNK");
  EXPECT_EQ(vel::ArchiveViewers[15]->TypeText, "* Unknown *");
  vel::FreeArchiveViewers();
  EXPECT_EQ(vel::ArchiveViewerCount, 0);
}

TEST(ArchiveHelpers, SignatureDatesAndNumbers) {
  const uint8_t buf[] = {'x', 'P', 'K', 3, 4, 'y'};
  int32_t at = -1;
  // The match may run past the limit, never past the bytes read.
  EXPECT_TRUE(vel::FindSignature(buf, 6, "PK\x03\x04", 2, 0, at));
  EXPECT_EQ(at, 1);
  EXPECT_FALSE(vel::FindSignature(buf, 6, "PK\x03\x04", 1, 0, at));
  EXPECT_FALSE(vel::FindSignature(buf, 4, "PK\x03\x04", 6, 0, at));
  EXPECT_FALSE(vel::FindSignature(buf, 6, "PK\x03\x04", 6, 2, at));
  EXPECT_TRUE(vel::IsExeStub(reinterpret_cast<const uint8_t*>("MZ"), 2));
  EXPECT_FALSE(vel::IsExeStub(reinterpret_cast<const uint8_t*>("MZ"), 1));
  EXPECT_EQ(vel::FormatDosDateMDY(veltest::kDosWhen), veltest::kDosWhenText);
  EXPECT_EQ(vel::FormatDosDateMDY(((2000u - 1980u) << 9 | 12u << 5 | 31u) << 16), "12-31-00");
  EXPECT_EQ(vel::ZeroPadNumber(7, 3), "007");
  vel::TArchiveViewer base;
  EXPECT_EQ(base.ColumnHeader,
            "Orig   Methode    Comp   Time     Date        CRC      Name             Sec");
  EXPECT_EQ(base.ColumnUnderline.size(), base.ColumnHeader.size());
  EXPECT_EQ(base.ColumnUnderline.substr(0, 5), "\xCD\xCD\xCD\xCD ");
}

TEST(ArchiveDetect, WhatIsNotAnArchive) {
  veltest::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "Just some text, no archive here.\n"},
      {"mz-only", "MZ" + std::string(30000, '\0')},
      {"rar5", std::string("Rar!\x1A\x07\x01\x00", 8) + std::string(40, '\0')},
  };
  for (const auto& c : cases) {
    vel::TArchiveViewer* viewer = reinterpret_cast<vel::TArchiveViewer*>(1);
    EXPECT_FALSE(vel::DetectArchive(dir.write(c.name, c.bytes), viewer)) << c.name;
    EXPECT_EQ(viewer, nullptr) << c.name;
  }
  EXPECT_FALSE(ViewAll(dir.file("missing.zip")).detected);
}

TEST(ArchiveDetect, OnlyARegularFileIsOpened) {
  // A FIFO would block the node at the open and at every read.
  veltest::TempDir dir;
  const std::string fifo = dir.file("pipe.zip");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_FALSE(ViewAll(fifo).detected);
  EXPECT_FALSE(ViewAll(dir.path().string()).detected);
}

TEST(ArchiveDetect, HyperMarkersAreNotArc) {
  veltest::TempDir dir;
  const auto hyp = ViewAll(dir.write("a.hyp", veltest::HyperArchive(kTwoFiles)));
  ASSERT_TRUE(hyp.detected);
  EXPECT_EQ(hyp.type_index, vel::atHyper);
  const auto hp = ViewAll(dir.write("b.hyp", "\x1AHP" + std::string(40, '\0')));
  EXPECT_EQ(hp.type_index, vel::atHyper);
  // Empty RAR and ZOO archives: no entry, and not damaged.
  for (const auto& [name, bytes] :
       {std::pair{"e.rar", veltest::RarArchive({})}, std::pair{"e.zoo", veltest::ZooArchive({})}}) {
    const auto v = ViewAll(dir.write(name, bytes));
    ASSERT_TRUE(v.detected) << name;
    EXPECT_TRUE(v.entries.empty()) << name;
    EXPECT_FALSE(v.damaged) << name;
  }
  // An empty ARC archive: detected, no entry.
  const auto empty = ViewAll(dir.write("e.arc", std::string("\x1A\x00", 2)));
  ASSERT_TRUE(empty.detected);
  EXPECT_EQ(empty.type_index, vel::atArcPak);
  EXPECT_TRUE(empty.entries.empty());
}

TEST(ArchiveDetect, InsideProgramFiles) {
  veltest::TempDir dir;
  auto stub = [](size_t at, const std::string& archive) {
    std::string s = "MZ" + std::string(at - 2, '\0');
    return s + archive;
  };
  struct Case {
    const char* name;
    std::string bytes;
    uint8_t index;
    uint32_t offset;
  } cases[] = {
      {"rar-6500", stub(6500, veltest::RarArchive(kTwoFiles)), vel::atRar, 6500},
      {"rar-9200", stub(9200, veltest::RarArchive(kTwoFiles)), vel::atRar, 9200},
      {"zoo-2450", stub(2450, veltest::ZooArchive(kTwoFiles)), vel::atZoo, 2450},
      {"sqz-21000", stub(21000, veltest::SqzArchive(kTwoFiles, "")), vel::atSqz, 21000},
      {"arc-8500",
       stub(8496, std::string("\x69\x74\x3F\x00", 4) +
                      veltest::ArcArchive({{kTwoFiles[0], 2}, {kTwoFiles[1], 2}})),
       vel::atArcPak, 8500},
  };
  for (const auto& c : cases) {
    const auto v = ViewAll(dir.write(c.name, c.bytes));
    ASSERT_TRUE(v.detected) << c.name;
    EXPECT_EQ(v.type_index, c.index) << c.name;
    EXPECT_TRUE(v.self_extracting) << c.name;
    EXPECT_EQ(v.header_offset, c.offset) << c.name;
    ASSERT_EQ(v.entries.size(), 2u) << c.name;
    EXPECT_EQ(v.entries[0].name, "readme.txt") << c.name;
  }
  // Outside their windows they are not looked for.
  EXPECT_FALSE(ViewAll(dir.write("rar-8000", stub(8000, veltest::RarArchive(kTwoFiles)))).detected);
  EXPECT_FALSE(ViewAll(dir.write("zoo-2600", stub(2600, veltest::ZooArchive(kTwoFiles)))).detected);
}

TEST(ArchiveReaders, LaidOutFormats) {
  veltest::TempDir dir;
  struct Case {
    const char* file;
    std::string bytes;
    uint8_t index;
    const char* type_text;
    const char* method; // of the first entry
    std::string crc;    // of the first entry
  } cases[] = {
      {"t.rar", veltest::RarArchive(kTwoFiles), vel::atRar, "RAR", "Storing   ",
       vel::LongToHex(veltest::Crc32Of(kTwoFiles[0].data))},
      {"t.zoo", veltest::ZooArchive(kTwoFiles), vel::atZoo, "ZOO 2.10", "Stored    ",
       vel::WordToHex(veltest::Crc16Of(kTwoFiles[0].data)) + "    "},
      {"t.hyp", veltest::HyperArchive(kTwoFiles), vel::atHyper, "Hyper 2.5", "Stored    ",
       vel::LongToHex(veltest::Crc32Of(kTwoFiles[0].data))},
      {"t.sqz", veltest::SqzArchive(kTwoFiles, ""), vel::atSqz, "Squeeze", "Stored    ",
       vel::LongToHex(veltest::Crc32Of(kTwoFiles[0].data))},
      {"t.arc", veltest::ArcArchive({{kTwoFiles[0], 2}, {kTwoFiles[1], 2}}), vel::atArcPak,
       "ARC/PAK/ARC7", "Stored    ", vel::WordToHex(veltest::Crc16Of(kTwoFiles[0].data)) + "    "},
  };
  for (const auto& c : cases) {
    const auto v = ViewAll(dir.write(c.file, c.bytes));
    ASSERT_TRUE(v.detected) << c.file;
    EXPECT_EQ(v.type_index, c.index) << c.file;
    EXPECT_EQ(v.type_text, c.type_text) << c.file;
    EXPECT_FALSE(v.damaged) << c.file;
    ASSERT_EQ(v.entries.size(), 2u) << c.file;
    EXPECT_EQ(v.entries[0].name, "readme.txt") << c.file;
    EXPECT_EQ(v.entries[0].date, veltest::kDosWhenText) << c.file;
    EXPECT_EQ(v.entries[0].unpacked, kTwoFiles[0].data.size()) << c.file;
    EXPECT_EQ(v.entries[0].packed, kTwoFiles[0].data.size()) << c.file;
    EXPECT_EQ(v.entries[0].method, c.method) << c.file;
    EXPECT_EQ(v.entries[0].crc, c.crc) << c.file;
    EXPECT_EQ(v.entries[1].unpacked, 300u) << c.file;
    EXPECT_EQ(v.entries[1].name, "doc\\guide.txt") << c.file;
    EXPECT_TRUE(v.paths) << c.file;
  }
}

TEST(ArchiveReaders, FormatMarksAndFlags) {
  veltest::TempDir dir;
  // PAK and ARC7 methods name the format; methods outside the table.
  const auto pak = ViewAll(
      dir.write("p.pak", veltest::ArcArchive({{{"a.txt", "aaaa"}, 2}, {{"b.txt", "bbbb"}, 10}})));
  EXPECT_EQ(pak.type_text, "PAK");
  ASSERT_EQ(pak.entries.size(), 2u);
  EXPECT_EQ(pak.entries[1].method, "Crushed   ");
  const auto arc7 = ViewAll(dir.write("p7.arc", veltest::ArcArchive({{{"a.txt", "aaaa"}, 11}})));
  EXPECT_EQ(arc7.type_text, "ARC7");
  const auto odd = ViewAll(dir.write("o.arc", veltest::ArcArchive({{{"a.txt", "aaaa"}, 30}})));
  ASSERT_EQ(odd.entries.size(), 1u);
  EXPECT_EQ(odd.entries[0].method, "Unknown   ");
  // RAR: main header flags, a directory entry.
  const auto rar = ViewAll(dir.write(
      "f.rar", veltest::RarArchive({{"sub", "", true}, {"a.txt", "abc"}}, 0x04 | 0x08 | 0x20)));
  EXPECT_TRUE(rar.locked);
  EXPECT_TRUE(rar.solid);
  EXPECT_EQ(rar.auth, "-SE");
  ASSERT_EQ(rar.entries.size(), 2u);
  EXPECT_EQ(rar.entries[0].method, "<DIR>");
  // SQZ: the volume label, the self-extracting mark and encryption.
  const auto sqz = ViewAll(dir.write("v.sqz", veltest::SqzArchive(kTwoFiles, "MYDISK", 0x0C)));
  EXPECT_EQ(sqz.comment, "Vol. Label: MYDISK");
  EXPECT_EQ(sqz.auth, "-SE");
  EXPECT_TRUE(sqz.encrypted);
  EXPECT_EQ(sqz.entries.size(), 2u);
  // ZOO: a deleted entry keeps its place with its mark.
  const auto zoo = ViewAll(dir.write("d.zoo", veltest::ZooArchive(kTwoFiles, true)));
  ASSERT_EQ(zoo.entries.size(), 2u);
  EXPECT_EQ(zoo.entries[0].mark, "Deleted");
  EXPECT_EQ(zoo.entries[1].mark, "");
  // Hyper: "HP" is compressed, the version in hexadecimal digits.
  std::string hp = veltest::HyperArchive({kTwoFiles[0]});
  hp[2] = 'P';
  hp[1] = 'H';
  hp[3] = 0x31;
  const auto hyp = ViewAll(dir.write("c.hyp", hp));
  ASSERT_EQ(hyp.entries.size(), 1u);
  EXPECT_EQ(hyp.entries[0].method, "Compressed");
  EXPECT_EQ(hyp.type_text, "Hyper 3.1");
  // An archive at a long path is read whole, never under a cut name.
  const std::string deep = std::string(100, 'd') + "/" + std::string(60, 'e') + ".hyp";
  EXPECT_EQ(ViewAll(dir.write(deep, hp)).entries.size(), 1u);
}

TEST(ArchiveReaders, RarCutInsideAFileIsDamaged) {
  veltest::TempDir dir;
  const std::string whole = veltest::RarArchive(kTwoFiles);
  EXPECT_FALSE(ViewAll(dir.write("whole.rar", whole)).damaged);
  struct Case {
    const char* name;
    size_t keep;
  } cases[] = {
      {"in-second-data", whole.size() - 7 - 100},
      {"in-second-header", 20 + 42 + 23 + 10},
      {"in-second-name", 20 + 42 + 23 + 34},
      {"in-main-header", 12},
  };
  for (const auto& c : cases) {
    const auto v = ViewAll(dir.write(std::string(c.name) + ".rar", whole.substr(0, c.keep)));
    ASSERT_TRUE(v.detected) << c.name;
    EXPECT_TRUE(v.damaged) << c.name;
  }
}

// Headers whose next offset would go back, stay or leave the file, and
// names longer than their field: each ends the list after what was sound.
TEST(ArchiveReaders, DamagedHeadersEndTheList) {
  veltest::TempDir dir;
  {
    // A ZOO entry whose next pointer is itself.
    std::string zoo = veltest::ZooArchive(kTwoFiles);
    veltest::Set32(zoo, 34 + 6, 34);
    const auto v = ViewAll(dir.write("self.zoo", zoo));
    EXPECT_EQ(v.entries.size(), 1u);
  }
  {
    // A ZOO entry pointing back to the archive header.
    std::string zoo = veltest::ZooArchive(kTwoFiles);
    const size_t second = 34 + 51 + kTwoFiles[0].data.size();
    veltest::Set32(zoo, second + 6, 34);
    EXPECT_EQ(ViewAll(dir.write("back.zoo", zoo)).entries.size(), 2u);
  }
  {
    // A RAR block whose size is below its 7-byte head.
    std::string rar = veltest::RarArchive(kTwoFiles);
    veltest::Set16(rar, 7 + 5, 3);
    const auto v = ViewAll(dir.write("tiny.rar", rar));
    EXPECT_TRUE(v.entries.empty());
    EXPECT_TRUE(v.damaged);
  }
  {
    // A RAR packed size that wraps a 32-bit offset.
    std::string rar = veltest::RarArchive(kTwoFiles);
    veltest::Set32(rar, 20 + 7, 0xFFFFFFF0u);
    const auto v = ViewAll(dir.write("wrap.rar", rar));
    EXPECT_EQ(v.entries.size(), 1u);
    EXPECT_TRUE(v.damaged);
  }
  {
    // An SQZ packed size that wraps: the walk must not land on the header
    // again.
    std::string sqz = veltest::SqzArchive(kTwoFiles, "");
    veltest::Set32(sqz, 8 + 3, 0xFFFFFFFFu - 8 - 2 - 28 + 1);
    EXPECT_EQ(ViewAll(dir.write("wrap.sqz", sqz)).entries.size(), 1u);
  }
  {
    // A Hyper packed size that wraps.
    std::string hyp = veltest::HyperArchive(kTwoFiles);
    veltest::Set32(hyp, 4, 0xFFFFFFFFu - 22 - 10 + 1);
    EXPECT_EQ(ViewAll(dir.write("wrap.hyp", hyp)).entries.size(), 1u);
  }
  {
    // An ARC packed size that wraps.
    std::string arc = veltest::ArcArchive({{kTwoFiles[0], 2}, {kTwoFiles[0], 2}});
    veltest::Set32(arc, 15, 0xFFFFFFFFu - 29 + 1);
    EXPECT_EQ(ViewAll(dir.write("wrap.arc", arc)).entries.size(), 1u);
  }
  {
    // A RAR name of 60000 characters claimed: cut to the field, and the
    // file is too short for it.
    std::string rar = veltest::RarArchive({{std::string(200, 'n'), "x"}});
    veltest::Set16(rar, 20 + 26, 60000);
    const auto v = ViewAll(dir.write("long.rar", rar));
    ASSERT_FALSE(v.entries.empty());
    EXPECT_EQ(v.entries[0].name, std::string(vel::kEntryNameLen, 'n'));
    EXPECT_TRUE(v.damaged);
  }
  {
    // Names of ZOO and ARC stop at their 13-byte field even without a zero.
    std::string arc = veltest::ArcArchive({{{"abcdefghijklm", "1"}, 2}});
    const auto v = ViewAll(dir.write("full.arc", arc));
    ASSERT_EQ(v.entries.size(), 1u);
    EXPECT_EQ(v.entries[0].name, "abcdefghijklm");
  }
}

} // namespace
