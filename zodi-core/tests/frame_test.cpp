// This program replaces the global allocation functions to count
// allocations; GCC's mismatch analysis cannot see that the pair matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "zodi-core/src/frame.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "zodi-core/src/neighbors/periodic_cell.hpp"
#include "zodi-core/src/pbc_utils.hpp"

using zodi_core::CellBox;
using zodi_core::FrameChunk;
using zodi_core::FrameChunkBuilder;
using zodi_core::ZodiErrorKind;
using zodi_core::frame::Vec3f;
using zodi_core::frame::Vec4f;
namespace pbc = zodi_core::pbc_utils;

// Counts every allocation of this test program, to show that a warm chunk
// cycle allocates nothing.
static std::atomic<long> g_allocs{0};
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// A reader's side of one chunk: frames with positions i + 100 k.
void fill(FrameChunkBuilder& b, size_t atoms, size_t frames, bool with_time, bool extras) {
  b.reset(atoms, frames);
  std::vector<Vec3f> vel;  // only used when extras are exercised
  for (size_t k = 0; k < frames; ++k) {
    auto xyz = b.start_frame(CellBox::Orthorhombic(10.0f + k, 11, 12),
                             with_time ? std::optional<float>(2.0f * k) : std::nullopt);
    for (size_t i = 0; i < atoms; ++i) xyz[i] = {float(i + 100 * k), 0, 0, 1};
    if (extras) {
      auto st = b.set_frame_extras(std::nullopt, std::nullopt, std::optional<float>(0.5f * k));
      ASSERT_TRUE(st.ok());
    }
  }
}

std::string err(const zodi_core::ZStatus& s) { return s.ok() ? "<ok>" : s.error().to_string(); }
template <class T>
std::string err(const zodi_core::ZResult<T>& s) {
  return s.ok() ? "<ok>" : s.error().to_string();
}

}  // namespace

TEST(FrameChunkBuilder, BuildsFrameMajorChunkWithPresenceRules) {
  FrameChunkBuilder b(3, 4);
  EXPECT_TRUE(b.collect_box && b.collect_time);
  EXPECT_FALSE(b.collect_velocities || b.collect_forces || b.collect_lambda);
  EXPECT_GE(b.coords().capacity(), 12u);
  EXPECT_GE(b.boxes().capacity(), 4u);
  EXPECT_GE(b.times().capacity(), 4u);

  fill(b, 3, 2, false, false);
  auto c = *b.finish_take();
  EXPECT_EQ(c.n_atoms, 3u);
  EXPECT_EQ(c.n_frames, 2u);
  ASSERT_EQ(c.coords.size(), 6u);
  EXPECT_EQ(c.coords[4], (Vec4f{101, 0, 0, 1}));
  EXPECT_EQ(c.frame_coords(1)[2], (Vec4f{102, 0, 0, 1}));
  ASSERT_EQ(c.box.size(), 2u);
  EXPECT_EQ(c.box[1], CellBox::Orthorhombic(11, 11, 12));
  EXPECT_FALSE(c.time_ps.has_value());  // no frame gave a time: absent, not zeros
  EXPECT_FALSE(c.velocities || c.forces || c.lambda);
  EXPECT_EQ(b.n_frames(), 0u);
  EXPECT_EQ(b.n_atoms(), 3u);

  // Only the second of three frames has a time.
  b.reclaim(std::move(c));
  b.reset(1, 3);
  b.start_frame(CellBox::None(), std::nullopt);
  b.start_frame(CellBox::None(), 7.5f);
  b.start_frame(CellBox::None(), std::nullopt);
  c = *b.finish_take();
  ASSERT_TRUE(c.time_ps.has_value());
  EXPECT_EQ(*c.time_ps, (std::vector<float>{0.0f, 7.5f, 0.0f}));
  EXPECT_EQ(c.frame_time(1), 7.5f);
  EXPECT_EQ(c.frame_box(0), CellBox::None());

  // Cells not collected: the chunk's cell list is empty even though given.
  b.collect_box = false;
  b.collect_time = false;
  b.reclaim(std::move(c));
  fill(b, 2, 2, true, false);
  c = *b.finish_take();
  EXPECT_TRUE(c.box.empty());
  EXPECT_FALSE(c.time_ps.has_value());
  EXPECT_EQ(c.frame_box(0), CellBox::None());
}

TEST(FrameChunkBuilder, ExtrasAndProtocolErrors) {
  FrameChunkBuilder b(2, 2);
  b.collect_velocities = b.collect_forces = b.collect_lambda = true;
  b.reset(2, 2);
  EXPECT_EQ(err(b.set_frame_extras(std::nullopt, std::nullopt, std::nullopt)),
            "parse error: frame extras require an active frame in the chunk builder");

  const std::vector<Vec3f> v2 = {{1, 2, 3}, {4, 5, 6}};
  const std::vector<Vec3f> v3 = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  b.start_frame(CellBox::None(), std::nullopt);
  EXPECT_EQ(err(b.set_frame_extras(std::span<const Vec3f>(v3), std::nullopt, std::nullopt)),
            "parse error: frame chunk velocity buffer size mismatch");
  // Step order: velocities appended before the force check fails stay.
  EXPECT_EQ(err(b.set_frame_extras(std::span<const Vec3f>(v2), std::span<const Vec3f>(v3), std::nullopt)),
            "parse error: frame chunk force buffer size mismatch");
  EXPECT_EQ(b.velocities().size(), 2u);
  EXPECT_TRUE(b.have_velocities());

  // A clean chunk: frame 0 without extras, frame 1 with velocities and lambda.
  b.reset(2, 2);
  b.start_frame(CellBox::None(), std::nullopt);
  ASSERT_TRUE(b.set_frame_extras(std::nullopt, std::nullopt, std::nullopt).ok());
  b.start_frame(CellBox::None(), std::nullopt);
  ASSERT_TRUE(b.set_frame_extras(std::span<const Vec3f>(v2), std::nullopt, 0.25f).ok());
  auto c = *b.finish_take();
  ASSERT_TRUE(c.velocities.has_value());
  EXPECT_EQ((*c.velocities)[0], (Vec3f{0, 0, 0}));
  EXPECT_EQ((*c.velocities)[3], (Vec3f{4, 5, 6}));
  EXPECT_FALSE(c.forces.has_value());  // collected, but no frame gave forces
  EXPECT_EQ(*c.lambda, (std::vector<float>{0.0f, 0.25f}));

  // Off collections ignore extras of any size without a check.
  FrameChunkBuilder q(2, 1);
  q.start_frame(CellBox::None(), std::nullopt);
  EXPECT_TRUE(q.set_frame_extras(std::span<const Vec3f>(v3), std::span<const Vec3f>(v3), 1.0f).ok());

  // A reader that never calls set_frame_extras breaks finish_take, and the
  // failed finish_take leaves the builder as it was.
  FrameChunkBuilder r(2, 2);
  r.collect_velocities = true;
  r.reset(2, 2);
  r.start_frame(CellBox::None(), 1.0f);
  EXPECT_EQ(err(r.finish_take()), "parse error: frame chunk velocity buffer size mismatch");
  EXPECT_EQ(r.n_frames(), 1u);
  EXPECT_EQ(r.coords().size(), 2u);
  r.collect_velocities = false;
  r.collect_lambda = true;
  EXPECT_EQ(err(r.finish_take()), "parse error: frame chunk lambda buffer size mismatch");
  r.collect_lambda = false;
  r.collect_box = true;
  r.reset(2, 2);
  r.start_frame(CellBox::None(), 1.0f);
  r.collect_box = true;
  EXPECT_TRUE(r.finish_take().ok());
}

TEST(FrameChunkBuilder, ZeroFramesZeroAtomsAndReclaim) {
  FrameChunkBuilder b(4, 2);
  auto c = *b.finish_take();
  EXPECT_EQ(c.n_frames, 0u);
  EXPECT_TRUE(c.coords.empty() && c.box.empty());
  EXPECT_FALSE(c.time_ps.has_value());

  FrameChunkBuilder z(0, 3);
  z.reset(0, 3);
  EXPECT_TRUE(z.start_frame(CellBox::None(), 1.0f).empty());
  EXPECT_TRUE(z.start_frame(CellBox::None(), 2.0f).empty());
  auto zc = *z.finish_take();
  EXPECT_EQ(zc.n_frames, 2u);
  EXPECT_TRUE(zc.coords.empty());
  EXPECT_EQ(zc.box.size(), 2u);

  // reclaim takes n_atoms from the chunk; a chunk without times leaves the
  // builder's own (emptied) time list.
  FrameChunkBuilder r(5, 2);
  r.collect_time = true;
  fill(r, 5, 2, false, false);
  auto rc = *r.finish_take();
  EXPECT_GE(r.times().capacity(), 2u);  // not moved out
  FrameChunkBuilder other(1, 1);
  other.reclaim(std::move(rc));
  EXPECT_EQ(other.n_atoms(), 5u);
  EXPECT_EQ(other.n_frames(), 0u);
  EXPECT_TRUE(other.coords().empty());
  EXPECT_GE(other.coords().capacity(), 10u);
  EXPECT_GE(other.times().capacity(), 1u);
}

TEST(FrameChunkBuilder, AbsurdSizesReserveBoundedRoom) {
  // An atom count no file could back (a corrupt header) reserves a bounded
  // amount up front instead of failing or exhausting memory.
  FrameChunkBuilder b(size_t{1} << 40, 1000);
  EXPECT_LE(b.coords().capacity(), size_t{1} << 24);
  b.reset(SIZE_MAX / 2, 3);
  EXPECT_LE(b.coords().capacity(), size_t{1} << 24);
  EXPECT_EQ(b.n_atoms(), SIZE_MAX / 2);
}

TEST(FrameChunkBuilder, WarmCycleAllocatesNothing) {
  const size_t atoms = 50, frames = 8;
  const long at_start = g_allocs.load();
  FrameChunkBuilder b(atoms, frames);
  EXPECT_GT(g_allocs.load() - at_start, 0);  // the counter does see the builder's storage
  b.collect_lambda = true;
  // Warm-up chunk, then count allocations over several full cycles,
  // including a shorter final chunk.
  fill(b, atoms, frames, true, true);
  b.reclaim(*b.finish_take());
  const long before = g_allocs.load();
  for (int round = 0; round < 5; ++round) {
    fill(b, atoms, round == 4 ? 3 : frames, true, true);
    auto r = b.finish_take();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->time_ps->size(), round == 4 ? 3u : frames);
    b.reclaim(std::move(*r));
  }
  EXPECT_EQ(g_allocs.load() - before, 0);
}

TEST(CellBox, FromMatrixAndBack) {
  // 1e-5 Angstrom threshold on the six off-diagonal values.
  const std::array<float, 9> diag = {50, 0, 0, 0, 50, 0, 0, 0, 50};
  EXPECT_EQ(CellBox::from_matrix(diag, 1e-5f), CellBox::Orthorhombic(50, 50, 50));
  std::array<float, 9> m = diag;
  m[5] = 2e-5f;
  EXPECT_EQ(CellBox::from_matrix(m, 1e-5f), CellBox::Triclinic(m));
  m[5] = -5e-6f;
  EXPECT_TRUE(CellBox::from_matrix(m, 1e-5f).is_orthorhombic());
  m[7] = NAN;
  EXPECT_TRUE(CellBox::from_matrix(m, 1e-5f).is_triclinic());
  EXPECT_EQ(CellBox::Orthorhombic(1, 2, 3).as_matrix(), (std::array<float, 9>{1, 0, 0, 0, 2, 0, 0, 0, 3}));
  EXPECT_EQ(CellBox::None().as_matrix(), (std::array<float, 9>{}));
  EXPECT_EQ(CellBox::Triclinic(m).as_matrix()[5], -5e-6f);
}

TEST(CellBox, AbsentCellIsNoCell) {
  // None, or every value zero (as TRR and XTC hold a frame without a box),
  // is taken as no cell; a cell with any value other than zero is a cell,
  // even one that encloses nothing.
  for (const CellBox& c : {CellBox::None(), CellBox::Orthorhombic(0, 0, 0), CellBox::Orthorhombic(-0.0f, 0, 0),
                           CellBox::Triclinic({})}) {
    EXPECT_TRUE(c.is_absent());
    EXPECT_EQ(c.or_none(), CellBox::None());
    EXPECT_FALSE(zodi_core::neighbors::images_any(c));
    EXPECT_TRUE(zodi_core::neighbors::FrameImage::of(c)->is_none());
  }
  for (const CellBox& c : {CellBox::Orthorhombic(0, 0, 5), CellBox::Orthorhombic(-1, 0, 0),
                           CellBox::Orthorhombic(NAN, 0, 0), CellBox::Triclinic({0, 0, 0, 0, 0, 0, 0, 1, 0})}) {
    EXPECT_FALSE(c.is_absent());
    EXPECT_EQ(c.or_none().kind, c.kind);
  }
  zodi_core::FrameChunk chunk;
  chunk.n_frames = 3;
  chunk.box = {CellBox::Orthorhombic(0, 0, 0), CellBox::Orthorhombic(9, 9, 9)};
  EXPECT_TRUE(chunk.frame_cell(0).is_none());
  EXPECT_EQ(chunk.frame_cell(1), CellBox::Orthorhombic(9, 9, 9));
  EXPECT_TRUE(chunk.frame_cell(2).is_none());
}

TEST(PbcUtils, BoxLengths) {
  EXPECT_EQ(*pbc::box_lengths(CellBox::Orthorhombic(1.5f, 0.0f, -2.0f)), (std::array<double, 3>{1.5, 0.0, -2.0}));
  for (const CellBox& c : {CellBox::None(), CellBox::Triclinic({1, 0, 0, 0, 2, 0, 0, 0, 3})}) {
    auto r = pbc::box_lengths(c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ZodiErrorKind::Mismatch);
    EXPECT_EQ(r.error().to_string(), "mismatch: orthorhombic box required for PBC");
  }
}

TEST(PbcUtils, CellAndInverse) {
  EXPECT_EQ(err(pbc::cell_and_inv_from_box(CellBox::None())), "mismatch: box vectors required");
  EXPECT_EQ(err(pbc::cell_and_inv_from_box(CellBox::Orthorhombic(1, 0, 1))),
            "mismatch: image requires nonzero box lengths");
  EXPECT_EQ(err(pbc::cell_and_inv_from_box(CellBox::Triclinic({1, 2, 3, 4, 5, 6, 0, 0, 0}))),
            "mismatch: box matrix not invertible");
  // A diagonal triclinic cell gives the orthorhombic matrices.
  auto o = *pbc::cell_and_inv_from_box(CellBox::Orthorhombic(2, 4, 5));
  auto t = *pbc::cell_and_inv_from_box(CellBox::Triclinic({2, 0, 0, 0, 4, 0, 0, 0, 5}));
  EXPECT_EQ(o.first, t.first);
  EXPECT_EQ(o.second, t.second);
  EXPECT_EQ(o.second[4], 0.25);
  // A tiny determinant is accepted.
  EXPECT_TRUE(pbc::cell_and_inv_from_box(CellBox::Triclinic({1e-3f, 0, 0, 0, 1e-3f, 0, 0, 0, 1e-3f})).ok());
  // Cell times inverse is the identity for a general triclinic cell
  // (GROMACS-style rhombic dodecahedron).
  const std::array<float, 9> m = {52.054f, 0, 0, 0, 52.054f, 0, 26.027f, 26.027f, 36.8079f};
  auto [cell, inv] = *pbc::cell_and_inv_from_box(CellBox::Triclinic(m));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += cell[i * 3 + k] * inv[k * 3 + j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12);
    }
  // NumPy: inv of the villin cell (rows a, b, c from vil.gro, in Angstrom)
  // and the fractional coordinates of (10, 20, 30) = solve(M^T, r).
  const std::array<float, 9> vil = {52.0542f, 0, 0, 0, 52.0542f, 0, 26.0271f, 26.0271f, 36.8079f};
  auto [vcell, vinv] = *pbc::cell_and_inv_from_box(CellBox::Triclinic(vil));
  const double np_inv[9] = {0.019210746011049933, 0, 0, 0, 0.019210746011049933, 0,
                            -0.013584040576351673, -0.013584040576351673, 0.027168081152703347};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(vinv[i], np_inv[i], 1e-15) << i;
  const double np_frac[3] = {-0.21541375718005087, -0.023306297069551576, 0.81504243458110037};
  const double r[3] = {10, 20, 30};
  for (int row = 0; row < 3; ++row) {
    double fr = 0;
    for (int k = 0; k < 3; ++k) fr += vinv[k * 3 + row] * r[k];
    EXPECT_NEAR(fr, np_frac[row], 1e-14);
  }
  // Fractional coordinates: inverse (read column by column) times a position.
  // The point a + b + c has fractional coordinates (1, 1, 1).
  const double p[3] = {52.054 + 26.027, 52.054 + 26.027, 36.8079};
  for (int r = 0; r < 3; ++r) {
    double f = 0;
    for (int k = 0; k < 3; ++k) f += inv[k * 3 + r] * p[k];
    EXPECT_NEAR(f, 1.0, 1e-6);
  }
}
