/*
 * Exercises the file layer of the message bases on real files in a temporary directory. The
 * checked calls return success or failure and keep the error until TakeFileError fetches it, while
 * the whole-file calls open by name and return the error code directly. The sharing mode is a
 * global, MbFileMode, and is set back after use.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "messages/base_file.h"
#include "messages/dos_time.h"
#include "support/tempdir.h"

namespace {
using namespace vel;
namespace fs = std::filesystem;

TEST(MbFile, CheckedOperationsKeepTheLastError) {
  veltest::TempDir dir;
  TBaseFile f;
  AssignNamed(f, dir.file("recs.dat"));
  // Sizes, positions and counts are in records of 8 bytes from here on. The 24 bytes of data,
  // final zero included, make three records.
  ASSERT_TRUE(RewriteChecked(f, 8));
  const char data[24] = "abcdefgh12345678ABCDEFG";
  ASSERT_TRUE(WriteBlockChecked(f, data, 3));
  EXPECT_EQ(FileSizeChecked(f), 3);
  ASSERT_TRUE(SeekChecked(f, 1));
  char buf[32] = {};
  int32_t got = 0;
  // Asks for 4 records from record 1, where only records 1 and 2 are left, so got tells the caller
  // how much of the buffer is valid.
  ASSERT_TRUE(ReadBlockChecked(f, buf, 4, got));
  EXPECT_EQ(got, 2) << "a short read at the end is a success";
  EXPECT_EQ(std::string(buf, 8), "12345678");
  EXPECT_TRUE(AtEndOfFile(f));
  SeekChecked(f, 1);
  // Cuts at the current position, which the seek has just set to record 1.
  TruncateChecked(f);
  EXPECT_EQ(FileSizeChecked(f), 1);
  EXPECT_EQ(TakeFileError(), 0);
  CloseChecked(f);

  EXPECT_FALSE(WriteBlockChecked(f, data, 1));
  EXPECT_NE(TakeFileError(), 0);
  EXPECT_EQ(TakeFileError(), 0) << "taking the error clears it";

  MbFileMode = fmReadDenyNone;
  AssignNamed(f, dir.file("none/x.dat"));
  EXPECT_FALSE(ResetOrCreate(f, 1));
  EXPECT_EQ(TakeFileError(), 2) << "the directory is missing";
  MbFileMode = fmReadWriteDenyNone;
}

TEST(MbFile, WholeFileOperations) {
  veltest::TempDir dir;
  char buf[8] = {};
  EXPECT_EQ(ReadBlockAtPos(dir.file("missing"), buf, 4, 0), meNoSuchFile);
  EXPECT_FALSE(fs::exists(dir.file("missing"))) << "a read creates nothing";

  std::string f = dir.file("f.bin");
  EXPECT_EQ(WriteBlockAtStart(f, nullptr, 0), 0);
  EXPECT_TRUE(fs::exists(f));
  // Writes past the end of an empty file: bytes 0 to 5 become a gap before the data.
  EXPECT_EQ(WriteBlockAtPos(f, "WXYZ", 4, 6), 0);
  EXPECT_EQ(ReadBlockAtPos(f, buf, 4, 6), 0);
  EXPECT_EQ(std::string(buf, 4), "WXYZ");

  std::string g = dir.write("g.bin", std::string(100, 'x'));
  EXPECT_EQ(ExtendFileTo(g, 20000), 0);
  std::string all = veltest::TempDir::read(g);
  ASSERT_EQ(all.size(), 20000u);
  EXPECT_EQ(all.substr(0, 100), std::string(100, 'x'));
  EXPECT_EQ(all.find_first_not_of('\0', 100), std::string::npos);
  EXPECT_EQ(ExtendFileTo(g, 50), 0);
  EXPECT_EQ(fs::file_size(g), 20000u) << "never shortened";
}

TEST(MbFile, UniqueNamesAndDirectories) {
  veltest::TempDir dir;
  std::string n = MakeUniqueName(dir.path().string());
  // Nine characters more than the directory: a separator and eight hexadecimal digits. The name is
  // only made up, no file is created.
  ASSERT_EQ(n.size(), dir.path().string().size() + 9);
  EXPECT_EQ(n.substr(n.size() - 8).find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_FALSE(fs::exists(n));

  std::string deep = dir.file("a/b/c");
  EXPECT_TRUE(MakeDirPath(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(MakeDirPath(deep + "/")) << "an existing path";
  dir.write("file", "x");
  EXPECT_FALSE(MakeDirPath(dir.file("file/sub")));
}

TEST(MbDos, NowIsAValidPackedTime) {
  uint32_t t = DosDateTimeNow();
  // The packed form holds the years since 1980 in the top seven bits, the day in bits 16 to 20 and
  // the hour in bits 11 to 15.
  EXPECT_GE((t >> 25) + 1980, 2024u);
  EXPECT_LE(((t >> 16) & 0x1F), 31u);
  EXPECT_LE((t >> 11) & 0x1F, 23u);
}

} // namespace
