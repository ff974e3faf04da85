// TRR frames: GROMACS-written (gmx trjconv subset of the villin run) and
// MDAnalysis-written fixtures, byte-exact rewriting, precision variants,
// missing blocks, and truncated or damaged files.
#include "xdrfile/src/xdrfile_trr.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

const std::string kData = std::string(VORN_SOURCE_DIR) + "/tests/data/";
const std::string kVillin = std::string(VORN_SHARED_DATA_DIR) + "/villin/";

// The process id in the name keeps concurrent runs of the test binary from overwriting each
// other's files in the shared temporary directory; every test removes its own file at the end.
std::string temp_path(const char* name) {
  return std::string(::testing::TempDir()) + "xdrtrr_" + std::to_string(getpid()) + "_" + name;
}
// A missing or unreadable file yields an empty vector, so a byte comparison against it fails
// instead of throwing.
std::vector<unsigned char> slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}
void spit(const std::string& p, const std::vector<unsigned char>& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
// Views a flat float vector as rows of three; it must hold 3 * natoms values for the calls that
// receive it.
xdr_rvec* rv(std::vector<float>& v) { return reinterpret_cast<xdr_rvec*>(v.data()); }
const xdr_rvec* crv(const std::vector<float>& v) { return reinterpret_cast<const xdr_rvec*>(v.data()); }

// Reads every frame and rewrites it with the blocks it had; the bytes must
// equal the original file's.
void rewrite_identical(const std::string& path, bool has_f) {
  int natoms = 0;
  ASSERT_EQ(read_trr_natoms(path.c_str(), &natoms), exdrOK);
  const std::string out = temp_path("re.trr");
  XDRFILE* r = xdrfile_open(path.c_str(), "r");
  XDRFILE* w = xdrfile_open(out.c_str(), "w");
  // Velocities are always handed back to write_trr, so only files that store velocities in every
  // frame can be passed here. Forces are passed only when has_f says so, because read_trr leaves
  // an absent block's buffer untouched, and stale values would otherwise be written out as a new
  // block.
  std::vector<float> x(3 * natoms), v(3 * natoms), f(3 * natoms);
  xdr_matrix box;
  int step, status;
  float t, lambda;
  while ((status = read_trr(r, natoms, &step, &t, &lambda, box, rv(x), rv(v), rv(f))) == exdrOK) {
    ASSERT_EQ(write_trr(w, natoms, step, t, lambda, box, crv(x), crv(v), has_f ? crv(f) : nullptr), exdrOK);
  }
  // The loop stops at the first non-OK status; only exdrENDOFFILE, a file ending exactly at a
  // frame boundary, counts as a clean finish.
  EXPECT_EQ(status, exdrENDOFFILE);
  xdrfile_close(r);
  ASSERT_EQ(xdrfile_close(w), exdrOK);
  EXPECT_TRUE(slurp(out) == slurp(path));
  std::remove(out.c_str());
}

TEST(Trr, GromacsSubsetFixture) {
  const std::string p = kData + "xdr_vil_sub4.trr";
  int natoms = 0;
  unsigned long nframes = 0;
  ASSERT_EQ(read_trr_natoms(p.c_str(), &natoms), exdrOK);
  ASSERT_EQ(natoms, 300);
  ASSERT_EQ(read_trr_nframes(p.c_str(), &nframes), exdrOK);
  EXPECT_EQ(nframes, 4u);
  XDRFILE* r = xdrfile_open(p.c_str(), "r");
  // The force buffer is prefilled with 123 so that the check below can tell a buffer left alone
  // from one the reader wrote.
  std::vector<float> x(900), v(900), f(900, 123.f);
  xdr_matrix box;
  int step;
  float t, lambda;
  ASSERT_EQ(read_trr(r, natoms, &step, &t, &lambda, box, rv(x), rv(v), rv(f)), exdrOK);
  // values as MDAnalysis reads them
  EXPECT_EQ(step, 0);
  EXPECT_EQ(x[0], 3.937987f);
  EXPECT_EQ(x[1], 2.827961f);
  EXPECT_EQ(x[2], 1.2620612f);
  EXPECT_EQ(v[0], -0.0060613407f);
  EXPECT_EQ(v[2], 0.42760557f);
  EXPECT_EQ(f[0], 123.f) << "the file stores no forces: the buffer stays as it was";
  // Frames 1 to 3 are read with a null force buffer, which read_trr accepts; the checks that
  // follow see frame 3, at step 750 and time 1.5.
  for (int i = 1; i < 4; ++i) ASSERT_EQ(read_trr(r, natoms, &step, &t, &lambda, box, rv(x), rv(v), nullptr), exdrOK);
  EXPECT_EQ(step, 750);
  EXPECT_EQ(t, 1.5f);
  EXPECT_EQ(x[0], 3.9019392f);
  EXPECT_EQ(v[1], 0.081955895f);
  // The file ends exactly after frame 4, so a fifth read reports exdrENDOFFILE rather than an
  // error.
  EXPECT_EQ(read_trr(r, natoms, &step, &t, &lambda, box, rv(x), nullptr, nullptr), exdrENDOFFILE);
  xdrfile_close(r);
  rewrite_identical(p, false);
}

TEST(Trr, MdanalysisFixtureWithForces) {
  const std::string p = kData + "xdr_mda_xvf.trr";
  XDRFILE* r = xdrfile_open(p.c_str(), "r");
  std::vector<float> x(36), v(36), f(36);
  xdr_matrix box;
  int step;
  float t, lambda;
  ASSERT_EQ(read_trr(r, 12, &step, &t, &lambda, box, rv(x), rv(v), rv(f)), exdrOK);
  EXPECT_EQ(f[0], 51.51157f);
  EXPECT_EQ(f[1], -432.48636f);
  EXPECT_EQ(box[1][0], 0.25f);
  EXPECT_EQ(box[1][1], 3.5f);
  ASSERT_EQ(read_trr(r, 12, &step, &t, &lambda, box, rv(x), rv(v), rv(f)), exdrOK);
  EXPECT_EQ(step, 10);
  EXPECT_EQ(t, 0.25f);
  EXPECT_EQ(lambda, 0.125f);
  EXPECT_EQ(f[2], 1079.9902f);
  xdrfile_close(r);
  rewrite_identical(p, true);
}

TEST(Trr, FullVillinRewritesByteForByte) {
  const std::string p = kVillin + "vil_vf.trr";
  if (!std::ifstream(p).good()) GTEST_SKIP() << "shared villin data not present";
  unsigned long nframes = 0;
  ASSERT_EQ(read_trr_nframes(p.c_str(), &nframes), exdrOK);
  EXPECT_EQ(nframes, 9u);
  rewrite_identical(p, false);
}

TEST(Trr, PrecisionsAndMissingBlocks) {
  const std::string p = temp_path("prec.trr");
  const int n = 4;
  std::vector<double> xd(3 * n), vd(3 * n);
  for (int i = 0; i < 3 * n; ++i) {
    // The 1e-9 offset survives only if the frame keeps 8-byte values, so the exact comparison
    // after reading back shows that write_trr_double stores double precision.
    xd[i] = 0.1 * i + 1e-9;  // not representable in single precision
    vd[i] = -0.5 * i;
  }
  const xdr_dmatrix dbox = {{2, 0, 0}, {0, 3, 0}, {0, 0, 4}};
  std::vector<float> xf(3 * n, 0.75f), ff(3 * n, -9.f);
  const xdr_matrix fbox = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  XDRFILE* w = xdrfile_open(p.c_str(), "w");
  ASSERT_EQ(write_trr_double(w, n, 5, 1.5, 0.25, dbox, reinterpret_cast<const xdr_drvec*>(xd.data()),
                             reinterpret_cast<const xdr_drvec*>(vd.data()), nullptr),
            exdrOK);
  // Blocks can be mixed per frame: this frame has no box, coordinates or velocities.
  ASSERT_EQ(write_trr(w, n, 6, 2.5f, 0.f, nullptr, nullptr, nullptr, crv(ff)), exdrOK);  // forces only
  ASSERT_EQ(write_trr(w, n, 7, 3.5f, 0.f, fbox, crv(xf), nullptr, nullptr), exdrOK);
  // A frame with no blocks is refused with exdrHEADER, and the frame count of 3 below shows that
  // nothing of it reached the file.
  EXPECT_EQ(write_trr(w, n, 8, 0.f, 0.f, nullptr, nullptr, nullptr, nullptr), exdrHEADER);
  ASSERT_EQ(xdrfile_close(w), exdrOK);

  unsigned long nframes = 0;
  ASSERT_EQ(read_trr_nframes(p.c_str(), &nframes), exdrOK);
  EXPECT_EQ(nframes, 3u);
  XDRFILE* r = xdrfile_open(p.c_str(), "r");
  // rv_ is prefilled with 7.0, so its equality with vd afterwards proves that the velocities were
  // actually read.
  std::vector<double> rx(3 * n), rv_(3 * n, 7.0);
  xdr_dmatrix rbox = {};
  int step;
  double t, lambda;
  ASSERT_EQ(read_trr_double(r, n, &step, &t, &lambda, rbox, reinterpret_cast<xdr_drvec*>(rx.data()),
                            reinterpret_cast<xdr_drvec*>(rv_.data()), nullptr),
            exdrOK);
  EXPECT_EQ(rx, xd);
  EXPECT_EQ(rv_, vd);
  EXPECT_EQ(rbox[2][2], 4.0);
  EXPECT_EQ(t, 1.5);
  EXPECT_EQ(lambda, 0.25);
  // single-precision reads of the remaining frames; absent blocks leave buffers alone
  std::vector<float> x(3 * n, 42.f), f(3 * n, 0.f);
  xdr_matrix box = {{-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}};
  float tf, lf;
  // This is the forces-only frame: x keeps its 42s and box its -1s because those blocks are
  // absent.
  ASSERT_EQ(read_trr(r, n, &step, &tf, &lf, box, rv(x), nullptr, rv(f)), exdrOK);
  EXPECT_EQ(step, 6);
  EXPECT_EQ(x[0], 42.f);
  EXPECT_EQ(f[5], -9.f);
  EXPECT_EQ(box[0][0], -1.f);
  ASSERT_EQ(read_trr(r, n, &step, &tf, &lf, box, rv(x), nullptr, nullptr), exdrOK);
  EXPECT_EQ(x[11], 0.75f);
  EXPECT_EQ(box[1][1], 1.f);
  EXPECT_EQ(read_trr(r, n, &step, &tf, &lf, box, rv(x), nullptr, nullptr), exdrENDOFFILE);
  // reading the double frame again into single precision converts it
  ASSERT_EQ(xdr_seek(r, 0, SEEK_SET), exdrOK);
  ASSERT_EQ(read_trr(r, n, &step, &tf, &lf, box, rv(x), nullptr, nullptr), exdrOK);
  EXPECT_EQ(x[4], static_cast<float>(xd[4]));
  xdrfile_close(r);
  std::remove(p.c_str());
}

TEST(Trr, TruncatedAndDamagedFiles) {
  const std::vector<unsigned char> good = slurp(kData + "xdr_mda_xvf.trr");
  // frame is taken to be the length of one frame, which holds only if the fixture's three frames
  // are equal in size. Each cut below keeps frame 1 whole and ends inside frame 2.
  ASSERT_EQ(good.size() % 3, 0u);
  const size_t frame = good.size() / 3;
  const std::string p = temp_path("bad.trr");
  std::vector<float> x(36), v(36), f(36);
  xdr_matrix box;
  int step, natoms;
  float t, lambda;
  unsigned long nframes;

  // frame count: complete frames only, wherever the file is cut
  for (size_t cut : {size_t{1}, size_t{30}, size_t{100}, frame - 1}) {
    spit(p, std::vector<unsigned char>(good.begin(), good.begin() + static_cast<long>(frame + cut)));
    ASSERT_EQ(read_trr_nframes(p.c_str(), &nframes), exdrOK) << cut;
    EXPECT_EQ(nframes, 1u) << cut;
    XDRFILE* r = xdrfile_open(p.c_str(), "r");
    EXPECT_EQ(read_trr(r, 12, &step, &t, &lambda, box, rv(x), rv(v), rv(f)), exdrOK);
    // The second read runs into the cut. It must report an error, not exdrENDOFFILE, which is
    // reserved for a file that ends exactly where a new frame would begin.
    int status = read_trr(r, 12, &step, &t, &lambda, box, rv(x), rv(v), rv(f));
    EXPECT_NE(status, exdrOK) << cut;
    EXPECT_NE(status, exdrENDOFFILE) << cut;
    xdrfile_close(r);
  }
  spit(p, {});
  EXPECT_EQ(read_trr_natoms(p.c_str(), &natoms), exdrENDOFFILE);
  EXPECT_EQ(read_trr_natoms((p + ".missing").c_str(), &natoms), exdrFILENOTFOUND);

  // header damage: magic, version length, block sizes that disagree with the atom count
  struct Damage {
    size_t at;
    unsigned char value;
    int status;
  };
  // Offsets are byte positions in the first frame's big-endian 4-byte words. 3 and 7 are the low
  // bytes of words 0 and 1. 52, 60 and 64 are the high bytes of words 13, 15 and 16. A 0x7f high
  // byte makes a word at least 0x7f000000, and a 0x80 high byte makes it negative.
  const Damage cases[] = {{3, 0x00, exdrMAGIC}, {7, 0x20, exdrSTRING}, {4 * 13, 0x7f, exdrHEADER},
                          {4 * 15, 0x7f, exdrHEADER}, {4 * 16, 0x80, exdrHEADER}};
  for (const Damage& d : cases) {
    std::vector<unsigned char> b = good;
    b[d.at] = d.value;
    spit(p, b);
    XDRFILE* r = xdrfile_open(p.c_str(), "r");
    EXPECT_EQ(read_trr(r, 12, &step, &t, &lambda, box, rv(x), rv(v), rv(f)), d.status) << d.at;
    xdrfile_close(r);
    // read_trr_nframes walks the same header and must report the same status as read_trr.
    EXPECT_EQ(read_trr_nframes(p.c_str(), &nframes), d.status) << d.at;
  }
  // a declared atom count in the hundreds of millions cannot allocate or overrun
  std::vector<unsigned char> b = good;
  // A high byte of 0x10 gives an atom count of at least 0x10000000 = 268435456, which
  // read_trr_natoms rejects as exdrHEADER.
  b[4 * 16] = 0x10;  // natoms
  spit(p, b);
  ASSERT_EQ(read_trr_natoms(p.c_str(), &natoms), exdrHEADER);
  // The fixed seed makes any crash reproducible.
  std::mt19937 rng(3);
  for (int trial = 0; trial < 200; ++trial) {
    b = good;
    // Each trial flips one random bit among the first 100 bytes. Statuses are ignored: the test
    // only requires that reading and frame counting return.
    b[rng() % 100] ^= static_cast<unsigned char>(1u << (rng() % 8));
    spit(p, b);
    XDRFILE* r = xdrfile_open(p.c_str(), "r");
    while (read_trr(r, 12, &step, &t, &lambda, box, rv(x), rv(v), rv(f)) == exdrOK) {
    }
    xdrfile_close(r);
    read_trr_nframes(p.c_str(), &nframes);
  }
  std::remove(p.c_str());
}

}  // namespace
