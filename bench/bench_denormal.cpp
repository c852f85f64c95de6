// Denormal check: a call on silence right after ten seconds of loud input,
// while the room and filter states decay towards zero, against a call on
// noise. Arg 0 noise, 1 silence after loud input (later iterations go on
// decaying), 2 noise at 1e-300, which keeps every value near or below the
// smallest normal double. Each should cost within 1.2x of arg 0.
#include <benchmark/benchmark.h>

#include "scenes.h"

namespace {

constexpr double kLoud = 1.0;
constexpr double kFaint = 1e-300;

double level_of(std::int64_t arg) { return arg == 2 ? kFaint : kLoud; }

void BM_DenormalSofa(benchmark::State& state) {
  vell_bench::SofaScene s(16, level_of(state.range(0)));
  const bool tail = state.range(0) == 1;
  if (tail) {
    for (int i = 0; i < 938; ++i) s.render(512);  // ten seconds
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.render(512, tail));
    benchmark::ClobberMemory();
  }
}

void BM_DenormalBinaural(benchmark::State& state) {
  vell_bench::BinauralScene s(16, level_of(state.range(0)));
  const bool tail = state.range(0) == 1;
  if (tail) {
    for (int i = 0; i < 938; ++i) s.render();
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.render(tail));
    benchmark::ClobberMemory();
  }
}

void BM_DenormalDecoder(benchmark::State& state) {
  vell_bench::DecoderScene s(1, 15, static_cast<float>(state.range(0) == 2 ? 1e-38 : kLoud));
  const bool tail = state.range(0) == 1;
  if (tail) {
    for (int i = 0; i < 313; ++i) s.render();
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.render(tail));
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(BM_DenormalSofa)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK(BM_DenormalBinaural)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK(BM_DenormalDecoder)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();
