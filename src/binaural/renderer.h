// State of one binaural renderer: 16 objects mixed into two ears in the
// 77-band hybrid domain, with a parametric room. One object per handle;
// every fixed-size table and history lives in it, so process never
// allocates. Only the configuration calls size the growable arrays.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/band_analysis.h"
#include "common/band_synthesis.h"
#include "common/errors.h"
#include "common/kernel_set.h"

namespace vell::binaural {

using Complex = vell::Complex;
using SynthesisEntry = vell::SynthesisEntry;

constexpr int kObjects = 16;
constexpr int kBlockFrames = 512;
constexpr int kSlotsPerBlock = kBlockFrames / kSlotSamples;  // 8
constexpr int kRoomBands = 64;  // hybrid bands that get room signal
constexpr int kLines = 4;

// Band frames of the mix are padded to whole vectors of bands; the pad
// stays zero.
constexpr int kMixBands = 80;

// Ear weights of one block rearranged for the mix: weight part p of ear e
// for object k at band b is at [k][e][p][b] (bands 77..79 zero).
struct MixWeights {
  double w[kObjects][kEars][2][kMixBands];
};

// Direct path and room send of one slot: frame holds band b, part p of
// object k at frame[(2*b + p)*16 + k] (the bank analysis layout, bands
// padded to kMixBands); each ear gets sum_k w*h over the objects in order,
// with w = re + i*im applied as re*h + im*(i*h), into ears[e][p][b];
// mono[p][b] gets sum_k send[k]*h. Every band adds its terms in the order of the plain
// one-band sums, so all levels give the same bits.
void ear_mix(const double* frame, const MixWeights& weights, const double* sends,
             double (*ears)[2][kMixBands], double (*mono)[kMixBands], KernelLevel level) noexcept;

// Scale of the mono frame entering the room.
constexpr double kRoomInputScale = 0.70710677;

// Room parameters as installed by configure_room, the per-band tables
// turned to [line][band] with real and imaginary parts apart, so that the
// room's sums run over whole vectors of bands.
struct RoomConfig {
  std::vector<std::uint32_t> allpass_delays;
  std::vector<double> allpass_coefficients;
  std::vector<std::uint64_t> allpass_offsets;  // start of allpass i in the lines, in doubles
  std::uint32_t room_delays[kLines] = {};
  std::uint32_t longest_delay = 0;  // D
  double feedback[kLines * kLines] = {};  // F[k][m] at 4k + m
  std::uint32_t late_delay = 0;
  double line_gains[2][kLines][kRoomBands] = {};  // [part][k][j]
  double late_gains[kLines][kRoomBands] = {};
  double ear_gains[kEars][2][kLines][kRoomBands] = {};
  std::vector<std::uint32_t> tap_delays;
  std::vector<double> tap_gains;       // [tap][part][band], 128 per tap
  std::vector<double> tap_matrices;    // 16 per tap
};

// Doubles per row of the room lines: 4 lines of 64 real, then 64
// imaginary parts, and a pad that keeps rows (4 KiB apart without it) off
// a common cache set, since a slot reads up to a dozen rows at once.
constexpr std::size_t kRoomLineRow = 2 * kRoomBands * kLines + 8;

// The room's growable buffers hold kLineSlack doubles more than they use
// and start at the first cache line inside: a vector load across two
// lines costs two.
constexpr std::size_t kLineSlack = 8;

inline double* line_start(std::vector<double>& v) {
  const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(v.data());
  return v.data() + ((64 - p % 64) % 64) / sizeof(double);
}

inline const double* line_start(const std::vector<double>& v) {
  return line_start(const_cast<std::vector<double>&>(v));
}

// Running room signal; sizes follow the configuration. Every row holds
// the 64 real parts, then the 64 imaginary parts, per line where there
// are lines.
struct RoomState {
  std::vector<double> allpass_lines;             // 128 * sum of allpass delays
  std::vector<std::uint32_t> allpass_positions;  // one per allpass
  std::vector<double> room_lines;                // [row 0..D-1][line][part][band], pad
  std::vector<const double*> tap_rows;           // scratch: one row per tap
  std::vector<double*> allpass_rows;             // scratch: one row per allpass
  std::uint32_t write_position = 0;
};

// One slot of the room on split parts: mono[p][j] for bands 0..63 in,
// ears[e][p][j] out. Every band runs the plain complex sums of the room in
// their order, so all levels give the same bits.
void room_slot(const RoomConfig& room, RoomState* state, const double (*mono)[kMixBands],
               double (*ears)[2][kRoomBands], KernelLevel level) noexcept;

class Renderer {
 public:
  static Renderer* create() noexcept;
  static void destroy(Renderer* r) noexcept;

  std::int32_t reset() noexcept;
  std::int32_t configure_kernels(const double* analysis_window, const double* hybrid_matrix,
                                 const std::int16_t* entries, const double* weights,
                                 std::uint32_t entry_count, const double* synthesis_matrix,
                                 const double* synthesis_window) noexcept;
  std::int32_t configure_room(std::uint32_t band_count, std::uint32_t allpass_count,
                              const std::uint32_t* allpass_delays,
                              const double* allpass_coefficients,
                              const std::uint32_t* room_delays, const double* feedback_matrix,
                              std::uint32_t late_delay, const double* line_gains,
                              const double* late_gains, const double* ear_gains,
                              std::uint32_t tap_count, const std::uint32_t* tap_delays,
                              const double* tap_gains, const double* tap_matrices) noexcept;
  std::int32_t process(const double* objects, const double* ear_weights,
                       const double* room_sends, double output_gain, double* output) noexcept;

  // One slot of the room: mono frame (77 complex) in, one 77-band frame per
  // ear out (bands 64..76 zero).
  void process_room(const Complex* mono, Complex* ear0, Complex* ear1) noexcept;

  // Zeroes every signal history and the room state, keeping all sizes.
  void clear_history() noexcept;

  bool kernels_configured = false;
  bool room_configured = false;
  // Tables and histories the kernels sweep start on cache lines: a vector
  // load across two lines costs two.
  alignas(64) KernelSet kernels;
  BandAnalysisBank analysis = {};
  alignas(64) MixWeights mix_weights = {};
  alignas(64) double bank_frame[2 * kMixBands * kObjects] = {};  // bands 77..79 stay zero
  alignas(64) SynthesisHistory synthesis[kEars] = {};
  RoomConfig room;
  RoomState room_state;
  alignas(64) AnalysisTables tables = {};
  KernelLevel level = KernelLevel::kBaseline;  // kernel_level() at create
  char error[kErrorCapacity] = {};
};

}  // namespace vell::binaural
