// Operations on the host emulator against double-precision references:
// covariances and RMSD sums, group centres and their geometry, orientations,
// dipoles, block-reduced minima, Hausdorff distances and neighbour counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <cstdint>
#include <memory>
#include <vector>

#include "zodi-core/tests/every_image.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/src/cuda/context.hpp"
#include "zodi-gpu/tests/support/emulated_gpu.hpp"
#include "zodi-gpu/tests/support/emulator_backend.hpp"

using namespace zodi_gpu::cuda;
using zodi_gpu::testing::EmulatorBackend;

namespace {

using Emu = zodi_gpu::testing::EmulatedGpu;

std::vector<Float4> make_points(std::size_t n, std::uint32_t seed, float span = 20.0f) {
  return zodi_gpu::testing::random_positions(n, seed, span);
}

double wrap(double d, double box) { return box > 0 ? d - std::round(d / box) * box : d; }

double dist(const Float4& a, const Float4& b, const Float4& box) {
  double dx = wrap(double(b.x) - a.x, box.x), dy = wrap(double(b.y) - a.y, box.y), dz = wrap(double(b.z) - a.z, box.z);
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

void expect_close(double got, double want, double tol, const char* what) {
  EXPECT_LE(std::abs(got - want), tol * std::max(1.0, std::abs(want))) << what << ": " << got << " vs " << want;
}

std::vector<std::uint32_t> iota(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

}  // namespace

TEST(GpuCovariance, RmsdAndAlignMatchReference) {
  Emu e;
  const std::size_t n_frames = 2, n_atoms = 40;
  const auto coords = make_points(n_frames * n_atoms, 5);
  const auto idx = iota(3, 33);
  std::vector<float> w(idx.size());
  for (std::size_t k = 0; k < w.size(); ++k) w[k] = 1.0f + static_cast<float>(k % 4);
  const auto refpts = make_points(idx.size(), 9);
  auto sel = e.ctx.selection(idx, std::span<const float>(w));
  auto ref = e.ctx.reference(refpts);
  auto rc = e.ctx.rmsd_covariance(coords, n_atoms, n_frames, *sel, *ref);
  auto ac = e.ctx.align_covariance(coords, n_atoms, n_frames, *sel, *ref);
  auto raw = e.ctx.rmsd_raw(coords, n_atoms, n_frames, *sel, *ref);
  ASSERT_TRUE(rc && ac && raw);
  for (std::size_t f = 0; f < n_frames; ++f) {
    for (bool weighted : {false, true}) {
      double P[3] = {0, 0, 0}, R[3] = {0, 0, 0}, W = 0;
      for (std::size_t k = 0; k < idx.size(); ++k) {
        const Float4& p = coords[f * n_atoms + idx[k]];
        double wk = weighted ? w[k] : 1.0;
        P[0] += wk * p.x, P[1] += wk * p.y, P[2] += wk * p.z;
        R[0] += wk * refpts[k].x, R[1] += wk * refpts[k].y, R[2] += wk * refpts[k].z;
        W += wk;
      }
      if (weighted) {
        for (int a = 0; a < 3; ++a) expect_close(ac->sum_x[f][a], P[a], 1e-5, "sum_x");
        expect_close(ac->sum_w[f], W, 1e-6, "sum_w");
      }
      double cov[9] = {}, x2 = 0, y2 = 0;
      for (std::size_t k = 0; k < idx.size(); ++k) {
        const Float4& p = coords[f * n_atoms + idx[k]];
        double wk = weighted ? w[k] : 1.0;
        double x[3] = {p.x - P[0] / W, p.y - P[1] / W, p.z - P[2] / W};
        double y[3] = {refpts[k].x - R[0] / W, refpts[k].y - R[1] / W, refpts[k].z - R[2] / W};
        for (int a = 0; a < 3; ++a)
          for (int b = 0; b < 3; ++b) cov[3 * a + b] += wk * x[a] * y[b];
        x2 += x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
        y2 += y[0] * y[0] + y[1] * y[1] + y[2] * y[2];
      }
      for (int k = 0; k < 9; ++k) expect_close(weighted ? ac->cov[f][k] : rc->cov[f][k], cov[k], 1e-4, "cov");
      if (!weighted) {
        expect_close(rc->sum_x2[f], x2, 1e-5, "sum_x2");
        expect_close(rc->sum_y2[f], y2, 1e-5, "sum_y2");
      }
    }
    double ss = 0;
    for (std::size_t k = 0; k < idx.size(); ++k) {
      const Float4& p = coords[f * n_atoms + idx[k]];
      ss += std::pow(p.x - refpts[k].x, 2) + std::pow(p.y - refpts[k].y, 2) + std::pow(p.z - refpts[k].z, 2);
    }
    expect_close((*raw)[f], std::sqrt(ss / idx.size()), 1e-5, "rmsd_raw");
  }
  // A reference shorter than the selection is refused before any device work.
  auto short_ref = e.ctx.reference(std::span<const Float4>(refpts.data(), 3));
  EXPECT_EQ(e.ctx.rmsd_raw(coords, n_atoms, n_frames, *sel, *short_ref).error().to_string(),
            "mismatch: reference shorter than the selection");
}

// The RMSD after fitting is (sum_x2 + sum_y2 - 2 trace) / n: at a million
// atoms spread over 200 A and displaced 1 A RMS, the sums are 10^4 times the
// result, so they must hold about 1e-8 of themselves for the RMSD to hold
// 1e-4. The frame is the reference rotated, moved and perturbed.
TEST(GpuCovariance, FittedSumsHoldAtAMillionAtoms) {
  Emu e;
  const std::size_t n = 1000000;
  const auto refpts = make_points(n, 41, 200.0f);
  const auto noise = make_points(n, 43, 2.0f);  // 1 A RMS in all
  const double c = std::cos(0.7), s = std::sin(0.7);
  std::vector<Float4> frame(n);
  for (std::size_t k = 0; k < n; ++k) {
    const Float4& r = refpts[k];
    frame[k] = Float4{static_cast<float>(c * r.x - s * r.y + 150.0 + noise[k].x),
                      static_cast<float>(s * r.x + c * r.y - 60.0 + noise[k].y),
                      static_cast<float>(r.z + 80.0 + noise[k].z), 1.0f};
  }
  std::vector<std::uint32_t> idx(n);
  for (std::size_t k = 0; k < n; ++k) idx[k] = static_cast<std::uint32_t>(k);
  auto sel = e.ctx.selection(idx, std::nullopt);
  auto ref = e.ctx.reference(refpts);
  ASSERT_TRUE(sel && ref);
  auto rc = e.ctx.rmsd_covariance(frame, n, 1, *sel, *ref);
  ASSERT_TRUE(rc) << rc.error().to_string();
  double P[3] = {}, R[3] = {};
  for (std::size_t k = 0; k < n; ++k) {
    P[0] += frame[k].x, P[1] += frame[k].y, P[2] += frame[k].z;
    R[0] += refpts[k].x, R[1] += refpts[k].y, R[2] += refpts[k].z;
  }
  for (auto* m : {P, R})
    for (int a = 0; a < 3; ++a) m[a] /= static_cast<double>(n);
  double cov[9] = {}, x2 = 0, y2 = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const double x[3] = {frame[k].x - P[0], frame[k].y - P[1], frame[k].z - P[2]};
    const double y[3] = {refpts[k].x - R[0], refpts[k].y - R[1], refpts[k].z - R[2]};
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) cov[3 * a + b] += x[a] * y[b];
    x2 += x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
    y2 += y[0] * y[0] + y[1] * y[1] + y[2] * y[2];
  }
  // Mean-square deviation 1 A^2: each sum within 2e-5 n A^2 keeps the RMSD
  // within 1e-4.
  const double tol = 2e-5 * static_cast<double>(n);
  EXPECT_NEAR(rc->sum_x2[0], x2, tol);
  EXPECT_NEAR(rc->sum_y2[0], y2, tol);
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(rc->cov[0][k], cov[k], tol / 2) << "cov " << k;
  // The proper rotation is known here: the trace term is that of the rotation.
  const double rot[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
  double tr = 0, tr_want = 0;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) tr += rot[3 * a + b] * rc->cov[0][3 * a + b], tr_want += rot[3 * a + b] * cov[3 * a + b];
  const double msd = (rc->sum_x2[0] + rc->sum_y2[0] - 2 * tr) / n, msd_want = (x2 + y2 - 2 * tr_want) / n;
  EXPECT_NEAR(msd, msd_want, 2e-4 * msd_want);
  EXPECT_NEAR(msd_want, 1.0, 0.01);
}

// Without fitting, a frame's squared deviations are added as they stand: at
// a million atoms, 1 % moved 10 A and the rest 0.1 A, one float adding
// every atom drifts by a few 1e-3 in the RMSD. The per-block sums, added in
// double, hold 1e-4, with no float added atomically (the same on every run).
// Two frames: the second the reference itself.
TEST(GpuCovariance, RawRmsdHoldsAtAMillionAtoms) {
  Emu e;
  const std::size_t n = 1000000;
  const auto refpts = make_points(n, 47, 200.0f);
  const auto dirs = make_points(n, 53, 2.0f);
  std::vector<Float4> frames(refpts);
  frames.insert(frames.begin(), refpts.begin(), refpts.end());
  double ss = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const Float4& d = dirs[k];
    const double len = std::sqrt(double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z);
    const double step = (k % 100 == 0 ? 10.0 : 0.1) / (len > 0 ? len : 1.0);
    Float4& p = frames[k];
    p = Float4{static_cast<float>(p.x + step * d.x), static_cast<float>(p.y + step * d.y),
               static_cast<float>(p.z + step * d.z), 1.0f};
    const double dx = double(p.x) - refpts[k].x, dy = double(p.y) - refpts[k].y, dz = double(p.z) - refpts[k].z;
    ss += dx * dx + dy * dy + dz * dz;
  }
  std::vector<std::uint32_t> idx(n);
  std::iota(idx.begin(), idx.end(), 0u);
  auto sel = e.ctx.selection(idx, std::nullopt);
  auto ref = e.ctx.reference(refpts);
  ASSERT_TRUE(sel && ref);
  e.backend->launches.clear();
  auto raw = e.ctx.rmsd_raw(frames, n, 2, *sel, *ref);
  ASSERT_TRUE(raw) << raw.error().to_string();
  const double want = std::sqrt(ss / static_cast<double>(n));
  EXPECT_NEAR(want, 1.00494, 1e-4);
  EXPECT_NEAR((*raw)[0], want, 1e-4);
  EXPECT_EQ((*raw)[1], 0.0f);
  for (const auto& l : e.backend->launches) EXPECT_EQ(l.float_atomics, 0u) << l.name;
}

// Per-atom moments against a two-pass double reference, for atoms near the
// origin and 200 A from it (an ordinary place in a large box), where the
// squares of the positions are 10^5 times those of the fluctuations; over
// several slabs of frames and one.
TEST(GpuPerAtomSums, RmsfMomentsHoldFarFromTheOrigin) {
  const std::size_t n_frames = 100, n_atoms = 300;
  for (const float offset : {0.0f, 200.0f}) {
    for (const std::size_t memory : {std::size_t{0}, n_atoms * sizeof(Float4) * 40}) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << ", memory " << memory);
      Emu e([&](EmulatorBackend& b) {
        if (memory != 0) b.memory_capacity = memory;
      });
      auto coords = make_points(n_frames * n_atoms, 23, 1.5f);
      const auto sites = make_points(n_atoms, 29, 20.0f);
      for (std::size_t f = 0; f < n_frames; ++f)
        for (std::size_t a = 0; a < n_atoms; ++a) {
          Float4& p = coords[f * n_atoms + a];
          p.x += sites[a].x + offset, p.y += sites[a].y - offset, p.z += sites[a].z + 0.5f * offset;
        }
      std::vector<std::uint32_t> idx = iota(0, n_atoms);
      auto sel = e.ctx.selection(idx, std::nullopt);
      auto r = e.ctx.rmsf_accum(coords, n_atoms, n_frames, *sel);
      ASSERT_TRUE(r) << r.error().to_string();
      ASSERT_EQ(r->n_frames, n_frames);
      double worst = 0;
      for (std::size_t a = 0; a < n_atoms; ++a) {
        double m[3] = {}, m2 = 0, got = 0;
        for (std::size_t f = 0; f < n_frames; ++f) {
          const Float4& p = coords[f * n_atoms + a];
          m[0] += p.x, m[1] += p.y, m[2] += p.z;
        }
        for (double& v : m) v /= n_frames;
        for (std::size_t f = 0; f < n_frames; ++f) {
          const Float4& p = coords[f * n_atoms + a];
          m2 += (p.x - m[0]) * (p.x - m[0]) + (p.y - m[1]) * (p.y - m[1]) + (p.z - m[2]) * (p.z - m[2]);
        }
        for (int k = 0; k < 3; ++k) {
          got += r->m2[3 * a + k];
          EXPECT_NEAR(r->mean[3 * a + k], m[k], 1e-6);
        }
        worst = std::max(worst, std::abs(std::sqrt(got / n_frames) / std::sqrt(m2 / n_frames) - 1));
      }
      EXPECT_LT(worst, 1e-4);
    }
  }
}

TEST(GpuPerAtomSums, RmsfAndPerResidue) {
  Emu e;
  const std::size_t n_frames = 3, n_atoms = 10;
  const auto coords = make_points(n_frames * n_atoms, 21);
  const std::uint32_t idx[3] = {9, 0, 4};
  auto sel = e.ctx.selection(idx, std::nullopt);
  EXPECT_EQ(e.ctx.rmsf_accum(coords, n_atoms, n_frames, *e.ctx.selection({}, std::nullopt))->n_frames, 0u);
  auto mean = e.ctx.mean_structure_accum(coords, n_atoms, n_frames, *sel);
  ASSERT_TRUE(mean);
  for (std::size_t k = 0; k < 3; ++k) {
    double sx = 0, sz = 0;
    for (std::size_t f = 0; f < n_frames; ++f) sx += coords[f * n_atoms + idx[k]].x, sz += coords[f * n_atoms + idx[k]].z;
    expect_close(mean->sum_x[k], sx, 1e-5, "sum_x");
    expect_close(mean->sum_z[k], sz, 1e-5, "sum_z");
  }

  // Per-residue sums: identity rotation, zero centres -> plain squared deviations per group.
  const std::uint32_t offs[3] = {0, 2, 5};
  const std::uint32_t gidx[5] = {1, 3, 5, 7, 9};
  auto groups = e.ctx.groups(offs, gidx, 3);
  const auto refpts = make_points(n_atoms, 4);
  auto ref = e.ctx.reference(refpts);
  std::vector<float> rot, cx(3 * n_frames, 0.0f), cy(3 * n_frames, 0.0f);
  for (std::size_t f = 0; f < n_frames; ++f) rot.insert(rot.end(), {1, 0, 0, 0, 1, 0, 0, 0, 1});
  auto pr = e.ctx.rmsd_per_res_accum(coords, n_atoms, n_frames, *groups, *ref, rot, cx, cy);
  ASSERT_TRUE(pr) << pr.error().to_string();
  for (std::size_t f = 0; f < n_frames; ++f)
    for (int g = 0; g < 2; ++g) {
      double s = 0;
      for (std::uint32_t k = offs[g]; k < offs[g + 1]; ++k) {
        const Float4& p = coords[f * n_atoms + gidx[k]];
        const Float4& q = refpts[gidx[k]];
        s += std::pow(p.x - q.x, 2) + std::pow(p.y - q.y, 2) + std::pow(p.z - q.z, 2);
      }
      expect_close((*pr)[f * 2 + g], s, 1e-5, "per-residue");
    }
  EXPECT_EQ(e.ctx.rmsd_per_res_accum(coords, n_atoms, n_frames, *groups, *ref, cx, cx, cy).error().to_string(),
            "mismatch: rotation/centroid buffer mismatch");
  // Reversed offsets would make the device read past the indices: refused.
  const std::uint32_t reversed[3] = {0, 4, 2};
  auto bad = e.ctx.groups(reversed, gidx, 4);
  EXPECT_EQ(e.ctx.rmsd_per_res_accum(coords, n_atoms, n_frames, *bad, *ref, rot, cx, cy).error().to_string(),
            "mismatch: group offsets exceed index buffer");
}

TEST(GpuGroups, CentresKineticEnergiesDipoles) {
  Emu e;
  const std::size_t n_frames = 2, n_atoms = 6;
  const auto coords = make_points(n_frames * n_atoms, 33);
  const std::uint32_t offs[4] = {0, 3, 3, 6};  // group 1 is empty
  const std::uint32_t gidx[6] = {0, 1, 2, 3, 4, 5};
  auto groups = e.ctx.groups(offs, gidx, 3);
  const float masses[6] = {1, 2, 3, 4, 0.5f, 1.5f};
  auto d_masses = e.ctx.upload_f32(masses);
  auto com = e.ctx.group_com(coords, n_atoms, n_frames, *groups, *d_masses, 2.0f);
  auto ke = e.ctx.group_ke(coords, n_atoms, n_frames, *groups, *d_masses, 0.5f);
  auto dip = e.ctx.group_dipole(coords, n_atoms, n_frames, 3.0f, *groups, *d_masses);
  ASSERT_TRUE(com && ke && dip);
  ASSERT_EQ(com->size(), 6u);
  for (std::size_t f = 0; f < n_frames; ++f)
    for (int g = 0; g < 3; ++g) {
      double m = 0, sx = 0, k = 0;
      for (std::uint32_t a = offs[g]; a < offs[g + 1]; ++a) {
        const Float4& p = coords[f * n_atoms + gidx[a]];
        m += masses[a], sx += masses[a] * p.x;
        k += 0.5 * masses[a] * 0.25 * (double(p.x) * p.x + double(p.y) * p.y + double(p.z) * p.z);
      }
      const Float4& c = (*com)[f * 3 + g];
      EXPECT_EQ(c.w, 1.0f);
      expect_close(c.x, m == 0 ? 0.0 : sx / m * 2.0, 1e-5, "centre");
      expect_close((*ke)[f * 3 + g], k, 1e-5, "kinetic energy");
      expect_close((*dip)[f * 3 + g].x, 3.0 * sx, 1e-5, "dipole");
      EXPECT_EQ((*dip)[f * 3 + g].w, 0.0f);
    }
  // Masses that do not cover every indexed atom are refused.
  auto short_masses = e.ctx.upload_f32(std::span<const float>(masses, 4));
  EXPECT_EQ(e.ctx.group_com(coords, n_atoms, n_frames, *groups, *short_masses, 1.0f).error().to_string(),
            "mismatch: masses buffer shorter than the atoms indexed");
}

// A solvated protein: 30,000 waters beside one 5,000-atom group and one
// empty group. Blocks pack many waters (a team of four threads each), and
// the long group, added by its team of 256 in strides, still holds 1e-5.
TEST(GpuGroups, SmallGroupsShareBlocksBesideALongOne) {
  Emu e;
  const std::size_t waters = 30000, protein = 5000, n_atoms = 3 * waters + protein, n_frames = 2;
  auto coords = make_points(n_frames * n_atoms, 71);
  for (auto& p : coords) p = Float4{40.0f * p.x + 30.0f, 40.0f * p.y - 10.0f, 40.0f * p.z, 1.0f};
  std::vector<std::uint32_t> offs{0, static_cast<std::uint32_t>(protein), static_cast<std::uint32_t>(protein)};
  for (std::size_t w = 1; w <= waters; ++w) offs.push_back(static_cast<std::uint32_t>(protein + 3 * w));
  std::vector<std::uint32_t> idx(n_atoms);
  std::iota(idx.begin(), idx.end(), 0u);
  std::vector<float> masses(n_atoms);
  for (std::size_t i = 0; i < n_atoms; ++i) masses[i] = i < protein ? 12.0f + static_cast<float>(i % 3) : (i % 3 == 2 ? 16.0f : 1.0f);
  auto groups = e.ctx.groups(offs, idx, protein);
  auto d_masses = e.ctx.upload_f32(masses);
  ASSERT_TRUE(groups && d_masses);
  // The empty group and the waters in one run of teams of four, the protein after them.
  ASSERT_EQ(groups->runs.size(), 2u);
  EXPECT_EQ(groups->runs[0].team, 4u);
  EXPECT_EQ(groups->runs[0].count, waters + 1);
  EXPECT_EQ(groups->runs[1].team, 256u);
  auto com = e.ctx.group_com(coords, n_atoms, n_frames, *groups, *d_masses, 1.0f);
  ASSERT_TRUE(com);
  const std::size_t ng = offs.size() - 1;
  for (std::size_t f = 0; f < n_frames; ++f)
    for (std::size_t g = 0; g < ng; g += (g < 3 ? 1 : 997)) {
      double m = 0, sx = 0, sz = 0;
      for (std::uint32_t a = offs[g]; a < offs[g + 1]; ++a) {
        const Float4& p = coords[f * n_atoms + a];
        m += masses[a], sx += masses[a] * double(p.x), sz += masses[a] * double(p.z);
      }
      const Float4& c = (*com)[f * ng + g];
      expect_close(c.x, m == 0 ? 0.0 : sx / m, 1e-5, "centre x");
      expect_close(c.z, m == 0 ? 0.0 : sz / m, 1e-5, "centre z");
    }
  for (const auto& l : e.backend->launches)
    if (l.name == "group_com_accum") {
      EXPECT_EQ(l.block.x, 256u);
    }
}

// Per-residue squared deviations of 20,000 three-atom residues beside one
// 3,000-atom residue and an empty one, under a rotation and centres per
// frame: teams of four threads, 64 residues a block (not a 256-thread block
// per residue), the long residue in a launch of its own, and each sum within
// 1e-5 of the host's in double.
TEST(GpuGroups, PerResidueDeviationsPackSmallResiduesIntoBlocks) {
  Emu e;
  const std::size_t waters = 20000, protein = 3000, n_atoms = 3 * waters + protein, n_frames = 2;
  auto coords = make_points(n_frames * n_atoms, 72);
  for (auto& p : coords) p = Float4{30.0f * p.x + 20.0f, 30.0f * p.y - 10.0f, 30.0f * p.z, 1.0f};
  auto refpts = make_points(n_atoms, 73);
  for (auto& p : refpts) p = Float4{30.0f * p.x + 20.0f, 30.0f * p.y - 10.0f, 30.0f * p.z, 1.0f};
  std::vector<std::uint32_t> offs{0, static_cast<std::uint32_t>(protein), static_cast<std::uint32_t>(protein)};
  for (std::size_t w = 1; w <= waters; ++w) offs.push_back(static_cast<std::uint32_t>(protein + 3 * w));
  std::vector<std::uint32_t> idx(n_atoms);
  std::iota(idx.begin(), idx.end(), 0u);
  auto groups = e.ctx.groups(offs, idx, protein);
  auto ref = e.ctx.reference(refpts);
  ASSERT_TRUE(groups && ref);
  // Frame 0 unrotated, frame 1 turned 30 degrees about z; centres off the origin.
  const float c30 = std::cos(0.5235988f), s30 = std::sin(0.5235988f);
  const std::vector<float> rot{1, 0, 0, 0, 1, 0, 0, 0, 1, c30, -s30, 0, s30, c30, 0, 0, 0, 1};
  const std::vector<float> cx{20, -10, 0, 21, -9, 1}, cy{19, -11, 0.5f, 20, -10, 0};
  e.backend->launches.clear();
  auto pr = e.ctx.rmsd_per_res_accum(coords, n_atoms, n_frames, *groups, *ref, rot, cx, cy);
  ASSERT_TRUE(pr) << pr.error().to_string();
  const std::size_t ng = offs.size() - 1;
  for (std::size_t f = 0; f < n_frames; ++f)
    for (std::size_t g = 0; g < ng; g += (g < 3 ? 1 : 331)) {
      const float* m = &rot[9 * f];
      double sum = 0;
      for (std::uint32_t a = offs[g]; a < offs[g + 1]; ++a) {
        const Float4& p = coords[f * n_atoms + a];
        const double x[3] = {double(p.x) - cx[3 * f], double(p.y) - cx[3 * f + 1], double(p.z) - cx[3 * f + 2]};
        const double r[3] = {double(refpts[a].x) - cy[3 * f], double(refpts[a].y) - cy[3 * f + 1],
                             double(refpts[a].z) - cy[3 * f + 2]};
        for (int k = 0; k < 3; ++k) sum += std::pow(m[3 * k] * x[0] + m[3 * k + 1] * x[1] + m[3 * k + 2] * x[2] - r[k], 2);
      }
      expect_close((*pr)[f * ng + g], sum, 1e-5, "per-residue");
    }
  EXPECT_EQ((*pr)[ng + 1], 0.0f);  // the empty residue
  std::vector<unsigned> grids;
  for (const auto& l : e.backend->launches)
    if (l.name == "rmsd_per_res_accum") {
      EXPECT_EQ(l.block.x, 256u);
      EXPECT_EQ(l.grid.z, 1u);
      grids.push_back(l.grid.x);
    }
  EXPECT_EQ(grids, (std::vector<unsigned>{static_cast<unsigned>((ng - 1 + 63) / 64), 1u}));
}

// A membrane: 400 lipids of 134 atoms (12 % of the groups beyond 128 atoms),
// 100 residues of 20 atoms, 50 ions and 3,000 waters, in the order a file
// might hold them (each lipid followed by its waters). Each group gets the
// team that holds it: waters and ions four threads, residues 32, lipids 256,
// and not 256 for all. Centres and kinetic energies within 1e-5 of double
// sums, each in its caller's column.
TEST(GpuGroups, EachGroupGetsTheTeamThatHoldsIt) {
  Emu e;
  std::vector<std::size_t> lens;
  for (std::size_t k = 0; k < 400; ++k) {
    lens.push_back(134);
    for (std::size_t w = 0; w < 7 + (k % 2); ++w) lens.push_back(3);
  }
  for (std::size_t k = 0; k < 150; ++k) lens.push_back(k % 3 == 2 ? 1 : 20);
  std::vector<std::uint32_t> offs{0};
  for (std::size_t len : lens) offs.push_back(offs.back() + static_cast<std::uint32_t>(len));
  const std::size_t n_atoms = offs.back(), n_frames = 2, ng = lens.size();
  std::size_t by_team[3] = {};
  for (std::size_t len : lens) ++by_team[len > 128 ? 2 : len > 4 ? 1 : 0];
  ASSERT_EQ(by_team[2], 400u);
  ASSERT_GT(10 * by_team[2], ng);
  // Each group's atoms within 2 A of its site, the sites over a 60 A box.
  const auto sites = make_points(ng, 83, 60.0f);
  auto coords = make_points(n_frames * n_atoms, 81, 4.0f);
  for (std::size_t f = 0; f < n_frames; ++f)
    for (std::size_t g = 0; g < ng; ++g)
      for (std::uint32_t a = offs[g]; a < offs[g + 1]; ++a) {
        Float4& p = coords[f * n_atoms + a];
        p = Float4{p.x + sites[g].x + 30.0f, p.y + sites[g].y, p.z + sites[g].z, 1.0f};
      }
  std::vector<std::uint32_t> idx(n_atoms);
  std::iota(idx.begin(), idx.end(), 0u);
  std::vector<float> masses(n_atoms);
  for (std::size_t i = 0; i < n_atoms; ++i) masses[i] = 1.0f + static_cast<float>(i % 7);
  auto groups = e.ctx.groups(offs, idx, 134);
  auto d_masses = e.ctx.upload_f32(masses);
  ASSERT_TRUE(groups && d_masses);
  e.backend->launches.clear();
  auto com = e.ctx.group_com(coords, n_atoms, n_frames, *groups, *d_masses, 1.0f);
  auto ke = e.ctx.group_ke(coords, n_atoms, n_frames, *groups, *d_masses, 1.0f);
  ASSERT_TRUE(com && ke);
  for (std::size_t f = 0; f < n_frames; ++f)
    for (std::size_t g = 0; g < ng; ++g) {
      double m = 0, sx = 0, sy = 0, k2 = 0;
      for (std::uint32_t a = offs[g]; a < offs[g + 1]; ++a) {
        const Float4& p = coords[f * n_atoms + a];
        m += masses[a], sx += masses[a] * double(p.x), sy += masses[a] * double(p.y);
        k2 += 0.5 * masses[a] * (double(p.x) * p.x + double(p.y) * p.y + double(p.z) * p.z);
      }
      const Float4& c = (*com)[f * ng + g];
      expect_close(c.x, sx / m, 1e-5, "centre x");
      expect_close(c.y, sy / m, 1e-5, "centre y");
      expect_close((*ke)[f * ng + g], k2, 1e-5, "kinetic energy");
    }
  // Blocks of 256 threads: 64 small groups a block, 8 residues, one lipid.
  std::size_t blocks = 0, launches = 0;
  for (const auto& l : e.backend->launches)
    if (l.name == "group_com_accum") {
      ++launches;
      EXPECT_EQ(l.block.x, 256u);
      EXPECT_EQ(l.grid.y, n_frames);
      blocks += l.grid.x;
    }
  EXPECT_EQ(launches, 3u);
  EXPECT_EQ(blocks, (by_team[0] + 63) / 64 + (by_team[1] + 7) / 8 + by_team[2]);
}

TEST(GpuGroups, OrientationsAndCentreGeometry) {
  Emu e;
  // Plane anchors on the x axis, then a proper plane; vector anchors 9 apart in x.
  const Float4 coords[6] = {{0, 0, 0, 1}, {1, 0, 0, 1}, {2, 0, 0, 1}, {0, 0, 0, 1}, {0, 1, 0, 1}, {9, 0, 0, 1}};
  const std::uint32_t anchors[6] = {0, 1, 2, 3, 5, 4};
  auto a = e.ctx.anchors(anchors);
  auto plane = e.ctx.orientation_plane(coords, 6, 1, 1.0f, *a);
  ASSERT_TRUE(plane);
  EXPECT_EQ((*plane)[0].x, 0.0f);
  EXPECT_EQ((*plane)[0].z, 0.0f);
  // e1 = p3 - p5 = (-9,0,0), e2 = p3 - p4 = (0,-1,0): normal (0,0,9) -> (0,0,1).
  EXPECT_FLOAT_EQ((*plane)[1].z, 1.0f);
  const std::uint32_t vec_anchors[3] = {3, 5, 0};
  auto va = e.ctx.anchors(vec_anchors);
  const Float4 box10[1] = {{10, 10, 10, 0}}, nobox[1] = {{0, 0, 0, 0}};
  EXPECT_FLOAT_EQ((*e.ctx.orientation_vector_pbc(coords, 6, 1, 1.0f, *va, box10))[0].x, -1.0f);
  EXPECT_FLOAT_EQ((*e.ctx.orientation_vector_pbc(coords, 6, 1, 1.0f, *va, nobox))[0].x, 1.0f);
  EXPECT_EQ((*e.ctx.orientation_vector(coords, 6, 1, 0.0f, *va))[0].x, 0.0f);

  // Centre geometry: a right angle, a -90 degree dihedral, a wrapped distance.
  const Float4 ang[3] = {{1, 0, 0, 1}, {0, 0, 0, 1}, {0, 1, 0, 1}};
  EXPECT_FLOAT_EQ((*e.ctx.angle_from_coms(ang, 1, nobox, true))[0], 90.0f);
  // The same dihedral as MDAnalysis' calc_dihedrals gives for these points (-90).
  const Float4 dih[4] = {{1, 0, 0, 1}, {0, 0, 0, 1}, {0, 1, 0, 1}, {0, 1, 1, 1}};
  EXPECT_NEAR((*e.ctx.dihedral_from_coms(dih, 1, nobox, true, false))[0], -90.0f, 1e-4);
  EXPECT_NEAR((*e.ctx.dihedral_from_coms(dih, 1, nobox, true, true))[0], 270.0f, 1e-4);
  const Float4 two[4] = {{1, 0, 0, 1}, {9, 0, 0, 1}, {0, 0, 0, 1}, {0, 3, 4, 1}};
  const Float4 boxes2[2] = {box10[0], nobox[0]};
  auto d = e.ctx.distance_from_coms(two, 2, boxes2);
  EXPECT_FLOAT_EQ((*d)[0], 2.0f);
  EXPECT_FLOAT_EQ((*d)[1], 5.0f);
  EXPECT_FLOAT_EQ(*e.ctx.distance_from_coms_min(two, 2, boxes2), 2.0f);
  EXPECT_TRUE(std::isinf(*e.ctx.distance_from_coms_min({}, 0, {})));
  EXPECT_EQ(e.ctx.distance_from_coms(two, 2, box10).error().to_string(), "mismatch: box length buffer mismatch");
  EXPECT_EQ(e.ctx.distance_from_coms(two, 3, std::span<const Float4>(coords, 3)).error().to_string(),
            "mismatch: com buffer length mismatch");
}

TEST(GpuBlockReductions, ClosestAtomTieBreakAndMinimumDistance) {
  Emu e;
  // Positions 1 and 2 of the selection are equally near the point: the tree
  // reduction returns the atom at position 2.
  const Float4 coords[4] = {{5, 0, 0, 1}, {1, 0, 0, 1}, {-1, 0, 0, 1}, {3, 0, 0, 1}};
  const std::uint32_t idx[4] = {0, 1, 2, 3};
  auto sel = e.ctx.selection(idx, std::nullopt);
  const Float4 nobox[1] = {{0, 0, 0, 0}};
  auto ca = e.ctx.closest_atom(coords, 4, 1, *sel, {0, 0, 0}, nobox);
  ASSERT_TRUE(ca) << ca.error().to_string();
  EXPECT_EQ((*ca)[0], 2.0f);
  EXPECT_EQ(e.backend->launches.back().shared, 2048u);
  EXPECT_EQ(*e.ctx.closest_atom(coords, 4, 1, *e.ctx.selection({}, std::nullopt), {0, 0, 0}, nobox),
            std::vector<float>{-1.0f});

  // More than 256 atoms and several frames, against a brute-force minimum.
  const std::size_t n_frames = 2, n_atoms = 600;
  const auto pts = make_points(n_frames * n_atoms, 77, 30.0f);
  const auto ia = iota(0, 300), ib = iota(300, 600);
  auto sa = e.ctx.selection(ia, std::nullopt), sb = e.ctx.selection(ib, std::nullopt);
  const Float4 boxes[2] = {{12, 12, 12, 0}, {0, 0, 0, 0}};
  auto md = e.ctx.mindist_pairs(pts, n_atoms, n_frames, *sa, *sb, boxes);
  auto hd = e.ctx.hausdorff_pairs(pts, n_atoms, n_frames, *sa, *sb, boxes);
  ASSERT_TRUE(md && hd);
  for (std::size_t f = 0; f < n_frames; ++f) {
    double best = 1e30;
    std::vector<double> min_a(ia.size(), 1e30), min_b(ib.size(), 1e30);
    for (std::size_t a = 0; a < ia.size(); ++a)
      for (std::size_t b = 0; b < ib.size(); ++b) {
        double d = dist(pts[f * n_atoms + ia[a]], pts[f * n_atoms + ib[b]], boxes[f]);
        best = std::min(best, d);
        min_a[a] = std::min(min_a[a], d);
        min_b[b] = std::min(min_b[b], d);
      }
    expect_close((*md)[f], best, 1e-5, "mindist");
    double h = std::max(*std::max_element(min_a.begin(), min_a.end()), *std::max_element(min_b.begin(), min_b.end()));
    expect_close((*hd)[f], h, 1e-5, "hausdorff");
  }
  // The triclinic form with a cubic cell agrees with the orthorhombic one.
  const Float4 cell[6] = {{12, 0, 0, 0}, {0, 12, 0, 0}, {0, 0, 12, 0}, {12, 0, 0, 0}, {0, 12, 0, 0}, {0, 0, 12, 0}};
  const float r = 1.0f / 12.0f;
  const Float4 inv[6] = {{r, 0, 0, 0}, {0, r, 0, 0}, {0, 0, r, 0}, {r, 0, 0, 0}, {0, r, 0, 0}, {0, 0, r, 0}};
  auto ht = e.ctx.hausdorff_pairs_triclinic(std::span<const Float4>(pts.data(), n_atoms), n_atoms, 1, *sa, *sb, std::span<const Float4>(cell, 3),
                                            std::span<const Float4>(inv, 3));
  ASSERT_TRUE(ht);
  expect_close((*ht)[0], (*hd)[0], 1e-5, "triclinic hausdorff");
  EXPECT_EQ(e.ctx.hausdorff_pairs_triclinic(std::span<const Float4>(pts.data(), n_atoms), n_atoms, 1, *sa, *sb, std::span<const Float4>(cell, 3),
                                            std::span<const Float4>(inv, 0))
                .error()
                .to_string(),
            "mismatch: cell matrix buffer mismatch");
}

TEST(GpuNeighbors, CountsPairDistancesReferencesPoints) {
  Emu e;
  const std::size_t n_frames = 2, n_atoms = 50;
  const auto pts = make_points(n_frames * n_atoms, 101);
  const auto ia = iota(0, 20), ib = iota(20, 50);
  auto sa = e.ctx.selection(ia, std::nullopt), sb = e.ctx.selection(ib, std::nullopt);
  const Float4 boxes[2] = {{15, 15, 15, 0}, {0, 0, 0, 0}};
  const float cutoff = 4.0f;
  auto counts = e.ctx.search_neighbors(pts, n_atoms, n_frames, cutoff, *sa, *sb, boxes);
  auto pd = e.ctx.pairwise_distance(pts, n_atoms, n_frames, *sa, *sb, boxes);
  ASSERT_TRUE(counts && pd);
  ASSERT_EQ(pd->size(), n_frames * ia.size() * ib.size());
  for (std::size_t f = 0; f < n_frames; ++f) {
    std::uint32_t near = 0;
    for (std::size_t b = 0; b < ib.size(); ++b) {
      double best = 1e30;
      for (std::size_t a = 0; a < ia.size(); ++a) {
        double d = dist(pts[f * n_atoms + ia[a]], pts[f * n_atoms + ib[b]], boxes[f]);
        best = std::min(best, d);
        expect_close((*pd)[f * ia.size() * ib.size() + a * ib.size() + b], d, 1e-5, "pair distance");
      }
      if (best <= cutoff) ++near;
    }
    EXPECT_EQ((*counts)[f], near);
  }
  auto ref = e.ctx.reference(std::span<const Float4>(pts.data(), ia.size()));
  auto dr = e.ctx.distance_to_reference(pts, n_atoms, n_frames, *sa, *ref, boxes);
  ASSERT_TRUE(dr);
  for (std::size_t k = 0; k < ia.size(); ++k)
    expect_close((*dr)[n_atoms > 0 ? ia.size() + k : 0], dist(pts[k], pts[n_atoms + ia[k]], boxes[1]), 1e-5,
                 "distance to reference");
  // Minimum distance to points, unimaged.
  const Float4 points[2] = {{0, 0, 0, 0}, {1, 1, 1, 0}};
  const Float4 cell[6] = {};
  auto mp = e.ctx.min_distance_points(pts, n_atoms, n_frames, *sa, points, cell, cell, false);
  ASSERT_TRUE(mp);
  for (std::size_t f = 0; f < n_frames; ++f) {
    double best = 1e30;
    for (auto a : ia) best = std::min(best, dist(pts[f * n_atoms + a], points[f], Float4{0, 0, 0, 0}));
    expect_close((*mp)[f], best, 1e-5, "min distance to point");
  }
  EXPECT_EQ(e.ctx.min_distance_points(pts, n_atoms, 2, *sa, std::span<const Float4>(points, 1), cell, cell, false)
                .error()
                .to_string(),
            "mismatch: points length buffer mismatch");
  EXPECT_EQ(*e.ctx.search_neighbors(pts, n_atoms, n_frames, cutoff, *e.ctx.selection({}, std::nullopt), *sb, boxes),
            std::vector<std::uint32_t>(2, 0u));
}

// Values from peer tools for the same seven points: MDAnalysis'
// lib.distances.distance_array (with and without an orthorhombic box) and
// SciPy's directed_hausdorff (symmetric maximum) for the unboxed case.
TEST(GpuPeerCrossCheck, MinimumAndHausdorffAgreeWithMDAnalysisAndSciPy) {
  Emu e;
  const Float4 pts[7] = {{0, 0, 0, 1},  {1, 2, 3, 1}, {4, 0.5f, -1, 1}, {2, 2, 2, 1},
                         {-1, 0, 1, 1}, {3, 3, 0, 1}, {0, -2, 1, 1}};
  const std::uint32_t a[3] = {0, 1, 2}, b[4] = {3, 4, 5, 6};
  auto sa = e.ctx.selection(a, std::nullopt), sb = e.ctx.selection(b, std::nullopt);
  const Float4 nobox[1] = {{0, 0, 0, 0}}, box[1] = {{3.5f, 4, 5, 0}};
  EXPECT_NEAR((*e.ctx.hausdorff_pairs(pts, 7, 1, *sa, *sb, nobox))[0], 2.8722813232690143, 1e-5);
  EXPECT_NEAR((*e.ctx.mindist_pairs(pts, 7, 1, *sa, *sb, nobox))[0], 1.4142135623730951, 1e-6);
  EXPECT_NEAR((*e.ctx.hausdorff_pairs(pts, 7, 1, *sa, *sb, box))[0], 2.2360679841637916, 1e-5);
  EXPECT_NEAR((*e.ctx.mindist_pairs(pts, 7, 1, *sa, *sb, box))[0], 1.1180339287738845, 1e-6);
}

namespace {

// The nearest image of b - a in a cell (rows a, b, c), in double: every
// image that can be nearer than the rounded one.
double nearest_distance(const Float4& a, const Float4& b, const double (&h)[9]) {
  const double d[3] = {double(b.x) - a.x, double(b.y) - a.y, double(b.z) - a.z};
  return zodi_core::testing::every_image(d, h);
}

// The same by rounding fractional coordinates alone.
double rounded_distance(const Float4& a, const Float4& b, const double (&h)[9], const double (&inv)[9]) {
  const double d[3] = {double(b.x) - a.x, double(b.y) - a.y, double(b.z) - a.z};
  double s[3], e[3];
  for (int j = 0; j < 3; ++j) {
    s[j] = d[0] * inv[j] + d[1] * inv[3 + j] + d[2] * inv[6 + j];
    s[j] -= std::round(s[j]);
  }
  for (int j = 0; j < 3; ++j) e[j] = s[0] * h[j] + s[1] * h[3 + j] + s[2] * h[6 + j];
  return std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
}

void invert(const double (&m)[9], double (&out)[9]) {
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  out[0] = (m[4] * m[8] - m[5] * m[7]) / det;
  out[1] = (m[2] * m[7] - m[1] * m[8]) / det;
  out[2] = (m[1] * m[5] - m[2] * m[4]) / det;
  out[3] = (m[5] * m[6] - m[3] * m[8]) / det;
  out[4] = (m[0] * m[8] - m[2] * m[6]) / det;
  out[5] = (m[2] * m[3] - m[0] * m[5]) / det;
  out[6] = (m[3] * m[7] - m[4] * m[6]) / det;
  out[7] = (m[1] * m[6] - m[0] * m[7]) / det;
  out[8] = (m[0] * m[4] - m[1] * m[3]) / det;
}

}  // namespace

// In a rhombic dodecahedron and a truncated octahedron, a cluster of atoms
// against atoms spread over the cell and beyond it: distances past half the
// cell's plane spacing, where rounding fractional coordinates often picks
// an image far from the nearest. The triclinic Hausdorff kernels and the
// imaged minimum distance to points take the nearest image; the two atoms
// of a dodecahedron 14.2328 A apart (MDAnalysis calc_bonds) too.
TEST(GpuBlockReductions, TriclinicKernelsTakeTheNearestImage) {
  Emu e;
  const double r2 = std::sqrt(2.0), r6 = std::sqrt(6.0);
  const double cells[2][9] = {{30, 0, 0, 0, 30, 0, 15, 15, 15 * r2},
                              {30, 0, 0, 10, 20 * r2, 0, -10, 10 * r2, 10 * r6}};
  const std::size_t n_frames = 2, n_atoms = 450, n_points = 40;
  std::vector<Float4> pts(n_frames * n_atoms), points(n_frames * n_points);
  std::vector<Float4> cell(3 * n_frames), inv(3 * n_frames);
  double h[2][9], hi[2][9];
  zodi_gpu::testing::UnitDraw draw{17};
  for (std::size_t f = 0; f < n_frames; ++f) {
    for (int k = 0; k < 9; ++k) h[f][k] = static_cast<float>(cells[f][k]);  // as the device holds it
    invert(h[f], hi[f]);
    for (int r = 0; r < 3; ++r) {
      cell[3 * f + r] = Float4{float(h[f][3 * r]), float(h[f][3 * r + 1]), float(h[f][3 * r + 2]), 0};
      inv[3 * f + r] = Float4{float(hi[f][3 * r]), float(hi[f][3 * r + 1]), float(hi[f][3 * r + 2]), 0};
    }
    auto place = [&](double spread, double from) {
      double s[3];
      for (double& v : s) v = from + spread * (draw.next() + 0.5);
      return Float4{float(s[0] * h[f][0] + s[1] * h[f][3] + s[2] * h[f][6]),
                    float(s[0] * h[f][1] + s[1] * h[f][4] + s[2] * h[f][7]),
                    float(s[0] * h[f][2] + s[1] * h[f][5] + s[2] * h[f][8]), 1.0f};
    };
    // Atoms 0-149: a cluster; 150-449 and the points: over the cell and past it.
    for (std::size_t i = 0; i < n_atoms; ++i) pts[f * n_atoms + i] = i < 150 ? place(0.08, 0.1) : place(1.4, -0.2);
    for (std::size_t i = 0; i < n_points; ++i) points[f * n_points + i] = place(1.4, -0.2);
  }
  const auto ia = iota(0, 150), ib = iota(150, 450);
  auto sa = e.ctx.selection(ia, std::nullopt), sb = e.ctx.selection(ib, std::nullopt);
  auto hd = e.ctx.hausdorff_pairs_triclinic(pts, n_atoms, n_frames, *sa, *sb, cell, inv);
  auto mp = e.ctx.min_distance_points(pts, n_atoms, n_frames, *sa, points, cell, inv, true);
  ASSERT_TRUE(hd && mp);
  for (std::size_t f = 0; f < n_frames; ++f) {
    SCOPED_TRACE(f == 0 ? "dodecahedron" : "truncated octahedron");
    auto at = [&](std::uint32_t i) { return pts[f * n_atoms + i]; };
    std::vector<double> min_a(ia.size(), 1e30), min_b(ib.size(), 1e30);
    double rounded_h = 0.0;
    std::vector<double> rounded_b(ib.size(), 1e30);
    for (std::size_t a = 0; a < ia.size(); ++a)
      for (std::size_t b = 0; b < ib.size(); ++b) {
        const double d = nearest_distance(at(ia[a]), at(ib[b]), h[f]);
        min_a[a] = std::min(min_a[a], d);
        min_b[b] = std::min(min_b[b], d);
        rounded_b[b] = std::min(rounded_b[b], rounded_distance(at(ia[a]), at(ib[b]), h[f], hi[f]));
      }
    for (const double v : rounded_b) rounded_h = std::max(rounded_h, v);
    const double want = std::max(*std::max_element(min_a.begin(), min_a.end()),
                                 *std::max_element(min_b.begin(), min_b.end()));
    expect_close((*hd)[f], want, 1e-5, "triclinic hausdorff");
    EXPECT_GT(rounded_h, want + 1.0);  // rounding alone is far off here
    std::size_t rounded_wrong = 0;
    for (std::size_t p = 0; p < n_points; ++p) {
      double best = 1e30, rounded = 1e30;
      for (const auto a : ia) {
        best = std::min(best, nearest_distance(at(a), points[f * n_points + p], h[f]));
        rounded = std::min(rounded, rounded_distance(at(a), points[f * n_points + p], h[f], hi[f]));
      }
      expect_close((*mp)[f * n_points + p], best, 1e-5, "minimum distance to a point");
      rounded_wrong += rounded > best + 0.1;
    }
    EXPECT_GT(rounded_wrong, 0u);
  }
  // Two atoms, one frame of the dodecahedron: 14.2328 A either way round.
  const Float4 two[2] = {{0, 0, 0, 1}, {22.09f, 21.23f, 10.56f, 1}};
  const std::uint32_t first[1] = {0}, second[1] = {1};
  auto s0 = e.ctx.selection(first, std::nullopt), s1 = e.ctx.selection(second, std::nullopt);
  const auto c3 = std::span<const Float4>(cell.data(), 3), i3 = std::span<const Float4>(inv.data(), 3);
  EXPECT_NEAR((*e.ctx.hausdorff_pairs_triclinic(two, 2, 1, *s0, *s1, c3, i3))[0], 14.23276961, 1e-4);
  EXPECT_NEAR((*e.ctx.min_distance_points(two, 2, 1, *s0, std::span<const Float4>(two + 1, 1), c3, i3, true))[0],
              14.23276961, 1e-4);
}

// Reduced cells far from cubic, where the nearest image can lie many cell
// vectors from the rounded one, one a frame: the long cell a = (180, 0,
// 0), b = (56.7, 703.2, 0), c = (87.6, -59.1, 56.4) and cells of random
// shape in the reduced form (diagonals in ratios from 0.1 to 10). The
// triclinic Hausdorff kernels and the imaged minimum distance to points
// against every image that can be nearer; the long cell's two atoms
// 241.455 A apart (248.548 A three cell vectors out) either way round.
TEST(GpuBlockReductions, TriclinicKernelsInLongAndSkewedReducedCells) {
  Emu e;
  constexpr std::size_t n_frames = 7, n_atoms = 150, n_points = 30;
  std::vector<std::array<double, 9>> cells = {{180, 0, 0, 56.7, 703.2, 0, 87.6, -59.1, 56.4}};
  zodi_gpu::testing::UnitDraw draw{58};
  while (cells.size() < n_frames) {
    const double ax = 30.0, by = ax * std::exp(std::log(10.0) * 2.0 * draw.next());
    const double cz = ax * std::exp(std::log(10.0) * 2.0 * draw.next());
    cells.push_back({ax, 0, 0, draw.next() * ax, by, 0, draw.next() * ax, draw.next() * by, cz});
  }
  std::vector<Float4> pts(n_frames * n_atoms), points(n_frames * n_points);
  std::vector<Float4> cell(3 * n_frames), inv(3 * n_frames);
  std::vector<std::array<double, 9>> h(n_frames);
  for (std::size_t f = 0; f < n_frames; ++f) {
    double hf[9], hi[9];
    for (int k = 0; k < 9; ++k) hf[k] = h[f][k] = static_cast<float>(cells[f][k]);  // as the device holds it
    invert(hf, hi);
    for (int r = 0; r < 3; ++r) {
      cell[3 * f + r] = Float4{float(hf[3 * r]), float(hf[3 * r + 1]), float(hf[3 * r + 2]), 0};
      inv[3 * f + r] = Float4{float(hi[3 * r]), float(hi[3 * r + 1]), float(hi[3 * r + 2]), 0};
    }
    auto place = [&](double spread, double from) {
      double s[3];
      for (double& v : s) v = from + spread * (draw.next() + 0.5);
      return Float4{float(s[0] * hf[0] + s[1] * hf[3] + s[2] * hf[6]), float(s[0] * hf[1] + s[1] * hf[4] + s[2] * hf[7]),
                    float(s[0] * hf[2] + s[1] * hf[5] + s[2] * hf[8]), 1.0f};
    };
    // Atoms 0-49: a cluster; 50-149 and the points: over the cell and past it.
    for (std::size_t i = 0; i < n_atoms; ++i) pts[f * n_atoms + i] = i < 50 ? place(0.08, 0.1) : place(2.0, -0.5);
    for (std::size_t i = 0; i < n_points; ++i) points[f * n_points + i] = place(2.0, -0.5);
  }
  const auto ia = iota(0, 50), ib = iota(50, 150);
  auto sa = e.ctx.selection(ia, std::nullopt), sb = e.ctx.selection(ib, std::nullopt);
  auto hd = e.ctx.hausdorff_pairs_triclinic(pts, n_atoms, n_frames, *sa, *sb, cell, inv);
  auto mp = e.ctx.min_distance_points(pts, n_atoms, n_frames, *sa, points, cell, inv, true);
  ASSERT_TRUE(hd && mp);
  for (std::size_t f = 0; f < n_frames; ++f) {
    SCOPED_TRACE(f);
    double hf[9];
    for (int k = 0; k < 9; ++k) hf[k] = h[f][k];
    auto at = [&](std::uint32_t i) { return pts[f * n_atoms + i]; };
    std::vector<double> min_a(ia.size(), 1e30), min_b(ib.size(), 1e30);
    for (std::size_t a = 0; a < ia.size(); ++a)
      for (std::size_t b = 0; b < ib.size(); ++b) {
        const double d = nearest_distance(at(ia[a]), at(ib[b]), hf);
        min_a[a] = std::min(min_a[a], d);
        min_b[b] = std::min(min_b[b], d);
      }
    const double want = std::max(*std::max_element(min_a.begin(), min_a.end()),
                                 *std::max_element(min_b.begin(), min_b.end()));
    expect_close((*hd)[f], want, 1e-5, "triclinic hausdorff");
    for (std::size_t p = 0; p < n_points; ++p) {
      double best = 1e30;
      for (const auto a : ia) best = std::min(best, nearest_distance(at(a), points[f * n_points + p], hf));
      expect_close((*mp)[f * n_points + p], best, 1e-5, "minimum distance to a point");
    }
  }
  const Float4 two[2] = {{0, 0, 0, 1}, {-118.135f, -394.177f, 32.029f, 1}};
  const std::uint32_t first[1] = {0}, second[1] = {1};
  auto s0 = e.ctx.selection(first, std::nullopt), s1 = e.ctx.selection(second, std::nullopt);
  const auto c3 = std::span<const Float4>(cell.data(), 3), i3 = std::span<const Float4>(inv.data(), 3);
  EXPECT_NEAR((*e.ctx.hausdorff_pairs_triclinic(two, 2, 1, *s0, *s1, c3, i3))[0], 241.455, 2e-3);
  EXPECT_NEAR((*e.ctx.hausdorff_pairs_triclinic(two, 2, 1, *s1, *s0, c3, i3))[0], 241.455, 2e-3);
  EXPECT_NEAR((*e.ctx.min_distance_points(two, 2, 1, *s0, std::span<const Float4>(two + 1, 1), c3, i3, true))[0],
              241.455, 2e-3);
  // The hydrogen-bond counts take the same image: a donor and an acceptor
  // 241.455 A apart bond within 245 A (and not within 240 A), with or
  // without a hydrogen (1 A off the donor, any angle let through).
  const Float4 three[3] = {two[0], two[1], {1, 0, 0, 1}};
  const std::uint32_t third[1] = {2};
  auto s2 = e.ctx.selection(third, std::nullopt);
  std::array<Float4, 3> tri{cell[0], cell[1], cell[2]};
  for (Float4& row : tri) row.w = 2.0f;  // a triclinic cell
  for (const float reach : {245.0f, 240.0f}) {
    SCOPED_TRACE(reach);
    const std::uint32_t want = reach > 241.455f ? 1u : 0u;
    EXPECT_EQ((*e.ctx.hbond_counts(three, 3, 1, tri, i3, reach * reach, *s0, *s1))[0], want);
    EXPECT_EQ((*e.ctx.hbond_counts_angle(three, 3, 1, tri, i3, reach * reach, 2.0f, *s0, *s2, *s1))[0], want);
  }
}
