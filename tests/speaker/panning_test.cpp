// Panning inside one plane of a region: worked values, ties and the
// constant-power property.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>
#include <string>

#include "speaker/layouts.h"
#include "speaker/panning.h"

namespace {

using vell::speaker::axis0_gains;
using vell::speaker::axis1_gains;
using vell::speaker::plane_gains;
using vell::speaker_tables::kLayouts;
using vell::speaker_tables::RegionGeometry;

const RegionGeometry& region_of(std::uint32_t bitfield, int r) {
  const auto* rec = vell::speaker_tables::find_layout(bitfield);
  EXPECT_NE(rec, nullptr);
  return rec->regions[r];
}

// Gain of the speaker with the given speaker index, by region position lookup.
double by_index(const RegionGeometry& region, const double* gains, int index) {
  for (int p = 0; p < region.speaker_count; ++p)
    if (region.speakers[p].index == index) return gains[p];
  ADD_FAILURE() << "speaker index " << index << " not in region";
  return 0.0;
}

void poison(double* g) {
  for (int p = 0; p < 15; ++p) g[p] = 99.0;
}

TEST(SpeakerPanning, StereoRowAtCentreFavoursTheRightSpeaker) {
  const RegionGeometry& r = region_of(1, 0);
  double g[15];
  poison(g);
  axis0_gains(r, r.floor_groups, r.floor_group_count, 0.5, g);
  EXPECT_NEAR(g[0], 0.7070898, 5e-8);
  EXPECT_NEAR(g[1], 0.7071237, 5e-8);
  for (int p = 2; p < 15; ++p) EXPECT_EQ(g[p], 0.0);
}

TEST(SpeakerPanning, FrontRowTiesAndEdges) {
  const RegionGeometry& r = region_of(7, 0);  // row L C R, positions L0 R1 C2
  struct Case {
    double x, l, c, rr;
    double tol;
  };
  const Case cases[] = {
      {0.5, 6.123233995736766e-17, 1.0, 0.0, 1e-30},   // on the inner member
      {0.25, 0.70710678118654757, 0.70710678118654746, 0.0, 1e-15},
      {32767.0 / 32768.0, 0.0, 0.0, 1.0, 0.0},  // on the last member
      {0.99999, 0.0, 0.0, 1.0, 0.0},           // beyond it
      {0.0, 1.0, 0.0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    double g[15];
    poison(g);
    axis0_gains(r, r.floor_groups, r.floor_group_count, c.x, g);
    EXPECT_NEAR(g[0], c.l, c.tol);
    EXPECT_NEAR(g[2], c.c, c.tol);
    EXPECT_NEAR(g[1], c.rr, c.tol);
  }
  // The lower neighbour of an inner tie is cos(pi/2), not an exact zero.
  double g[15];
  axis0_gains(r, r.floor_groups, r.floor_group_count, 0.5, g);
  EXPECT_GT(g[0], 0.0);
}

TEST(SpeakerPanning, TopRowStartsAtItsFirstMember) {
  const RegionGeometry& r = region_of(1039, 0);
  ASSERT_EQ(r.top_group_count, 1);
  const int ltm = 6, rtm = 7;
  for (double x : {0.0, 0.1, 7928.0 / 32768.0}) {
    double g[15];
    axis0_gains(r, r.top_groups, r.top_group_count, x, g);
    EXPECT_EQ(by_index(r, g, ltm), 1.0) << x;
    EXPECT_EQ(by_index(r, g, rtm), 0.0) << x;
  }
  double g[15];
  axis0_gains(r, r.top_groups, r.top_group_count, 0.5, g);
  EXPECT_NEAR(by_index(r, g, ltm), 0.70710678, 5e-9);
  EXPECT_NEAR(by_index(r, g, rtm), 0.70710678, 5e-9);
}

TEST(SpeakerPanning, SingleRowPlaneIgnoresDepth) {
  // Front row of layout 7 and the single top row of layout 1039.
  const RegionGeometry& front = region_of(7, 0);
  const RegionGeometry& tops = region_of(1039, 0);
  struct Plane {
    const RegionGeometry* r;
    const vell::speaker_tables::AxisGroup* groups;
    std::uint8_t count;
  };
  const Plane planes[] = {{&front, front.floor_groups, front.floor_group_count},
                          {&tops, tops.top_groups, tops.top_group_count}};
  for (const Plane& p : planes) {
    for (double y : {0.0, 0.3, 0.5, 0.99}) {
      double w[15];
      axis1_gains(*p.r, p.groups, p.count, y, w);
      for (int i = 0; i < p.groups[0].count; ++i) EXPECT_EQ(w[p.groups[0].members[i]], 1.0);
      for (double x : {0.1, 0.4, 0.6, 0.9}) {
        double a[15], b[15];
        axis0_gains(*p.r, p.groups, p.count, x, a);
        plane_gains(*p.r, p.groups, p.count, x, y, 2, b);
        for (int i = 0; i < 15; ++i) EXPECT_EQ(a[i], b[i]);
      }
    }
  }
}

TEST(SpeakerPanning, NoRowsGiveNoGains) {
  const RegionGeometry& r = region_of(3743, 0);
  double g[15];
  poison(g);
  axis1_gains(r, r.floor_groups, 0, 0.5, g);
  for (double v : g) EXPECT_EQ(v, 0.0);
  poison(g);
  axis0_gains(r, r.floor_groups, 0, 0.5, g);
  for (double v : g) EXPECT_EQ(v, 0.0);
}

TEST(SpeakerPanning, RowWeightsAndTies) {
  // Layout 31 region 0: rows L C R (y 0), Ls Rs (16384), Lb Rb (32767).
  const RegionGeometry& r = region_of(31, 0);
  // Weights of L, Ls and Lb (speaker indices 0, 4, 6).
  auto weights = [&](double y) {
    double w[15];
    axis1_gains(r, r.floor_groups, r.floor_group_count, y, w);
    return std::array<double, 3>{by_index(r, w, 0), by_index(r, w, 4), by_index(r, w, 6)};
  };
  const double c90 = 6.123233995736766e-17;
  auto a = weights(0.0);
  EXPECT_EQ(a, (std::array<double, 3>{1.0, 0.0, 0.0}));
  a = weights(0.5);  // inner row: pair ending there
  EXPECT_EQ(a[0], c90);
  EXPECT_EQ(a[1], 1.0);
  EXPECT_EQ(a[2], 0.0);
  a = weights(32767.0 / 32768.0);  // last row: still the pair before it
  EXPECT_EQ(a[0], 0.0);
  EXPECT_EQ(a[1], c90);
  EXPECT_EQ(a[2], 1.0);
  a = weights(0.75);
  EXPECT_NEAR(a[1], std::cos(0.25 / (16383.0 / 32768.0) * 1.5707963267948966), 1e-15);
  EXPECT_EQ(a[0], 0.0);
  EXPECT_NEAR(a[1] * a[1] + a[2] * a[2], 1.0, 1e-15);
  a = weights(0.9999999);  // behind the last row
  EXPECT_EQ(a, (std::array<double, 3>{0.0, 0.0, 1.0}));
}

TEST(SpeakerPanning, FloorPlaneOfLayout15) {
  const RegionGeometry& r = region_of(15, 0);
  double g[15];
  plane_gains(r, r.floor_groups, r.floor_group_count, 0.25, 0.5, r.dimension, g);
  EXPECT_NEAR(by_index(r, g, 0), 0.499988, 5e-7);  // L
  EXPECT_NEAR(by_index(r, g, 2), 0.499988, 5e-7);  // C
  EXPECT_EQ(by_index(r, g, 1), 0.0);               // R
  EXPECT_NEAR(by_index(r, g, 4), 0.653294, 5e-7);  // Ls
  EXPECT_NEAR(by_index(r, g, 5), 0.270612, 5e-7);  // Rs
  double sum = 0.0;
  for (double v : g) sum += v * v;
  EXPECT_NEAR(sum, 1.0, 1e-14);
}

TEST(SpeakerPanning, DimensionOneIgnoresDepth) {
  const RegionGeometry& r = region_of(15, 0);  // two rows, panned as if along x only
  for (double x : {0.0, 0.3, 0.5, 0.8}) {
    double front[15], back[15];
    plane_gains(r, r.floor_groups, r.floor_group_count, x, 0.0, 1, front);
    plane_gains(r, r.floor_groups, r.floor_group_count, x, 0.999, 1, back);
    for (int p = 0; p < 15; ++p) EXPECT_EQ(front[p], back[p]);
  }
  // A one-row region at the back of the room: the front row, depth ignored.
  const RegionGeometry& fr = region_of(15, 4);  // L R C
  ASSERT_EQ(fr.dimension, 1);
  double g[15];
  plane_gains(fr, fr.floor_groups, fr.floor_group_count, 0.0, 0.999, fr.dimension, g);
  EXPECT_EQ(by_index(fr, g, 0), 1.0);
}

// Squares sum to one in every plane of every region, across the whole
// coordinate range including the speaker coordinates themselves.
TEST(SpeakerPanning, ConstantPowerInEveryPlane) {
  std::vector<double> grid;
  for (int v = 0; v <= 32767; v += 1021) grid.push_back(v / 32768.0);
  for (int v : {1, 5285, 7928, 16384, 24840, 32766, 32767}) grid.push_back(v / 32768.0);
  for (const auto& rec : kLayouts) {
    for (int ri = 0; ri < 7; ++ri) {
      const RegionGeometry& r = rec.regions[ri];
      SCOPED_TRACE("layout " + std::to_string(rec.speaker_bitfield) + " region " +
                   std::to_string(ri));
      for (int plane = 0; plane < 2; ++plane) {
        const auto* groups = plane == 0 ? r.floor_groups : r.top_groups;
        const std::uint8_t count = plane == 0 ? r.floor_group_count : r.top_group_count;
        if (count == 0) continue;
        for (double x : grid) {
          for (double y : grid) {
            double g[15];
            plane_gains(r, groups, count, x, y, r.dimension, g);
            double sum = 0.0;
            for (double v : g) sum += v * v;
            ASSERT_NEAR(sum, 1.0, 1e-14) << "plane " << plane << " x " << x << " y " << y;
          }
        }
      }
    }
  }
}

// Rows pan independently: each row's gains in a whole-plane call are those
// of the row panned alone, bit for bit, also where several rows span the
// same x range and share the angle (the edge pairs of the larger layouts).
TEST(SpeakerPanning, EachRowAsIfPannedAlone) {
  const double xs[] = {0.0, 0.1, 0.3, 0.2419, 0.5, 0.61, 0.758, 0.9, 0.99999};
  int shared_spans = 0;
  for (const auto& rec : kLayouts) {
    for (int ri = 0; ri < 7; ++ri) {
      const RegionGeometry& r = rec.regions[ri];
      for (int plane = 0; plane < 2; ++plane) {
        SCOPED_TRACE("layout " + std::to_string(rec.speaker_bitfield) + " region " +
                     std::to_string(ri) + " plane " + std::to_string(plane));
        const auto* groups = plane == 0 ? r.floor_groups : r.top_groups;
        const std::uint8_t count = plane == 0 ? r.floor_group_count : r.top_group_count;
        for (int k = 1; k < count; ++k) {
          const auto& a = groups[k - 1];
          const auto& b = groups[k];
          if (a.count > 0 && b.count > 0 &&
              r.speakers[a.members[0]].x == r.speakers[b.members[0]].x &&
              r.speakers[a.members[a.count - 1]].x == r.speakers[b.members[b.count - 1]].x)
            ++shared_spans;
        }
        for (double x : xs) {
          double whole[15], alone[15];
          axis0_gains(r, groups, count, x, whole);
          for (int k = 0; k < count; ++k) {
            axis0_gains(r, groups + k, 1, x, alone);
            for (int i = 0; i < groups[k].count; ++i) {
              const int p = groups[k].members[i];
              EXPECT_EQ(whole[p], alone[p]) << "x " << x << " row " << k << " member " << i;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(shared_spans, 0);  // the case the rows share work in is covered
}

}  // namespace
