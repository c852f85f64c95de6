// The synthetic rigid-sphere SOFA files the reader and fit tests rely on:
// the analytic model itself, and files libmysofa opens with what was written.
#include <gtest/gtest.h>
#include <mysofa.h>

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <string>

#include "sofa_writer.h"

namespace {

using namespace sofa_test;
constexpr double kPi = std::numbers::pi;

TEST(SphereModel, MeetsTheKnownLimitsOfTheSeriesSolution) {
  const double left[3] = {-1.0, 0.0, 0.0}, ahead[3] = {0.0, 1.0, 0.0};
  // Low frequencies: no level difference, and the interaural phase delay of
  // a source at the side tends to 3 a / c.
  const auto l = sphere_ear(80.0, 0, left), r = sphere_ear(80.0, 1, left);
  EXPECT_NEAR(std::abs(l), 1.0, 0.01);
  EXPECT_NEAR(std::abs(r), 1.0, 0.01);
  const double itd = std::arg(l / r) / (2.0 * kPi * 80.0);
  EXPECT_NEAR(itd, 3.0 * kSphereRadius / kSoundSpeed, 0.01 * itd);
  // High frequencies: pressure doubling on the lit side, a shadowed far ear.
  EXPECT_NEAR(20.0 * std::log10(std::abs(sphere_ear(20000.0, 0, left))), 6.02, 0.1);
  const double side[3] = {-0.8, 0.6, 0.0};  // off the axis, away from the bright spot
  EXPECT_LT(std::abs(sphere_ear(6000.0, 1, side)), std::abs(sphere_ear(6000.0, 0, side)) / 2.0);
  // The ipsilateral ear hears the wave a / c before the centre would (phase
  // slope between 10 and 11 kHz), and a source ahead reaches both ears alike.
  const double dphi = std::arg(sphere_ear(11000.0, 0, left) / sphere_ear(10000.0, 0, left));
  EXPECT_NEAR(dphi / (2.0 * kPi * 1000.0), kSphereRadius / kSoundSpeed, 0.1 * kSphereRadius / kSoundSpeed);
  EXPECT_NEAR(std::abs(sphere_ear(3000.0, 0, ahead) - sphere_ear(3000.0, 1, ahead)), 0.0, 1e-12);
}

TEST(SphereModel, ImpulseResponseCarriesTheResponseAtItsOnset) {
  // The IR's transform, its onset phase taken off, is the model below the
  // roll-off: at 44.1 kHz for the lit and the shadowed ear.
  const double u[3] = {-0.6, 0.8, 0.0};
  const double fs = 44100.0, onset = 40.3;
  for (int ear = 0; ear < 2; ++ear) {
    const auto ir = sphere_hrir(ear, u, fs, 256, onset);
    for (double f : {250.0, 2000.0, 9000.0, 16000.0}) {
      std::complex<double> s = 0.0;
      for (std::size_t n = 0; n < ir.size(); ++n)
        s += ir[n] * std::polar(1.0, -2.0 * kPi * f * (static_cast<double>(n) - onset) / fs);
      const auto h = sphere_ear(f, ear, u);
      EXPECT_LT(std::abs(s - h), 0.02 * std::abs(h) + 0.002) << "ear " << ear << " f " << f;
    }
  }
}

struct Variant {
  const char* name;
  SphereSet set;
  bool passes_check;  // libmysofa's own convention check
};

SphereSet with(double fs, void (*edit)(SphereSet&)) {
  SphereSet s;
  s.sample_rate = fs;
  s.length = fs > 50000 ? 512 : 256;
  edit(s);
  return s;
}

TEST(SphereFiles, LibmysofaOpensEveryVariantWithWhatWasWritten) {
  const Variant variants[] = {
      {"plain 44.1", with(44100, [](SphereSet&) {}), true},
      {"plain 96", with(96000, [](SphereSet&) {}), true},
      {"per-ear delay", with(44100, [](SphereSet& s) { s.per_ear_delay = true; }), true},
      {"hole", with(44100, [](SphereSet& s) { s.hole_below = true; }), true},
      {"cartesian", with(96000, [](SphereSet& s) { s.cartesian = true; }), true},
      {"rotated", with(44100, [](SphereSet& s) { s.rotated = true; }), false},
      {"right first", with(44100, [](SphereSet& s) { s.right_first = true; }), false},
      {"scattered", with(44100, [](SphereSet& s) { s.scattered = true; s.hole_below = true; }), true},
  };
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const SphereData d = make_sphere_set(v.set);
    const std::string path = dir.file("sphere.sofa");
    std::string error;
    ASSERT_TRUE(write_sofa(path, d.file, &error)) << error;
    int err = 0;
    std::unique_ptr<MYSOFA_HRTF, void (*)(MYSOFA_HRTF*)> h(mysofa_load(path.c_str(), &err),
                                                            mysofa_free);
    ASSERT_EQ(err, MYSOFA_OK);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mysofa_check(h.get()) == MYSOFA_OK, v.passes_check);
    ASSERT_EQ(h->M, d.file.measurements);
    ASSERT_EQ(h->R, 2u);
    ASSERT_EQ(h->N, d.file.length);
    ASSERT_EQ(h->DataIR.elements, d.file.ir.size());
    ASSERT_EQ(h->SourcePosition.elements, d.file.positions.size());
    EXPECT_EQ(h->DataSamplingRate.values[0], v.set.sample_rate);
    for (std::size_t i = 0; i < d.file.ir.size(); i += 97)
      ASSERT_EQ(h->DataIR.values[i], static_cast<float>(d.file.ir[i])) << i;
    for (std::size_t i = 0; i < d.file.positions.size(); ++i)
      ASSERT_EQ(h->SourcePosition.values[i], static_cast<float>(d.file.positions[i])) << i;
    if (v.set.per_ear_delay) {
      ASSERT_EQ(h->DataDelay.elements, 2 * d.file.measurements);
      EXPECT_EQ(h->DataDelay.values[7], static_cast<float>(d.file.delay[7]));
    }
    if (v.set.hole_below) {
      for (std::size_t m = 0; m < d.file.measurements; ++m)
        ASSERT_GE(d.head_directions[3 * m + 2], std::sin(-40.0 * kPi / 180.0) - 1e-9);
    }
  }
}

}  // namespace
