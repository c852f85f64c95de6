// Head-related field of the SOFA renderer: order-5 real spherical-harmonic
// coefficients per ear and hybrid band, plus an arrival delay per ear.
//
// Frame: +x right, +y ahead, +z up (the renderer's frame); ear 0 is left.
// SOFA azimuth runs counter-clockwise from ahead (positive = left), so a SOFA
// direction (azimuth a, elevation e) is x = -sin a cos e, y = cos a cos e,
// z = sin e.
//
// On disk a field is a folder of raw little-endian files:
//   field_coefficients.f64  36 x 2 x 77 complex, [coefficient][ear][band][re, im]
//   delay_coefficients.f64  36 x 2, [coefficient][ear], samples at 48 kHz
//   delay_limits.f64        left lowest, left highest, right lowest, right highest
//   band_frequencies.f64    77, Hz
//   reference_distance.f64  1, metres
//   field.json              format version, source, fit settings and figures
#pragma once
#include <complex>
#include <string>
#include <vector>

namespace vell::host {

inline constexpr int kFieldOrder = 5;
inline constexpr int kFieldCoefficients = (kFieldOrder + 1) * (kFieldOrder + 1);  // 36
inline constexpr int kFieldEars = 2;
inline constexpr int kFieldFormatVersion = 1;

struct Field {
  std::vector<double> coefficients;      // 36 * 2 * 77 * 2
  std::vector<double> delays;            // 36 * 2
  double limits[4] = {0.0, 0.0, 0.0, 0.0};
  std::vector<double> band_frequencies;  // 77
  double reference_distance = 1.0;
  std::string info_json = "{}";          // the content of field.json
  // Samples at 48 kHz taken off every measured arrival time so the smallest
  // ear delay is near 0: the renderer's output leads a plain convolution of
  // the source HRIRs by this much (field.json "removed_delay_samples").
  double removed_delay = 0.0;
};

// The renderer's built-in head: a rigid sphere (see spherical_head.h) on the
// default kernel set's band frequencies. Built once.
const Field& default_field();

// Reads and checks a field folder: every size, finite values, limits ordered
// and within the renderer's range. False with *error set (naming the file).
bool load_field(const std::string& dir, Field* out, std::string* error);

// Writes the six files into the existing folder dir (field.json is
// info_json with format_version and removed_delay_samples set).
bool save_field(const Field& field, const std::string& dir, std::string* error);

// True when dir holds a field folder's files (what sofa2field may replace).
bool is_field_folder(const std::string& dir);

// The field at a direction (any length > 0, renderer frame): per ear the
// complex response per band (delay-free) and the arrival delay in samples,
// clamped to the limits as the renderer does.
struct FieldValue {
  std::complex<double> response[kFieldEars][77];
  double delay[kFieldEars];
};
FieldValue evaluate_field(const Field& field, const double direction[3]);

}  // namespace vell::host
