// Plain direct-sum forms of the filter banks, for checking the transform
// based implementation.
#pragma once
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "fixture.h"

namespace sofa_test {

using cplx = std::complex<double>;

// Analysis of one signal: 64-band modulation by direct sums, hybrid split,
// 6-slot delay of the high bands.
struct ReferenceAnalysis {
  const KernelSet* k;
  std::vector<std::vector<double>> blocks;  // newest first, 10 kept
  std::vector<std::vector<cplx>> low;       // newest first, bands 0..2, 13 kept
  std::vector<std::vector<cplx>> high;      // newest first, bands 3..63, 7 kept

  explicit ReferenceAnalysis(const KernelSet& ks)
      : k(&ks),
        blocks(10, std::vector<double>(64, 0.0)),
        low(13, std::vector<cplx>(3)),
        high(7, std::vector<cplx>(61)) {}

  std::vector<cplx> filter_bank(const double* x, std::size_t stride) {
    blocks.pop_back();
    std::vector<double> b(64);
    for (int i = 0; i < 64; ++i) b[i] = x[i * stride];
    blocks.insert(blocks.begin(), b);
    const double* w = k->analysis_window.data();
    double u[128];
    for (int i = 0; i < 64; ++i) {
      u[i] = u[64 + i] = 0.0;
      for (int j = 0; j < 10; j += 2) u[i] += blocks[j][i] * w[10 * i + j];
      for (int j = 1; j < 10; j += 2) u[64 + i] += blocks[j][i] * w[10 * i + j];
    }
    std::vector<cplx> X(64);
    const double pi = 3.14159265358979323846;
    for (int kk = 0; kk < 64; ++kk) {
      cplx y1 = 0.0, y2 = 0.0;
      for (int m = 0; m < 64; ++m) {
        const cplx c = std::polar(1.0, -pi * (2 * kk + 1) * (2 * m + 3) / 256.0);
        y1 += u[m] * c;
        y2 += u[64 + m] * c;
      }
      const cplx q = (kk % 2 == 0) ? cplx(0, 1) : cplx(0, -1);
      X[kk] = q * y1 + y2;
    }
    return X;
  }

  // One slot of 64 samples at x[i * stride]; returns the 77-band frame.
  std::vector<cplx> slot(const double* x, std::size_t stride) {
    std::vector<cplx> X = filter_bank(x, stride);
    low.pop_back();
    low.insert(low.begin(), std::vector<cplx>(X.begin(), X.begin() + 3));
    high.pop_back();
    high.insert(high.begin(), std::vector<cplx>(X.begin() + 3, X.end()));
    std::vector<cplx> frame(77);
    const double* G = k->hybrid_matrix.data();
    for (int s = 0; s < 16; ++s) {
      cplx acc = 0.0;
      for (int t = 0; t < 13; ++t) {
        for (int b = 0; b < 3; ++b) {
          const int re = 2 * ((13 * (2 * b) + t) * 16 + s);
          const int im = 2 * ((13 * (2 * b + 1) + t) * 16 + s);
          acc += low[t][b].real() * cplx(G[re], G[re + 1]);
          acc += low[t][b].imag() * cplx(G[im], G[im + 1]);
        }
      }
      frame[s] = acc;
    }
    for (int c = 0; c < 61; ++c) frame[16 + c] = high[6][c];
    return frame;
  }
};

// Synthesis of one ear by direct sums.
struct ReferenceSynthesis {
  const KernelSet* k;
  std::vector<std::vector<double>> V;  // newest first, 10 kept

  explicit ReferenceSynthesis(const KernelSet& ks)
      : k(&ks), V(10, std::vector<double>(256, 0.0)) {}

  std::vector<double> slot(const std::vector<cplx>& frame) {
    std::vector<cplx> Q(64);
    for (std::size_t e = 0; e < k->weights.size(); ++e) {
      const std::int16_t* f = &k->entries[4 * e];
      const double v = f[1] == 0 ? frame[f[0]].real() : frame[f[0]].imag();
      const double add = k->weights[e] * v;
      if (f[3] == 0) Q[f[2]] += cplx(add, 0.0); else Q[f[2]] += cplx(0.0, add);
    }
    std::vector<double> row(256, 0.0);
    const double* S = k->synthesis_matrix.data();
    for (int r = 0; r < 256; ++r) {
      for (int l = 0; l < 64; ++l) {
        row[r] += S[2 * (64 * r + l)] * Q[l].real() + S[2 * (64 * r + l) + 1] * Q[l].imag();
      }
    }
    V.pop_back();
    V.insert(V.begin(), row);
    std::vector<double> y(64, 0.0);
    const double* F = k->synthesis_window.data();
    for (int kk = 0; kk < 64; ++kk)
      for (int l = 0; l < 10; ++l)
        for (int m = 0; m < 4; ++m) y[kk] += F[40 * kk + 4 * l + m] * V[l][4 * kk + m];
    return y;
  }
};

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
