// The HatchWay walkers (LocateFiles, WalkTree, TreeSize, DeleteTree) on a
// tree with links, a link cycle, a pipe and hidden files, cross-checked
// with find and du on the same tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "files/disk/dir_size.h"
#include "files/disk/dir_walk.h"
#include "files/disk/tree_delete.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
      out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty())
      out.insert(line);
  return out;
}

int64_t SumLines(const std::string& text) {
  int64_t sum = 0;
  std::istringstream in(text);
  for (int64_t n; in >> n;)
    sum += n;
  return sum;
}

// tree/ holds files at three depths, hidden ones, a pipe, a link to a file,
// a link to a directory outside the tree and a link back up (a cycle);
// outside/ is what the links point at.
struct WalkTreeFixture : ::testing::Test {
  void SetUp() override {
    const std::string t = tree();
    dir.write("tree/a.txt", std::string(100, 'a'));
    dir.write("tree/B.TXT", std::string(2000, 'b'));
    dir.write("tree/notes.doc", "doc");
    dir.write("tree/.hidden.txt", "h");
    dir.write("tree/sub/c.txt", std::string(12345, 'c'));
    dir.write("tree/sub/deep/d.TxT", "dd");
    dir.write("tree/sub/deep/e.bin", std::string(7, 'e'));
    dir.write("tree/.dotdir/f.txt", "ff");
    fs::create_directories(t + "/empty");
    dir.write("outside/keep.txt", "keep me");
    dir.write("outside/inner/keep2.txt", "and me");
    ASSERT_EQ(::mkfifo((t + "/pipe.txt").c_str(), 0600), 0);
    fs::create_symlink(dir.file("outside"), t + "/link_out");
    fs::create_symlink(t, t + "/sub/cycle");
    fs::create_symlink(dir.file("outside/keep.txt"), t + "/linked.txt");
  }
  std::string tree() const { return dir.file("tree"); }
  veltest::TempDir dir;
};

TEST_F(WalkTreeFixture, LocateMatchesFindAndNeverFollowsLinks) {
  struct Case {
    const char* mask;
    const char* find_args;
  } cases[] = {
      {"*.txt", "-iname '*.txt'"},
      {"*.*", "-name '*'"},
      {"?.bin", "-iname '?.bin'"},
      {"nothing.zzz", "-iname nothing.zzz"},
  };
  for (const auto& c : cases) {
    std::set<std::string> found;
    EXPECT_TRUE(vel::LocateFiles(tree() + "/" + c.mask, [&](const std::string& p) {
      found.insert(p);
      return true;
    })) << c.mask;
    const auto expected =
        Lines(Shell("find '" + tree() + "' -mindepth 1 ! -type d " + c.find_args + " -print"));
    EXPECT_EQ(found, expected) << c.mask;
    for (const std::string& p : found)
      EXPECT_EQ(p.find("/link_out/"), std::string::npos) << p;
  }
}

TEST_F(WalkTreeFixture, LocateStopsWhenTheCallbackSaysSo) {
  int calls = 0;
  EXPECT_FALSE(vel::LocateFiles(tree() + "/*.*", [&](const std::string&) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(
      vel::LocateFiles(dir.file("missing") + "/*.*", [](const std::string&) { return true; }));
}

TEST_F(WalkTreeFixture, DirectoriesDepthFirstAsFindSeesThem) {
  std::vector<std::string> dirs;
  std::vector<int> depths;
  vel::WalkTree(
      tree(),
      [&](const vel::TWalkEntry& e) {
        if (e.IsDir) {
          dirs.push_back(e.Path);
          depths.push_back(e.Depth);
        }
        return vel::TWalkStep::Continue;
      },
      false);
  const auto expected = Lines(Shell("find '" + tree() + "' -mindepth 1 -type d -print"));
  EXPECT_EQ(std::set<std::string>(dirs.begin(), dirs.end()), expected);
  EXPECT_EQ(dirs.size(), expected.size()); // each once: the cycle is not entered
  // A directory comes before what it holds.
  const auto sub = std::find(dirs.begin(), dirs.end(), tree() + "/sub");
  const auto deep = std::find(dirs.begin(), dirs.end(), tree() + "/sub/deep");
  ASSERT_NE(sub, dirs.end());
  ASSERT_NE(deep, dirs.end());
  EXPECT_LT(sub, deep);
  EXPECT_EQ(depths[static_cast<size_t>(deep - dirs.begin())], 2);
}

TEST_F(WalkTreeFixture, TreeSizeIsWhatFindAndDuCount) {
  const int64_t size = vel::TreeSize(tree());
  EXPECT_EQ(size, SumLines(Shell("find '" + tree() + "' -type f -printf '%s\\n'")));
  // du counts every entry's apparent size; take away what is no file.
  const int64_t du = SumLines(Shell("du -sb '" + tree() + "' | cut -f1"));
  const int64_t others = SumLines(Shell("find '" + tree() + "' ! -type f -printf '%s\\n'"));
  EXPECT_EQ(size, du - others);
  EXPECT_EQ(size, 100 + 2000 + 3 + 1 + 12345 + 2 + 7 + 2);
  EXPECT_EQ(vel::TreeSize(dir.file("missing")), 0);
}

TEST_F(WalkTreeFixture, DeleteTreeRemovesLinksNotWhatTheyPointAt) {
  const std::string before = Shell("cd '" + dir.file("outside") + "' && find . -printf '%p %s\\n'");
  EXPECT_TRUE(vel::DeleteTree(tree()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree())));
  EXPECT_EQ(Shell("cd '" + dir.file("outside") + "' && find . -printf '%p %s\\n'"), before);
  EXPECT_EQ(veltest::TempDir::read(dir.file("outside/keep.txt")), "keep me");
  // A root is emptied and kept.
  dir.write("root/a/b.txt", "b");
  EXPECT_TRUE(vel::EmptyTree(dir.file("root")));
  EXPECT_TRUE(fs::is_directory(dir.file("root")));
  EXPECT_TRUE(fs::is_empty(dir.file("root")));
  // A link named as the tree itself is not a tree to delete.
  fs::create_symlink(dir.file("outside"), dir.file("alias"));
  EXPECT_FALSE(vel::DeleteTree(dir.file("alias")));
  EXPECT_TRUE(fs::exists(dir.file("outside/inner/keep2.txt")));
}

} // namespace
