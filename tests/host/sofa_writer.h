// Test-only SOFA files (SimpleFreeFieldHRIR, netCDF-4 so libmysofa reads
// them) whose truth is known analytically: a rigid sphere of radius 8.75 cm
// with ears at +-90 degrees, hit by a plane wave.
#pragma once
#include <complex>
#include <cstddef>
#include <string>
#include <vector>

namespace sofa_test {

inline constexpr double kSphereRadius = 0.0875;  // metres
inline constexpr double kSoundSpeed = 343.0;     // metres per second

// Pressure on the surface of a rigid sphere for a unit plane wave, relative
// to the free-field pressure at the sphere's centre, at angle theta between
// the surface point and the direction the wave comes from; engineering sign
// convention, so an earlier arrival than at the centre is a positive phase
// slope. Classic series solution, summed until the terms vanish.
std::complex<double> sphere_response(double frequency, double cos_theta);

// In-place radix-2 transform (size a power of two); the inverse is unscaled.
void fft(std::vector<std::complex<double>>& a, bool inverse);

// Ear axis in the renderer frame (+x right, +y ahead, +z up): left (-1,0,0),
// right (+1,0,0). The response of ear e (0 left) for a wave from direction u.
std::complex<double> sphere_ear(double frequency, int ear, const double u[3]);

// Impulse response of ear e at sample rate fs, `length` samples, with the
// centre arrival at `onset` samples (fractional allowed): the band-limited
// inverse transform of sphere_ear, faded out over its last eighth. The
// roll-off spans 80..95% of edge_rate / 2 (0: of fs / 2), so a response at
// one rate can stand for a file made at a lower one.
std::vector<double> sphere_hrir(int ear, const double u[3], double fs, std::size_t length,
                                double onset, double edge_rate = 0.0);

// Everything written into one file. Positions and IRs are in file order and
// frame: SOFA frame (x ahead, y left, z up), receivers in the order given.
struct SofaFile {
  double sample_rate = 48000.0;
  std::size_t measurements = 0;       // M
  std::size_t receivers = 2;          // R
  std::size_t length = 0;             // N
  std::vector<double> positions;      // M x 3: spherical (deg, deg, m) or cartesian (m)
  bool cartesian = false;
  std::vector<double> receiver_positions = {0.0, kSphereRadius, 0.0, 0.0, -kSphereRadius, 0.0};
  std::vector<double> ir;             // M x R x N
  std::vector<double> delay;          // empty: no Data.Delay; R: per file; M x R: per measurement
  double listener_view[3] = {1.0, 0.0, 0.0};
  double listener_up[3] = {0.0, 0.0, 1.0};
  std::string conventions = "SimpleFreeFieldHRIR";
  bool write_sample_rate = true;
};

// Writes f to path as netCDF-4. False with *error set on any netCDF failure.
bool write_sofa(const std::string& path, const SofaFile& f, std::string* error);

// Variants of the synthetic sphere set.
struct SphereSet {
  double sample_rate = 48000.0;
  std::size_t length = 256;
  bool per_ear_delay = false;   // Data.Delay per measurement and ear, IRs advanced by it
  bool hole_below = false;      // nothing below -40 degrees elevation
  bool cartesian = false;       // positions as cartesian metres
  bool rotated = false;         // ListenerView / ListenerUp not the default
  bool right_first = false;     // receivers listed right, then left
  bool scattered = false;       // random directions instead of rings
  std::size_t scattered_count = 600;
  double distance = 1.5;        // metres, as recorded (the wave is plane)
};

// A built set: the file's content plus, per measurement, the head-frame
// direction in the renderer frame (what the reader must recover) and the
// onset (samples at sample_rate) of the centre arrival in the true IR.
struct SphereData {
  SofaFile file;
  std::vector<double> head_directions;  // M x 3, renderer frame
  double onset = 0.0;
};

SphereData make_sphere_set(const SphereSet& s);

// Rotation of the rotated variant: listener view and up in the file frame;
// positions in the file are the head-frame ones rotated by it.
void rotated_listener(double view[3], double up[3]);

// Head-frame (SOFA frame) direction to the renderer frame: (x ahead, y left,
// z up) -> (right, ahead, up).
inline void sofa_to_renderer(const double s[3], double r[3]) {
  r[0] = -s[1];
  r[1] = s[0];
  r[2] = s[2];
}

// A unique empty folder under the system temp folder, removed (with its
// content) by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace sofa_test
