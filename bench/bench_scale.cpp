// Scale: cost per call against the number of active objects or sources, and
// for the SOFA renderer against the frames per call. The real-time factor
// makes the block sizes comparable.
#include <benchmark/benchmark.h>

#include "scenes.h"

namespace {

void realtime(benchmark::State& state, double frames_per_call) {
  state.counters["realtime_factor"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * frames_per_call / 48000.0,
      benchmark::Counter::kIsRate);
}

// Args: active sources, frames per call.
void BM_ScaleSofa(benchmark::State& state) {
  vell_bench::SofaScene s(static_cast<std::uint32_t>(state.range(0)));
  const auto frames = static_cast<std::uint32_t>(state.range(1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.render(frames));
    benchmark::ClobberMemory();
  }
  realtime(state, frames);
}

void BM_ScaleBinaural(benchmark::State& state) {
  vell_bench::BinauralScene s(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.render());
    benchmark::ClobberMemory();
  }
  realtime(state, 512.0);
}

void BM_ScaleDecoder(benchmark::State& state) {
  vell_bench::DecoderScene s(1, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.render());
    benchmark::ClobberMemory();
  }
  realtime(state, 1536.0);
}

void BM_ScaleSpeaker(benchmark::State& state) {
  vell_bench::SpeakerScene s(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.render());
    benchmark::ClobberMemory();
  }
  realtime(state, 1536.0);
}

}  // namespace

BENCHMARK(BM_ScaleSofa)->ArgsProduct({{1, 4, 16}, {64, 256, 512}})->UseRealTime();
BENCHMARK(BM_ScaleBinaural)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();
BENCHMARK(BM_ScaleDecoder)->Arg(1)->Arg(4)->Arg(15)->UseRealTime();
BENCHMARK(BM_ScaleSpeaker)->Arg(1)->Arg(4)->Arg(15)->UseRealTime();
