// Scene parsing and checking, and the keyframe evaluation every target uses.
#include "vellmix_host/scene.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <new>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "one_line.h"

namespace vell::host {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

using nlohmann::json;

// A check failed; what() is the whole "path: message" line.
struct Fault {
  std::string text;
};

// Ends the check by throwing, so callers need no error returns. Fault is not a std::exception, and
// parse_scene catches it separately. At the root the path is empty and the message stands alone.
[[noreturn]] void fail(const std::string& path, const std::string& message) {
  throw Fault{path.empty() ? message : path + ": " + message};
}

const char* type_name(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "a number";
  }
}

// Rejects unknown keys instead of skipping them, so a misspelt optional key is reported with the
// list of valid ones and does not silently leave a default in place.
void expect_object(const json& j, const std::string& path,
                   std::initializer_list<const char*> known) {
  if (!j.is_object()) fail(path, std::string("must be an object, not ") + type_name(j));
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool found = false;
    for (const char* k : known) found = found || it.key() == k;
    if (!found) {
      std::string list;
      for (const char* k : known) list += (list.empty() ? "" : ", ") + std::string(k);
      fail(path.empty() ? it.key() : path + "." + it.key(), "unknown key (known here: " + list + ")");
    }
  }
}

std::string join(const std::string& path, const char* key) {
  return path.empty() ? std::string(key) : path + "." + key;
}

// Takes whole numbers as well as fractions; both limits are allowed values.
double number(const json& j, const std::string& path, double lo, double hi) {
  if (!j.is_number()) fail(path, std::string("must be a number, not ") + type_name(j));
  const double v = j.get<double>();
  // NaN would pass the range test below, since both of its comparisons are false for NaN.
  if (!std::isfinite(v)) fail(path, "must be finite");
  if (v < lo || v > hi) {
    std::ostringstream s;
    s << "must be between " << lo << " and " << hi << ", not " << v;
    fail(path, s.str());
  }
  return v;
}

// Goes by how the number is written: 1 is accepted, while 1.0 is stored as floating point and
// refused.
int integer(const json& j, const std::string& path, int lo, int hi) {
  if (!j.is_number_integer() && !j.is_number_unsigned())
    fail(path, std::string("must be a whole number, not ") +
                   (j.is_number() ? j.dump() : std::string(type_name(j))));
  // Reads 64 bits before the range check; read as an int, 4294967296 could be cut to 0 and pass.
  const int64_t v = j.get<int64_t>();
  if (v < lo || v > hi) {
    std::ostringstream s;
    s << "must be between " << lo << " and " << hi << ", not " << v;
    fail(path, s.str());
  }
  return static_cast<int>(v);
}

// Returns a pointer into j, or null when the key is absent, so it is valid only while j lives
// unchanged. j must be an object, which callers establish with expect_object.
const json* find(const json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// Names the absent key in the path, as in "objects[0].file: missing".
const json& require(const json& j, const std::string& path, const char* key) {
  const json* v = find(j, key);
  if (v == nullptr) fail(join(path, key), "missing");
  return *v;
}

// Opens the header only: channel count, length and rate.
void read_source(const json& j, const std::string& path, const std::filesystem::path& folder,
                 SceneSource* src, std::initializer_list<const char*> known) {
  // Objects and the lfe share this reader but allow different keys, hence the list from the
  // caller.
  expect_object(j, path, known);
  const json& f = require(j, path, "file");
  if (!f.is_string()) fail(join(path, "file"), std::string("must be a string, not ") + type_name(f));
  src->file_text = f.get<std::string>();
  if (src->file_text.empty()) fail(join(path, "file"), "must not be empty");
  std::filesystem::path p(src->file_text);
  // A relative name is resolved against the given folder, not the working directory. file_text
  // keeps the name as written.
  src->file = p.is_absolute() ? p : folder / p;
  src->channel = 0;
  if (const json* c = find(j, "channel")) src->channel = integer(*c, join(path, "channel"), 0, 65535);
  // The overloads with an error code do not throw: a path that cannot be examined gives false and
  // ends in one of the messages below.
  std::error_code ec;
  if (!std::filesystem::exists(src->file, ec))
    fail(join(path, "file"), src->file.string() + ": no such file");
  if (std::filesystem::is_directory(src->file, ec))
    fail(join(path, "file"), src->file.string() + ": is a folder, not a sound file");
  // Devices and pipes would block the header read (or never end).
  if (!std::filesystem::is_regular_file(src->file, ec))
    fail(join(path, "file"), src->file.string() + ": not a regular file");
  // libsndfile wants the format field zero when it opens a file for reading, which the braces
  // ensure.
  SF_INFO info{};
  SNDFILE* sf = sf_open(src->file.c_str(), SFM_READ, &info);
  if (sf == nullptr)
    fail(join(path, "file"), src->file.string() + ": not a readable sound file (" +
                                 sf_strerror(nullptr) + ")");
  // Closed before the remaining checks, because fail throws and nothing else would release the
  // handle.
  sf_close(sf);
  if (info.channels <= 0 || info.samplerate <= 0)
    fail(join(path, "file"), src->file.string() + ": header gives no channels or no sample rate");
  src->file_channels = info.channels;
  src->frames = info.frames;
  src->sample_rate = info.samplerate;
  // Channels count from 0, so a stereo file offers 0 and 1. This check has to wait until the
  // header has been read.
  if (src->channel >= info.channels)
    fail(join(path, "channel"), std::to_string(src->channel) + " is out of range (" +
                                    src->file_text + " has " + std::to_string(info.channels) +
                                    (info.channels == 1 ? " channel)" : " channels)"));
}

// Brings an angle into the range above -180 up to and including 180: 270 becomes -90, and -180
// becomes 180.
double wrap180(double a) {
  a = std::fmod(a, 360.0);
  if (a > 180.0) a -= 360.0;
  if (a <= -180.0) a += 360.0;
  return a;
}

// Derives the missing form of the place, so that a state always has both a cube position and a
// direction, whichever the keyframe gave. A direction below the horizon keeps its elevation here,
// while its cube position is put on the floor.
ObjectState complete(const Keyframe& k) {
  ObjectState s;
  if (k.kind == PlaceKind::kCube) {
    s.position = k.position;
    s.direction = cube_to_direction(k.position);
  } else {
    s.direction = k.direction;
    s.direction.azimuth = wrap180(s.direction.azimuth);
    s.position = direction_to_cube(k.direction);
  }
  s.gain = k.gain;
  s.region = k.region;
  s.elevation = k.elevation;
  return s;
}

// The move of keyframe k, from `from`, a fraction t (0..1) of the way.
ObjectState blend(const ObjectState& from, const Keyframe& k, double t) {
  ObjectState to = complete(k);
  // A finished move returns the target itself, free of rounding from the interpolation.
  if (t >= 1.0) return to;
  // Starting from the target makes region and elevation switch as soon as the move begins; place
  // and gain are interpolated below.
  ObjectState s = to;
  // The target's kind decides the path: a straight line in the cube, or separate interpolation of
  // azimuth, elevation and distance. The start may be of the other kind, because it carries both
  // forms. The form not interpolated is derived again from the result.
  if (k.kind == PlaceKind::kCube) {
    s.position.x = from.position.x + t * (to.position.x - from.position.x);
    s.position.y = from.position.y + t * (to.position.y - from.position.y);
    s.position.z = from.position.z + t * (to.position.z - from.position.z);
    s.direction = cube_to_direction(s.position);
  } else {
    // Wrapping the difference takes the shorter way round. From 170 to -170 the raw difference
    // -340 becomes 20, so halfway lies at 180 and not at 0.
    const double daz = wrap180(to.direction.azimuth - from.direction.azimuth);
    s.direction.azimuth = wrap180(from.direction.azimuth + t * daz);
    s.direction.elevation =
        from.direction.elevation + t * (to.direction.elevation - from.direction.elevation);
    s.direction.distance =
        from.direction.distance + t * (to.direction.distance - from.direction.distance);
    s.position = direction_to_cube(s.direction);
  }
  s.gain = from.gain + t * (to.gain - from.gain);
  return s;
}

void parse_keyframe(const json& j, const std::string& path, const Keyframe* previous,
                    Keyframe* k) {
  expect_object(j, path,
                {"time", "position", "direction", "gain", "ramp", "region", "elevation"});
  // A keyframe starts as a copy of the one before, so place, gain, region and elevation carry over
  // when left out. One with just a time and a gain keeps the object where it was heading.
  if (previous != nullptr) *k = *previous;
  k->time = number(require(j, path, "time"), join(path, "time"), 0.0, kMaxTime);
  // Equal times are allowed; state_at then uses the last of them.
  if (previous != nullptr && k->time < previous->time)
    fail(join(path, "time"), "must not be earlier than the previous keyframe");
  // The ramp is not inherited: without the key the keyframe is a jump.
  k->ramp = 0.0;
  if (const json* r = find(j, "ramp")) k->ramp = number(*r, join(path, "ramp"), 0.0, 3600.0);
  const json* pos = find(j, "position");
  const json* dir = find(j, "direction");
  if (pos != nullptr && dir != nullptr)
    fail(path, "give either position or direction, not both");
  if (pos != nullptr) {
    const std::string p = join(path, "position");
    expect_object(*pos, p, {"x", "y", "z"});
    k->kind = PlaceKind::kCube;
    k->position.x = number(require(*pos, p, "x"), join(p, "x"), 0.0, 1.0);
    k->position.y = number(require(*pos, p, "y"), join(p, "y"), 0.0, 1.0);
    // Inside a new position a missing z means 0, not the previous height. Elevation 0 and distance
    // 1 are set in the same way for a new direction.
    k->position.z = 0.0;
    if (const json* z = find(*pos, "z")) k->position.z = number(*z, join(p, "z"), 0.0, 1.0);
  } else if (dir != nullptr) {
    const std::string p = join(path, "direction");
    expect_object(*dir, p, {"azimuth", "elevation", "distance"});
    k->kind = PlaceKind::kDirection;
    // Either sense of a full turn is accepted here; complete() wraps the angle later.
    k->direction.azimuth =
        number(require(*dir, p, "azimuth"), join(p, "azimuth"), -360.0, 360.0);
    k->direction.elevation = 0.0;
    if (const json* e = find(*dir, "elevation"))
      k->direction.elevation = number(*e, join(p, "elevation"), -90.0, 90.0);
    k->direction.distance = 1.0;
    if (const json* d = find(*dir, "distance"))
      k->direction.distance = number(*d, join(p, "distance"), kMinDistance, kMaxDistance);
  } else if (previous == nullptr) {
    fail(path, "the first keyframe needs a position or a direction");
  }
  if (const json* g = find(j, "gain")) k->gain = number(*g, join(path, "gain"), -kMaxGain, kMaxGain);
  if (const json* r = find(j, "region")) k->region = integer(*r, join(path, "region"), 0, 6);
  if (const json* e = find(j, "elevation")) {
    if (!e->is_boolean())
      fail(join(path, "elevation"), std::string("must be true or false, not ") + type_name(*e));
    k->elevation = e->get<bool>();
  }
}

// Fills the scene as it goes and leaves it half filled when a check throws, so it must be given a
// scene that can be thrown away.
void parse(const json& root, const std::filesystem::path& folder, Scene* scene) {
  expect_object(root, "", {"objects", "lfe", "title", "version"});
  if (const json* v = find(root, "version")) integer(*v, "version", 1, 1);
  if (const json* t = find(root, "title")) {
    if (!t->is_string()) fail("title", std::string("must be a string, not ") + type_name(*t));
    scene->title = t->get<std::string>();
  }
  const json& objects = require(root, "", "objects");
  if (!objects.is_array()) fail("objects", std::string("must be an array, not ") + type_name(objects));
  // The objects key is required even for a scene with only an lfe, but its array may then be
  // empty.
  if (objects.empty() && find(root, "lfe") == nullptr) fail("objects", "must not be empty");
  // An upper limit for all targets, checked before any sound file is opened; check_scene_inputs
  // applies the limit of one target.
  if (objects.size() > static_cast<std::size_t>(kSceneHeadphoneInputs))
    fail("objects", std::to_string(objects.size()) + " objects; no target takes more than " +
                        std::to_string(kSceneHeadphoneInputs));
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const std::string path = "objects[" + std::to_string(i) + "]";
    const json& o = objects[i];
    SceneObject obj;
    read_source(o, path, folder, &obj.source, {"file", "channel", "keyframes", "name", "gain"});
    obj.name = "object " + std::to_string(i);
    if (const json* n = find(o, "name")) {
      if (!n->is_string()) fail(join(path, "name"), std::string("must be a string, not ") + type_name(*n));
      obj.name = n->get<std::string>();
    }
    if (const json* g = find(o, "gain")) obj.gain = number(*g, join(path, "gain"), -kMaxGain, kMaxGain);
    const std::string kpath = join(path, "keyframes");
    const json& ks = require(o, path, "keyframes");
    if (!ks.is_array()) fail(kpath, std::string("must be an array, not ") + type_name(ks));
    if (ks.empty()) fail(kpath, "needs at least one keyframe");
    for (std::size_t k = 0; k < ks.size(); ++k) {
      Keyframe kf;
      // The pointer to the previous keyframe is used only during this call; the push_back below
      // may move the array.
      parse_keyframe(ks[k], kpath + "[" + std::to_string(k) + "]",
                     obj.keyframes.empty() ? nullptr : &obj.keyframes.back(), &kf);
      obj.keyframes.push_back(kf);
    }
    // Where each move starts: wherever the previous move had got to.
    obj.starts.resize(obj.keyframes.size());
    obj.starts[0] = complete(obj.keyframes[0]);
    // Goes forward because each start is built from the one before. With a keyframe at 2 s, a ramp
    // of 4 s and the next keyframe at 3 s, t is 0.25 and the next move starts a quarter of the way
    // along. A ramp of 0 counts as finished, which also avoids a division by zero.
    for (std::size_t k = 1; k < obj.keyframes.size(); ++k) {
      const Keyframe& p = obj.keyframes[k - 1];
      const double dt = obj.keyframes[k].time - p.time;
      const double t = p.ramp > 0 ? std::min(1.0, dt / p.ramp) : 1.0;
      obj.starts[k] = blend(obj.starts[k - 1], p, t);
    }
    scene->objects.push_back(std::move(obj));
  }
  if (const json* l = find(root, "lfe")) {
    read_source(*l, "lfe", folder, &scene->lfe, {"file", "channel", "gain"});
    if (const json* g = find(*l, "gain")) scene->lfe_gain = number(*g, "lfe.gain", -kMaxGain, kMaxGain);
    scene->has_lfe = true;
  }
}

}  // namespace

// Measures from the middle of the cube's floor, with y = 0 in front. Distance is the largest
// coordinate, not the Euclidean length, so the walls and ceiling are at distance 1. The corner (1,
// 0, 0) gives azimuth -45, elevation 0 and distance 1.
Direction cube_to_direction(const CubePosition& p) {
  const double vx = 2.0 * p.x - 1.0, vy = 1.0 - 2.0 * p.y, vz = p.z;
  Direction d;
  const double cheb = std::max({std::fabs(vx), std::fabs(vy), std::fabs(vz)});
  // The centre has no direction of its own, so it gets straight ahead at the smallest distance.
  if (cheb < 1e-9) {
    d.azimuth = 0.0;
    d.elevation = 0.0;
    d.distance = kMinDistance;
    return d;
  }
  d.azimuth = std::atan2(-vx, vy) / kDeg;
  d.elevation = std::atan2(vz, std::hypot(vx, vy)) / kDeg;
  d.distance = std::max(kMinDistance, cheb);
  return d;
}

// Gives a unit vector and ignores the distance. Azimuth 0 is (0, 1, 0) and azimuth 90 is (-1, 0,
// 0), so positive angles turn towards x = 0 in the cube.
void direction_vector(const Direction& d, double v[3]) {
  const double a = d.azimuth * kDeg, e = d.elevation * kDeg;
  v[0] = -std::sin(a) * std::cos(e);
  v[1] = std::cos(a) * std::cos(e);
  v[2] = std::sin(e);
}

CubePosition direction_to_cube(const Direction& d) {
  Direction up = d;
  // The cube has nothing below its floor, so negative elevations are placed at floor height.
  up.elevation = std::max(0.0, d.elevation);
  double u[3];
  direction_vector(up, u);
  const double cheb = std::max({std::fabs(u[0]), std::fabs(u[1]), std::fabs(u[2])});
  // Stretches the unit vector until its largest coordinate equals the distance. Azimuth 45 at
  // distance 1 has 0.707 twice, is scaled by 1.414 and reaches the corner x = 0, y = 0. Distances
  // above 1 stay on the surface.
  const double scale = std::min(d.distance, 1.0) / cheb;  // cheb >= 1/sqrt(3)
  CubePosition p;
  p.x = std::clamp((u[0] * scale + 1.0) / 2.0, 0.0, 1.0);
  p.y = std::clamp((1.0 - u[1] * scale) / 2.0, 0.0, 1.0);
  p.z = std::clamp(u[2] * scale, 0.0, 1.0);
  return p;
}

// Needs at least one keyframe and one start for each, as parse() provides. The object's own gain
// is applied last, on top of the interpolated keyframe gain.
ObjectState SceneObject::state_at(double seconds) const {
  // The last keyframe whose time has come (the first one holds before it).
  std::size_t k = 0;
  // Finds the first keyframe later than the given time, so the one before it is in force. This
  // relies on the time order enforced by parse_keyframe.
  auto it = std::upper_bound(keyframes.begin(), keyframes.end(), seconds,
                             [](double t, const Keyframe& kf) { return t < kf.time; });
  if (it != keyframes.begin()) k = static_cast<std::size_t>(it - keyframes.begin()) - 1;
  const Keyframe& kf = keyframes[k];
  const double dt = seconds - kf.time;
  // Before the first keyframe dt is negative and t is held at 0. The first start equals its own
  // target, so the object simply stays there.
  const double t = (kf.ramp > 0 && dt < kf.ramp) ? std::max(0.0, dt / kf.ramp) : 1.0;
  ObjectState s = blend(starts[k], kf, t);
  s.gain *= gain;
  return s;
}

// The end of a ramp is excluded, since state_at already returns the target at that moment. A ramp
// that changes only the gain counts as well.
bool SceneObject::moving_at(double seconds) const {
  for (const Keyframe& kf : keyframes)
    if (kf.ramp > 0 && seconds >= kf.time && seconds < kf.time + kf.ramp) return true;
  return false;
}

// The longest source decides; keyframes after its end do not lengthen the scene.
double Scene::duration() const {
  double d = has_lfe ? lfe.seconds() : 0.0;
  for (const SceneObject& o : objects) d = std::max(d, o.source.seconds());
  return d;
}

namespace {

// Where the parser is, for the one fault the parsed tree no longer shows:
// a key given twice in an object (the library keeps the last silently).
class DuplicateKeys {
 public:
  // Called by the JSON parser for each event. Returning true keeps every value in the tree; a
  // repeated key leaves the parser through the exception from fail.
  bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        // child_path() is evaluated before the push, so it still reads the enclosing frame.
        stack_.push_back({event == json::parse_event_t::object_start, {}, {}, 0, child_path()});
        break;
      case json::parse_event_t::key: {
        Frame& f = stack_.back();
        f.key = parsed.get<std::string>();
        if (!f.keys.insert(f.key).second) fail(join(f.path, f.key.c_str()), "given twice");
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        stack_.pop_back();
        // A closed object or array is itself one item of the array around it, so the count moves
        // on only after its frame is gone.
        next_item();
        break;
      case json::parse_event_t::value:
        next_item();
        break;
    }
    return true;
  }

 private:
  struct Frame {
    bool object;
    std::set<std::string> keys;
    std::string key;
    std::size_t index;
    std::string path;
  };
  // Builds the same form of path as the later checks, such as objects[2].keyframes[0]. The
  // outermost value has an empty path.
  std::string child_path() const {
    if (stack_.empty()) return "";
    const Frame& f = stack_.back();
    return f.object ? join(f.path, f.key.c_str()) : f.path + "[" + std::to_string(f.index) + "]";
  }
  // Only arrays count items; in an object the key event already names the next value.
  void next_item() {
    if (!stack_.empty() && !stack_.back().object) ++stack_.back().index;
  }
  std::vector<Frame> stack_;
};

// The library's message without its "[json.exception.NAME.ID] " prefix.
std::string library_text(const json::exception& e) {
  std::string text = e.what();
  const auto end = text.find("] ");
  if (text.rfind("[json.exception.", 0) == 0 && end != std::string::npos) text.erase(0, end + 2);
  return text;
}

}  // namespace

// Works in two stages, first syntax and repeated keys, then the scene's own rules. *out is
// replaced only when both succeed, and error may be null.
bool parse_scene(const std::string& json_text, const std::filesystem::path& folder, Scene* out,
                 std::string* error) {
  json root;
  // parse_error and out_of_range derive from json::exception, so their handlers must come before
  // the general one.
  try {
    root = json::parse(json_text, DuplicateKeys{});
  } catch (Fault& f) {
    if (error != nullptr) *error = one_line(std::move(f.text));
    return false;
  } catch (const json::parse_error& e) {
    // nlohmann gives a byte offset; turn it into line and column.
    std::size_t line = 1, col = 1;
    // The offset counts from 1, so the byte at fault is left out of the count. It can lie past the
    // end when the text breaks off, hence the limit. Columns count bytes, not characters.
    const std::size_t end = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, json_text.size());
    for (std::size_t i = 0; i < end; ++i) {
      if (json_text[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    if (error != nullptr)
      *error = "not valid JSON at line " + std::to_string(line) + ", column " +
               std::to_string(col);
    return false;
  } catch (const json::out_of_range& e) {
    // A number beyond double: the library names the text but not where.
    std::string text = library_text(e);
    const auto quote = text.find('\'');
    // 406 is the library's id for a number overflow; its message quotes the number, and the text
    // from the quote on is reused.
    if (e.id == 406 && quote != std::string::npos)
      text = "the number " + text.substr(quote) + " is too large";
    if (error != nullptr) *error = one_line("not valid JSON: " + text);
    return false;
  } catch (const json::exception& e) {
    // Not a syntax fault but still the text's.
    if (error != nullptr) *error = one_line("not valid JSON: " + library_text(e));
    return false;
  } catch (const std::bad_alloc&) {
    if (error != nullptr) *error = "out of memory";
    return false;
  }
  try {
    Scene scene;
    parse(root, folder, &scene);
    *out = std::move(scene);
    return true;
  } catch (Fault& f) {
    if (error != nullptr) *error = one_line(std::move(f.text));
  } catch (const std::bad_alloc&) {
    if (error != nullptr) *error = "out of memory";
  }
  return false;
}

// The try block spans the whole function, so running out of memory while reading the file or
// copying the path also ends in a message.
bool load_scene(const std::filesystem::path& path, Scene* out, std::string* error) try {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = "cannot read the scene file";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) {
    if (error != nullptr) *error = "cannot read the scene file";
    return false;
  }
  std::filesystem::path folder = path.parent_path();
  // A bare file name has an empty parent path; its sound files are then looked up in the current
  // folder.
  if (folder.empty()) folder = ".";
  if (!parse_scene(text.str(), folder, out, error)) return false;
  // Set after parsing, because parse_scene replaces the whole scene and would wipe an earlier
  // value.
  out->path = path;
  return true;
} catch (const std::bad_alloc&) {
  if (error != nullptr) *error = "out of memory";
  return false;
}

// Returns an empty string when the scene fits, otherwise the message. With 16 objects, an lfe and
// a limit of 16, the scene fits only if the target does not count the lfe.
std::string check_scene_inputs(const Scene& scene, int max_inputs, bool lfe_counts,
                               const std::string& target) {
  const std::size_t n = scene.objects.size() + (lfe_counts && scene.has_lfe ? 1 : 0);
  if (n <= static_cast<std::size_t>(max_inputs)) return "";
  std::string text = "objects: " + std::to_string(scene.objects.size()) + " objects";
  if (lfe_counts && scene.has_lfe) text += " and an lfe";
  text += ", but target " + target + " takes at most " + std::to_string(max_inputs) +
          (lfe_counts ? " inputs, the lfe included" : " objects");
  return text;
}

}  // namespace vell::host
