// H5MD reader and writer: MDAnalysis-written files, hand-built layouts that
// exercise units, cell layouts and partial extras, our writer's layout read
// back through our reader and through h5py and MDAnalysis, and the error texts.
#include "zodi-io/src/h5md.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using zodi_core::CellBox;
using zodi_core::FrameChunk;
using zodi_core::FrameChunkBuilder;
using vorn_support::Err;
using zodi_core::ZodiError;
using zodi_core::ZodiErrorKind;
using zodi_io::h5md::H5Id;
using zodi_io::h5md::H5mdReader;
using zodi_io::h5md::H5mdWriter;
using zodi_io::h5md::Vec3f;

// These are the fixture roots shared with the other reader tests; the villin data is optional.
const std::string kData = std::string(VORN_SOURCE_DIR) + "/tests/data/";
const std::string kVillin = std::string(VORN_SHARED_DATA_DIR) + "/villin/";

// Unlike the other suites, this one uses std::filesystem's temporary directory; the pid keeps
// concurrent runs apart.
std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("vorn_zio_h5md_" + std::to_string(::getpid()) + "_" + name))
      .string();
}

// ---------------------------------------------------------------------------
// Building test files through the C library.

struct DatasetDef {
  // An absolute HDF5 path; write_file creates any intermediate groups on the way.
  std::string path;
  // The dataset's shape; when values is not empty, it must hold exactly the product of these
  // dimensions.
  std::vector<hsize_t> dims;
  std::vector<double> values;  // stored as float32 unless as_f64
  bool as_f64 = false;
  // When set, the unit is stored on the dataset as a string attribute through
  // set_dataset_string_attr.
  std::optional<std::string> unit = std::nullopt;
};

// Creates the file afresh, since H5F_ACC_TRUNC discards any earlier content, then writes each
// dataset. An ASSERT returns from this void helper at the first failure, so later datasets are
// left unwritten.
void write_file(const std::string& file, const std::vector<DatasetDef>& defs) {
  zodi_io::h5md::silence_hdf5_diagnostics();
  H5Id f(H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
  ASSERT_TRUE(f.valid());
  H5Id lcpl(H5Pcreate(H5P_LINK_CREATE));
  // Lets H5Dcreate2 create /particles, /particles/system and so on along each dataset path.
  H5Pset_create_intermediate_group(lcpl.get(), 1);
  for (const auto& s : defs) {
    H5Id space(H5Screate_simple(static_cast<int>(s.dims.size()), s.dims.data(), nullptr));
    H5Id d(H5Dcreate2(f.get(), s.path.c_str(), s.as_f64 ? H5T_IEEE_F64LE : H5T_IEEE_F32LE, space.get(), lcpl.get(),
                      H5P_DEFAULT, H5P_DEFAULT));
    ASSERT_TRUE(d.valid()) << s.path;
    // A definition with no values gets an unwritten dataset, which the zero-frame cases need;
    // otherwise the library converts the doubles to the stored float type.
    if (!s.values.empty()) {
      ASSERT_GE(H5Dwrite(d.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, s.values.data()), 0);
    }
    if (s.unit) {
      ASSERT_TRUE(zodi_io::h5md::set_dataset_string_attr(d.get(), *s.unit).ok());
    }
  }
}

// ramp(30) is 0.0, 0.1, ..., 2.9, so element 9 is 0.9; a start shifts every value, so ramp(18,
// 1.0)[17] = 2.7.
std::vector<double> ramp(size_t n, double start = 0.0) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + 0.1 * static_cast<double>(i);
  return v;
}

// Reads everything in chunks of `chunk` frames.
std::vector<FrameChunk> read_all(H5mdReader& r, size_t chunk, bool extras = false) {
  FrameChunkBuilder b;
  b.collect_velocities = extras;
  b.collect_forces = extras;
  std::vector<FrameChunk> out;
  // Stops at the first failed or empty read, with a failure recorded as a test error; each
  // finished chunk is moved into the result.
  for (;;) {
    auto n = r.read_chunk(chunk, b);
    EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().to_string());
    if (!n.ok() || *n == 0) break;
    auto c = b.finish_take();
    EXPECT_TRUE(c.ok());
    out.push_back(std::move(*c));
  }
  return out;
}

// Returns the literal opened on success, so one string comparison covers both outcomes; kind is
// written only when open fails.
std::string open_error(const std::string& file, ZodiErrorKind* kind = nullptr) {
  auto r = H5mdReader::open(file);
  if (r.ok()) return "opened";
  if (kind) *kind = r.error().kind();
  return r.error().to_string();
}

// Runs a Python script; returns its exit status (77: python3 or a module is
// missing).
int run_python(const std::string& script, const std::string& name) {
  const std::string py = temp_path(name + ".py");
  std::ofstream(py) << script;
  // The shell itself exits 77 when python3 is absent, matching the script's own exit for missing
  // modules; stderr joins stdout so Python tracebacks reach the test log.
  const std::string cmd = "command -v python3 >/dev/null 2>&1 || exit 77; python3 " + py + " 2>&1";
  const int rc = std::system(cmd.c_str());
  std::filesystem::remove(py);
  // Returns -1 when the shell could not run or did not exit normally, otherwise the script's exit
  // status.
  if (rc == -1 || !WIFEXITED(rc)) return -1;
  return WEXITSTATUS(rc);
}

// ---------------------------------------------------------------------------

TEST(H5mdUnits, NormalisationAndTables) {
  using namespace zodi_io::h5md;
  // Normalisation trims the text, lowercases it and collapses each whitespace run to one space.
  EXPECT_EQ(normalize_unit("  kJ \t mol-1   nm-1 "), "kj mol-1 nm-1");
  struct Case {
    const char* text;
    UnitParser parser;
    std::optional<float> scale;
  };
  // Each case pairs a unit text with a parser and the scale it must give, with nullopt meaning
  // refused. Lengths go to angstrom (nm 10, pm 0.01) and times to ps (fs 0.001, ns 1000). Forces
  // go to kJ mol-1 nm-1, so a force per angstrom is 10 times the same value per nm.
  const Case cases[] = {
      {" NM ", parse_length_scale_to_angstrom, 10.0f},
      {"Nanometers", parse_length_scale_to_angstrom, 10.0f},
      {"\xC3\x85", parse_length_scale_to_angstrom, 1.0f},                    // Å
      {"\xC3\xA5ngstr\xC3\xB6m", parse_length_scale_to_angstrom, 1.0f},     // ångström
      {"pm", parse_length_scale_to_angstrom, 0.01f},
      {"nm^2", parse_length_scale_to_angstrom, std::nullopt},
      {"fs", parse_time_scale_to_ps, 0.001f},
      {"ns", parse_time_scale_to_ps, 1000.0f},
      {"s", parse_time_scale_to_ps, std::nullopt},
      {"nm ps-1", parse_velocity_scale_to_angstrom_per_ps, 10.0f},
      {"\xC3\x85/ps", parse_velocity_scale_to_angstrom_per_ps, 1.0f},
      {"nm", parse_velocity_scale_to_angstrom_per_ps, std::nullopt},
      {"kJ mol-1 nm-1", parse_force_scale_to_native, 1.0f},
      {"kJ  mol-1 Angstrom-1", parse_force_scale_to_native, 10.0f},
      {"kcal mol-1 a-1", parse_force_scale_to_native, std::nullopt},
  };
  // The optional comparison is exact, in presence and in value.
  for (const auto& c : cases) EXPECT_EQ(c.parser(c.text), c.scale) << c.text;
}

TEST(H5mdReader, MDAnalysisFixtureWithTriclinicCellAndTimes) {
  // Written by MDAnalysis 2.11 (first 200 atoms, 4 frames of the villin run),
  // its particle group renamed to "system".
  auto r = H5mdReader::open(kData + "h5md_vil_sub.h5md");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->n_atoms(), 200u);
  EXPECT_EQ(r->n_frames_hint(), std::optional<size_t>(4));
  // Reading in chunks of 3 splits the 4 frames into 3 + 1, two chunks.
  const auto chunks = read_all(*r, 3);
  ASSERT_EQ(chunks.size(), 2u);
  ASSERT_EQ(chunks[0].n_frames, 3u);
  ASSERT_EQ(chunks[1].n_frames, 1u);
  const auto& c0 = chunks[0];
  // The file stores nanometres and the reader multiplies by 10, so FLOAT_EQ allows for the
  // rounding; the fourth component of each position is 1.
  EXPECT_FLOAT_EQ(c0.coords[0][0], 3.9380002f * 10.0f);
  EXPECT_FLOAT_EQ(c0.coords[0][1], 2.828f * 10.0f);
  EXPECT_FLOAT_EQ(c0.coords[0][2], 1.2620001f * 10.0f);
  EXPECT_EQ(c0.coords[0][3], 1.0f);
  // Frame 2, atom 57 sits at index 2 * 200 + 57.
  EXPECT_FLOAT_EQ(c0.coords[2 * 200 + 57][0], 2.9740002f * 10.0f);
  EXPECT_FLOAT_EQ(chunks[1].coords[199][1], 3.8209999f * 10.0f);
  ASSERT_TRUE(c0.time_ps.has_value());
  // Times come back in ps, one per frame of the chunk.
  EXPECT_EQ(*c0.time_ps, (std::vector<float>{0.0f, 0.5f, 1.0f}));
  EXPECT_EQ(chunks[1].frame_time(0), std::optional<float>(1.5f));
  // This is frame 3's cell, the only frame in the second chunk.
  const CellBox cell = chunks[1].frame_box(0);
  ASSERT_TRUE(cell.is_triclinic());
  EXPECT_FLOAT_EQ(cell.v[0], 52.0542f);
  EXPECT_EQ(cell.v[1], 0.0f);
  EXPECT_FLOAT_EQ(cell.v[6], 26.027098f);
  EXPECT_FLOAT_EQ(cell.v[7], 26.027098f);
  EXPECT_FLOAT_EQ(cell.v[8], 36.8079f);
  EXPECT_FALSE(c0.velocities.has_value());

  // Rewind, skip, selection through the interface default.
  r->reset();
  EXPECT_EQ(*r->skip_frames(10), 4u);
  EXPECT_EQ(*r->skip_frames(1), 0u);
  r->reset();
  EXPECT_EQ(*r->skip_frames(2), 2u);
  FrameChunkBuilder b;
  const uint32_t sel[] = {57, 0};
  // max_frames 0 still delivers one frame, which is frame 2 after the two skipped; atom 57 comes
  // first because the selection order is kept.
  ASSERT_EQ(*r->read_chunk_selected(0, sel, b), 1u);
  auto c = b.finish_take();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->n_atoms, 2u);
  EXPECT_FLOAT_EQ(c->coords[0][0], 2.9740002f * 10.0f);
  EXPECT_EQ(c->frame_time(0), std::optional<float>(1.0f));
}

TEST(H5mdReader, VillinAgreesWithH5py) {
  const std::string file = kVillin + "vil.h5md";
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "peer data not present: " << kVillin;
  auto r = H5mdReader::open(file);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->n_atoms(), 9697u);
  ASSERT_EQ(r->n_frames_hint(), std::optional<size_t>(20));
  // The 20 frames, read in chunks of 8, arrive as 8, 8 and 4.
  const auto chunks = read_all(*r, 8);
  ASSERT_EQ(chunks.size(), 3u);
  // Our positions, cells (as lengths and angles) and times to a raw dump for
  // MDAnalysis to compare with its own reading of the file.
  const std::string dump = temp_path("vil_dump.f32");
  {
    // Each frame is dumped as 9 cell floats, then the time, then 9697 x, y, z triples: 10 + 29091
    // floats, the row length the script reshapes to.
    std::ofstream out(dump, std::ios::binary);
    size_t frame = 0;
    for (const auto& c : chunks) {
      for (size_t k = 0; k < c.n_frames; ++k, ++frame) {
        const CellBox cell = c.frame_box(k);
        EXPECT_TRUE(cell.is_triclinic());
        // Frame times step by 0.5 ps, so frame k reads 0.5 * k.
        EXPECT_EQ(c.frame_time(k), std::optional<float>(0.5f * static_cast<float>(frame)));
        out.write(reinterpret_cast<const char*>(cell.v.data()), 9 * sizeof(float));
        const float t = *c.frame_time(k);
        out.write(reinterpret_cast<const char*>(&t), sizeof(float));
        // Each position holds four floats; only x, y and z go to the dump.
        for (const auto& p : c.frame_coords(k)) out.write(reinterpret_cast<const char*>(p.data()), 3 * sizeof(float));
      }
    }
    EXPECT_EQ(frame, 20u);
  }
  // Chunk 2 starts at frame 16, so its index 3 * 9697 + 9696 is the last atom of frame 19.
  EXPECT_FLOAT_EQ(chunks[2].coords[3 * 9697 + 9696][1], 4.092f * 10.0f);  // frame 19, last atom
  // h5py gives the stored nanometres; MDAnalysis' reading of this file
  // agrees with it to the last bit (positions and cell times 10).
  const std::string script = R"(
import sys
try:
    import numpy as np, h5py
except Exception:
    sys.exit(77)
f = h5py.File(")" + file + R"(", "r")
pos = f["particles/system/position/value"][:] * np.float32(10)
box = f["particles/system/box/edges/value"][:] * np.float32(10)
t = f["particles/system/position/time"][:]
raw = np.fromfile(")" + dump + R"(", dtype=np.float32).reshape(20, 10 + 9697 * 3)
worst = max(float(np.abs(raw[:, 10:].reshape(20, -1, 3) - pos).max()),
            float(np.abs(raw[:, :9].reshape(20, 3, 3) - box).max()),
            float(np.abs(raw[:, 9] - t).max()))
print("h5md max abs difference vs h5py:", worst)
sys.exit(0 if worst == 0.0 else 1)
)";
  // The script exits 0 only when positions and cells scaled by a float32 10, and the unscaled
  // times, match the dump exactly; 77 reports that python3 or a module is missing.
  const int rc = run_python(script, "vil_peer");
  // The dump is removed before a skip can return early.
  std::filesystem::remove(dump);
  if (rc == 77) GTEST_SKIP() << "python3 with h5py not available";
  EXPECT_EQ(rc, 0);
}

TEST(H5mdReader, MinimalFileAndPartialExtras) {
  const std::string file = temp_path("minimal.h5");
  // Positions cover 5 frames with no unit, velocities 3 frames in nm ps-1, forces 2 frames in kJ
  // mol-1 A-1, and there are 3 float64 times in ns: every extra is shorter than the positions.
  write_file(file, {{"/particles/system/position/value", {5, 2, 3}, ramp(30)},
                    {"/particles/system/velocity/value", {3, 2, 3}, ramp(18, 1.0), false, "nm ps-1"},
                    {"/particles/system/force/value", {2, 2, 3}, ramp(12, 2.0), false, "kJ mol-1 A-1"},
                    {"/particles/system/position/time", {3}, {1.0, 2.0, 3.0}, true, "ns"}});
  auto r = H5mdReader::open(file);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The atom count comes from the middle dimension, 2.
  EXPECT_EQ(r->n_atoms(), 2u);
  const auto chunks = read_all(*r, 5, true);
  r = Err(ZodiError::Parse("closed"));  // the file must be closed before it is rewritten
  ASSERT_EQ(chunks.size(), 1u);
  const FrameChunk& c = chunks[0];
  ASSERT_EQ(c.n_frames, 5u);
  EXPECT_FLOAT_EQ(c.coords[3][0], 0.9f * 10.0f);  // frame 1, atom 1: value 9 of the ramp
  // With no box dataset, no frame has a cell.
  for (size_t k = 0; k < 5; ++k) EXPECT_TRUE(c.frame_box(k).is_none());
  // Times: frames 3 and 4 have none (zeros in the chunk), ns scaled to ps.
  EXPECT_EQ(*c.time_ps, (std::vector<float>{1000.0f, 2000.0f, 3000.0f, 0.0f, 0.0f}));
  ASSERT_TRUE(c.velocities && c.forces);
  // Velocity index 5 is frame 2, atom 1; its z is ramp(18, 1.0)[17] = 2.7 nm/ps, or 27 A/ps.
  EXPECT_FLOAT_EQ((*c.velocities)[5][2], static_cast<float>(1.0 + 0.1 * 17) * 10.0f);
  EXPECT_EQ((*c.velocities)[6], (Vec3f{0, 0, 0}));  // frame 3 has no velocities
  // Force index 3 is frame 1, atom 1; its x is 2.0 + 0.9 = 2.9 per angstrom, which is 29 per nm.
  EXPECT_FLOAT_EQ((*c.forces)[3][0], static_cast<float>(2.0 + 0.9) * 10.0f);
  // Frame 2, atom 0 lies beyond the two force frames, so its force is zero.
  EXPECT_EQ((*c.forces)[4], (Vec3f{0, 0, 0}));

  // Without a unit, without times: max_frames 0 delivers one frame.
  write_file(file, {{"/particles/system/position/value", {5, 2, 3}, ramp(30)}});
  auto r2 = H5mdReader::open(file);
  ASSERT_TRUE(r2.ok());
  FrameChunkBuilder b;
  // Asking for zero frames still reads one.
  EXPECT_EQ(*r2->read_chunk(0, b), 1u);
  auto c2 = b.finish_take();
  EXPECT_FALSE(c2->time_ps.has_value());
  // With no unit the positions are taken as nm: atom 1's x is ramp[3] = 0.3, read as 3 A.
  EXPECT_FLOAT_EQ(c2->coords[1][0], 0.3f * 10.0f);
  // One frame has been read, so 4 remain to skip and nothing is left to read after them.
  EXPECT_EQ(*r2->skip_frames(10), 4u);
  EXPECT_EQ(*r2->read_chunk(4, b), 0u);
  std::filesystem::remove(file);
}

TEST(H5mdReader, CellLayouts) {
  const std::string file = temp_path("cells.h5");
  // Four frames of one atom; in each case the box layout must give the listed cell for each of the
  // four frames.
  const std::vector<double> pos = ramp(4 * 1 * 3);
  struct Case {
    std::vector<hsize_t> dims;
    std::vector<double> values;
    std::vector<CellBox> expect;
  };
  const CellBox ortho = CellBox::Orthorhombic(10, 20, 30);
  const CellBox tric = CellBox::Triclinic({10, 0, 0, 0, 20, 0, 5, 5, 30});
  // The layouts are one 3x3 matrix for all frames, one row of lengths for all frames, per-frame
  // lengths for the first 2 frames, a per-frame matrix for the first frame only, and an empty
  // per-frame matrix. Values are in nm, so 0.5 becomes 5 A, and frames beyond a per-frame dataset
  // get no cell.
  const Case cases[] = {
      {{3, 3}, {1, 0, 0, 0, 2, 0, 0.5, 0.5, 3}, {tric, tric, tric, tric}},
      {{3}, {1, 2, 3}, {ortho, ortho, ortho, ortho}},
      {{2, 3}, {1, 2, 3, 2, 2, 2}, {ortho, CellBox::Orthorhombic(20, 20, 20), CellBox::None(), CellBox::None()}},
      {{1, 3, 3}, {1, 0, 0, 0, 2, 0, 0, 0, 3}, {ortho, CellBox::None(), CellBox::None(), CellBox::None()}},
      {{0, 3, 3}, {}, {CellBox::None(), CellBox::None(), CellBox::None(), CellBox::None()}},
  };
  for (const auto& cs : cases) {
    write_file(file, {{"/particles/system/position/value", {4, 1, 3}, pos},
                      {"/particles/system/box/edges/value", cs.dims, cs.values}});
    auto r = H5mdReader::open(file);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const auto chunks = read_all(*r, 3);
    ASSERT_EQ(chunks.size(), 2u);
    for (size_t k = 0; k < 4; ++k) {
      // Frames 0 to 2 are in the first chunk, and frame 3 is the second chunk's frame 0.
      const CellBox got = chunks[k / 3].frame_box(k % 3);
      EXPECT_EQ(got.kind, cs.expect[k].kind) << cs.dims.size() << " frame " << k;
      for (size_t i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(got.v[i], cs.expect[k].v[i]);
    }
  }
  // A shape outside the layouts.
  write_file(file, {{"/particles/system/position/value", {4, 1, 3}, pos},
                    {"/particles/system/box/edges/value", {4, 2}, ramp(8)}});
  // The shape [4, 2] fits none of the layouts, so open fails with the shape in the message.
  EXPECT_EQ(open_error(file), "parse error: unexpected H5MD box dataset shape: [4, 2]");
  // The unit is judged before the shape.
  write_file(file, {{"/particles/system/position/value", {4, 1, 3}, pos},
                    {"/particles/system/box/edges/value", {4, 2}, ramp(8), false, "parsec"}});
  EXPECT_EQ(open_error(file),
            "unsupported: unsupported H5MD unit 'parsec' for dataset /particles/system/box/edges/value");
  std::filesystem::remove(file);

  // Orthorhombic threshold 1e-5 Angstrom after scaling.
  const size_t dims[2] = {3, 3};
  const float near[9] = {1, 5e-7f, 0, 0, 2, 0, 0, 0, 3};  // 5e-6 A
  const float far[9] = {1, 2e-6f, 0, 0, 2, 0, 0, 0, 3};   // 2e-5 A
  // box_from_matrix takes the raw values, their shape and a length scale; the off-diagonal value
  // is judged after the scale of 10 is applied.
  EXPECT_TRUE(zodi_io::h5md::box_from_matrix(near, dims, 10.0f)->is_orthorhombic());
  EXPECT_TRUE(zodi_io::h5md::box_from_matrix(far, dims, 10.0f)->is_triclinic());
  const size_t bad[2] = {2, 3};
  // Any shape other than 3x3 is refused, with the shape in the message.
  EXPECT_EQ(zodi_io::h5md::box_from_matrix(far, bad, 10.0f).error().to_string(),
            "parse error: unexpected H5MD box matrix shape: [2, 3]");
}

TEST(H5mdReader, OpenFailures) {
  const std::string file = temp_path("bad.h5");
  const std::string pos_path = "/particles/system/position/value";
  struct Case {
    std::vector<DatasetDef> defs;
    ZodiErrorKind kind;
    std::string text;
  };
  // Each layout must fail at open with this exact kind and text: zero position frames, no system
  // group at all, several unnamed groups, a wrong position shape, a unit that is not a length,
  // velocities outrunning positions, forces for another atom count, and a two-dimensional time
  // dataset.
  const std::vector<Case> cases = {
      {{{pos_path, {0, 2, 3}, {}}},
       ZodiErrorKind::Parse,
       "parse error: missing H5MD position dataset: /particles/system/position/value"},
      // A missing intermediate group reads as absent.
      {{{"/particles/other/box/edges/value", {1, 3}, ramp(3)}},
       ZodiErrorKind::Parse,
       "parse error: missing H5MD position dataset: /particles/system/position/value"},
      // Any one group with positions is read; of several, none is preferred but system.
      {{{"/particles/atoms/position/value", {1, 2, 3}, ramp(6)}, {"/particles/water/position/value", {1, 2, 3}, ramp(6)}},
       ZodiErrorKind::Parse,
       "parse error: H5MD file holds several particle groups with positions (atoms, water) and none is named system"},
      {{{pos_path, {5, 4}, ramp(20)}}, ZodiErrorKind::Parse, "parse error: unexpected H5MD position dataset shape: [5, 4]"},
      {{{pos_path, {5, 2, 3}, ramp(30), false, "nm^2"}},
       ZodiErrorKind::Unsupported,
       "unsupported: unsupported H5MD unit 'nm^2' for dataset /particles/system/position/value"},
      {{{pos_path, {5, 2, 3}, ramp(30)}, {"/particles/system/velocity/value", {6, 2, 3}, ramp(36)}},
       ZodiErrorKind::Mismatch,
       "mismatch: H5MD velocity frame count 6 exceeds position frames 5"},
      {{{pos_path, {5, 2, 3}, ramp(30)}, {"/particles/system/force/value", {5, 3, 3}, ramp(45)}},
       ZodiErrorKind::Mismatch,
       "mismatch: H5MD force atom count 3 does not match expected 2"},
      {{{pos_path, {5, 2, 3}, ramp(30)}, {"/particles/system/position/time", {5, 1}, ramp(5)}},
       ZodiErrorKind::Parse,
       "parse error: unexpected H5MD position/time dataset shape: [5, 1]"},
  };
  for (const auto& c : cases) {
    write_file(file, c.defs);
    ZodiErrorKind kind{};
    // kind is written only when open fails, which every case here must do.
    EXPECT_EQ(open_error(file, &kind), c.text);
    EXPECT_EQ(kind, c.kind) << c.text;
  }
  // A velocity dataset with zero frames counts as absent.
  write_file(file, {{pos_path, {5, 2, 3}, ramp(30)}, {"/particles/system/velocity/value", {0, 2, 3}, {}}});
  // Fewer velocity frames than position frames is accepted, and zero of them as well.
  EXPECT_EQ(open_error(file), "opened");

  // A unit attribute that is an integer; a fixed-length string unit works.
  write_file(file, {{pos_path, {5, 2, 3}, ramp(30)}});
  {
    // Reopens the file read-write to put a scalar 32-bit integer attribute named unit on the
    // position dataset; the reader refuses that as a unit representation.
    H5Id f(H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT));
    H5Id d(H5Dopen2(f.get(), pos_path.c_str(), H5P_DEFAULT));
    H5Id space(H5Screate(H5S_SCALAR));
    H5Id a(H5Acreate2(d.get(), "unit", H5T_STD_I32LE, space.get(), H5P_DEFAULT, H5P_DEFAULT));
    const int v = 10;
    H5Awrite(a.get(), H5T_NATIVE_INT, &v);
  }
  EXPECT_EQ(open_error(file),
            "parse error: unsupported H5MD unit attribute representation on /particles/system/position/value");
  {
    // The integer attribute is replaced by an 8-byte fixed-length string with no terminating zero,
    // which the reader accepts as an angstrom unit.
    H5Id f(H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT));
    H5Id d(H5Dopen2(f.get(), pos_path.c_str(), H5P_DEFAULT));
    H5Adelete(d.get(), "unit");
    H5Id space(H5Screate(H5S_SCALAR));
    H5Id t(H5Tcopy(H5T_C_S1));
    H5Tset_size(t.get(), 8);
    H5Id a(H5Acreate2(d.get(), "unit", t.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT));
    const char text[8] = {'A', 'n', 'g', 's', 't', 'r', 'o', 'm'};
    H5Awrite(a.get(), t.get(), text);
  }
  {
    auto r = H5mdReader::open(file);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    FrameChunkBuilder b;
    ASSERT_EQ(*r->read_chunk(1, b), 1u);
    // The angstrom scale is 1, so atom 1's x stays ramp[3] = 0.3.
    EXPECT_FLOAT_EQ(b.coords()[1][0], 0.3f);
  }

  // Not an HDF5 file, and no file at all: the library's text, nothing printed.
  std::ofstream(file) << "not hdf5";
  // Opening a non-HDF5 file and a missing one must both fail without printing to stderr. Both
  // messages must start with the H5Fopen prefix; rfind at position 0 is a prefix test.
  testing::internal::CaptureStderr();
  const std::string e1 = open_error(file);
  const std::string e2 = open_error(file + ".missing");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(e1.rfind("parse error: H5MD error: H5Fopen(): ", 0), 0u) << e1;
  EXPECT_EQ(e2.rfind("parse error: H5MD error: H5Fopen(): ", 0), 0u) << e2;
  std::filesystem::remove(file);
}

TEST(H5mdWriter, LayoutAndRoundTrip) {
  const std::string file = temp_path("written.h5md");
  {
    // Three atoms. Frame 1 has no cell, step 7 and no time; frame 2 has an orthorhombic cell, step
    // 8 and time 2.5.
    auto w = H5mdWriter::create(file, 3);
    ASSERT_TRUE(w.ok()) << w.error().to_string();
    const std::vector<Vec3f> x = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9.5f}};
    ASSERT_TRUE(w->write_frame(x, CellBox::None(), 7, std::nullopt, std::nullopt, std::nullopt).ok());
    ASSERT_TRUE(w->write_frame(x, CellBox::Orthorhombic(10, 20, 30), 8, 2.5f, std::nullopt, std::nullopt).ok());
    ASSERT_TRUE(w->flush().ok());
    EXPECT_EQ(w->frames_written(), 2u);
  }
  {
    H5Id f(H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
    // Hard links: the position step/time are the edges' datasets.
    for (const char* name : {"step", "time"}) {
      H5O_info_t a, b;
      ASSERT_GE(H5Oget_info_by_name2(f.get(), (std::string("/particles/system/position/") + name).c_str(), &a,
                                     H5O_INFO_BASIC, H5P_DEFAULT), 0);
      ASSERT_GE(H5Oget_info_by_name2(f.get(), (std::string("/particles/system/box/edges/") + name).c_str(), &b,
                                     H5O_INFO_BASIC, H5P_DEFAULT), 0);
      EXPECT_EQ(a.addr, b.addr);
      EXPECT_EQ(a.rc, 2u);
    }
    // No frame carried velocities or forces: those groups are not left
    // behind empty (peers such as MDAnalysis refuse empty data groups).
    EXPECT_LE(H5Lexists(f.get(), "/particles/system/velocity", H5P_DEFAULT), 0);
    EXPECT_LE(H5Lexists(f.get(), "/particles/system/force", H5P_DEFAULT), 0);
    H5Id p(H5Dopen2(f.get(), "/particles/system/position/value", H5P_DEFAULT));
    H5Id sp(H5Dget_space(p.get()));
    hsize_t dims[3], maxdims[3];
    // The position value holds two frames of three atoms, and its frame dimension stays
    // extendable.
    H5Sget_simple_extent_dims(sp.get(), dims, maxdims);
    EXPECT_EQ(dims[0], 2u);
    EXPECT_EQ(dims[1], 3u);
    EXPECT_EQ(maxdims[0], H5S_UNLIMITED);
  }
  auto r = H5mdReader::open(file);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto chunks = read_all(*r, 4, true);
  ASSERT_EQ(chunks.size(), 1u);
  const FrameChunk& c = chunks[0];
  // Frame 1 had no time, so its step, 7, was stored in its place.
  EXPECT_EQ(*c.time_ps, (std::vector<float>{7.0f, 2.5f}));
  EXPECT_EQ(c.frame_box(0), CellBox::Orthorhombic(0, 0, 0));  // row 0 kept the fill value
  const CellBox b1 = c.frame_box(1);
  ASSERT_TRUE(b1.is_orthorhombic());
  EXPECT_FLOAT_EQ(b1.v[0], 10.0f);
  EXPECT_FLOAT_EQ(b1.v[2], 30.0f);
  // Frame 1, atom 2: 9.5 A passes through nm and back, hence the tolerance.
  EXPECT_NEAR(c.coords[5][2], 9.5f, 1e-5f);
  // No velocities were written, so none come back even though they were asked for.
  EXPECT_FALSE(c.velocities.has_value());
  std::filesystem::remove(file);
}

TEST(H5mdWriter, RefusedArguments) {
  // A writer for zero atoms is refused at create.
  EXPECT_EQ(H5mdWriter::create(temp_path("zero.h5md"), 0).error().to_string(),
            "invalid: H5MD writer requires at least one atom");
  const std::string file = temp_path("refuse.h5md");
  auto w = H5mdWriter::create(file, 2);
  ASSERT_TRUE(w.ok());
  // The values are default-constructed; only the counts matter for these refusals.
  const std::vector<Vec3f> two(2), three(3);
  EXPECT_EQ(w->write_frame(three, CellBox::None(), 0, {}, {}, {}).error().to_string(),
            "mismatch: coordinate atom count 3 does not match writer atom count 2");
  EXPECT_EQ(w->write_frame(two, CellBox::None(), 0, {}, three, {}).error().to_string(),
            "mismatch: velocity atom count 3 does not match writer atom count 2");
  EXPECT_EQ(w->write_frame(two, CellBox::None(), 0, {}, two, three).error().to_string(),
            "mismatch: force atom count 3 does not match writer atom count 2");
  // 2^63 is one past INT64_MAX, so it cannot be stored as the int64 step.
  EXPECT_EQ(w->write_frame(two, CellBox::None(), uint64_t{1} << 63, {}, {}, {}).error().to_string(),
            "invalid: H5MD step does not fit in i64");
  // None of the refused frames is counted.
  EXPECT_EQ(w->frames_written(), 0u);
  // Creating in a missing directory is a library failure.
  const auto e = H5mdWriter::create("/nonexistent-dir/x.h5md", 1);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().to_string().rfind("parse error: H5MD error: H5Fcreate(): ", 0), 0u) << e.error().to_string();
  std::filesystem::remove(file);
}

TEST(H5mdWriter, PeersReadOurFile) {
  const std::string file = temp_path("peer.h5md");
  const std::string plain = temp_path("peer_positions.h5md");
  {
    // A one-frame, positions-only file checks that MDAnalysis accepts the layout without velocity
    // and force groups.
    auto w = H5mdWriter::create(plain, 2);
    ASSERT_TRUE(w.ok());
    const std::vector<Vec3f> x = {{1, 2, 3}, {4, 5, 6}};
    ASSERT_TRUE(w->write_frame(x, CellBox::Orthorhombic(30, 30, 30), 0, 0.0f, std::nullopt, std::nullopt).ok());
  }
  {
    // Three frames, k = 0, 1, 2, with shifting positions, velocities and forces, steps 100 k,
    // times 0.5 k and the same triclinic cell; the writer's scope ends before Python opens the
    // file.
    auto w = H5mdWriter::create(file, 2);
    ASSERT_TRUE(w.ok());
    for (int k = 0; k < 3; ++k) {
      const float s = static_cast<float>(k);
      const std::vector<Vec3f> x = {{1 + s, 2, 3}, {4, 5 + s, 6}};
      const std::vector<Vec3f> v = {{0.5f, s, 0}, {0, 0, -1}};
      const std::vector<Vec3f> f = {{100, 0, s}, {0, -3, 0}};
      ASSERT_TRUE(w->write_frame(x, CellBox::Triclinic({30, 0, 0, 0, 30, 0, 15, 15, 21.2f}),
                                 static_cast<uint64_t>(100 * k), 0.5f * s, v, f).ok());
    }
  }
  // For frame 2 the script expects positions {3, 2, 3} and {4, 7, 6} A stored as 0.3, 0.2, 0.3 and
  // 0.4, 0.7, 0.6 nm, the cell's 21.2 A stored as 2.12 nm, velocities divided by 10 and forces
  // unchanged. MDAnalysis then reports forces in kJ mol-1 A-1, one tenth of those.
  const std::string script = R"(
import sys, warnings
warnings.filterwarnings("ignore")
try:
    import numpy as np, h5py
except Exception:
    sys.exit(77)
path = ")" + file + R"("
f = h5py.File(path, "r")
def check(cond, what):
    if not cond:
        print("mismatch:", what)
        sys.exit(1)
check(list(f["h5md"].attrs["version"]) == [1, 1], "h5md version")
check(f["h5md/author"].attrs["name"] == "vorn-md", "author")
check(f["h5md/creator"].attrs["name"] == "vorn-md", "creator")
check(list(f["h5md/modules/units"].attrs["version"]) == [1, 0], "units version")
check(f["h5md/modules/units"].attrs["system"] == "SI", "units system")
box = f["particles/system/box"]
check(list(box.attrs["boundary"]) == ["periodic"] * 3 and box.attrs["dimension"] == 3, "box attrs")
p = f["particles/system/position"]
check(p["value"].attrs["unit"] == "nm" and p["time"].attrs["unit"] == "ps", "position units")
check(f["particles/system/velocity/value"].attrs["unit"] == "nm ps-1", "velocity unit")
check(f["particles/system/force/value"].attrs["unit"] == "kJ mol-1 nm-1", "force unit")
check(p["step"].id == box["edges/step"].id and p["time"].id == box["edges/time"].id, "hard links")
check(p["value"].maxshape == (None, 2, 3) and p["value"].chunks == (1, 2, 3), "chunking")
check(list(p["step"][:]) == [0, 100, 200] and p["step"].dtype == np.int64, "steps")
check(np.allclose(p["time"][:], [0, 0.5, 1.0]) and p["time"].dtype == np.float64, "times")
check(np.allclose(p["value"][2], [[0.3, 0.2, 0.3], [0.4, 0.7, 0.6]], atol=1e-6), "positions")
check(np.allclose(box["edges/value"][1], [[3, 0, 0], [0, 3, 0], [1.5, 1.5, 2.12]], atol=1e-6), "box")
check(np.allclose(f["particles/system/velocity/value"][2], [[0.05, 0.2, 0], [0, 0, -0.1]], atol=1e-6), "velocities")
check(np.allclose(f["particles/system/force/value"][2], [[100, 0, 2], [0, -3, 0]]), "forces")
f.close()
try:
    import MDAnalysis as mda
except Exception:
    print("MDAnalysis not available; h5py checks passed")
    sys.exit(0)
u = mda.Universe.empty(2, trajectory=False)
u.load_new(path, format="H5MD")
check(len(u.trajectory) == 3, "MDAnalysis frame count")
ts = u.trajectory[2]
check(np.allclose(ts.positions, [[3, 2, 3], [4, 7, 6]], atol=1e-5), "MDAnalysis positions")
check(np.allclose(ts.velocities, [[0.5, 2, 0], [0, 0, -1]], atol=1e-5), "MDAnalysis velocities")
# MDAnalysis works in kJ mol-1 A-1.
check(np.allclose(ts.forces, [[10, 0, 0.2], [0, -0.3, 0]], atol=1e-5), "MDAnalysis forces")
check(abs(ts.time - 1.0) < 1e-9 and ts.data["step"] == 200, "MDAnalysis time/step")
from MDAnalysis.lib.mdamath import triclinic_vectors
check(np.allclose(triclinic_vectors(ts.dimensions), [[30, 0, 0], [0, 30, 0], [15, 15, 21.2]], atol=1e-3), "MDAnalysis box")
# A positions-only trajectory reads as well.
u = mda.Universe.empty(2, trajectory=False)
u.load_new(")" + plain + R"(", format="H5MD")
check(np.allclose(u.trajectory[0].positions, [[1, 2, 3], [4, 5, 6]], atol=1e-5), "MDAnalysis positions-only file")
print("h5py and MDAnalysis agree")
)";
  // An exit of 77 from the script or the shell means python3 or h5py is missing and becomes a
  // skip; without MDAnalysis the script passes on the h5py checks alone.
  const int rc = run_python(script, "peer");
  // Both files are removed before a skip can return.
  std::filesystem::remove(file);
  std::filesystem::remove(plain);
  if (rc == 77) GTEST_SKIP() << "python3 with h5py not available";
  EXPECT_EQ(rc, 0);
}

}  // namespace
