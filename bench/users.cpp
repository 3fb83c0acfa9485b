// The user base at 50,000 users (31 MB): a lookup of the last user and of a
// missing one, a save, the free-number search, against one plain read of the
// file; and the cost of checking a password at the interactive limits.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/global_state.h"
#include "foundation/user_base.h"

namespace {

constexpr int kUsers = 50000;

struct TBenchBase {
  std::string dir;
  TBenchBase() {
    char tmpl[] = "/tmp/veltrin-bench-users-XXXXXX";
    dir = mkdtemp(tmpl);
    vel::MainConfig.FlagsDir = dir + "/";
    vel::NodeNumber = 1; // every access takes and gives back the lock, as on a multi-line system
    vel::SetUserBaseName(dir + "/users.vel");
    std::vector<vel::TUserRec> recs(kUsers);
    for (int i = 0; i < kUsers; ++i) {
      recs[i].Name = "User Number " + std::to_string(i);
      recs[i].Alias = "u" + std::to_string(i);
      recs[i].UserNumber = i + 1;
    }
    std::ofstream out(vel::UserBaseName, std::ios::binary);
    out.write(reinterpret_cast<const char*>(recs.data()),
              static_cast<std::streamsize>(recs.size() * sizeof(vel::TUserRec)));
  }
  ~TBenchBase() { std::filesystem::remove_all(dir); }
};

TBenchBase& Base() {
  static TBenchBase base;
  return base;
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * int64_t{kUsers} * int64_t{sizeof(vel::TUserRec)});
}

// What a scan cannot beat: reading the file once in the same pieces.
void ReadFileOnce() {
  static std::vector<char> buf(512 * sizeof(vel::TUserRec));
  int fd = open(vel::UserBaseName.c_str(), O_RDONLY);
  while (read(fd, buf.data(), buf.size()) > 0) {
  }
  close(fd);
}

void BM_ReadFileOnce(benchmark::State& state) {
  Base();
  for (auto _ : state)
    ReadFileOnce();
  SetBytes(state);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The look-up and the plain read take turns in every iteration, so that
// both meet the same load; x_anchor is the median of their time ratios.
void Paired(benchmark::State& state, const std::function<void()>& ours) {
  std::vector<double> ratio, anchor_ms;
  bool anchor_first = true;
  for (auto _ : state) {
    auto time = [](const std::function<void()>& f) {
      auto t0 = std::chrono::steady_clock::now();
      f();
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
          .count();
    };
    double a = anchor_first ? time(ReadFileOnce) : 0;
    double o = time(ours);
    if (!anchor_first)
      a = time(ReadFileOnce);
    anchor_first = !anchor_first;
    ratio.push_back(o / a);
    anchor_ms.push_back(a);
  }
  state.counters["anchor_ms"] = Median(anchor_ms);
  state.counters["x_anchor"] = Median(ratio);
}
BENCHMARK(BM_ReadFileOnce)->Unit(benchmark::kMillisecond);

// What every access of a multi-line base pays besides the reads: taking
// and giving back "userbase.vbf" in the flags directory.
void BM_TakeAndGiveBackTheLock(benchmark::State& state) {
  Base();
  for (auto _ : state) {
    vel::TLockFileGuard lock(vel::kUserBaseLock);
  }
}
BENCHMARK(BM_TakeAndGiveBackTheLock)->Unit(benchmark::kMillisecond);

void BM_FindUserLast(benchmark::State& state) {
  Base();
  const std::string name = "user number " + std::to_string(kUsers - 1);
  vel::TUserRec rec;
  Paired(state, [&] {
    vel::FindUser(name, rec, true);
    benchmark::DoNotOptimize(rec.UserNumber);
  });
}
BENCHMARK(BM_FindUserLast)->Unit(benchmark::kMillisecond);

void BM_FindUserMissing(benchmark::State& state) {
  Base();
  vel::TUserRec rec;
  Paired(state, [&] {
    vel::FindUser("Nobody Here", rec, true);
    benchmark::DoNotOptimize(rec.UserNumber);
  });
}
BENCHMARK(BM_FindUserMissing)->Unit(benchmark::kMillisecond);

void BM_NextFreeUserNumber(benchmark::State& state) {
  Base();
  for (auto _ : state)
    benchmark::DoNotOptimize(vel::NextFreeUserNumber());
  SetBytes(state);
}
BENCHMARK(BM_NextFreeUserNumber)->Unit(benchmark::kMillisecond);

// Replaces the last user: the whole base is copied, synced and renamed.
void BM_SaveUser(benchmark::State& state) {
  Base();
  vel::TUserRec rec;
  vel::FindUser("User Number " + std::to_string(kUsers - 1), rec, true);
  for (auto _ : state) {
    ++rec.Calls;
    if (!vel::SaveUser(rec))
      state.SkipWithError("save failed");
  }
  SetBytes(state);
}
BENCHMARK(BM_SaveUser)->Unit(benchmark::kMillisecond);

// One logon's password check at the production limits.
void BM_VerifyPasswordInteractive(benchmark::State& state) {
  vel::SetPasswordHashLimits(vel::InteractiveHashLimits());
  vel::TUserRec rec{};
  vel::SetUserPassword(rec, "Secret7");
  for (auto _ : state)
    benchmark::DoNotOptimize(vel::VerifyUserPassword(rec, "secret7"));
}
BENCHMARK(BM_VerifyPasswordInteractive)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
