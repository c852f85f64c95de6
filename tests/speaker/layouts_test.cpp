// Layout table, layout-derived rules and the renderer handle.
//
// The region geometry is rebuilt here from the speaker positions and the
// region membership written out by name, independently of the table code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "speaker/layouts.h"

namespace {

using vell::speaker_tables::kLayouts;
using vell::speaker_tables::LayoutRecord;
using vell::speaker_tables::RegionGeometry;

// Speaker indices and positions inside a region both follow this order: speaker_index counts along
// it and rebuild collects members in it.
const std::vector<std::string> kCanonical = {"L",  "R",  "C",   "LFE", "Ls",  "Rs",  "Lb",  "Rb",
                                             "Lw", "Rw", "Ltf", "Rtf", "Ltm", "Rtm", "Ltb", "Rtb"};

// Coordinates run from 0 to 32767: x left to right, y front to back, z either 0 for the floor or
// 32767 for the top plane.
struct Pos {
  std::uint16_t x, y, z;
};

// LFE has no entry, so at() would throw for it; region_members leaves it out when it expands
// "all".
Pos position_of(const std::string& name, bool has_back) {
  static const std::map<std::string, Pos> fixed = {
      {"L", {0, 0, 0}},           {"R", {32767, 0, 0}},        {"C", {16384, 0, 0}},
      {"Lb", {0, 32767, 0}},      {"Rb", {32767, 32767, 0}},   {"Lw", {0, 5285, 0}},
      {"Rw", {32767, 5285, 0}},   {"Ltf", {7928, 7928, 32767}}, {"Rtf", {24840, 7928, 32767}},
      {"Ltm", {7928, 16384, 32767}}, {"Rtm", {24840, 16384, 32767}},
      {"Ltb", {7928, 24840, 32767}}, {"Rtb", {24840, 24840, 32767}}};
  // With a back pair the surrounds sit half way at 16384; without one they take the back row
  // themselves, as in layout 15.
  const std::uint16_t sy = has_back ? 16384 : 32767;
  if (name == "Ls") return {0, sy, 0};
  if (name == "Rs") return {32767, sy, 0};
  return fixed.at(name);
}

// channel_order lists names in output order, which can differ from index order: in layout 31 Lb Rb
// come before Ls Rs.
struct LayoutSpec {
  std::uint32_t bitfield;
  int channels;
  int catalogue;
  const char* channel_order;
  double attenuation_db;
  int floor_exponent;
  // Parsed by region_members, which inserts names without checking them against the layout, so a
  // row must name only speakers its bitfield has.
  const char* regions[7];
};

// Rows must stay in the order of kLayouts, because RecordsMatchTheLayoutRules pairs the two by
// position.
const LayoutSpec kSpecs[] = {
    {1, 2, 0, "L R", -4.5, 0, {"L R", "L R", "L R", "L R", "L R", "L R", "L R"}},
    {7, 4, 3, "L R C LFE", -4.5, 0,
     {"L R C", "L R C", "L R C", "C", "L R C", "L R C", "L R C"}},
    {15, 6, 7, "L R C LFE Ls Rs", -3.0, 1,
     {"all", "all", "all", "C Ls Rs", "L R C", "Ls Rs", "L R C"}},
    {31, 8, 11, "L R C LFE Lb Rb Ls Rs", -1.5, 0,
     {"all", "all but Lb Rb", "all but Ls Rs", "C Lb Rb", "L R C", "Ls Rs Lb Rb", "L R C"}},
    {1039, 8, 13, "L R C LFE Ls Rs Ltm Rtm", -2.25, 1,
     {"all", "all", "all", "C Ls Rs + tops", "L R C + tops", "Ls Rs + tops", "L R C"}},
    {2575, 10, 14, "L R C LFE Ls Rs Ltf Rtf Ltb Rtb", -1.5, 1,
     {"all", "all", "all", "C Ls Rs + tops", "L R C + tops", "Ls Rs + tops", "L R C Ltf Rtf"}},
    {1055, 10, 15, "L R C LFE Lb Rb Ls Rs Ltm Rtm", -0.75, 0,
     {"all", "all but Lb Rb", "all but Ls Rs", "C Lb Rb + tops", "L R C + tops",
      "Ls Rs Lb Rb + tops", "L R C"}},
    {2591, 12, 16, "L R C LFE Lb Rb Ls Rs Ltf Rtf Ltb Rtb", 0.0, 0,
     {"all", "all but Lb Rb", "all but Ls Rs", "C Lb Rb + tops", "L R C + tops",
      "Ls Rs Lb Rb + tops", "L R C Ltf Rtf"}},
    {2719, 14, 19, "L R C LFE Lb Rb Ls Rs Ltf Rtf Ltb Rtb Lw Rw", 0.0, 0,
     {"all", "all but Lb Rb", "all but Ls Rs Lw Rw", "C Lb Rb + tops", "L R C + tops",
      "Ls Rs Lb Rb + tops", "L R C Lw Rw Ltf Rtf"}},
    {3743, 16, 20, "L R C LFE Lb Rb Ls Rs Ltf Rtf Ltb Rtb Ltm Rtm Lw Rw", 0.0, 0,
     {"all", "all but Lb Rb", "all but Ls Rs Lw Rw", "C Lb Rb + tops", "L R C + tops",
      "Ls Rs Lb Rb + tops", "L R C Lw Rw Ltf Rtf"}},
};

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  return w;
}

// Bits without an entry in the groups add nothing. Example: 2575 is bits 0 to 3, 9 and 11, giving
// L R, C, LFE, Ls Rs, Ltf Rtf and Ltb Rtb, ten speakers.
std::set<std::string> speakers_of(std::uint32_t bitfield) {
  static const std::pair<int, std::vector<std::string>> groups[] = {
      {0, {"L", "R"}},    {1, {"C"}},          {2, {"LFE"}},        {3, {"Ls", "Rs"}},
      {4, {"Lb", "Rb"}},  {7, {"Lw", "Rw"}},   {9, {"Ltf", "Rtf"}}, {10, {"Ltm", "Rtm"}},
      {11, {"Ltb", "Rtb"}}};
  std::set<std::string> s;
  for (const auto& [b, names] : groups)
    if (bitfield & (1u << b)) s.insert(names.begin(), names.end());
  return s;
}

bool is_top(const std::string& n) { return n.size() == 3 && n[1] == 't'; }

// Members of a region description such as "all but Ls Rs" or "C Lb Rb + tops".
std::set<std::string> region_members(const std::string& text, const std::set<std::string>& present) {
  std::set<std::string> m;
  bool removing = false;
  // Words act from left to right on the set built so far, so "all" must come before "but". For
  // layout 31 "all but Lb Rb" gathers seven names, then erases two and leaves L R C Ls Rs.
  for (const std::string& w : words(text)) {
    if (w == "all") {
      for (const auto& n : present)
        if (n != "LFE") m.insert(n);
    } else if (w == "but") {
      removing = true;
    } else if (w == "+") {
      removing = false;
    } else if (w == "tops") {
      for (const auto& n : present)
        if (is_top(n)) m.insert(n);
    } else if (removing) {
      m.erase(w);
    } else {
      m.insert(w);
    }
  }
  return m;
}

// An index is the number of present speakers ahead of the name in kCanonical, LFE included. For
// Ltf in 2575 those are L R C LFE Ls Rs, while the absent Lb Rb Lw Rw do not count, so the result
// is 6.
int speaker_index(const std::string& name, const std::set<std::string>& present) {
  int i = 0;
  for (const auto& n : kCanonical) {
    if (n == name) return i;
    if (present.count(n)) ++i;
  }
  return -1;
}

// Region rebuilt from the rules, in the record layout.
RegionGeometry rebuild(std::uint32_t bitfield, const std::string& text) {
  const std::set<std::string> present = speakers_of(bitfield);
  const bool has_back = present.count("Lb") > 0;
  std::vector<std::string> members;
  for (const auto& n : kCanonical)
    if (region_members(text, present).count(n)) members.push_back(n);

  RegionGeometry r;
  // Unused speaker slots, groups and members must read as zero, since expect_same_region compares
  // them as well.
  std::memset(&r, 0, sizeof r);
  r.speaker_count = static_cast<std::uint8_t>(members.size());
  // p is the position within the region, while the stored index counts across the whole layout.
  // They part where LFE is skipped: in region 0 of layout 15 Ls has position 3 but index 4.
  for (std::size_t p = 0; p < members.size(); ++p) {
    const Pos pos = position_of(members[p], has_back);
    r.speakers[p] = {pos.x, pos.y, pos.z,
                     static_cast<std::uint16_t>(speaker_index(members[p], present))};
  }
  // Groups the members at height z into rows of equal y and returns the number of rows. The map
  // iterates in ascending y, so groups run from front to back; they hold positions in r.speakers,
  // not speaker indices.
  auto rows = [&](std::uint16_t z, vell::speaker_tables::AxisGroup* out) {
    std::map<std::uint16_t, std::vector<std::pair<std::uint16_t, int>>> by_y;
    for (std::size_t p = 0; p < members.size(); ++p)
      if (r.speakers[p].z == z) by_y[r.speakers[p].y].push_back({r.speakers[p].x, int(p)});
    int g = 0;
    for (auto& [y, row] : by_y) {
      // Pairs sort by x first, so a row runs from left to right: L R C at positions 0 1 2 have x
      // of 0, 32767 and 16384 and are stored as 0 2 1.
      std::sort(row.begin(), row.end());
      out[g].count = static_cast<std::uint8_t>(row.size());
      for (std::size_t i = 0; i < row.size(); ++i)
        out[g].members[i] = static_cast<std::uint8_t>(row[i].second);
      ++g;
    }
    return static_cast<std::uint8_t>(g);
  };
  r.floor_group_count = rows(0, r.floor_groups);
  r.top_group_count = rows(32767, r.top_groups);
  // Any top row gives 3; otherwise several floor rows give 2 and a single row gives 1, as for Ls
  // Rs alone in region 5 of layout 15.
  r.dimension = r.top_group_count ? 3 : (r.floor_group_count > 1 ? 2 : 1);
  return r;
}

void expect_same_region(const RegionGeometry& want, const RegionGeometry& got) {
  EXPECT_EQ(want.speaker_count, got.speaker_count);
  EXPECT_EQ(want.dimension, got.dimension);
  EXPECT_EQ(want.floor_group_count, got.floor_group_count);
  EXPECT_EQ(want.top_group_count, got.top_group_count);
  // Slots past speaker_count are compared too, so leftover values behind the last speaker of a
  // table entry fail the test.
  for (int p = 0; p < 15; ++p) {
    SCOPED_TRACE("position " + std::to_string(p));
    EXPECT_EQ(want.speakers[p].x, got.speakers[p].x);
    EXPECT_EQ(want.speakers[p].y, got.speakers[p].y);
    EXPECT_EQ(want.speakers[p].z, got.speakers[p].z);
    EXPECT_EQ(want.speakers[p].index, got.speakers[p].index);
  }
  for (int g = 0; g < 4; ++g) {
    SCOPED_TRACE("group " + std::to_string(g));
    EXPECT_EQ(want.floor_groups[g].count, got.floor_groups[g].count);
    EXPECT_EQ(want.top_groups[g].count, got.top_groups[g].count);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(want.floor_groups[g].members[i], got.floor_groups[g].members[i]);
      EXPECT_EQ(want.top_groups[g].members[i], got.top_groups[g].members[i]);
    }
  }
}

TEST(SpeakerLayouts, RecordsMatchTheLayoutRules) {
  // Fatal on mismatch, because the loop indexes kSpecs with positions of kLayouts and would read
  // past its end if the table were longer.
  ASSERT_EQ(kLayouts.size(), std::size(kSpecs));
  for (std::size_t i = 0; i < kLayouts.size(); ++i) {
    const LayoutSpec& spec = kSpecs[i];
    const LayoutRecord& rec = kLayouts[i];
    SCOPED_TRACE("layout " + std::to_string(spec.bitfield));
    EXPECT_EQ(rec.speaker_bitfield, spec.bitfield);
    EXPECT_EQ(rec.catalogue_index, spec.catalogue);
    EXPECT_EQ(rec.channel_count, spec.channels);
    const auto present = speakers_of(spec.bitfield);
    const auto order = words(spec.channel_order);
    ASSERT_EQ(order.size(), std::size_t(spec.channels));
    for (int c = 0; c < 16; ++c) {
      // Entries past the channel count must be 0, which is also the index of L, so they carry no
      // meaning. In layout 31 channel 4 is Lb and expects 6, while channel 6 is Ls and expects 4.
      const int want = c < spec.channels ? speaker_index(order[c], present) : 0;
      EXPECT_EQ(rec.channel_speakers[c], want) << "channel " << c;
    }
    for (int r = 0; r < 7; ++r) {
      SCOPED_TRACE("region " + std::to_string(r));
      expect_same_region(rebuild(spec.bitfield, spec.regions[r]), rec.regions[r]);
    }
  }
}

// Worked examples written out by hand rather than by the rebuild above.
TEST(SpeakerLayouts, HandWrittenRegionExamples) {
  const RegionGeometry& r0 = kLayouts[8].regions[0];  // 2719
  ASSERT_EQ(kLayouts[8].speaker_bitfield, 2719u);
  ASSERT_EQ(r0.floor_group_count, 4);
  ASSERT_EQ(r0.top_group_count, 2);
  EXPECT_EQ(r0.dimension, 3);
  // Group members are positions, so they go through speakers to reach the index: positions 7 and 8
  // become 8 and 9 for Lw Rw.
  auto row = [&](const vell::speaker_tables::AxisGroup& g) {
    std::vector<int> idx;
    for (int i = 0; i < g.count; ++i) idx.push_back(r0.speakers[g.members[i]].index);
    return idx;
  };
  // Speaker indices in 2719: L0 R1 C2 LFE3 Ls4 Rs5 Lb6 Rb7 Lw8 Rw9 Ltf10 Rtf11 Ltb12 Rtb13.
  EXPECT_EQ(row(r0.floor_groups[0]), (std::vector<int>{0, 2, 1}));
  EXPECT_EQ(row(r0.floor_groups[1]), (std::vector<int>{8, 9}));
  EXPECT_EQ(row(r0.floor_groups[2]), (std::vector<int>{4, 5}));
  EXPECT_EQ(row(r0.floor_groups[3]), (std::vector<int>{6, 7}));
  EXPECT_EQ(row(r0.top_groups[0]), (std::vector<int>{10, 11}));
  EXPECT_EQ(row(r0.top_groups[1]), (std::vector<int>{12, 13}));
  EXPECT_EQ(r0.speakers[r0.floor_groups[1].members[0]].y, 5285);
  EXPECT_EQ(r0.speakers[r0.floor_groups[2].members[0]].y, 16384);

  const RegionGeometry& r5 = kLayouts[2].regions[5];  // 15, Ls Rs
  EXPECT_EQ(r5.speaker_count, 2);
  EXPECT_EQ(r5.dimension, 1);
  EXPECT_EQ(r5.floor_group_count, 1);
  EXPECT_EQ(r5.speakers[0].index, 4);
  EXPECT_EQ(r5.speakers[1].index, 5);
  EXPECT_EQ(r5.speakers[0].y, 32767);

  // Speaker indices named in the layout description.
  const RegionGeometry& a = kLayouts[5].regions[0];  // 2575
  EXPECT_EQ(a.speakers[3].index, 4);   // Ls
  EXPECT_EQ(a.speakers[5].index, 6);   // Ltf
  EXPECT_EQ(a.speakers[8].index, 9);   // Rtb
  const RegionGeometry& b = kLayouts[9].regions[0];  // 3743
  EXPECT_EQ(b.speakers[7].index, 8);    // Lw
  EXPECT_EQ(b.speakers[11].index, 12);  // Ltm
  EXPECT_EQ(b.speakers[14].index, 15);  // Rtb
}

TEST(SpeakerLayouts, ChannelCountAndCreateForListedAndUnlistedBitfields) {
  struct Case {
    std::uint32_t bitfield;
    int channels;
  };
  // The unlisted values include near misses: 0x3F adds a bit to 31, 0x1E drops bit 0 from it and
  // 0x80000001 sets a high bit on layout 1. A lookup that ignored such bits would fail here.
  const Case cases[] = {{1, 2},         {7, 4},          {15, 6},       {31, 8},
                        {1039, 8},      {2575, 10},      {1055, 10},    {2591, 12},
                        {2719, 14},     {3743, 16},      {0, 0},        {3, 0},
                        {0x3F, 0},      {0xFFFFFFFF, 0}, {0x1E, 0},     {0x6, 0},
                        {0xE9F | 0x1000, 0}, {0x1F | 0x20, 0}, {0xE9E, 0}, {0x80000001u, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bitfield);
    EXPECT_EQ(vell_speaker_layout_channel_count(c.bitfield), c.channels);
    vell_speaker_renderer* h = vell_speaker_renderer_create(c.bitfield);
    EXPECT_EQ(h != nullptr, c.channels != 0);
    if (h != nullptr) {
      const auto* r = reinterpret_cast<const vell::speaker::Renderer*>(h);
      EXPECT_EQ(r->layout.channel_count, c.channels);
      EXPECT_STREQ(vell_speaker_renderer_last_error(h), "");
    }
    // Also runs for the unlisted bitfields, where h is null, so destroy has to accept null.
    vell_speaker_renderer_destroy(h);
  }
}

// The levels are multiples of 0.75 and exact in binary, so doubles can be compared with EXPECT_EQ.
// From layout 7 to 15 the pair Ls Rs lifts the level from -4.5 to -3.0, or 0.75 per speaker, which
// agrees with -3.75 for the lone speaker of 0x20.
TEST(SpeakerLayouts, AttenuationAndFloorExponent) {
  for (const LayoutSpec& spec : kSpecs) {
    SCOPED_TRACE(spec.bitfield);
    EXPECT_EQ(vell::speaker::layout_attenuation_db(spec.bitfield), spec.attenuation_db);
    // Among the listed layouts the exponent is 1 where Ls Rs are present without Lb Rb. It doubles
    // the floor depth of an object, so that y = 0.5 already reaches surrounds placed at the back
    // row.
    EXPECT_EQ(vell::speaker::floor_y_exponent(spec.bitfield), spec.floor_exponent);
    speaker_test::Handle h(spec.bitfield);
    EXPECT_EQ(h.state().attenuation_db, spec.attenuation_db);
    EXPECT_EQ(h.state().floor_exponent, spec.floor_exponent);
  }
  // Group 5 alone: one surround speaker, counted once, and a surround-only floor.
  EXPECT_EQ(vell::speaker::layout_attenuation_db(0x20), -3.75);
  EXPECT_EQ(vell::speaker::floor_y_exponent(0x20), 1);
  // Everything set saturates both terms.
  EXPECT_EQ(vell::speaker::layout_attenuation_db(0x3FFFFF), 0.0);
  EXPECT_EQ(vell::speaker::floor_y_exponent(0x3FFFFF), 0);
}

TEST(SpeakerLayouts, ExpandedMask) {
  using vell::speaker::expand_speaker_bitfield;
  EXPECT_EQ(expand_speaker_bitfield(0), 0u);
  EXPECT_EQ(expand_speaker_bitfield(0xFFC00000u), 0u);  // bits 22..31 ignored
  // Every group together covers mask bits 0..37 except bit 32.
  EXPECT_EQ(expand_speaker_bitfield(0xFFFFFFFFu), 0x3EFFFFFFFFull);
  // Layout 3743 sets mask bits 0 to 7, 11, 12 and 15 to 20, which makes 16 bits for its 16
  // speakers.
  EXPECT_EQ(expand_speaker_bitfield(0xE9F), 0x1F98FFull);
  EXPECT_EQ(expand_speaker_bitfield(1u << 17), 0x80000000ull);
  EXPECT_EQ(expand_speaker_bitfield(1u << 21), 0x2000000000ull);
  // One bitfield bit can stand for two mask bits: bit 18 becomes bits 33 and 34, just past the gap
  // at 32, so the result needs 64 bits.
  EXPECT_EQ(expand_speaker_bitfield(1u << 18), 0x600000000ull);
}

TEST(SpeakerLayouts, NullHandleAndFreshHandle) {
  EXPECT_EQ(vell_speaker_renderer_reset(nullptr), -1);
  EXPECT_STREQ(vell_speaker_renderer_last_error(nullptr), "speaker renderer handle is null");
  vell_speaker_renderer_destroy(nullptr);
  float pcm[16 * 32] = {};
  double out[2 * 32];
  EXPECT_EQ(vell_speaker_renderer_process(nullptr, pcm, 32, 0, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, out),
            -1);

  speaker_test::Handle h(3743);
  const auto& r = h.state();
  EXPECT_STREQ(vell_speaker_renderer_last_error(h.h), "");
  // speaker_channel inverts channel_speakers: in 3743 channel 4 carries Lb, speaker 6, so
  // speaker_channel[6] is 4. Looping over all 16 entries needs this 16-channel layout; in a
  // smaller one the zero padding would lead back to channel 0.
  for (int c = 0; c < 16; ++c) EXPECT_EQ(r.speaker_channel[r.layout.channel_speakers[c]], c);
}

}  // namespace
