// State of one object decoder. One block, 64-byte aligned, no allocation on
// the audio path.
#pragma once
#include <atomic>
#include "core/stage_barrier.h"
#include <cstdint>
#include <thread>
#include <vector>

#include "common/bands.h"
#include "common/cpu.h"
#include "common/errors.h"
#include "core/fft64.h"

namespace vell {

constexpr int kSlots = 24;
constexpr int kBands = kFilterBands;
constexpr int kFrameSamples = kSlots * kSlotSamples;  // 1536
constexpr int kCoreChannels = 5;
constexpr int kObjects = 15;
constexpr int kMaxParameterBands = 23;
constexpr int kMaxParticipants = 15;
constexpr int kHistory = 576;
constexpr int kFrontDelay = 640;
constexpr int kFrontDelayBlocks = kFrontDelay / kSlotSamples;  // 10
constexpr int kSurroundDelaySlots = 10;
constexpr int kBand0History = 20;
constexpr int kLfeDelay = 1217;
constexpr int kSynthesisTaps = 9;

class Renderer {
 public:
  using Barrier = StageBarrier;

  static Renderer* create();
  static void destroy(Renderer* r);

  void reset();
  std::int32_t set_threads(unsigned int threads);
  std::int32_t thread_count() const { return static_cast<std::int32_t>(workers.size()) + 1; }
  std::int32_t process(const float* pcm, const float* lfe, std::uint32_t object_mask,
                       const std::uint8_t* parameter_bands, const std::uint8_t* n_dpoints_in,
                       const std::uint8_t* slope_idx_in, const std::uint8_t* dpoint_offsets_in,
                       const double* matrix_in, double clipgain, float phase_new,
                       float output_scale, float* out);

  // Stages (public so the tests can drive them against reference forms).
  void analysis_channel(int channel);
  void surround_post();
  void upmix_object(int object);
  void synthesis_object(int object, double clipgain, float output_scale, float* out);
  void object_item(int object);

  // Members, in the documented order.
  std::vector<std::thread> workers;
  Barrier* stage_barrier = nullptr;
  std::atomic<bool> stop_flag{false};
  std::atomic<bool> ready_flag{false};
  std::atomic<std::int32_t> work_counter{0};
  std::int32_t work_list[kObjects] = {};
  std::int32_t work_count = 0;
  bool stage_objects = true;
  const float* pcm_ptr = nullptr;
  float gain_pair[2] = {0.0625f, 0.0625f};
  const std::uint8_t* parameter_bands_ptr = nullptr;
  const std::uint8_t* n_dpoints = nullptr;
  const std::uint8_t* slope_idx = nullptr;
  const std::uint8_t* dpoint_offsets = nullptr;
  const double* matrix = nullptr;
  double clip_gain = 1.0;
  float out_scale = 1.0f;
  float* out_ptr = nullptr;

  double analysis_history[kCoreChannels][kHistory];
  float front_delay[3][kFrontDelay];
  float input_gain_memory = 0.0625f;
  Complex surround_delay[2][kSurroundDelaySlots][kBands];
  Complex band0_history[2][kBand0History];
  bool dc_filter = true;
  double lfe_delay[kLfeDelay];
  double previous_gains[kObjects][kCoreChannels][kBands];
  double synthesis_acc[kObjects][kSynthesisTaps][kBands];  // [object][pending slot][position]
  Complex channel_spectra[kCoreChannels][kBands][kSlots];
  Complex object_spectra[kObjects][kBands][kSlots];
  Fft64Tables fft;              // bit-reversal and twiddle tables
  double modulation[128];       // 0.5 sin(i pi/128), then 0.5 cos(i pi/128)
  char error[kErrorCapacity];

  // Front delay ring position (block index of the oldest block).
  int front_delay_pos = 0;
  // Test hook: when >= 0, starting worker number N fails as if the system
  // had refused it.
  int fail_thread_start_at = -1;
  // Kernel forms of this handle, kernel_level() at create; the tests set it
  // to run each form. All give the same bits.
  KernelLevel level = KernelLevel::kBaseline;

 private:
  Renderer() = default;
  ~Renderer() = default;
  void stop_workers();
  void run_stage();
  void claim_items();
  void run_item(std::int32_t item);
  static void worker_body(Renderer* r);
};

}  // namespace vell
