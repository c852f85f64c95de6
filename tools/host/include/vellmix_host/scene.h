// Object scenes: a JSON file naming one mono signal per object (a file, or one
// channel of a multichannel file), an optional LFE, and keyframes that move
// each object over time. docs/scene.md describes the format for users.
//
// Coordinates
//   Cube (the speaker renderer's room): x 0 left .. 1 right, y 0 front ..
//   1 back, z 0 ear height .. 1 top. The listener stands at the centre of the
//   floor, (0.5, 0.5, 0).
//   Direction: azimuth in degrees counter-clockwise from straight ahead
//   (positive = left, as in SOFA files), elevation in degrees (positive up),
//   distance in metres.
//   Listener frame (the SOFA renderer's): +x right, +y ahead, +z up.
//
// The one mapping between them, used for every target:
//   cube -> listener frame:  v = (2x - 1, 1 - 2y, z)
//   direction of v:          azimuth = atan2(-v.x, v.y), elevation =
//                            atan2(v.z, hypot(v.x, v.y))
//   distance:                max(|v.x|, |v.y|, |v.z|) metres, so the walls of
//                            the cube lie 1 m away (the centre point maps to
//                            straight ahead at kMinDistance)
//   direction -> cube: the unit vector u of (azimuth, max(elevation, 0)) is
//   scaled to the cube's surface, u / max(|u.x|, |u.y|, |u.z|), times
//   min(distance, 1 m), and v -> (x, y, z) = ((v.x + 1) / 2, (1 - v.y) / 2,
//   v.z). Inside the upper half of the cube the two directions invert each
//   other; directions below ear height reach the loudspeakers at z = 0.
//   Examples: front left corner (0, 0, 0) = azimuth 45, elevation 0, 1 m;
//   (0.5, 0, 0) = ahead; (0, 0.5, 0) = azimuth 90 (left); (1, 1, 0) =
//   azimuth -135.
//
// Keyframes follow the speaker renderer's events: the move towards keyframe k
// starts at its time and takes its ramp. Position (in the cube when keyframe
// k gives a position, in azimuth / elevation / distance when it gives a
// direction, azimuth the short way round) and gain move linearly; region and
// elevation flag switch at the keyframe's time. A keyframe that omits a value
// keeps the previous keyframe's; a move that a later keyframe interrupts
// continues from wherever it had got to.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vell::host {

inline constexpr int kSceneSpeakerObjects = 15;    // speaker layouts
inline constexpr int kSceneHeadphoneInputs = 16;   // headphone engines, LFE included
inline constexpr double kMinDistance = 0.1;        // metres
inline constexpr double kMaxDistance = 30.0;       // metres
inline constexpr double kMaxGain = 100.0;          // +40 dB
inline constexpr double kMaxTime = 360000.0;       // 100 hours, seconds

struct CubePosition {
  double x = 0.5, y = 0.0, z = 0.0;
};
struct Direction {
  double azimuth = 0.0, elevation = 0.0, distance = 1.0;
};

Direction cube_to_direction(const CubePosition& p);
CubePosition direction_to_cube(const Direction& d);
// Unit vector of a direction in the listener frame.
void direction_vector(const Direction& d, double v[3]);

// A mono signal: one channel of a sound file, with what its header says.
struct SceneSource {
  std::string file_text;          // as written in the scene
  std::filesystem::path file;     // resolved against the scene's folder
  int channel = 0;
  int file_channels = 0;
  int64_t frames = 0;
  double sample_rate = 0.0;
  double seconds() const { return sample_rate > 0 ? static_cast<double>(frames) / sample_rate : 0; }
};

enum class PlaceKind { kCube, kDirection };

// A keyframe with everything it leaves out filled in from the one before.
struct Keyframe {
  double time = 0.0, ramp = 0.0;
  PlaceKind kind = PlaceKind::kCube;
  CubePosition position;  // valid when kind == kCube
  Direction direction;    // valid when kind == kDirection
  double gain = 1.0;
  int region = 0;
  bool elevation = true;
};

// Where an object is and how loud, at one instant; both coordinate forms.
struct ObjectState {
  CubePosition position;
  Direction direction;
  double gain = 1.0;
  int region = 0;
  bool elevation = true;
};

struct SceneObject {
  std::string name;  // "name" from the scene, or "object N"
  SceneSource source;
  double gain = 1.0; // object trim, multiplies every keyframe's gain
  std::vector<Keyframe> keyframes;  // at least one, times nondecreasing
  std::vector<ObjectState> starts;  // state at each keyframe's time, where its move begins

  ObjectState state_at(double seconds) const;
  // True while some move is under way at that time (the state changes).
  bool moving_at(double seconds) const;
};

struct Scene {
  std::filesystem::path path;
  std::vector<SceneObject> objects;
  bool has_lfe = false;
  SceneSource lfe;
  double lfe_gain = 1.0;
  std::string title;
  // Seconds of the longest input.
  double duration() const;
};

// Parses and checks a scene: JSON syntax, known keys only, types, ranges,
// keyframe order, and each file's header (it exists, is a sound file, has
// the channel). Reads no audio. On failure returns false with *error set to
// "JSON.PATH: what is wrong", e.g. "objects[3].keyframes[2].time: must not be
// earlier than the previous keyframe" (no file name in front).
bool parse_scene(const std::string& json_text, const std::filesystem::path& folder, Scene* out,
                 std::string* error);
// Reads the file and parses it; relative file names resolve against its
// folder. Errors as parse_scene, or "cannot read: ..." for the file itself.
bool load_scene(const std::filesystem::path& path, Scene* out, std::string* error);

// Error text when the scene does not fit a target taking `max_inputs` signals
// (`lfe_counts`: the LFE takes one of them), "" when it fits.
std::string check_scene_inputs(const Scene& scene, int max_inputs, bool lfe_counts,
                               const std::string& target);

}  // namespace vell::host
