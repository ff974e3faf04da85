// Pair operations on the emulator with atoms whose coordinates are not
// finite (not-a-number, or infinite): such an atom pairs with nothing, so
// every count, histogram, minimum and ranking is that of the same frames
// with those atoms left out of the selections. The waters sit at liquid
// density in a box imaged as a rectangular cell, a sheared cell or not at
// all; the host grids file the bad atoms in no cell.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/src/cuda/context.hpp"
#include "zodi-gpu/src/cuda/filed_cells.hpp"
#include "zodi-gpu/tests/support/emulated_gpu.hpp"

using namespace zodi_gpu::cuda;
using zodi_gpu::testing::EmulatedGpu;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// 1,200 waters (O, H, H) at 0.0334 waters per cubic Angstrom in a cube of
// edge kEdge, three frames.
constexpr std::size_t kWaters = 1200, kAtoms = 3 * kWaters, kFrames = 3;
constexpr float kEdge = 32.98f;

std::vector<Float4> water_frames() {
  std::vector<Float4> out;
  zodi_gpu::testing::UnitDraw draw{4242u};
  for (std::size_t f = 0; f < kFrames; ++f)
    for (std::size_t w = 0; w < kWaters; ++w) {
      const Float4 o{(draw.next() + 0.5f) * kEdge, (draw.next() + 0.5f) * kEdge, (draw.next() + 0.5f) * kEdge, 1.0f};
      out.push_back(o);
      for (int h = 0; h < 2; ++h) {
        float u[3] = {draw.next(), draw.next(), draw.next()};
        const float l = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]) + 1e-6f;
        out.push_back(Float4{o.x + 0.9572f * u[0] / l, o.y + 0.9572f * u[1] / l, o.z + 0.9572f * u[2] / l, 1.0f});
      }
    }
  return out;
}

// The bad atoms: two oxygens and a hydrogen of three waters, each with a
// coordinate that is not finite in every frame (a different one per frame).
constexpr std::array<std::uint32_t, 3> kBad{3 * 17, 3 * 600, 3 * 1111 + 1};

std::vector<Float4> spoiled(std::vector<Float4> frames) {
  const float bad[kFrames][3] = {{kNaN, 0, 0}, {0, kInf, 0}, {0, 0, -kInf}};
  for (std::size_t f = 0; f < kFrames; ++f)
    for (std::size_t b = 0; b < kBad.size(); ++b) {
      Float4& p = frames[f * kAtoms + kBad[b]];
      // Each bad atom takes the frame's spoiler on a different axis.
      float* axis[3] = {&p.x, &p.y, &p.z};
      for (int k = 0; k < 3; ++k)
        if (bad[f][k] != 0.0f) *axis[(k + b) % 3] = bad[f][k];
    }
  // And one oxygen not a number on every axis in the last frame.
  Float4& all = frames[(kFrames - 1) * kAtoms + kBad[0]];
  all.x = all.y = all.z = kNaN;
  return frames;
}

bool is_bad(std::uint32_t atom) { return std::find(kBad.begin(), kBad.end(), atom) != kBad.end(); }

// Parallel lists of entries (one atom each, or several atoms an entry), and
// the same lists without every entry that names a bad atom.
struct Lists {
  std::vector<std::vector<std::uint32_t>> full, clean;
};

Lists lists(const std::vector<std::vector<std::uint32_t>>& columns) {
  Lists l{columns, std::vector<std::vector<std::uint32_t>>(columns.size())};
  for (std::size_t e = 0; e < columns[0].size(); ++e) {
    bool bad = false;
    for (const auto& c : columns) bad = bad || is_bad(c[e]);
    if (bad) continue;
    for (std::size_t c = 0; c < columns.size(); ++c) l.clean[c].push_back(columns[c][e]);
  }
  return l;
}

std::vector<std::uint32_t> oxygens() {
  std::vector<std::uint32_t> v;
  for (std::uint32_t w = 0; w < kWaters; ++w) v.push_back(3 * w);
  return v;
}

std::vector<std::uint32_t> hydrogens(int which) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t w = 0; w < kWaters; ++w) v.push_back(3 * w + 1 + static_cast<std::uint32_t>(which));
  return v;
}

// Three cell rows and three inverse rows a frame, the first row's w the
// kind: none, the cube, or the cube sheared.
struct Cells {
  const char* what;
  std::vector<Float4> cell, inv;
  std::vector<float> box_l;  // the cube's edges a frame (rectangular only)
  std::vector<Float4> boxes;  // edges as one Float4 a frame (zero: not imaged)
};

Cells cells(int kind) {
  Cells c;
  const double L = kEdge;
  const double m[3][3] = {{L, 0, 0}, {kind == 2 ? L / 4 : 0, L, 0}, {kind == 2 ? L / 8 : 0, kind == 2 ? L / 4 : 0, L}};
  // The inverse of the lower-triangular rows.
  const double a = m[0][0], b = m[1][0], d = m[1][1], e = m[2][0], g = m[2][1], h = m[2][2];
  const double inv[3][3] = {{1 / a, 0, 0}, {-b / (a * d), 1 / d, 0}, {(b * g - d * e) / (a * d * h), -g / (d * h), 1 / h}};
  c.what = kind == 0 ? "no cell" : (kind == 1 ? "rectangular cell" : "sheared cell");
  for (std::size_t f = 0; f < kFrames; ++f) {
    if (kind == 0) {
      // Rows of zeros: no imaging.
      c.cell.insert(c.cell.end(), 3, Float4{0, 0, 0, 0});
      c.inv.insert(c.inv.end(), 3, Float4{0, 0, 0, 0});
      c.boxes.push_back(Float4{0, 0, 0, 0});
      continue;
    }
    for (int r = 0; r < 3; ++r) {
      c.cell.push_back(Float4{float(m[r][0]), float(m[r][1]), float(m[r][2]), r == 0 ? float(kind) : 0.0f});
      c.inv.push_back(Float4{float(inv[r][0]), float(inv[r][1]), float(inv[r][2]), 0.0f});
    }
    c.box_l.insert(c.box_l.end(), {kEdge, kEdge, kEdge});
    c.boxes.push_back(Float4{kEdge, kEdge, kEdge, 0});
  }
  return c;
}

GpuSelection sel(const EmulatedGpu& e, const std::vector<std::uint32_t>& idx) {
  auto s = e.ctx.selection(idx, std::nullopt);
  EXPECT_TRUE(s.ok());
  return std::move(*s);
}

std::uint64_t total(const std::vector<std::uint32_t>& v) {
  std::uint64_t s = 0;
  for (const auto x : v) s += x;
  return s;
}

}  // namespace

TEST(GpuNonFiniteAtoms, HydrogenBondsCountAsWithoutThem) {
  EmulatedGpu e;
  const auto finite = water_frames();
  const auto frames = spoiled(finite);
  // Every oxygen accepts, and donates through its first hydrogen in the
  // angle test. Without the angle test no hydrogen is looked at: the donors
  // are the oxygens alone.
  const Lists don = lists({oxygens(), hydrogens(0)}), acc = lists({oxygens()});
  const float d2 = 3.5f * 3.5f, cos150 = -0.8660254f;
  for (int kind = 0; kind < 3; ++kind) {
    const Cells c = cells(kind);
    SCOPED_TRACE(c.what);
    const auto run = [&](const std::vector<Float4>& xyz, bool full, bool angle) {
      const Lists& dl = angle ? don : acc;
      const GpuSelection d = sel(e, full ? dl.full[0] : dl.clean[0]);
      const GpuSelection a = sel(e, full ? acc.full[0] : acc.clean[0]);
      auto r = angle ? e.ctx.hbond_counts_angle(xyz, kAtoms, kFrames, c.cell, c.inv, d2, cos150, d,
                                                sel(e, full ? don.full[1] : don.clean[1]), a)
                     : e.ctx.hbond_counts(xyz, kAtoms, kFrames, c.cell, c.inv, d2, d, a);
      EXPECT_TRUE(r.ok()) << r.error().to_string();
      return r.ok() ? *r : std::vector<std::uint32_t>{};
    };
    for (const bool angle : {false, true}) {
      SCOPED_TRACE(angle ? "distance and angle" : "distance");
      const auto without = run(frames, false, angle);
      EXPECT_EQ(run(frames, true, angle), without);
      // The bad waters bond when their coordinates are finite.
      EXPECT_GT(total(run(finite, true, angle)), total(without));
      EXPECT_GT(total(without), 0u);
    }
  }
}

TEST(GpuNonFiniteAtoms, RdfHistogramsAsWithoutThem) {
  EmulatedGpu e;
  const auto finite = water_frames();
  const auto frames = spoiled(finite);
  const Lists o = lists({oxygens()});
  std::vector<std::uint32_t> all(kAtoms);
  for (std::uint32_t i = 0; i < kAtoms; ++i) all[i] = i;
  const Lists everything = lists({all});
  constexpr std::size_t bins = 80;
  auto counts = e.ctx.alloc_counts(bins);
  ASSERT_TRUE(counts.ok());
  for (const bool pbc : {true, false}) {
    const Cells c = cells(pbc ? 1 : 0);
    for (const bool same : {true, false}) {
      SCOPED_TRACE(std::string(pbc ? "imaged" : "open grid") + (same ? ", one selection" : ", two selections"));
      const auto run = [&](const std::vector<Float4>& xyz, bool full) {
        const GpuSelection a = sel(e, full ? o.full[0] : o.clean[0]);
        const GpuSelection b = sel(e, same ? (full ? o.full[0] : o.clean[0])
                                           : (full ? everything.full[0] : everything.clean[0]));
        EXPECT_TRUE(e.ctx.reset_counts(*counts).ok());
        std::optional<std::span<const float>> box;
        if (pbc) box = std::span<const float>(c.box_l);
        auto st = e.ctx.rdf_accum(xyz, kAtoms, kFrames, 8.0f, a, b, bins, pbc, box, same, *counts);
        EXPECT_TRUE(st.ok()) << st.error().to_string();
        return *e.ctx.read_counts(*counts);
      };
      const auto without = run(frames, false);
      EXPECT_EQ(run(frames, true), without);
      EXPECT_NE(run(finite, true), without);
    }
  }
}

TEST(GpuNonFiniteAtoms, SurfaceAreaAsWithoutThem) {
  EmulatedGpu e;
  const auto finite = water_frames();
  const auto frames = spoiled(finite);
  std::vector<std::uint32_t> all(kAtoms);
  std::vector<float> radii(kAtoms);
  for (std::uint32_t i = 0; i < kAtoms; ++i) {
    all[i] = i;
    radii[i] = i % 3 == 0 ? 1.52f + 1.4f : 1.1f + 1.4f;
  }
  std::vector<Float4> dirs;
  constexpr int n_points = 24;
  for (int k = 0; k < n_points; ++k) {
    const double z = 1.0 - (2.0 * k + 1.0) / n_points, r = std::sqrt(1.0 - z * z);
    const double phi = k * std::numbers::pi * (3.0 - std::sqrt(5.0));
    dirs.push_back(Float4{float(r * std::cos(phi)), float(r * std::sin(phi)), float(z), 0.0f});
  }
  std::vector<std::uint32_t> clean;
  std::vector<float> clean_radii;
  for (std::uint32_t i = 0; i < kAtoms; ++i)
    if (!is_bad(i)) {
      clean.push_back(i);
      clean_radii.push_back(radii[i]);
    }
  const auto full_sel = sel(e, all), clean_sel = sel(e, clean);
  const auto without = e.ctx.sasa_approx(frames, kAtoms, kFrames, clean_sel, clean_radii, dirs);
  const auto with = e.ctx.sasa_approx(frames, kAtoms, kFrames, full_sel, radii, dirs);
  ASSERT_TRUE(without.ok() && with.ok());
  EXPECT_EQ(*with, *without);
  const auto before = e.ctx.sasa_approx(finite, kAtoms, kFrames, full_sel, radii, dirs);
  ASSERT_TRUE(before.ok());
  EXPECT_NE(*before, *without);
}

// The operations that scan every pair: neighbour counts (the water shell),
// least distances, closest atoms and their ranking, atom mapping, native
// contacts, distances to points.
TEST(GpuNonFiniteAtoms, ScansOverEveryPairAsWithoutThem) {
  EmulatedGpu e;
  const auto finite = water_frames();
  const auto frames = spoiled(finite);
  const Lists o = lists({oxygens()}), h = lists({hydrogens(0)});
  // A few oxygens, the bad ones among them, against the rest.
  std::vector<std::uint32_t> few{kBad[0], kBad[1], 3, 300, 3 * 900};
  const Lists some = lists({few});
  // Contacts: the oxygen pairs within 4 A in the finite first frame.
  std::vector<std::uint32_t> pa, pb;
  for (std::uint32_t i = 0; i < kWaters; ++i)
    for (std::uint32_t j = i + 1; j < kWaters; ++j) {
      const Float4 p = finite[3 * i], q = finite[3 * j];
      const float dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
      if (dx * dx + dy * dy + dz * dz < 16.0f) {
        pa.push_back(3 * i);
        pb.push_back(3 * j);
      }
    }
  const Lists contact = lists({pa, pb});
  auto interleave = [](const std::vector<std::uint32_t>& x, const std::vector<std::uint32_t>& y) {
    std::vector<std::uint32_t> v;
    for (std::size_t k = 0; k < x.size(); ++k) v.insert(v.end(), {x[k], y[k]});
    return v;
  };
  // Points: where the bad oxygens would be.
  std::vector<Float4> points;
  for (std::size_t f = 0; f < kFrames; ++f)
    for (std::size_t b = 0; b < 2; ++b) points.push_back(finite[f * kAtoms + kBad[b]]);
  const std::array<float, 3> at_bad{finite[kBad[0]].x, finite[kBad[0]].y, finite[kBad[0]].z};

  // Mapped onto the oxygens: the second hydrogens (none of them bad).
  const GpuSelection second_h = sel(e, hydrogens(1));
  for (int kind = 0; kind < 2; ++kind) {
    const Cells c = cells(kind);
    SCOPED_TRACE(c.what);
    // Each operation's result, as floats, over the full or the clean lists.
    const auto run = [&](const std::vector<Float4>& xyz, bool full) {
      auto pick = [&](const Lists& l, std::size_t col = 0) { return sel(e, full ? l.full[col] : l.clean[col]); };
      std::vector<std::vector<float>> r;
      auto keep = [&](auto res) {
        EXPECT_TRUE(res.ok());
        if (res.ok()) r.emplace_back(res->begin(), res->end());
      };
      keep(e.ctx.search_neighbors(xyz, kAtoms, kFrames, 3.0f, pick(o), pick(h), c.boxes));
      keep(e.ctx.mindist_pairs(xyz, kAtoms, kFrames, pick(some), pick(h), c.boxes));
      keep(e.ctx.closest_atom(xyz, kAtoms, kFrames, pick(o), at_bad, c.boxes));
      keep(e.ctx.closest_topk(xyz, kAtoms, kFrames, pick(some), pick(o), c.boxes, 12));
      keep(e.ctx.atom_map_pairs(xyz, kAtoms, kFrames, second_h, pick(o), c.boxes));
      const auto pairs = e.ctx.pairs(full ? interleave(contact.full[0], contact.full[1])
                                          : interleave(contact.clean[0], contact.clean[1]));
      EXPECT_TRUE(pairs.ok());
      keep(e.ctx.native_contacts_counts(xyz, kAtoms, kFrames, 3.0f, *pairs, c.boxes));
      keep(e.ctx.min_distance_points(xyz, kAtoms, kFrames, pick(o), points, c.cell, c.inv, kind != 0));
      return r;
    };
    const auto without = run(frames, false);
    const auto with = run(frames, true);
    ASSERT_EQ(with.size(), without.size());
    const char* names[] = {"neighbours", "mindist", "closest atom", "top k", "atom map", "contacts", "points"};
    for (std::size_t k = 0; k < with.size(); ++k) EXPECT_EQ(with[k], without[k]) << names[k];
    // The bad atoms count when finite.
    EXPECT_NE(run(finite, true), without);
  }
}

// The nearest-atom operations, with bad atoms on either side: the Hausdorff
// distance is that of the finite atoms (0 where one side has none, as for
// an empty selection), in every kind of cell; the atom map maps a bad atom
// to none (-1), and every atom to none where no candidate is finite, and
// every other entry as without the bad atoms.
TEST(GpuNonFiniteAtoms, NearestAtomsAsWithoutThem) {
  EmulatedGpu e;
  const auto finite = water_frames();
  const auto frames = spoiled(finite);
  const Lists o = lists({oxygens()}), h = lists({hydrogens(0)});
  // A few oxygens and first hydrogens, the bad ones among them.
  const std::vector<std::uint32_t> few{kBad[0], 3, kBad[2], 300, kBad[1], 3 * 900};
  const Lists some = lists({few});
  for (int kind = 0; kind < 3; ++kind) {
    const Cells c = cells(kind);
    SCOPED_TRACE(c.what);
    const auto hausdorff = [&](const std::vector<Float4>& xyz, const Lists& a, const Lists& b, bool full) {
      const GpuSelection sa = sel(e, full ? a.full[0] : a.clean[0]), sb = sel(e, full ? b.full[0] : b.clean[0]);
      auto r = kind == 2 ? e.ctx.hausdorff_pairs_triclinic(xyz, kAtoms, kFrames, sa, sb, c.cell, c.inv)
                         : e.ctx.hausdorff_pairs(xyz, kAtoms, kFrames, sa, sb, c.boxes);
      EXPECT_TRUE(r.ok()) << r.error().to_string();
      return r.ok() ? *r : std::vector<float>{};
    };
    for (const Lists* b : {&o, &h}) {
      const auto without = hausdorff(frames, some, *b, false);
      EXPECT_EQ(hausdorff(frames, some, *b, true), without);
      EXPECT_EQ(hausdorff(frames, *b, some, true), without);
      EXPECT_NE(hausdorff(finite, some, *b, true), without);
      for (const float v : without) EXPECT_GT(v, 0.0f);
    }
    // Mapped onto the oxygens: a few oxygens and hydrogens, bad ones among
    // them, and the same without.
    const auto map = [&](const std::vector<Float4>& xyz, const std::vector<std::uint32_t>& a, const Lists& b) {
      auto r = e.ctx.atom_map_pairs(xyz, kAtoms, kFrames, sel(e, a), sel(e, b.full[0]), c.boxes);
      EXPECT_TRUE(r.ok());
      return r.ok() ? *r : std::vector<float>{};
    };
    if (kind == 2) continue;  // the atom map images in rectangular cells only
    const auto with = map(frames, some.full[0], o), without = map(frames, some.clean[0], o);
    ASSERT_EQ(with.size(), kFrames * few.size());
    for (std::size_t f = 0; f < kFrames; ++f)
      for (std::size_t k = 0, j = 0; k < few.size(); ++k) {
        const float got = with[f * few.size() + k];
        if (is_bad(few[k])) {
          EXPECT_EQ(got, -1.0f) << "frame " << f << ", atom " << few[k];
          continue;
        }
        EXPECT_EQ(got, without[f * some.clean[0].size() + j++]);
        EXPECT_FALSE(is_bad(static_cast<std::uint32_t>(got)));
      }
  }
  // No finite candidate in a frame: Hausdorff 0 and every atom mapped to
  // none there; the other frames as they were.
  auto blank = frames;
  for (const std::uint32_t i : oxygens()) blank[kAtoms + i].z = kNaN;
  const Cells c = cells(1);
  const auto d = e.ctx.hausdorff_pairs(blank, kAtoms, kFrames, sel(e, few), sel(e, oxygens()), c.boxes);
  const auto m = e.ctx.atom_map_pairs(blank, kAtoms, kFrames, sel(e, few), sel(e, oxygens()), c.boxes);
  const auto d0 = e.ctx.hausdorff_pairs(frames, kAtoms, kFrames, sel(e, few), sel(e, oxygens()), c.boxes);
  ASSERT_TRUE(d.ok() && m.ok() && d0.ok());
  EXPECT_EQ((*d)[1], 0.0f);
  EXPECT_EQ((*d)[0], (*d0)[0]);
  EXPECT_EQ((*d)[2], (*d0)[2]);
  for (std::size_t k = 0; k < few.size(); ++k) EXPECT_EQ((*m)[few.size() + k], -1.0f);
}

// Frames largely or wholly not finite: the host files none of their bad
// atoms in a cell (so a frame of nothing but NaN gives the kernels nothing
// to visit), and each frame counts what it counts with its bad atoms left
// out, nothing at all where no atom is finite: the CPU's result.
TEST(GpuNonFiniteAtoms, FramesLargelyNotFiniteFileNoneOfThem) {
  EmulatedGpu e;
  auto frames = water_frames();
  // Frame 0: every atom not a number; frame 1: one in ten (NaN or -inf);
  // frame 2 as drawn.
  zodi_gpu::testing::UnitDraw draw{99u};
  for (std::size_t i = 0; i < kAtoms; ++i) {
    frames[i].x = kNaN;
    if (draw.next() < -0.4f) frames[kAtoms + i].y = i % 2 == 0 ? kNaN : -kInf;
  }
  auto frame = [&](std::size_t f) {
    return std::vector<Float4>(frames.begin() + static_cast<std::ptrdiff_t>(f * kAtoms),
                               frames.begin() + static_cast<std::ptrdiff_t>((f + 1) * kAtoms));
  };
  auto finite_in = [&](std::size_t f, const std::vector<std::uint32_t>& list) {
    std::vector<std::uint32_t> out;
    for (const std::uint32_t i : list) {
      const Float4& p = frames[f * kAtoms + i];
      if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) out.push_back(i);
    }
    return out;
  };
  std::vector<std::uint32_t> all(kAtoms);
  for (std::uint32_t i = 0; i < kAtoms; ++i) all[i] = i;
  const auto ox = oxygens();
  ASSERT_LT(finite_in(1, all).size(), kAtoms * 95 / 100);
  ASSERT_GT(finite_in(1, all).size(), kAtoms * 85 / 100);

  for (int kind = 0; kind < 3; ++kind) {
    const Cells c = cells(kind);
    SCOPED_TRACE(c.what);
    const FrameCells fc = kind == 1 ? FrameCells{c.box_l, {}, {}} : FrameCells{{}, c.cell, c.inv};
    // Filed: the finite atoms only, the cells' runs ending at their count.
    FiledSlab filed;
    filed.file(frames, kAtoms, 0, kFrames, ox, all, 3.5, 2 * kAtoms + 64, fc);
    for (std::size_t f = 0; f < kFrames; ++f) {
      const std::size_t n_cells = std::size_t{filed.dims[3 * f]} * filed.dims[3 * f + 1] * filed.dims[3 * f + 2];
      const std::uint32_t end = filed.starts[filed.base[f] + n_cells];
      EXPECT_EQ(end, finite_in(f, all).size()) << "frame " << f;
      for (std::uint32_t s = 0; s < end; ++s) {
        const Float4& p = filed.b_pos[f * kAtoms + s];
        ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
      }
    }
    filed.file(frames, kAtoms, 0, 1, ox, all, 3.5, 2 * kAtoms + 64, fc);
    EXPECT_EQ(filed.longest, 0u);

    // Hydrogen bonds between oxygens: none in frame 0, and in the others
    // the count of the frame alone with its finite oxygens.
    const auto count = e.ctx.hbond_counts(frames, kAtoms, kFrames, c.cell, c.inv, 3.5f * 3.5f, sel(e, ox), sel(e, ox));
    ASSERT_TRUE(count.ok()) << count.error().to_string();
    EXPECT_EQ((*count)[0], 0u);
    for (std::size_t f = 1; f < kFrames; ++f) {
      const Cells one = cells(kind);
      const std::vector<Float4> cell(one.cell.begin(), one.cell.begin() + 3), inv(one.inv.begin(), one.inv.begin() + 3);
      const auto clean = finite_in(f, ox);
      const auto want = e.ctx.hbond_counts(frame(f), kAtoms, 1, cell, inv, 3.5f * 3.5f, sel(e, clean), sel(e, clean));
      ASSERT_TRUE(want.ok());
      EXPECT_EQ((*count)[f], (*want)[0]) << "frame " << f;
      EXPECT_GT((*want)[0], 0u);
    }
  }

  // Radial counts of oxygens about every atom, without a cell and in the
  // cube: the sum over frames 1 and 2, each with its finite atoms.
  constexpr std::size_t bins = 40;
  auto counts = e.ctx.alloc_counts(bins);
  ASSERT_TRUE(counts.ok());
  for (const bool pbc : {false, true}) {
    SCOPED_TRACE(pbc ? "imaged" : "open grid");
    const Cells c = cells(pbc ? 1 : 0);
    auto accum = [&](const std::vector<Float4>& xyz, std::size_t nf, const std::vector<std::uint32_t>& a,
                     const std::vector<std::uint32_t>& b) {
      std::optional<std::span<const float>> box;
      if (pbc) box = std::span<const float>(c.box_l).subspan(0, 3 * nf);
      const auto st = e.ctx.rdf_accum(xyz, kAtoms, nf, 6.0f, sel(e, a), sel(e, b), bins, pbc, box, false, *counts);
      EXPECT_TRUE(st.ok()) << st.error().to_string();
    };
    ASSERT_TRUE(e.ctx.reset_counts(*counts).ok());
    accum(frames, kFrames, ox, all);
    const auto got = *e.ctx.read_counts(*counts);
    ASSERT_TRUE(e.ctx.reset_counts(*counts).ok());
    for (std::size_t f = 1; f < kFrames; ++f) accum(frame(f), 1, finite_in(f, ox), finite_in(f, all));
    EXPECT_EQ(got, *e.ctx.read_counts(*counts));
  }

  // Surface areas: 0 where no atom is finite.
  std::vector<float> radii(kAtoms);
  for (std::uint32_t i = 0; i < kAtoms; ++i) radii[i] = i % 3 == 0 ? 1.52f + 1.4f : 1.1f + 1.4f;
  const std::vector<Float4> dirs = {{1, 0, 0, 0},  {-1, 0, 0, 0}, {0, 1, 0, 0},
                                    {0, -1, 0, 0}, {0, 0, 1, 0},  {0, 0, -1, 0}};
  const auto area = e.ctx.sasa_approx(frames, kAtoms, kFrames, sel(e, all), radii, dirs);
  ASSERT_TRUE(area.ok());
  EXPECT_EQ((*area)[0], 0.0f);
  for (std::size_t f = 1; f < kFrames; ++f) {
    const auto clean = finite_in(f, all);
    std::vector<float> clean_radii;
    for (const std::uint32_t i : clean) clean_radii.push_back(radii[i]);
    const auto want = e.ctx.sasa_approx(frame(f), kAtoms, 1, sel(e, clean), clean_radii, dirs);
    ASSERT_TRUE(want.ok());
    EXPECT_EQ((*area)[f], (*want)[0]) << "frame " << f;
  }
}
