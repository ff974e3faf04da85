// The nearest-candidate search against measuring every candidate: for a
// table of point sets (spread, clustered, on a lattice full of equal
// distances, far from the origin, in and around periodic cells that are
// cubic, elongated, shorter than the set, skewed; with odd atoms: not
// finite, a share far out of the bulk or spread over many distances, far
// from the origin in a cell, moved by whole cell vectors) and the callers'
// three measures (plain, per-axis orthorhombic image, image by rounding
// fractional coordinates), each query finds the least distance and, among
// equally near candidates, the first in list order; a candidate that is
// not finite is never handed out, and a query that is not finite gets
// nothing. Also: a search that a caller ends early (the Hausdorff
// distance), and the sets and points no grid takes.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/src/random.hpp"
#include "zodi-core/src/neighbors/nearest_search.hpp"
#include "zodi-core/src/pbc_utils.hpp"

namespace {

using zodi_core::CellBox;
using zodi_core::frame::Vec4f;
using namespace zodi_core::neighbors;

enum class Measure { Plain, Axes, Fractional };

// The callers' measures: the difference in single precision, then in
// double through the image.
struct Metric {
  Measure measure = Measure::Plain;
  struct {
    std::array<double, 3> lengths{};
    zodi_core::pbc_utils::Mat3d cell{}, inv{};
  } image;

  double operator()(const Vec4f& p, float x, float y, float z) const {
    double d[3] = {static_cast<double>(x - p[0]), static_cast<double>(y - p[1]), static_cast<double>(z - p[2])};
    if (measure == Measure::Axes) {
      for (std::size_t k = 0; k < 3; ++k) {
        const double l = image.lengths[k];
        if (l > 0.0) d[k] -= std::round(d[k] / l) * l;
      }
    } else if (measure == Measure::Fractional) {
      double s[3];
      for (std::size_t j = 0; j < 3; ++j) {
        s[j] = d[0] * image.inv[j] + d[1] * image.inv[3 + j] + d[2] * image.inv[6 + j];
        s[j] -= std::round(s[j]);
      }
      for (std::size_t j = 0; j < 3; ++j)
        d[j] = s[0] * image.cell[j] + s[1] * image.cell[3 + j] + s[2] * image.cell[6 + j];
    }
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  }
};

Metric metric_for(const CellBox& cell, Measure m) {
  Metric out;
  out.measure = m;
  if (m == Measure::Fractional) {
    const auto mats = zodi_core::pbc_utils::cell_and_inv_from_box(cell).value();
    out.image.cell = mats.first;
    out.image.inv = mats.second;
  } else if (m == Measure::Axes) {
    for (std::size_t k = 0; k < 3; ++k) out.image.lengths[k] = cell.v[k];
  }
  return out;
}

struct Found {
  double distance = std::numeric_limits<double>::infinity();
  uint32_t entry = 0;
  bool operator==(const Found&) const = default;
};

Found brute_force(const std::vector<Vec4f>& frame, const std::vector<uint32_t>& b, const Vec4f& p, const Metric& m) {
  Found f;
  for (uint32_t e = 0; e < b.size(); ++e) {
    const Vec4f& q = frame[b[e]];
    const double d = m(p, q[0], q[1], q[2]);
    if (d < f.distance) f = Found{d, e};
  }
  return f;
}

Found searched(NearestSearch& s, const Vec4f& p, const Metric& m) {
  Found f;
  s.nearest(p, [&](const CandidateBlock& blk) {
    for (std::size_t j = 0; j < blk.n; ++j) {
      const double d = m(p, blk.x[j], blk.y[j], blk.z[j]);
      if (d < f.distance || (d == f.distance && blk.entry[j] < f.entry)) f = Found{d, blk.entry[j]};
    }
    return f.distance;
  });
  return f;
}

enum class Layout { Spread, Clusters, Lattice };

// Odd atoms among the points: none; 3 % with a coordinate that is not
// finite; 1 % moved 10^3 A in random directions and one 10^6 A; 10 % moved
// 10^2 to 10^6 A; 10 % moved by up to 10 cell vectors along each of a, b, c.
// FarCellShift: 10 % moved by up to 300 cell vectors (a run never wrapped).
enum class Odd { None, NotFinite, FarShare, Spread, CellShift, FarCellShift };

struct Case {
  std::string name;
  CellBox cell;
  Measure measure;
  Layout layout;
  std::array<double, 3> shift{};  // added to every point
  double spread = 1.0;            // fractions drawn in [-(spread - 1) / 2, (spread + 1) / 2)
  std::size_t atoms = 600;
  Odd odd = Odd::None;
};

std::array<double, 9> matrix_of(const CellBox& c) {
  const auto m = c.as_matrix();
  std::array<double, 9> out{};
  for (std::size_t i = 0; i < 9; ++i) out[i] = m[i];
  return out;
}

// Points given by fractions of the cell (of a 24 A cube without one).
std::vector<Vec4f> points_for(const Case& c, uint64_t seed) {
  auto rng = vorn_support::rng::ChaCha12::from_seed(seed);
  const auto h = c.cell.is_none() ? std::array<double, 9>{24, 0, 0, 0, 24, 0, 0, 0, 24} : matrix_of(c.cell);
  std::vector<Vec4f> out;
  std::array<double, 3> centre{};
  for (std::size_t i = 0; i < c.atoms; ++i) {
    double f[3];
    if (c.layout == Layout::Lattice) {
      // Whole Angstroms in a cube of 12: many candidates equally near.
      for (double& v : f) v = static_cast<double>(rng.next_u32() % 12);
      Vec4f p{float(f[0] + c.shift[0]), float(f[1] + c.shift[1]), float(f[2] + c.shift[2]), 1.0f};
      out.push_back(p);
      continue;
    }
    if (c.layout == Layout::Clusters && i % 50 == 0)
      for (double& v : centre) v = rng.standard_f64() * c.spread - 0.5 * (c.spread - 1.0);
    for (std::size_t k = 0; k < 3; ++k)
      f[k] = c.layout == Layout::Clusters ? centre[k] + 0.04 * (rng.standard_f64() - 0.5)
                                          : rng.standard_f64() * c.spread - 0.5 * (c.spread - 1.0);
    Vec4f p{0, 0, 0, 1};
    for (int k = 0; k < 3; ++k)
      p[k] = static_cast<float>(f[0] * h[k] + f[1] * h[3 + k] + f[2] * h[6 + k] + c.shift[k]);
    out.push_back(p);
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    Vec4f& p = out[i];
    double u[3];  // a random direction
    for (double& v : u) v = rng.standard_f64() - 0.5;
    const double len = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]) + 1e-9;
    const double draw = rng.standard_f64();
    double moved = 0.0;
    const double pick = rng.standard_f64();
    if (c.odd == Odd::NotFinite && pick < 0.03) {
      p[i % 3] = pick < 0.01 ? NAN : (pick < 0.02 ? -INFINITY : INFINITY);
    } else if (c.odd == Odd::FarShare && (pick < 0.01 || i == 4)) {
      moved = i == 4 ? 1e6 : 1e3;
    } else if (c.odd == Odd::Spread && pick < 0.1) {
      moved = std::pow(10.0, 2.0 + 4.0 * draw);
    } else if ((c.odd == Odd::CellShift || c.odd == Odd::FarCellShift) && pick < 0.1) {
      const double most = c.odd == Odd::CellShift ? 10.0 : 300.0;
      for (std::size_t r = 0; r < 3; ++r) {
        const double m = std::floor((2.0 * most + 1.0) * rng.standard_f64()) - most;
        for (std::size_t k = 0; k < 3; ++k) p[k] = static_cast<float>(p[k] + m * h[3 * r + k]);
      }
    }
    for (std::size_t k = 0; k < 3 && moved > 0.0; ++k) p[k] = static_cast<float>(p[k] + moved * u[k] / len);
  }
  return out;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"open", CellBox::None(), Measure::Plain, Layout::Spread},
      {"open, clusters", CellBox::None(), Measure::Plain, Layout::Clusters},
      {"open, lattice", CellBox::None(), Measure::Plain, Layout::Lattice},
      {"open, far from the origin", CellBox::None(), Measure::Plain, Layout::Spread, {1.5e4, -2.0e4, 3.0e4}},
      {"cube", CellBox::Orthorhombic(24, 24, 24), Measure::Axes, Layout::Spread},
      {"cube, lattice", CellBox::Orthorhombic(12, 12, 12), Measure::Axes, Layout::Lattice},
      {"cube, lattice, fractional image", CellBox::Orthorhombic(12, 12, 12), Measure::Fractional, Layout::Lattice},
      {"cube, clusters", CellBox::Orthorhombic(40, 40, 40), Measure::Axes, Layout::Clusters},
      {"elongated, points over three cells", CellBox::Orthorhombic(30, 14, 9), Measure::Axes, Layout::Spread,
       {}, 3.0},
      {"cube far from the origin, fractional", CellBox::Orthorhombic(24, 24, 24), Measure::Fractional,
       Layout::Spread, {-2.4e4, 1.0e4, 5.0e3}, 2.0},
      {"skewed triclinic", CellBox::Triclinic({30, 0, 0, 10, 28, 0, -7, 5, 26}), Measure::Fractional,
       Layout::Spread, {}, 2.0},
      {"dodecahedron", CellBox::Triclinic({40, 0, 0, 0, 40, 0, 20, 20, 28.28427f}), Measure::Fractional,
       Layout::Spread, {}, 1.5},
      {"dodecahedron, clusters", CellBox::Triclinic({40, 0, 0, 0, 40, 0, 20, 20, 28.28427f}),
       Measure::Fractional, Layout::Clusters},
      {"triclinic shorter than the set", CellBox::Triclinic({9, 0, 0, 3, 8, 0, -2, 2, 7}), Measure::Fractional,
       Layout::Spread, {}, 4.0, 300},
      {"open, not finite", CellBox::None(), Measure::Plain, Layout::Spread, {}, 1.0, 600, Odd::NotFinite},
      {"open, 1 % far out", CellBox::None(), Measure::Plain, Layout::Spread, {}, 1.0, 1200, Odd::FarShare},
      {"open, clusters, 10 % spread far", CellBox::None(), Measure::Plain, Layout::Clusters, {}, 1.0, 1200,
       Odd::Spread},
      {"cube, not finite", CellBox::Orthorhombic(24, 24, 24), Measure::Axes, Layout::Spread, {}, 1.0, 600,
       Odd::NotFinite},
      {"cube, 1 % far from the origin", CellBox::Orthorhombic(24, 24, 24), Measure::Axes, Layout::Spread, {}, 1.0,
       1200, Odd::FarShare},
      {"dodecahedron, moved by cell vectors", CellBox::Triclinic({40, 0, 0, 0, 40, 0, 20, 20, 28.28427f}),
       Measure::Fractional, Layout::Spread, {}, 1.0, 600, Odd::CellShift},
      // Grids cut along a reduced basis: a long cell as GROMACS takes it, a
      // short tilted c, a cube's lattice through vectors far from reduced.
      {"long triclinic", CellBox::Triclinic({29, 0, 0, 9.15f, 113.3f, 0, 14.1f, -9.5f, 9.1f}), Measure::Fractional,
       Layout::Spread, {}, 1.5},
      {"short tilted c", CellBox::Triclinic({36.85f, 0, 0, 0, 36.85f, 0, 16.75f, 13.4f, 22}), Measure::Fractional,
       Layout::Clusters},
      {"cube through a + b and a + b + c", CellBox::Triclinic({24, 0, 0, 24, 24, 0, 24, 24, 24}),
       Measure::Fractional, Layout::Spread, {}, 1.5},
      {"cube through sheared vectors, lattice", CellBox::Triclinic({12, 0, 0, 36, 12, 0, -24, 60, 12}),
       Measure::Fractional, Layout::Lattice},
      {"cube through a + b and a + b + c, not finite", CellBox::Triclinic({24, 0, 0, 24, 24, 0, 24, 24, 24}),
       Measure::Fractional, Layout::Spread, {}, 1.0, 600, Odd::NotFinite},
      {"long triclinic, moved by hundreds of cell vectors",
       CellBox::Triclinic({29, 0, 0, 9.15f, 113.3f, 0, 14.1f, -9.5f, 9.1f}), Measure::Fractional, Layout::Spread, {},
       1.0, 600, Odd::FarCellShift},
  };
  return table;
}

TEST(NearestSearch, FindsTheFirstOfTheNearestCandidates) {
  NearestSearch s;  // one search over all cases: storage reused
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto frame = points_for(c, 11 + c.atoms);
    const Metric m = metric_for(c.cell, c.measure);
    // Candidates: every other point, some twice at one place; queries:
    // all points (candidates among them), and points on a wider spread.
    std::vector<uint32_t> b;
    for (uint32_t i = 0; i < frame.size(); i += 2) b.push_back(i);
    auto queries = frame;
    Case wide = c;
    wide.spread = c.spread * 1.6 + 0.5;
    wide.layout = c.layout == Layout::Lattice ? Layout::Lattice : Layout::Spread;
    for (const Vec4f& p : points_for(wide, 99)) queries.push_back(p);
    auto with_copies = frame;
    for (std::size_t i = 0; i < 20; ++i) with_copies[2 * i + 200] = with_copies[2 * i];
    for (const std::vector<Vec4f>* points : {&frame, &with_copies}) {
      s.prepare(*points, b, c.measure == Measure::Plain ? CellBox::None() : c.cell);
      ASSERT_TRUE(s.uses_grid());
      std::size_t wrong = 0;
      for (const Vec4f& p : queries) {
        const Found want = brute_force(*points, b, p, m);
        const Found got = searched(s, p, m);
        if (!(got == want)) {
          ++wrong;
          ADD_FAILURE() << "query " << p[0] << " " << p[1] << " " << p[2] << ": " << got.entry << " at "
                        << got.distance << ", want " << want.entry << " at " << want.distance;
        }
        if (wrong > 3) break;
      }
    }
  }
}

TEST(NearestSearch, StraysFarOutOfTheBulk) {
  // A few candidates thousands of Angstrom from the rest lie beyond the
  // span of the grid, in its end cells, and so do some queries: a query
  // far out may be nearer a stray in another end cell than one in its own.
  auto rng = vorn_support::rng::ChaCha12::from_seed(8);
  std::vector<Vec4f> frame;
  for (int i = 0; i < 4000; ++i)
    frame.push_back({float(rng.standard_f64() * 20), float(rng.standard_f64() * 20),
                     float(rng.standard_f64() * 20), 1});
  const std::vector<Vec4f> strays = {{25, 2500, 0, 1}, {15, 2900, 0, 1}, {-3000, 5, 5, 1}, {-4000, 10, 5, 1}};
  std::vector<uint32_t> b;
  for (uint32_t i = 0; i < frame.size(); i += 2) b.push_back(i);
  for (const Vec4f& p : strays) {
    b.push_back(static_cast<uint32_t>(frame.size()));
    frame.push_back(p);
  }
  std::vector<Vec4f> queries = {{15, 2600, 0, 1},  {18, 2550, 10, 1}, {-3500, 0, 0, 1}, {-2900, 40, 0, 1},
                                {0, 5000, 0, 1},   {10, 1200, 10, 1}, {1500, 1500, 0, 1}, {-30, -30, -30, 1},
                                {10, 10, 400, 1},  {10, 10, -900, 1}};
  for (std::size_t i = 1; i < frame.size(); i += 50) queries.push_back(frame[i]);
  NearestSearch s;
  s.prepare(frame, b, CellBox::None());
  ASSERT_TRUE(s.uses_grid());
  const Metric plain;
  for (const Vec4f& p : queries)
    EXPECT_EQ(searched(s, p, plain), brute_force(frame, b, p, plain)) << p[0] << " " << p[1] << " " << p[2];
}

TEST(NearestSearch, CallerEndsTheSearch) {
  // The directed Hausdorff distance with a running maximum: a query stops
  // at the first candidate within it.
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto frame = points_for(c, 5);
    const Metric m = metric_for(c.cell, c.measure);
    std::vector<uint32_t> a, b;
    for (uint32_t i = 0; i < frame.size(); ++i) (i % 7 == 0 ? b : a).push_back(i);
    NearestSearch s;
    s.prepare(frame, b, c.measure == Measure::Plain ? CellBox::None() : c.cell);
    double want = 0.0, got = 0.0;
    for (const uint32_t i : a) {
      want = std::max(want, brute_force(frame, b, frame[i], m).distance);
      double least = std::numeric_limits<double>::infinity();
      s.nearest(frame[i], [&](const CandidateBlock& blk) {
        for (std::size_t j = 0; j < blk.n; ++j) least = std::min(least, m(frame[i], blk.x[j], blk.y[j], blk.z[j]));
        return least <= got ? -1.0 : least;
      });
      got = std::max(got, least);
    }
    EXPECT_EQ(got, want);
  }
}

TEST(NearestSearch, SetsNoGridTakesComeWhole) {
  std::vector<Vec4f> frame;
  for (int i = 0; i < 200; ++i)
    frame.push_back({float(i % 6) * 3.0f, float(i / 6 % 6) * 3.0f, float(i / 36) * 3.0f, 1});
  std::vector<uint32_t> all(frame.size());
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  const CellBox cube = CellBox::Orthorhombic(18, 18, 18);
  NearestSearch s;
  // The sizes of the blocks handed to a query, and whether one held `entry`.
  auto blocks = [&](const Vec4f& p, uint32_t entry = UINT32_MAX) {
    std::vector<std::size_t> sizes;
    bool met = false;
    s.nearest(p, [&](const CandidateBlock& blk) {
      sizes.push_back(blk.n);
      for (std::size_t j = 0; j < blk.n; ++j) met = met || blk.entry[j] == entry;
      return HUGE_VAL;  // every candidate
    });
    return std::make_pair(sizes, met);
  };
  s.prepare(frame, all, cube);
  EXPECT_TRUE(s.uses_grid());
  // A query point that is not finite meets no candidate.
  EXPECT_TRUE(blocks(Vec4f{NAN, 0, 0, 1}).first.empty());
  EXPECT_TRUE(blocks(Vec4f{0, -INFINITY, 0, 1}).first.empty());
  // No volume: no grid, every candidate at once.
  for (const CellBox& flat : {CellBox::Orthorhombic(18, 0, 18), CellBox::Orthorhombic(18, NAN, 18),
                              CellBox::Orthorhombic(-18, 18, 18), CellBox::Triclinic({18, 0, 0, 36, 0, 0, 0, 0, 18})}) {
    s.prepare(frame, all, flat);
    EXPECT_FALSE(s.uses_grid());
    EXPECT_EQ(blocks(frame[3]).first, std::vector<std::size_t>{200});
  }
  // Three zero lengths (a reader's frame without a box) image nothing: the
  // grid of no cell.
  const Vec4f q{4.1f, 7.9f, 2.2f, 1};
  s.prepare(frame, all, CellBox::None());
  const auto open = searched(s, q, Metric{});
  s.prepare(frame, all, CellBox::Orthorhombic(0, 0, 0));
  EXPECT_TRUE(s.uses_grid());
  EXPECT_EQ(searched(s, q, Metric{}).entry, open.entry);
  // A candidate that is not finite is left out, on a grid or not.
  frame[7][2] = INFINITY;
  for (const CellBox& c : {CellBox::None(), cube, CellBox::Orthorhombic(18, 0, 18)}) {
    s.prepare(frame, all, c);
    const auto [sizes, met] = blocks(frame[8], 7);
    EXPECT_FALSE(met);
    std::size_t total = 0;
    for (const std::size_t n : sizes) total += n;
    EXPECT_GE(total, 199u);
  }
  frame[7][2] = 0.0f;
  // One candidate; none, or none finite: nothing at all.
  s.prepare(frame, std::vector<uint32_t>{5}, cube);
  EXPECT_EQ(blocks(frame[0]).first, std::vector<std::size_t>{1});
  s.prepare(frame, {}, cube);
  EXPECT_TRUE(blocks(frame[0]).first.empty());
  std::vector<Vec4f> broken(100, Vec4f{NAN, 2, 3, 1});
  s.prepare(broken, std::span<const uint32_t>(all.data(), 100), CellBox::None());
  EXPECT_TRUE(blocks(frame[0]).first.empty());
  // All candidates at one place.
  std::vector<Vec4f> same(100, Vec4f{1, 2, 3, 1});
  s.prepare(same, std::span<const uint32_t>(all.data(), 100), CellBox::None());
  EXPECT_TRUE(s.uses_grid());
  const Metric plain;
  EXPECT_EQ(searched(s, Vec4f{-5, 40, 3, 1}, plain).entry, 0u);
}

}  // namespace
