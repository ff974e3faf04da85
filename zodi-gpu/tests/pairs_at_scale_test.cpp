// Pair operations on the emulator at liquid density and up to 1e5 atoms,
// against brute-force references in the kernels' own single-precision
// arithmetic: the cell filing must neither drop nor repeat a pair (imaged
// boxes, positions outside the box or far from the origin, boxes too short
// for three cells, open grids), the block histograms must add up, and a
// frame spread over many blocks must keep its least distance.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/src/cuda/context.hpp"
#include "zodi-gpu/src/cuda/host_cells.hpp"
#include "zodi-gpu/tests/support/emulated_gpu.hpp"
#include "zodi-gpu/tests/support/emulator_backend.hpp"
#include "zodi-core/src/pbc_utils.hpp"

using namespace zodi_gpu::cuda;
using zodi_gpu::testing::EmulatedGpu;

namespace {

// n positions uniform in a cube of edge `edge` whose low corner is `lo`.
std::vector<Float4> cube(std::size_t n, float edge, float lo, std::uint32_t seed) {
  auto p = zodi_gpu::testing::random_positions(n, seed, edge);
  for (auto& q : p) q = Float4{q.x + 0.5f * edge + lo, q.y + 0.5f * edge + lo, q.z + 0.5f * edge + lo, 1.0f};
  return p;
}

std::vector<std::uint32_t> first(std::size_t n) {
  std::vector<std::uint32_t> v(n);
  std::iota(v.begin(), v.end(), 0u);
  return v;
}

// Moves atoms first .. first + n - 1 far out: together by the same shift,
// keeping their places relative to each other (clump), or each 1e4 A out
// in its own direction.
void send_clump(std::vector<Float4>& p, std::size_t first, std::size_t n) {
  for (std::size_t i = first; i < first + n; ++i) p[i] = Float4{p[i].x - 7e3f, p[i].y + 6e3f, p[i].z + 4e3f, 1.0f};
}
void send_apart(std::vector<Float4>& p, std::size_t first, std::size_t n) {
  zodi_gpu::testing::UnitDraw draw{5u};
  for (std::size_t i = first; i < first + n; ++i) {
    float d[3] = {draw.next(), draw.next(), draw.next()};
    const float l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) + 1e-6f;
    p[i] = Float4{p[i].x + 1e4f * d[0] / l, p[i].y + 1e4f * d[1] / l, p[i].z + 1e4f * d[2] / l, 1.0f};
  }
}

float wrap(float d, float l) { return l > 0.0f ? d - std::round(d / l) * l : d; }

// Moves atoms first .. first + n - 1 far out, in six rows of atoms 2 A
// apart, one row along each axis each way, 1e5 A from `lo`.
void send_far(std::vector<Float4>& p, std::size_t first, std::size_t n, float lo) {
  for (std::size_t k = 0; k < n; ++k) {
    float v[3] = {lo + 10.0f, lo + 10.0f, lo + 10.0f};
    v[k % 3] = ((k / 3) % 2 != 0 ? -1e5f : 1e5f) + 2.0f * static_cast<float>(k / 6);
    p[first + k] = Float4{v[0], v[1], v[2], 1.0f};
  }
}

// Every pair of one frame, as the kernel measures it.
void rdf_reference(const Float4* pos, const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                   float r_max, std::size_t bins, const float* box, bool same, std::vector<std::uint64_t>& counts) {
  const float bw = r_max / static_cast<float>(bins);
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < b.size(); ++j) {
      if (same && i == j) continue;
      const Float4 p = pos[a[i]], q = pos[b[j]];
      float dx = q.x - p.x, dy = q.y - p.y, dz = q.z - p.z;
      if (box != nullptr) {
        dx -= std::round(dx / box[0]) * box[0];
        dy -= std::round(dy / box[1]) * box[1];
        dz -= std::round(dz / box[2]) * box[2];
      }
      const float r = std::sqrt(dx * dx + dy * dy + dz * dz);
      if (r < r_max) {
        const auto bin = static_cast<std::size_t>(r / bw);
        if (bin < bins) ++counts[bin];
      }
    }
}

// A cutoff near 3.5 A in the widest gap between the pair distances `dist`
// (those under 3.7 A; sorted here) above 3.3 A, so that no pair lies within
// rounding of it, and how many pairs it takes in.
struct CutoffInGap {
  double cutoff = 3.5, gap = 0.0;
  std::uint32_t within = 0;
};
CutoffInGap cutoff_in_gap(std::vector<double>& dist) {
  std::sort(dist.begin(), dist.end());
  CutoffInGap out;
  for (std::size_t k = 1; k < dist.size(); ++k)
    if (dist[k - 1] > 3.3 && dist[k] - dist[k - 1] > out.gap) {
      out.gap = dist[k] - dist[k - 1];
      out.cutoff = 0.5 * (dist[k] + dist[k - 1]);
    }
  out.within = static_cast<std::uint32_t>(std::upper_bound(dist.begin(), dist.end(), out.cutoff) - dist.begin());
  return out;
}

// Hydrogen bonds of one frame on the emulator, donors d_idx against
// acceptors a_idx within `cutoff`, through the cell with rows `rows` (its
// first row's w `kind`) and inverse `inv`.
zodi_core::ZResult<std::vector<std::uint32_t>> device_hbonds(std::span<const Float4> pos,
                                                             const std::array<double, 9>& rows, float kind,
                                                             const std::array<double, 9>& inv, double cutoff,
                                                             const std::vector<std::uint32_t>& d_idx,
                                                             const std::vector<std::uint32_t>& a_idx) {
  Float4 cell[3], inv_rows[3];
  for (int r = 0; r < 3; ++r) {
    cell[r] = Float4{float(rows[3 * r]), float(rows[3 * r + 1]), float(rows[3 * r + 2]), r == 0 ? kind : 0.0f};
    inv_rows[r] = Float4{float(inv[3 * r]), float(inv[3 * r + 1]), float(inv[3 * r + 2]), 0.0f};
  }
  EmulatedGpu e;
  auto donors = e.ctx.selection(d_idx, std::nullopt);
  auto acceptors = e.ctx.selection(a_idx, std::nullopt);
  if (!donors) return zodi_core::Err(donors.error());
  if (!acceptors) return zodi_core::Err(acceptors.error());
  return e.ctx.hbond_counts(pos, pos.size(), 1, cell, inv_rows, static_cast<float>(cutoff * cutoff), *donors,
                            *acceptors);
}

}  // namespace

TEST(GpuPairsAtScale, RdfCountsEveryPairOnceThroughTheCells) {
  struct Case {
    const char* what;
    std::size_t atoms, n_a;
    float edge, lo, r_max;
    std::size_t bins, frames;
    bool pbc;
    unsigned grid = 0;  // blocks a launch along each grid axis (0: CUDA's)
    std::size_t far = 0;  // atoms from 100 on sent far out
    void (*send)(std::vector<Float4>&, std::size_t, std::size_t) = nullptr;  // how (send_far unless told)
  };
  // Liquid density: 0.033 atoms per cubic Angstrom (water oxygens).
  const Case cases[] = {
      {"one selection, imaged, positions outside the box", 6000, 6000, 56.5f, -28.0f, 10.0f, 100, 2, true},
      {"far from the origin", 6000, 6000, 56.5f, 1000.0f, 10.0f, 100, 1, true},
      {"open grid, two selections", 6000, 500, 56.5f, -10.0f, 10.0f, 100, 2, false},
      {"open grid, a few atoms far out", 6000, 500, 56.5f, -10.0f, 10.0f, 100, 2, false, 0, 24},
      {"open grid, a fifth of the atoms far out together", 6000, 500, 56.5f, -10.0f, 10.0f, 100, 2, false, 0, 1200,
       send_clump},
      {"open grid, a fifth of the atoms far out each its own way", 6000, 500, 56.5f, -10.0f, 10.0f, 100, 2, false, 0,
       1200, send_apart},
      {"box too short for three cells", 500, 500, 25.0f, 0.0f, 10.0f, 50, 2, true},
      {"more bins than shared memory holds", 3000, 3000, 45.0f, 0.0f, 10.0f, 20000, 1, true},
      {"1e5 atoms, 400 against all", 100000, 400, 144.6f, 0.0f, 8.0f, 80, 1, true},
      {"on a grid of three blocks a launch", 3000, 3000, 45.0f, 0.0f, 10.0f, 100, 4, true, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EmulatedGpu e([&](zodi_gpu::testing::EmulatorBackend& b) {
      if (k.grid != 0) b.grid_limit_x = b.grid_limit_y = b.grid_limit_z = k.grid;
    });
    std::vector<Float4> coords;
    std::vector<float> box;
    for (std::size_t f = 0; f < k.frames; ++f) {
      const float edge = k.edge * (1.0f + 0.02f * static_cast<float>(f));
      auto p = cube(k.atoms, edge, k.lo, 7u + static_cast<std::uint32_t>(f));
      if (k.send != nullptr) k.send(p, 100, k.far);
      else send_far(p, 100, k.far, k.lo);
      coords.insert(coords.end(), p.begin(), p.end());
      box.insert(box.end(), {edge, edge, edge});
    }
    const auto idx_a = first(k.n_a), idx_b = first(k.atoms);
    const bool same = k.n_a == k.atoms;
    std::vector<std::uint64_t> want(k.bins, 0);
    for (std::size_t f = 0; f < k.frames; ++f)
      rdf_reference(coords.data() + f * k.atoms, idx_a, idx_b, k.r_max, k.bins, k.pbc ? &box[3 * f] : nullptr,
                    same, want);
    auto sa = e.ctx.selection(idx_a, std::nullopt);
    auto sb = e.ctx.selection(idx_b, std::nullopt);
    auto counts = e.ctx.alloc_counts(k.bins);
    ASSERT_TRUE(sa && sb && counts);
    ASSERT_TRUE(e.ctx.reset_counts(*counts));
    std::optional<std::span<const float>> lengths;
    if (k.pbc) lengths = std::span<const float>(box);
    auto st = e.ctx.rdf_accum(coords, k.atoms, k.frames, k.r_max, *sa, *sb, k.bins, k.pbc, lengths, same, *counts);
    ASSERT_TRUE(st) << st.error().to_string();
    EXPECT_EQ(*e.ctx.read_counts(*counts), want);
    EXPECT_GT(std::accumulate(want.begin(), want.end(), std::uint64_t{0}), 0u);
  }
}

// Atoms far from the rest do not stretch an open grid until its cells hold
// nearly everything: the grid spans the bulk, as the neighbour search on the
// host takes it, and no cell holds many more atoms than the density puts in
// one, whether the atoms far out are few, spread or together in a clump.
// Atoms that are not numbers are filed in no cell.
TEST(GpuPairsAtScale, AtomsFarOutLeaveTheOpenGridFine) {
  const std::size_t atoms = 6000;
  struct Case {
    const char* what;
    void (*spoil)(std::vector<Float4>&);
    std::size_t unfiled;  // atoms in no cell
  };
  const Case cases[] = {
      {"as they are", [](std::vector<Float4>&) {}, 0},
      {"24 atoms in rows 1e5 A out", [](std::vector<Float4>& p) { send_far(p, 100, 24, 0.0f); }, 0},
      {"1 % of them 1e4 A out, each its own way",
       [](std::vector<Float4>& p) {
         zodi_gpu::testing::UnitDraw draw{5u};
         for (std::size_t i = 0; i < p.size(); i += 100) {
           float d[3] = {draw.next(), draw.next(), draw.next()};
           const float l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) + 1e-6f;
           p[i] = Float4{p[i].x + 1e4f * d[0] / l, p[i].y + 1e4f * d[1] / l, p[i].z + 1e4f * d[2] / l, 1.0f};
         }
       },
       0},
      {"one atom 1e6 A out", [](std::vector<Float4>& p) { p[7] = Float4{1e6f, 1e6f, 1e6f, 1.0f}; }, 0},
      {"a fifth of them 1e4 A out, each its own way", [](std::vector<Float4>& p) { send_apart(p, 0, 1200); }, 0},
      {"a fifth of them 1e4 A out together", [](std::vector<Float4>& p) { send_clump(p, 0, 1200); }, 0},
      {"1 % of them not numbers",
       [](std::vector<Float4>& p) {
         for (std::size_t i = 3; i < p.size(); i += 100) p[i].y = std::numeric_limits<float>::quiet_NaN();
       },
       60},
      {"every one not a number",
       [](std::vector<Float4>& p) {
         for (Float4& q : p) q.x = q.y = q.z = std::numeric_limits<float>::quiet_NaN();
       },
       6000},
  };
  const auto idx = first(atoms);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto p = cube(atoms, 56.5f, 0.0f, 3u);  // 0.033 atoms per cubic A
    k.spoil(p);
    HostCells grid;
    grid.open(p, idx, 10.0, 2 * atoms + 64);
    std::vector<std::uint32_t> start(grid.cells() + 1), ids(atoms);
    std::vector<Float4> sorted(atoms);
    // About 48 atoms a cell of 11.3 A.
    const std::uint32_t longest = grid.file(p, idx, start.data(), sorted.data(), ids.data());
    EXPECT_LE(longest, 150u);
    EXPECT_EQ(atoms - start[grid.cells()], k.unfiled);
    // Cells of the bulk 11.3 A wide (5 along each axis), within the bound.
    if (k.unfiled < atoms) {
      EXPECT_GE(grid.cells(), 125u);
      EXPECT_LE(grid.cells(), 2 * atoms + 64);
    }
  }
}

TEST(GpuPairsAtScale, MindistOverManyBlocksKeepsTheLeastDistance) {
  EmulatedGpu e, small([](zodi_gpu::testing::EmulatorBackend& b) { b.grid_limit_x = b.grid_limit_y = 3; });
  const std::size_t atoms = 9000, n_a = 600, frames = 2;
  std::vector<Float4> coords, boxes;
  for (std::size_t f = 0; f < frames; ++f) {
    auto p = cube(atoms, 70.0f, -5.0f, 40u + static_cast<std::uint32_t>(f));
    coords.insert(coords.end(), p.begin(), p.end());
  }
  std::vector<std::uint32_t> a = first(n_a), b(atoms - n_a);
  std::iota(b.begin(), b.end(), static_cast<std::uint32_t>(n_a));
  auto sa = e.ctx.selection(a, std::nullopt);
  auto sb = e.ctx.selection(b, std::nullopt);
  for (const float edge : {0.0f, 70.0f}) {
    boxes.assign(frames, Float4{edge, edge, edge, 0.0f});
    auto got = e.ctx.mindist_pairs(coords, atoms, frames, *sa, *sb, boxes);
    ASSERT_TRUE(got) << got.error().to_string();
    auto sa3 = small.ctx.selection(a, std::nullopt), sb3 = small.ctx.selection(b, std::nullopt);
    auto on_small = small.ctx.mindist_pairs(coords, atoms, frames, *sa3, *sb3, boxes);
    ASSERT_TRUE(on_small) << on_small.error().to_string();
    EXPECT_EQ(*on_small, *got);
    for (std::size_t f = 0; f < frames; ++f) {
      float best = 1e30f;
      const Float4* pos = coords.data() + f * atoms;
      for (const auto i : a)
        for (const auto j : b) {
          const float dx = wrap(pos[j].x - pos[i].x, edge), dy = wrap(pos[j].y - pos[i].y, edge),
                      dz = wrap(pos[j].z - pos[i].z, edge);
          best = std::min(best, std::sqrt(dx * dx + dy * dy + dz * dz));
        }
      EXPECT_EQ((*got)[f], best) << "frame " << f << " box " << edge;
    }
  }
  // More than one block a frame: the frame's pairs are spread.
  std::size_t widest = 0;
  for (const auto& l : e.backend->launches)
    if (l.name == "mindist_pairs") widest = std::max<std::size_t>(widest, l.grid.x);
  EXPECT_GT(widest, 100u);
}

TEST(GpuPairsAtScale, SasaCountsPointsThroughTheCells) {
  // Atoms at the density of a protein's heavy atoms, radii with the probe
  // added; one atom of radius 0 (no surface, buries nothing).
  EmulatedGpu e;
  const std::size_t atoms = 3000, frames = 2, n_points = 96;
  std::vector<Float4> coords;
  for (std::size_t f = 0; f < frames; ++f) {
    auto p = cube(atoms, 39.0f, 300.0f, 90u + static_cast<std::uint32_t>(f));
    coords.insert(coords.end(), p.begin(), p.end());
  }
  std::vector<float> radii(atoms);
  for (std::size_t i = 0; i < atoms; ++i) radii[i] = 1.4f + 1.5f + 0.1f * static_cast<float>(i % 5);
  radii[17] = 0.0f;
  std::vector<Float4> dirs(n_points);
  for (std::size_t k = 0; k < n_points; ++k) {
    const double z = 1.0 - (2.0 * static_cast<double>(k) + 1.0) / static_cast<double>(n_points);
    const double rho = std::sqrt(1.0 - z * z), phi = static_cast<double>(k) * std::numbers::pi * (3.0 - std::sqrt(5.0));
    dirs[k] = Float4{static_cast<float>(rho * std::cos(phi)), static_cast<float>(rho * std::sin(phi)),
                     static_cast<float>(z), 0.0f};
  }
  const auto idx = first(atoms);
  auto sel = e.ctx.selection(idx, std::nullopt);
  auto got = e.ctx.sasa_approx(coords, atoms, frames, *sel, radii, dirs);
  ASSERT_TRUE(got) << got.error().to_string();
  for (std::size_t f = 0; f < frames; ++f) {
    const Float4* pos = coords.data() + f * atoms;
    double area = 0.0;
    for (std::size_t i = 0; i < atoms; ++i) {
      const float ri = radii[i];
      if (!(ri > 0.0f)) continue;
      std::vector<std::size_t> near;
      for (std::size_t j = 0; j < atoms; ++j) {
        const double dx = pos[j].x - pos[i].x, dy = pos[j].y - pos[i].y, dz = pos[j].z - pos[i].z;
        const double reach = static_cast<double>(ri) + radii[j];
        if (j != i && radii[j] > 0.0f && dx * dx + dy * dy + dz * dz <= reach * reach * 1.001) near.push_back(j);
      }
      std::size_t open = 0;
      for (const Float4& d : dirs) {
        const float px = pos[i].x + ri * d.x, py = pos[i].y + ri * d.y, pz = pos[i].z + ri * d.z;
        bool hidden = false;
        for (const std::size_t j : near) {
          const float dx = px - pos[j].x, dy = py - pos[j].y, dz = pz - pos[j].z;
          if (dx * dx + dy * dy + dz * dz < radii[j] * radii[j]) hidden = true;
        }
        if (!hidden) ++open;
      }
      area += static_cast<double>(open) / static_cast<double>(n_points) * (4.0 * std::numbers::pi) *
              static_cast<double>(ri) * ri;
    }
    EXPECT_EQ((*got)[f], static_cast<float>(area)) << "frame " << f;
    EXPECT_GT(area, 0.0);
  }
}

TEST(GpuPairsAtScale, PolymerHistogramsAddUpOverBlocks) {
  // 60,000 chains of three atoms: 120,000 bonds and 60,000 angles a frame,
  // into a few hundred bins (block histograms) and into more bins than
  // shared memory holds (global counters).
  EmulatedGpu e;
  const std::size_t chains = 60000, atoms = 3 * chains, frames = 2;
  const auto coords = zodi_gpu::testing::random_positions(atoms * frames, 5u, 6.0f);
  std::vector<std::uint32_t> offs(chains + 1), idx = first(atoms), bonds, angles;
  for (std::size_t c = 0; c <= chains; ++c) offs[c] = static_cast<std::uint32_t>(3 * c);
  for (std::uint32_t c = 0; c < chains; ++c) {
    bonds.insert(bonds.end(), {3 * c, 3 * c + 1, 3 * c + 1, 3 * c + 2});
    angles.insert(angles.end(), {3 * c, 3 * c + 1, 3 * c + 2});
  }
  auto poly = e.ctx.polymer_data(offs, idx, std::span<const std::uint32_t>(bonds), std::span<const std::uint32_t>(angles));
  ASSERT_TRUE(poly);
  for (const std::size_t bins : {std::size_t{300}, std::size_t{20000}}) {
    SCOPED_TRACE(bins);
    const float r_max = 9.0f, bw = r_max / static_cast<float>(bins);
    const float a_max = 180.0f, aw = a_max / static_cast<float>(bins);
    std::vector<std::uint64_t> want_r(bins, 0), want_a(bins, 0);
    for (std::size_t f = 0; f < frames; ++f) {
      const Float4* p = coords.data() + f * atoms;
      for (std::size_t k = 0; k < bonds.size(); k += 2) {
        const Float4 a = p[bonds[k]], b = p[bonds[k + 1]];
        const float dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
        const float r = std::sqrt(dx * dx + dy * dy + dz * dz);
        if (r < r_max && static_cast<std::size_t>(r / bw) < bins) ++want_r[static_cast<std::size_t>(r / bw)];
      }
      for (std::size_t k = 0; k < angles.size(); k += 3) {
        const Float4 a = p[angles[k]], b = p[angles[k + 1]], c = p[angles[k + 2]];
        const float ux = a.x - b.x, uy = a.y - b.y, uz = a.z - b.z, wx = c.x - b.x, wy = c.y - b.y, wz = c.z - b.z;
        const float lu = std::sqrt(ux * ux + uy * uy + uz * uz), lw = std::sqrt(wx * wx + wy * wy + wz * wz);
        const float cs = std::min(1.0f, std::max(-1.0f, (ux * wx + uy * wy + uz * wz) / (lu * lw)));
        const float angle = std::acos(cs) * 57.29577951308232f;
        if (angle < a_max && static_cast<std::size_t>(angle / aw) < bins) ++want_a[static_cast<std::size_t>(angle / aw)];
      }
    }
    auto counts = e.ctx.alloc_counts(bins);
    ASSERT_TRUE(e.ctx.reset_counts(*counts));
    ASSERT_TRUE(e.ctx.polymer_bond_hist(coords, atoms, frames, r_max, *poly, bins, *counts));
    EXPECT_EQ(*e.ctx.read_counts(*counts), want_r);
    ASSERT_TRUE(e.ctx.reset_counts(*counts));
    ASSERT_TRUE(e.ctx.polymer_angle_hist(coords, atoms, frames, a_max, *poly, bins, true, *counts));
    // acos of the emulator and of the host may differ in the last bit: a
    // handful of angles may land one bin over.
    const auto got = *e.ctx.read_counts(*counts);
    std::uint64_t moved = 0;
    for (std::size_t k = 0; k < bins; ++k) moved += got[k] > want_a[k] ? got[k] - want_a[k] : want_a[k] - got[k];
    EXPECT_LE(moved, 4u);
    EXPECT_EQ(std::accumulate(got.begin(), got.end(), std::uint64_t{0}), 2 * chains);
  }
  // The small histograms counted per block.
  bool shared = false;
  for (const auto& l : e.backend->launches)
    if (l.name == "polymer_bond_hist" && l.shared == 300 * 4) shared = true;
  EXPECT_TRUE(shared);
}

// A cube's lattice written through sheared vectors (as a box that was
// sheared, or a crystal cell, may be stored) is cut as the cube is: the
// slices of its own vectors are thin, those of a reduced basis of the
// lattice are not. The hydrogen-bond counts through each way of writing it
// equal the pairs the cube's own rounding finds, with atoms moved by whole
// cell vectors and the cutoff in a gap between the pair distances.
TEST(GpuPairsAtScale, CubeWrittenThroughShearedVectorsIsFiledAsTheCube) {
  constexpr float kEdge = 40.0f;
  constexpr std::size_t kAtoms = 2100, kDonors = 700;
  auto pos = zodi_gpu::testing::random_positions(kAtoms, 31u, kEdge);
  std::uint32_t state = 7u;
  auto shift = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<int>((state >> 16) % 5u) - 2) * kEdge;
  };
  for (auto& p : pos) p = Float4{p.x + 0.5f * kEdge + shift(), p.y + 0.5f * kEdge + shift(), p.z + 0.5f * kEdge + shift(), 1.0f};
  // The cube's nearest image in double, and a cutoff near 3.5 A in the
  // widest gap between pair distances there.
  std::vector<double> dist;
  for (std::size_t i = 0; i < kDonors; ++i)
    for (std::size_t j = kDonors; j < kAtoms; ++j) {
      const double d[3] = {double(pos[j].x) - pos[i].x, double(pos[j].y) - pos[i].y, double(pos[j].z) - pos[i].z};
      double d2 = 0.0;
      for (const double v : d) d2 += (v - std::round(v / kEdge) * kEdge) * (v - std::round(v / kEdge) * kEdge);
      if (d2 < 3.7 * 3.7) dist.push_back(std::sqrt(d2));
    }
  const CutoffInGap pick = cutoff_in_gap(dist);
  ASSERT_GT(pick.gap, 1e-4);
  const double cutoff = pick.cutoff;
  const std::uint32_t within = pick.within;

  struct Case {
    const char* what;
    float kind;
    std::array<double, 9> rows;
  };
  const double L = kEdge;
  const Case cases[] = {
      {"orthorhombic", 1.0f, {L, 0, 0, 0, L, 0, 0, 0, L}},
      {"the cube as a general cell", 2.0f, {L, 0, 0, 0, L, 0, 0, 0, L}},
      {"a, a + b, a + b + c", 2.0f, {L, 0, 0, L, L, 0, L, L, L}},
      {"a, b + 3a, c - 2a + 5b", 2.0f, {L, 0, 0, 3 * L, L, 0, -2 * L, 5 * L, L}},
  };
  HostCells cube;
  cube.periodic({kEdge, kEdge, kEdge}, cutoff, 2 * kAtoms);
  std::vector<std::uint32_t> d_idx(kDonors), a_idx(kAtoms - kDonors);
  std::iota(d_idx.begin(), d_idx.end(), 0u);
  std::iota(a_idx.begin(), a_idx.end(), static_cast<std::uint32_t>(kDonors));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto inv = zodi_core::pbc_utils::inverse3(c.rows);
    ASSERT_TRUE(inv.has_value());
    std::array<float, 9> inv_f{};
    for (int k = 0; k < 9; ++k) inv_f[k] = static_cast<float>((*inv)[k]);
    if (c.kind == 2.0f) {
      HostCells g;
      g.triclinic(inv_f, cutoff, 2 * kAtoms);
      EXPECT_EQ(g.dims(), cube.dims());
    }
    const auto got = device_hbonds(pos, c.rows, c.kind, *inv, cutoff, d_idx, a_idx);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, std::vector<std::uint32_t>{within});
  }
}

// Hydrogen bonds on the device in skewed cells at liquid density, filed
// along a reduced basis where that cuts thicker slices (a long cell as
// GROMACS takes it, a short tilted c, a rhombic dodecahedron), against every
// image within three cell vectors of the rounded one, with atoms moved by
// whole cell vectors and the cutoff in a gap between the pair distances.
TEST(GpuPairsAtScale, HydrogenBondsInSkewedCellsAgainstEveryImage) {
  constexpr std::size_t kAtoms = 1200, kDonors = 400;
  const double volume = static_cast<double>(kAtoms) / 0.033;
  struct Case {
    const char* what;
    std::array<double, 9> rows;  // scaled below to `volume`
  };
  const double r2 = std::sqrt(2.0);
  const Case cases[] = {
      {"long cell", {58.0, 0, 0, 18.3, 226.6, 0, 28.2, -19.0, 18.2}},
      {"short tilted c", {73.7, 0, 0, 0, 73.7, 0, 33.5, 26.8, 44.0}},
      {"rhombic dodecahedron", {1, 0, 0, 0, 1, 0, 0.5, 0.5, 0.5 * r2}},
  };
  std::vector<std::uint32_t> d_idx(kDonors), a_idx(kAtoms - kDonors);
  std::iota(d_idx.begin(), d_idx.end(), 0u);
  std::iota(a_idx.begin(), a_idx.end(), static_cast<std::uint32_t>(kDonors));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::array<double, 9> h = c.rows;
    const double f = std::cbrt(volume / std::fabs(zodi_core::pbc_utils::determinant3(h)));
    for (double& v : h) v *= f;
    const auto inv = zodi_core::pbc_utils::inverse3(h);
    ASSERT_TRUE(inv.has_value());
    const auto frac = zodi_gpu::testing::random_positions(kAtoms, 53u, 1.0f);
    std::uint32_t state = 5u;
    auto shift = [&] {
      state = state * 1664525u + 1013904223u;
      return static_cast<double>(static_cast<int>((state >> 16) % 5u) - 2);
    };
    std::vector<Float4> pos(kAtoms);
    for (std::size_t i = 0; i < kAtoms; ++i) {
      const double s[3] = {frac[i].x + 0.5 + shift(), frac[i].y + 0.5 + shift(), frac[i].z + 0.5 + shift()};
      double p[3];
      for (int k = 0; k < 3; ++k) p[k] = s[0] * h[k] + s[1] * h[3 + k] + s[2] * h[6 + k];
      pos[i] = Float4{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]), 1.0f};
    }
    std::vector<double> dist;
    for (std::size_t i = 0; i < kDonors; ++i)
      for (std::size_t j = kDonors; j < kAtoms; ++j) {
        double d[3] = {double(pos[j].x) - pos[i].x, double(pos[j].y) - pos[i].y, double(pos[j].z) - pos[i].z};
        double s[3];
        for (int k = 0; k < 3; ++k) s[k] = std::round(d[0] * (*inv)[k] + d[1] * (*inv)[3 + k] + d[2] * (*inv)[6 + k]);
        for (int k = 0; k < 3; ++k) d[k] -= s[0] * h[k] + s[1] * h[3 + k] + s[2] * h[6 + k];
        double best = HUGE_VAL;
        for (int a = -3; a <= 3; ++a)
          for (int b = -3; b <= 3; ++b)
            for (int e = -3; e <= 3; ++e) {
              double q = 0.0;
              for (int k = 0; k < 3; ++k) {
                const double v = d[k] + a * h[k] + b * h[3 + k] + e * h[6 + k];
                q += v * v;
              }
              best = std::min(best, q);
            }
        if (best < 3.7 * 3.7) dist.push_back(std::sqrt(best));
      }
    const CutoffInGap pick = cutoff_in_gap(dist);
    ASSERT_GT(pick.gap, 1e-4);
    const double cutoff = pick.cutoff;
    const std::uint32_t within = pick.within;
    const auto got = device_hbonds(pos, h, 2.0f, *inv, cutoff, d_idx, a_idx);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, std::vector<std::uint32_t>{within});
    EXPECT_GT(within, 0u);
  }
}
