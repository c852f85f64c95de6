// State of one SOFA binaural renderer: sources placed in a box-shaped room,
// rendered to two ears from a spherical-harmonic head-related field.
// One object per handle; everything the render path touches lives in it, so
// process and finish never allocate.
#pragma once
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "sofa/filter_bank.h"

namespace vell::sofa_binaural {

constexpr int kSources = kChannels;
constexpr int kCoefficients = 36;  // spherical-harmonic orders 0..5
constexpr int kReflectedPaths = 7;  // the direct path and six first-order images
constexpr int kMaxBlocks = kMaxCallBlocks;
constexpr int kMaxFrames = kMaxBlocks * kSlotSamples;  // 512
constexpr int kRingBaseSlots = 256;
constexpr std::uint32_t kLatencyFrames = 961;
constexpr int kCrossfadeSlots = 8;
constexpr std::int64_t kLateRampSamples = 512;
constexpr double kSampleRate = 48000.0;
// Largest ear delay a field may ask for, in samples: keeps the rings at
// most 512 slots long.
constexpr double kMaxFieldDelay = 16384.0;

constexpr int kFieldComplexCount = kCoefficients * 2 * kHybridBands;  // 5544
constexpr int kFieldChunks = (2 * kHybridBands + 3) / 4;  // 39
constexpr int kDelayCoefficientCount = kCoefficients * 2;             // 72

extern const double kDistanceM[3];
extern const double kLateSend[3];

// Bands in groups of four as the render kernels read them: a group's four
// real parts, then its four imaginary parts, one cache line; the last group
// is padded with zeros past band 76.
constexpr int kBandGroups = (kHybridBands + 3) / 4;  // 20
constexpr int kGroupValues = 8;
// First band of the evenly spaced upper bands, the start of a group.
constexpr int kFirstEvenBand = 16;
static_assert(kFirstEvenBand % 4 == 0, "the even bands start a group");

// Both ears of one slot in the band domain: [ear][group][re 4, im 4].
using EarSums = double[kEars][kBandGroups][kGroupValues];

// One path of a source. Plain data without initialisers, so that a path
// list grown within its room leaves the new paths' memory as it is: the
// placement writes every value the render reads (zeroing them first was a
// measurable part of a move). Path{} is all zeros.
struct Path {
  std::int32_t left_delay;
  std::int32_t right_delay;
  Complex left_gains[kHybridBands];
  Complex right_gains[kHybridBands];
  // The same gains as the render kernels read them: [ear][group][re 4, im 4].
  double split[kEars][kBandGroups][kGroupValues];
  // Every gain is zero (an inactive or silenced source): the render skips
  // the path, whose terms would add only zeros, so a silent source's input,
  // finite or not, never reaches the ears.
  bool silent;
};

// Allocator of the path lists: the paths a list grows by are default-
// initialised (left as they are) rather than zeroed.
template <typename T>
struct PathAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = PathAllocator<U>;
  };
  PathAllocator() noexcept = default;
  template <typename U>
  PathAllocator(const PathAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using PathList = std::vector<Path, PathAllocator<Path>>;

// Fills a path's split gains from its complex ones.
void split_gains(Path* p);

// sin and cos of n values by the lane form the path phases use.
void sincos_lanes(const double* x, double* sin_out, double* cos_out, int n);

struct SourceState {
  double position[3] = {0.0, 1.0, 0.0};
  std::uint32_t distance_scale = 1;
  double gain = 1.0;
  std::uint32_t active = 1;
  std::uint32_t lfe = 0;
  PathList paths;
  PathList pending_paths;
  std::int32_t crossfade_position = 0;
  std::int32_t crossfade_length = 0;
  double late_level = 0.0;
  double late_start = 0.0;
  double late_target = 0.0;
  std::int64_t late_ramp_position = 0;
  std::int64_t late_ramp_length = 0;
};

// Which of the caller's values (2 * band + part, part 0 = re) lane l of
// Field chunk `chunk` holds; -1 for a zero.
constexpr int field_value(int chunk, int l) {
  if (chunk < 2 * (kHybridBands / 4)) return 2 * (4 * (chunk / 2) + l) + chunk % 2;
  return l < 2 ? 2 * (kHybridBands - 1) + l : -1;
}
static_assert(kHybridBands % 4 == 1 && 2 * (kHybridBands / 4) + 1 == kFieldChunks,
              "whole groups of four bands, then band 76 alone in the last chunk");
inline double row_value(const double* row, int v) { return v < 0 ? 0.0 : row[v]; }

// Head-related field as installed by configure_field.
struct Field {
  // The caller's [coefficient][ear][band] complex values rearranged for the
  // harmonic sums: [ear][chunk of four values][coefficient][four values], so
  // the sums of a chunk read one run of memory. Chunk 2g holds the real
  // parts of bands 4g..4g+3, chunk 2g+1 their imaginary parts (the layout of
  // Path::split, which the sums then give without shuffles); the last chunk
  // holds re, im of band 76 and two zeros (field_value).
  double coefficients[kEars][kFieldChunks][kCoefficients][4] = {};
  double delay_coefficients[kDelayCoefficientCount] = {};  // [coefficient][ear]
  double delay_limits[4] = {};  // ear 0 lower, upper, ear 1 lower, upper
  // Zeros past band 76, for the kernels that read whole groups of bands.
  double band_frequencies[kBandGroups * 4] = {};
  // Bands kFirstEvenBand..76 lie exactly band_step apart (as the filter
  // bank's upper bands do): their path phases are then turned group by group
  // from the first group's instead of each taking a sine and cosine.
  bool even_bands = false;
  double band_step = 0.0;
  double reference_distance = 1.0;
  std::int32_t delay_block_count = 0;
};

struct Room {
  double size[3] = {};
  double listener[3] = {};
  double wall_gains[6] = {};
  double speed_of_sound = 343.3;
  std::uint32_t late_line_lengths[4] = {};
  double late_line_gains[4] = {};
  double damping = 0.32;
  double late_output_gain = 0.22;
  std::uint32_t allpass_lengths[2] = {};
  double allpass_coefficients[2] = {};
  bool reflections_enabled = true;
  bool late_reverberation_enabled = true;
  std::vector<double> late_lines[4];
  std::vector<double> allpass_lines[2];
};

// One path of one source as the render kernels take it for a run of slots:
// its gains and, per ear, where in the source's ring (group 0) the run's
// first slot reads; the run's slot k is scaled by scale[k] unless null.
struct RenderTerm {
  const double* gains;  // Path::split
  const double* scale;
  const double* at[kEars];
};

// Running state of the late reverberation.
struct LateState {
  std::uint32_t allpass_positions[2] = {};
  std::uint32_t late_positions[4] = {};
  double damping_states[4] = {};
  double alignment[kLatencyFrames][kEars] = {};
  std::uint32_t alignment_position = 0;
};

class Renderer {
 public:
  static Renderer* create();
  static void destroy(Renderer* r);

  std::int32_t reset();
  std::int32_t configure_kernels(const double* analysis_window, const double* hybrid_matrix,
                                 const std::int16_t* entries, const double* weights,
                                 std::uint32_t entry_count, const double* synthesis_matrix,
                                 const double* synthesis_window);
  std::int32_t configure_field(const double* field_coefficients,
                               const double* delay_coefficients, const double* delay_limits,
                               const double* band_frequencies, double reference_distance);
  std::int32_t configure_room(const double* room_size, const double* listener_position,
                              const double* wall_gains, const std::uint32_t* late_line_lengths,
                              const double* late_line_gains, double speed_of_sound,
                              double damping, double late_output_gain,
                              const std::uint32_t* allpass_lengths,
                              const double* allpass_coefficients, std::int32_t reflections_enabled,
                              std::int32_t late_reverberation_enabled);
  std::int32_t set_source(std::uint32_t source, const double* position,
                          std::uint32_t distance_scale, double gain, std::uint32_t active,
                          std::uint32_t lfe, std::uint32_t smooth);
  std::int32_t process(const double* input, std::uint32_t sample_count, double* output,
                       double gain);
  std::int32_t finish(std::uint32_t sample_count, double* output, std::uint32_t capacity);

  // Stages, public so the tests can drive them against reference forms.
  // Paths of an ordinary source into *out, which holds room for
  // kReflectedPaths (so nothing is allocated); what it held is replaced.
  void ordinary_paths(const double direction[3], double distance, std::uint32_t distance_scale,
                      double gain, PathList* out) const;
  void low_frequency_paths(double gain, PathList* out) const;
  // Fills both ears of a path from the propagation delay (samples), the
  // field's ear delays and responses for the direction, and the gain; false
  // when an ear delay is not finite or does not fit the ring.
  bool assemble_path(double propagation_delay, const double direction[3], double gain,
                     Path* out) const;
  // assemble_path for the direct path and the six first-order images at
  // once, reading the field once for all; kept[p] as assemble_path's result.
  void assemble_paths(const double* propagation_delays, const double (*directions)[3],
                      const double* gains, Path* out, bool* kept) const;
  // The whole-slot delay of both ears and the fractional rest frac[ear] for
  // direction weights Y; false when a delay is not finite or does not fit.
  bool ear_delays(double propagation_delay, const double Y[kCoefficients], Path* out,
                  double frac[kEars]) const;
  double late_send_level(const double position[3], std::uint32_t distance_scale, double g0,
                         std::uint32_t active) const;
  void process_internal(const double* input, std::int32_t blocks, double gain);
  void late_reverberation(const double* input, std::int32_t frames);
  // Sums every source's paths into ear_sums for the call's slots first ..
  // first + count - 1 (sources from the last, each list in order),
  // advancing the crossfades.
  void render_slots(int first, int count);
  // Returns to silence and default sources. Sizes the rings from the field;
  // false (nothing changed) when they cannot be allocated.
  bool reset_state();
  void clear_histories();
  bool configured() const { return kernels_configured && field_configured && room_configured; }
  // Doubles from one group of a source's ring to the next.
  std::size_t ring_group_stride() const {
    return static_cast<std::size_t>(ring_length + kMaxBlocks) * kGroupValues;
  }

  // Signal state: filter banks, delay rings, stream counters, sources and
  // the late network; reset_state and clear_histories return it to silence.
  QmfAnalysis analysis;
  SynthesisBank synthesis_bank;
  // Tables and scratch the kernels read as whole vectors start on a cache
  // line, so that no load of them straddles two.
  alignas(64) KernelSet kernels;
  std::vector<double> rings;
  // In rings, on a cache line: [source][group][slot][re 4, im 4]. Each
  // group holds ring_length slots and then a copy of the first kMaxBlocks,
  // so the slots a path reads in one call are always neighbours.
  double* ring_data = nullptr;
  // Every double of rings is zero (nothing rendered since they were
  // cleared or allocated): reset and configuration skip clearing megabytes.
  bool rings_zero = false;
  std::uint32_t ring_length = kRingBaseSlots;
  std::uint32_t write_position = 0;
  std::uint32_t latency_counter = kLatencyFrames;
  std::uint64_t sample_counter = 0;
  std::int64_t slot_counter = 0;
  SourceState sources[kSources];
  // Where set_source builds a source's next paths; it then trades places
  // with the list they replace. It and every source's two lists hold room
  // for kReflectedPaths from create on, so set_source never allocates.
  PathList spare_paths;
  LateState late;

  // Staging output and per-call scratch, sized for the largest call.
  double staging[kMaxFrames][kEars] = {};
  double silence[kMaxFrames * kSources] = {};
  alignas(64) Complex ear_frames[kMaxBlocks][kEars][kHybridBands] = {};
  alignas(64) EarSums ear_sums[kMaxBlocks] = {};
  alignas(64) double synthesised[kMaxBlocks][kEars][kSlotSamples] = {};
  double reverb[kMaxFrames][kEars] = {};
  double send[kMaxFrames] = {};
  double allpass_out[2][kMaxFrames] = {};
  // The paths of one run of slots and their crossfade scales.
  RenderTerm terms[kSources * 2 * kReflectedPaths] = {};
  double fades[kSources][2][kMaxBlocks] = {};

  bool kernels_configured = false;
  bool field_configured = false;
  bool room_configured = false;
  alignas(64) Field field;
  Room room;
  KernelLevel level = KernelLevel::kBaseline;  // kernel_level() at create
  // Path phases from std::cos and std::sin per band rather than the lane
  // form; for the tests that hold the rest of the render bit for bit.
  bool plain_phase = false;

  char error[kErrorCapacity] = {};

 private:
  // Ensures ring storage for 256 + delay_block_count slots (zeroed when it
  // is reallocated). False when memory is short; nothing changes then.
  bool size_rings(std::int32_t delay_block_count);
  // Room for kReflectedPaths in every path list; false when memory is short.
  bool reserve_paths();
  void set_out_of_memory();
};

}  // namespace vell::sofa_binaural
