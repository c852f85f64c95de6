// Streaming adapters against their engines called directly in the engines'
// own block sizes: same output bit for bit whatever the call sizes, output
// aligned with the input, flush ending exactly at the tail, no allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "engine_fixture.h"
#include "vellmix_host/spherical_head.h"
#include "vellmix_host/stream.h"

namespace {

using kernels_test::builder_set;
using vell::host::StreamAdapter;
using Planes = std::vector<std::vector<float>>;

// Y_00 is 1 / sqrt(4 pi), so this coefficient times it gives a response of 1.
constexpr double kInvY0 = 3.5449077018110318;  // sqrt(4 pi): order-0 coefficient of a flat field

// A channel is drawn in full before the next one starts, so another frame count also changes the
// samples of all channels after the first. The same arguments give the same noise, which lets the
// adapter and its reference share one input.
Planes noise(int channels, std::size_t frames, unsigned seed, float level = 0.25f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-level, level);
  Planes p(static_cast<std::size_t>(channels), std::vector<float>(frames));
  for (auto& c : p)
    for (float& v : c) v = u(rng);
  return p;
}

// The pointers lead into p's own buffers and hold until a plane is resized or destroyed. The
// offset moves all channels alike and is not checked against their length.
std::vector<const float*> cptrs(const Planes& p, std::size_t offset = 0) {
  std::vector<const float*> v;
  for (const auto& c : p) v.push_back(c.data() + offset);
  return v;
}
std::vector<float*> ptrs(Planes& p, std::size_t offset = 0) {
  std::vector<float*> v;
  for (auto& c : p) v.push_back(c.data() + offset);
  return v;
}

// Streams `in` through the adapter in random call sizes 1..5000 and flushes
// with random capacities; `controls(end)` queues every control before frame
// `end`. Checks the counting rule on every call.
Planes stream_through(StreamAdapter& a, const Planes& in, unsigned seed,
                      const std::function<void(std::uint64_t)>& controls) {
  // One generator sets both the process sizes and the flush capacities, so a seed fixes the whole
  // call pattern and a failure can be repeated.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> size(1, 5000);
  const std::size_t n = in[0].size();
  // The 5000 spare frames are for flush(): it is offered up to 5000 frames of room even when the
  // output is complete, and the pointers must cover that room.
  Planes out(static_cast<std::size_t>(a.output_channels()),
             std::vector<float>(n + a.tail() + 5000));
  std::size_t pos = 0, got = 0;
  while (pos < n) {
    const std::size_t k = std::min(size(rng), n - pos);
    // Controls for the frames of this call have to be queued before it, since the adapters refuse
    // a control for frames already processed.
    controls(pos + k);
    const auto ip = cptrs(in, pos);
    const auto op = ptrs(out, got);
    got += a.process(ip.data(), k, op.data());
    pos += k;
    // The adapter holds back exactly latency() frames, whatever the call sizes. With a latency of
    // 100, nothing has come out after 80 frames, and 50 frames have after 150.
    EXPECT_EQ(got, pos > a.latency() ? pos - a.latency() : 0) << "after " << pos << " frames";
  }
  // flush() hands out the held-back frames plus the tail in pieces; a return of 0 marks the end.
  for (;;) {
    const auto op = ptrs(out, got);
    const std::size_t w = a.flush(op.data(), size(rng));
    if (w == 0) break;
    got += w;
  }
  EXPECT_EQ(got, n + a.tail());
  // Drops the spare room, so that size() is the number of frames delivered; the tests below use it
  // as such.
  for (auto& c : out) c.resize(got);
  return out;
}

// Both sides may be longer than `frames`; only the leading part is compared. It returns void
// because the ASSERT macros need that, so a failure here does not stop the calling test.
void expect_identical(const Planes& got, const Planes& want, std::size_t frames) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t c = 0; c < got.size(); ++c) {
    ASSERT_GE(got[c].size(), frames);
    ASSERT_GE(want[c].size(), frames);
    // Compares bits, not values: 0.0 and -0.0 count as different, and equal NaNs as the same. Only
    // the first mismatch is reported, to keep a failing run readable.
    for (std::size_t f = 0; f < frames; ++f)
      if (std::memcmp(&got[c][f], &want[c][f], sizeof(float)) != 0) {
        ADD_FAILURE() << "channel " << c << " frame " << f << ": " << got[c][f] << " vs "
                      << want[c][f];
        return;
      }
  }
}

// Last frame of a plane that is not exactly zero (-1 when all are).
long last_nonzero(const std::vector<float>& p) {
  // Testing before the decrement lets an unsigned index reach 0 without wrapping. An empty plane
  // gives -1 as well.
  for (std::size_t i = p.size(); i-- > 0;)
    if (p[i] != 0.0f) return static_cast<long>(i);
  return -1;
}

std::size_t peak(const std::vector<float>& p) {
  std::size_t k = 0;
  // The strict comparison keeps the first of several equal peaks. A silent or empty plane gives 0,
  // so callers also check the value at the peak.
  for (std::size_t i = 0; i < p.size(); ++i)
    if (std::fabs(p[i]) > std::fabs(p[k])) k = i;
  return k;
}

// ------------------------------------------------------------- decoder

struct DecoderEvent {
  // Counted in decoder blocks of 1536 frames, not in audio frames: 3 stands for input frame 4608.
  std::uint64_t frame;
  vell::host::DecoderSideInfo info;
};

// Core channel `ch` to object 0 at gain `g` (smooth, one data point).
vell::host::DecoderSideInfo route(int ch, double g, std::uint32_t mask = 1) {
  // Object o takes core channel (ch + o) % 5, so a mask with several bits spreads the objects over
  // different channels: route(2, g, 0x4101) feeds objects 0, 8 and 14 from channels 2, 0 and 1.
  // The matrix index runs over object, one of two slots (only slot 0 is set), core channel and
  // band; object 1 on channel 1 starts at (2 * 5 + 1) * 23 = 253. Fields not set here keep their
  // defaults.
  vell::host::DecoderSideInfo s;
  s.object_mask = mask;
  for (int o = 0; o < 15; ++o)
    if (mask & (1u << o))
      for (int b = 0; b < 23; ++b) s.matrix[((o * 2 + 0) * 5 + (ch + o) % 5) * 23 + b] = g;
  return s;
}

// The decoder run frame by frame; output with its 1217-frame lag removed.
Planes decoder_reference(const Planes& in, const std::vector<DecoderEvent>& events,
                         std::size_t frames_out) {
  constexpr std::size_t F = 1536;
  vell_renderer* h = vell_renderer_create();
  Planes out(16);
  // Side information persists: it applies to all following blocks until the next event replaces
  // it.
  vell::host::DecoderSideInfo cur;
  std::size_t next = 0;
  std::vector<float> pcm(5 * F), lfe(F), o(16 * F);
  const std::size_t n = in[0].size();
  // Runs whole blocks until 1217 frames more than asked for are there, as that many are cut off
  // the front. The result can therefore be longer than frames_out.
  for (std::size_t frame = 0; out[0].size() < frames_out + 1217; ++frame) {
    while (next < events.size() && events[next].frame <= frame) cur = events[next++].info;
    // Channels 0..4 go into one planar buffer and the LFE into its own. Past the end of the input
    // zeros are fed, which brings out the ring-out.
    for (std::size_t c = 0; c < 6; ++c)
      for (std::size_t i = 0; i < F; ++i) {
        const std::size_t at = frame * F + i;
        (c < 5 ? pcm[c * F + i] : lfe[i]) = at < n ? in[c][at] : 0.0f;
      }
    EXPECT_EQ(vell_renderer_process(h, pcm.data(), lfe.data(), cur.object_mask,
                                    cur.parameter_bands, cur.n_dpoints, cur.slope_idx,
                                    cur.dpoint_offsets, cur.matrix, cur.clipgain, cur.phase_new,
                                    cur.output_scale, o.data()),
              0);
    // The engine writes 16 planes of F samples one after the other.
    for (std::size_t p = 0; p < 16; ++p) out[p].insert(out[p].end(), &o[p * F], &o[p * F] + F);
  }
  vell_renderer_destroy(h);
  for (auto& p : out) p.erase(p.begin(), p.begin() + 1217);
  return out;
}

// ------------------------------------------------------------- speaker

vell::host::SpeakerEvent speaker_event(std::uint64_t at, std::uint32_t ramp, unsigned seed) {
  // Fills the objects from the seed: coordinates over 0..32767, z over the lower half only,
  // regions 0..2 and gains 0.5..1. `elevation` keeps its default. Equal seeds give equal objects.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> q(0, 32767), region(0, 2);
  vell::host::SpeakerEvent e;
  e.position = at;
  e.ramp = ramp;
  for (auto& o : e.objects) {
    o.x = static_cast<std::uint16_t>(q(rng));
    o.y = static_cast<std::uint16_t>(q(rng));
    o.z = static_cast<std::uint16_t>(q(rng) / 2);
    o.region = static_cast<std::uint8_t>(region(rng));
    o.gain = 0.5 + 0.5 * (q(rng) / 32767.0);
  }
  return e;
}

// The speaker renderer in one call over the whole input, events at their
// frame offsets.
Planes speaker_reference(std::uint32_t layout, const Planes& in,
                         const std::vector<vell::host::SpeakerEvent>& events) {
  vell_speaker_renderer* h = vell_speaker_renderer_create(layout);
  const int ch = vell_speaker_layout_channel_count(layout);
  const std::size_t n = in[0].size();
  // Rounds up to a multiple of 32, with zeros in the added frames: 100 frames become 128. The
  // extra output is dropped at the end.
  const std::size_t padded = (n + 31) / 32 * 32;
  std::vector<float> pcm(16 * padded, 0.0f);
  for (std::size_t f = 0; f < n; ++f)
    for (std::size_t v = 0; v < 16; ++v) pcm[16 * f + v] = in[v][f];
  std::vector<std::uint32_t> off, ramp;
  std::vector<std::uint16_t> coords;
  std::vector<std::uint8_t> regions, flags;
  std::vector<double> gains;
  // The engine takes parallel arrays where the adapter takes structs. Order matters: events as
  // listed, and within an event the objects in turn, with three coordinates and one region, flag
  // and gain for each.
  for (const auto& e : events) {
    off.push_back(static_cast<std::uint32_t>(e.position));
    ramp.push_back(e.ramp);
    for (const auto& o : e.objects) {
      coords.insert(coords.end(), {o.x, o.y, o.z});
      regions.push_back(o.region);
      flags.push_back(o.elevation ? 1 : 0);
      gains.push_back(o.gain);
    }
  }
  std::vector<double> out(padded * static_cast<std::size_t>(ch));
  EXPECT_EQ(vell_speaker_renderer_process(h, pcm.data(), static_cast<std::uint32_t>(padded),
                                          static_cast<std::uint32_t>(events.size()), off.data(),
                                          ramp.data(), coords.data(), regions.data(), flags.data(),
                                          gains.data(), out.data()),
            0)
      << vell_speaker_renderer_last_error(h);
  vell_speaker_renderer_destroy(h);
  Planes p(static_cast<std::size_t>(ch), std::vector<float>(n));
  // Turns interleaved doubles into float planes. The comparison is bit for bit, so the narrowing
  // to float has to happen once and at the very end, as here.
  for (std::size_t f = 0; f < n; ++f)
    for (std::size_t c = 0; c < p.size(); ++c)
      p[c][f] = static_cast<float>(out[static_cast<std::size_t>(ch) * f + c]);
  return p;
}

// ------------------------------------------------------------- binaural

vell::host::BinauralObject flat_object(std::uint64_t at, int object, double left, double right,
                                       double send = 0.0) {
  // Equal gain over the bands except for a small imaginary part, which on the left ear cycles with
  // the band: a left gain of 0.5 gives 0, 0.05 and 0.1. This way a mix-up of bands, or of real and
  // imaginary parts, changes the output. A gain of 0 silences that ear completely.
  vell::host::BinauralObject u;
  u.position = at;
  u.object = object;
  for (int b = 0; b < 77; ++b) {
    u.ears[0][b] = {left, 0.1 * left * (b % 3)};
    u.ears[1][b] = {right, -0.05 * right};
  }
  u.room_send = send;
  return u;
}

// A small feedback room, to have the room path in the comparison.
vell::host::BinauralRoom ringing_room() {
  vell::host::BinauralRoom r;
  const std::uint32_t d[4] = {3, 5, 7, 11};
  std::copy(d, d + 4, r.room_delays);
  // Each row sums to 0.3 + 3 * 0.1 = 0.6, so the matrix by itself shrinks what circulates and the
  // feedback dies away.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) r.feedback_matrix[4 * i + j] = (i == j ? 0.3 : 0.1);
  r.late_delay = 2;
  // Steps of two set the even entries only; the odd ones keep their defaults. The same holds for
  // the ear gains below.
  for (std::size_t i = 0; i < 512; i += 2) r.line_gains[i] = 0.2;
  for (double& g : r.late_gains) g = 0.1;
  for (std::size_t i = 0; i < 1024; i += 2) r.ear_gains[i] = 0.3;
  r.allpass_delays = {2};
  r.allpass_coefficients = {0.4};
  r.tail_frames = 4096;
  return r;
}

// Uses the same kernel set as the adapters under test, so a difference in output comes from the
// streaming and not from the filters. It returns void for the sake of ASSERT_EQ, which on failure
// leaves only this function.
void configure_binaural(vell_binaural_renderer* h, const vell::host::BinauralRoom& r) {
  const auto& ks = builder_set();
  ASSERT_EQ(vell_binaural_renderer_configure_kernels(
                h, ks.analysis_window.data(), ks.hybrid_matrix.data(), ks.entries.data(),
                ks.weights.data(), ks.entry_count, ks.synthesis_matrix.data(),
                ks.synthesis_window.data()),
            0);
  ASSERT_EQ(vell_binaural_renderer_configure_room(
                h, 64, static_cast<std::uint32_t>(r.allpass_delays.size()),
                r.allpass_delays.data(), r.allpass_coefficients.data(), r.room_delays,
                r.feedback_matrix, r.late_delay, r.line_gains.data(), r.late_gains.data(),
                r.ear_gains.data(), static_cast<std::uint32_t>(r.tap_delays.size()),
                r.tap_delays.data(), r.tap_gains.data(), r.tap_matrices.data()),
            0)
      << vell_binaural_renderer_last_error(h);
}

// The band samples of an engine call stand for input 672 frames before the
// call's own: the adapters apply a control that much later.
constexpr std::uint64_t kBandLag = 672;

// 512-frame calls; an update applies from the block starting nearest its
// position plus the band lag (a tie: the later block; from the first block
// at position 0); the 961-frame lag removed.
Planes binaural_reference(const vell::host::BinauralRoom& room, const Planes& in,
                          const std::vector<vell::host::BinauralObject>& updates,
                          std::size_t frames_out) {
  vell_binaural_renderer* h = vell_binaural_renderer_create();
  configure_binaural(h, room);
  // w holds 16 objects x 2 ears x 77 bands x 2 parts = 4928 values. It and `sends` persist from
  // block to block, so an update changes its own object and leaves the others as they were.
  std::vector<double> w(4928, 0.0), sends(16, 0.0), obj(8192), o(1024);
  Planes out(2);
  std::size_t next = 0;
  const std::size_t n = in[0].size();
  for (std::size_t start = 0; out[0].size() < frames_out + 961; start += 512) {
    while (next < updates.size()) {
      const std::uint64_t p = updates[next].position;
      // Position 700 gives (700 + 672 + 256) / 512 = 3, so block start 1536. Position 96 lands at
      // 768, halfway between 512 and 1024, and takes 1024. The list must be sorted, since the loop
      // stops at the first update that is not yet due.
      if ((p == 0 ? 0 : (p + kBandLag + 256) / 512 * 512) > start) break;
      const auto& u = updates[next++];
      for (int e = 0; e < 2; ++e)
        for (int b = 0; b < 77; ++b) {
          // Index order is object, ear, band, then real and imaginary part.
          const std::size_t k = 2 * ((2 * static_cast<std::size_t>(u.object) + static_cast<std::size_t>(e)) * 77 + static_cast<std::size_t>(b));
          w[k] = u.ears[e][b].real();
          w[k + 1] = u.ears[e][b].imag();
        }
      sends[static_cast<std::size_t>(u.object)] = u.room_send;
    }
    // Interleaves the 16 planes and feeds zeros once the input has ended, which brings out the
    // tail.
    for (std::size_t f = 0; f < 512; ++f)
      for (std::size_t v = 0; v < 16; ++v)
        obj[16 * f + v] = start + f < n ? static_cast<double>(in[v][start + f]) : 0.0;
    EXPECT_EQ(vell_binaural_renderer_process(h, obj.data(), w.data(), sends.data(), 1.0, o.data()), 0);
    for (std::size_t f = 0; f < 512; ++f) {
      out[0].push_back(static_cast<float>(o[2 * f]));
      out[1].push_back(static_cast<float>(o[2 * f + 1]));
    }
  }
  vell_binaural_renderer_destroy(h);
  // Removing the engine's lag lines output frame f up with input frame f, the alignment the
  // adapter promises.
  for (auto& p : out) p.erase(p.begin(), p.begin() + 961);
  return out;
}

// ------------------------------------------------------------------ SOFA

// The sphere head on the builder's bands.
const vell::host::Field& sphere_field() {
  // Built on first use and then shared by the tests through a constant reference, so the head is
  // computed only once.
  static const vell::host::Field f = [] {
    const auto head = vell::host::spherical_head(builder_set().band_frequencies);
    vell::host::Field field;
    field.coefficients = head.coefficients;
    field.delays = head.delays;
    std::copy(head.limits, head.limits + 4, field.limits);
    field.band_frequencies = builder_set().band_frequencies;
    return field;
  }();
  return f;
}

// Response 1 in every direction for both ears, no ear delay.
vell::host::Field flat_field() {
  vell::host::Field f;
  // 36 coefficients x 2 ears x 77 bands x 2 parts = 11088, and 36 x 2 delays = 72. Only the real
  // part of coefficient 0 is set; the order-0 function is constant, so direction has no effect.
  f.coefficients.assign(11088, 0.0);
  f.delays.assign(72, 0.0);
  for (int e = 0; e < 2; ++e)
    for (int b = 0; b < 77; ++b) f.coefficients[2 * ((0 * 2 + e) * 77 + b)] = kInvY0;
  f.band_frequencies = builder_set().band_frequencies;
  return f;
}

// Sets place and gain only. Distance scale, active, lfe and smooth keep their defaults, and tests
// that need other values change them afterwards.
vell::host::SofaSource sofa_source(std::uint64_t at, int source, double x, double y, double z,
                                   double gain = 1.0) {
  vell::host::SofaSource s;
  s.position = at;
  s.source = source;
  s.xyz[0] = x;
  s.xyz[1] = y;
  s.xyz[2] = z;
  s.gain = gain;
  return s;
}

// 64-frame calls (not the adapter's 512); updates before the slot starting
// nearest their position plus the band lag (a tie: the later; before the
// first slot at position 0); finish once the input is over.
vell_sofa_binaural* sofa_engine(const vell::host::Field& field, const vell::host::SofaRoom& room) {
  // Returns a handle that the caller must destroy. A function with a result cannot use ASSERT, so
  // a failed configure step is reported and the handle is returned all the same.
  const auto& ks = builder_set();
  vell_sofa_binaural* h = vell_sofa_binaural_create();
  EXPECT_EQ(vell_sofa_binaural_configure_kernels(h, ks.analysis_window.data(),
                                                 ks.hybrid_matrix.data(), ks.entries.data(),
                                                 ks.weights.data(), ks.entry_count,
                                                 ks.synthesis_matrix.data(),
                                                 ks.synthesis_window.data()),
            0);
  EXPECT_EQ(vell_sofa_binaural_configure_field(h, field.coefficients.data(), field.delays.data(),
                                               field.limits, field.band_frequencies.data(),
                                               field.reference_distance),
            0);
  EXPECT_EQ(vell_sofa_binaural_configure_room(
                h, room.size, room.listener, room.wall_gains, room.late_line_lengths,
                room.late_line_gains, room.speed_of_sound, room.damping, room.late_output_gain,
                room.allpass_lengths, room.allpass_coefficients, room.reflections,
                room.late_reverberation),
            0);
  return h;
}

Planes sofa_reference(const vell::host::Field& field, const vell::host::SofaRoom& room,
                      const Planes& in, const std::vector<vell::host::SofaSource>& updates,
                      std::size_t frames_out) {
  vell_sofa_binaural* h = sofa_engine(field, room);
  Planes out(2);
  std::vector<double> x(16 * 64), o(2 * 64);
  std::size_t next = 0;
  const std::size_t n = in[0].size();
  // Unlike the two references above, nothing is cut off the front: the engine reports how many
  // frames it wrote, and just those are appended.
  for (std::size_t start = 0; out[0].size() < frames_out; start += 64) {
    while (next < updates.size()) {
      const std::uint64_t p = updates[next].position;
      // Position 100 gives (100 + 672 + 32) / 64 = 12, so slot start 768. Position 128 lands at
      // 800, halfway between two slots, and takes the later one at 832.
      if ((p == 0 ? 0 : (p + kBandLag + 32) / 64 * 64) > start) break;
      const auto& u = updates[next++];
      EXPECT_EQ(vell_sofa_binaural_set_source(h, static_cast<std::uint32_t>(u.source), u.xyz,
                                              u.distance_scale, u.gain, u.active, u.lfe, u.smooth),
                0);
    }
    int got;
    // finish() takes over only when a slot starts at or past the end of the input. A slot that the
    // input fills in part still goes through process(), padded with zeros.
    if (start >= n) {
      got = vell_sofa_binaural_finish(h, 64, o.data(), 64);
    } else {
      for (std::size_t f = 0; f < 64; ++f)
        for (std::size_t v = 0; v < 16; ++v)
          x[16 * f + v] = start + f < n ? static_cast<double>(in[v][start + f]) : 0.0;
      got = vell_sofa_binaural_process(h, x.data(), 64, o.data(), 1.0);
    }
    EXPECT_GE(got, 0);
    for (int f = 0; f < got; ++f) {
      out[0].push_back(static_cast<float>(o[2 * static_cast<std::size_t>(f)]));
      out[1].push_back(static_cast<float>(o[2 * static_cast<std::size_t>(f) + 1]));
    }
  }
  vell_sofa_binaural_destroy(h);
  return out;
}

// Queues controls from a sorted list as the driver reaches them.
template <class T, class Add>
std::function<void(std::uint64_t)> feeder(const std::vector<T>& list, Add add) {
  // The returned function refers to `list`, which must outlive it. The read position is shared
  // through a pointer because a std::function can be copied, and the copies have to go on from the
  // same place. An entry the adapter refuses fails the test and is not offered again.
  auto next = std::make_shared<std::size_t>(0);
  return [&list, add, next](std::uint64_t end) {
    while (*next < list.size() && list[*next].position < end) ASSERT_TRUE(add(list[(*next)++]));
  };
}

// =================================================================== tests

TEST(StreamAdapters, RandomCallSizesMatchTheEngineInItsOwnBlocks) {
  // Not a multiple of 1536, 512 or 64 (366.5 slots), so these engines end on a block that is only
  // partly filled.
  const std::size_t n = 23456;
  // The seed changes the noise and the call sizes together.
  for (unsigned seed : {1u, 2u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    {
      SCOPED_TRACE("decoder");
      // The masks switch on objects 0 to 2, then 0, 8 and 14, then all 15, so objects come and go
      // between events.
      std::vector<DecoderEvent> events = {{0, route(0, 1.0, 0x7)},
                                          {3, route(2, 0.5, 0x4101)},
                                          {7, route(4, 0.8, 0x7FFF)}};
      // Moves further side-information fields off their defaults, so that the comparison would
      // also notice one that the adapter fails to pass on.
      events[1].info.n_dpoints[0] = 2;
      events[1].info.slope_idx[0] = 1;
      events[1].info.dpoint_offsets[0] = 5;
      events[1].info.dpoint_offsets[1] = 17;
      events[2].info.parameter_bands[3] = 9;
      events[2].info.phase_new = 0.05f;
      vell::host::DecoderStream a;
      const Planes in = noise(6, n, seed);
      std::size_t next = 0;
      const Planes got = stream_through(a, in, seed, [&](std::uint64_t end) {
        // The event's block index is turned into input frames here. feeder() does not fit, because
        // it reads a `position` counted in frames.
        while (next < events.size() && events[next].frame * 1536 < end) {
          ASSERT_TRUE(a.set_side_info(events[next].frame, events[next].info));
          ++next;
        }
      });
      // Covers the flushed tail too, not just the frames that have input.
      expect_identical(got, decoder_reference(in, events, n + a.tail()), n + a.tail());
    }
    for (std::uint32_t layout : {0x1u, 0xA1Fu, 0xE9Fu}) {
      SCOPED_TRACE("speaker layout " + std::to_string(layout));
      std::vector<vell::host::SpeakerEvent> events;
      // Events sit on both sides of frames 16 and 256, twice on frame 1000 and 16 frames before
      // the end. The last one asks for a ramp of 23440 % 3000 = 2440 frames, which the end of the
      // input cuts short.
      for (std::uint64_t at : {0ull, 15ull, 17ull, 255ull, 256ull, 257ull, 1000ull, 1000ull, 9000ull, 23440ull})
        events.push_back(speaker_event(at, static_cast<std::uint32_t>(at % 3000), seed + static_cast<unsigned>(at)));
      vell::host::SpeakerStream a(layout);
      const Planes in = noise(16, n, seed + 10);
      const Planes got = stream_through(a, in, seed, feeder(events, [&](const auto& e) { return a.add_event(e); }));
      expect_identical(got, speaker_reference(layout, in, events), n);
    }
    {
      SCOPED_TRACE("binaural");
      const auto room = ringing_room();
      std::vector<vell::host::BinauralObject> updates;
      // Distinct gains per object and ear make swapped objects or ears show up in the output.
      for (int o = 0; o < 16; ++o) updates.push_back(flat_object(0, o, 0.5 + 0.03 * o, 0.7 - 0.02 * o, 0.2));
      // The updates at 700, 1024 and 1025 all round to the block at 1536. The two for object 5
      // therefore meet in one block and the later has to win; the one at 20000 falls on 20480.
      updates.push_back(flat_object(700, 3, -1.0, 0.25, 0.5));
      updates.push_back(flat_object(1024, 5, 0.0, 1.0));
      updates.push_back(flat_object(1025, 5, 1.0, 0.0));
      updates.push_back(flat_object(20000, 15, 2.0, 2.0, 1.0));
      vell::host::BinauralStream a(builder_set(), room);
      const Planes in = noise(16, n, seed + 20);
      const Planes got = stream_through(a, in, seed, feeder(updates, [&](const auto& u) { return a.set_object(u); }));
      expect_identical(got, binaural_reference(room, in, updates, n + a.tail()), n + a.tail());
    }
    {
      SCOPED_TRACE("sofa");
      const vell::host::SofaRoom room;  // reflections and late reverberation on
      std::vector<vell::host::SofaSource> updates;
      // Sixteen sources on a unit circle at three heights, so that no two have the same direction.
      for (int s = 0; s < 16; ++s)
        updates.push_back(sofa_source(0, s, std::cos(0.4 * s), std::sin(0.4 * s), 0.1 * (s % 3)));
      // The update at 100 belongs to slot 768, while those at 128 and 129 share slot 832. The ones
      // at 5000 and 5001 share slot 5696.
      updates.push_back(sofa_source(100, 2, -1.0, 0.0, 0.0, 0.5));
      updates.push_back(sofa_source(128, 2, 0.0, -1.5, 0.3));
      updates.push_back(sofa_source(129, 7, 1.0, 1.0, 0.0));
      updates.push_back(sofa_source(5000, 0, 0.0, 0.0, 1.0));
      // The flags are set on the entry just added, so both lines must stay right behind their
      // push_back.
      updates.back().lfe = true;
      updates.push_back(sofa_source(5001, 9, 0.0, 1.0, 0.0));
      updates.back().active = false;
      vell::host::SofaStream a(builder_set(), sphere_field(), room);
      const Planes in = noise(16, n, seed + 30);
      const Planes got = stream_through(a, in, seed, feeder(updates, [&](const auto& u) { return a.set_source(u); }));
      expect_identical(got, sofa_reference(sphere_field(), room, in, updates, n + a.tail()), n + a.tail());
    }
  }
}

// An impulse on input frame `at` peaks on output frame `at` in each engine,
// configured to pass one input straight to one output.
TEST(StreamAdapters, ImpulseComesOutOnItsInputFrame) {
  const std::size_t n = 12000;
  // The positions lie at the very start, at or just before the ends of 64-, 512- and 1536-frame
  // blocks, and at places inside blocks.
  for (std::size_t at : {0ul, 1ul, 63ul, 511ul, 1535ul, 1536ul, 2300ul, 4099ul, 7777ul}) {
    SCOPED_TRACE("impulse at " + std::to_string(at));
    {
      vell::host::DecoderStream a;
      // Output plane 0 carries the LFE and plane 1 object 0, while on the input side the LFE is
      // plane 5.
      ASSERT_TRUE(a.set_side_info(0, route(0, 1.0)));
      Planes in(6, std::vector<float>(n, 0.0f));
      in[0][at] = 0.5f;
      in[5][at] = 0.25f;  // LFE
      const Planes out = stream_through(a, in, 7, [](std::uint64_t) {});
      EXPECT_EQ(out[0][at], 0.25f);  // the LFE is a pure delay
      // Together with the check above this makes the plane one single sample, since anything
      // ringing after it would move the last nonzero frame.
      EXPECT_EQ(last_nonzero(out[0]), static_cast<long>(at));
      // Upmix gains ramp up from 0 over the first decoder frame, which the
      // alignment delay stretches to input frame 896 and the filter bank's
      // response by its half length; past that the route is a unit delay.
      if (at >= 1536) {
        EXPECT_EQ(peak(out[1]), at);
        EXPECT_NEAR(out[1][at], 0.5f, 1e-6f);
        for (std::size_t f = 0; f < out[1].size(); ++f) {
          if (f == at) continue;
          // Relative to the 0.5 impulse this limit is 2.5e-4, about -72 dB.
          ASSERT_LT(std::fabs(out[1][f]), 1.25e-4f) << "frame " << f;
        }
      }
    }
    {
      vell::host::SpeakerStream a(0xF);  // 5.1
      vell::host::SpeakerEvent e;
      e.objects[0].x = 32767;  // object 0 at the front right speaker
      ASSERT_TRUE(a.add_event(e));
      Planes in(16, std::vector<float>(n, 0.0f));
      // Here the LFE comes first on the input, so object k is plane k + 1. On the output the LFE
      // is plane 3.
      in[1][at] = 0.5f;   // object 0
      in[0][at] = 0.25f;  // LFE
      const Planes out = stream_through(a, in, 8, [](std::uint64_t) {});
      // An exact match is possible because object 0 sits right on one speaker with a gain of 1; no
      // other filter or pan is in the way.
      EXPECT_EQ(out[1][at], 0.5f);
      EXPECT_EQ(last_nonzero(out[1]), static_cast<long>(at));
      EXPECT_EQ(out[3][at], 0.25f);
      // -1 means the front left channel stays silent for the whole run.
      EXPECT_EQ(last_nonzero(out[0]), -1);
    }
    {
      vell::host::BinauralStream a(builder_set(), vell::host::dry_binaural_room());
      vell::host::BinauralObject u;
      u.object = 4;
      // Set by hand, since flat_object() adds imaginary parts that would distort the impulse. The
      // peaks should then be 0.5 * 1.0 and 0.5 * 0.5.
      for (int b = 0; b < 77; ++b) {
        u.ears[0][b] = 1.0;
        u.ears[1][b] = 0.5;
      }
      ASSERT_TRUE(a.set_object(u));
      Planes in(16, std::vector<float>(n, 0.0f));
      in[4][at] = 0.5f;
      const Planes out = stream_through(a, in, 9, [](std::uint64_t) {});
      EXPECT_EQ(peak(out[0]), at);
      EXPECT_EQ(peak(out[1]), at);
      // The filter bank rebuilds the impulse closely but not exactly, hence a tolerance instead of
      // the equality used for the speaker path.
      EXPECT_NEAR(out[0][at], 0.5f, 2e-3);
      EXPECT_NEAR(out[1][at], 0.25f, 1e-3);
    }
    {
      vell::host::SofaStream a(builder_set(), flat_field(), vell::host::dry_sofa_room());
      auto s = sofa_source(0, 6, 0.0, 1.0, 0.0);
      s.distance_scale = 0;  // no distance roll-off: unit gain
      ASSERT_TRUE(a.set_source(s));
      Planes in(16, std::vector<float>(n, 0.0f));
      in[6][at] = 0.5f;
      const Planes out = stream_through(a, in, 10, [](std::uint64_t) {});
      EXPECT_EQ(peak(out[0]), at);
      EXPECT_EQ(peak(out[1]), at);
      EXPECT_NEAR(out[0][at], 0.5f, 2e-3);
    }
  }
}

// A control switch at input frame T against the same sound switched in the
// input at T (one object or source per side, fixed controls): the ears'
// energy crosses over at the same output frame, within the engine's control
// step (a 512-frame block on binaural, a 64-frame slot on SOFA).
TEST(StreamAdapters, HeadphoneControlsGovernTheOutputAlignedWithTheirFrame) {
  // First frame from which the right ear's energy (64-frame window each
  // side) exceeds the left's, searched from 4000 frames before `from`.
  const auto crossover = [](const Planes& out, std::size_t from) {
    // Energy is summed over f - 64 to f + 63, so `from` must be at least 4064 for the unsigned
    // index not to wrap. Silence gives a difference of 0, which does not count as a crossing; -1
    // says that none was found.
    for (std::size_t f = from - 4000; f + 64 < out[0].size(); ++f) {
      double d = 0.0;
      for (std::size_t k = f - 64; k < f + 64; ++k)
        d += static_cast<double>(out[1][k]) * out[1][k] - static_cast<double>(out[0][k]) * out[0][k];
      if (d > 0.0) return static_cast<long>(f);
    }
    return -1L;
  };
  const std::vector<float> sound = noise(1, 40000, 21)[0];
  // The reference's input: `sound` on plane 0 before T, on plane 1 from T.
  const auto switched = [&](std::size_t at) {
    Planes in(16, std::vector<float>(sound.size(), 0.0f));
    for (std::size_t f = 0; f < sound.size(); ++f) in[f < at ? 0 : 1][f] = sound[f];
    return in;
  };
  // In the adapter under test the sound stays on plane 0 throughout, and only the control moves it
  // from one ear to the other.
  Planes moving(16, std::vector<float>(sound.size(), 0.0f));
  moving[0] = sound;
  // Different offsets within a block give different rounding. For 24576 the target 25248 goes to
  // block 25088, 160 frames early; for 24676 the target 25348 goes to 25600, 252 late, close to
  // the worst case of 256.
  for (std::size_t at : {24576ul, 24576ul + 100, 24576ul + 256, 24576ul + 300, 24576ul + 511,
                         24576ul + 33}) {
    SCOPED_TRACE("switch at " + std::to_string(at));
    {
      SCOPED_TRACE("binaural");
      const auto room = vell::host::dry_binaural_room();
      vell::host::BinauralStream a(builder_set(), room), ref(builder_set(), room);
      // `a` has one object that turns from the left ear to the right at `at`. `ref` has one fixed
      // object per ear from the start, and its input changes planes instead. All controls are
      // queued up front, so the streams get an empty control function.
      ASSERT_TRUE(a.set_object(flat_object(0, 0, 1.0, 0.0)));
      ASSERT_TRUE(a.set_object(flat_object(at, 0, 0.0, 1.0)));
      ASSERT_TRUE(ref.set_object(flat_object(0, 0, 1.0, 0.0)));
      ASSERT_TRUE(ref.set_object(flat_object(0, 1, 0.0, 1.0)));
      // The two runs use different call sizes on purpose of the seeds given; the output must not
      // depend on them.
      const long got = crossover(stream_through(a, moving, 31, [](std::uint64_t) {}), at);
      const long want = crossover(stream_through(ref, switched(at), 32, [](std::uint64_t) {}), at);
      ASSERT_GE(want, 0);
      // Rounding to the nearest block moves a control by at most 256 frames; 16 more are allowed
      // for locating the crossing in noise.
      EXPECT_LE(std::labs(got - want), 256 + 16) << "control switch at " << got << ", input switch at " << want;
    }
    {
      SCOPED_TRACE("sofa");
      const auto room = vell::host::dry_sofa_room();
      vell::host::SofaStream a(builder_set(), sphere_field(), room),
          ref(builder_set(), sphere_field(), room);
      auto left = sofa_source(0, 0, -1.0, 0.0, 0.0), right = sofa_source(at, 0, 1.0, 0.0, 0.0);
      // Without smoothing the source jumps from one side to the other, so there is one clear
      // crossing to measure.
      left.smooth = right.smooth = false;
      ASSERT_TRUE(a.set_source(left));
      ASSERT_TRUE(a.set_source(right));
      // The same object is reused as a second, fixed source for the reference, so this has to come
      // after `a` was given its switch.
      right.position = 0;
      right.source = 1;
      ASSERT_TRUE(ref.set_source(left));
      ASSERT_TRUE(ref.set_source(right));
      const long got = crossover(stream_through(a, moving, 33, [](std::uint64_t) {}), at);
      const long want = crossover(stream_through(ref, switched(at), 34, [](std::uint64_t) {}), at);
      ASSERT_GE(want, 0);
      // Half a slot plus 8 frames. For 24576 the target 25248 lies halfway between two slots and
      // takes 25280, the full 32 frames late.
      EXPECT_LE(std::labs(got - want), 32 + 8) << "control switch at " << got << ", input switch at " << want;
    }
  }
}

// With an impulse on the last input frame (on a slot boundary, where the
// filter banks ring longest), the last frame flush() delivers is the last
// one that is not zero, and the engine run on gives nothing but zeros after.
TEST(StreamAdapters, FlushEndsExactlyWhereTheRingOutEnds) {
  // Last frame 4480, a slot and a 32-block boundary, then elsewhere in a
  // slot, where the ring-out must end no later.
  for (std::size_t n : {64ul * 70 + 1, 64ul * 70 + 2, 64ul * 70 + 33, 64ul * 71}) {
    SCOPED_TRACE("impulse at " + std::to_string(n - 1));
    const bool boundary = (n - 1) % 64 == 0;
    // On a slot boundary tail() must be exact, since a longer value would add silence and a
    // shorter one would cut sound. Elsewhere it is only an upper limit.
    const auto expect_end = [&](long last, std::size_t tail) {
      if (boundary) {
        EXPECT_EQ(last, static_cast<long>(n + tail - 1));
      } else {
        EXPECT_LE(last, static_cast<long>(n + tail - 1));
      }
    };
    {
      SCOPED_TRACE("decoder");
      vell::host::DecoderStream a;
      // Objects 0..4 take core channels 0..4 in turn, so the impulse on any of them reaches the
      // output.
      const auto info = route(0, 1.0, 0x1F);  // every core channel, the surround pair included
      ASSERT_TRUE(a.set_side_info(0, info));
      Planes in(6, std::vector<float>(n, 0.0f));
      for (int c = 0; c < 6; ++c) in[static_cast<std::size_t>(c)][n - 1] = 0.5f;
      const Planes out = stream_through(a, in, 11, [](std::uint64_t) {});
      // The reference runs 8192 frames past the promised end. Sound left over there would move
      // `last` beyond n + tail - 1 and fail the check.
      const Planes ref = decoder_reference(in, {{0, info}}, n + a.tail() + 8192);
      expect_identical(out, ref, out[0].size());
      long last = -1;
      for (const auto& p : ref) last = std::max(last, last_nonzero(p));
      expect_end(last, a.tail());
    }
    {
      SCOPED_TRACE("speaker");
      vell::host::SpeakerStream a(0x1);
      // A default event is enough here: the speaker path has no ring-out, so the impulse itself
      // must be the last frame delivered.
      ASSERT_TRUE(a.add_event(vell::host::SpeakerEvent{}));
      Planes in(16, std::vector<float>(n, 0.0f));
      in[1][n - 1] = 1.0f;
      const Planes out = stream_through(a, in, 12, [](std::uint64_t) {});
      EXPECT_EQ(a.tail(), 0u);
      EXPECT_EQ(last_nonzero(out[0]), static_cast<long>(n - 1));
    }
    {
      SCOPED_TRACE("binaural");
      // The dry room leaves the filter bank as the only source of ring-out.
      vell::host::BinauralStream a(builder_set(), vell::host::dry_binaural_room());
      const auto u = flat_object(0, 0, 1.0, 1.0);
      ASSERT_TRUE(a.set_object(u));
      Planes in(16, std::vector<float>(n, 0.0f));
      in[0][n - 1] = 1.0f;
      const Planes out = stream_through(a, in, 13, [](std::uint64_t) {});
      const Planes ref = binaural_reference(vell::host::dry_binaural_room(), in, {u}, n + a.tail() + 8192);
      expect_identical(out, ref, out[0].size());
      expect_end(std::max(last_nonzero(ref[0]), last_nonzero(ref[1])), a.tail());
    }
    {
      SCOPED_TRACE("sofa");
      // With a flat field and a dry room neither direction nor reflections add length, so the tail
      // measured is that of the filter bank.
      const auto field = flat_field();
      const auto room = vell::host::dry_sofa_room();
      vell::host::SofaStream a(builder_set(), field, room);
      const auto s = sofa_source(0, 0, 0.3, 1.0, 0.2);
      ASSERT_TRUE(a.set_source(s));
      Planes in(16, std::vector<float>(n, 0.0f));
      in[0][n - 1] = 1.0f;
      const Planes out = stream_through(a, in, 14, [](std::uint64_t) {});
      const Planes ref = sofa_reference(field, room, in, {s}, n + a.tail() + 8192);
      expect_identical(out, ref, out[0].size());
      expect_end(std::max(last_nonzero(ref[0]), last_nonzero(ref[1])), a.tail());
    }
  }
}

// With the room on, tail() is the late reverberation's decay to -60 dB: the
// last 100 ms that flush() delivers lie at least 60 dB below the room's
// sound 100..200 ms after an impulse.
TEST(StreamAdapters, SofaRoomTailCoversTheDecay) {
  vell::host::SofaStream a(builder_set(), sphere_field(), vell::host::SofaRoom{});
  ASSERT_TRUE(a.set_source(sofa_source(0, 0, 0.5, 1.0, 0.0)));
  Planes in(16, std::vector<float>(4800, 0.0f));
  in[0][0] = 1.0f;
  const Planes out = stream_through(a, in, 15, [](std::uint64_t) {});
  // Mean energy of both ears in dB over frames `from` up to but not including `to`. The added
  // 1e-300 keeps log10 finite on pure silence, which then reads about -3000 dB.
  const auto level = [&](std::size_t from, std::size_t to) {
    double e = 0.0;
    for (std::size_t f = from; f < to; ++f)
      e += static_cast<double>(out[0][f]) * out[0][f] + static_cast<double>(out[1][f]) * out[1][f];
    return 10.0 * std::log10(e / static_cast<double>(to - from) + 1e-300);
  };
  const std::size_t end = out[0].size();
  // Makes sure the last window starts after frame 9600, so it cannot overlap the early one.
  ASSERT_GT(end, 9600u + 4800u);
  const double early = level(4800, 9600), last = level(end - 4800, end);
  EXPECT_LT(last, early - 60.0) << "room " << early << " dB, end " << last << " dB";
}

// Once built and running, process, controls and flush do not allocate. The
// SOFA engine builds new path arrays in each source update, so there the
// adapter may allocate exactly what the engine does for the same updates.
TEST(StreamAdapters, ProcessAndControlsDoNotAllocate) {
  // Measured on a bare engine first, as the allowance for the SOFA adapter further down.
  std::uint64_t sofa_engine_allocations = 0;
  {
    vell_sofa_binaural* h = sofa_engine(sphere_field(), vell::host::SofaRoom{});
    const auto s = sofa_source(0, 3, 1.0, 0.5, 0.0);
    vell_test::AllocationScope scope;
    // Six updates, one for each call size in the loop below. The two counts must be kept equal, or
    // the comparison of allocations no longer holds.
    for (int k = 0; k < 6; ++k)
      vell_sofa_binaural_set_source(h, 3, s.xyz, s.distance_scale, s.gain, 1, 0, 1);
    sofa_engine_allocations = scope.count();
    vell_sofa_binaural_destroy(h);
  }
  std::vector<std::unique_ptr<StreamAdapter>> adapters;
  adapters.push_back(std::make_unique<vell::host::DecoderStream>());
  adapters.push_back(std::make_unique<vell::host::SpeakerStream>(0xA1F));
  adapters.push_back(std::make_unique<vell::host::BinauralStream>(builder_set(), ringing_room()));
  adapters.push_back(std::make_unique<vell::host::SofaStream>(builder_set(), sphere_field(),
                                                              vell::host::SofaRoom{}));
  // Five thousand frames cover the largest call, 4999. The calls reuse the same buffers from their
  // start, as only allocations matter here and not the sound.
  const Planes in = noise(16, 5000, 3);
  Planes out(16, std::vector<float>(5000));
  const auto ip = cptrs(in);
  const auto op = ptrs(out);
  for (auto& a : adapters) {
    // Opened after the adapters are built, so memory taken by their constructors is not counted.
    vell_test::AllocationScope scope;
    std::uint64_t frame = 0;
    for (std::size_t k : {1ul, 4999ul, 700ul, 3333ul, 2ul, 4096ul}) {
      // Ten frames ahead of what has been processed, so the control is not refused as too late.
      // After the 1-frame call it is still waiting in the queue when the next one is added.
      const std::uint64_t at = a->input_position() + 10;
      bool queued = true;
      if (auto* d = dynamic_cast<vell::host::DecoderStream*>(a.get())) {
        // The decoder wants a higher block index each time, also when two calls fall in the same
        // block. With these sizes the indices come out as 1, 2, 3, 4, 5 and 6, although at / 1536
        // gives 0, 0, 3, 3, 5 and 5.
        frame = std::max(frame + 1, at / 1536);
        queued = d->set_side_info(frame, route(1, 0.5, 0x3));
      } else if (auto* s = dynamic_cast<vell::host::SpeakerStream*>(a.get())) {
        // The event is built inside the counted scope, so building it must not allocate either;
        // the same goes for the decoder's and binaural controls.
        queued = s->add_event(speaker_event(at, 500, 4));
      } else if (auto* b = dynamic_cast<vell::host::BinauralStream*>(a.get())) {
        queued = b->set_object(flat_object(at, 2, 0.5, 0.5, 0.1));
      } else if (auto* f = dynamic_cast<vell::host::SofaStream*>(a.get())) {
        queued = f->set_source(sofa_source(at, 3, 1.0, 0.5, 0.0));
      }
      EXPECT_TRUE(queued);
      a->process(ip.data(), k, op.data());
    }
    // Still inside the scope, so flush() is held to the same rule. The output is overwritten on
    // each round.
    while (a->flush(op.data(), 5000) > 0) {
    }
    const bool sofa = dynamic_cast<vell::host::SofaStream*>(a.get()) != nullptr;
    EXPECT_EQ(scope.count(), sofa ? sofa_engine_allocations : 0u)
        << "adapter with " << a->output_channels() << " outputs";
  }
}

// Checks two kinds of refusal: an invalid control throws, while a full queue only returns false,
// so that the caller can try again after more input.
TEST(StreamAdapters, ControlsOutOfOrderOrTooLateAreRefused) {
  vell::host::SpeakerStream s(0xF, vell::host::SpeakerOptions{2});
  Planes in(16, std::vector<float>(100, 0.0f)), out(6, std::vector<float>(100));
  const auto ip = cptrs(in);
  const auto op = ptrs(out);
  // Uses up frames 0..99, which makes position 99 the last one that is too late.
  s.process(ip.data(), 100, op.data());
  vell::host::SpeakerEvent e;
  e.position = 99;
  // Caught by hand and not with EXPECT_THROW, because the wording of the message is tested as
  // well.
  try {
    s.add_event(e);  // before the frames already processed
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& x) {
    EXPECT_STREQ(x.what(), "stream adapter: control at frame 99 is too late: frames 0..99 were already processed");
  }
  // A refused event must leave no trace: this one and the one at 300 both have to fit in the queue
  // of two, in spite of the two refusals around them.
  e.position = 200;
  EXPECT_TRUE(s.add_event(e));
  e.position = 150;
  EXPECT_THROW(s.add_event(e), std::invalid_argument);  // earlier than the previous one
  e.position = 300;
  EXPECT_TRUE(s.add_event(e));
  EXPECT_FALSE(s.add_event(e));  // queue of two is full
  e.position = 400;
  // The queue is still full here, yet an exception is expected, so the content has to be checked
  // before the free space.
  e.objects[4].region = 7;
  EXPECT_THROW(s.add_event(e), std::invalid_argument);
  // Put back to a valid region, so that the NaN gain is the only thing wrong with the next event.
  e.objects[4].region = 0;
  e.objects[2].gain = std::nan("");
  EXPECT_THROW(s.add_event(e), std::invalid_argument);

  vell::host::DecoderStream d;
  auto info = route(0, 1.0);
  // Not every band count is accepted: 4 is refused, while the comparison with the engine above
  // uses 9.
  info.parameter_bands[2] = 4;
  EXPECT_THROW(d.set_side_info(0, info), std::invalid_argument);
  EXPECT_TRUE(d.set_side_info(2, route(0, 1.0)));
  // The decoder takes one set of side information per block, so a repeated index is refused. The
  // speaker stream does accept two events on one frame.
  EXPECT_THROW(d.set_side_info(2, route(0, 1.0)), std::invalid_argument);

  vell::host::SofaStream f(builder_set(), flat_field(), vell::host::dry_sofa_room());
  // Sources are numbered 0..15, so 16 is the first invalid index. It is set to 0 before the
  // distance scale is tried, to test one fault at a time.
  auto src = sofa_source(0, 16, 0.0, 1.0, 0.0);
  EXPECT_THROW(f.set_source(src), std::invalid_argument);
  src.source = 0;
  src.distance_scale = 3;
  EXPECT_THROW(f.set_source(src), std::invalid_argument);

  vell::host::BinauralStream b(builder_set(), vell::host::dry_binaural_room());
  auto u = flat_object(0, 0, 1.0, 1.0);
  // One bad value in the middle of the bands of the second ear is enough, so the check has to
  // cover the whole array.
  u.ears[1][40] = {std::numeric_limits<double>::infinity(), 0.0};
  EXPECT_THROW(b.set_object(u), std::invalid_argument);

  EXPECT_THROW(vell::host::SpeakerStream(0x3), std::invalid_argument);  // not a layout
  vell::host::BinauralRoom bad = vell::host::dry_binaural_room();
  // Four zero delays make the constructor fail, here with std::runtime_error and not
  // std::invalid_argument as for a wrong layout.
  bad.room_delays[0] = bad.room_delays[1] = bad.room_delays[2] = bad.room_delays[3] = 0;
  EXPECT_THROW(vell::host::BinauralStream(builder_set(), bad), std::runtime_error);
}

// After flush only reset() continues; reset gives the same output again.
TEST(StreamAdapters, ResetStartsOverFromSilence) {
  vell::host::SofaStream a(builder_set(), sphere_field(), vell::host::SofaRoom{});
  const Planes in = noise(16, 3000, 5);
  const auto run = [&] {
    // Position 0 is accepted in the second run only because reset() has set the input position
    // back to 0.
    EXPECT_TRUE(a.set_source(sofa_source(0, 1, 1.0, 0.0, 0.0)));
    return stream_through(a, in, 6, [](std::uint64_t) {});
  };
  const Planes first = run();
  const auto ip = cptrs(in);
  Planes out(2, std::vector<float>(3000));
  const auto op = ptrs(out);
  // stream_through() ended with a flush, after which the stream takes no more input until it is
  // reset.
  EXPECT_THROW(a.process(ip.data(), 10, op.data()), std::logic_error);
  a.reset();
  EXPECT_EQ(a.input_position(), 0u);
  const Planes second = run();
  // Both runs use the same seed and cover the room's tail. Reverberation left over from the first
  // run would show up as a difference in the second.
  expect_identical(second, first, first[0].size());
}

}  // namespace
