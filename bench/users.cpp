// The user base at 50,000 users (31 MB): a lookup of the last user and of a
// missing one, a save, the free-number search, against one plain read of the
// file; and the cost of checking a password at the interactive limits.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/users.h"
#include "foundation/vglob.h"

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
void BM_ReadFileOnce(benchmark::State& state) {
  Base();
  std::vector<char> buf(512 * sizeof(vel::TUserRec));
  for (auto _ : state) {
    int fd = open(vel::UserBaseName.c_str(), O_RDONLY);
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
  }
  SetBytes(state);
}
BENCHMARK(BM_ReadFileOnce)->Unit(benchmark::kMillisecond);

void BM_FindUserLast(benchmark::State& state) {
  Base();
  const std::string name = "user number " + std::to_string(kUsers - 1);
  vel::TUserRec rec;
  for (auto _ : state) {
    vel::FindUser(name, rec, true);
    benchmark::DoNotOptimize(rec.UserNumber);
  }
  SetBytes(state);
}
BENCHMARK(BM_FindUserLast)->Unit(benchmark::kMillisecond);

void BM_FindUserMissing(benchmark::State& state) {
  Base();
  vel::TUserRec rec;
  for (auto _ : state) {
    vel::FindUser("Nobody Here", rec, true);
    benchmark::DoNotOptimize(rec.UserNumber);
  }
  SetBytes(state);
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
