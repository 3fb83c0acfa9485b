// Area and group definitions and their per-node caches: record layout byte
// for byte, every rebuild trigger, damaged caches, and the readers' values.
#include "foundation/config/area_definitions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/global_state.h"
#include "foundation/log.h"
#include "support/tempdir.h"

using namespace vel;
namespace fs = std::filesystem;

namespace {

// A short string field as it lies on disk: length byte, text, zeros.
std::string Ss(const std::string& text, std::size_t size) {
  // The size includes the length byte, so a field of 73 holds at most 72 characters: "Name-A"
  // gives the byte 6, six letters and 66 zeros. A longer text would lengthen the result and shift
  // the fields behind it.
  std::string b(size, '\0');
  b[0] = static_cast<char>(text.size());
  b.replace(1, text.size(), text);
  return b;
}
// Low byte first: 5020 is 0x139C and gives 9C 13. The brace list makes a string of two characters
// even when one of them is zero.
std::string U16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }

struct Field {
  std::size_t offset;
  std::string bytes;
};
// Each replacement is as long as what it replaces, so the record keeps its size. Bytes that no
// field names stay zero, and a comparison with the result checks those too.
std::string Record(std::size_t size, const std::vector<Field>& fields) {
  std::string r(size, '\0');
  for (const auto& f : fields)
    r.replace(f.offset, f.bytes.size(), f.bytes);
  return r;
}

// The caches work on global settings, so the fixture saves these before each test and puts them
// back afterwards. Each test has its own temporary directory and log.
class AreaCacheTest : public ::testing::Test {
public:
  void SetUp() override {
    saved_config_ = MainConfig;
    saved_node_ = NodeNumber;
    saved_version_ = ProgramVersion;
    saved_path_ = ProgramPath;
    // Node 1 gives the cache files the extension .bi1, which CachePath relies on.
    NodeNumber = 1;
    // The version and the path are written into the cache header, so fixed values make its bytes
    // predictable.
    ProgramVersion = "1.70alpha/26-Nov-00[08:35]";
    ProgramPath = "/OPT/VELTRIN/VELTRIN";
    // The hook captures this fixture, so TearDown has to clear it before the fixture goes away.
    LogViewHook = [this](const std::string& line) { log_.push_back(line); };
  }
  // The caches are closed while the test's own settings still hold, and before the temporary
  // directory is destroyed with the fixture.
  void TearDown() override {
    CloseMsgAreaCache();
    CloseFileAreaCache();
    CloseMsgGroupCache();
    CloseFileGroupCache();
    LogViewHook = nullptr;
    MainConfig = saved_config_;
    NodeNumber = saved_node_;
    ProgramVersion = saved_version_;
    ProgramPath = saved_path_;
  }

  // Writes a definitions file and names it as the message areas.
  std::string MsgAreas(const std::string& text) {
    std::string path = dir_.write("msgareas.ctl", text);
    MainConfig.MSGAREAS_FILE = path;
    return path;
  }
  std::string CachePath(const char* name) { return dir_.file(std::string(name) + ".bi1"); }
  std::string CacheBytes(const char* name) { return veltest::TempDir::read(CachePath(name)); }

  // Spoils the name of record 1 in the cache without changing its date, so
  // a reopening that does not rebuild still shows the spoilt name.
  void SpoilFirstName(const char* name) {
    // Opening for both reading and writing keeps the contents; writing alone would truncate the
    // file. The seek passes the header and the length byte of the name, so "First" becomes "#irst"
    // with its length intact.
    std::string path = CachePath(name);
    auto date = fs::last_write_time(path);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(sizeof(TAreaCacheHeader) + 1);
    f.write("#", 1);
    // Closing flushes the write, which sets a new file date, so the old date can be put back only
    // after this.
    f.close();
    fs::last_write_time(path, date);
  }
  std::string FirstMsgAreaName() {
    // Closing first makes the read below go through a fresh opening, where a stale cache is
    // noticed.
    CloseMsgAreaCache();
    EXPECT_TRUE(OpenMsgAreaCache());
    TMsgAreaRec rec;
    EXPECT_TRUE(ReadMsgAreaRec(rec, 1));
    CloseMsgAreaCache();
    return rec.Name.str();
  }
  // Matches part of a line, so a test can leave out the text around the message it looks for.
  bool LogHas(const std::string& text) {
    for (const auto& l : log_)
      if (l.find(text) != std::string::npos)
        return true;
    return false;
  }

  // The definitions files are control values of 80 characters.
  veltest::TempDir dir_{veltest::TempDir::ShortPath{}};
  std::vector<std::string> log_;

private:
  // Settings as they stood before the test, filled by SetUp and put back by TearDown.
  TMainConfig saved_config_;
  uint8_t saved_node_ = 0;
  std::string saved_version_, saved_path_;
};

TEST_F(AreaCacheTest, MessageAreaRecordByteForByte) {
  // The names, numbers and security flags all differ from each other, so two such fields stored in
  // each other's place would fail the comparison.
  MsgAreas("[Area one]\n"
           "NAME \"Name-A\"\n"
           "ORIGIN \"Origin B\"\n"
           "GATEWAY Gate-C\n"
           "USEADDRESS 2:5020/100.7\n"
           "BASEPATH base/one\n"
           "BASETYPE Squish\n"
           "BOARDNUM 513\n"
           "READ_SECURITY 1001 RA\n"
           "WRITE_SECURITY 1002 WB\n"
           "SYSOP_SECURITY 1003 SC\n"
           "SHOW_SECURITY 1004 SD\n"
           "SCAN_PRIVMAIL Yes\n"
           "GROUP local,echo\n"
           "TYPE Netmail\n"
           "PRIVATE Ask\n");
  ASSERT_TRUE(OpenMsgAreaCache());
  EXPECT_EQ(MsgAreaRecords, 1);
  CloseMsgAreaCache();

  std::string cache = CacheBytes("msgarea");
  // The header takes 31 + 81 = 112 bytes and the single record 506. This must hold before substr
  // takes the parts.
  ASSERT_EQ(cache.size(), 112u + 506u);
  EXPECT_EQ(cache.substr(0, 112),
            Ss("1.70alpha/26-Nov-00[08:35]", 31) + Ss("/OPT/VELTRIN/VELTRIN", 81));
  // The fields join without padding: three names of 73 bytes end at 219, and the address
  // 2:5020/100.7 fills four words up to 227. The base path gains a trailing slash, and the group
  // list is stored in upper case.
  std::string expected =
      Record(506, {{0, Ss("Name-A", 73)},
                   {73, Ss("Origin B", 73)},
                   {146, Ss("Gate-C", 73)},
                   {219, U16(2) + U16(5020) + U16(100) + U16(7)},
                   {227, Ss("base/one/", 81)},
                   {308, "\x01"},
                   {309, U16(513)},
                   {311, U16(1001) + U16(1002) + U16(1003) + U16(1004)},
                   {319, Ss("RA", 27) + Ss("WB", 27) + Ss("SC", 27) + Ss("SD", 27)},
                   {427, "\x01"},
                   {428, Ss("LOCAL,ECHO", 76)},
                   {504, "\x02"},
                   {505, "\x02"}});
  EXPECT_EQ(cache.substr(112), expected);
}

TEST_F(AreaCacheTest, FileAreaRecordByteForByte) {
  // Repeated DLPATH statements add up in one field, joined by the byte FF. They are stored as
  // written, while ULPATH gains a trailing slash.
  MainConfig.FILEAREAS_FILE = dir_.write("fileareas.ctl", "[Files]\n"
                                                          "NAME \"Files-A\"\n"
                                                          "ULPATH up\n"
                                                          "FILELIST lists/files.lst\n"
                                                          "DLPATH dl/one\n"
                                                          "DLPATH dl/two\n"
                                                          "DLPATH dl/three\n"
                                                          "DL_SECURITY 2001 DA\n"
                                                          "UL_SECURITY 2002 UB\n"
                                                          "LIST_SECURITY 2003 LC\n"
                                                          "MIN_SPEED 2400\n"
                                                          "SHOW_SECURITY 2004 SD\n"
                                                          "SCAN_NEWFILES Yes\n"
                                                          "COPY_LOCAL Yes\n"
                                                          "GROUP cd,misc\n");
  ASSERT_TRUE(OpenFileAreaCache());
  CloseFileAreaCache();
  std::string cache = CacheBytes("filearea");
  ASSERT_EQ(cache.size(), 112u + 713u);
  // The literals are split after \xFF because a hex escape runs on over every hex digit, and the d
  // of "dl" is one. The words at 491 are not in the order of the statements: 2400 from MIN_SPEED
  // comes before 2004 from SHOW_SECURITY. The last byte is built with a count, since "\0" alone
  // would give an empty string.
  std::string expected =
      Record(713, {{0, Ss("Files-A", 73)},
                   {73, Ss("up/", 81)},
                   {154, Ss("lists/files.lst", 81)},
                   {235, Ss("dl/one\xFF"
                            "dl/two\xFF"
                            "dl/three",
                            256)},
                   {491, U16(2001) + U16(2002) + U16(2003) + U16(2400) + U16(2004)},
                   {501, Ss("DA", 27) + Ss("UB", 27) + Ss("LC", 27) + Ss("SD", 27)},
                   {609, "\x01\x01"},
                   {611, Ss("CD,MISC", 101)},
                   {712, std::string(1, '\0')}});
  EXPECT_EQ(cache.substr(112), expected);
}

TEST_F(AreaCacheTest, GroupRecordByteForByte) {
  // The tag is stored in upper case, with outer spaces dropped and inner runs reduced to one: "
  // fido   net  " becomes "FIDO NET".
  MainConfig.MSGGROUPS_FILE = dir_.write("msggroups.ctl", "[Group]\n"
                                                          "NAME \"Group-A\"\n"
                                                          "GROUP_TAG   fido   net  \n"
                                                          "SHOW_SECURITY 3001 GX\n");
  ASSERT_TRUE(OpenMsgGroupCache());
  CloseMsgGroupCache();
  std::string cache = CacheBytes("mgroups");
  ASSERT_EQ(cache.size(), 112u + 118u);
  EXPECT_EQ(cache.substr(112), Record(118, {{0, Ss("Group-A", 73)},
                                            {73, Ss("FIDO NET", 16)},
                                            {89, U16(3001)},
                                            {91, Ss("GX", 27)}}));
}

TEST_F(AreaCacheTest, DefinitionValues) {
  // Two headers give three records here, because the statement above [CD] makes an area of its
  // own.
  MainConfig.FILEAREAS_FILE = dir_.write("fileareas.ctl", "NAME \"Before any header\"\n"
                                                          "[CD]\n"
                                                          "NAME \"CD\"\n"
                                                          "DLPATH cd/one\n"
                                                          "DLPATH cd/two\n"
                                                          "FLIST_FORMAT CD-LIST\n"
                                                          "[Plain]\n"
                                                          "NAME \"Plain\"\n");
  // The first area has no TYPE and is expected to be local. The other two spell their type in
  // upper and in lower case, so case must not matter.
  MsgAreas("[Local]\nNAME \"Local\"\n[Net]\nNAME \"Net\"\nTYPE NETMAIL\n[Echo]\nTYPE echomail\n");
  ASSERT_TRUE(OpenFileAreaCache());
  ASSERT_EQ(FileAreaRecords, 3);
  TFileAreaRec f;
  ASSERT_TRUE(ReadFileAreaRec(f, 1));
  EXPECT_EQ(f.Name, "Before any header"); // statements before the first header
  ASSERT_TRUE(ReadFileAreaRec(f, 2));
  EXPECT_EQ(f.DlPath, "cd/one"); // a CD list keeps its first directory only
  EXPECT_EQ(f.FlistFormat, flCdList);
  ASSERT_TRUE(ReadFileAreaRec(f, 3));
  EXPECT_EQ(f.FileList, "files.bbs"); // the default list

  ASSERT_TRUE(OpenMsgAreaCache());
  ASSERT_EQ(MsgAreaRecords, 3);
  const uint8_t kinds[] = {mkLocal, mkNetmail, mkEchomail};
  // Record numbers start at 1, hence the n - 1 for the array.
  for (int n = 1; n <= 3; ++n) {
    TMsgAreaRec m;
    ASSERT_TRUE(ReadMsgAreaRec(m, n));
    EXPECT_EQ(m.MailKind, kinds[n - 1]) << "area " << n;
  }
}

TEST_F(AreaCacheTest, ReadingBeyondTheRecordsGivesAClearedRecord) {
  MsgAreas("[A]\nNAME \"A\"\n[B]\nNAME \"B\"\n");
  ASSERT_TRUE(OpenMsgAreaCache());
  ASSERT_EQ(MsgAreaRecords, 2);
  TMsgAreaRec rec;
  // Filling the record first shows that the failed read clears it, rather than leaving it as it
  // was.
  rec.Name = "left over";
  rec.BoardNum = 7;
  EXPECT_FALSE(ReadMsgAreaRec(rec, 3));
  // Compares the whole structure, so every byte of it has to be zero, not just the two fields set
  // above.
  EXPECT_EQ(std::memcmp(&rec, std::string(sizeof rec, '\0').data(), sizeof rec), 0);
  EXPECT_FALSE(ReadMsgAreaRec(rec, 0));
}

TEST_F(AreaCacheTest, MissingDefinitionsFileOpensNothing) {
  MainConfig.MSGAREAS_FILE = dir_.file("none.ctl");
  EXPECT_FALSE(OpenMsgAreaCache());
  // An empty file name is refused in the same way as a file that does not exist.
  MainConfig.MSGGROUPS_FILE = "";
  EXPECT_FALSE(OpenMsgGroupCache());
  // The failed opening must not leave a cache file behind either.
  EXPECT_FALSE(fs::exists(CachePath("msgarea")));
}

TEST_F(AreaCacheTest, CacheNameCarriesTheNodeExtension) {
  MsgAreas("NAME \"A\"\n");
  // A node number of two digits fills the extension after the b, where node 1 gives .bi1.
  NodeNumber = 12;
  ASSERT_TRUE(OpenMsgAreaCache());
  CloseMsgAreaCache();
  EXPECT_TRUE(fs::exists(dir_.file("msgarea.b12")));
}

TEST_F(AreaCacheTest, EmptyIncludeAtTheStartMakesNoPhantomArea) {
  // The included file holds a definition but no area statement. Statements before the first header
  // open an area, so the count of 1 below shows that a #DEFINE does not. BASE is then replaced
  // inside the path, giving msgbase/a/.
  dir_.write("defs.inc", "#DEFINE BASE msgbase\n");
  MsgAreas("#INCLUDE " + dir_.file("defs.inc") + "\n[A]\nNAME \"A\"\nBASEPATH BASE/a\n");
  ASSERT_TRUE(OpenMsgAreaCache());
  ASSERT_EQ(MsgAreaRecords, 1);
  TMsgAreaRec rec;
  ASSERT_TRUE(ReadMsgAreaRec(rec, 1));
  EXPECT_EQ(rec.Name, "A");
  EXPECT_EQ(rec.BasePath, "msgbase/a/");
}

TEST_F(AreaCacheTest, PathsLongerThanTheirFieldAreRefused) {
  // The field is 81 bytes with its length byte, so 80 characters fit and this path is one too
  // long. It is dropped whole, leaving the field empty.
  std::string long_dir(80, 'd'); // 81 with its trailing separator
  MsgAreas("NAME \"A\"\nBASEPATH " + long_dir + "\n");
  ASSERT_TRUE(OpenMsgAreaCache());
  TMsgAreaRec rec;
  ASSERT_TRUE(ReadMsgAreaRec(rec, 1));
  EXPECT_EQ(rec.BasePath, "");
  EXPECT_TRUE(LogHas("MSGAREAS.CTL (2): Value of the parameter is a path longer than 80"));

  // Download directories that would not fit together: the last one is left
  // out whole, never cut.
  std::string d(70, 'x');
  MainConfig.FILEAREAS_FILE =
      dir_.write("fileareas.ctl", "NAME \"F\"\nDLPATH " + d + "1\nDLPATH " + d + "2\nDLPATH " + d +
                                      "3\nDLPATH " + d + "4\n");
  ASSERT_TRUE(OpenFileAreaCache());
  TFileAreaRec f;
  ASSERT_TRUE(ReadFileAreaRec(f, 1));
  EXPECT_EQ(f.DlPath, d + "1\xFF" + d + "2\xFF" + d + "3");
  EXPECT_TRUE(LogHas("FILEAREAS.CTL (5)"));
}

// Each way the cache goes stale is noticed at the next opening; with none of
// them the cache is used as it is.
TEST_F(AreaCacheTest, RebuildTriggers) {
  using namespace std::chrono_literals;
  // The change is a plain function pointer, so the lambdas capture nothing and reach the fixture
  // through their argument.
  struct Case {
    const char* what;
    bool rebuilt;
    void (*change)(AreaCacheTest& t);
  } cases[] = {
      {"nothing changed", false, [](AreaCacheTest&) {}},
      {"definitions file changed", true,
       [](AreaCacheTest& t) {
         auto p = t.dir_.file("msgareas.ctl");
         // Moving the date by a full second makes the change visible even if the file system keeps
         // coarse times.
         fs::last_write_time(p, fs::last_write_time(p) + 1s);
       }},
      {"included file changed", true,
       [](AreaCacheTest& t) {
         auto p = t.dir_.file("more.inc");
         fs::last_write_time(p, fs::last_write_time(p) + 1s);
       }},
      {"included file of an included file changed", true,
       [](AreaCacheTest& t) {
         // This file is named in more.inc and not in the definitions file itself, so the dates of
         // nested includes have to be followed too.
         auto p = t.dir_.file("deeper.inc");
         fs::last_write_time(p, fs::last_write_time(p) + 1s);
       }},
      {"cache touched alone", true,
       [](AreaCacheTest& t) {
         auto p = t.CachePath("msgarea");
         // The definitions are untouched here; a changed date on the cache itself is enough for a
         // rebuild.
         fs::last_write_time(p, fs::last_write_time(p) - 5s);
       }},
      {"other program version", true, [](AreaCacheTest&) { ProgramVersion = "1.71"; }},
      {"other program path", true, [](AreaCacheTest&) { ProgramPath = "/USR/BIN/VELTRIN"; }},
      {"cache cut short mid-record", true,
       [](AreaCacheTest& t) {
         auto p = t.CachePath("msgarea");
         // The date is kept and put back after the cut, so the size is what gives the damage away:
         // the records no longer fill a multiple of 506 bytes.
         auto date = fs::last_write_time(p);
         fs::resize_file(p, fs::file_size(p) - 10);
         fs::last_write_time(p, date);
       }},
      {"cache with a stray byte", true,
       [](AreaCacheTest& t) {
         auto p = t.CachePath("msgarea");
         auto date = fs::last_write_time(p);
         // The temporary stream closes at the end of this statement, so the write is finished
         // before the old date is restored.
         std::ofstream(p, std::ios::app | std::ios::binary).write("x", 1);
         fs::last_write_time(p, date);
       }},
      {"cache removed", true, [](AreaCacheTest& t) { fs::remove(t.CachePath("msgarea")); }},
  };
  for (const auto& c : cases) {
    // Every case starts from the same settings and freshly written files, since the one before may
    // have changed any of them.
    ProgramVersion = "1.70alpha/26-Nov-00[08:35]";
    ProgramPath = "/OPT/VELTRIN/VELTRIN";
    dir_.write("deeper.inc", "; nothing but a comment\n");
    dir_.write("more.inc", "#INCLUDE " + dir_.file("deeper.inc") + "\nNAME \"Second\"\n");
    // The [Second] header stands here but its name comes from more.inc, so included statements
    // must go into the area already open.
    MsgAreas("[First]\nNAME \"First\"\n[Second]\n#INCLUDE " + dir_.file("more.inc") + "\n");
    CloseMsgAreaCache();
    ASSERT_TRUE(OpenMsgAreaCache()) << c.what;
    ASSERT_EQ(MsgAreaRecords, 2) << c.what;
    CloseMsgAreaCache();
    // The spoilt letter tells the outcomes apart: a rebuild brings back "First" from the
    // definitions, while a cache used as it is shows "#irst".
    SpoilFirstName("msgarea");
    c.change(*this);
    EXPECT_EQ(FirstMsgAreaName(), c.rebuilt ? "First" : "#irst") << c.what;
    // The size has to be right in both outcomes: 112 + 2 * 506 = 1124 bytes.
    EXPECT_EQ(CacheBytes("msgarea").size(), 112u + 2 * 506u) << c.what;
  }
}

// The records of an open cache are read whole when it opens, so a cache
// file cut short meanwhile costs no record; it is rebuilt at the next
// opening.
TEST_F(AreaCacheTest, CacheCutShortWhileOpenIsRebuiltAtTheNextOpening) {
  MainConfig.FILEGROUPS_FILE =
      dir_.write("fgroups.ctl", "[A]\nNAME \"A\"\n[B]\nNAME \"B\"\n[C]\nNAME \"C\"\n");
  ASSERT_TRUE(OpenFileGroupCache());
  ASSERT_EQ(FileGroupRecords, 3);
  // Leaves the header, one whole record and 50 bytes of the second, so the record 3 read below is
  // no longer in the file at all.
  fs::resize_file(CachePath("fgroups"), 112 + 118 + 50);
  TAreaGroupRec rec;
  ASSERT_TRUE(ReadFileGroupRec(rec, 3));
  EXPECT_EQ(rec.Name, "C");
  EXPECT_EQ(FileGroupRecords, 3);
  CloseFileGroupCache();
  ASSERT_TRUE(OpenFileGroupCache());
  ASSERT_TRUE(ReadFileGroupRec(rec, 3));
  EXPECT_EQ(rec.Name, "C");
  EXPECT_EQ(FileGroupRecords, 3);
  // The file is back to its full 466 bytes, so the second opening wrote it anew instead of taking
  // the cut one.
  EXPECT_EQ(fs::file_size(CachePath("fgroups")), 112u + 3 * 118u);
}

TEST_F(AreaCacheTest, DefinitionErrorsAreLoggedAndDefaultsKept) {
  MsgAreas("[A]\nNAME Unquoted\nBASETYPE Paper\nBOARDNUM many\n#INCLUDE nowhere.inc\n");
  ASSERT_TRUE(OpenMsgAreaCache());
  TMsgAreaRec rec;
  ASSERT_TRUE(ReadMsgAreaRec(rec, 1));
  EXPECT_EQ(rec.Name, "");
  EXPECT_EQ(rec.BaseType, mbJam);
  // The plus turns the field into a temporary int, so EXPECT_EQ does not bind a reference to the
  // member itself.
  EXPECT_EQ(+rec.BoardNum, 0);
  EXPECT_TRUE(LogHas("! "));
  EXPECT_TRUE(LogHas("MSGAREAS.CTL (2): Value of the parameter must be in quotes"));
  EXPECT_TRUE(LogHas("MSGAREAS.CTL (3)"));
  EXPECT_TRUE(LogHas("MSGAREAS.CTL (4)"));
  EXPECT_TRUE(LogHas("MSGAREAS.CTL (5)"));
}

// The sample system's definitions read without a complaint; their caches
// are built in a copy, never in the source tree.
TEST_F(AreaCacheTest, SampleDefinitions) {
  // Copies a sample file under its own name into the temporary directory and returns the new path.
  auto copy = [this](const char* name) {
    return dir_.write(name,
                      veltest::TempDir::read(std::string(VELTRIN_SOURCE_DIR "/sample/") + name));
  };
  MainConfig.MSGAREAS_FILE = copy("msgareas.ctl");
  MainConfig.FILEAREAS_FILE = copy("fileareas.ctl");
  MainConfig.MSGGROUPS_FILE = copy("msggroups.ctl");
  MainConfig.FILEGROUPS_FILE = copy("filegroups.ctl");
  ASSERT_TRUE(OpenMsgAreaCache());
  ASSERT_TRUE(OpenFileAreaCache());
  ASSERT_TRUE(OpenMsgGroupCache());
  ASSERT_TRUE(OpenFileGroupCache());
  // Checked after all four openings, so a complaint from any of them shows. The message part runs
  // only on failure, when log_ has a first line to print.
  EXPECT_TRUE(log_.empty()) << log_.front();
  ASSERT_EQ(MsgAreaRecords, 1);
  ASSERT_EQ(FileAreaRecords, 1);
  TMsgAreaRec m;
  ASSERT_TRUE(ReadMsgAreaRec(m, 1));
  EXPECT_EQ(m.BaseType, mbJam);
  // The relative path is kept as the sample gives it. BasePath ends in a slash here, while DlPath
  // below does not.
  EXPECT_EQ(m.BasePath, "../sample/msgbase/general/");
  TFileAreaRec f;
  ASSERT_TRUE(ReadFileAreaRec(f, 1));
  EXPECT_EQ(f.DlPath, "../sample/files/general");
  TAreaGroupRec mg, fg;
  ASSERT_TRUE(ReadMsgGroupRec(mg, 1));
  ASSERT_TRUE(ReadFileGroupRec(fg, 1));
  EXPECT_EQ(m.Group, mg.GroupTag.str()); // each area is in its group
  EXPECT_EQ(f.Group, fg.GroupTag.str());
}

} // namespace
