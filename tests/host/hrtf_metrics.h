// Measurement harness for converted head-related fields: renders a noise
// source through the SOFA renderer (or the parametric binaural renderer) and
// compares the ears with a plain convolution of the measured HRIRs.
//
// All spectra are taken over the whole output, tails included, so level
// measures do not depend on where a response sits in time.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vellmix_host/field.h"
#include "vellmix_host/sofa.h"

namespace hrtf_metrics {

using cd = std::complex<double>;

inline constexpr double kRate = 48000.0;
inline constexpr int kOctaves = 8;          // 125 Hz .. 16 kHz
inline constexpr int kLowOctaves = 5;       // 125 Hz .. 2 kHz
inline constexpr int kFirstHighOctave = 5;  // 4 kHz
inline constexpr int kThirdOctaves = 23;    // 100 Hz .. 16 kHz

double octave_centre(int i);        // 125 * 2^i
double third_octave_centre(int i);  // 1000 * 2^((i - 10) / 3)

// Ear spectra on a common transform size (a power of two), bins 0..size/2.
struct EarSpectra {
  std::size_t size = 0;
  std::vector<cd> ear[2];
};

// White Gaussian noise, deterministic for a seed.
std::vector<double> noise(std::size_t n, uint32_t seed);

// Smallest power of two >= n.
std::size_t transform_size(std::size_t n);

// Forward transform of a real signal, zero-padded to `size`.
std::vector<cd> spectrum(const std::vector<double>& x, std::size_t size);

// The SOFA renderer (kernel set of the builder, reflections and late
// reverberation off, distance scale 0) with `field`, one source at unit
// direction u (renderer frame), fed `in` and then silence: in.size() + tail
// frames per ear, as spectra of `size` points.
bool render_sofa(const vell::host::Field& field, const double u[3], const std::vector<double>& in,
                 std::size_t tail, std::size_t size, EarSpectra* out, std::string* error);

// The parametric binaural renderer with per-band ear weights (complex
// [ear][band]) on one object, no room; its kernel latency is removed.
bool render_binaural(const cd (&weights)[2][77], const std::vector<double>& in, std::size_t tail,
                     std::size_t size, EarSpectra* out, std::string* error);

// The plain reference: in convolved with each ear's HRIR (48 kHz) and
// delayed by shift[e] samples (fractional allowed, negative advances).
EarSpectra convolve(const std::vector<double>& in, const double* left, const double* right,
                    std::size_t length, const double shift[2], std::size_t size);

// Interaural time difference below 1.5 kHz, in seconds, positive when the
// left ear is late: peak of the cross-correlation of the low-passed ears,
// refined to a fraction of a sample.
double itd(const EarSpectra& s);

// Interaural level difference per octave band (dB, left over right).
void ild(const EarSpectra& s, double out[kOctaves]);

// Arrival lag (samples, fractional) of ear e of a against the same ear of b:
// peak of their cross-correlation below 1.5 kHz, as for the time difference.
// Not broadband: a field may carry magnitude only at high frequencies, and
// the broadband peak then follows where that energy sits rather than when
// the sound arrives (KEMAR, shadowed ears: -21 samples broadband, within
// +-5 below 1.5 kHz).
double lag(const EarSpectra& a, const EarSpectra& b, int ear);

// Log-spectral distance of ear e of a against b over third octaves
// 100 Hz..16 kHz, dB (root mean square of the band level differences).
double lsd(const EarSpectra& a, const EarSpectra& b, int ear);

// Interaural figures of a field value (per ear response times its delay as
// phase), the same estimators on band-centre values: time difference from
// the cross-correlation of the band values up to 1.5 kHz, level differences
// per octave 125 Hz..1 kHz.
struct BandEars {
  cd ear[2][77];
};
BandEars band_ears(const vell::host::FieldValue& v, const std::vector<double>& band_frequencies);
double band_itd(const BandEars& e, const std::vector<double>& band_frequencies);
void band_ild(const BandEars& e, const std::vector<double>& band_frequencies, double out[4]);

// Everything measured for one direction, rendered against reference.
struct Measures {
  double itd_error = 0.0;       // seconds
  double ild_error[kOctaves] = {};
  double lsd[2] = {};
  double lag[2] = {};           // samples
};
Measures compare(const EarSpectra& rendered, const EarSpectra& reference);

// The rows of the acceptance table over a set of directions.
struct Figures {
  std::size_t directions = 0;
  double itd_max_us = 0, itd_rms_us = 0;
  double ild_low_max = 0, ild_low_rms = 0;    // 125 Hz .. 2 kHz
  double ild_high_max = 0, ild_high_rms = 0;  // 4 .. 16 kHz
  double lsd_median = 0, lsd_max = 0;         // over directions and ears
  double common_lag = 0;                      // samples, median over directions and ears
  double arrival_max_us = 0;                  // after the common lag
  std::size_t worst_itd = 0, worst_ild = 0, worst_lsd = 0, worst_arrival = 0;  // indices
};
Figures summarise(const std::vector<Measures>& m);

// The ears a reference gives for measurement m: `in` convolved, as spectra
// of `size` points.
using Reference =
    std::function<EarSpectra(std::size_t m, const std::vector<double>& in, std::size_t size)>;

// Noise through the SOFA renderer with `field` at directions[3 m ..] for
// each m of idx, measured against every reference (one summary each, from
// the same renders); responses up to ir_length samples long.
std::vector<Figures> figures_against(const vell::host::Field& field, const double* directions,
                                     const std::vector<std::size_t>& idx, std::size_t ir_length,
                                     const std::vector<Reference>& references);

// The plain reference of a converted set: its own responses (48 kHz) with
// their Data.Delay applied and the field's removed latency taken off. Keeps
// references to both arguments.
Reference file_reference(const vell::host::Field& field, const vell::host::HrirSet& set);

// Noise through the SOFA renderer with `field` at the direction of each
// measurement m of idx, against `set`'s own responses convolved directly
// (48 kHz, their Data.Delay applied, the field's removed latency taken off),
// summarised. `field` is the fit of `set`.
Figures figures_against_convolution(const vell::host::Field& field, const vell::host::HrirSet& set,
                                    const std::vector<std::size_t>& idx);

// Limits of one column of the table.
struct Limits {
  double itd_max_us, itd_rms_us, ild_low_max, ild_low_rms, ild_high_max, ild_high_rms,
      lsd_median, lsd_max, arrival_max_us;
};
inline constexpr Limits kMeasuredLimits = {40, 18, 4.0, 1.0, 4.0, 1.5, 1.5, 3.5, 110};
inline constexpr Limits kHeldOutLimits = {40, 16, 10, 1.0, 8.5, 2.3, 1.5, 4.0, 150};

// A test failure for every measure of f above its limit in l.
void expect_figures_within(const Figures& f, const Limits& l, const char* what);

// One line per measure: achieved value, limit and margin.
std::string report(const char* label, const Figures& f, const Limits& l);

}  // namespace hrtf_metrics
