// SOFA files through the host reader and the field fit (what sofa2field
// does): any bytes end in one clean error line or in a measured set whose
// arrays agree with its counts, hold finite samples and unit directions; a
// set the fit accepts gives a field the renderer installs.
#include <cmath>

#include "host_fuzz_support.h"
#include "vellmix_core.h"
#include "vellmix_host/sofa.h"

using namespace vell_fuzz;
namespace host = vell::host;

namespace {

void check_set(const host::HrirSet& s) {
  FUZZ_CHECK(s.count > 0 && s.length > 0);
  FUZZ_CHECK(s.sample_rate > 0 && s.original_rate > 0);
  FUZZ_CHECK(s.directions.size() == 3 * s.count && s.distances.size() == s.count);
  FUZZ_CHECK(s.ir.size() == 2 * s.count * s.length && s.delays.size() == 2 * s.count);
  FUZZ_CHECK(all_finite(s.ir.data(), s.ir.size()) && all_finite(s.delays.data(), s.delays.size()));
  FUZZ_CHECK(all_finite(s.distances.data(), s.distances.size()));
  for (std::size_t m = 0; m < s.count; ++m) {
    const double* u = &s.directions[3 * m];
    FUZZ_CHECK(std::fabs(std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]) - 1.0) < 1e-6);
    FUZZ_CHECK(s.distances[m] > 0.0);
    FUZZ_CHECK(s.delays[2 * m] >= 0.0 && s.delays[2 * m + 1] >= 0.0);
  }
  FUZZ_CHECK(s.checksum.size() == 64);
}

void check_field(const host::Field& f) {
  FUZZ_CHECK(f.coefficients.size() == 36 * 2 * 77 * 2 && f.delays.size() == 72 &&
             f.band_frequencies.size() == 77);
  FUZZ_CHECK(all_finite(f.coefficients.data(), f.coefficients.size()));
  vell_sofa_binaural* h = vell_sofa_binaural_create();
  FUZZ_CHECK(h != nullptr);
  const std::int32_t rc = vell_sofa_binaural_configure_field(
      h, f.coefficients.data(), f.delays.data(), f.limits, f.band_frequencies.data(),
      f.reference_distance);
  if (rc != 0) std::fprintf(stderr, "fitted field refused: %s\n", vell_sofa_binaural_last_error(h));
  FUZZ_CHECK(rc == 0);
  vell_sofa_binaural_destroy(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = write_scratch("in.sofa", data, size);
  host::HrirSet set;
  std::string error;
  if (!host::read_sofa(path, 48000.0, &set, &error)) {
    note_refusal(error);
    FUZZ_CHECK(!error.empty() && error.find(path) != std::string::npos);
    FUZZ_CHECK(one_line_message(error));
    return 0;
  }
  check_set(set);
  FUZZ_CHECK(set.sample_rate == 48000.0);
  host::FitOptions options;
  options.holdout = size % 3 == 0 ? 0.2 : 0.0;
  host::Field field;
  host::FitReport report;
  if (host::fit_field(set, options, &field, &report, &error)) {
    check_field(field);
  } else {
    note_refusal(error);
    FUZZ_CHECK(one_line_message(error));
  }
  return 0;
}
