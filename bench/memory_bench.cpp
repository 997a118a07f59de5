// What reading the memory the program can still take costs where a ceiling
// is decided: the machine's report alone, and the whole reading (control
// groups, address-space and data limits), here and under a data limit.
#include <benchmark/benchmark.h>

#include "platform/memory.h"

namespace {

void BM_MemInfoOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zorp::MemInfoAvailableBytes("/proc/meminfo"));
}
BENCHMARK(BM_MemInfoOnly);

void BM_AvailableMemory(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zorp::AvailableMemoryBytes());
}
BENCHMARK(BM_AvailableMemory);

// With a data limit set, /proc/self/status is read as well.
void BM_AvailableMemoryUnderALimit(benchmark::State& state) {
  const zorp::TMemorySources sources{"", zorp::TProcessMemoryLimits{std::nullopt, uint64_t{1} << 40}};
  for (auto _ : state) benchmark::DoNotOptimize(zorp::AvailableMemoryBytes(sources));
}
BENCHMARK(BM_AvailableMemoryUnderALimit);

void BM_OomKills(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zorp::MemoryGroupOomKills());
}
BENCHMARK(BM_OomKills);

}  // namespace

BENCHMARK_MAIN();
