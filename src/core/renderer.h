// State of one object decoder: the frame-to-frame signal state, the
// arguments of the call in progress, the worker pool and the fixed tables.
// One block, 64-byte aligned, no allocation on the audio path.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/bands.h"
#include "common/complex.h"
#include "common/cpu.h"
#include "common/errors.h"
#include "core/fft64.h"
#include "core/workers.h"

namespace vell {

constexpr int kSlots = 24;
constexpr int kBands = kFilterBands;
constexpr int kFrameSamples = kSlots * kSlotSamples;  // 1536
constexpr int kCoreChannels = 5;
constexpr int kFrontChannels = 3;  // core channels 0..2 pass the front delay
constexpr int kObjects = 15;
constexpr std::uint32_t kObjectMaskBits = (1u << kObjects) - 1;  // 0x7FFF
constexpr int kOutputPlanes = 1 + kObjects;  // the LFE, then one per object
constexpr int kMaxParameterBands = 23;
constexpr int kMaxParticipants = 15;
constexpr int kHistory = 576;
constexpr int kFrontDelay = 640;
constexpr int kFrontDelayBlocks = kFrontDelay / kSlotSamples;  // 10
constexpr int kSurroundDelaySlots = 10;
constexpr int kBand0History = 20;
constexpr int kLfeDelay = 1217;
constexpr int kSynthesisTaps = 9;
// Core-channel input gain that takes a channel at its own level.
constexpr float kUnityInputGain = 0.0625f;
// A new input gain ramps in over this many samples.
constexpr int kGainRampSamples = 256;

// First-stage items, by value 2 * channel + half: the halves of the front
// channels, and the surround channels whole (item 2 * channel: analysis,
// then their post-processing, which needs both halves).
constexpr int kChannelItemValues = 2 * kCoreChannels;
// The LFE plane: an object-stage item when there are objects (it needs
// nothing of the first stage, and goes to the participant left with one
// object fewer; the first stage is then two surround channels and six
// halves, about equal shares for four participants), else a first-stage one.
constexpr int kLfeItem = WorkerPool::kMaxItems - 1;

// Item values index the owner tables; the LFE's stays apart from the others.
static_assert(kObjects <= kLfeItem && kChannelItemValues <= kLfeItem);
static_assert(kMaxParticipants <= WorkerPool::kMaxParticipants);

// Bytes kept free before each object's block, so that no 4 KB page holds
// lines of two objects. The participants run different objects, and a core
// streaming through one block also fetches lines past its ends within the
// page; a neighbour's lines fetched that way have to be handed back before
// their owner can write them (at four participants that cost a fifth of
// the frame).
constexpr int kObjectGuard = 4096;

// One object: the frame's spectrum and what the frame leaves for the next.
struct alignas(64) ObjectState {
  unsigned char guard[kObjectGuard];
  Complex spectra[kBands][kSlots];
  double synthesis_acc[kSynthesisTaps][kBands];  // [pending slot][position]
  double previous_gains[kCoreChannels][kBands];
};

// Everything a frame leaves for the next; `state = {}` is the silent state
// of create and reset. Each array starts on a cache line, and the blocks of
// one channel or object are whole lines, so participants writing
// neighbouring blocks never share a line.
struct DecoderState {
  alignas(64) double analysis_history[kCoreChannels][kHistory] = {};
  // Two sides per channel: a frame reads one and fills the other.
  alignas(64) float front_delay[2][kFrontChannels][kFrontDelay] = {};
  std::uint8_t front_delay_side[kFrontChannels] = {};
  int front_delay_pos = 0;  // block index of the oldest block
  float input_gain_memory = kUnityInputGain;
  alignas(64) Complex surround_delay[2][kSurroundDelaySlots][kBands] = {};  // rings of slots
  std::uint8_t surround_delay_pos[2] = {};  // each ring's oldest slot
  Complex band0_history[2][kBand0History] = {};
  alignas(64) double lfe_delay[kLfeDelay] = {};
  // The frame's spectra of the core channels, [channel][band][slot].
  alignas(64) Complex channel_spectra[kCoreChannels][kBands][kSlots] = {};
  ObjectState objects[kObjects] = {};
  unsigned char objects_end[kObjectGuard] = {};  // the last object's guard
};
static_assert(sizeof(double) * kHistory % 64 == 0 && sizeof(float) * kFrontDelay % 64 == 0 &&
              sizeof(Complex) * kSlots / 2 % 64 == 0 && sizeof(ObjectState) % 64 == 0 &&
              offsetof(ObjectState, synthesis_acc) % 64 == 0 &&
              offsetof(ObjectState, previous_gains) % 64 == 0);

// The arguments of the process call in progress, for the stages the
// workers run.
struct FrameArgs {
  const float* pcm = nullptr;
  float gain_pair[2] = {kUnityInputGain, kUnityInputGain};  // last frame's, this frame's
  const std::uint8_t* parameter_bands = nullptr;
  const std::uint8_t* n_dpoints = nullptr;
  const std::uint8_t* slope_idx = nullptr;
  const std::uint8_t* dpoint_offsets = nullptr;
  const double* matrix = nullptr;
  double clip_gain = 1.0;
  float out_scale = 1.0f;
  float* out = nullptr;
  const float* lfe = nullptr;
  std::uint32_t object_mask = 0;
};

class Renderer {
 public:
  static Renderer* create();
  static void destroy(Renderer* r);

  void reset();
  std::int32_t set_threads(unsigned int threads);
  std::int32_t thread_count() const { return pool.participants(); }
  std::int32_t process(const float* pcm, const float* lfe, std::uint32_t object_mask,
                       const std::uint8_t* parameter_bands, const std::uint8_t* n_dpoints_in,
                       const std::uint8_t* slope_idx_in, const std::uint8_t* dpoint_offsets_in,
                       const double* matrix_in, double clipgain, float phase_new,
                       float output_scale, float* out);

  // Stages (public so the tests can drive them against reference forms).
  void analysis_channel(int channel);
  void analysis_half(int channel, int part);
  void surround_post();
  void surround_post_channel(int q);  // q: 0, 1 for core channels 3, 4
  void lfe_item();
  void upmix_object(int object);
  void synthesis_object(int object, double clipgain, float output_scale, float* out);
  void object_item(int object);

  DecoderState state;
  FrameArgs frame;
  WorkerPool pool;
  bool dc_filter = true;
  Fft64Tables fft;         // bit-reversal and twiddle tables
  double modulation[128];  // 0.5 sin(i pi/128), then 0.5 cos(i pi/128)
  // The modulation factors as the banks use them, each repeated over four
  // lanes: analysis [0] sin, [1] cos; synthesis [0] 2 cos, [1] -2 sin.
  alignas(32) double analysis_twiddle[2][64][4];
  alignas(32) double synthesis_twiddle[2][64][4];
  // Kernel forms of this handle, kernel_level() at create; the tests set it
  // to run each form. All give the same bits.
  KernelLevel level = KernelLevel::kBaseline;
  char error[kErrorCapacity];
  // Per stage and item, the participant that ran it last (-1: none yet).
  std::int8_t item_owner[2][WorkerPool::kMaxItems];

 private:
  Renderer() = default;
  ~Renderer() = default;
  void entering_slot(int channel, int j, double* dst) const;
  void gained_slot(int channel, int j, float* dst) const;
  // The pool's tasks: one item of the first stage, one object.
  static void run_channel_item(void* self, std::int32_t item);
  static void run_object_item(void* self, std::int32_t item);
};

}  // namespace vell
