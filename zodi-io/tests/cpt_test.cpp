// GROMACS checkpoint reader and writer: GROMACS-written checkpoints against
// the full-precision TRR that GROMACS itself converts them to, every
// truncation of a real file, hand-built checkpoints for each section and
// refusal, and our writer's files read back by us and by gmx dump.
#include "zodi-io/src/cpt.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "xdrfile/src/xdrfile_trr.hpp"

namespace {

using zodi_core::CellBox;
using zodi_core::FrameChunkBuilder;
using zodi_core::ZodiErrorKind;
using zodi_io::cpt::CptReader;
using zodi_io::cpt::CptWriter;
using zodi_io::cpt::Vec3f;

const std::string kData = std::string(VORN_SOURCE_DIR) + "/tests/data/";
const std::string kVillin = std::string(VORN_SHARED_DATA_DIR) + "/villin/";

std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("vorn_zio_cpt_" + std::to_string(::getpid()) + "_" + name))
      .string();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool have_gmx() { return std::system("gmx -version >/dev/null 2>&1") == 0; }

// One frame of a TRR written by GROMACS (nm, nm/ps).
struct TrrFrame {
  int step = 0;
  float time = 0, lambda = 0;
  xdr_matrix box{};
  std::vector<float> x, v;
};

TrrFrame read_trr_frame(const std::string& path) {
  TrrFrame f;
  int natoms = 0;
  EXPECT_EQ(read_trr_natoms(path.c_str(), &natoms), exdrOK);
  f.x.resize(3 * static_cast<size_t>(natoms));
  f.v.resize(3 * static_cast<size_t>(natoms));
  XDRFILE* xd = xdrfile_open(path.c_str(), "r");
  EXPECT_NE(xd, nullptr);
  EXPECT_EQ(read_trr(xd, natoms, &f.step, &f.time, &f.lambda, f.box, reinterpret_cast<xdr_rvec*>(f.x.data()),
                     reinterpret_cast<xdr_rvec*>(f.v.data()), nullptr),
            exdrOK);
  xdrfile_close(xd);
  return f;
}

// Our frame equals GROMACS' own reading of the checkpoint, value for value.
void expect_matches_trr(const CptReader& r, const TrrFrame& ref) {
  const auto& fr = r.frame();
  ASSERT_EQ(fr.coords.size() * 3, ref.x.size());
  ASSERT_TRUE(fr.velocities.has_value());
  size_t bad = 0;
  for (size_t i = 0; i < fr.coords.size(); ++i)
    for (size_t k = 0; k < 3; ++k) {
      bad += fr.coords[i][k] != ref.x[3 * i + k] * 10.0f;
      bad += (*fr.velocities)[i][k] != ref.v[3 * i + k] * 10.0f;
    }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(fr.step, ref.step);
  EXPECT_EQ(fr.time, std::optional<float>(ref.time));
}

// ---------------------------------------------------------------------------
// XDR bytes for hand-built checkpoints.

struct Xdr {
  std::string b;
  void u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((v >> s) & 0xffu);
  }
  Xdr& i32(int32_t v) { u32(static_cast<uint32_t>(v)); return *this; }
  Xdr& f32(float v) { uint32_t u; std::memcpy(&u, &v, 4); u32(u); return *this; }
  Xdr& f64(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    u32(static_cast<uint32_t>(u >> 32));
    u32(static_cast<uint32_t>(u));
    return *this;
  }
  Xdr& i64(int64_t v) { return f64(std::bit_cast<double>(v)); }
  Xdr& str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    b += s;
    while (b.size() % 4) b += '\0';
    return *this;
  }
  // A serializer string: its buffer length, then the XDR string.
  Xdr& sstr(std::string_view s) { i32(static_cast<int32_t>(s.size() + 1)); return str(s); }
  Xdr& tag(char c) { return i32(static_cast<unsigned char>(c)); }
  Xdr& fvec(std::initializer_list<float> v) {
    i32(static_cast<int32_t>(v.size())).i32(1);
    for (float x : v) f32(x);
    return *this;
  }
};

struct Header {
  int32_t version = 22;
  int32_t natoms = 2;
  int32_t state = (1 << 1) | (1 << 7);
  int32_t ekin = 0, energy = 0, df = 0, ed = 0, swap = 0, awh = 0, pull = 0, modular = 0;
  double time = 1.5;
  int64_t step = 42;
};

Xdr header(const Header& h) {
  Xdr x;
  x.i32(171817);
  for (int i = 0; i < 6; ++i) x.str(i == 0 ? "test" : "");
  x.i32(h.version);
  if (h.version >= 13) x.i32(0);
  if (h.version >= 12) x.str("host");
  x.i32(h.natoms).i32(1);
  if (h.version >= 10) x.i32(1);
  if (h.version >= 11) x.i32(0);
  if (h.version >= 14) x.i32(0);
  x.i32(0);                            // integrator
  if (h.version >= 3) x.i32(1);        // simulation part
  if (h.version >= 5) x.i64(h.step);
  else x.i32(static_cast<int32_t>(h.step));
  x.f64(h.time);
  x.i32(1).i32(1).i32(1).i32(1).i32(0);  // ranks, dd_nc, PME ranks
  x.i32(h.state);
  if (h.version >= 4) x.i32(h.ekin).i32(h.energy);
  if (h.version >= 14) x.i32(h.df);
  if (h.version >= 15) x.i32(h.ed);
  if (h.version >= 16) x.i32(h.swap);
  if (h.version >= 17) x.i32(h.awh);
  if (h.version >= 18) x.i32(h.pull);
  if (h.version >= 22) x.i32(h.modular);
  return x;
}

// The usual state of a 2-atom file: box, then coordinates.
Xdr box_and_coords(Xdr x, std::initializer_list<float> box = {3, 0, 0, 0, 4, 0, 0, 0, 5}) {
  x.fvec(box);
  x.fvec({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f});
  return x;
}

// No output files, empty key-value trees for v >= 21, footer.
Xdr tail(Xdr x, int32_t version) {
  x.i32(0);
  if (version >= 21) x.i32(0);
  if (version >= 22) x.i32(0);
  x.i32(171819);
  return x;
}

std::string open_error(const std::string& bytes, ZodiErrorKind* kind = nullptr) {
  const std::string path = temp_path("synthetic.cpt");
  spit(path, bytes);
  auto r = CptReader::open(path);
  std::filesystem::remove(path);
  if (r.ok()) return "opened";
  if (kind) *kind = r.error().kind();
  return r.error().to_string();
}

CptReader open_ok(const std::string& bytes) {
  const std::string path = temp_path("synthetic_ok.cpt");
  spit(path, bytes);
  auto r = CptReader::open(path);
  std::filesystem::remove(path);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return std::move(r).value();
}

// ---------------------------------------------------------------------------

TEST(CptReader, GromacsWaterCheckpointsMatchGromacsConversion) {
  // Nose-Hoover and Parrinello-Rahman state (box-rel, box-v, pres_prev,
  // thermostat and barostat entries), kinetic-energy and energy history.
  auto r = CptReader::open(kData + "cpt_water_nhpr.cpt");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->n_atoms(), 90u);
  EXPECT_EQ(r->n_frames_hint(), std::optional<size_t>(1));
  expect_matches_trr(*r, read_trr_frame(kData + "cpt_water_nhpr_ref.trr"));
  EXPECT_EQ(r->frame().cell.kind, CellBox::Kind::Orthorhombic);
  EXPECT_NEAR(r->frame().cell.v[0], 10.1992f, 5e-4f);  // gmx dump: 1.01992e+00 nm
  EXPECT_FALSE(r->frame().lambda.has_value());

  // Free-energy state: lambda vector and fep_state.
  auto f = CptReader::open(kData + "cpt_water_fep.cpt");
  ASSERT_TRUE(f.ok()) << f.error().to_string();
  const TrrFrame ref = read_trr_frame(kData + "cpt_water_fep_ref.trr");
  expect_matches_trr(*f, ref);
  EXPECT_EQ(f->frame().lambda, std::optional<float>(0.5f));
  EXPECT_EQ(f->frame().fep_state, std::optional<int32_t>(1));
  EXPECT_EQ(f->frame().cell, CellBox::Orthorhombic(ref.box[0][0] * 10.0f, ref.box[1][1] * 10.0f,
                                                   ref.box[2][2] * 10.0f));
}

TEST(CptReader, VillinMatchesGmx) {
  const std::string cpt = kVillin + "vil.cpt";
  if (!std::filesystem::exists(cpt)) GTEST_SKIP() << "peer data not present: " << kVillin;
  auto r = CptReader::open(cpt);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto& fr = r->frame();
  ASSERT_EQ(r->n_atoms(), 9697u);
  // As printed by gmx dump -cp.
  EXPECT_EQ(fr.step, 25000);
  EXPECT_EQ(fr.time, std::optional<float>(50.0f));
  EXPECT_NEAR(fr.coords[0][0], 41.1320f, 5e-4f);
  EXPECT_NEAR(fr.coords[9696][2], 8.33076f, 5e-5f);
  EXPECT_NEAR((*fr.velocities)[0][2], -5.55434f, 5e-5f);
  EXPECT_NEAR((*fr.velocities)[9696][0], -4.47209f, 5e-5f);
  ASSERT_TRUE(fr.cell.is_triclinic());
  EXPECT_NEAR(fr.cell.v[0], 52.0542f, 5e-4f);
  EXPECT_EQ(fr.cell.v[1], 0.0f);
  EXPECT_NEAR(fr.cell.v[6], 26.0271f, 5e-4f);
  EXPECT_NEAR(fr.cell.v[8], 36.8079f, 5e-4f);
  if (!have_gmx()) GTEST_SKIP() << "gmx not available for the full comparison";
  const std::string trr = temp_path("vil_ref.trr");
  const std::string cmd = "echo 0 | gmx -quiet trjconv -f " + cpt + " -o " + trr + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  expect_matches_trr(*r, read_trr_frame(trr));
  std::filesystem::remove(trr);
}

TEST(CptReader, TruncatedVillinNamesTheField) {
  const std::string cpt = kVillin + "vil.cpt";
  if (!std::filesystem::exists(cpt)) GTEST_SKIP() << "peer data not present: " << kVillin;
  const std::string full = slurp(cpt);
  const size_t half = full.size() / 2;  // inside the velocities
  EXPECT_EQ(open_error(full.substr(0, 60000)), "parse error: failed to read checkpoint coordinates as f32");
  EXPECT_EQ(open_error(full.substr(0, half)), "parse error: failed to read checkpoint velocities as f32");
  EXPECT_EQ(open_error(full.substr(0, full.size() - 2)), "parse error: failed to read checkpoint footer magic as i32");
}

TEST(CptReader, EveryTruncationFailsNamingItsField) {
  const std::string full = slurp(kData + "cpt_water_nhpr.cpt");
  ASSERT_GT(full.size(), 3000u);
  std::map<std::string, size_t> seen;
  for (size_t n = 0; n < full.size(); ++n) {
    const std::string e = open_error(full.substr(0, n));
    ASSERT_EQ(e.rfind("parse error: failed to read checkpoint ", 0), 0u) << n << ": " << e;
    seen[e]++;
  }
  // A few of the fields a truncation ends in.
  for (const char* e : {"parse error: failed to read checkpoint header magic as i32",
                        "parse error: failed to read checkpoint GROMACS version string",
                        "parse error: failed to read checkpoint step opaque payload",
                        "parse error: failed to read checkpoint time as f64",
                        "parse error: failed to read checkpoint coordinates as f32",
                        "parse error: failed to read checkpoint velocities count as i32",
                        "parse error: failed to read checkpoint ekin matrices as f32",
                        "parse error: failed to read checkpoint energy history step counter opaque payload",
                        "parse error: failed to read checkpoint output checksum as u8",
                        "parse error: failed to read checkpoint state entry 18 as f64",
                        "parse error: failed to read checkpoint KVT object property count as i32",
                        "parse error: failed to read checkpoint footer magic as i32"})
    EXPECT_GT(seen[e], 0u) << e;
  EXPECT_GT(seen["parse error: failed to read checkpoint output filename 1/2: parse error: failed to read "
                 "checkpoint output filename string"],
            0u);
}

TEST(CptReader, CorruptBytesNeverCrash) {
  const std::string full = slurp(kData + "cpt_water_fep.cpt");
  std::mt19937 rng(12345);
  for (int trial = 0; trial < 300; ++trial) {
    std::string b = full;
    for (int k = 0; k < 4; ++k) b[rng() % b.size()] = static_cast<char>(rng());
    open_error(b);  // an error or a frame; never a crash
  }
}

TEST(CptReader, ChunksAndCollectionSettings) {
  const std::string path = temp_path("chunks.cpt");
  spit(path, tail(box_and_coords(header({})), 22).b);
  auto opened = CptReader::open(path);
  ASSERT_TRUE(opened.ok());
  CptReader& r = *opened;
  FrameChunkBuilder b;
  EXPECT_EQ(*r.read_chunk(128, b), 1u);
  auto c = b.finish_take();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->n_atoms, 2u);
  EXPECT_FLOAT_EQ(c->coords[1][2], 6.0f);
  EXPECT_EQ(c->coords[1][3], 1.0f);
  EXPECT_EQ(c->frame_box(0), CellBox::Orthorhombic(30, 40, 50));
  EXPECT_EQ(c->frame_time(0), std::optional<float>(1.5f));
  EXPECT_EQ(*r.read_chunk(128, b), 0u);
  ASSERT_TRUE(r.reset().ok());
  EXPECT_EQ(*r.read_chunk(0, b), 1u);

  // A builder that collects nothing extra gets no cell and no time.
  FrameChunkBuilder bare;
  bare.collect_box = false;
  bare.collect_time = false;
  ASSERT_TRUE(r.reset().ok());
  EXPECT_EQ(*r.read_chunk(1, bare), 1u);
  auto c2 = bare.finish_take();
  EXPECT_TRUE(c2->box.empty());
  EXPECT_FALSE(c2->time_ps.has_value());

  // A failed reset keeps the frame and the delivered state.
  auto r2 = CptReader::open(path);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(*r2->read_chunk(1, b), 1u);
  spit(path, "garbage!");
  EXPECT_FALSE(r2->reset().ok());
  EXPECT_EQ(*r2->read_chunk(1, b), 0u);
  EXPECT_EQ(r2->n_atoms(), 2u);
  std::filesystem::remove(path);
}

TEST(CptReader, CellsAndPrecision) {
  // Off-diagonal 5e-8 nm (5e-7 A) is orthorhombic; 2e-7 nm (2e-6 A) is not.
  auto near = open_ok(tail(box_and_coords(header({}), {3, 5e-8f, 0, 0, 4, 0, 0, 0, 5}), 22).b);
  EXPECT_TRUE(near.frame().cell.is_orthorhombic());
  auto far = open_ok(tail(box_and_coords(header({}), {3, 0, 0, 0, 4, 0, 2e-7f, 0, 5}), 22).b);
  ASSERT_TRUE(far.frame().cell.is_triclinic());
  EXPECT_FLOAT_EQ(far.frame().cell.v[6], 2e-6f);

  // Coordinates stored as doubles are narrowed, then scaled.
  Header h;
  h.state = 1 << 7;
  Xdr x = header(h);
  x.i32(6).i32(2);
  for (double v : {0.1, 0.2, 0.3, 0.4, 0.5, 1.0 / 3.0}) x.f64(v);
  auto d = open_ok(tail(x, 22).b);
  EXPECT_EQ(d.frame().coords[1][2], static_cast<float>(1.0 / 3.0) * 10.0f);
  EXPECT_TRUE(d.frame().cell.is_none());
}

TEST(CptReader, SectionsAreReadPast) {
  // Every skipped section at once: state entries, ekin, energy history with
  // delta_h lists, pull history, df history, ED sets, output files (v >= 8
  // checksums), and key-value trees with nested arrays and objects.
  Header h;
  h.state = (1 << 0) | (1 << 1) | (1 << 2) | (1 << 5) | (1 << 7) | (1 << 8) | (1 << 9) | (1 << 13) | (1 << 24) |
            (1 << 27);
  h.ekin = (1 << 0) | (1 << 1) | (1 << 2) | (1 << 6) | (1 << 9);
  h.energy = (1 << 0) | (1 << 1) | (1 << 3) | (1 << 8) | (1 << 9) | (1 << 10);
  h.df = (1 << 0) | (1 << 1) | (1 << 3) | (1 << 4);
  h.ed = 1;
  h.pull = 0b1111;
  Xdr x = header(h);
  x.fvec({0.25f, 0, 0, 0, 0, 0, 0});                          // 0 FE-lambda
  x.fvec({3, 0, 0, 0, 4, 0, 0, 0, 5});                        // 1 box
  x.fvec({1, 2, 3, 4, 5, 6, 7, 8, 9});                        // 2
  x.i32(2).i32(0).i32(7).i32(8);                              // 5: int vector
  x.fvec({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f});               // 7 coordinates
  x.fvec({1, 2, 3, 4, 5, 6});                                 // 8 velocities
  x.i32(1).i32(2).f64(3.0);                                   // 9 legacy, doubles
  x.fvec({1});                                                // 13
  x.i32(1).i32(0).i32(3);                                     // 24 fep_state
  x.fvec({2});                                                // 27 barostat integral
  x.i32(1).i32(0).i32(2);                                     // ekin_n = 2
  x.i32(2).fvec({1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9});  // ekinh matrices
  x.fvec({0.5f});                                             // dekindl
  x.fvec({1, 1});                                             // scale vector
  x.fvec({1, 2, 3, 4, 5, 6, 7, 8, 9});                        // total matrix
  x.i32(1).i32(0).i32(38);                                    // energy history count
  x.fvec({1, 2, 3});                                          // energy history vector
  x.i64(99);                                                  // step counter
  x.i32(1).i32(0).i32(2);                                     // delta_h count = 2
  x.fvec({1}).fvec({});                                       // two delta_h lists
  x.fvec({0});                                                // delta_h scalar
  x.i32(1).i32(0).i32(1).i32(0);                              // pull: c = 1, g = 0, s2 = 1, s3 = 0
  for (int i = 0; i < 14; ++i) x.fvec({0});                   // c * 14 coordinate scalars
  x.i32(1).i32(0).i32(1);                                     // df bool
  x.i32(2).i32(0).i32(4).i32(5);                              // df int vector
  x.fvec({1, 2});                                             // df real vector
  x.fvec({3});                                                // df scalar
  x.i32(1).f32(1).f32(2).f32(3).i32(0);                       // ED: 1 reference atom, 0 average
  x.i32(1).str("md.log").i32(0).i32(100).i32(16);             // one output file
  for (int i = 0; i < 16; ++i) x.i32(i);
  // First tree: {"a": [ {"s": "text"}, {} ], "n": 3.5, "b": true, "l": 1<<40}
  x.i32(4).sstr("a").tag('A').i32(2);
  x.tag('O').i32(1).sstr("s").tag('s').sstr("text");
  x.tag('O').i32(0);
  x.sstr("n").tag('d').f64(3.5);
  x.sstr("b").tag('b').i32(1);
  x.sstr("l").tag('l').i64(int64_t{1} << 40);
  // Second tree: {"c": 'q', "u": 7, "f": 1.5f, "i": -1}
  x.i32(4).sstr("c").tag('c').i32('q').sstr("u").tag('u').i32(7).sstr("f").tag('f').f32(1.5f);
  x.sstr("i").tag('i').i32(-1);
  x.i32(171819);
  CptReader r = open_ok(x.b);
  EXPECT_EQ(r.frame().lambda, std::optional<float>(0.25f));
  EXPECT_EQ(r.frame().fep_state, std::optional<int32_t>(3));
  EXPECT_FLOAT_EQ((*r.frame().velocities)[1][2], 60.0f);
  FrameChunkBuilder b;
  b.collect_velocities = true;
  b.collect_lambda = true;
  ASSERT_EQ(*r.read_chunk(1, b), 1u);
  auto c = b.finish_take();
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(*c->lambda, std::vector<float>{0.25f});
  EXPECT_FLOAT_EQ((*c->velocities)[0][0], 10.0f);
}

TEST(CptReader, RefusalsAndMalformedContent) {
  struct Case {
    std::string name;
    std::string bytes;
    ZodiErrorKind kind;
    std::string text;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, std::string bytes, ZodiErrorKind kind, std::string text) {
    cases.push_back({std::move(name), std::move(bytes), kind, std::move(text)});
  };
  {
    Xdr x;
    x.i32(171818);
    add("magic", x.b, ZodiErrorKind::Parse, "parse error: invalid checkpoint header magic 171818; expected 171817");
  }
  {
    Header h;
    h.version = 1;
    add("version 1", header(h).b, ZodiErrorKind::Invalid, "invalid: checkpoint version 1 is too old");
  }
  {
    Header h;
    h.natoms = 0;
    add("no atoms", header(h).b, ZodiErrorKind::Parse, "parse error: checkpoint atom count must be > 0, got 0");
  }
  {
    Header h;
    h.state = 1 << 1;
    Xdr x = header(h);
    x.fvec({3, 0, 0, 0, 4, 0, 0, 0, 5});
    x = tail(x, 22);
    add("no coordinates", x.b, ZodiErrorKind::Parse, "parse error: checkpoint did not contain coordinate state");
    x.b.resize(x.b.size() - 4);
    x.i32(5);
    add("footer first", x.b, ZodiErrorKind::Parse, "parse error: invalid checkpoint footer magic 5; expected 171819");
  }
  {
    Header h;
    h.state = 1 << 7;
    Xdr x = header(h);
    x.i32(6).i32(0);
    for (int i = 0; i < 6; ++i) x.i32(i);
    add("int coordinates", tail(x, 22).b, ZodiErrorKind::Parse,
        "parse error: checkpoint coordinates expected float/double vector, got Int");
  }
  {
    Header h;
    h.state = 1 << 7;
    Xdr x = header(h);
    x.i32(3).i32(1);
    add("short coordinates", x.b, ZodiErrorKind::Parse,
        "parse error: checkpoint real-vector length mismatch for coordinates: expected 6, got 3");
    Xdr y = header(h);
    y.i32(-2);
    add("negative count", y.b, ZodiErrorKind::Parse, "parse error: negative checkpoint vector count -2 for coordinates");
    Xdr z = header(h);
    z.i32(6).i32(9);
    add("type code", z.b, ZodiErrorKind::Parse, "parse error: unsupported checkpoint XDR data type 9");
  }
  {
    Header h;
    h.state = (1 << 5) | (1 << 7);
    Xdr x = header(h);
    x.i32(1).i32(3).i64(5);
    add("int64 entry", x.b, ZodiErrorKind::Invalid, "invalid: unsupported checkpoint vector type Int64 for state entry 5");
  }
  {
    Header h;
    h.state = (1 << 7) | (1 << 24);
    Xdr y = header(h);
    y.fvec({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}).i32(2).i32(0).i32(1).i32(2);
    add("fep_state count", y.b, ZodiErrorKind::Parse,
        "parse error: checkpoint int-vector length mismatch for fep_state: expected 1, got 2");
    Xdr z = header(h);
    z.fvec({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}).fvec({1});
    add("fep_state type", z.b, ZodiErrorKind::Parse, "parse error: checkpoint fep_state expected int vector, got Float");
  }
  {
    Header h;
    h.ekin = (1 << 0) | (1 << 1);
    Xdr x = box_and_coords(header(h));
    x.i32(1).i32(0).i32(2).i32(3);
    add("ekin mismatch", x.b, ZodiErrorKind::Parse, "parse error: checkpoint ekin matrix count mismatch: expected 2, got 3");
    Header g;
    g.ekin = 1 << 4;
    Xdr y = box_and_coords(header(g));
    y.i32(-1);
    add("ekin negative", y.b, ZodiErrorKind::Parse, "parse error: negative checkpoint ekin matrix count");
    Header k;
    k.ekin = 1 << 9;
    Xdr z = box_and_coords(header(k));
    z.fvec({1, 2});
    add("skipped length", z.b, ZodiErrorKind::Parse,
        "parse error: checkpoint vector length mismatch for ekin total matrix: expected 9, got 2");
  }
  {
    Header h;
    h.version = 17;
    h.awh = 1;
    h.swap = 1;
    add("awh before swap", box_and_coords(header(h)).b, ZodiErrorKind::Invalid,
        "invalid: AWH checkpoint history is not supported yet");
    h.awh = 0;
    add("swap", box_and_coords(header(h)).b, ZodiErrorKind::Invalid, "invalid: swap-state checkpoints are not supported yet");
  }
  {
    Xdr x = box_and_coords(header({}));
    x.i32(-1);
    add("output count", x.b, ZodiErrorKind::Parse, "parse error: negative checkpoint output-file count -1");
  }
  {
    // Modular-simulator checkpoints are refused after both trees were read.
    Header h;
    h.modular = 1;
    Xdr x = box_and_coords(header(h));
    x.i32(0).i32(1).sstr("k").tag('s').sstr("v").i32(0).i32(171819);
    add("modular", x.b, ZodiErrorKind::Invalid, "invalid: modular simulator checkpoints are not supported yet");
    Xdr y = box_and_coords(header(h));
    y.i32(0).i32(1).sstr("k").tag('x');
    add("tag", y.b, ZodiErrorKind::Invalid, "invalid: unsupported key-value-tree type tag 'x'");
    Xdr z = box_and_coords(header(h));
    z.i32(0).i32(-3);
    add("property count", z.b, ZodiErrorKind::Parse, "parse error: negative key-value-tree property count -3");
    Xdr a = box_and_coords(header(h));
    a.i32(0).i32(1).sstr("k").tag('A').i32(-4);
    add("array count", a.b, ZodiErrorKind::Parse, "parse error: negative key-value-tree array count -4");
    Xdr s = box_and_coords(header(h));
    s.i32(0).i32(1).i32(0);
    add("key length", s.b, ZodiErrorKind::Parse, "parse error: invalid checkpoint KVT key string length 0");
  }
  for (const auto& c : cases) {
    ZodiErrorKind kind{};
    EXPECT_EQ(open_error(c.bytes, &kind), c.text) << c.name;
    EXPECT_EQ(kind, c.kind) << c.name;
  }
  // The same modular file with the flag 0 reads normally.
  Xdr ok = box_and_coords(header({}));
  ok.i32(0).i32(1).sstr("k").tag('s').sstr("v").i32(0).i32(171819);
  EXPECT_EQ(open_error(ok.b), "opened");

  const auto missing = CptReader::open(temp_path("missing.cpt"));
  EXPECT_EQ(missing.error().kind(), ZodiErrorKind::Io);
  EXPECT_EQ(missing.error().to_string(), "io error: failed to open CPT file: " + temp_path("missing.cpt"));
  EXPECT_EQ(CptReader::open(std::string("a\0b", 3)).error().to_string(), "invalid: CPT path contains interior NUL");
  EXPECT_EQ(CptReader::open("\xff.cpt").error().to_string(), "invalid: CPT path is not valid UTF-8");
}

TEST(CptReader, HostileSizesFailWithoutLargeAllocations) {
  // Counts and lengths far beyond the file are refused before allocating.
  Header h;
  h.natoms = 700000000;
  h.state = 1 << 7;
  Xdr x = header(h);
  x.i32(2100000000).i32(2);
  EXPECT_EQ(open_error(x.b), "parse error: failed to read checkpoint coordinates as f64");
  Header d;
  d.df = 1 << 1;
  Xdr y = box_and_coords(header(d));
  y.i32(2000000000).i32(0);
  EXPECT_EQ(open_error(y.b), "parse error: failed to read checkpoint df history int vector as i32");
  Xdr z = box_and_coords(header({}));
  z.i32(0).i32(1).i32(2000000000);
  EXPECT_EQ(open_error(z.b), "parse error: failed to read checkpoint KVT key string");
  // Deeply nested trees are walked without recursion.
  Xdr n = box_and_coords(header({}));
  n.i32(0).i32(1).sstr("k");
  for (int i = 0; i < 200000; ++i) n.tag('A').i32(1);
  n.tag('i').i32(0);
  n.i32(0).i32(171819);
  EXPECT_EQ(open_error(n.b), "opened");
}

TEST(CptWriter, RoundTripAndGmxDump) {
  const std::string path = temp_path("written.cpt");
  const std::vector<Vec3f> x = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9.25f}};
  const std::vector<Vec3f> v = {{0.5f, 0, 0}, {0, -1, 0}, {0, 0, 2}};
  {
    auto w = CptWriter::create(path, 3);
    ASSERT_TRUE(w.ok()) << w.error().to_string();
    ASSERT_TRUE(w->write_frame(x, CellBox::Orthorhombic(30, 30, 30), 100, std::nullopt, v, 0.25f).ok());
    EXPECT_EQ(w->write_frame(x, CellBox::None(), 101, {}, {}, {}).error().to_string(),
              "invalid: CPT writer supports exactly one frame");
    ASSERT_TRUE(w->flush().ok());
  }
  auto r = CptReader::open(path);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->n_atoms(), 3u);
  EXPECT_EQ(r->n_frames_hint(), std::optional<size_t>(1));
  const auto& fr = r->frame();
  ASSERT_TRUE(fr.cell.is_orthorhombic());
  EXPECT_FLOAT_EQ(fr.cell.v[0], 30.0f);
  EXPECT_EQ(fr.time, std::optional<float>(100.0f));
  EXPECT_EQ(fr.step, 100);
  EXPECT_EQ(fr.lambda, std::optional<float>(0.25f));
  EXPECT_EQ(fr.fep_state, std::optional<int32_t>(0));
  EXPECT_FLOAT_EQ(fr.coords[2][2], 9.25f);
  EXPECT_FLOAT_EQ((*fr.velocities)[2][2], 2.0f);

  if (have_gmx()) {
    const std::string dump = temp_path("written.txt");
    ASSERT_EQ(std::system(("gmx dump -cp " + path + " >" + dump + " 2>/dev/null").c_str()), 0);
    const std::string text = slurp(dump);
    std::filesystem::remove(dump);
    for (const char* line : {"#atoms = 3\n", "step = 100\n", "t = 100.000000\n", "state flags = 16777603\n",
                             "   box[    0]={ 3.00000e+00,  0.00000e+00,  0.00000e+00}\n", "   x[8]= 9.25000e-01\n",
                             "   v[8]= 2.00000e-01\n", "   FE-lambda[0]= 2.50000e-01\n", "   fep_state[0]=0\n"})
      EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // A triclinic cell, no velocities and no lambda, an explicit time.
  {
    auto w = CptWriter::create(path, 3);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->write_frame(x, CellBox::Triclinic({30, 0, 0, 0, 30, 0, 15, 15, 21}), 7, 0.5f, {}, {}).ok());
  }
  auto t = CptReader::open(path);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  ASSERT_TRUE(t->frame().cell.is_triclinic());
  const std::array<float, 9> tric = {30, 0, 0, 0, 30, 0, 15, 15, 21};
  for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(t->frame().cell.v[i], tric[i], 1e-5f);
  EXPECT_EQ(t->frame().time, std::optional<float>(0.5f));
  EXPECT_FALSE(t->frame().velocities.has_value());
  EXPECT_FALSE(t->frame().lambda.has_value());
  if (have_gmx()) {
    EXPECT_EQ(std::system(("gmx dump -cp " + path + " >/dev/null 2>&1").c_str()), 0);
  }
  std::filesystem::remove(path);
}

TEST(CptWriter, RefusedArguments) {
  EXPECT_EQ(CptWriter::create(temp_path("zero.cpt"), 0).error().to_string(),
            "invalid: CPT writer requires at least one atom");
  const std::string path = temp_path("refuse.cpt");
  auto w = CptWriter::create(path, 10);
  ASSERT_TRUE(w.ok());
  const std::vector<Vec3f> nine(9), ten(10);
  EXPECT_EQ(w->write_frame(nine, CellBox::None(), 0, {}, {}, {}).error().to_string(),
            "mismatch: frame atom count 9 does not match writer atom count 10");
  EXPECT_EQ(w->write_frame(ten, CellBox::None(), 0, {}, nine, {}).error().to_string(),
            "mismatch: velocity atom count 9 does not match writer atom count 10");
  EXPECT_EQ(w->write_frame(ten, CellBox::None(), uint64_t{1} << 63, {}, {}, {}).error().to_string(),
            "invalid: CPT step does not fit in i64");
  EXPECT_FALSE(w->written());
  EXPECT_EQ(std::filesystem::file_size(path), 0u);  // nothing written by a refused frame
  if (std::filesystem::exists("/dev/full")) {
    // Buffered output that cannot be written out is reported by flush.
    auto full = CptWriter::create("/dev/full", 1);
    ASSERT_TRUE(full.ok()) << full.error().to_string();
    const std::vector<Vec3f> one(1);
    ASSERT_TRUE(full->write_frame(one, CellBox::None(), 0, {}, {}, {}).ok());
    EXPECT_EQ(full->flush().error().to_string(), "io error: failed to flush CPT file");
  }
  const auto e = CptWriter::create("/nonexistent-dir/x.cpt", 1);
  EXPECT_EQ(e.error().to_string(), "io error: failed to open CPT file: /nonexistent-dir/x.cpt");
  std::filesystem::remove(path);
}

}  // namespace
