// JAM bases at board size: one area of 100,000 messages and 500 areas of
// 1,000.  Each benchmark reports the bytes it read (from /proc/self/io)
// beside the bytes it must read at the least (the index files; for reading
// messages also their headers and texts), and their ratio.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/crc32.h"
#include "foundation/vmisc.h"
#include "messages/mbopen.h"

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
  st.counters["ratio"] = double(read) / double(st.iterations()) / double(minimum);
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
  int64_t before = BytesRead();
  for (auto _ : st) {
    for (const auto& a : b.areas) {
      TMsgBase* base = nullptr;
      OpenMsgBaseById(base, "J" + a, true, mkEchomail);
      benchmark::DoNotOptimize(base->GetMsgCount());
      CloseAndFreeMsgBase(base);
    }
  }
  Report(st, BytesRead() - before, b.all_index - b.big_index);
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
  int64_t before = BytesRead();
  int64_t total = 0;
  for (auto _ : st) {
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
  }
  benchmark::DoNotOptimize(total);
  Report(st, BytesRead() - before, b.all_index);
}

BENCHMARK(BM_OpenBigArea)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAllSmallAreas)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToUserScanAllAreas)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read1000InOrder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewMessageCountAllAreas)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
