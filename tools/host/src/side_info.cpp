/*
 * Converts per-frame decoder side information between line-based JSON text and DecoderSideInfo
 * structs: the first line is a header object, each later line one frame. Checks deep in the
 * parsing throw a Fault that names the JSON path, and guarded turns it into a one-line message and
 * a false return. parse_side_info takes a whole text at once, while SideInfoReader pulls one
 * bounded line at a time from a file; both go through the same two line parsers. SideInfoWriter is
 * the counterpart: open writes the header, write adds frames, and close succeeds only if the
 * announced number was written. The header comes first because its object count is needed to read
 * or write a frame.
 */
#include "vellmix_host/side_info.h"

#include <cmath>
#include <initializer_list>
#include <new>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "one_line.h"

namespace vell::host {

namespace {

using nlohmann::json;

// Shared by the header check and the header writer, so what is written is accepted again. Changing
// it makes existing files fail the format check.
constexpr const char* kFormat = "vellmix side information";

// Carries a message from the checks up to guarded. It does not derive from std::exception, so a
// handler for that type would miss it.
struct Fault {
  std::string text;
};
[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw Fault{path + ": " + what};
}

// "objects[2]" and "bands" give "objects[2].bands"; an empty path stands for the top level and
// gives the bare key.
std::string join(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

// The largest count equals the row stride of 23 in the matrix index of parse_frame and
// side_info_frame_line. A larger count would run into the next row unless the stride grew with it.
constexpr int kCounts[] = {1, 3, 5, 7, 9, 12, 15, 23};

bool valid_count(std::int64_t n) {
  for (int c : kCounts)
    if (c == n) return true;
  return false;
}

// Refuses keys outside the list, so a misspelt optional key is reported rather than silently
// ignored. It also settles that j is an object, so a failed lookup afterwards means a missing key
// and not a wrong type.
void known(const json& j, const std::string& path, std::initializer_list<const char*> keys) {
  if (!j.is_object()) fail(path.empty() ? "(top level)" : path, "must be an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool ok = false;
    for (const char* k : keys) ok = ok || it.key() == k;
    if (!ok) fail(join(path, it.key()), "unknown key");
  }
}

// The reference points into j and lives only as long as the parsed document, which the callers
// keep for the whole parse.
const json& need(const json& j, const std::string& path, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) fail(join(path, key), "missing");
  return *it;
}

// Takes only numbers the JSON library stored as integers: 1536 passes, 1536.0 is refused. Both
// bounds are inclusive.
std::int64_t whole(const json& j, const std::string& path, std::int64_t lo, std::int64_t hi) {
  if (!j.is_number_integer() && !j.is_number_unsigned()) fail(path, "must be a whole number");
  // Values above INT64_MAX have to be refused while still unsigned; the signed conversion below
  // would turn them negative.
  if (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    fail(path, "must be between " + std::to_string(lo) + " and " + std::to_string(hi));
  const std::int64_t v = j.get<std::int64_t>();
  if (v < lo || v > hi)
    fail(path, "must be between " + std::to_string(lo) + " and " + std::to_string(hi));
  return v;
}

double finite(const json& j, const std::string& path) {
  if (!j.is_number()) fail(path, "must be a number");
  const double v = j.get<double>();
  if (!std::isfinite(v)) fail(path, "must be finite");
  return v;
}

// Finite and within float range (the engine takes these as float).
float finite_float(const json& j, const std::string& path) {
  const double v = finite(j, path);
  // The limit lies just under the largest float, about 3.4028e38, so the cast below cannot
  // overflow.
  if (std::fabs(v) > 3.4e38) fail(path, "must be within the range of a float");
  return static_cast<float>(v);
}

json parse_json(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    // The callers pass a single line, so the byte position in the text serves as a column. Other
    // library exceptions pass on to guarded.
    throw Fault{"not valid JSON at column " + std::to_string(e.byte)};
  }
}

// Fills out field by field and so leaves it half written when a check throws. The caller passes a
// local and moves it on only after success.
void parse_header(const json& root, SideInfoHeader* out) {
  known(root, "", {"format", "version", "sample_rate", "frame_length", "length", "frames",
                   "objects", "dc_filter"});
  const json& fmt = need(root, "", "format");
  if (!fmt.is_string() || fmt.get<std::string>() != kFormat)
    fail("format", std::string("must be \"") + kFormat + "\"");
  // Equal bounds make whole an equality test, here and for frame_length; the returned value is not
  // needed.
  whole(need(root, "", "version"), "version", kSideInfoVersion, kSideInfoVersion);
  // Read as a floating-point number, so both 48000 and 48000.0 pass, unlike the integer fields
  // around it.
  out->sample_rate = finite(need(root, "", "sample_rate"), "sample_rate");
  if (out->sample_rate != 48000.0) fail("sample_rate", "must be 48000");
  whole(need(root, "", "frame_length"), "frame_length", 1536, 1536);
  // A length beyond 2^53 frames (6000 years) is surely a fault.
  constexpr std::int64_t kMaxLength = std::int64_t{1} << 53;
  out->length = static_cast<std::uint64_t>(whole(need(root, "", "length"), "length", 0, kMaxLength));
  out->frames = static_cast<std::uint64_t>(whole(need(root, "", "frames"), "frames", 0, kMaxLength));
  const std::uint64_t needed = side_info_frames_for(out->length);
  // Only too few frames are refused. A header may announce more than the length needs, and the
  // readers then hold the file to the announced number.
  if (out->frames < needed)
    fail("frames", std::to_string(out->frames) + " frames, but length " +
                       std::to_string(out->length) + " needs " + std::to_string(needed));
  const json& names = need(root, "", "objects");
  if (!names.is_array() || names.empty() || names.size() > 15)
    fail("objects", "must be an array of 1 to 15 object names");
  out->objects.clear();
  // The position of a name is the object's index in each frame. Names are not compared, so
  // duplicates and empty names pass.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!names[i].is_string()) fail("objects[" + std::to_string(i) + "]", "must be a string");
    out->objects.push_back(names[i].get<std::string>());
  }
  out->dc_filter = false;
  if (auto it = root.find("dc_filter"); it != root.end()) {
    if (!it->is_boolean()) fail("dc_filter", "must be true or false");
    out->dc_filter = it->get<bool>();
  }
}

// Works on a local copy and assigns it at the end, so a throw leaves out as it was. n has to be
// the header's object count.
void parse_frame(const json& frame, std::size_t n, DecoderSideInfo* out) {
  known(frame, "", {"objects", "clipgain", "phase_new", "output_scale"});
  // Absent optional keys keep the struct's defaults. The writer omits clipgain 1.0, phase_new
  // 0.0625 and output_scale 1.0, so a round trip depends on the defaults being those values.
  DecoderSideInfo d;
  if (auto it = frame.find("clipgain"); it != frame.end()) d.clipgain = finite(*it, "clipgain");
  if (auto it = frame.find("phase_new"); it != frame.end())
    d.phase_new = finite_float(*it, "phase_new");
  if (auto it = frame.find("output_scale"); it != frame.end())
    d.output_scale = finite_float(*it, "output_scale");
  const json& objs = need(frame, "", "objects");
  if (!objs.is_array() || objs.size() != n)
    fail("objects", "must be an array of " + std::to_string(n) + " objects (null: not decoded)");
  d.object_mask = 0;
  for (std::size_t o = 0; o < n; ++o) {
    const std::string op = "objects[" + std::to_string(o) + "]";
    const json& j = objs[o];
    if (j.is_null()) continue;  // not decoded in this frame
    known(j, op, {"bands", "points", "slope", "offsets", "matrix"});
    // The range check makes the later cast to eight bits lossless; valid_count then refuses the
    // gaps, such as 4 or 22.
    const std::int64_t bands = whole(need(j, op, "bands"), op + ".bands", 1, 23);
    if (!valid_count(bands)) fail(op + ".bands", "must be 1, 3, 5, 7, 9, 12, 15 or 23");
    const std::int64_t points = whole(need(j, op, "points"), op + ".points", 1, 2);
    const std::int64_t slope = whole(need(j, op, "slope"), op + ".slope", 0, 1);
    d.parameter_bands[o] = static_cast<std::uint8_t>(bands);
    d.n_dpoints[o] = static_cast<std::uint8_t>(points);
    d.slope_idx[o] = static_cast<std::uint8_t>(slope);
    // Each object owns two offset slots, so object 3 has slots 6 and 7. Both are zeroed because
    // the offsets key is optional and one data point fills only the first.
    d.dpoint_offsets[2 * o] = 0;
    d.dpoint_offsets[2 * o + 1] = 0;
    const auto np = static_cast<std::size_t>(points), nb = static_cast<std::size_t>(bands);
    if (auto it = j.find("offsets"); it != j.end()) {
      if (!it->is_array() || it->size() != np)
        fail(op + ".offsets", "must hold one slot per data point");
      for (std::size_t p = 0; p < np; ++p)
        d.dpoint_offsets[2 * o + p] = static_cast<std::uint8_t>(
            whole((*it)[p], op + ".offsets[" + std::to_string(p) + "]", 0, 255));
    }
    const json& m = need(j, op, "matrix");
    if (!m.is_array() || m.size() != np)
      fail(op + ".matrix", "must hold one matrix per data point");
    for (std::size_t p = 0; p < np; ++p) {
      const json& mp = m[p];
      const std::string pp = op + ".matrix[" + std::to_string(p) + "]";
      if (!mp.is_array() || mp.size() != 5) fail(pp, "must hold 5 core channels");
      for (std::size_t c = 0; c < 5; ++c) {
        const json& row = mp[c];
        const std::string cp = pp + "[" + std::to_string(c) + "]";
        if (!row.is_array() || row.size() != nb)
          fail(cp, "must hold " + std::to_string(bands) + " parameter bands");
        // The flat matrix keeps a stride of 23 bands, 5 channels and 2 points even when fewer are
        // used. Object 2, point 1, channel 3, band 4 lands at ((2 * 2 + 1) * 5 + 3) * 23 + 4 =
        // 648.
        for (std::size_t b = 0; b < nb; ++b)
          d.matrix[((o * 2 + p) * 5 + c) * 23 + b] =
              finite(row[b], cp + "[" + std::to_string(b) + "]");
      }
    }
    // Set last, after all checks on this object; a null entry leaves its bit clear.
    d.object_mask |= 1u << o;
  }
  *out = d;
}

// Runs f and reports the failures listed here as false; other exceptions pass through. error may
// be null.
template <class F>
bool guarded(std::string* error, F&& f) {
  try {
    f();
    return true;
  } catch (Fault& fault) {
    // The text can quote keys from the input, hence one_line. The catch is by non-const reference
    // so the text can be moved out.
    if (error != nullptr) *error = one_line(std::move(fault.text));
  } catch (const json::exception& e) {
    // A literal such as 1e999 ends up here: the library reports a number too large for a double as
    // out_of_range, not as parse_error.
    if (error != nullptr) *error = one_line(std::string("malformed: ") + e.what());
  } catch (const std::bad_alloc&) {
    if (error != nullptr) *error = "out of memory";
  }
  return false;
}

}  // namespace

// Adding kFrame - 1 rounds the division up: if length plus delay is exactly kFrame the result is
// 1, and one sample more gives 2.
std::uint64_t side_info_frames_for(std::uint64_t length) {
  return (length + DecoderStream::kEngineDelay + DecoderStream::kFrame - 1) / DecoderStream::kFrame;
}

bool parse_side_info_header(const std::string& line, SideInfoHeader* out, std::string* error) {
  return guarded(error, [&] {
    SideInfoHeader h;
    parse_header(parse_json(line), &h);
    *out = std::move(h);
  });
}

bool parse_side_info_frame(const std::string& line, std::size_t objects, DecoderSideInfo* out,
                           std::string* error) {
  return guarded(error, [&] {
    // The count comes from the caller and not necessarily from a checked header. It has to be
    // tested before it indexes the per-object arrays.
    if (objects == 0 || objects > 15) throw Fault{"objects: 1 to 15 objects, not " +
                                                  std::to_string(objects)};
    parse_frame(parse_json(line), objects, out);
  });
}

// The try around the whole body also covers the stream, the strings and the growing frame list,
// which guarded does not see. out changes only when the entire text is good.
bool parse_side_info(const std::string& text, SideInfo* out, std::string* error) try {
  std::istringstream in(text);
  std::string line;
  std::uint64_t number = 0;
  // Captures number by reference, so the prefix names the line current at the time of the call. It
  // returns false so that callers can return its result directly.
  auto at = [&](const std::string& e) {
    if (error != nullptr) *error = "line " + std::to_string(number) + ": " + e;
    return false;
  };
  SideInfo info;
  std::string e;
  ++number;
  if (!std::getline(in, line)) return at("no header");
  if (!parse_side_info_header(line, &info.header, &e)) return at(e);
  while (std::getline(in, line)) {
    ++number;
    // One blank line at the very end is let through. With two, the first is followed by another
    // newline, so it is treated as a frame and refused.
    if (line.empty() && in.peek() == std::char_traits<char>::eof()) break;
    if (info.frames.size() >= info.header.frames) return at("more frames than the header's frames");
    DecoderSideInfo d;
    if (!parse_side_info_frame(line, info.header.objects.size(), &d, &e)) return at(e);
    // Nothing is reserved from header.frames, which may be as large as 2^53; the list grows only
    // with lines really read.
    info.frames.push_back(d);
  }
  if (info.frames.size() < info.header.frames)
    return at("ends after " + std::to_string(info.frames.size()) + " of " +
              std::to_string(info.header.frames) + " frames");
  *out = std::move(info);
  return true;
} catch (const std::bad_alloc&) {
  if (error != nullptr) *error = "out of memory";
  return false;
}

// ------------------------------------------------------------------ reader

bool SideInfoReader::line(std::string* text, std::string* error) {
  // A plain end of file returns false and leaves error alone. Callers tell it from a failure by
  // error being empty, so error has to be empty on entry.
  ++line_;
  // Bounded, so a broken file without newlines is refused, not swallowed.
  buffer_.resize(kSideInfoMaxLine + 1);  // and the terminating zero
  const auto size = static_cast<std::streamsize>(buffer_.size());
  in_.getline(buffer_.data(), size);
  // For "{}" with its newline gcount is 3 and two characters are kept; without a newline at the
  // end of the file it is 2 and both are kept.
  const std::streamsize got = in_.gcount();
  if (in_.bad()) {
    *error = path_ + ": read error";
    return false;
  }
  // getline fails both when nothing is left and when the buffer fills before a newline. A full
  // buffer without end of file is the overlong line.
  if (in_.fail()) {
    if (!in_.eof() && got == size - 1)
      *error = path_ + ": line " + std::to_string(line_) + ": longer than " +
               std::to_string(kSideInfoMaxLine) + " bytes";
    return false;
  }
  // gcount counts the newline when there was one.
  text->assign(buffer_.data(), static_cast<std::size_t>(in_.eof() ? got : got - 1));
  return true;
}

// On success header_ is set and the stream stands at the first frame line, ready for next.
bool SideInfoReader::open(const std::string& path, std::string* error) try {
  path_ = path;
  line_ = read_ = 0;
  in_.open(path, std::ios::binary);
  if (!in_) {
    *error = path + ": cannot read";
    return false;
  }
  std::string text, e;
  if (!line(&text, error)) {
    if (error->empty()) *error = path + ": empty, no header line";
    return false;
  }
  if (!parse_side_info_header(text, &header_, &e)) {
    *error = path + ": line 1: " + e;
    return false;
  }
  return true;
} catch (const std::bad_alloc&) {
  *error = path + ": out of memory";
  return false;
}

// False with an empty error is the regular end; false with a message is a failure. error must not
// be null.
bool SideInfoReader::next(DecoderSideInfo* out, std::string* error) try {
  error->clear();
  std::string text, e;
  bool got = line(&text, error);
  if (!error->empty()) return false;
  // A blank last line ends the file, as in parse_side_info.
  if (got && text.empty() && in_.peek() == std::char_traits<char>::eof()) got = false;
  // Tested before the missing line: once the announced frames are read, end of file is the regular
  // finish and a further line is an error.
  if (read_ >= header_.frames) {
    if (got) *error = path_ + ": line " + std::to_string(line_) + ": more frames than the header's frames";
    return false;
  }
  if (!got) {
    *error = path_ + ": ends after " + std::to_string(read_) + " of " +
             std::to_string(header_.frames) + " frames";
    return false;
  }
  if (!parse_side_info_frame(text, header_.objects.size(), out, &e)) {
    *error = path_ + ": line " + std::to_string(line_) + ": " + e;
    return false;
  }
  ++read_;
  return true;
} catch (const std::bad_alloc&) {
  *error = path_ + ": out of memory";
  return false;
}

// ------------------------------------------------------------------ writer

std::string side_info_header_line(const SideInfoHeader& h) {
  // Key order as documented: format first, so `head -1` says what it is.
  std::string text = "{\"format\":\"" + std::string(kFormat) + "\",\"version\":" +
                     std::to_string(kSideInfoVersion) + ",\"sample_rate\":48000," +
                     "\"frame_length\":1536,\"length\":" + std::to_string(h.length) +
                     ",\"frames\":" + std::to_string(h.frames) + ",\"objects\":" +
                     json(h.objects).dump() + ",\"dc_filter\":" + (h.dc_filter ? "true" : "false") +
                     "}";
  // Only the names pass through the JSON library, which quotes and escapes them and throws if one
  // is not valid UTF-8. The library's default object type would sort the keys.
  return text;
}

// Writes an entry for each of the n objects, null where the mask bit is clear, because parse_frame
// insists on exactly n entries.
std::string side_info_frame_line(const DecoderSideInfo& d, std::size_t n) {
  json objs = json::array();
  for (std::size_t o = 0; o < n; ++o) {
    if ((d.object_mask & (1u << o)) == 0) {
      objs.push_back(nullptr);
      continue;
    }
    const std::size_t bands = d.parameter_bands[o], points = d.n_dpoints[o];
    json m = json::array();
    for (std::size_t p = 0; p < points; ++p) {
      json mp = json::array();
      for (std::size_t c = 0; c < 5; ++c) {
        json row = json::array();
        // Must use the same index as parse_frame. Only the first bands entries of the 23-wide row
        // are written.
        for (std::size_t b = 0; b < bands; ++b) row.push_back(d.matrix[((o * 2 + p) * 5 + c) * 23 + b]);
        mp.push_back(std::move(row));
      }
      m.push_back(std::move(mp));
    }
    json offs = json::array();
    for (std::size_t p = 0; p < points; ++p) offs.push_back(d.dpoint_offsets[2 * o + p]);
    json obj = json::object();
    obj["bands"] = bands;
    obj["points"] = points;
    obj["slope"] = d.slope_idx[o];
    obj["offsets"] = std::move(offs);
    obj["matrix"] = std::move(m);
    objs.push_back(std::move(obj));
  }
  json frame = json::object();
  frame["objects"] = std::move(objs);
  // Exact comparison is enough, since 1.0 and 0.0625 have exact binary forms. Leaving a value out
  // relies on the reader's default being the same.
  if (d.clipgain != 1.0) frame["clipgain"] = d.clipgain;
  if (d.phase_new != 0.0625f) frame["phase_new"] = d.phase_new;
  if (d.output_scale != 1.0f) frame["output_scale"] = d.output_scale;
  return frame.dump();
}

bool SideInfoWriter::open(const std::string& path, const SideInfoHeader& header,
                          std::string* error) {
  path_ = path;
  header_ = header;
  written_ = 0;
  out_.open(path, std::ios::binary | std::ios::trunc);
  if (!out_) {
    *error = path + ": cannot create";
    return false;
  }
  out_ << side_info_header_line(header) << '\n';
  if (!out_) {
    *error = path + ": write failed";
    return false;
  }
  return true;
}

bool SideInfoWriter::write(const DecoderSideInfo& frame, std::string* error) {
  if (written_ >= header_.frames) {
    *error = path_ + ": more frames than the header announces";
    return false;
  }
  out_ << side_info_frame_line(frame, header_.objects.size()) << '\n';
  // Counted before the stream is checked. A failed stream stays failed, so later calls return
  // false as well.
  ++written_;
  if (!out_) {
    *error = path_ + ": write failed";
    return false;
  }
  return true;
}

// With a wrong count it returns before flushing, and the incomplete file stays where it is.
bool SideInfoWriter::close(std::string* error) {
  if (written_ != header_.frames) {
    *error = path_ + ": " + std::to_string(written_) + " of " + std::to_string(header_.frames) +
             " frames written";
    return false;
  }
  // Earlier writes may only have reached the buffer, so a full disk can first show here; the
  // stream is checked after both calls.
  out_.flush();
  out_.close();
  if (!out_) {
    *error = path_ + ": write failed";
    return false;
  }
  return true;
}

}  // namespace vell::host
