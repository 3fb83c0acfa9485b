// Protocol core: block checks, number and date fields, received names, and
// the buffered file reading and writing the engines rely on.
#include "files/protocols/protocol_state.h"

#include <gtest/gtest.h>

#include <string>

#include "support/tempdir.h"

namespace vel {
namespace {

// Both CRC-16 forms must give the same value for the same text, though they are finished
// differently.
TEST(ProtocolChecks, Crc16AndCrc32) {
  const std::string check = "123456789";
  uint16_t step = 0, direct = 0;
  for (char c : check) {
    step = ProtocolCrc16Step(uint8_t(c), step);
    direct = Crc16Direct(uint8_t(c), direct);
  }
  // The step form shifts data in at the low end of the register, so the last sixteen bits count
  // only once two more bytes push them through. Crc16Direct folds each byte in at once and needs
  // no such finish.
  step = ProtocolCrc16Step(0, ProtocolCrc16Step(0, step)); // finished with two zero bytes
  EXPECT_EQ(step, 0x31C3);                                 // CRC-16/XMODEM
  EXPECT_EQ(direct, 0x31C3);
  uint32_t crc = 0xFFFFFFFFu;
  for (char c : check)
    crc = ProtocolCrc32Step(uint8_t(c), crc);
  // The caller supplies the starting all-ones value and the final inversion; the step function
  // does neither.
  EXPECT_EQ(~crc, 0xCBF43926u);
  // The sum keeps eight bits: 0xFF + 2 = 0x101, which leaves 1.
  EXPECT_EQ(ProtocolChecksumStep(0xFF, 2), 1);
}

TEST(ProtocolNumbers, OctalFields) {
  EXPECT_EQ(LongToOctal12(8), "000000000010");
  EXPECT_EQ(LongToOctal12(0xFFFFFFFFu), "037777777777");
  struct Case {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"0000000000000", 0}, // zeros trimmed away
      {"17", 15},
      {"18", 0},           // not octal
      {"123456701234", 0}, // twelve digits after trimming
      {"  0017 644", 15},  // what follows the blank is not the number
      {"14506626732", 01450662673 * 8 + 2},
  };
  // One bad digit voids the whole field: "18" gives 0, not the 1 before the 8, while "17" gives 1
  // * 8 + 7 = 15.
  for (const auto& c : cases)
    EXPECT_EQ(OctalToLong(c.text), c.value) << c.text;
  // An all-zero field keeps one digit, so trimming does not leave it empty.
  EXPECT_EQ(TrimProtocolNumberField("000"), "0");
}

TEST(ProtocolDates, DosAndUnixRoundTrip) {
  uint32_t t = 1700000000; // even seconds survive the DOS form
  EXPECT_EQ(DosDateToUnixSeconds(UnixSecondsToDosDate(t)), t);
  // Zero stands for no date in both directions; a real DOS date has a day and month of at least 1.
  EXPECT_EQ(DosDateToUnixSeconds(0), 0u);
  EXPECT_EQ(UnixSecondsToDosDate(0), 0u); // before 1980
}

// The base name is the last component alone, while the path keeps subdirectories but drops "." and
// "..". They can disagree: "dir/.." has no base name, yet its path is "dir".
TEST(ProtocolNames, ReceivedNamesStayInTheDirectory) {
  struct Case {
    const char* sent;
    const char* base;
    const char* path;
  } cases[] = {
      {"file.zip", "file.zip", "file.zip"},
      {"../../etc/passwd", "passwd", "etc/passwd"},
      {"..\\..\\autoexec.bat", "autoexec.bat", "autoexec.bat"},
      {"/abs/name", "name", "abs/name"},
      {"dir/..", "", "dir"},
      {".", "", ""},
      {"", "", ""},
      {"-rf", "_rf", "_rf"},
      {"a\x01"
       "b\x7f",
       "a_b_", "a_b_"},
      {"x/./y", "y", "x/y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeReceivedName(c.sent), c.base) << c.sent;
    EXPECT_EQ(SafeReceivedPath(c.sent), c.path) << c.sent;
  }
}

// File reading and writing need no port, so the record is made without one. The protocol is
// stopped before its record is freed, and tmp, being a member, still exists then.
struct FileFixture : ::testing::Test {
  void SetUp() override { InitProtocolData(P, nullptr, 0); }
  void TearDown() override {
    StopProtocol(*P);
    DoneProtocolData(P);
  }
  TProtocolState* P = nullptr;
  veltest::TempDir tmp;
};

TEST_F(FileFixture, ShortFileGivesOnePaddedBlock) {
  P->PathName = tmp.write("short.txt", "hello");
  PrepareFileReading(*P);
  ASSERT_TRUE(P->FileOpen);
  uint8_t block[128];
  int32_t count = 128;
  // count goes in as the block size and comes back as the bytes of real data. The rest of the
  // block is filled too, so the buffer must hold the full size asked for.
  EXPECT_TRUE(ReadFileBlock(*P, block, count));
  EXPECT_EQ(count, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 5), "hello");
  EXPECT_EQ(block[5], 0x1A);
  EXPECT_EQ(block[127], 0x1A);
  FinishFileReading(*P);
}

TEST_F(FileFixture, ResendFromEarlierOffsetRereads) {
  std::string data;
  // The pattern repeats every 23 bytes, which does not divide 1024, so a block taken from the
  // neighbouring offset would not match.
  for (int i = 0; i < 30000; ++i)
    data += char('A' + i % 23);
  P->PathName = tmp.write("long.bin", data);
  PrepareFileReading(*P);
  uint8_t block[1024];
  std::string got;
  for (int64_t ofs : {0, 1024, 9216, 20480, 4096, 4096 + 1024, 29696}) {
    P->FileOfs = ofs;
    int32_t count = 1024;
    bool end = ReadFileBlock(*P, block, count);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), size_t(count)),
              data.substr(size_t(ofs), size_t(count)))
        << ofs;
    // Only the read at 29696 reaches the end, with 30000 - 29696 = 304 bytes left.
    EXPECT_EQ(end, ofs + 1024 >= 30000) << ofs;
  }
  FinishFileReading(*P);
}

TEST_F(FileFixture, WritingBackwardsReplacesWhatFollowed) {
  P->DestDir = tmp.path().string();
  SetReceiveFileName(*P, "out.bin");
  P->WriteFailAction = wfWriteAnyway;
  PrepareFileWriting(*P);
  ASSERT_TRUE(P->FileOpen);
  // WriteFileBlock writes at FileOfs and returns false when all went well; moving the offset on is
  // the caller's work.
  auto put = [&](int64_t ofs, const std::string& s) {
    P->FileOfs = ofs;
    EXPECT_FALSE(WriteFileBlock(*P, reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())));
    P->FileOfs = ofs + int64_t(s.size());
  };
  std::string a(6000, 'a'), b(6000, 'b'), c(3000, 'c');
  put(0, a);
  put(6000, b); // the buffer overflows: the first part is written
  put(9000, c); // back inside the buffered part
  put(12000, "end");
  ProtocolFinishWriting(*P);
  // c covers 9000 to 12000, so only the first 3000 bytes of b remain.
  EXPECT_EQ(veltest::TempDir::read(tmp.file("out.bin")), a + b.substr(0, 3000) + c + "end");
}

TEST_F(FileFixture, ExistingFileIsRenamedWithDollar) {
  tmp.write("report.txt", "old");
  P->DestDir = tmp.path().string();
  SetReceiveFileName(*P, "report.txt");
  PrepareFileWriting(*P);
  // The new name is put into PathName, so it is known only after PrepareFileWriting.
  EXPECT_EQ(P->PathName, tmp.file("$eport.txt"));
  ProtocolFinishWriting(*P);
  EXPECT_EQ(veltest::TempDir::read(tmp.file("report.txt")), "old");
}

TEST_F(FileFixture, NextFileByMask) {
  tmp.write("a.txt", "1");
  tmp.write("b.txt", "2");
  P->SearchMask = tmp.file("*.txt");
  std::string name;
  ASSERT_TRUE(NextFileByMask(*P, name));
  EXPECT_EQ(name, tmp.file("a.txt"));
  ASSERT_TRUE(NextFileByMask(*P, name));
  EXPECT_EQ(name, tmp.file("b.txt"));
  EXPECT_FALSE(NextFileByMask(*P, name));
  EXPECT_EQ(P->ProtocolError, 0); // the end of a search that found files
  // The search position lives in the record; setting this flag makes the new mask start a fresh
  // search.
  P->FirstSearch = true;
  P->SearchMask = tmp.file("*.none");
  EXPECT_FALSE(NextFileByMask(*P, name));
  EXPECT_EQ(P->ProtocolError, ecNoMatchingFiles);
}

} // namespace
} // namespace vel
