// The ten loudspeaker layouts: channel maps, regions and their panning rows,
// plus the layout-derived attenuation and floor-depth rules.
//
// The region geometry is derived at compile time from the speaker positions
// and the region membership lists below, so nothing is computed at run time.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace vell::speaker_tables {

constexpr int kMaxRegionSpeakers = 15;
constexpr int kMaxGroups = 4;
constexpr int kMaxGroupMembers = 3;
constexpr int kRegionCount = 7;
constexpr int kMaxChannels = 16;
constexpr int kLayoutCount = 10;
constexpr std::uint16_t kQ15Max = 32767;

// One row of speakers in a plane; members are region positions by ascending x.
struct AxisGroup {
  std::uint8_t count;
  std::uint8_t members[kMaxGroupMembers];
};

// A speaker as a region sees it: Q15 position and its speaker index.
struct RegionSpeaker {
  std::uint16_t x;
  std::uint16_t y;
  std::uint16_t z;
  std::uint16_t index;
};

struct RegionGeometry {
  std::uint8_t speaker_count;
  std::uint8_t dimension;  // 1: x only, 2: floor x and y, 3: adds the top plane
  std::uint8_t floor_group_count;
  std::uint8_t top_group_count;
  RegionSpeaker speakers[kMaxRegionSpeakers];
  AxisGroup floor_groups[kMaxGroups];
  AxisGroup top_groups[kMaxGroups];
};

struct LayoutRecord {
  std::uint32_t speaker_bitfield;
  std::uint8_t catalogue_index;
  std::uint8_t channel_count;
  std::uint8_t channel_speakers[kMaxChannels];  // speaker index of each output channel
  RegionGeometry regions[kRegionCount];
};

// Canonical speaker order; a layout's speaker index of a speaker is its rank
// among the speakers present in this order.
enum Speaker : std::uint8_t {
  kL, kR, kC, kLfe, kLs, kRs, kLb, kRb, kLw, kRw, kLtf, kRtf, kLtm, kRtm, kLtb, kRtb,
  kSpeakerKinds
};

namespace detail {

constexpr std::uint16_t bit(Speaker s) { return static_cast<std::uint16_t>(1u << s); }

constexpr std::uint16_t kTopMask =
    bit(kLtf) | bit(kRtf) | bit(kLtm) | bit(kRtm) | bit(kLtb) | bit(kRtb);
constexpr std::uint16_t kAll = 0xFFFF & ~bit(kLfe);  // intersected with the layout

// Speakers present for a bitfield, as a mask over Speaker.
constexpr std::uint16_t present_speakers(std::uint32_t bitfield) {
  std::uint16_t m = 0;
  if (bitfield & 0x1u) m |= bit(kL) | bit(kR);
  if (bitfield & 0x2u) m |= bit(kC);
  if (bitfield & 0x4u) m |= bit(kLfe);
  if (bitfield & 0x8u) m |= bit(kLs) | bit(kRs);
  if (bitfield & 0x10u) m |= bit(kLb) | bit(kRb);
  if (bitfield & 0x80u) m |= bit(kLw) | bit(kRw);
  if (bitfield & 0x200u) m |= bit(kLtf) | bit(kRtf);
  if (bitfield & 0x400u) m |= bit(kLtm) | bit(kRtm);
  if (bitfield & 0x800u) m |= bit(kLtb) | bit(kRtb);
  return m;
}

struct Position {
  std::uint16_t x, y, z;
};

// The surround pair moves forward to the sides when a back pair exists.
constexpr Position speaker_position(Speaker s, bool has_back_pair) {
  const std::uint16_t surround_y = has_back_pair ? 16384 : kQ15Max;
  switch (s) {
    case kL: return {0, 0, 0};
    case kR: return {kQ15Max, 0, 0};
    case kC: return {16384, 0, 0};
    case kLs: return {0, surround_y, 0};
    case kRs: return {kQ15Max, surround_y, 0};
    case kLb: return {0, kQ15Max, 0};
    case kRb: return {kQ15Max, kQ15Max, 0};
    case kLw: return {0, 5285, 0};
    case kRw: return {kQ15Max, 5285, 0};
    case kLtf: return {7928, 7928, kQ15Max};
    case kRtf: return {24840, 7928, kQ15Max};
    case kLtm: return {7928, 16384, kQ15Max};
    case kRtm: return {24840, 16384, kQ15Max};
    case kLtb: return {7928, 24840, kQ15Max};
    case kRtb: return {24840, 24840, kQ15Max};
    default: return {0, 0, 0};
  }
}

constexpr std::uint8_t speaker_index(std::uint16_t present, Speaker s) {
  std::uint8_t n = 0;
  for (int i = 0; i < s; ++i) n = static_cast<std::uint8_t>(n + ((present >> i) & 1u));
  return n;
}

// Rows of one plane: speakers at plane height z, grouped by equal y
// (ascending), members by ascending x.
constexpr std::uint8_t build_rows(const RegionGeometry& r, std::uint16_t z, AxisGroup* rows) {
  std::uint8_t row_count = 0;
  bool used[kMaxRegionSpeakers] = {};
  for (;;) {
    // Smallest y among unassigned speakers of this plane.
    int first = -1;
    for (int p = 0; p < r.speaker_count; ++p) {
      if (used[p] || r.speakers[p].z != z) continue;
      if (first < 0 || r.speakers[p].y < r.speakers[first].y) first = p;
    }
    if (first < 0) break;
    AxisGroup g{};
    const std::uint16_t y = r.speakers[first].y;
    for (;;) {
      int next = -1;
      for (int p = 0; p < r.speaker_count; ++p) {
        if (used[p] || r.speakers[p].z != z || r.speakers[p].y != y) continue;
        if (next < 0 || r.speakers[p].x < r.speakers[next].x) next = p;
      }
      if (next < 0) break;
      used[next] = true;
      g.members[g.count++] = static_cast<std::uint8_t>(next);
    }
    rows[row_count++] = g;
  }
  return row_count;
}

constexpr RegionGeometry build_region(std::uint32_t bitfield, std::uint16_t members) {
  const std::uint16_t present = present_speakers(bitfield);
  const bool has_back = (bitfield & 0x10u) != 0;
  members = static_cast<std::uint16_t>(members & present & ~bit(kLfe));
  RegionGeometry r{};
  for (int s = 0; s < kSpeakerKinds; ++s) {
    if (!((members >> s) & 1u)) continue;
    const Position pos = speaker_position(static_cast<Speaker>(s), has_back);
    r.speakers[r.speaker_count++] = {pos.x, pos.y, pos.z,
                                     speaker_index(present, static_cast<Speaker>(s))};
  }
  r.floor_group_count = build_rows(r, 0, r.floor_groups);
  r.top_group_count = build_rows(r, kQ15Max, r.top_groups);
  r.dimension = r.top_group_count > 0 ? 3 : (r.floor_group_count > 1 ? 2 : 1);
  return r;
}

struct LayoutSource {
  std::uint32_t bitfield;
  std::uint8_t catalogue_index;
  std::uint8_t channel_count;
  Speaker channel_order[kMaxChannels];
  std::uint16_t regions[kRegionCount];
};

constexpr std::uint16_t kFront = bit(kL) | bit(kR) | bit(kC);
constexpr std::uint16_t kSurround = bit(kLs) | bit(kRs);
constexpr std::uint16_t kBack = bit(kLb) | bit(kRb);
constexpr std::uint16_t kWide = bit(kLw) | bit(kRw);
constexpr std::uint16_t kTopFront = bit(kLtf) | bit(kRtf);
constexpr std::uint16_t kStereo = bit(kL) | bit(kR);
constexpr std::uint16_t kCentre = bit(kC);

// Region membership per layout; kAll and kTopMask are cut to the layout.
constexpr LayoutSource kSources[kLayoutCount] = {
    {0x1, 0, 2, {kL, kR},
     {kStereo, kStereo, kStereo, kStereo, kStereo, kStereo, kStereo}},
    {0x7, 3, 4, {kL, kR, kC, kLfe},
     {kFront, kFront, kFront, kCentre, kFront, kFront, kFront}},
    {0xF, 7, 6, {kL, kR, kC, kLfe, kLs, kRs},
     {kAll, kAll, kAll, kCentre | kSurround, kFront, kSurround, kFront}},
    {0x1F, 11, 8, {kL, kR, kC, kLfe, kLb, kRb, kLs, kRs},
     {kAll, kAll & ~kBack, kAll & ~kSurround, kCentre | kBack, kFront, kSurround | kBack,
      kFront}},
    {0x40F, 13, 8, {kL, kR, kC, kLfe, kLs, kRs, kLtm, kRtm},
     {kAll, kAll, kAll, kCentre | kSurround | kTopMask, kFront | kTopMask,
      kSurround | kTopMask, kFront}},
    {0xA0F, 14, 10, {kL, kR, kC, kLfe, kLs, kRs, kLtf, kRtf, kLtb, kRtb},
     {kAll, kAll, kAll, kCentre | kSurround | kTopMask, kFront | kTopMask,
      kSurround | kTopMask, kFront | kTopFront}},
    {0x41F, 15, 10, {kL, kR, kC, kLfe, kLb, kRb, kLs, kRs, kLtm, kRtm},
     {kAll, kAll & ~kBack, kAll & ~kSurround, kCentre | kBack | kTopMask, kFront | kTopMask,
      kSurround | kBack | kTopMask, kFront}},
    {0xA1F, 16, 12, {kL, kR, kC, kLfe, kLb, kRb, kLs, kRs, kLtf, kRtf, kLtb, kRtb},
     {kAll, kAll & ~kBack, kAll & ~kSurround, kCentre | kBack | kTopMask, kFront | kTopMask,
      kSurround | kBack | kTopMask, kFront | kTopFront}},
    {0xA9F, 19, 14, {kL, kR, kC, kLfe, kLb, kRb, kLs, kRs, kLtf, kRtf, kLtb, kRtb, kLw, kRw},
     {kAll, kAll & ~kBack, kAll & ~(kSurround | kWide), kCentre | kBack | kTopMask,
      kFront | kTopMask, kSurround | kBack | kTopMask, kFront | kWide | kTopFront}},
    {0xE9F, 20, 16,
     {kL, kR, kC, kLfe, kLb, kRb, kLs, kRs, kLtf, kRtf, kLtb, kRtb, kLtm, kRtm, kLw, kRw},
     {kAll, kAll & ~kBack, kAll & ~(kSurround | kWide), kCentre | kBack | kTopMask,
      kFront | kTopMask, kSurround | kBack | kTopMask, kFront | kWide | kTopFront}},
};

constexpr LayoutRecord build_layout(const LayoutSource& src) {
  LayoutRecord rec{};
  rec.speaker_bitfield = src.bitfield;
  rec.catalogue_index = src.catalogue_index;
  rec.channel_count = src.channel_count;
  const std::uint16_t present = present_speakers(src.bitfield);
  for (int i = 0; i < src.channel_count; ++i)
    rec.channel_speakers[i] = speaker_index(present, src.channel_order[i]);
  for (int r = 0; r < kRegionCount; ++r) rec.regions[r] = build_region(src.bitfield, src.regions[r]);
  return rec;
}

constexpr std::array<LayoutRecord, kLayoutCount> build_layouts() {
  std::array<LayoutRecord, kLayoutCount> t{};
  for (int i = 0; i < kLayoutCount; ++i) t[static_cast<std::size_t>(i)] = build_layout(kSources[i]);
  return t;
}

}  // namespace detail

inline constexpr std::array<LayoutRecord, kLayoutCount> kLayouts = detail::build_layouts();

// Record of a bitfield by exact match, or null for anything else.
constexpr const LayoutRecord* find_layout(std::uint32_t bitfield) {
  for (const LayoutRecord& rec : kLayouts)
    if (rec.speaker_bitfield == bitfield) return &rec;
  return nullptr;
}

}  // namespace vell::speaker_tables

namespace vell::speaker {

// Speaker groups of a bitfield (bits 0..21) spread to the expanded speaker mask.
std::uint64_t expand_speaker_bitfield(std::uint32_t bitfield) noexcept;

// Level in dB (-4.5 .. 0) applied in full to objects at the back or at height.
double layout_attenuation_db(std::uint32_t bitfield) noexcept;

// 1 when the surround pair stands at the back with no back or wide pair, so
// floor depth is doubled to reach it at half depth; else 0.
int floor_y_exponent(std::uint32_t bitfield) noexcept;

}  // namespace vell::speaker
