// XTC frames against GROMACS-written data (values as MDAnalysis decodes them,
// stored in tests/data/xdr_vil_ref.f32), byte-exact re-encoding, round trips
// through every branch of the codec, and malformed input.
#include "xdrfile/src/xdrfile_xtc.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

const std::string kData = std::string(VORN_SOURCE_DIR) + "/tests/data/";
const std::string kVillin = std::string(VORN_SHARED_DATA_DIR) + "/villin/";
// check_file asserts that every file passed to it has exactly this many atoms.
constexpr int kVilAtoms = 9697;

std::string temp_path(const char* name) {
  return std::string(::testing::TempDir()) + "xdrxtc_" + std::to_string(getpid()) + "_" + name;
}

std::vector<unsigned char> slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::string& p, const std::vector<unsigned char>& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

bool exists(const std::string& p) { return std::ifstream(p).good(); }

// Reference frames decoded by MDAnalysis: frame index, step, time, box, and
// every 7th atom of the frames 0, 1, 2, 50 and 100 of vil.xtc.
struct RefFrame {
  int index, step;
  float time;
  float box[9];
  std::vector<float> xyz;
};
// Parses the reference file as fixed-size records in the machine's own byte order, since memcpy
// does no swapping. Each record holds the index and step as ints, the time, nine box floats, then
// x, y and z of each selected atom.
std::vector<RefFrame> load_ref() {
  const std::vector<unsigned char> b = slurp(kData + "xdr_vil_ref.f32");
  // Every 7th atom starting from atom 0: ceil(9697 / 7) = 1386 atoms, the last being atom 9695.
  const int nsel = (kVilAtoms + 6) / 7;
  // Bytes per record: 4 * (2 + 1 + 9 + 3 * 1386) = 16680. The loop condition drops a trailing
  // partial record.
  const size_t per = 4 * (2 + 1 + 9 + 3 * static_cast<size_t>(nsel));
  std::vector<RefFrame> out;
  for (size_t off = 0; off + per <= b.size(); off += per) {
    RefFrame r;
    std::memcpy(&r.index, &b[off], 4);
    std::memcpy(&r.step, &b[off + 4], 4);
    std::memcpy(&r.time, &b[off + 8], 4);
    std::memcpy(r.box, &b[off + 12], 36);
    r.xyz.resize(3 * static_cast<size_t>(nsel));
    std::memcpy(r.xyz.data(), &b[off + 48], r.xyz.size() * 4);
    out.push_back(std::move(r));
  }
  return out;
}

void expect_matches(const RefFrame& r, int step, float time, const xdr_matrix box, const std::vector<float>& x) {
  EXPECT_EQ(step, r.step);
  EXPECT_EQ(time, r.time);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(box[k / 3][k % 3], r.box[k]);
  size_t bad = 0;
  for (size_t j = 0; j < r.xyz.size() / 3; ++j) {
    // Reference atom j is atom 7j of the full frame, whose x starts at x[21j]. Equality is exact,
    // so decoding must match bit for bit.
    for (int k = 0; k < 3; ++k) bad += x[3 * (7 * j) + k] != r.xyz[3 * j + k];
  }
  EXPECT_EQ(bad, 0u) << "frame " << r.index;
}

// Reads every frame of `path`, checking the reference frames it holds, and
// re-encodes each one: the bytes must equal the file's own.
void check_file(const std::string& path, int expect_frames) {
  const std::vector<RefFrame> ref = load_ref();
  // The reference covers frames 0, 1, 2, 50 and 100. A file with fewer frames is checked only
  // against the ones it contains, through the index match below.
  ASSERT_EQ(ref.size(), 5u);
  int natoms = 0;
  ASSERT_EQ(read_xtc_natoms(path.c_str(), &natoms), exdrOK);
  ASSERT_EQ(natoms, kVilAtoms);
  unsigned long nframes = 0;
  ASSERT_EQ(read_xtc_nframes(path.c_str(), &nframes), exdrOK);
  EXPECT_EQ(nframes, static_cast<unsigned long>(expect_frames));

  const std::vector<unsigned char> original = slurp(path);
  const std::string re = temp_path("re.xtc");
  XDRFILE* r = xdrfile_open(path.c_str(), "r");
  XDRFILE* w = xdrfile_open(re.c_str(), "w");
  ASSERT_NE(r, nullptr);
  ASSERT_NE(w, nullptr);
  std::vector<float> x(3 * kVilAtoms);
  xdr_matrix box;
  int step, status, frame = 0;
  float time, prec;
  while ((status = read_xtc(r, natoms, &step, &time, box, reinterpret_cast<xdr_rvec*>(x.data()), &prec)) == exdrOK) {
    EXPECT_EQ(prec, 1000.0f);
    for (const RefFrame& rf : ref) {
      if (rf.index == frame) expect_matches(rf, step, time, box, x);
    }
    // Re-encoding uses the precision just read. The byte comparison at the end then requires every
    // encoder choice to reproduce the file exactly.
    ASSERT_EQ(write_xtc(w, natoms, step, time, box, reinterpret_cast<const xdr_rvec*>(x.data()), prec), exdrOK);
    ++frame;
  }
  EXPECT_EQ(status, exdrENDOFFILE);
  EXPECT_EQ(frame, expect_frames);
  // further reads keep reporting the end; a rewind starts over
  EXPECT_EQ(read_xtc(r, natoms, &step, &time, box, reinterpret_cast<xdr_rvec*>(x.data()), &prec), exdrENDOFFILE);
  EXPECT_EQ(xdr_seek(r, 0, SEEK_SET), exdrOK);
  EXPECT_EQ(read_xtc(r, natoms, &step, &time, box, reinterpret_cast<xdr_rvec*>(x.data()), &prec), exdrOK);
  expect_matches(ref[0], step, time, box, x);
  xdrfile_close(r);
  ASSERT_EQ(xdrfile_close(w), exdrOK);
  EXPECT_TRUE(slurp(re) == original) << "re-encoded frames differ from the GROMACS bytes";
  std::remove(re.c_str());
}

TEST(Xtc, GromacsFixtureDecodesAndReencodesByteForByte) { check_file(kData + "xdr_vil3.xtc", 3); }

TEST(Xtc, FullVillinTrajectory) {
  if (!exists(kVillin + "vil.xtc")) GTEST_SKIP() << "shared villin data not present";
  check_file(kVillin + "vil.xtc", 101);
}

// Writes the frames, reads them back; returns the largest deviation.
double round_trip(const std::vector<std::vector<float>>& frames, int natoms, float prec, float* stored_prec) {
  const std::string p = temp_path("rt.xtc");
  XDRFILE* w = xdrfile_open(p.c_str(), "w");
  // The box has off-diagonal entries; the check of b[2][1] below shows one of them comes back
  // unchanged.
  xdr_matrix box = {{1.f, 0.f, 0.f}, {0.f, 2.f, 0.f}, {0.5f, 0.25f, 3.f}};
  for (size_t f = 0; f < frames.size(); ++f) {
    EXPECT_EQ(write_xtc(w, natoms, static_cast<int>(f * 10), 0.5f * f, box,
                        reinterpret_cast<const xdr_rvec*>(frames[f].data()), prec),
              exdrOK);
  }
  EXPECT_EQ(xdrfile_close(w), exdrOK);
  XDRFILE* r = xdrfile_open(p.c_str(), "r");
  std::vector<float> x(3 * static_cast<size_t>(natoms) + 3);
  double worst = 0;
  for (size_t f = 0; f < frames.size(); ++f) {
    int step;
    float time;
    xdr_matrix b;
    EXPECT_EQ(read_xtc(r, natoms, &step, &time, b, reinterpret_cast<xdr_rvec*>(x.data()), stored_prec), exdrOK);
    EXPECT_EQ(step, static_cast<int>(f * 10));
    EXPECT_EQ(time, 0.5f * f);
    EXPECT_EQ(b[2][1], 0.25f);
    // Deviations are taken in double so that the subtraction itself adds no float rounding.
    for (size_t i = 0; i < frames[f].size(); ++i) worst = std::max(worst, std::fabs(double(x[i]) - frames[f][i]));
  }
  int step;
  float time;
  xdr_matrix b;
  // After the last frame the file must end exactly on a frame boundary.
  EXPECT_EQ(read_xtc(r, natoms, &step, &time, b, reinterpret_cast<xdr_rvec*>(x.data()), stored_prec), exdrENDOFFILE);
  xdrfile_close(r);
  std::remove(p.c_str());
  return worst;
}

TEST(Xtc, RoundTripsThroughEveryCodecBranch) {
  std::mt19937 rng(42);
  struct Case {
    const char* what;
    int natoms;
    float spread;   // nm, range of the coordinates
    float cluster;  // nm, size of the water-like groups (0: none)
    float prec;
  };
  const Case cases[] = {
      {"up to 9 atoms are stored raw", 7, 5.f, 0.f, 1000.f},
      {"water-like triples: small runs", 3000, 6.f, 0.15f, 1000.f},
      {"scattered atoms, no runs", 500, 8.f, 0.f, 1000.f},
      {"range above 2^24 units: per-axis large integers", 200, 40000.f, 0.1f, 1000.f},
      {"sparse atoms: small-integer steps above 64 bits", 20, 40000.f, 0.f, 1000.f},
      {"three 22-bit ranges: packed triple above 64 bits", 100, 4000.f, 0.05f, 1000.f},
      {"fine precision", 300, 2.f, 0.1f, 1.0e5f},
  };
  for (const Case& c : cases) {
    std::uniform_real_distribution<float> pos(-c.spread / 2, c.spread / 2), near(-c.cluster, c.cluster);
    std::vector<std::vector<float>> frames(3, std::vector<float>(3 * static_cast<size_t>(c.natoms)));
    for (auto& fr : frames) {
      for (int i = 0; i < c.natoms; ++i) {
        // Atoms with i % 3 equal to 1 or 2 lie within ±cluster of atom i - i % 3, which is filled
        // earlier in the same frame; atom 4, for example, is placed near atom 3. With cluster 0,
        // every atom is drawn from pos.
        bool grouped = c.cluster > 0 && i % 3 != 0;
        for (int k = 0; k < 3; ++k) fr[3 * i + k] = grouped ? fr[3 * (i - i % 3) + k] + near(rng) : pos(rng);
      }
    }
    float stored = 0;
    // round_trip writes three frames per case and returns the largest absolute error. For the
    // water-like case the bound below is 0.5 / 1000 + 6 * 1.2e-7 = 0.00050072 nm.
    double worst = round_trip(frames, c.natoms, c.prec, &stored);
    // Frames of at most 9 atoms hold raw floats, so they come back exactly and report precision
    // -1.
    if (c.natoms <= 9) {
      EXPECT_EQ(worst, 0.0) << c.what;
      EXPECT_EQ(stored, -1.0f) << c.what;
    } else {
      EXPECT_EQ(stored, c.prec) << c.what;
      // half a quantum, plus float rounding of the larger magnitudes
      EXPECT_LE(worst, 0.5 / c.prec + c.spread * 1.2e-7) << c.what;
    }
  }
}

TEST(Xtc, UnencodableCoordinatesFailWithoutWriting) {
  const std::string p = temp_path("bad.xtc");
  XDRFILE* w = xdrfile_open(p.c_str(), "w");
  std::vector<float> x(3 * 20, 1.0f);
  xdr_matrix box = {};
  ASSERT_EQ(write_xtc(w, 20, 0, 0.f, box, reinterpret_cast<const xdr_rvec*>(x.data()), 1000.f), exdrOK);
  // This is the position after one good frame; each refused write below must leave it unchanged,
  // showing that nothing was written.
  const int64_t after_one = xdr_tell(w);
  // NaN and infinity are not finite. 3.0e6 nm times 1000 is 3.0e9, above the 32-bit maximum of
  // 2147483647.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 3.0e6f}) {
    x[17] = bad;
    EXPECT_EQ(write_xtc(w, 20, 1, 0.f, box, reinterpret_cast<const xdr_rvec*>(x.data()), 1000.f), exdr3DX) << bad;
    EXPECT_EQ(xdr_tell(w), after_one);
  }
  x[17] = 1.0f;
  // A precision of 0 is not positive, so the write is refused even though every coordinate is
  // valid again.
  EXPECT_EQ(write_xtc(w, 20, 1, 0.f, box, reinterpret_cast<const xdr_rvec*>(x.data()), 0.f), exdr3DX);
  x[4] = std::numeric_limits<float>::infinity();  // also for the uncompressed small frames
  // Only the first 15 floats are used here, so x[4], the y of atom 1, lies among them.
  EXPECT_EQ(write_xtc(w, 5, 1, 0.f, box, reinterpret_cast<const xdr_rvec*>(x.data()), 1000.f), exdr3DX);
  EXPECT_EQ(xdr_tell(w), after_one);
  EXPECT_EQ(xdrfile_close(w), exdrOK);
  unsigned long n = 0;
  // Only the first frame reached the file.
  EXPECT_EQ(read_xtc_nframes(p.c_str(), &n), exdrOK);
  EXPECT_EQ(n, 1u);
  std::remove(p.c_str());
}

// Reads frames until the first non-OK status and returns it, leaving the count of good frames in
// *frames; returns -1 when the file cannot be opened.
int read_all(const std::string& p, int natoms, int* frames) {
  XDRFILE* r = xdrfile_open(p.c_str(), "r");
  if (r == nullptr) return -1;
  std::vector<float> x(3 * static_cast<size_t>(natoms));
  int step, status;
  float time, prec;
  xdr_matrix box;
  *frames = 0;
  while ((status = read_xtc(r, natoms, &step, &time, box, reinterpret_cast<xdr_rvec*>(x.data()), &prec)) == exdrOK) {
    ++*frames;
  }
  xdrfile_close(r);
  return status;
}

TEST(Xtc, MalformedFilesGiveStatusesNotCrashes) {
  const std::vector<unsigned char> good = slurp(kData + "xdr_vil3.xtc");
  ASSERT_GT(good.size(), 1000u);
  const std::string p = temp_path("mal.xtc");
  int frames = 0;

  // empty file
  spit(p, {});
  int natoms = -5;
  EXPECT_EQ(read_xtc_natoms(p.c_str(), &natoms), exdrENDOFFILE);
  EXPECT_EQ(read_all(p, kVilAtoms, &frames), exdrENDOFFILE);
  EXPECT_EQ(read_xtc_natoms((p + ".missing").c_str(), &natoms), exdrFILENOTFOUND);

  // cut inside the second frame: one frame, then an error that is not the end of file
  const size_t frame_len = good.size() / 3;  // frames of this fixture are about equal in size
  for (size_t cut : {size_t{2}, size_t{40}, size_t{100}, size_t{5000}}) {
    // Lengths run from frame_len - 1998 to frame_len + 3000. Each must end with a status other
    // than OK or end of file.
    std::vector<unsigned char> t(good.begin(), good.begin() + static_cast<long>(frame_len - 2000 + cut));
    spit(p, t);
    int status = read_all(p, kVilAtoms, &frames);
    EXPECT_NE(status, exdrENDOFFILE) << cut;
    EXPECT_NE(status, exdrOK) << cut;
  }
  unsigned long nframes = 0;
  // This count uses the last truncated file, cut at frame_len + 3000, which still holds one whole
  // frame.
  EXPECT_EQ(read_xtc_nframes(p.c_str(), &nframes), exdrOK);
  EXPECT_EQ(nframes, 1u);

  // wrong magic; wrong atom count requested
  std::vector<unsigned char> t = good;
  // Byte 3 is the low byte of the magic word.
  t[3] = 0x12;
  spit(p, t);
  EXPECT_EQ(read_all(p, kVilAtoms, &frames), exdrMAGIC);
  spit(p, good);
  // The file holds 9697 atoms per frame, so requesting 100 is refused with exdrHEADER.
  EXPECT_EQ(read_all(p, 100, &frames), exdrHEADER);

  // a byte count far beyond the file: refused before any allocation
  t = good;
  // 4 + 9 covers the header words and box floats named in the format description; the sum is 22
  // words, so the byte offset is 88. A 0x7f high byte makes the count at least 0x7f000000, about
  // 2.1e9, far beyond the file's size.
  const size_t count_at = 4 * (4 + 9 + 1 + 1 + 6 + 1);
  t[count_at] = 0x7f;
  spit(p, t);
  EXPECT_EQ(read_all(p, kVilAtoms, &frames), exdr3DX);
  // small-index out of the table; inverted integer range
  t = good;
  // count_at - 1 = 87 is the low byte of word 21.
  t[count_at - 1] = 200;
  spit(p, t);
  EXPECT_EQ(read_all(p, kVilAtoms, &frames), exdr3DX);
  t = good;
  // Byte 72 is the high byte of word 18; 0x80 sets its sign bit.
  t[4 * (4 + 9 + 1 + 1 + 3)] = 0x80;  // maxint[0] very negative
  spit(p, t);
  EXPECT_EQ(read_all(p, kVilAtoms, &frames), exdr3DX);

  // random damage anywhere in the compressed data: a status, never a crash
  std::mt19937 rng(7);
  // Damage falls only within the first frame, from byte 92 onward, past the byte-count word.
  // Statuses are ignored; read_all only has to return.
  std::uniform_int_distribution<size_t> where(count_at + 4, frame_len - 1);
  for (int trial = 0; trial < 300; ++trial) {
    t.assign(good.begin(), good.begin() + static_cast<long>(frame_len));
    for (int k = 0; k < 4; ++k) t[where(rng)] ^= static_cast<unsigned char>(1u << (rng() % 8));
    spit(p, t);
    read_all(p, kVilAtoms, &frames);
  }
  std::remove(p.c_str());
}

}  // namespace
