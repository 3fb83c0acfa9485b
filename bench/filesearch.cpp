// The file search and the new-files scan through ScanFileAreas over boards
// of many file areas (100 entries a list by default, upper case in the
// files.bbs lists, lower case on disk; every hundredth entry an archive,
// another hundredth new, and only those two on disk), the caller's output
// discarded, beside anchors
// that do the same reading, timed turn about in the same run:
// - the search's anchor reads every list whole and counts the entries whose
//   name ends in ".ZIP" (the work of `grep -c` over the lists, in process;
//   `grep -c` itself is timed too, as a second view);
// - the new-files scan's anchor reads every list and the directory entries
//   and dates of every area's files (what `ls -l` of the directories does).
// Two boards, SMALL and LARGE areas, give the growth with the areas.
//
//   bench_filesearch [SMALL [LARGE [FILES [RUNS]]]]   (default 1000 10000 100 5)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_run.h"
#include "files/lists/files_bbs.h"
#include "foundation/config/area_definitions.h"
#include "foundation/config/area_selection.h"
#include "foundation/global_state.h"

namespace fs = std::filesystem;
using namespace vel;
using veltrin_bench::Run;
using veltrin_bench::Seconds;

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

struct Board {
  std::string defs;
  std::vector<std::string> lists, dirs;
};

Board MakeBoard(const fs::path& root, const std::string& name, int areas, int files) {
  const time_t old = LocalTime(2020, 6, 1), fresh = LocalTime(2025, 1, 2);
  Board b;
  b.defs = (root / (name + ".ctl")).string();
  std::ofstream defs(b.defs);
  for (int a = 1; a <= areas; ++a) {
    const std::string d = (root / name / ("area" + std::to_string(a))).string();
    fs::create_directories(d);
    std::string list;
    for (int i = 1; i <= files; ++i) {
      const std::string file = "file" + std::to_string(i) + (i % 100 == 0 ? ".zip" : ".txt");
      // Only the entries a search or scan finds lie on disk: a board of a
      // million empty files would measure the file system.
      if (i % 100 == 0 || i % 100 == 50) {
        const std::string p = d + "/" + file;
        ::close(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        const time_t when = i % 100 == 50 ? fresh : old;
        utimbuf u{when, when};
        utime(p.c_str(), &u);
      }
      std::string up = file;
      for (char& c : up)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      up.resize(std::max<std::size_t>(up.size() + 1, 14), ' ');
      list += up + "A description of file " + std::to_string(i) + " of area " + std::to_string(a) +
              "\r\n";
    }
    std::ofstream(d + "/files.bbs", std::ios::binary) << list;
    b.lists.push_back(d + "/files.bbs");
    b.dirs.push_back(d);
    defs << "[Area " << a << "]\nNAME \"File area " << a << "\"\nDLPATH " << d << "\nFILELIST " << d
         << "/files.bbs\nLIST_SECURITY 10\nDL_SECURITY 10\n"
         << "SHOW_SECURITY 10\nSCAN_NEWFILES Yes\n";
  }
  return b;
}

// Every list read whole; the entries whose first word ends in ".ZIP".
long long ReadLists(const Board& b) {
  static std::vector<char> buf(1 << 16);
  long long hits = 0;
  for (const auto& l : b.lists) {
    const int fd = ::open(l.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0)
      text.append(buf.data(), static_cast<std::size_t>(n));
    ::close(fd);
    for (std::size_t p = 0; p < text.size();) {
      std::size_t e = text.find('\n', p);
      if (e == std::string::npos)
        e = text.size();
      const std::size_t sp = text.find(' ', p);
      const std::size_t w = sp < e ? sp : e;
      hits += w - p >= 4 && text.compare(w - 4, 4, ".ZIP") == 0;
      p = e + 1;
    }
  }
  return hits;
}

// The lists, and every file's directory entry and date.
long long ReadListsAndDates(const Board& b) {
  long long n = ReadLists(b);
  for (const auto& d : b.dirs) {
    DIR* dir = ::opendir(d.c_str());
    if (!dir)
      continue;
    while (dirent* e = ::readdir(dir)) {
      struct stat st {};
      n += ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && st.st_mtime > 1700000000;
    }
    ::closedir(dir);
  }
  return n;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty()      ? 0
         : v.size() % 2 ? v[v.size() / 2]
                        : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Figures {
  double search = 0, anchor = 0, grep = 0, scan = 0, scan_anchor = 0;
  double search_x = 0, grep_x = 0, scan_x = 0;
};

} // namespace

int main(int argc, char** argv) {
  const int small = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int large = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int files = argc > 3 ? std::atoi(argv[3]) : 100;
  const int runs = argc > 4 ? std::atoi(argv[4]) : 5;
  std::string templ = (fs::temp_directory_path() / "veltrin-bench-XXXXXX").string();
  const fs::path dir = mkdtemp(templ.data());
  std::printf("building %d and %d areas of %d files in %s\n", small, large, files, dir.c_str());
  const Board boards[2] = {MakeBoard(dir, "small", small, files),
                           MakeBoard(dir, "large", large, files)};
  MainConfig.FILEGROUPS_FILE = "";
  MainConfig.DATE_MASK = "DD-MM-YY";
  MainConfig.LIST_OPTIONS_SIZE = MainConfig.LIST_OPTIONS_DATE = 1;
  MainConfig.LONG_DESC_POS = 30;
  MainConfig.LONG_DESC_CHAR = '+';
  CurrentUser.Security = 10;
  CurrentUser.More = 0;
  long long lines = 0;
  HookTable.HookWriteStr = [](const std::string&, uint8_t) {};
  HookTable.HookWriteLine = [&](const std::string&, uint8_t) { ++lines; };
  HookTable.HookEditLine = [](std::string& s, int, int, uint8_t) { s.clear(); };
  HookTable.HookPressEnter = [](const std::string&) {};
  HookTable.HookCheckAbort = [] { return false; };

  Figures fig[2];
  bool same = true;
  for (int k = 0; k < 2; ++k) {
    const Board& b = boards[k];
    MainConfig.FILEAREAS_FILE = b.defs;
    std::vector<std::string> grep = {"grep", "-c", "\\.ZIP "};
    grep.insert(grep.end(), b.lists.begin(), b.lists.end());
    auto search = [&] { ScanFileAreas("*.ZIP", false, 2, ""); };
    auto scan = [&] { ScanFileAreas("*.*", true, 2, "01-01-2024 00:00"); };
    // The caches built and the page cache warm; each search lists 1%.
    search();
    scan();
    lines = 0;
    search();
    const long long search_lines = lines;
    if (search_lines < ReadLists(b))
      same = false;
    std::vector<double> s, a, g, sc, sa, sx, gx, scx;
    for (int r = 0; r < runs; ++r) {
      double ts = 0, ta = 0, tg = 0, tsc = 0, tsa = 0;
      if (r % 2 == 0) {
        ta = Seconds([&] { ReadLists(b); });
        tg = Seconds([&] { Run(grep); });
        tsa = Seconds([&] { ReadListsAndDates(b); });
      }
      ts = Seconds(search);
      tsc = Seconds(scan);
      if (r % 2 != 0) {
        ta = Seconds([&] { ReadLists(b); });
        tg = Seconds([&] { Run(grep); });
        tsa = Seconds([&] { ReadListsAndDates(b); });
      }
      s.push_back(ts), a.push_back(ta), g.push_back(tg), sc.push_back(tsc), sa.push_back(tsa);
      sx.push_back(ts / ta), gx.push_back(ts / tg), scx.push_back(tsc / tsa);
    }
    fig[k] = {Median(s),  Median(a),  Median(g),  Median(sc),
              Median(sa), Median(sx), Median(gx), Median(scx)};
  }
  std::printf("median of %d runs turn about; each figure beside its anchor:\n", runs);
  const int counts[2] = {small, large};
  for (int k = 0; k < 2; ++k) {
    const Figures& f = fig[k];
    std::printf("  %6d areas: search *.ZIP %8.3f s | reading the lists %7.3f s (%5.2fx) | "
                "grep -c %7.3f s (%5.2fx)\n",
                counts[k], f.search, f.anchor, f.search_x, f.grep, f.grep_x);
    std::printf("  %6d areas: new-files scan %7.3f s | lists + dates of the files %7.3f s "
                "(%5.2fx)\n",
                counts[k], f.scan, f.scan_anchor, f.scan_x);
  }
  const double growth = fig[1].search / fig[0].search;
  std::printf("growth with %.0fx the areas: search %.2fx, new-files scan %.2fx, reading the "
              "lists %.2fx, grep -c %.2fx\n",
              double(large) / small, growth, fig[1].scan / fig[0].scan,
              fig[1].anchor / fig[0].anchor, fig[1].grep / fig[0].grep);
  std::error_code ec;
  fs::remove_all(dir, ec);
  const bool ok = same && growth <= 1.2 * double(large) / small && fig[1].grep_x <= 3;
  std::printf("%s: growth within 1.2 times the areas' growth, the large search within 3x grep\n",
              ok ? "met" : "NOT met");
  return ok ? 0 : 1;
}
