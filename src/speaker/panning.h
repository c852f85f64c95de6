// Pairwise constant-power panning inside one plane of a region.
#pragma once
#include <cstdint>

#include "speaker/layouts.h"

namespace vell::speaker {

using speaker_tables::AxisGroup;
using speaker_tables::RegionGeometry;

constexpr double kHalfPi = 1.5707963267948966;
constexpr double kQ15Scale = 1.0 / 32768.0;

// Gains by region position (15 entries, all overwritten) for x within each
// row: one speaker at 1, or a cosine/sine pair between x-neighbours.
void axis0_gains(const RegionGeometry& region, const AxisGroup* groups, std::uint8_t group_count,
                 double x, double* gains) noexcept;

// Row weights for y between the two neighbouring rows, given to every member.
void axis1_gains(const RegionGeometry& region, const AxisGroup* groups, std::uint8_t group_count,
                 double y, double* gains) noexcept;

// Product of the x and y gains; dimension below 2 ignores y.
void plane_gains(const RegionGeometry& region, const AxisGroup* groups, std::uint8_t group_count,
                 double x, double y, std::uint8_t dimension, double* gains) noexcept;

}  // namespace vell::speaker
