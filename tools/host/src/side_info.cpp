#include "vellmix_host/side_info.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vell::host {

namespace {

using nlohmann::json;

struct Fault {
  std::string text;
};
[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw Fault{path + ": " + what};
}

constexpr int kCounts[] = {1, 3, 5, 7, 9, 12, 15, 23};

bool valid_count(int n) {
  for (int c : kCounts)
    if (c == n) return true;
  return false;
}

void known(const json& j, const std::string& path, std::initializer_list<const char*> keys) {
  if (!j.is_object()) fail(path, "must be an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool ok = false;
    for (const char* k : keys) ok = ok || it.key() == k;
    if (!ok) fail(path.empty() ? it.key() : path + "." + it.key(), "unknown key");
  }
}

const json& need(const json& j, const std::string& path, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) fail(path.empty() ? key : path + "." + key, "missing");
  return *it;
}

int whole(const json& j, const std::string& path, int lo, int hi) {
  if (!j.is_number_integer() && !j.is_number_unsigned()) fail(path, "must be a whole number");
  const int64_t v = j.get<int64_t>();
  if (v < lo || v > hi)
    fail(path, "must be between " + std::to_string(lo) + " and " + std::to_string(hi));
  return static_cast<int>(v);
}

double finite(const json& j, const std::string& path) {
  if (!j.is_number()) fail(path, "must be a number");
  const double v = j.get<double>();
  if (!std::isfinite(v)) fail(path, "must be finite");
  return v;
}

void parse(const json& root, SideInfo* out) {
  known(root, "", {"format", "version", "sample_rate", "frame_length", "length", "objects",
                   "dc_filter", "frames"});
  const json& fmt = need(root, "", "format");
  if (!fmt.is_string() || fmt.get<std::string>() != "vellmix side information")
    fail("format", "must be \"vellmix side information\"");
  whole(need(root, "", "version"), "version", kSideInfoVersion, kSideInfoVersion);
  out->sample_rate = finite(need(root, "", "sample_rate"), "sample_rate");
  if (out->sample_rate != 48000.0) fail("sample_rate", "must be 48000");
  whole(need(root, "", "frame_length"), "frame_length", 1536, 1536);
  const json& len = need(root, "", "length");
  if (!len.is_number_unsigned() && !(len.is_number_integer() && len.get<int64_t>() >= 0))
    fail("length", "must be a whole number of frames");
  out->length = len.get<std::uint64_t>();
  const json& names = need(root, "", "objects");
  if (!names.is_array() || names.empty() || names.size() > 15)
    fail("objects", "must be an array of 1 to 15 object names");
  out->objects.clear();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!names[i].is_string()) fail("objects[" + std::to_string(i) + "]", "must be a string");
    out->objects.push_back(names[i].get<std::string>());
  }
  const std::size_t n = out->objects.size();
  if (auto it = root.find("dc_filter"); it != root.end()) {
    if (!it->is_boolean()) fail("dc_filter", "must be true or false");
    out->dc_filter = it->get<bool>();
  }
  const json& frames = need(root, "", "frames");
  if (!frames.is_array()) fail("frames", "must be an array");
  if (frames.size() < side_info_frames_for(out->length))
    fail("frames", std::to_string(frames.size()) + " frames, but length " +
                       std::to_string(out->length) + " needs " +
                       std::to_string(side_info_frames_for(out->length)));
  out->frames.assign(frames.size(), DecoderSideInfo{});
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const std::string fp = "frames[" + std::to_string(f) + "]";
    known(frames[f], fp, {"objects", "clipgain", "phase_new", "output_scale"});
    DecoderSideInfo& d = out->frames[f];
    if (auto it = frames[f].find("clipgain"); it != frames[f].end())
      d.clipgain = finite(*it, fp + ".clipgain");
    if (auto it = frames[f].find("phase_new"); it != frames[f].end())
      d.phase_new = static_cast<float>(finite(*it, fp + ".phase_new"));
    if (auto it = frames[f].find("output_scale"); it != frames[f].end())
      d.output_scale = static_cast<float>(finite(*it, fp + ".output_scale"));
    const json& objs = need(frames[f], fp, "objects");
    if (!objs.is_array() || objs.size() != n)
      fail(fp + ".objects", "must be an array of " + std::to_string(n) + " objects");
    d.object_mask = 0;
    for (std::size_t o = 0; o < n; ++o) {
      const std::string op = fp + ".objects[" + std::to_string(o) + "]";
      const json& j = objs[o];
      if (j.is_null()) continue;  // not decoded in this frame
      known(j, op, {"bands", "points", "slope", "offsets", "matrix"});
      const int bands = whole(need(j, op, "bands"), op + ".bands", 1, 23);
      if (!valid_count(bands)) fail(op + ".bands", "must be 1, 3, 5, 7, 9, 12, 15 or 23");
      const int points = whole(need(j, op, "points"), op + ".points", 1, 2);
      const int slope = whole(need(j, op, "slope"), op + ".slope", 0, 1);
      d.parameter_bands[o] = static_cast<std::uint8_t>(bands);
      d.n_dpoints[o] = static_cast<std::uint8_t>(points);
      d.slope_idx[o] = static_cast<std::uint8_t>(slope);
      d.dpoint_offsets[2 * o] = 0;
      d.dpoint_offsets[2 * o + 1] = 0;
      if (auto it = j.find("offsets"); it != j.end()) {
        if (!it->is_array() || it->size() != static_cast<std::size_t>(points))
          fail(op + ".offsets", "must hold one slot per data point");
        for (int p = 0; p < points; ++p)
          d.dpoint_offsets[2 * o + static_cast<std::size_t>(p)] = static_cast<std::uint8_t>(
              whole((*it)[static_cast<std::size_t>(p)],
                    op + ".offsets[" + std::to_string(p) + "]", 0, 255));
      }
      const json& m = need(j, op, "matrix");
      if (!m.is_array() || m.size() != static_cast<std::size_t>(points))
        fail(op + ".matrix", "must hold one matrix per data point");
      for (int p = 0; p < points; ++p) {
        const json& mp = m[static_cast<std::size_t>(p)];
        const std::string pp = op + ".matrix[" + std::to_string(p) + "]";
        if (!mp.is_array() || mp.size() != 5) fail(pp, "must hold 5 core channels");
        for (int c = 0; c < 5; ++c) {
          const json& row = mp[static_cast<std::size_t>(c)];
          const std::string cp = pp + "[" + std::to_string(c) + "]";
          if (!row.is_array() || row.size() != static_cast<std::size_t>(bands))
            fail(cp, "must hold " + std::to_string(bands) + " parameter bands");
          for (int b = 0; b < bands; ++b)
            d.matrix[((o * 2 + static_cast<std::size_t>(p)) * 5 + static_cast<std::size_t>(c)) *
                         23 + static_cast<std::size_t>(b)] =
                finite(row[static_cast<std::size_t>(b)], cp + "[" + std::to_string(b) + "]");
        }
      }
      d.object_mask |= 1u << o;
    }
  }
}

}  // namespace

std::uint64_t side_info_frames_for(std::uint64_t length) {
  return (length + DecoderStream::kEngineDelay + DecoderStream::kFrame - 1) / DecoderStream::kFrame;
}

bool read_side_info(const std::string& path, SideInfo* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = path + ": cannot read";
    return false;
  }
  json root;
  try {
    root = json::parse(in);
  } catch (const json::exception& e) {
    if (error != nullptr) *error = path + ": not valid JSON (" + e.what() + ")";
    return false;
  }
  try {
    SideInfo info;
    parse(root, &info);
    *out = std::move(info);
    return true;
  } catch (const Fault& f) {
    if (error != nullptr) *error = path + ": " + f.text;
    return false;
  }
}

bool write_side_info(const std::string& path, const SideInfo& info, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    if (error != nullptr) *error = path + ": cannot create";
    return false;
  }
  json head = {{"format", "vellmix side information"},
               {"version", kSideInfoVersion},
               {"sample_rate", 48000},
               {"frame_length", 1536},
               {"length", info.length},
               {"objects", info.objects},
               {"dc_filter", info.dc_filter}};
  std::string text = head.dump();
  text.pop_back();  // the closing brace: frames follow, one per line
  out << text << ",\n\"frames\": [\n";
  const std::size_t n = info.objects.size();
  for (std::size_t f = 0; f < info.frames.size(); ++f) {
    const DecoderSideInfo& d = info.frames[f];
    json objs = json::array();
    for (std::size_t o = 0; o < n; ++o) {
      if ((d.object_mask & (1u << o)) == 0) {
        objs.push_back(nullptr);
        continue;
      }
      const int bands = d.parameter_bands[o], points = d.n_dpoints[o];
      json m = json::array();
      for (int p = 0; p < points; ++p) {
        json mp = json::array();
        for (int c = 0; c < 5; ++c) {
          json row = json::array();
          for (int b = 0; b < bands; ++b)
            row.push_back(d.matrix[((o * 2 + static_cast<std::size_t>(p)) * 5 +
                                    static_cast<std::size_t>(c)) * 23 + static_cast<std::size_t>(b)]);
          mp.push_back(std::move(row));
        }
        m.push_back(std::move(mp));
      }
      json offs = json::array();
      for (int p = 0; p < points; ++p) offs.push_back(d.dpoint_offsets[2 * o + static_cast<std::size_t>(p)]);
      objs.push_back({{"bands", bands}, {"points", points}, {"slope", d.slope_idx[o]},
                      {"offsets", offs}, {"matrix", m}});
    }
    json frame = {{"objects", objs}};
    if (d.clipgain != 1.0) frame["clipgain"] = d.clipgain;
    if (d.phase_new != 0.0625f) frame["phase_new"] = d.phase_new;
    if (d.output_scale != 1.0f) frame["output_scale"] = d.output_scale;
    out << frame.dump() << (f + 1 < info.frames.size() ? ",\n" : "\n");
  }
  out << "]}\n";
  out.flush();
  if (!out) {
    if (error != nullptr) *error = path + ": write failed";
    return false;
  }
  return true;
}

}  // namespace vell::host
