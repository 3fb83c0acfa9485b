// The saved tag list: blocks written at the end of a call and restored at
// the next logon, only the caller's own, whole lines, two names of one CRC.
#include "files/lists/saved_tags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "files/lists/files_bbs.h"
#include "foundation/global_state.h"
#include "foundation/helpers/crc32.h"
#include "support/tempdir.h"

namespace vel {
namespace {

// A name of letters with the same CRC-32 as `other`: a prefix followed by
// four letters that steer the CRC (the last four steps of a CRC are fixed
// by the table entries they pick, whatever came before).
std::string NameWithCrcOf(const std::string& other) {
  const uint32_t target = StrCrc32(other);
  for (int n = 0; n < 100000; ++n) {
    const std::string prefix = "Mallory " + std::to_string(n) + " ";
    uint32_t reg = target;
    uint8_t idx[4];
    for (int i = 3; i >= 0; --i) {
      int k = 0;
      while ((Crc32Table[static_cast<std::size_t>(k)] >> 24) != (reg >> 24))
        ++k;
      idx[i] = static_cast<uint8_t>(k);
      reg = (reg ^ Crc32Table[static_cast<std::size_t>(k)]) << 8;
    }
    uint32_t crc = 0xFFFFFFFF;
    for (char c : prefix)
      crc = UpdateCrc32(static_cast<uint8_t>(c), crc);
    std::string tail;
    for (uint8_t k : idx) {
      const auto b = static_cast<uint8_t>((crc ^ k) & 0xFF);
      tail += static_cast<char>(b);
      crc = UpdateCrc32(b, crc);
    }
    if (std::all_of(tail.begin(), tail.end(), [](char c) { return std::isalpha(uint8_t(c)); }))
      return prefix + tail;
  }
  return {};
}

struct SavedTags : ::testing::Test {
  // The board's directories are control values of 80 characters.
  veltest::TempDir dir{veltest::TempDir::ShortPath{}};
  TMainConfig saved_cfg = MainConfig;
  TUserRec saved_user = CurrentUser;
  void SetUp() override {
    MainConfig.SAVE_TAG_LIST = 1;
    MainConfig.SAVE_TAG_PATH = dir.path().string() + "/tags/";
    MainConfig.DOORINFODIR = dir.path().string() + "/door/";
    std::filesystem::create_directories(dir.path() / "tags");
    CurrentUser = TUserRec{};
    LogonInProgress = false;
    TagList.Done();
    TaggedBytes = 0;
  }
  void TearDown() override {
    TagList.Done();
    TaggedBytes = 0;
    MainConfig = saved_cfg;
    CurrentUser = saved_user;
  }
  void Tag(const std::string& path, bool free_dl, const std::string& owner = "") {
    TTagEntry e{};
    e.FileName = path;
    e.FreeDownload = free_dl ? 1 : 0;
    e.Owner = owner;
    e.FileArea = 1;
    TagList.Insert(CopyTagRecord(e));
  }
  std::vector<std::string> Restored() {
    std::vector<std::string> v;
    for (int32_t i = 0; i < TagList.Count; ++i) {
      const auto* e = static_cast<TTagEntry*>(TagList.At(i));
      v.push_back(std::string(e->FreeDownload ? "#" : "+") + std::to_string(e->FileArea) + " " +
                  e->Owner.str() + "|" + PathFileName(e->FileName));
    }
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(SavedTags, SavedAtTheEndRestoredAtTheNextLogon) {
  const std::string a = dir.write("f/a.zip", "aaaa");
  const std::string b = dir.write("f/b.zip", "bb");
  const std::string c = dir.write("f/c.zip", "c");
  CurrentUser.Name = "Alice Smith";
  Tag(a, false);
  Tag(b, true);
  Tag("!", false);                                       // already sent
  Tag(MainConfig.DOORINFODIR.str() + "FILE_ID.1", true); // the generated descriptions
  SaveTagList();
  TagList.Done();
  Tag(c, false, "Bob Uploader");
  SaveTagList(); // a second call before the next logon: a second block
  const std::string file = SavedTagFile("Alice Smith");
  EXPECT_EQ(PathFileName(file), LongToHex(StrCrc32("Alice Smith")) + ".lst");
  EXPECT_EQ(veltest::TempDir::read(file),
            "; Alice Smith\n+" + a + "\n#" + b + "\n; Alice Smith\n*Bob Uploader|" + c + "\n");
  TagList.Done();
  std::filesystem::remove(b); // gone since: dropped silently
  EXPECT_TRUE(RestoreTagList());
  EXPECT_EQ(Restored(), (std::vector<std::string>{"+-10 |a.zip", "+-20 Bob Uploader|c.zip"}));
  EXPECT_EQ(TaggedBytes, 5);
  EXPECT_FALSE(std::filesystem::exists(file)); // erased once read
  EXPECT_FALSE(RestoreTagList());
}

TEST_F(SavedTags, TwoNamesOfOneCrcRestoreOnlyTheirOwnFiles) {
  const std::string other = NameWithCrcOf("SYSOP");
  ASSERT_FALSE(other.empty());
  ASSERT_EQ(StrCrc32(other), StrCrc32("SYSOP"));
  const std::string mine = dir.write("f/sysop.zip", "s");
  const std::string theirs = dir.write("f/mallory.zip", "m");
  CurrentUser.Name = "SYSOP";
  Tag(mine, false);
  SaveTagList();
  CurrentUser.Name = other;
  TagList.Done();
  Tag(theirs, false);
  SaveTagList();
  ASSERT_EQ(SavedTagFile(other), SavedTagFile("SYSOP"));
  // The new user logs on: only the new user's file comes back.
  TagList.Done();
  EXPECT_TRUE(RestoreTagList());
  EXPECT_EQ(Restored(), std::vector<std::string>{"+-10 |mallory.zip"});
  // The sysop's block waits in the file for the sysop.
  CurrentUser.Name = "SYSOP";
  TagList.Done();
  EXPECT_TRUE(RestoreTagList());
  EXPECT_EQ(Restored(), std::vector<std::string>{"+-10 |sysop.zip"});
  EXPECT_FALSE(std::filesystem::exists(SavedTagFile("SYSOP")));
}

TEST_F(SavedTags, LinesAreReadWhole) {
  CurrentUser.Name = "Alice";
  const std::string owner(30, 'O');
  // A tagged file's path is the system's to hold whole, however long.
  const std::string path =
      dir.write("f/" + std::string(60, 'd') + "/" + std::string(40, 'p') + ".zip", "x");
  ASSERT_GT(path.size(), 100u);
  const std::string plain = dir.write("f/plain.zip", "yy");
  dir.write("tags/" + PathFileName(SavedTagFile("Alice")), "; Alice\r\n*" + owner + "|" + path +
                                                               "\r\n*" + plain + "\r\n" + plain +
                                                               "\r\n; a comment\r\n");
  EXPECT_TRUE(RestoreTagList());
  EXPECT_EQ(Restored(),
            (std::vector<std::string>{"+-10 |plain.zip", "+-20 " + owner + "|" + PathFileName(path),
                                      "+-20 Unknown|plain.zip"}));
}

TEST_F(SavedTags, NothingIsWrittenWhenOffOrDuringTheLogon) {
  CurrentUser.Name = "Alice";
  Tag(dir.write("f/a.zip", "a"), false);
  MainConfig.SAVE_TAG_LIST = 0;
  SaveTagList();
  MainConfig.SAVE_TAG_LIST = 1;
  LogonInProgress = true;
  SaveTagList();
  LogonInProgress = false;
  EXPECT_FALSE(std::filesystem::exists(SavedTagFile("Alice")));
}

} // namespace
} // namespace vel
