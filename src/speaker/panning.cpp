// Pairwise constant-power panning inside one plane of a region.
#include "speaker/panning.h"

#include <cmath>

namespace vell::speaker {

namespace {

using speaker_tables::kMaxGroupMembers;
using speaker_tables::kMaxGroups;
using speaker_tables::kMaxRegionSpeakers;

// The table never holds more than four rows of three; clamp so a bad count
// cannot walk off the fixed slots.
inline int used_groups(std::uint8_t group_count) {
  return group_count < kMaxGroups ? group_count : kMaxGroups;
}
inline int used_members(const AxisGroup& g) {
  return g.count < kMaxGroupMembers ? g.count : kMaxGroupMembers;
}

// Table positions are Q15 integers, so a stored 16384 becomes 0.5; the x and y passed to the gain
// functions must be on that same scale.
inline double pos_x(const RegionGeometry& r, int p) { return r.speakers[p].x * kQ15Scale; }
inline double pos_y(const RegionGeometry& r, int p) { return r.speakers[p].y * kQ15Scale; }
// A row carries no y of its own. Its first member stands for the whole row, so all members of a
// group must share one y.
inline double row_y(const RegionGeometry& r, const AxisGroup& g) {
  return pos_y(r, g.members[0]);
}

inline void clear(double* gains) {
  for (int p = 0; p < kMaxRegionSpeakers; ++p) gains[p] = 0.0;
}

inline void set_row(const AxisGroup& g, double value, double* gains) {
  const int m = used_members(g);
  for (int i = 0; i < m; ++i) gains[g.members[i]] = value;
}

}  // namespace

void axis0_gains(const RegionGeometry& region, const AxisGroup* groups, std::uint8_t group_count,
                 double x, double* gains) noexcept {
  clear(gains);
  const int n = used_groups(group_count);
  // Rows whose pair spans the same x range (left and right speakers at the
  // edges, row after row) share the angle; t is above 0, so -1 is no angle.
  double last_t = -1.0, last_s = 0.0, last_c = 0.0;
  for (int g = 0; g < n; ++g) {
    const AxisGroup& row = groups[g];
    const int m = used_members(row);
    if (m == 0) continue;
    const int first = row.members[0];
    const int last = row.members[m - 1];
    // At or beyond an end, the end speaker takes the full gain. These two tests also settle a
    // one-speaker row, where first and last are the same, so the pair loop only sees x strictly
    // inside the row.
    if (x <= pos_x(region, first)) {
      gains[first] = 1.0;
      continue;
    }
    if (x >= pos_x(region, last)) {
      gains[last] = 1.0;
      continue;
    }
    for (int i = 0; i + 1 < m; ++i) {
      const int a = row.members[i];
      const int b = row.members[i + 1];
      const double xa = pos_x(region, a);
      const double xb = pos_x(region, b);
      // Members must be in ascending x. The strict left bound rejects two speakers at the same x,
      // so the divisor stays above zero. With xa 0.25, xb 0.75 and x 0.5, t is pi/4 and both gains
      // are about 0.707, whose squares add up to 1.
      if (xa < x && x <= xb) {
        const double t = (x - xa) / (xb - xa) * kHalfPi;
        if (t != last_t) {
          ::sincos(t, &last_s, &last_c);
          last_t = t;
        }
        gains[a] = last_c;
        gains[b] = last_s;
        break;
      }
    }
  }
}

void axis1_gains(const RegionGeometry& region, const AxisGroup* groups, std::uint8_t group_count,
                 double y, double* gains) noexcept {
  clear(gains);
  const int n = used_groups(group_count);
  if (n == 0) return;
  if (y <= row_y(region, groups[0])) {
    set_row(groups[0], 1.0, gains);
    return;
  }
  // Strict, unlike the first-row test: y exactly on the last of several rows goes through the
  // loop, where the sine is 1 and the cosine about 6e-17.
  if (y > row_y(region, groups[n - 1])) {
    set_row(groups[n - 1], 1.0, gains);
    return;
  }
  for (int k = 0; k + 1 < n; ++k) {
    const double y0 = row_y(region, groups[k]);
    const double y1 = row_y(region, groups[k + 1]);
    // With rows in ascending y, the first match has y0 below y, because y is already above the
    // first row. Rows sharing one y therefore cause no division by zero.
    if (y0 <= y && y <= y1) {
      const double t = (y - y0) / (y1 - y0) * kHalfPi;
      double s = 0.0, c = 0.0;
      ::sincos(t, &s, &c);
      set_row(groups[k], c, gains);
      set_row(groups[k + 1], s, gains);
      return;
    }
  }
}

void plane_gains(const RegionGeometry& region, const AxisGroup* groups, std::uint8_t group_count,
                 double x, double y, std::uint8_t dimension, double* gains) noexcept {
  axis0_gains(region, groups, group_count, x, gains);
  if (dimension < 2) return;
  double row_weight[kMaxRegionSpeakers];
  axis1_gains(region, groups, group_count, y, row_weight);
  const int count = region.speaker_count < kMaxRegionSpeakers ? region.speaker_count
                                                               : kMaxRegionSpeakers;
  // Halfway between two speakers and two rows, each of the four gains is 0.707 * 0.707 = 0.5, and
  // their squares still add up to 1.
  for (int p = 0; p < count; ++p) gains[p] *= row_weight[p];
}

}  // namespace vell::speaker
