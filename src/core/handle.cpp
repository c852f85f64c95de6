// Life cycle of the object decoder: create, destroy, reset, worker count.
#include <cmath>
#include <cstring>
#include <new>

#include "core/renderer.h"

namespace vell {

Renderer* Renderer::create() {
  void* mem = ::operator new(sizeof(Renderer), std::align_val_t{64}, std::nothrow);
  if (!mem) return nullptr;
  // Construction cannot throw: every member is trivially or noexcept built.
  Renderer* r = new (mem) Renderer();
  fft64_init(&r->fft);
  r->level = kernel_level();
  // Filling bytes with -1 sets each entry to -1 because the elements are int8_t; a wider type
  // would need another look.
  std::memset(r->item_owner, -1, sizeof r->item_owner);
  r->modulation[0] = 0.0;
  r->modulation[64] = 0.5;
  for (int i = 1; i < 64; ++i) {
    double s = 0.0;
    double c = 0.0;
    ::sincos((static_cast<double>(i) * M_PI) * (1.0 / 128.0), &s, &c);
    r->modulation[i] = 0.5 * s;
    r->modulation[64 + i] = 0.5 * c;
  }
  for (int k = 0; k < 64; ++k) {
    for (int l = 0; l < 4; ++l) {
      r->analysis_twiddle[0][k][l] = r->modulation[k];
      r->analysis_twiddle[1][k][l] = r->modulation[64 + k];
      // The doubling cancels the 0.5 held in modulation, so k = 0 gives exactly 1.0 here and -0.0
      // in the next line.
      r->synthesis_twiddle[0][k][l] = 2.0 * r->modulation[64 + k];
      r->synthesis_twiddle[1][k][l] = -2.0 * r->modulation[k];
    }
  }
  r->reset();
  return r;
}

void Renderer::destroy(Renderer* r) {
  // The workers' tasks take this Renderer as self, so the pool stops before the object is
  // destroyed and its memory released.
  r->pool.stop();
  r->~Renderer();
  ::operator delete(r, std::align_val_t{64});
}

void Renderer::reset() {
  // Tables, worker pool, dc_filter and item_owner live outside state and survive; the remembered
  // input gain returns to 0.0625.
  state = {};
  clear_error(error);
}

void Renderer::run_channel_item(void* self, std::int32_t item) {
  Renderer* r = static_cast<Renderer*>(self);
  if (item == kLfeItem) {
    r->lfe_item();
    return;
  }
  // Item 5 is channel 2, second half; item 6 is channel 3, which skips the front branch and runs
  // whole as surround 0.
  const int channel = item / 2;
  if (channel < kFrontChannels) {
    r->analysis_half(channel, item % 2);
    return;
  }
  r->analysis_half(channel, 0);
  r->analysis_half(channel, 1);
  // Runs last because it needs both halves of the spectrum.
  r->surround_post_channel(channel - kFrontChannels);
}

void Renderer::run_object_item(void* self, std::int32_t item) {
  Renderer* r = static_cast<Renderer*>(self);
  if (item == kLfeItem) {
    r->lfe_item();
  } else {
    r->object_item(item);
  }
}

std::int32_t Renderer::set_threads(unsigned int threads) {
  // Larger requests are clamped, not refused: 40 becomes 15.
  const unsigned p = threads > kMaxParticipants ? kMaxParticipants : threads;
  if (!pool.start(p)) {
    set_error(error, "failed to create native worker threads");
    return -1;
  }
  return 0;
}

}  // namespace vell
