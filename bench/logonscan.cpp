// The logon's personal-mail scan as the session runs it (ScanPersonalMail:
// the area steps, the to-user search, each hit's header read through
// ReadCurMsgHeader and the caller asked whether to read it), on boards of
// JAM areas defined in a msgareas file, beside the least a scan can do,
// timed turn about in the same run: a small C reader that reads each
// area's .jdx whole and, for each record with the caller's CRC, that
// message's header with one pread.
//
//   bench_logonscan [SMALL [LARGE [MSGS [RUNS]]]]   (default 500 5000 20 7)
//
// Three boards: SMALL and LARGE areas of MSGS messages each (one in ten to
// the caller), for the cost per area and its growth with ten times the
// areas; and one area of 100,000 messages of which 2,000 are to the
// caller, for the cost per hit.  Each figure is the median of RUNS pairs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_run.h"
#include "foundation/config/area_definitions.h"
#include "foundation/config/area_selection.h"
#include "foundation/global_state.h"
#include "foundation/helpers/crc32.h"
#include "foundation/helpers/strings_and_dates.h"
#include "messages/jam_base.h"
#include "messages/open_base.h"
#include "session/session_main.h"

namespace fs = std::filesystem;
using namespace vel;
using veltrin_bench::Seconds;

namespace {

const char* const kCaller = "Bench Caller";

void Fill(const std::string& prefix, int n, int every) {
  TMsgBase* b = nullptr;
  OpenOrCreateMsgBaseById(b, "J" + prefix, true, mkEchomail);
  const std::string body(300, 'x');
  for (int i = 0; i < n; ++i) {
    b->BeginNewMsg();
    b->SetSender("Sender " + std::to_string(i % 37));
    b->SetRecipient(i % every == every / 2 ? kCaller : "All");
    b->SetSubject("Subject of message " + std::to_string(i));
    b->AppendKludge("MSGID: 2:5020/100 " + LongToHex(uint32_t(i)));
    b->AppendLine(body);
    b->AppendLine("--- ");
    b->WriteNewMsg();
  }
  CloseAndFreeMsgBase(b);
}

struct Board {
  std::string defs;
  std::vector<std::string> bases;
};

Board MakeBoard(const fs::path& dir, const std::string& name, int areas, int msgs, int every) {
  Board board;
  fs::create_directories(dir / name);
  board.defs = (dir / (name + ".ctl")).string();
  std::ofstream defs(board.defs);
  for (int a = 1; a <= areas; ++a) {
    const std::string base = (dir / name / ("area" + std::to_string(a))).string();
    Fill(base, msgs, every);
    board.bases.push_back(base);
    defs << "[Area" << a << "]\nNAME \"Area " << a << "\"\nBASETYPE JAM\nBASEPATH " << base
         << "/\nSHOW_SECURITY 10\nREAD_SECURITY 10\nSCAN_PRIVMAIL Yes\n";
  }
  return board;
}

// The least a personal-mail scan can do.
int64_t MinimalScan(const Board& board) {
  static std::vector<char> index;
  char hdr[1024];
  const uint32_t crc = JamCrc32(kCaller);
  int64_t hits = 0;
  for (const auto& a : board.bases) {
    const int jdx = ::open((a + ".jdx").c_str(), O_RDONLY | O_CLOEXEC);
    const int jhr = ::open((a + ".jhr").c_str(), O_RDONLY | O_CLOEXEC);
    const off_t size = ::lseek(jdx, 0, SEEK_END);
    index.resize(static_cast<std::size_t>(std::max<off_t>(size, 0)));
    const ssize_t n = ::pread(jdx, index.data(), index.size(), 0);
    for (ssize_t i = 0; i + 8 <= n; i += 8) {
      TJamIndexRec r;
      std::memcpy(&r, index.data() + i, 8);
      if (r.ToCRC != crc || r.HdrOffset <= 0)
        continue;
      const ssize_t got = ::pread(jhr, hdr, sizeof hdr, r.HdrOffset);
      TJamMsgHeader h;
      if (got < ssize_t(sizeof h))
        continue;
      std::memcpy(&h, hdr, sizeof h);
      hits += (h.Attribute & (jamDeleted | jamRead)) == 0;
    }
    ::close(jhr);
    ::close(jdx);
  }
  return hits;
}

int64_t g_asked = 0;

void SessionScan(const Board& board) {
  MainConfig.MSGAREAS_FILE = board.defs;
  CurrentUser.MsgArea = 1;
  CurrentUser.MsgGroup = 1;
  SetCurrentMsgGroup(1);
  CountVisibleMsgAreas();
  g_asked = 0;
  ScanPersonalMail();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty()      ? 0
         : v.size() % 2 ? v[v.size() / 2]
                        : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Figure {
  double ours = 0, anchor = 0, ratio = 0;
};

// RUNS pairs, the order turned about from one pair to the next.
Figure Measure(const Board& board, int runs, int64_t& hits, int64_t& asked) {
  std::vector<double> o, a, r;
  SessionScan(board); // the caches built, the page cache warm
  hits = MinimalScan(board);
  asked = g_asked;
  for (int i = 0; i < runs; ++i) {
    double so = 0, sa = 0;
    if (i % 2 == 0)
      sa = Seconds([&] { MinimalScan(board); });
    so = Seconds([&] { SessionScan(board); });
    if (i % 2 != 0)
      sa = Seconds([&] { MinimalScan(board); });
    o.push_back(so);
    a.push_back(sa);
    r.push_back(so / sa);
  }
  return {Median(o), Median(a), Median(r)};
}

} // namespace

int main(int argc, char** argv) {
  const int small = argc > 1 ? std::atoi(argv[1]) : 500;
  const int large = argc > 2 ? std::atoi(argv[2]) : 5000;
  const int msgs = argc > 3 ? std::atoi(argv[3]) : 20;
  const int runs = argc > 4 ? std::atoi(argv[4]) : 7;
  std::string templ = (fs::temp_directory_path() / "veltrin-bench-XXXXXX").string();
  const fs::path dir = mkdtemp(templ.data());
  std::printf("building %d and %d areas of %d messages, and one of 100000, in %s\n", small, large,
              msgs, dir.c_str());
  const Board b_small = MakeBoard(dir, "small", small, msgs, 10);
  const Board b_large = MakeBoard(dir, "large", large, msgs, 10);
  const Board b_big = MakeBoard(dir, "big", 1, 100000, 50);

  MainConfig.MSGGROUPS_FILE = "";
  CurrentUser.Name = kCaller;
  CurrentUser.Security = 10;
  HookTable.HookWriteStr = [](const std::string&, uint8_t) {};
  HookTable.HookWriteLine = [](const std::string&, uint8_t) {};
  HookTable.HookPressEnter = [](const std::string&) {};
  HookTable.HookCheckAbort = [] { return false; };
  // Every hit is offered and declined, as a caller who reads nothing now.
  HookTable.HookAskYesNoQuit = [](const std::string&) {
    ++g_asked;
    return 'n';
  };

  struct Row {
    const char* what;
    const Board* board;
    Figure f;
    int64_t hits = 0, asked = 0;
  } rows[] = {
      {"small board", &b_small, {}}, {"large board", &b_large, {}}, {"one big area", &b_big, {}}};
  bool ok = true;
  for (Row& row : rows) {
    row.f = Measure(*row.board, runs, row.hits, row.asked);
    if (row.hits != row.asked) {
      std::printf("%s: the scan offered %lld messages, the anchor found %lld\n", row.what,
                  static_cast<long long>(row.asked), static_cast<long long>(row.hits));
      ok = false;
    }
  }
  std::printf("median of %d pairs, each figure beside its anchor (index + one pread a hit):\n",
              runs);
  const int counts[] = {small, large, 1};
  for (int i = 0; i < 3; ++i)
    std::printf("  %-13s %6d areas, %5lld hits: scan %8.1f ms  anchor %7.1f ms  %6.2fx\n",
                rows[i].what, counts[i], static_cast<long long>(rows[i].hits), rows[i].f.ours * 1e3,
                rows[i].f.anchor * 1e3, rows[i].f.ratio);
  const double growth = rows[1].f.ours / rows[0].f.ours;
  const double anchor_growth = rows[1].f.anchor / rows[0].f.anchor;
  std::printf("growth with %.0fx the areas: scan %.2fx, anchor %.2fx\n",
              double(large) / double(small), growth, anchor_growth);
  const bool met =
      growth <= 1.2 * double(large) / double(small) && rows[1].f.ratio <= 5 && rows[2].f.ratio <= 3;
  std::printf("%s: growth within 1.2 times the areas' growth, large board within 5x, big area "
              "within 3x\n",
              met ? "met" : "NOT met");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ok && met ? 0 : 1;
}
