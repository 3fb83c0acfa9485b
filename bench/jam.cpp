// JAM bases at board size: one area of 100,000 messages and 500 areas of
// 1,000, one message in 50 to the caller.  Each benchmark reports the bytes
// it read (from /proc/self/io) beside the bytes it must read at the least
// (the index files; for reading messages also their headers and texts).  The
// area benchmarks also run their anchor in the same iterations, turn about
// (a plain reader of the .jdx files, or a minimal to-user scan: the index in
// one read, one pread per hit), and report both medians and the median of
// the time ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/helpers/crc32.h"
#include "foundation/helpers/strings_and_dates.h"
#include "messages/jam_base.h"
#include "messages/open_base.h"

namespace {
using namespace vel;
namespace fs = std::filesystem;

constexpr int kBigCount = 100000;
constexpr int kAreas = 500;
constexpr int kAreaCount = 1000;

int64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t v = 0;
  while (io >> key >> v)
    if (key == "rchar:")
      return v;
  return 0;
}

struct Boards {
  std::string root;
  std::string big;
  std::vector<std::string> areas;
  int64_t big_index = 0, all_index = 0;

  Boards() {
    char tmpl[] = "/tmp/veltrin-bench-jam-XXXXXX";
    root = mkdtemp(tmpl);
    big = root + "/big";
    Fill(big, kBigCount);
    big_index = fs::file_size(big + ".jdx");
    all_index = big_index;
    for (int i = 0; i < kAreas; ++i) {
      areas.push_back(root + "/area" + std::to_string(i));
      Fill(areas.back(), kAreaCount);
      all_index += fs::file_size(areas.back() + ".jdx");
    }
  }
  ~Boards() { fs::remove_all(root); }

  static void Fill(const std::string& prefix, int n) {
    TMsgBase* b = nullptr;
    OpenOrCreateMsgBaseById(b, "J" + prefix, true, mkEchomail);
    const std::string body(300, 'x');
    for (int i = 0; i < n; ++i) {
      b->BeginNewMsg();
      b->SetSender("Sender " + std::to_string(i % 37));
      b->SetRecipient(i % 50 == 7 ? "Bench User" : "All");
      b->SetSubject("Subject of message " + std::to_string(i));
      b->AppendKludge("MSGID: 2:5020/100 " + LongToHex(uint32_t(i)));
      b->AppendLine(body);
      b->AppendLine("--- ");
      b->WriteNewMsg();
    }
    b->SetLastReadNum(int32_t(StrCrc32("bench user")), n / 2);
    CloseAndFreeMsgBase(b);
  }
};

Boards& Get() {
  static Boards boards;
  return boards;
}

void Report(benchmark::State& st, int64_t read, int64_t minimum) {
  st.counters["bytes_read"] = benchmark::Counter(double(read) / double(st.iterations()));
  st.counters["index_bytes"] = double(minimum);
  st.counters["bytes_ratio"] = double(read) / double(st.iterations()) / double(minimum);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty()      ? 0
         : v.size() % 2 ? v[v.size() / 2]
                        : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double TimeMs(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Each iteration runs the anchor and the operation once, the order turned
// about from one iteration to the next, so that both meet the same load.
// The benchmark's own time is the sum; the counters say what each took.
// With bound, a third run in each iteration shows what the operation cannot
// go below (x_bound: the operation's time over the bound's).
void Paired(benchmark::State& st, const std::function<void()>& anchor,
            const std::function<void()>& ours, int64_t minimum,
            const std::function<void()>& bound = nullptr) {
  std::vector<double> a_ms, o_ms, ratio, b_ratio;
  int64_t read = 0;
  bool anchor_first = true;
  for (auto _ : st) {
    double a = 0, o = 0;
    if (anchor_first)
      a = TimeMs(anchor);
    const int64_t before = BytesRead();
    o = TimeMs(ours);
    read += BytesRead() - before;
    if (!anchor_first)
      a = TimeMs(anchor);
    anchor_first = !anchor_first;
    if (bound)
      b_ratio.push_back(o / TimeMs(bound));
    a_ms.push_back(a);
    o_ms.push_back(o);
    ratio.push_back(o / a);
  }
  Report(st, read, minimum);
  st.counters["anchor_ms"] = Median(a_ms);
  st.counters["ms"] = Median(o_ms);
  st.counters["x_anchor"] = Median(ratio);
  if (bound)
    st.counters["x_bound"] = Median(b_ratio);
}

// The anchor of opening and counting: every .jdx file read once.  With
// headers, every .jhr too: the count must see the attribute of every
// header, and the headers lie all over the .jhr, so that is its bound.
int64_t ReadIndexFiles(const std::vector<std::string>& areas, bool headers = false) {
  static std::vector<char> buf(1 << 20);
  int64_t total = 0;
  for (const auto& a : areas) {
    for (const char* ext : {".jdx", ".jhr"}) {
      if (!headers && ext[2] == 'h')
        continue;
      int fd = ::open((a + ext).c_str(), O_RDONLY | O_CLOEXEC);
      ssize_t n = 0;
      while ((n = ::read(fd, buf.data(), buf.size())) > 0)
        total += n;
      ::close(fd);
    }
  }
  return total;
}

// The least a to-user scan can do: the index in one read, and for each
// record with the caller's CRC one pread of the header and its subfields,
// the attribute checked and the recipient taken from the subfields.
int64_t MinimalToUserScan(const std::vector<std::string>& areas, const std::string& name) {
  static std::vector<char> index(1 << 20);
  char hdr[1024];
  const uint32_t crc = JamCrc32(name);
  const std::string key = UpCaseStr(name);
  int64_t found = 0;
  for (const auto& a : areas) {
    int jdx = ::open((a + ".jdx").c_str(), O_RDONLY | O_CLOEXEC);
    int jhr = ::open((a + ".jhr").c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = ::read(jdx, index.data(), index.size());
    for (ssize_t i = 0; i + 8 <= n; i += 8) {
      TJamIndexRec r;
      std::memcpy(&r, index.data() + i, 8);
      if (r.ToCRC != crc || r.HdrOffset <= 0)
        continue;
      ssize_t got = ::pread(jhr, hdr, sizeof hdr, r.HdrOffset);
      if (got < ssize_t(sizeof(TJamMsgHeader)))
        continue;
      TJamMsgHeader h;
      std::memcpy(&h, hdr, sizeof h);
      if (h.Attribute & (jamDeleted | jamRead))
        continue;
      for (size_t p = sizeof h; p + 8 <= size_t(got);) {
        uint16_t id;
        uint32_t len;
        std::memcpy(&id, hdr + p, 2);
        std::memcpy(&len, hdr + p + 4, 4);
        if (p + 8 + len > size_t(got))
          break;
        if (id == jsReceiverName && UpCaseStr(std::string_view(hdr + p + 8, len)) == key)
          ++found;
        p += 8 + len;
      }
    }
    ::close(jhr);
    ::close(jdx);
  }
  return found;
}

void BM_OpenBigArea(benchmark::State& st) {
  Boards& b = Get();
  int64_t before = BytesRead();
  for (auto _ : st) {
    TMsgBase* base = nullptr;
    OpenMsgBaseById(base, "J" + b.big, true, mkEchomail);
    benchmark::DoNotOptimize(base->GetMsgCount());
    CloseAndFreeMsgBase(base);
  }
  Report(st, BytesRead() - before, b.big_index);
}

void BM_OpenAllSmallAreas(benchmark::State& st) {
  Boards& b = Get();
  Paired(
      st, [&] { benchmark::DoNotOptimize(ReadIndexFiles(b.areas)); },
      [&] {
        for (const auto& a : b.areas) {
          TMsgBase* base = nullptr;
          OpenMsgBaseById(base, "J" + a, true, mkEchomail);
          benchmark::DoNotOptimize(base->GetMsgCount());
          CloseAndFreeMsgBase(base);
        }
      },
      b.all_index - b.big_index, [&] { benchmark::DoNotOptimize(ReadIndexFiles(b.areas, true)); });
}

// The logon's personal-mail scan over the 500 areas as the session drives
// the base: opened with the count (the session always asks for it), the
// to-user search, each hit's header read and its recipient compared.
void BM_LogonToUserScan(benchmark::State& st) {
  Boards& b = Get();
  int64_t found = 0, least = 0;
  Paired(
      st, [&] { least = MinimalToUserScan(b.areas, "Bench User"); },
      [&] {
        found = 0;
        for (const auto& a : b.areas) {
          TMsgBase* base = nullptr;
          if (!OpenMsgBaseById(base, "J" + a, true, mkEchomail))
            continue;
          for (base->FirstMsgToUser("Bench User", ""); base->MsgToUserFound();
               base->NextMsgToUser()) {
            base->ReadMsgHeader();
            found += UpCaseStr(base->GetRecipient()) == "BENCH USER";
          }
          CloseAndFreeMsgBase(base);
        }
      },
      b.all_index - b.big_index);
  if (found != least || found != int64_t(kAreas) * kAreaCount / 50)
    st.SkipWithError("the scan and its anchor found different messages");
  st.counters["found"] = double(found);
}

void BM_ToUserScanAllAreas(benchmark::State& st) {
  Boards& b = Get();
  std::vector<std::string> all = b.areas;
  all.push_back(b.big);
  int64_t before = BytesRead();
  int64_t found = 0;
  for (auto _ : st) {
    for (const auto& a : all) {
      TMsgBase* base = nullptr;
      OpenMsgBaseById(base, "J" + a, false, mkEchomail);
      for (base->FirstMsgToUser("Bench User", ""); base->MsgToUserFound(); base->NextMsgToUser())
        ++found;
      CloseAndFreeMsgBase(base);
    }
  }
  benchmark::DoNotOptimize(found);
  Report(st, BytesRead() - before, b.all_index);
}

void BM_Read1000InOrder(benchmark::State& st) {
  Boards& b = Get();
  TMsgBase* base = nullptr;
  OpenMsgBaseById(base, "J" + b.big, true, mkEchomail);
  int64_t before = BytesRead();
  for (auto _ : st) {
    int n = 0;
    for (base->SeekMsgFrom(40001); base->SeekSucceeded() && n < 1000; base->SeekNextMsg(), ++n) {
      base->ReadMsgHeader();
      base->ReadMsgText();
      while (!base->TextEnded())
        benchmark::DoNotOptimize(base->ReadTextLine(79));
    }
  }
  CloseAndFreeMsgBase(base);
  // At the least: the index records, headers with subfields and texts read.
  const int64_t per_msg = (int64_t(fs::file_size(b.big + ".jhr")) - 1024 +
                           int64_t(fs::file_size(b.big + ".jdt")) + b.big_index) /
                          kBigCount;
  Report(st, BytesRead() - before, 1000 * per_msg);
}

void BM_NewMessageCountAllAreas(benchmark::State& st) {
  Boards& b = Get();
  std::vector<std::string> all = b.areas;
  all.push_back(b.big);
  const int32_t key = int32_t(StrCrc32("bench user"));
  int64_t total = 0;
  Paired(
      st, [&] { benchmark::DoNotOptimize(ReadIndexFiles(all)); },
      [&] {
        for (const auto& a : all) {
          TMsgBase* base = nullptr;
          OpenMsgBaseById(base, "J" + a, true, mkEchomail);
          int32_t last = base->GetLastReadNum(key);
          base->SeekMsgFrom(last);
          int32_t ordinal =
              base->SeekSucceeded() && base->GetMsgNumber() == last ? base->GetMsgOrdinal() : 0;
          total += base->GetMsgCount() - ordinal;
          CloseAndFreeMsgBase(base);
        }
      },
      b.all_index, [&] { benchmark::DoNotOptimize(ReadIndexFiles(all, true)); });
  benchmark::DoNotOptimize(total);
}

BENCHMARK(BM_OpenBigArea)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAllSmallAreas)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_LogonToUserScan)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_ToUserScanAllAreas)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read1000InOrder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewMessageCountAllAreas)->Unit(benchmark::kMillisecond)->Iterations(7);

} // namespace

BENCHMARK_MAIN();
