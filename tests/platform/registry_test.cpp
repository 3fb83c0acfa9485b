#include "platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "support/tempdir.h"

using namespace vel::plat;

namespace {

// The whole path, backslashes included, is one section name in the file; the hand-written file
// further down spells it out in brackets.
const char* kKey = "Software\\Veltrin\\Veltrin Settings";

TEST(Registry, SettingsPathFollowsXdgThenHome) {
  // The environment belongs to the whole process, so both variables are saved here and put back at
  // the end. An unset variable is saved as an empty string and is unset again afterwards.
  std::string old_xdg = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  struct Case {
    const char* xdg;
    const char* home;
    const char* path;
  } cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/veltrin/settings.ini"},
      {"", "/home/u", "/home/u/.config/veltrin/settings.ini"},
      {nullptr, "/home/u", "/home/u/.config/veltrin/settings.ini"},
      {nullptr, nullptr, ""},
  };
  // An empty XDG_CONFIG_HOME counts as unset, so the second and third cases both fall back to
  // .config under HOME. With neither variable there is no path at all, and the result is empty.
  for (const auto& c : cases) {
    c.xdg ? setenv("XDG_CONFIG_HOME", c.xdg, 1) : unsetenv("XDG_CONFIG_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    EXPECT_EQ(DefaultSettingsPath(), c.path)
        << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
  }
  old_xdg.empty() ? unsetenv("XDG_CONFIG_HOME") : setenv("XDG_CONFIG_HOME", old_xdg.c_str(), 1);
  old_home.empty() ? unsetenv("HOME") : setenv("HOME", old_home.c_str(), 1);
}

TEST(Registry, MissingKeyIsNotCreatedByReading) {
  veltest::TempDir dir;
  TRegistry reg(dir.file("cfg/veltrin/settings.ini"));
  EXPECT_FALSE(reg.OpenKey(kKey, false));
  EXPECT_FALSE(reg.ReadString("FontName"));
  EXPECT_TRUE(reg.CloseKey());
  // Checks the topmost directory, not just the file, so that a read which creates parent
  // directories fails too.
  EXPECT_FALSE(std::filesystem::exists(dir.file("cfg")));
}

TEST(Registry, WrittenValuesReadBackInANewProcessView) {
  veltest::TempDir dir;
  std::string path = dir.file("cfg/veltrin/settings.ini");
  {
    // The inner scope destroys this object before the file is opened again, so the values read
    // below must come from disk and not from its memory.
    TRegistry reg(path);
    ASSERT_TRUE(reg.OpenKey(kKey, true));
    reg.WriteString("FontName", "Courier New");
    reg.WriteInteger("FontSize", 8);
    reg.WriteInteger("FontHeight", -10);
    reg.WriteString("Windows.Coordinates", "1 ,2 ,3 ,4 ,5 ,6 ,7 ,8 ,9 ,10 ,11 ,12");
    reg.WriteString("Version", "line one\nline two"); // must not split the file's line
    reg.WriteString("Toolbar", "1");
    reg.WriteString("Toolbar", "0"); // replaced, not added twice
    ASSERT_TRUE(reg.CloseKey());
  }
  // Saving goes through a temporary copy beside the file, which must be gone after a successful
  // close.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  TRegistry reg(path);
  ASSERT_TRUE(reg.KeyExists(kKey));
  ASSERT_TRUE(reg.OpenKey("software\\veltrin\\veltrin settings", false)); // names ignore case
  EXPECT_EQ(reg.ReadString("fontname").value_or("?"), "Courier New");
  EXPECT_EQ(reg.ReadInteger("FontSize").value_or(0), 8);
  EXPECT_EQ(reg.ReadInteger("FontHeight").value_or(0), -10);
  EXPECT_EQ(reg.ReadString("Windows.Coordinates").value_or(""),
            "1 ,2 ,3 ,4 ,5 ,6 ,7 ,8 ,9 ,10 ,11 ,12");
  EXPECT_EQ(reg.ReadString("Version").value_or(""), "line one line two");
  EXPECT_EQ(reg.ReadString("Toolbar").value_or(""), "0");
  EXPECT_FALSE(reg.ReadString("ActivePage"));
  EXPECT_EQ(veltest::TempDir::read(path).find("Toolbar=1"), std::string::npos);
}

TEST(Registry, ValuesThatCannotBeReadAsTheirKindAreSkipped) {
  veltest::TempDir dir;
  // The number 99 in the other section shows that a lookup stays within the open key. 2147483648
  // is one more than a 32-bit signed integer holds, the blanks around -12 are ignored, and
  // FontName is split at its first equals sign, so the value keeps the second.
  std::string path = dir.write("settings.ini", "; written by hand\n"
                                               "[Other]\nFontSize=99\n"
                                               "[Software\\Veltrin\\Veltrin Settings]\n"
                                               "FontSize=big\n"
                                               "FontHeight= -12 \n"
                                               "FontCharset=2147483648\n"
                                               "no equals sign here\n"
                                               "FontName=Lucida=Mono\n");
  TRegistry reg(path);
  ASSERT_TRUE(reg.OpenKey(kKey, false));
  EXPECT_FALSE(reg.ReadInteger("FontSize"));    // not a number
  EXPECT_FALSE(reg.ReadInteger("FontCharset")); // out of range
  EXPECT_EQ(reg.ReadInteger("FontHeight").value_or(0), -12);
  EXPECT_EQ(reg.ReadString("FontName").value_or(""), "Lucida=Mono");
  // Writing keeps the other sections.
  reg.WriteInteger("FontSize", 10);
  ASSERT_TRUE(reg.CloseKey());
  ASSERT_TRUE(reg.OpenKey("Other", false));
  EXPECT_EQ(reg.ReadInteger("FontSize").value_or(0), 99);
}

TEST(Registry, UnwritableFileReportsFailure) {
  veltest::TempDir dir;
  dir.write("blocker", "a file where a directory is needed");
  // The parent of the path is a regular file, so no directory can be made below it and opening for
  // creation already fails.
  TRegistry blocked(dir.file("blocker/veltrin/settings.ini"));
  EXPECT_FALSE(blocked.OpenKey(kKey, true));

  std::filesystem::create_directories(dir.file("cfg/settings.ini")); // a directory in its place
  TRegistry reg(dir.file("cfg/settings.ini"));
  // Here the parent directory exists, so opening succeeds and the failure shows up at CloseKey.
  ASSERT_TRUE(reg.OpenKey(kKey, true));
  reg.WriteString("Toolbar", "1");
  EXPECT_FALSE(reg.CloseKey());
  // The one entry expected is the directory settings.ini itself.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("cfg")),
                          std::filesystem::directory_iterator()),
            1)
      << "the temporary copy was left behind";
}

} // namespace
