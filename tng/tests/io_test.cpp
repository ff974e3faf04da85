// TNG library: reading GROMACS-written files (reference numbers from
// `gmx dump`), writing and reading back, and malformed input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tng/src/tng_compress.hpp"
#include "tng/src/tng_io.hpp"

namespace {

// Input files come from the source tree. kVillin points into a shared data directory that may be
// absent, and VillinRun skips itself when it is.
const std::string kData = std::string(VORN_SOURCE_DIR) + "/tests/data/";
const std::string kVillin = std::string(VORN_SHARED_DATA_DIR) + "/villin/vil.tng";

// The process id in the name keeps concurrent test processes from overwriting each other's
// temporary files.
std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("vorn_tng_" + std::to_string(::getpid()) + "_" + name)).string();
}

// When the file cannot be opened, the stream's buffer yields end of file at once, so the result is
// an empty vector; GromacsPayloadsDecodeToTheirInput relies on this with
// ASSERT_FALSE(blob.empty()).
std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncating matters in the loops below: each shorter or altered copy must fully replace the file
// written in the previous iteration.
void spit(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Closes the trajectory even when an ASSERT returns early. Close accepts a null handle and sets it
// to null, so a test that already closed explicitly leaves the destructor nothing to do.
struct Handle {
  tng_trajectory_t t = nullptr;
  ~Handle() { tng_util_trajectory_close(&t); }
};

// Frame numbers holding positions, in order.
std::vector<int64_t> position_frames(tng_trajectory_t t) {
  std::vector<int64_t> frames;
  // Starting at -1 makes frame 0 findable, because the search returns the first frame after `cur`.
  int64_t cur = -1;
  const int64_t want = TNG_TRAJ_POSITIONS;
  for (;;) {
    int64_t next = 0, n = 0;
    int64_t* ids = nullptr;
    // The loop ends at the first status other than success, which is how the end of the trajectory
    // shows up. Frames after that point are never listed.
    if (tng_util_trajectory_next_frame_present_data_blocks_find(t, cur, 1, &want, &next, &n, &ids) != TNG_SUCCESS)
      break;
    // Only the next frame number is needed here, but the malloc'ed id list must still be released
    // on every iteration.
    std::free(ids);
    frames.push_back(next);
    cur = next;
  }
  return frames;
}

// One frame of a particle block as floats (type float or double).
std::vector<double> particle_frame(tng_trajectory_t t, int64_t block, int64_t frame, char hash = TNG_USE_HASH,
                                   int* status = nullptr) {
  void* v = nullptr;
  int64_t np = 0, stride = 0, nv = 0;
  char type = 0;
  // With start and end equal, the buffer holds exactly one frame: np particles times nv values,
  // particle-major.
  const int st = tng_particle_data_vector_interval_get(t, block, frame, frame, hash, &v, &np, &stride, &nv, &type);
  if (status) *status = st;
  std::vector<double> out;
  // On any failure the caller gets an empty vector. The status is only visible through `status`,
  // so tests that care about failure pass it in.
  if (st != TNG_SUCCESS) return out;
  for (int64_t k = 0; k < np * nv; ++k)
    out.push_back(type == TNG_FLOAT_DATA ? static_cast<const float*>(v)[k] : static_cast<const double*>(v)[k]);
  std::free(v);
  return out;
}

// One reference coordinate triple for `atom` at frame number `frame`.
struct AtomRef {
  int64_t frame;
  size_t atom;
  double x, y, z;
};

// An empty velocities or forces list means that block is not checked for the file; `frames` is the
// exact list position_frames must return.
struct GromacsFile {
  const char* file;
  int64_t n_atoms;
  std::vector<int64_t> frames;
  std::vector<AtomRef> positions;
  std::vector<AtomRef> velocities;
  std::vector<AtomRef> forces;
};

// Numbers as `gmx dump` prints them (5 decimals; the files hold 0.001 nm steps).
const std::vector<GromacsFile> kGromacsFiles = {
    {"tng_xtc2_a1000.tng",
     1000,
     {0, 250},
     {{0, 0, 3.938, 2.828, 1.262},
      {0, 999, 0.083, 1.697, 0.886},
      {250, 595, 4.287, 2.846, 2.104},
      {250, 999, 0.019, 1.661, 0.841}},
     {},
     {}},
    {"tng_protein_triplet.tng",
     596,
     {0, 250, 500, 750},
     {{0, 0, 3.938, 2.828, 1.262},
      {0, 595, 4.205, 2.988, 2.009},
      {500, 39, 3.550, 2.763, 1.721},
      {750, 595, 4.247, 2.789, 2.193}},
     {},
     {}},
    {"tng_vel_triplet.tng",
     40,
     {0, 250, 500, 750, 1000, 1250, 1500},
     {{0, 39, 3.570, 2.857, 1.657}, {1500, 0, 4.185, 2.770, 1.366}},
     {{250, 0, -0.847, 0.120, 0.490}, {1500, 39, -1.231, -0.254, 0.070}, {1000, 39, 3.059, 2.221, -0.100}},
     {}},
    // mdrun output: 30 frames in one frame set, later frames coded as
    // changes from the frame before (triplet inter-frame coding).
    {"tng_mdrun_water_compressed.tng",
     183,
     {0,  2,  4,  6,  8,  10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30,
      32, 34, 36, 38, 40, 42, 44, 46, 48, 50, 52, 54, 56, 58, 60},
     {{0, 0, 0.230, 0.628, 0.113},
      {0, 182, 0.004, 0.993, 0.331},
      {58, 0, 0.259, 0.677, 0.106},
      {58, 182, 0.064, 0.829, 0.339}},
     {},
     {}},
    // mdrun full-precision output: gzip blocks, forces on another stride.
    {"tng_mdrun_water_full.tng",
     183,
     {0, 20, 40, 60},
     {},
     {{0, 182, 0.923316, 0.120508, 0.120836},
      {20, 182, -1.10263, -4.14429, 1.80060},
      {40, 182, 3.55129, -6.94775, 7.08547}},
     {{0, 0, 151.495, 673.771, -154.966}, {30, 0, 2452.02, 3943.59, 1744.43}}},
    // GROMACS 2020 mdrun (MDAnalysis' test data), 500 steps: positions every
    // 10 steps, velocities every 20; the last step opens a frame set and its
    // positions are recorded as frame 501, the box and velocities as 500.
    // Positions as pytng reads them (gmx dump misses those of step 500).
    {"tng_argon_uneven.tng",
     1000,
     {0,   10,  20,  30,  40,  50,  60,  70,  80,  90,  100, 110, 120, 130, 140, 150, 160,
      170, 180, 190, 200, 210, 220, 230, 240, 250, 260, 270, 280, 290, 300, 310, 320, 330,
      340, 350, 360, 370, 380, 390, 400, 410, 420, 430, 440, 450, 460, 470, 480, 490, 500},
     {{0, 0, 2.533, 1.244, 3.506}, {250, 0, 2.526, 1.290, 3.499}, {500, 0, 2.553, 1.264, 3.501},
      {500, 999, 3.034, 2.565, 0.002}},
     {{0, 999, -0.265, 0.160, 0.147}, {500, 0, 0.034, -0.106, -0.009}, {500, 999, 0.109, 0.199, 0.159}},
     {}},
};

// For every reference file: header values, the list of position frames, time and box at each such
// frame, then the spot-checked coordinates.
TEST(TngRead, GromacsFilesMatchGmxDump) {
  for (const GromacsFile& g : kGromacsFiles) {
    SCOPED_TRACE(g.file);
    Handle h;
    ASSERT_EQ(tng_util_trajectory_open((kData + g.file).c_str(), 'r', &h.t), TNG_SUCCESS);
    int64_t n = 0, exp = 0;
    ASSERT_EQ(tng_num_particles_get(h.t, &n), TNG_SUCCESS);
    EXPECT_EQ(n, g.n_atoms);
    ASSERT_EQ(tng_distance_unit_exponential_get(h.t, &exp), TNG_SUCCESS);
    // -9 is the exponent of the distance unit in metres, i.e. nanometres.
    EXPECT_EQ(exp, -9);
    EXPECT_EQ(position_frames(h.t), g.frames);
    for (int64_t f : g.frames) {
      double time = -1;
      ASSERT_EQ(tng_util_time_of_frame_get(h.t, f, &time), TNG_SUCCESS);
      // Frame numbers are MD steps of 0.002 ps, so frame 250 must give 250 × 2e-15 = 5e-13 s.
      EXPECT_NEAR(time, static_cast<double>(f) * 2e-15, 1e-20);  // dt 0.002 ps
      void* box = nullptr;
      int64_t stride = 0, nv = 0;
      char type = 0;
      // The box is asked for only at frames that hold positions. It arrives as nine floats, and
      // the first diagonal element above 1 nm is a plausibility check, not an exact value.
      ASSERT_EQ(tng_data_vector_interval_get(h.t, TNG_TRAJ_BOX_SHAPE, f, f, TNG_USE_HASH, &box, &stride, &nv, &type),
                TNG_SUCCESS);
      ASSERT_EQ(nv, 9);
      ASSERT_EQ(type, TNG_FLOAT_DATA);
      EXPECT_GT(static_cast<float*>(box)[0], 1.0f);
      std::free(box);
    }
    // Pairs of the reference list and its block id, so one loop covers positions, velocities and
    // forces; an empty list is skipped.
    for (const auto& [list, block] :
         {std::pair{&g.positions, TNG_TRAJ_POSITIONS}, std::pair{&g.velocities, TNG_TRAJ_VELOCITIES},
          std::pair{&g.forces, TNG_TRAJ_FORCES}}) {
      for (const AtomRef& r : *list) {
        const std::vector<double> v = particle_frame(h.t, block, r.frame);
        // A whole frame is always returned, even though only one atom of it is compared.
        ASSERT_EQ(v.size(), static_cast<size_t>(g.n_atoms * 3));
        // gmx dump prints six significant digits.
        const auto tol = [](double x) { return std::max(5e-6, 6e-6 * std::fabs(x)); };
        // Atom a's x, y and z sit at a*3, a*3+1 and a*3+2 within the frame.
        EXPECT_NEAR(v[r.atom * 3], r.x, tol(r.x)) << "frame " << r.frame << " atom " << r.atom;
        EXPECT_NEAR(v[r.atom * 3 + 1], r.y, tol(r.y));
        EXPECT_NEAR(v[r.atom * 3 + 2], r.z, tol(r.z));
      }
    }
    // Frames between the stored ones hold nothing.
    int st = 0;
    // No reference file stores positions at frame 1 (each list goes from 0 straight to 2 or more),
    // so this must be a plain failure, not TNG_CRITICAL.
    particle_frame(h.t, TNG_TRAJ_POSITIONS, 1, TNG_USE_HASH, &st);
    EXPECT_EQ(st, TNG_FAILURE);
  }
}

// Only a first stored frame exactly one past the grid its block keeps in the
// earlier frame sets is moved; other frame numbers are read as recorded.
TEST(TngRead, FirstFrameOnePastTheGrid) {
  const std::vector<uint8_t> original = slurp(kData + "tng_argon_uneven.tng");
  const std::string name = "POSITIONS";
  // The last frame set's positions block; its first stored frame after type,
  // dependency, sparse flag, values per frame, codec and multiplier.
  const auto it = std::find_end(original.begin(), original.end(), name.begin(), name.end());
  ASSERT_NE(it, original.end());
  const size_t name_at = static_cast<size_t>(it - original.begin());
  // Past the name come its terminating NUL and the 8-byte header field BlockBuilder writes after
  // it. Then come three single-byte fields and three 8-byte fields before the first stored frame.
  const size_t first_at = name_at + name.size() + 1 + 8 + 3 + 8 + 8 + 8;
  // The two low bytes, read little-endian, must give 501. This confirms the offset before anything
  // is patched.
  ASSERT_EQ(original[first_at] | original[first_at + 1] << 8, 501);
  const std::string path = temp_path("grid.tng");
  // (recorded, read): frame set 491..501, grid 0, 10, ... 490, 500.
  for (const auto& [recorded, read] : {std::pair{501, 500}, std::pair{493, 493}, std::pair{492, 492}}) {
    SCOPED_TRACE(recorded);
    std::vector<uint8_t> bytes = original;
    // All recorded values fit in two bytes, and the upper six bytes of the original 501 are
    // already zero, so patching the low two is enough.
    bytes[first_at] = static_cast<uint8_t>(recorded & 0xFF);
    bytes[first_at + 1] = static_cast<uint8_t>(recorded >> 8);
    // The 16 bytes before the name are the block's hash field, as laid out in BlockBuilder.
    // Clearing them, as BlockBuilder does, lets the edited block be read with TNG_USE_HASH.
    std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(name_at - 16), 16, 0);  // unhashed
    spit(path, bytes);
    Handle h;
    ASSERT_EQ(tng_util_trajectory_open(path.c_str(), 'r', &h.t), TNG_SUCCESS);
    const std::vector<int64_t> frames = position_frames(h.t);
    // Frames 0, 10, … 500 make 51 entries, so the last one (index 50) is the frame whose number
    // was patched.
    ASSERT_EQ(frames.size(), 51u);
    EXPECT_EQ(frames[49], 490);
    EXPECT_EQ(frames[50], read);
    // 1000 atoms × 3 = 3000 values must be readable under the adjusted frame number.
    EXPECT_EQ(particle_frame(h.t, TNG_TRAJ_POSITIONS, read).size(), 3000u);
    double time = 0;
    ASSERT_EQ(tng_util_time_of_frame_get(h.t, read, &time), TNG_SUCCESS);
    // The time follows the frame number as read, so 500 gives 1e-12 s while 493 gives 9.86e-13 s.
    EXPECT_NEAR(time, read * 2e-15, 1e-20);
  }
  std::remove(path.c_str());
}

TEST(TngRead, VillinRun) {
  if (!std::filesystem::exists(kVillin)) GTEST_SKIP() << "peer data not present: " << kVillin;
  Handle h;
  ASSERT_EQ(tng_util_trajectory_open(kVillin.c_str(), 'r', &h.t), TNG_SUCCESS);
  int64_t n = 0, frames = 0;
  tng_num_particles_get(h.t, &n);
  // One past the last frame number: the last stored frame is 25000, hence 25001.
  tng_num_frames_get(h.t, &frames);
  EXPECT_EQ(n, 9697);
  EXPECT_EQ(frames, 25001);  // frame numbers are MD steps, every 250th stored
  const std::vector<int64_t> pf = position_frames(h.t);
  // Every 250th step from 0 to 25000 gives 25000 / 250 + 1 = 101 frames.
  ASSERT_EQ(pf.size(), 101u);
  EXPECT_EQ(pf.back(), 25000);
  const std::vector<double> last = particle_frame(h.t, TNG_TRAJ_POSITIONS, 25000);
  ASSERT_EQ(last.size(), 9697u * 3);
  EXPECT_NEAR(last[0], 4.113, 5e-6);
  EXPECT_NEAR(last[9696 * 3 + 2], 0.833, 5e-6);
  // The box block is in every frame set: 101 frames, not one static box.
  void* v = nullptr;
  int64_t nf = 0, stride = 0, nv = 0;
  char type = 0;
  // The whole box block across all frame sets. nf counts frames holding values, so one box per
  // frame set gives 101.
  ASSERT_EQ(tng_data_vector_get(h.t, TNG_TRAJ_BOX_SHAPE, &v, &nf, &stride, &nv, &type), TNG_SUCCESS);
  EXPECT_EQ(nf, 101);
  EXPECT_EQ(nv, 9);
  std::free(v);
}

// ---------------------------------------------------------------- writing

void write_sample(const std::string& path, bool skip_velocity_frame1) {
  Handle h;
  ASSERT_EQ(tng_util_trajectory_open(path.c_str(), 'w', &h.t), TNG_SUCCESS);
  // Id of the generic non-particle block written by write_sample; the same number is used for
  // setup, for each write and when RoundTrip reads it back.
  const int64_t kTimeId = 0x56524E0000000001LL;
  ASSERT_EQ(tng_implicit_num_particles_set(h.t, 4), TNG_SUCCESS);
  ASSERT_EQ(tng_distance_unit_exponential_set(h.t, -9), TNG_SUCCESS);
  // One frame per frame set: each frame set is written when the next frame starts, and the last
  // one at close.
  ASSERT_EQ(tng_num_frames_per_frame_set_set(h.t, 1), TNG_SUCCESS);
  // Interval 1 and one value per frame, non-particle (0), with codec 3, which is gzip in the codec
  // enum.
  ASSERT_EQ(tng_util_generic_write_interval_double_set(h.t, 1, 1, kTimeId, "VORN_FRAME_TIME_PS", 0, 3), TNG_SUCCESS);
  for (int f = 0; f < 3; ++f) {
    // Times of 0.5, 1.5 and 2.5 ps, deliberately off the 1 ps time-per-frame grid, so RoundTrip
    // can tell the stored time from frame × time per frame.
    const double tps = 0.5 + f;
    std::vector<double> x(12), vel(12), frc(12);
    for (int k = 0; k < 12; ++k) {
      // Values with many significant digits show whether storage is lossless; adding f makes every
      // frame different.
      x[k] = 0.123456789 * k + f;
      vel[k] = -0.25 * k;
      frc[k] = 1e3 + k;
    }
    const double box[9] = {3.0, 0, 0, 0.1, 3.1, 0, 0.2, 0.3, 3.2};
    ASSERT_EQ(tng_time_per_frame_set(h.t, 1e-12), TNG_SUCCESS);
    // Times are passed in seconds: ps × 1e-12.
    ASSERT_EQ(tng_util_pos_with_time_double_write(h.t, f, tps * 1e-12, x.data()), TNG_SUCCESS);
    ASSERT_EQ(
        tng_util_generic_with_time_double_write(h.t, f, tps * 1e-12, &tps, 1, kTimeId, "VORN_FRAME_TIME_PS", 0, 3),
        TNG_SUCCESS);
    ASSERT_EQ(tng_util_box_shape_with_time_double_write(h.t, f, tps * 1e-12, box), TNG_SUCCESS);
    // With skip_velocity_frame1 the velocities block has no value at frame 1, which RoundTrip
    // expects to read as TNG_FAILURE.
    if (!(skip_velocity_frame1 && f == 1)) {
      ASSERT_EQ(tng_util_vel_with_time_double_write(h.t, f, tps * 1e-12, vel.data()), TNG_SUCCESS);
    }
    ASSERT_EQ(tng_util_force_with_time_double_write(h.t, f, tps * 1e-12, frc.data()), TNG_SUCCESS);
  }
  // Closing explicitly checks that the final frame set and the general-info block were written;
  // the Handle destructor then sees a null handle.
  ASSERT_EQ(tng_util_trajectory_close(&h.t), TNG_SUCCESS);
}

TEST(TngWrite, RoundTrip) {
  const std::string path = temp_path("rt.tng");
  write_sample(path, true);
  Handle h;
  ASSERT_EQ(tng_util_trajectory_open(path.c_str(), 'r', &h.t), TNG_SUCCESS);
  int64_t n = 0, frames = 0, exp = 0;
  tng_num_particles_get(h.t, &n);
  tng_num_frames_get(h.t, &frames);
  tng_distance_unit_exponential_get(h.t, &exp);
  EXPECT_EQ(n, 4);
  // Three frames, 0 to 2, so one past the last frame number is 3.
  EXPECT_EQ(frames, 3);
  EXPECT_EQ(exp, -9);
  EXPECT_EQ(position_frames(h.t), (std::vector<int64_t>{0, 1, 2}));
  for (int f = 0; f < 3; ++f) {
    const std::vector<double> x = particle_frame(h.t, TNG_TRAJ_POSITIONS, f);
    ASSERT_EQ(x.size(), 12u);
    // Exact equality holds because every data block is written as float64 and gzip is lossless.
    for (int k = 0; k < 12; ++k) EXPECT_EQ(x[k], 0.123456789 * k + f);  // lossless
    int st = 0;
    const std::vector<double> v = particle_frame(h.t, TNG_TRAJ_VELOCITIES, f, TNG_USE_HASH, &st);
    // Only frame 1 lacks velocities, because write_sample was called with skip_velocity_frame1 =
    // true.
    EXPECT_EQ(st, f == 1 ? TNG_FAILURE : TNG_SUCCESS);
    if (f != 1) {
      EXPECT_EQ(v[11], -0.25 * 11);
    }
    // Forces were 1e3 + k, so element 5 (particle 1, z) is 1005.
    EXPECT_EQ(particle_frame(h.t, TNG_TRAJ_FORCES, f)[5], 1005.0);
    double t = 0;
    ASSERT_EQ(tng_util_time_of_frame_get(h.t, f, &t), TNG_SUCCESS);
    // The time written with the frame is returned, not frame × time per frame: for f = 2 that is
    // 2.5e-12, not 2e-12.
    EXPECT_DOUBLE_EQ(t, (0.5 + f) * 1e-12);
  }
  void* v = nullptr;
  int64_t nf = 0, stride = 0, nv = 0;
  char type = 0;
  // The generic block is read back in one call: three frames, stride 1, one double each; element 2
  // is frame 2's 2.5.
  ASSERT_EQ(tng_data_vector_get(h.t, 0x56524E0000000001LL, &v, &nf, &stride, &nv, &type), TNG_SUCCESS);
  EXPECT_EQ(nf, 3);
  EXPECT_EQ(stride, 1);
  EXPECT_EQ(nv, 1);
  EXPECT_EQ(type, TNG_DOUBLE_DATA);
  EXPECT_EQ(static_cast<double*>(v)[2], 2.5);
  std::free(v);
  ASSERT_EQ(tng_data_vector_interval_get(h.t, TNG_TRAJ_BOX_SHAPE, 2, 2, TNG_USE_HASH, &v, &stride, &nv, &type),
            TNG_SUCCESS);
  // Element 7 of the box is the third row's second entry, 0.3, as written.
  EXPECT_EQ(static_cast<double*>(v)[7], 0.3);
  std::free(v);
  // A particle block is not delivered as non-particle data, nor the reverse.
  EXPECT_EQ(tng_data_vector_interval_get(h.t, TNG_TRAJ_POSITIONS, 0, 0, TNG_USE_HASH, &v, &stride, &nv, &type),
            TNG_FAILURE);
  int st = 0;
  particle_frame(h.t, TNG_TRAJ_BOX_SHAPE, 0, TNG_USE_HASH, &st);
  EXPECT_EQ(st, TNG_FAILURE);
  std::remove(path.c_str());
}

// Skipped when no `gmx` is on the PATH. Otherwise the file written here must be readable by
// GROMACS's own dump tool.
TEST(TngWrite, GromacsReadsOurFile) {
  if (std::system("gmx --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "gmx not installed";
  const std::string path = temp_path("gmx.tng");
  write_sample(path, false);
  const std::string out = temp_path("gmx.txt");
  // dump's stderr is discarded, and only its exit status and stdout text are checked.
  ASSERT_EQ(std::system(("gmx dump -f " + path + " > " + out + " 2>/dev/null").c_str()), 0);
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Frame 2 was written with time 2.5 ps = 2.5e-12 s.
  EXPECT_NE(text.find("step=         2  time=2.5000000e-12"), std::string::npos);
  // Frame 2, atom 3 holds k = 9, 10, 11: 0.123456789 × 9 + 2 = 3.11111, then 3.23457 and 3.35802.
  EXPECT_NE(text.find("POSITIONS[    3]={ 3.11111e+00,  3.23457e+00,  3.35802e+00}"), std::string::npos);
  // The value written at frame 1, whose time is 1.5 ps.
  EXPECT_NE(text.find("VORN_FRAME_TIME_PS[    0]={ 1.50000e+00}"), std::string::npos);
  // Atom 0's forces are 1e3 + k for k = 0, 1, 2.
  EXPECT_NE(text.find("FORCES[    0]={ 1.00000e+03,  1.00100e+03,  1.00200e+03}"), std::string::npos);
  std::remove(out.c_str());
  std::remove(path.c_str());
}

TEST(TngWrite, SeveralFramesPerFrameSet) {
  const std::string path = temp_path("multi.tng");
  {
    Handle h;
    ASSERT_EQ(tng_util_trajectory_open(path.c_str(), 'w', &h.t), TNG_SUCCESS);
    ASSERT_EQ(tng_implicit_num_particles_set(h.t, 2), TNG_SUCCESS);
    // Seven frames at three per frame set give sets 0–2, 3–5 and a partial set holding only frame
    // 6, which is written at close.
    ASSERT_EQ(tng_num_frames_per_frame_set_set(h.t, 3), TNG_SUCCESS);
    ASSERT_EQ(tng_time_per_frame_set(h.t, 2e-15), TNG_SUCCESS);
    for (int f = 0; f < 7; ++f) {
      // x[0] = f and x[5] = 6 + f identify each frame, and the middle values stay fixed.
      const double x[6] = {1.0 * f, 2, 3, 4, 5, 6.0 + f};
      ASSERT_EQ(tng_util_pos_with_time_double_write(h.t, f, f * 2e-15, x), TNG_SUCCESS);
    }
    ASSERT_EQ(tng_util_trajectory_close(&h.t), TNG_SUCCESS);
  }
  Handle h;
  ASSERT_EQ(tng_util_trajectory_open(path.c_str(), 'r', &h.t), TNG_SUCCESS);
  EXPECT_EQ(position_frames(h.t), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6}));
  for (int f = 0; f < 7; ++f) {
    const std::vector<double> x = particle_frame(h.t, TNG_TRAJ_POSITIONS, f);
    ASSERT_EQ(x.size(), 6u);
    EXPECT_EQ(x[0], f);
    EXPECT_EQ(x[5], 6.0 + f);
    double t = 0;
    ASSERT_EQ(tng_util_time_of_frame_get(h.t, f, &t), TNG_SUCCESS);
    EXPECT_NEAR(t, f * 2e-15, 1e-24);
  }
  // An interval across two frame sets.
  void* v = nullptr;
  int64_t np = 0, stride = 0, nv = 0;
  char type = 0;
  // Frames 2 to 4 span the first and second frame sets, so the reader has to join values from two
  // decoded blocks.
  ASSERT_EQ(
      tng_particle_data_vector_interval_get(h.t, TNG_TRAJ_POSITIONS, 2, 4, TNG_USE_HASH, &v, &np, &stride, &nv, &type),
      TNG_SUCCESS);
  // Each frame holds 2 particles × 3 = 6 values, so index 12 is the first value of frame 4, which
  // is 4.
  EXPECT_EQ(static_cast<double*>(v)[2 * 6], 4.0);
  std::free(v);
  std::remove(path.c_str());
}

// Block bytes as a writer of the format lays them out (little-endian).
struct BlockBuilder {
  // When set, every i64 is written most significant byte first; strings and single bytes are the
  // same in both orders.
  bool big_endian = false;
  std::vector<uint8_t> file;
  void i64(std::vector<uint8_t>& b, int64_t v) {
    for (int k = 0; k < 8; ++k)
      b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * (big_endian ? 7 - k : k))));
  }
  // Strings are NUL-terminated in the format, so an empty string is a single zero byte.
  void str(std::vector<uint8_t>& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  }
  void block(int64_t id, const std::string& name, const std::vector<uint8_t>& contents) {
    std::vector<uint8_t> h;
    // The header size is three i64 fields (24), the 16-byte hash, the name with its NUL and a
    // final i64 (8): 49 + name length, e.g. 61 for "GENERAL INFO".
    i64(h, 49 + static_cast<int64_t>(name.size()));
    i64(h, static_cast<int64_t>(contents.size()));
    i64(h, id);
    h.insert(h.end(), 16, 0);  // not hashed
    str(h, name);
    // Fills the 8-byte field after the name, the same field FirstFrameOnePastTheGrid and
    // CraftedSizesAreRejected step over.
    i64(h, 8);
    file.insert(file.end(), h.begin(), h.end());
    file.insert(file.end(), contents.begin(), contents.end());
  }
};

TEST(TngRead, ParticleMappingsPutBlocksTogether) {
  // Two position blocks per frame set, each after a mapping block that names
  // the particles it holds (4 particles: block A holds 3 and 1, block B 0 and
  // 2); written in both byte orders.
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    BlockBuilder b;
    b.big_endian = big;
    std::vector<uint8_t> c;
    // Nine empty strings at the start of the general-info contents.
    for (int k = 0; k < 9; ++k) b.str(c, "");
    b.i64(c, 0);
    c.push_back(0);
    b.i64(c, 1);   // frames per frame set
    b.i64(c, -1);  // first / last frame set positions
    b.i64(c, -1);
    b.i64(c, 100);
    b.i64(c, 10000);
    b.i64(c, -9);
    b.block(TNG_GENERAL_INFO, "GENERAL INFO", c);
    c.clear();
    b.i64(c, 1);  // one molecule kind: no chains, no residues, one atom; 4 copies
    b.i64(c, 1);
    b.str(c, "W");
    b.i64(c, 1);
    b.i64(c, 4);
    b.i64(c, 0);
    b.i64(c, 0);
    b.i64(c, 1);
    b.i64(c, 0);
    b.str(c, "A");
    b.str(c, "A");
    b.i64(c, 0);  // bonds
    b.block(TNG_MOLECULES, "MOLECULES", c);
    c.clear();
    // Frame-set contents start with frame 0 and a count of 1; the other fields are -1.
    for (int64_t v : {0, 1, -1, -1, -1, -1, -1, -1}) b.i64(c, v);
    c.insert(c.end(), 16, 0);  // first frame time, time per frame: 0.0
    b.block(TNG_TRAJECTORY_FRAME_SET, "TRAJECTORY FRAME SET", c);
    const std::vector<std::vector<int64_t>> maps = {{3, 1}, {0, 2}};
    for (size_t m = 0; m < 2; ++m) {
      c.clear();
      // The mapping gives the first particle slot (0 for block A, 2 for block B) and the count 2,
      // then the real particle numbers for those slots.
      b.i64(c, static_cast<int64_t>(2 * m));
      b.i64(c, 2);
      for (int64_t p : maps[m]) b.i64(c, p);
      b.block(TNG_PARTICLE_MAPPING, "PARTICLE MAPPING", c);
      c.clear();
      c.push_back(TNG_DOUBLE_DATA);
      // Single-byte dependency field; the value 3 marks the block as both frame and particle
      // dependent.
      c.push_back(3);  // frame and particle dependent
      c.push_back(0);  // not sparse
      b.i64(c, 3);
      b.i64(c, TNG_UNCOMPRESSED);
      // First particle and particle count of this block, matching its mapping block above.
      b.i64(c, static_cast<int64_t>(2 * m));
      b.i64(c, 2);
      for (int64_t p : maps[m]) {
        for (int k = 0; k < 3; ++k) {
          // 10p + k encodes the particle and the coordinate, e.g. particle 3, y gives 31, so
          // read-back shows whether the mapping was applied.
          const double v = 10.0 * static_cast<double>(p) + k;
          uint64_t u;
          std::memcpy(&u, &v, 8);
          // The double's bit pattern goes through i64 so it is stored in the chosen byte order
          // like any other integer.
          b.i64(c, static_cast<int64_t>(u));
        }
      }
      b.block(TNG_TRAJ_POSITIONS, "POSITIONS", c);
    }
    const std::string path = temp_path("mapped.tng");
    spit(path, b.file);
    Handle h;
    ASSERT_EQ(tng_util_trajectory_open(path.c_str(), 'r', &h.t), TNG_SUCCESS);
    int64_t n = 0;
    tng_num_particles_get(h.t, &n);
    EXPECT_EQ(n, 4);
    // Both mapped blocks of the frame set must come back as one frame of four particles in
    // particle-number order.
    const std::vector<double> x = particle_frame(h.t, TNG_TRAJ_POSITIONS, 0);
    ASSERT_EQ(x.size(), 12u);
    for (int p = 0; p < 4; ++p)
      for (int k = 0; k < 3; ++k) EXPECT_EQ(x[static_cast<size_t>(p * 3 + k)], 10.0 * p + k);
    std::remove(path.c_str());
  }
}

TEST(TngWrite, RefusedCalls) {
  const std::string path = temp_path("refuse.tng");
  Handle h;
  ASSERT_EQ(tng_util_trajectory_open(path.c_str(), 'w', &h.t), TNG_SUCCESS);
  const double x[6] = {};
  // No particle count yet.
  EXPECT_EQ(tng_util_pos_with_time_double_write(h.t, 0, 0.0, x), TNG_FAILURE);
  ASSERT_EQ(tng_implicit_num_particles_set(h.t, 2), TNG_SUCCESS);
  // The first written frame may be any number, here 5, not 0.
  EXPECT_EQ(tng_util_pos_with_time_double_write(h.t, 5, 0.0, x), TNG_SUCCESS);
  // Frame numbers must not go backwards, so 4 after 5 is refused.
  EXPECT_EQ(tng_util_pos_with_time_double_write(h.t, 4, 0.0, x), TNG_FAILURE);  // backwards
  EXPECT_EQ(tng_util_pos_with_time_double_write(h.t, 6, 0.0, nullptr), TNG_FAILURE);
  // A frame set must hold at least one frame.
  EXPECT_EQ(tng_num_frames_per_frame_set_set(h.t, 0), TNG_FAILURE);
  ASSERT_EQ(tng_util_trajectory_close(&h.t), TNG_SUCCESS);
  Handle r;
  ASSERT_EQ(tng_util_trajectory_open(path.c_str(), 'r', &r.t), TNG_SUCCESS);
  // Only the frame-5 write succeeded, so the file holds exactly that frame.
  EXPECT_EQ(position_frames(r.t), std::vector<int64_t>{5});
  // Write calls on a handle opened with 'r' are refused.
  EXPECT_EQ(tng_util_pos_with_time_double_write(r.t, 6, 0.0, x), TNG_FAILURE);  // read handle
  std::remove(path.c_str());
}

// ---------------------------------------------------------------- malformed input

// Opens and reads everything; returns whether the open succeeded. Must never crash.
bool read_everything(const std::string& path, char hash) {
  Handle h;
  if (tng_util_trajectory_open(path.c_str(), 'r', &h.t) != TNG_SUCCESS) return false;
  int64_t cur = -1;
  // The walk is capped at 100 frames, so it ends whatever frame numbers a damaged file yields.
  for (int guard = 0; guard < 100; ++guard) {
    int64_t next = 0, n = 0;
    int64_t* ids = nullptr;
    // A request count of 0 asks for frames holding any block.
    if (tng_util_trajectory_next_frame_present_data_blocks_find(h.t, cur, 0, nullptr, &next, &n, &ids) != TNG_SUCCESS)
      break;
    for (int64_t k = 0; k < n; ++k) {
      // Each block is tried as particle data and as non-particle data; one of the two fails by
      // design, and all results are ignored because only the absence of a crash is tested.
      particle_frame(h.t, ids[k], next, hash);
      void* v = nullptr;
      int64_t s = 0, nv = 0;
      char type = 0;
      if (tng_data_vector_interval_get(h.t, ids[k], next, next, hash, &v, &s, &nv, &type) == TNG_SUCCESS) std::free(v);
    }
    std::free(ids);
    double t = 0;
    tng_util_time_of_frame_get(h.t, next, &t);
    cur = next;
  }
  void* v = nullptr;
  int64_t nf = 0, s = 0, nv = 0;
  char type = 0;
  if (tng_data_vector_get(h.t, TNG_TRAJ_BOX_SHAPE, &v, &nf, &s, &nv, &type) == TNG_SUCCESS) std::free(v);
  return true;
}

TEST(TngMalformed, TruncationsAndByteFlipsNeverCrash) {
  const std::vector<uint8_t> good = slurp(kData + "tng_vel_triplet.tng");
  ASSERT_GT(good.size(), 1000u);
  const std::string path = temp_path("bad.tng");
  // Prefixes of the good file every 17 bytes, starting with the empty file.
  for (size_t len = 0; len < good.size(); len += 17) {
    spit(path, std::vector<uint8_t>(good.begin(), good.begin() + static_cast<ptrdiff_t>(len)));
    read_everything(path, TNG_USE_HASH);
  }
  // Flipped bytes, read without hash checks so that damaged payloads reach
  // the decoders, and with them.
  for (size_t pos = 0; pos < good.size(); pos += 5) {
    std::vector<uint8_t> bad = good;
    // The XOR mask changes with position, so different bit patterns are damaged along the file.
    bad[pos] ^= static_cast<uint8_t>(0x5A + pos);
    spit(path, bad);
    // Without hash checks the damaged payload reaches the decoders; with them it may be refused
    // earlier, and both paths must survive.
    read_everything(path, TNG_SKIP_HASH);
    read_everything(path, TNG_USE_HASH);
  }
  std::remove(path.c_str());
}

TEST(TngMalformed, CraftedSizesAreRejected) {
  const std::string path = temp_path("crafted.tng");
  // An unopenable path makes the open fail, so read_everything returns false.
  EXPECT_EQ(read_everything("/nonexistent/dir/x.tng", TNG_USE_HASH), false);
  spit(path, {});
  EXPECT_FALSE(read_everything(path, TNG_USE_HASH));
  // 200 bytes of 0xFF form a first header whose sizes cannot fit the file.
  spit(path, std::vector<uint8_t>(200, 0xFF));
  EXPECT_FALSE(read_everything(path, TNG_USE_HASH));

  write_sample(path, false);
  std::vector<uint8_t> bytes = slurp(path);
  // The general-info contents size far beyond the file.
  std::vector<uint8_t> big = bytes;
  // Byte 13 is byte 5 of the first header's second i64, the contents size. 0x7F there adds 0x7F ×
  // 2^40 ≈ 1.4e14 bytes, far past the file.
  big[8 + 5] = 0x7F;
  spit(path, big);
  EXPECT_FALSE(read_everything(path, TNG_USE_HASH));

  // A positions block claiming 2^40 particles: refused, nothing that large allocated.
  const std::string name = "POSITIONS";
  // std::search finds the first positions block, the one in the first frame set.
  auto it = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
  ASSERT_NE(it, bytes.end());
  // Past the name's NUL and the 8-byte header field: the start of the block contents.
  const size_t contents = static_cast<size_t>(it - bytes.begin()) + name.size() + 1 + 8;
  // type, dependency, sparse, n_values, codec, multiplier, first frame, stride, first particle, n_particles
  const size_t np_at = contents + 3 + 8 + 8 + 8 + 8 + 8 + 8;
  // write_sample uses 4 particles, which confirms the offset.
  ASSERT_EQ(bytes[np_at], 4);
  // Setting byte 5 adds 2^40, so the block claims 2^40 + 4 particles.
  bytes[np_at + 5] = 0x01;
  spit(path, bytes);
  Handle h;
  // The open still succeeds: it indexes block headers only, and contents are decoded when first
  // read.
  ASSERT_EQ(tng_util_trajectory_open(path.c_str(), 'r', &h.t), TNG_SUCCESS);
  int st = 0;
  // The hash check is skipped so that the size check, not the MD5 mismatch, is what rejects the
  // block.
  particle_frame(h.t, TNG_TRAJ_POSITIONS, 0, TNG_SKIP_HASH, &st);
  EXPECT_EQ(st, TNG_CRITICAL);
  std::remove(path.c_str());
}

// ---------------------------------------------------------------- coders

// Stop-bit coding as the format defines it: chunks of `p` bits, lowest
// first, each followed by a continuation bit; each further chunk is half as
// wide (at least 1 bit). Values are zig-zag mapped first.
std::vector<uint8_t> encode_stopbit(const std::vector<int32_t>& values, int p) {
  std::vector<int> bits;
  for (int32_t item : values) {
    // Zig-zag mapping: positive n becomes 2n − 1 and negative n becomes 2|n|, so 7 → 13 and −300 →
    // 600.
    uint32_t s = item > 0   ? 1 + (static_cast<uint32_t>(item) - 1) * 2
                 : item < 0 ? 2 + (static_cast<uint32_t>(-item) - 1) * 2
                            : 0;
    int w = p;
    for (;;) {
      // Within a chunk, bits go out most significant first.
      for (int b = w - 1; b >= 0; --b) bits.push_back((s >> b) & 1);
      // Shifting a 32-bit value by 32 is undefined in C++, so a chunk of 32 or more bits is
      // treated as consuming everything.
      s = w >= 32 ? 0 : s >> w;
      bits.push_back(s != 0);
      if (!s) break;
      // Widths shrink 16, 8, 4, 2, 1, 1, …; for 7 with p = 3: 13 is 1101, chunk 101, continuation
      // 1, then chunk 1, continuation 0.
      w = std::max(1, w / 2);
    }
  }
  // Bits are packed most significant first into bytes, and the last byte is zero-padded.
  std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return out;
}

TEST(TngCoders, StopBitRoundTripAndBounds) {
  // Zero, both signs and large magnitudes; 123456789 at p = 1 needs many 1-bit chunks.
  const std::vector<int32_t> values = {0, 1, -1, 7, -300, 65535, -2000000, 123456789, 2, 0};
  for (int p : {1, 3, 8, 16}) {
    const std::vector<uint8_t> coded = encode_stopbit(values, p);
    std::vector<int32_t> out(values.size());
    ASSERT_EQ(tng_codec::decode_stopbit(coded.data(), coded.size(), values.size(), p, out.data()),
              tng_codec::TngCodecStatus::Ok)
        << p;
    EXPECT_EQ(out, values) << p;
    // Asking for more values than the stream holds fails cleanly.
    std::vector<int32_t> more(values.size() + 40);
    // The padding bits cannot supply 40 more values, so the decoder must report Corrupt rather
    // than read past the buffer.
    EXPECT_EQ(tng_codec::decode_stopbit(coded.data(), coded.size(), more.size(), p, more.data()),
              tng_codec::TngCodecStatus::Corrupt);
  }
}

// Payloads written by GROMACS's own TNG compression routines (called through
// libgromacs) from known integers: every coder and its frame-to-frame uses.
TEST(TngCoders, GromacsPayloadsDecodeToTheirInput) {
  // Layout: atom count and frame count as 4-byte host-order ints, then n position ints, then n
  // velocity ints.
  const std::vector<uint8_t> input = slurp(kData + "tng_codec_input.bin");
  ASSERT_GE(input.size(), 8u);
  int32_t natoms = 0, nframes = 0;
  std::memcpy(&natoms, input.data(), 4);
  std::memcpy(&nframes, input.data() + 4, 4);
  const size_t n = static_cast<size_t>(natoms) * static_cast<size_t>(nframes) * 3;
  // 8 header bytes plus two arrays of n four-byte ints.
  ASSERT_EQ(input.size(), 8 + 2 * n * 4);
  std::vector<int32_t> pos(n), vel(n);
  std::memcpy(pos.data(), input.data() + 8, n * 4);
  std::memcpy(vel.data(), input.data() + 8 + n * 4, n * 4);
  // The flag is the expected velocities field of the decoded header and selects which input array
  // the output must equal.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"pos_xtc3_fast", false}, {"pos_xtc3_best", false},     {"pos_bwlzh_lz77", false},
      {"pos_bwlzh_rle", false}, {"pos_stopbit_inter", false}, {"pos_triplet", false},
      {"vel_stopbit", true},    {"vel_triplet", true},        {"vel_bwlzh", true}};
  for (const auto& [name, velocities] : cases) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> blob = slurp(kData + "tng_codec_" + name + ".bin");
    ASSERT_FALSE(blob.empty());
    tng_codec::TngCompressedHeader h;
    std::vector<int32_t> out;
    ASSERT_EQ(tng_codec::decode_compressed_ints(blob.data(), blob.size(), natoms, nframes, h, out),
              tng_codec::TngCodecStatus::Ok);
    EXPECT_EQ(h.velocities, velocities);
    // Each blob was made with precision 0.001.
    EXPECT_NEAR(h.precision, 0.001, 1e-9);
    EXPECT_EQ(out, velocities ? vel : pos);
    // Damaged copies fail cleanly.
    for (size_t at = 36; at < blob.size(); at += 97) {
      std::vector<uint8_t> bad = blob;
      bad[at] ^= 0xA5;
      tng_codec::decode_compressed_ints(bad.data(), bad.size(), natoms, nframes, h, out);
    }
    // Every truncated prefix, including length 0, must fail to decode.
    for (size_t len = 0; len < blob.size(); len += 211)
      EXPECT_NE(tng_codec::decode_compressed_ints(blob.data(), len, natoms, nframes, h, out),
                tng_codec::TngCodecStatus::Ok);
  }
}

TEST(TngCoders, HeaderChecks) {
  // Forty zero bytes lack the 'TNGP' magic, so the data is Corrupt.
  std::vector<uint8_t> blob(40, 0);
  std::vector<int32_t> out;
  tng_codec::TngCompressedHeader h;
  EXPECT_EQ(tng_codec::decode_compressed_ints(blob.data(), blob.size(), 1, 1, h, out),
            tng_codec::TngCodecStatus::Corrupt);
  // The magic followed by three little-endian ints, the last of which the comment marks as an
  // unknown coder.
  const uint8_t head[] = {'T', 'N', 'G', 'P', 2, 0, 0, 0, 1, 0, 0, 0, 11, 0, 0, 0};  // unknown coder
  std::memcpy(blob.data(), head, sizeof head);
  // With an atom count of 2, the unknown coder is reported as Unsupported.
  EXPECT_EQ(tng_codec::decode_compressed_ints(blob.data(), blob.size(), 2, 1, h, out),
            tng_codec::TngCodecStatus::Unsupported);
  // Only the caller's atom count differs from the call above, and the status turns to Corrupt.
  EXPECT_EQ(tng_codec::decode_compressed_ints(blob.data(), blob.size(), 3, 1, h, out),
            tng_codec::TngCodecStatus::Corrupt);
}

}  // namespace
