// Plain forms for checking the SOFA renderer: the filter banks by direct
// sums and the late network sample by sample.
#pragma once
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "band_reference.h"
#include "fixture.h"

namespace sofa_test {

using cplx = std::complex<double>;

// The filter banks by direct sums, shared with the binaural tests.
using ReferenceAnalysis = vell_test::AnalysisReference;
using ReferenceSynthesis = vell_test::SynthesisReference;

// Late reverberation network written sample by sample: two allpasses, four
// damped lines with the scaled Hadamard feedback, two outputs. step() takes
// one send sample and returns the network output before any alignment.
struct ReferenceLate {
  std::vector<double> allpass[2];
  std::vector<double> line[4];
  std::size_t allpass_at[2] = {0, 0};
  std::size_t line_at[4] = {0, 0, 0, 0};
  double lowpass[4] = {0, 0, 0, 0};
  const RoomSpec* room;

  explicit ReferenceLate(const RoomSpec& r) : room(&r) {
    for (int k = 0; k < 2; ++k) allpass[k].assign(r.allpass_lengths[k], 0.0);
    for (int k = 0; k < 4; ++k) line[k].assign(r.late_lengths[k], 0.0);
  }

  void step(double send, double* left, double* right) {
    double x = send;
    for (int k = 0; k < 2; ++k) {
      const double g = room->allpass_coefficients[k];
      const double y = allpass[k][allpass_at[k]] - g * x;
      allpass[k][allpass_at[k]] = g * y + x;
      allpass_at[k] = (allpass_at[k] + 1) % allpass[k].size();
      x = y;
    }
    const double u = 0.5 * x;
    const double a = room->damping;
    double d[4], e[4];
    for (int k = 0; k < 4; ++k) {
      d[k] = (1.0 - a) * line[k][line_at[k]] + a * lowpass[k];
      lowpass[k] = d[k];
      e[k] = d[k] * room->late_gains[k];
    }
    *left = (d[0] + d[1] - d[2] - d[3]) * 0.5 * room->late_output_gain;
    *right = (d[0] - d[1] + d[2] - d[3]) * 0.5 * room->late_output_gain;
    line[0][line_at[0]] = (e[0] + e[1] + e[2] + e[3]) * 0.5 + u;
    line[1][line_at[1]] = (e[0] - e[1] + e[2] - e[3]) * 0.5 - u;
    line[2][line_at[2]] = (e[0] + e[1] - e[2] - e[3]) * 0.5 + u;
    line[3][line_at[3]] = (e[0] - e[1] - e[2] + e[3]) * 0.5 + u;
    for (int k = 0; k < 4; ++k) line_at[k] = (line_at[k] + 1) % line[k].size();
  }
};

}  // namespace sofa_test
