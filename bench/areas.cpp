// Area caches at the size of a large board: rebuilding the caches of 1,000
// message areas and 1,000 file areas, and making an area current by its
// visible number over them (each selection walks the whole cache).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/config/area_definitions.h"
#include "foundation/config/area_selection.h"
#include "foundation/global_state.h"

namespace fs = std::filesystem;
using namespace vel;

namespace {

constexpr int kAreas = 1000;

// The definitions files of the benchmark, written once into a fresh
// temporary directory and removed at exit.
struct Board {
  fs::path dir;
  Board() {
    std::string templ = (fs::temp_directory_path() / "veltrin-bench-XXXXXX").string();
    dir = mkdtemp(templ.data());
    std::ofstream msg(dir / "msgareas.ctl");
    std::ofstream file(dir / "fileareas.ctl");
    for (int i = 1; i <= kAreas; ++i) {
      // Every tenth area is for the sysop only, so the walk skips hidden ones.
      const char* show = i % 10 == 0 ? "100" : "10";
      msg << "[Area " << i << "]\nNAME \"Message area " << i << "\"\nBASETYPE JAM\n"
          << "BASEPATH msgbase/area" << i << "\nUSEADDRESS 2:5020/" << i << "\n"
          << "READ_SECURITY 10\nWRITE_SECURITY 20 W\nSYSOP_SECURITY 100\nSHOW_SECURITY " << show
          << "\nGROUP LOCAL,FIDO\nTYPE ECHOMAIL\nORIGIN \"Benchmark board\"\n";
      file << "[Area " << i << "]\nNAME \"File area " << i << "\"\nDLPATH files/area" << i
           << "\nDLPATH cdrom/area" << i << "\nULPATH uploads\nFILELIST files/area" << i
           << "/files.bbs\nDL_SECURITY 10\nLIST_SECURITY 10\nSHOW_SECURITY " << show
           << "\nGROUP FILES\n";
    }
    MainConfig.MSGAREAS_FILE = (dir / "msgareas.ctl").string();
    MainConfig.FILEAREAS_FILE = (dir / "fileareas.ctl").string();
    MainConfig.MSGGROUPS_FILE = "";
    MainConfig.FILEGROUPS_FILE = "";
    NodeNumber = 1;
    CurrentUser.Security = 10;
  }
  ~Board() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Board& TheBoard() {
  static Board board;
  return board;
}

void BM_RebuildMsgAreaCache(benchmark::State& state) {
  Board& b = TheBoard();
  for (auto _ : state) {
    fs::remove(b.dir / "msgarea.bi1");
    OpenMsgAreaCache();
    CloseMsgAreaCache();
  }
  state.SetItemsProcessed(state.iterations() * kAreas);
}
BENCHMARK(BM_RebuildMsgAreaCache)->Unit(benchmark::kMillisecond);

void BM_RebuildFileAreaCache(benchmark::State& state) {
  Board& b = TheBoard();
  for (auto _ : state) {
    fs::remove(b.dir / "filearea.bi1");
    OpenFileAreaCache();
    CloseFileAreaCache();
  }
  state.SetItemsProcessed(state.iterations() * kAreas);
}
BENCHMARK(BM_RebuildFileAreaCache)->Unit(benchmark::kMillisecond);

// An up-to-date cache: the open checks dates and header, then every record
// is read once.
void BM_SetCurrentMsgArea(benchmark::State& state) {
  TheBoard();
  FirstVisibleMsgGroup();
  CountVisibleMsgAreas();
  int32_t n = 0;
  for (auto _ : state) {
    n = n % VisibleMsgAreas + 1;
    SetCurrentMsgArea(n);
    benchmark::DoNotOptimize(CurrentMsgAreaRecNo);
  }
}
BENCHMARK(BM_SetCurrentMsgArea)->Unit(benchmark::kMicrosecond);

void BM_SetCurrentFileArea(benchmark::State& state) {
  TheBoard();
  FirstVisibleFileGroup();
  CountVisibleFileAreas();
  int32_t n = 0;
  for (auto _ : state) {
    n = n % VisibleFileAreas + 1;
    SetCurrentFileArea(n);
    benchmark::DoNotOptimize(CurrentFileAreaRecNo);
  }
}
BENCHMARK(BM_SetCurrentFileArea)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
