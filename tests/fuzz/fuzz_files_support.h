// The file area the files fuzz targets list: a fresh directory with a few
// files, the caller's output discarded and every prompt answered empty.
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "files/lists/files_bbs.h"
#include "foundation/global_state.h"

namespace fuzzfiles {

// Builds the listing area once per process and hands out its path. The first AreaDir call makes
// the directory, fills it, then points the global configuration, caller record, file area and
// hooks at it; later calls return the stored path and reset none of those globals. WriteFile is
// independent of that setup and writes to whatever path it is given.
inline const std::string& AreaDir() {
  static const std::string dir = [] {
    static char templ[] = "/tmp/veltrin-fuzz-XXXXXX";
    std::string d = mkdtemp(templ);
    // mkdtemp has put the real name into templ, and templ is static, so this captureless handler
    // can still read it at exit.
    std::atexit([] { std::filesystem::remove_all(templ); });
    for (const char* name : {"a.zip", "B.TXT", "c.arj", "readme.txt"}) {
      const int fd = ::open((d + "/" + name).c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd >= 0) {
        (void)::write(fd, "data", 4);
        ::close(fd);
      }
    }
    using namespace vel;
    MainConfig.DATE_MASK = "DD-MM-YY";
    MainConfig.LIST_OPTIONS_SIZE = MainConfig.LIST_OPTIONS_DATE = MainConfig.LIST_OPTIONS_MISSING =
        1;
    MainConfig.DLCOUNT = 1;
    MainConfig.LIST_OPTIONS_DLC = 1;
    MainConfig.DLCOUNTMASK = "[##*]";
    MainConfig.DLFREE_KEY = "[FREE]";
    MainConfig.LONG_DESC_CHAR = '+';
    MainConfig.DOORINFODIR = d + "/";
    MainConfig.SAVE_TAG_LIST = 1;
    MainConfig.SAVE_TAG_PATH = d + "/";
    CurrentUser.Name = "Fuzz Caller";
    CurrentUser.Security = 100;
    CurrentUser.DLLimitKB = 1000;
    CurrentUser.SecondsLeft = 3600;
    CurrentUser.More = 1;
    CurrentUser.ScreenLines = 5;
    CurrentFileArea.DlPath = d;
    // Only the path is set here; the four files made above do not include files.bbs.
    CurrentFileArea.FileList = d + "/files.bbs";
    HookTable.HookWriteStr = [](const std::string&, uint8_t) {};
    HookTable.HookWriteLine = [](const std::string&, uint8_t) {};
    HookTable.HookEditLine = [](std::string& s, int, int, uint8_t) { s.clear(); };
    HookTable.HookWaitForKeys = [](const std::string&, const std::string&) { return 3; };
    HookTable.HookPressEnter = [](const std::string&) {};
    HookTable.HookCheckAbort = [] { return false; };
    HookTable.HookGetConnectSpeed = [] { return int32_t{33600}; };
    return d;
  }();
  return dir;
}

// O_TRUNC drops the previous content, so a short input never keeps the tail of a longer one. If
// the open fails, nothing is written or reported.
inline void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    return;
  (void)::write(fd, data, size);
  ::close(fd);
}

} // namespace fuzzfiles
