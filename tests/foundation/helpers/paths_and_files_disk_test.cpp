// Paths and files on disk: the lookup ignoring case, directory searches,
// file tests, copying, renaming, canonical directories and the tune player.
#include "foundation/helpers/paths_and_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.h"
#include "support/tempdir.h"

namespace vel {
namespace {

namespace fs = std::filesystem;

std::string Cwd() { return fs::current_path().string(); }

// Restores the current directory a test changed.
struct CwdGuard {
  std::string saved = Cwd();
  ~CwdGuard() { fs::current_path(saved); }
};

// A directory whose names differ from what callers type only in case.
class MixedCase : public ::testing::Test {
protected:
  void SetUp() override {
    tmp.write("Readme.TXT", "readme");
    tmp.write("FILES/Upload.ZIP", "zip");
    tmp.write("DUP.TXT", "upper");
    tmp.write("dup.txt", "lower");
    tmp.write("Dup.txt", "mixed");
    tmp.write("\x8F\xE0\xA8\xAC\xA5\xE0.txt", "cyr"); // "Пример.txt" in code page 866
  }
  std::string p(const std::string& rel) const { return tmp.file(rel); }
  veltest::TempDir tmp;
};

TEST_F(MixedCase, ResolvePathFindsTheNameOnDisk) {
  struct Case {
    std::string asked;
    std::string found;
  } cases[] = {
      {"readme.txt", "Readme.TXT"},
      {"README.TXT", "Readme.TXT"},
      {"files/upload.zip", "FILES/Upload.ZIP"},
      {"Files\\UPLOAD.zip", "FILES/Upload.ZIP"}, // "\" is a delimiter too
      {"dup.txt", "dup.txt"},                    // an exact match wins
      {"Dup.txt", "Dup.txt"},
      {"dUP.TXT", "DUP.TXT"},             // several: the lowest in byte order
      {"files/new.zip", "FILES/new.zip"}, // a file to be made keeps its name
      {"nodir/x.txt", "nodir/x.txt"},
      {"\xAF\xE0\xA8\xAC\xA5\xE0.TXT", "\x8F\xE0\xA8\xAC\xA5\xE0.txt"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResolvePath(p(c.asked)), p(c.found)) << c.asked;
}

TEST_F(MixedCase, ResolvedChoiceIsStable) {
  // Which of the three "dup" files a caller gets must not depend on the order
  // the directory happens to list them in.
  std::string first = ResolvePath(p("DuP.TxT"));
  fs::remove(p("Dup.txt"));
  tmp.write("Dup.txt", "mixed again");
  EXPECT_EQ(ResolvePath(p("DuP.TxT")), first);
  EXPECT_EQ(veltest::TempDir::read(first), "upper");
}

TEST_F(MixedCase, FileTestsIgnoreCase) {
  EXPECT_TRUE(IsFilePresent(p("README.txt")));
  EXPECT_EQ(FileSizeOf(p("files\\UPLOAD.ZIP")), 3);
  EXPECT_TRUE(FindFileInPaths(tmp.path().string() + "/nowhere, " + p("files"), "upload.zip"));
  EXPECT_FALSE(FindFileInPaths(tmp.path().string() + "/nowhere " + p("files"), "readme.txt"));
  TSearchRec sr;
  ASSERT_EQ(FindFirst(p("DUP.txt"), 0, sr), feOk);
  EXPECT_EQ(sr.Name, "DUP.TXT");
  EXPECT_EQ(FindNext(sr), feNoMoreFiles) << "one name is one file";
}

class Disk : public ::testing::Test {
protected:
  std::string p(const std::string& rel) const { return tmp.file(rel); }
  veltest::TempDir tmp;
};

TEST_F(Disk, FindFirstAttributesAndOrder) {
  tmp.write("b.txt", "bb");
  tmp.write("a.TXT", "a");
  tmp.write(".h.txt", "hidden");
  tmp.write("c.doc", "doc");
  fs::create_directory(p("sub.txt"));
  tmp.write("ro.txt", "r");
  fs::permissions(p("ro.txt"), fs::perms::owner_write, fs::perm_options::remove);

  struct Case {
    uint8_t attr;
    std::vector<std::string> names;
  } cases[] = {
      {0, {"a.TXT", "b.txt", "ro.txt"}}, // normal, archive and read-only files always
      {faHidden, {".h.txt", "a.TXT", "b.txt", "ro.txt"}},
      {faDirectory, {"a.TXT", "b.txt", "ro.txt", "sub.txt"}},
      {faAnyFile, {".h.txt", "a.TXT", "b.txt", "ro.txt", "sub.txt"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    TSearchRec sr;
    uint16_t r = FindFirst(p("*.txt"), c.attr, sr);
    while (r == feOk) {
      got.push_back(sr.Name);
      r = FindNext(sr);
    }
    FindClose(sr);
    EXPECT_EQ(r, feNoMoreFiles);
    EXPECT_EQ(LastFileError, feNoMoreFiles);
    EXPECT_EQ(got, c.names) << "attr " << int(c.attr);
  }

  TSearchRec sr;
  ASSERT_EQ(FindFirst(p("b.txt"), 0, sr), feOk);
  EXPECT_EQ(sr.Size, 2);
  EXPECT_EQ(sr.Attr, faArchive);
  EXPECT_NE(sr.Time, 0u);
  EXPECT_EQ(FileAttrByte(p("ro.txt")), faArchive | faReadOnly);
  EXPECT_EQ(FileAttrByte(p(".h.txt")), faArchive | faHidden);
  EXPECT_EQ(FileAttrByte(p("sub.txt")), faDirectory);
  EXPECT_EQ(FileAttrByte(p("none")), 0);
}

// A directory path of more than 120 characters below the test's directory,
// as the system builds them (work directories under DOORINFODIR).
const std::string kLong = std::string(60, 'l') + "/" + std::string(60, 'm');

TEST_F(Disk, FileTestsAndTheirResults) {
  tmp.write("plain.txt", "12345");
  tmp.write(kLong + "/long.txt", "1234");
  tmp.write(".hidden", "123");
  fs::create_directory(p("dir"));
  struct Case {
    std::string name;
    bool present;
    int64_t size;
    uint16_t error;
  } cases[] = {
      {p("plain.txt"), true, 5, feOk},
      {p("*.TXT"), true, 5, feOk},              // wildcards allowed
      {p(".hidden"), false, 3, feFileNotFound}, // hidden: not present, yet it has a size
      {p("dir"), false, 0, feFileNotFound},     // a directory is not a file
      {p("missing.txt"), false, 0, feFileNotFound},
      {p("dir/.."), false, 0, feFileNotFound}, // "." and ".." are never entries
      {p("nodir/missing.txt"), false, 0, fePathNotFound},
      {p(kLong + "/long.txt"), true, 4, feOk}, // a long path is taken whole
      {"/" + std::string(kMaxBuiltPathLen, 'x'), false, 0, feNameTooLong}, // refused, not cut
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsFilePresent(c.name), c.present) << c.name;
    EXPECT_EQ(LastFileError, c.error) << c.name;
    EXPECT_EQ(FileSizeOf(c.name), c.size) << c.name;
  }
  TSearchRec sr;
  EXPECT_EQ(FindFirst(p("*.zip"), faAnyFile, sr), feFileNotFound);
}

TEST_F(Disk, LastFileErrorBelongsToItsThread) {
  EXPECT_FALSE(IsFilePresent(p("missing")));
  std::thread([&] { EXPECT_FALSE(IsFilePresent(p("nodir/missing"))); }).join();
  EXPECT_EQ(LastFileError, feFileNotFound);
}

TEST_F(Disk, CopyReportsWhetherItCopied) {
  std::string src = tmp.write("src.bin", std::string("data\0more", 9));
  fs::last_write_time(src, fs::file_time_type::clock::now() - std::chrono::hours(48));
  tmp.write("old.bin", "old");
  fs::create_directory(p("dir"));
  fs::create_directories(p(kLong));

  EXPECT_TRUE(CopyFileTo(src, p("copy.bin"), true));
  EXPECT_EQ(veltest::TempDir::read(p("copy.bin")), std::string("data\0more", 9));
  EXPECT_EQ(fs::last_write_time(p("copy.bin")), fs::last_write_time(src));

  struct Case {
    std::string from, to;
    bool fail_if_exists, ok;
    uint16_t error;
  } cases[] = {
      {src, p("old.bin"), true, false, feFileExists}, // kept: asked not to replace
      {src, p("OLD.BIN"), true, false, feFileExists}, // the same file, in other case
      {p("missing"), p("x.bin"), false, false, feFileNotFound},
      {src, p("nodir/x.bin"), false, false, fePathNotFound},
      {p("dir"), p("x.bin"), false, false, feAccessDenied}, // a directory is not copied
      {src, p("dir"), false, false, feAccessDenied},
      {src, p(kLong + "/copy.bin"), false, true, feOk},
      {src, "/" + std::string(kMaxBuiltPathLen, 'x'), false, false, feNameTooLong},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CopyFileTo(c.from, c.to, c.fail_if_exists), c.ok) << c.from << " -> " << c.to;
    EXPECT_EQ(LastFileError, c.error) << c.from << " -> " << c.to;
  }
  EXPECT_EQ(veltest::TempDir::read(p("old.bin")), "old");

  EXPECT_TRUE(CopyFileTo(src, p("Old.bin"), false)); // replaces the file that exists
  EXPECT_EQ(veltest::TempDir::read(p("old.bin")), std::string("data\0more", 9));
  EXPECT_TRUE(CopyFileTo(src, src, false)); // onto itself: nothing lost
  EXPECT_EQ(veltest::TempDir::read(src), std::string("data\0more", 9));

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp.path()))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"copy.bin", "dir", kLong.substr(0, kLong.find('/')),
                                            "old.bin", "src.bin"}))
      << "no temporary copy is left behind";
}

// A pipe nobody writes to is refused at once instead of holding the copier.
TEST_F(Disk, CopyRefusesAPipeWithoutWaiting) {
  const std::string fifo = p("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::promise<bool> done;
  std::future<bool> result = done.get_future();
  std::thread copier([&] { done.set_value(CopyFileTo(fifo, p("copy.bin"), false)); });
  const bool finished = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!finished) {
    // Frees the copier: a writer that opens and closes ends its wait.
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0)
      ::close(w);
  }
  copier.join();
  EXPECT_TRUE(finished) << "the copy waited for a writer";
  EXPECT_FALSE(result.get());
  EXPECT_FALSE(fs::exists(p("copy.bin")));
}

TEST_F(Disk, RenameNeverReplaces) {
  tmp.write("a.txt", "a");
  tmp.write("b.txt", "b");
  tmp.write("Other.TXT", "other");
  fs::create_directory(p("Sub"));
  fs::create_directories(p(kLong));
  tmp.write("long.txt", "l");
  struct Case {
    std::string from, to;
    bool ok;
    uint16_t error;
  } cases[] = {
      {p("a.txt"), p("b.txt"), false, feFileExists},
      {p("a.txt"), p("other.txt"), false, feFileExists}, // another file under another case
      {p("missing"), p("c.txt"), false, feFileNotFound},
      {p("a.txt"), p("nodir/c.txt"), false, fePathNotFound},
      {p("a.txt"), "/" + std::string(kMaxBuiltPathLen, 'x'), false, feNameTooLong},
      {p("A.TXT"), p("c.txt"), true, feOk},                // the old name looked up ignoring case
      {p("c.txt"), p("C.TXT"), true, feOk},                // a change of case only
      {p("C.TXT"), p("sub\\moved.txt"), true, feOk},       // into a directory typed in other case
      {p("long.txt"), p(kLong + "/long.txt"), true, feOk}, // a long path is taken whole
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenameFileTo(c.from, c.to), c.ok) << c.from << " -> " << c.to;
    EXPECT_EQ(LastFileError, c.error) << c.from << " -> " << c.to;
  }
  EXPECT_EQ(veltest::TempDir::read(p("b.txt")), "b");
  EXPECT_EQ(veltest::TempDir::read(p("Other.TXT")), "other");
  EXPECT_EQ(veltest::TempDir::read(p("Sub/moved.txt")), "a");
}

TEST_F(Disk, RenameAcrossFileSystems) {
  struct stat a {};
  ASSERT_EQ(::stat(tmp.path().c_str(), &a), 0);
  // A writable directory on another file system than the test's own.
  std::string other;
  for (const std::string dir : {"/dev/shm", VELTRIN_BINARY_DIR, "/tmp", "/var/tmp", "/run/shm"}) {
    struct stat b {};
    if (::stat(dir.c_str(), &b) == 0 && S_ISDIR(b.st_mode) && b.st_dev != a.st_dev &&
        ::access(dir.c_str(), W_OK) == 0) {
      other = dir;
      break;
    }
  }
  if (other.empty())
    VELTRIN_SKIP_WITHOUT_PEER("no second file system at hand");
  std::string target = other + "/veltrin-rename-" + std::to_string(::getpid());
  std::string src = tmp.write("f.txt", "moved");
  EXPECT_TRUE(RenameFileTo(src, target));
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(veltest::TempDir::read(target), "moved");
  fs::remove(target);
}

TEST_F(Disk, EraseFile) {
  tmp.write("a.txt", "a");
  tmp.write("ro.txt", "r");
  fs::permissions(p("ro.txt"), fs::perms::owner_write, fs::perm_options::remove);
  fs::create_directory(p("dir"));
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{p("A.TXT"), true}, {p("ro.txt"), true}, {p("missing"), false}, {p("dir"), false}};
  for (const auto& c : cases)
    EXPECT_EQ(EraseFile(c.name), c.ok) << c.name;
  EXPECT_FALSE(fs::exists(p("a.txt")));
  EXPECT_FALSE(fs::exists(p("ro.txt")));
  EXPECT_TRUE(fs::exists(p("dir")));
}

TEST_F(Disk, FullDirNameLeavesTheCurrentDirectory) {
  fs::create_directories(p("bbs/Menus"));
  tmp.write("file", "x");
  const std::string base = fs::canonical(tmp.path()).string();
  CwdGuard guard;
  fs::current_path(tmp.path());
  const std::string cwd = Cwd();
  struct Case {
    std::string dir;
    std::string full;
    uint16_t error;
  } cases[] = {
      {"bbs/Menus", base + "/bbs/Menus/", feOk},
      {"bbs\\menus\\", base + "/bbs/Menus/", feOk}, // "\" and case as typed by a sysop
      {"bbs/Menus/../Menus/.", base + "/bbs/Menus/", feOk},
      {base + "/bbs", base + "/bbs/", feOk},
      {"/", "/", feOk},
      {"nodir/", "nodir/", feFileNotFound},
      {"file", "file/", fePathNotFound},
      {std::string(kMaxBuiltPathLen + 1, 'd'), std::string(kMaxBuiltPathLen + 1, 'd') + "/",
       feNameTooLong},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FullDirName(c.dir), c.full) << c.dir;
    EXPECT_EQ(LastFileError, c.error) << c.dir;
    EXPECT_EQ(Cwd(), cwd) << c.dir;
  }
  EXPECT_TRUE(DirExists("BBS/menus\\"));
  EXPECT_FALSE(DirExists("file"));
  EXPECT_FALSE(DirExists("nodir"));
  EXPECT_EQ(Cwd(), cwd);
}

TEST_F(Disk, ChDirNoSlashChangesTheDirectory) {
  fs::create_directories(p("Files"));
  CwdGuard guard;
  EXPECT_TRUE(ChDirNoSlash(p("files") + "/"));
  EXPECT_EQ(Cwd(), fs::canonical(p("Files")).string());
  EXPECT_FALSE(ChDirNoSlash(p("nodir")));
  EXPECT_EQ(LastFileError, fePathNotFound);
  EXPECT_EQ(Cwd(), fs::canonical(p("Files")).string());
}

TEST_F(Disk, BuildFileName) {
  fs::create_directories(p("menus"));
  fs::create_directories(p("bbs.d/txt"));
  const std::string base = fs::canonical(tmp.path()).string();
  const std::string def = tmp.path().string();
  struct Case {
    std::string name, ext, full;
  } cases[] = {
      {p("menus") + "\\main", "mnu", base + "/menus/main.mnu"},
      {"main", "mnu", def + "/main.mnu"},
      {"  main.x  ", "mnu", def + "/main.x"},
      {".hidden", "mnu", def + "/.hidden.mnu"}, // a leading "." is no extension
      {p("bbs.d/txt") + "/logo", "ans", base + "/bbs.d/txt/logo.ans"}, // nor a dotted directory
      {"readme", "", def + "/readme"},                                 // no extension: no stray "."
      {"   ", "mnu", ""},
      {std::string(kMaxBuiltPathLen, 'n'), "mnu", ""}, // more than the system can name
  };
  for (const auto& c : cases)
    EXPECT_EQ(BuildFileName(c.name, c.ext, def), c.full) << c.name;
}

TEST(GetEnv, SetAndUnset) {
  ::setenv("VELTRIN_TEST_GETENV", "value", 1);
  EXPECT_EQ(GetEnv("VELTRIN_TEST_GETENV"), "value");
  ::setenv("VELTRIN_TEST_GETENV", std::string(300, 'v').c_str(), 1);
  EXPECT_EQ(GetEnv("VELTRIN_TEST_GETENV").size(), 255u);
  ::unsetenv("VELTRIN_TEST_GETENV");
  EXPECT_EQ(GetEnv("VELTRIN_TEST_GETENV"), "");
}

TEST(TuneFile, PlaysWaitsAndRepeats) {
  veltest::TempDir tmp;
  tmp.write("Page.TUN", "; the paging tune\r\nWAIT 5\r\nTONE 440 3\r\n  tone 0 2 \r\nBEEP 1\r\n");
  std::vector<int32_t> waits;
  auto saved = TuneSleep;
  TuneSleep = [&](int32_t ms) { waits.push_back(ms); };

  TuneFileStep(); // nothing open: nothing happens
  EXPECT_TRUE(waits.empty());
  ASSERT_TRUE(OpenTuneFile(tmp.file("page.tun")));
  for (int i = 0; i < 12; ++i) // five lines, then a step that starts the tune again
    TuneFileStep();
  EXPECT_EQ(waits, (std::vector<int32_t>{50, 20, 50, 20}));
  CloseTuneFile();
  TuneFileStep();
  EXPECT_EQ(waits.size(), 4u);
  EXPECT_FALSE(OpenTuneFile(tmp.file("missing.tun")));
  TuneSleep = saved;
}

} // namespace
} // namespace vel
