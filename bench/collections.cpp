// The sorted collection as the user base uses it: every user number of a
// large base inserted one by one (the free-number search), and a lookup.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "foundation/global_state.h"
#include "foundation/helpers/collections.h"

namespace {

struct NumberList : vel::TSortedItemCollection {
  int Compare(void* a, void* b) override {
    int32_t x = *static_cast<int32_t*>(a), y = *static_cast<int32_t*>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  ~NumberList() override {
    for (int32_t i = 0; i < Count; ++i)
      vel::FreeIntCell(static_cast<int32_t*>(At(i)));
  }
};

// Numbers in file order: mostly ascending with gaps and a few strays.
void BM_SortedInsertUserNumbers(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 rng(7);
  for (auto _ : state) {
    NumberList list;
    list.Insert(vel::NewIntCell(1));
    for (int i = 0; i < n; ++i)
      list.Insert(vel::NewIntCell(rng() % 16 == 0 ? static_cast<int32_t>(rng() % n) : i + 2));
    benchmark::DoNotOptimize(list.Count);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SortedInsertUserNumbers)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_SortedSearch(benchmark::State& state) {
  NumberList list;
  for (int i = 0; i < 50000; ++i)
    list.Insert(vel::NewIntCell(i * 2));
  int32_t key = 0, index = 0;
  for (auto _ : state) {
    key = (key + 7919) % 100000;
    benchmark::DoNotOptimize(list.Search(&key, index));
  }
}
BENCHMARK(BM_SortedSearch);

} // namespace

BENCHMARK_MAIN();
