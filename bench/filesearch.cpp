// The file search and the new-files scan over a large board: 200 file areas
// of 5,000 files each (lower case on disk, upper case in the files.bbs
// lists), a mask search and a new-files scan that each find 1% of the files,
// their output discarded.  Beside them, in the same run, the anchor: `grep -c`
// over the 200 lists plus `ls -l` of the 200 directories, which read the same
// lists and look at every file once.
//
//   bench_filesearch [AREAS [FILES [RUNS]]]   (default 200 5000 3)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_run.h"
#include "files/filesbbs.h"
#include "foundation/parse_areas.h"
#include "foundation/parse_select.h"
#include "foundation/vglob.h"

namespace fs = std::filesystem;
using namespace vel;

namespace {

time_t LocalTime(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

using veltrin_bench::Run;
using veltrin_bench::Seconds;

} // namespace

int main(int argc, char** argv) {
  const int areas = argc > 1 ? std::atoi(argv[1]) : 200;
  const int files = argc > 2 ? std::atoi(argv[2]) : 5000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  std::string templ = (fs::temp_directory_path() / "veltrin-bench-XXXXXX").string();
  const fs::path dir = mkdtemp(templ.data());
  std::printf("building %d areas of %d files in %s\n", areas, files, dir.c_str());
  const time_t old = LocalTime(2020, 6, 1), fresh = LocalTime(2025, 1, 2);
  std::vector<std::string> lists, dirs;
  {
    std::ofstream defs(dir / "fileareas.ctl");
    for (int a = 1; a <= areas; ++a) {
      const std::string d = (dir / ("area" + std::to_string(a))).string();
      fs::create_directories(d);
      std::string list;
      for (int i = 1; i <= files; ++i) {
        // Every hundredth file is an archive, every hundredth (another one)
        // is new: each search finds 1%.
        const std::string name = "file" + std::to_string(i) + (i % 100 == 0 ? ".zip" : ".txt");
        const std::string p = d + "/" + name;
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::close(fd);
        const time_t when = i % 100 == 50 ? fresh : old;
        utimbuf u{when, when};
        utime(p.c_str(), &u);
        std::string up = name;
        for (char& c : up)
          c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        up.resize(std::max<std::size_t>(up.size() + 1, 14), ' ');
        list += up + "A description of file " + std::to_string(i) + " of area " +
                std::to_string(a) + "\r\n";
      }
      std::ofstream(d + "/files.bbs", std::ios::binary) << list;
      lists.push_back(d + "/files.bbs");
      dirs.push_back(d);
      defs << "[Area " << a << "]\nNAME \"File area " << a << "\"\nDLPATH " << d << "\nFILELIST "
           << d << "/files.bbs\nLIST_SECURITY 10\nDL_SECURITY 10\n"
           << "SHOW_SECURITY 10\nSCAN_NEWFILES Yes\n";
    }
  }
  MainConfig.FILEAREAS_FILE = (dir / "fileareas.ctl").string();
  MainConfig.FILEGROUPS_FILE = "";
  MainConfig.DATE_MASK = "DD-MM-YY";
  MainConfig.LIST_OPTIONS_SIZE = MainConfig.LIST_OPTIONS_DATE = 1;
  MainConfig.LONG_DESC_POS = 30;
  MainConfig.LONG_DESC_CHAR = '+';
  CurrentUser.Security = 10;
  CurrentUser.More = 0;
  long long written = 0, lines = 0;
  HookTable.HookWriteStr = [&](const std::string& s, uint8_t) { written += s.size(); };
  HookTable.HookWriteLine = [&](const std::string& s, uint8_t) {
    written += s.size() + 2;
    ++lines;
  };
  HookTable.HookEditLine = [](std::string& s, int, int, uint8_t) { s.clear(); };
  HookTable.HookPressEnter = [](const std::string&) {};
  HookTable.HookCheckAbort = [] { return false; };

  std::vector<std::string> grep = {"grep", "-c", "ZIP"};
  grep.insert(grep.end(), lists.begin(), lists.end());
  std::vector<std::string> ls = {"ls", "-l"};
  ls.insert(ls.end(), dirs.begin(), dirs.end());
  auto anchor = [&] {
    Run(grep);
    Run(ls);
  };
  auto search = [&] { ScanFileAreas("*.ZIP", false, 2, ""); };
  auto scan = [&] { ScanFileAreas("*.*", true, 2, "01-01-2024 00:00"); };
  // Warm the page cache and the area cache once.
  anchor();
  search();
  scan();
  written = lines = 0;
  search();
  const long long search_bytes = written, search_lines = lines;
  written = lines = 0;
  scan();
  const long long scan_bytes = written, scan_lines = lines;
  double best_anchor = 1e9, best_search = 1e9, best_scan = 1e9;
  for (int r = 0; r < runs; ++r) {
    best_anchor = std::min(best_anchor, Seconds(anchor));
    best_search = std::min(best_search, Seconds(search));
    best_scan = std::min(best_scan, Seconds(scan));
  }
  std::printf("output discarded: search %lld lines (%lld bytes), new-files scan %lld lines "
              "(%lld bytes)\n",
              search_lines, search_bytes, scan_lines, scan_bytes);
  std::printf("anchor (grep -c + ls -l): %.3f s\n", best_anchor);
  std::printf("search *.ZIP:             %.3f s  (%.2fx the anchor)\n", best_search,
              best_search / best_anchor);
  std::printf("new-files scan:           %.3f s  (%.2fx the anchor)\n", best_scan,
              best_scan / best_anchor);
  std::error_code ec;
  fs::remove_all(dir, ec);
  const bool ok = best_search <= 3 * best_anchor && best_scan <= 3 * best_anchor;
  std::printf("%s: each within 3 times the anchor\n", ok ? "met" : "NOT met");
  return ok ? 0 : 1;
}
