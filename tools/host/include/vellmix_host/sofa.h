// Measured head-related impulse responses from a SOFA file
// (SimpleFreeFieldHRIR), read through libmysofa and brought into the
// renderer's frame (+x right, +y ahead, +z up; ear 0 left).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vellmix_host/field.h"

namespace vell::host {

struct HrirSet {
  double sample_rate = 0.0;       // of ir[], Hz
  double original_rate = 0.0;     // as read from the file
  std::size_t count = 0;          // measurements
  std::size_t length = 0;         // samples per impulse response
  std::vector<double> directions; // count * 3, unit vectors, renderer frame
  std::vector<double> distances;  // count, metres
  std::vector<double> ir;         // count * 2 * length, [measurement][ear][sample]
  std::vector<double> delays;     // count * 2, Data.Delay in samples of sample_rate (0 when absent)
  // Samples of ir[] before the file's time 0: the resampler's zero padding,
  // kept so its ringing is not cut (0 when no resampling took place). Every
  // response carries it, so it adds to the common latency only.
  double lead_in = 0.0;
  std::string source_name;        // file name, without folders
  std::string checksum;           // SHA-256 of the file, hex
};

// Reads, checks (every dimension libmysofa returns, finite samples, no empty
// IR, no position at the origin) and rotates into the head frame; the IRs are
// resampled to target_rate (0 keeps the file's rate). False with *error set
// to one line naming the file and the fault.
bool read_sofa(const std::string& path, double target_rate, HrirSet* out, std::string* error);

// As above, in a child process given deadline_seconds (0 or less: in this
// process). libmysofa can loop for hours, or crash, on a malformed file; the
// child is then stopped, and this returns false with the fault in *error
// while the caller goes on. Uses fork(): call it while no other thread of
// the caller holds a lock the reader needs (stdio and malloc are safe).
bool read_sofa(const std::string& path, double target_rate, HrirSet* out, std::string* error,
               double deadline_seconds);

// Revision of fit_field's method: raised with every change that alters the
// field it fits for the same file and options, so that fields cached by an
// earlier build are fitted again.
inline constexpr int kFitRevision = 3;

struct FitOptions {
  double holdout = 0.0;           // fraction of measurements left out of the fit, 0..0.5
  bool diffuse_eq = false;        // diffuse-field equalisation
  double regularisation = 1e-3;   // relative Tikhonov weight
  double magnitude_above = 2500;  // Hz; above it only magnitudes are fitted
  uint32_t seed = 1;              // choice of held-out directions
  // Called now and then with the fraction done (0..1); returning false
  // stops the fit, which then fails with "interrupted".
  std::function<bool(double)> progress;
};

// Figures of a fit, also written into field.json and the --report file.
struct FitReport {
  std::string json;  // the whole report as JSON text
  std::string table; // the human-readable table printed by sofa2field
};

// The measurements fit_field leaves out of the fit for these options
// (ascending indices): a seeded draw of round(holdout * count).
std::vector<std::size_t> held_out_measurements(std::size_t count, const FitOptions& options);

// Fits an order-5 field to a measured set (already at 48 kHz).
bool fit_field(const HrirSet& set, const FitOptions& options, Field* out, FitReport* report,
               std::string* error);

}  // namespace vell::host
