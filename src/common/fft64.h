// Fixed 64-point radix-2 decimation-in-time complex FFT shared by the
// filter-bank engines. Twiddles and bit reversal come from caller tables so
// each engine keeps its own (computed once at create).
#pragma once
#include <cstdint>

namespace vell {

struct Complex {
  double re;
  double im;
};

struct Fft64Tables {
  std::uint8_t bitrev[64];
  Complex twiddle[32];  // entry j = exp(-2*pi*i*j/64)
};

// Fills the tables with the system sincos, angle j*(-2*pi)/64.
void fft64_init(Fft64Tables* t);

// In-place forward transform F[q] = sum_k Y[k] exp(-2*pi*i*k*q/64).
void fft64_forward(const Fft64Tables& t, Complex* y);

}  // namespace vell
