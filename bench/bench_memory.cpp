// Memory each configured handle holds (counter "bytes"): the heap in use
// while a scene lives, less the scene's own input and output buffers. The
// timed loop is the create, configure and destroy of one handle.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include "scenes.h"

namespace {

std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

template <typename T>
std::size_t bytes_of(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

std::size_t buffers(const vell_bench::SofaScene& s) {
  return bytes_of(s.input) + bytes_of(s.output);
}
std::size_t buffers(const vell_bench::BinauralScene& s) {
  return bytes_of(s.objects) + bytes_of(s.silence) + bytes_of(s.ear_weights) +
         bytes_of(s.sends) + bytes_of(s.out);
}
std::size_t buffers(const vell_bench::DecoderScene& s) {
  return bytes_of(s.pcm) + bytes_of(s.silence) + bytes_of(s.lfe) + bytes_of(s.out) +
         bytes_of(s.matrix);
}
std::size_t buffers(const vell_bench::SpeakerScene& s) {
  return bytes_of(s.pcm) + bytes_of(s.out) + bytes_of(s.cycle);
}

template <typename Scene>
void held_by(benchmark::State& state) {
  double bytes = 0.0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    Scene s;
    const std::size_t during = heap_in_use();
    bytes = static_cast<double>(during - before) - static_cast<double>(buffers(s));
  }
  state.counters["bytes"] = bytes;
}

void BM_MemorySofa(benchmark::State& state) { held_by<vell_bench::SofaScene>(state); }
void BM_MemoryBinaural(benchmark::State& state) { held_by<vell_bench::BinauralScene>(state); }
void BM_MemoryDecoder(benchmark::State& state) { held_by<vell_bench::DecoderScene>(state); }
void BM_MemorySpeaker(benchmark::State& state) { held_by<vell_bench::SpeakerScene>(state); }

}  // namespace

BENCHMARK(BM_MemorySofa)->Iterations(3);
BENCHMARK(BM_MemoryBinaural)->Iterations(3);
BENCHMARK(BM_MemoryDecoder)->Iterations(3);
BENCHMARK(BM_MemorySpeaker)->Iterations(3);
