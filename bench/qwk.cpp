// A QWK mail packet at board size: 500 JAM areas with 100 new messages
// each, all selected.  BM_WritePacket writes "messages.dat" and the ".ndx"
// files and, turn about in the same iterations, runs its anchor: `cat` of
// every base file the build reads, to /dev/null.  It reports both medians
// and the median of the time ratios (x_anchor).  BM_PackPacket is the
// sample's packer (7z) on the written files, apart: it is the sysop's
// program, not the build.  walk_x_anchor is what reading the same headers
// and text lines through the message-base interface alone takes, over the
// anchor.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/mainctl.h"
#include "foundation/parse_areas.h"
#include "foundation/vglob.h"
#include "messages/mbopen.h"
#include "session/qwk.h"

namespace {
using namespace vel;
namespace fs = std::filesystem;

constexpr int kAreas = 500;
constexpr int kMessages = 100;

struct Board {
  std::string root, work, cat_command;
  Board() {
    char tmpl[] = "/tmp/veltrin-bench-qwk-XXXXXX";
    root = std::string(mkdtemp(tmpl)) + "/";
    work = root + "work/";
    fs::create_directories(root + "flags");
    fs::create_directories(work);
    fs::create_directories(root + "bases");
    MainConfig.PATH = root;
    MainConfig.FlagsDir = root + "flags/";
    MainConfig.DOORINFODIR = work;
    MainConfig.BBSNAME = "Bench Board";
    std::ofstream ctl(root + "msgareas.ctl");
    std::string files;
    for (int a = 0; a < kAreas; ++a) {
      const std::string base = root + "bases/a" + std::to_string(a);
      ctl << "[A" << a << "]\nNAME \"Area " << a << "\"\nBASETYPE JAM\nBASEPATH " << base
          << "\nUSEADDRESS 2:5020/9999\nREAD_SECURITY 10\nWRITE_SECURITY 10\n"
             "SYSOP_SECURITY 100\nSHOW_SECURITY 10\n\n";
      Fill(base);
      for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"})
        if (fs::exists(base + ext))
          files += " '" + base + ext + "'";
    }
    ctl.close();
    MainConfig.MSGAREAS_FILE = root + "msgareas.ctl";
    cat_command = "cat" + files + " > /dev/null";
    CurrentUser = TUserRec{};
    CurrentUser.Name = "Bench User";
    CurrentUser.Security = 10;
    CurrentUser.UserNumber = 1;
    QwkSelection.Done();
    for (int a = 0; a < kAreas; ++a)
      CollectionInsertString(QwkSelection, QwkAreaKey("Area " + std::to_string(a)));
  }
  ~Board() { fs::remove_all(root); }

  static void Fill(const std::string& base) {
    TMsgBase* b = nullptr;
    OpenOrCreateMsgBaseById(b, "J" + base, true, mkEchomail);
    const std::string line(70, 'x');
    for (int i = 0; i < kMessages; ++i) {
      b->BeginNewMsg();
      b->SetSender("Sender " + std::to_string(i % 37));
      b->SetRecipient("All");
      b->SetSubject("Subject of message " + std::to_string(i));
      b->SetDateText("12-16-26");
      b->SetTimeText("10:00");
      b->AppendKludge("\x01MSGID: 2:5020/100 " + std::to_string(i));
      for (int l = 0; l < 8; ++l)
        b->AppendLine(line);
      b->AppendLine("--- ");
      b->WriteNewMsg();
    }
    CloseAndFreeMsgBase(b);
  }
};

Board& Get() {
  static Board board;
  return board;
}

double TimeMs(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty()      ? 0
         : v.size() % 2 ? v[v.size() / 2]
                        : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void WritePacket(Board& b) {
  std::vector<TQwkLastRead> lr;
  if (WriteQwkMessages(b.work, lr) != 1 || lr.size() != kAreas)
    std::abort();
}

// What the message-base interface alone takes to walk every header and
// every text line of the areas: the part of the build that is not its own.
void WalkBases(Board& b) {
  size_t n = 0;
  for (int a = 0; a < kAreas; ++a) {
    TMsgBase* m = nullptr;
    if (!OpenMsgBaseById(m, "J" + b.root + "bases/a" + std::to_string(a), true, mkEchomail))
      std::abort();
    for (bool ok = MsgSeekAtOrAfter(*m, 1); ok && m->SeekSucceeded(); m->SeekNextMsg()) {
      m->ReadMsgHeader();
      m->ReadMsgText();
      while (!m->TextEnded())
        n += m->ReadTextLine(80).size();
    }
    CloseAndFreeMsgBase(m);
  }
  benchmark::DoNotOptimize(n);
}

void BM_WritePacket(benchmark::State& st) {
  Board& b = Get();
  std::vector<double> a_ms, o_ms, ratio, walk_ratio;
  bool anchor_first = true;
  for (auto _ : st) {
    double a = 0, o = 0;
    if (anchor_first)
      a = TimeMs([&] { (void)std::system(b.cat_command.c_str()); });
    // Each packet is built in a fresh directory: the last one's files go
    // before the clock runs.
    fs::remove_all(b.work);
    fs::create_directories(b.work);
    o = TimeMs([&] { WritePacket(b); });
    if (!anchor_first)
      a = TimeMs([&] { (void)std::system(b.cat_command.c_str()); });
    anchor_first = !anchor_first;
    a_ms.push_back(a);
    o_ms.push_back(o);
    ratio.push_back(o / a);
    walk_ratio.push_back(TimeMs([&] { WalkBases(b); }) / a);
  }
  st.counters["anchor_ms"] = Median(a_ms);
  st.counters["walk_x_anchor"] = Median(walk_ratio);
  st.counters["ms"] = Median(o_ms);
  st.counters["x_anchor"] = Median(ratio);
  st.counters["packet_mb"] = double(fs::file_size(b.work + "messages.dat")) / 1e6;
}
BENCHMARK(BM_WritePacket)->Unit(benchmark::kMillisecond)->Iterations(6);

void BM_PackPacket(benchmark::State& st) {
  Board& b = Get();
  WritePacket(b);
  const std::string cmd = "cd '" + b.work +
                          "' && rm -f p.qwk && 7z a -tzip -bd p.qwk messages.dat "
                          "'*.ndx' > /dev/null";
  if (std::system("command -v 7z > /dev/null") != 0) {
    st.SkipWithError("7z is missing");
    return;
  }
  for (auto _ : st)
    (void)std::system(cmd.c_str());
}
BENCHMARK(BM_PackPacket)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
