// The neighbour search against all pairs: for a table of cells (none,
// cubes, an elongated box, skewed triclinic cells, cells barely two cutoffs
// wide or narrower than one, cells far from reduced: a long one, a short
// tilted c, a cube through sheared vectors, a rhombic dodecahedron) and both
// strategies, every entry of the query list gets exactly one block, no block
// repeats a candidate, one list yields each unordered pair at most once, and
// every pair whose nearest image lies within the cutoff is offered, also
// after the quick look that drops far candidates. Points include atoms exactly on cell faces and outside the
// primary cell, and in some cases odd atoms: with a coordinate that is not
// finite (in no pair, and handed nothing), a few far beyond the rest, a
// share far out of the bulk in clusters of their own or spread over many
// distances, and a share moved by whole cell vectors (up to hundreds).
#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/src/random.hpp"
#include "zodi-core/src/neighbors/pair_search.hpp"
#include "zodi-core/src/pbc_utils.hpp"

namespace {

using zodi_core::CellBox;
using zodi_core::frame::Vec4f;
using namespace zodi_core::neighbors;

// Odd atoms: none; a few not finite and a few far out (Mixed); 1 % in four
// clusters 10^3 A out; 10 % moved 10^2 to 10^6 A in random directions;
// 10 % moved by up to 10 cell vectors along each of a, b and c; 10 % in a
// slab 3.5 boxes long beyond one face, a twenty-fifth as dense as the box
// (the box around the bulk ends within it: pairs across its faces).
// (as CellShift, by up to 300 cell vectors: a run never wrapped).
enum class Odd { None, Mixed, FarClusters, Spread, CellShift, Halo, FarCellShift };

struct Case {
  std::string name;
  CellBox cell;
  double cutoff;
  std::size_t atoms;
  Odd odd = Odd::None;
  bool looked = false;  // a triclinic cell the quick look takes (2m + 1 cells across)
};

std::array<double, 9> matrix_of(const CellBox& c) {
  const auto m = c.as_matrix();
  std::array<double, 9> out{};
  for (std::size_t i = 0; i < 9; ++i) out[i] = m[i];
  return out;
}

// Distance of b - a to its nearest image: the difference rounded in the
// cell's own fractional coordinates (|d| <= (|a| + |b| + |c|) / 2), then
// the least over every lattice vector no longer than |a| + |b| + |c| (the
// nearest image d + L is no longer than d, so |L| <= 2 |d|), listed from
// the heights across the cell's vectors. Exact in any cell, however skewed.
struct Lattice {
  std::array<double, 9> h{}, inv{};
  std::vector<std::array<double, 3>> vectors;  // the zero vector among them

  explicit Lattice(const CellBox& cell) {
    if (!cell.is_triclinic()) return;
    h = matrix_of(cell);
    const auto mats = zodi_core::pbc_utils::cell_and_inv_from_box(cell).value();
    inv = mats.second;
    double sum = 0.0;
    for (int r = 0; r < 3; ++r) sum += std::sqrt(h[3 * r] * h[3 * r] + h[3 * r + 1] * h[3 * r + 1] + h[3 * r + 2] * h[3 * r + 2]);
    // Coefficient k of a vector of length l is at most l / height_k, and
    // 1 / height_k is the length of column k of the inverse.
    int reach[3];
    for (int k = 0; k < 3; ++k)
      reach[k] = static_cast<int>(std::ceil(sum * std::sqrt(inv[k] * inv[k] + inv[3 + k] * inv[3 + k] + inv[6 + k] * inv[6 + k])));
    for (int i = -reach[0]; i <= reach[0]; ++i)
      for (int j = -reach[1]; j <= reach[1]; ++j)
        for (int l = -reach[2]; l <= reach[2]; ++l) {
          std::array<double, 3> v{};
          for (int k = 0; k < 3; ++k) v[k] = i * h[k] + j * h[3 + k] + l * h[6 + k];
          if (v[0] * v[0] + v[1] * v[1] + v[2] * v[2] <= sum * sum * (1.0 + 1e-9)) vectors.push_back(v);
        }
  }

  double distance(const Vec4f& a, const Vec4f& b, const CellBox& cell) const {
    double d[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
    if (cell.is_orthorhombic())
      for (int k = 0; k < 3; ++k) d[k] -= std::round(d[k] / cell.v[k]) * cell.v[k];
    if (!cell.is_triclinic()) return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    double s[3], e[3];
    for (int k = 0; k < 3; ++k) s[k] = d[0] * inv[k] + d[1] * inv[3 + k] + d[2] * inv[6 + k];
    for (int k = 0; k < 3; ++k) s[k] -= std::round(s[k]);
    for (int k = 0; k < 3; ++k) e[k] = s[0] * h[k] + s[1] * h[3 + k] + s[2] * h[6 + k];
    double best = HUGE_VAL;
    for (const auto& v : vectors) {
      const double x = e[0] + v[0], y = e[1] + v[1], z = e[2] + v[2];
      best = std::min(best, x * x + y * y + z * z);
    }
    return std::sqrt(best);
  }
};

// Random points in and around the cell, a share of them exactly on the
// faces between grid cells (fractions k / n of the cell vectors) and on
// the cell's own faces, some shifted by whole cell vectors.
std::vector<Vec4f> points_for(const Case& c, uint64_t seed) {
  auto rng = vorn_support::rng::ChaCha12::from_seed(seed);
  const auto h = c.cell.is_none() ? std::array<double, 9>{20, 0, 0, 0, 20, 0, 0, 0, 20} : matrix_of(c.cell);
  std::vector<Vec4f> out;
  for (std::size_t i = 0; i < c.atoms; ++i) {
    double f[3];
    for (double& v : f) {
      const uint32_t kind = rng.next_u32() % 4;
      if (kind == 0) v = static_cast<double>(rng.next_u32() % 9) / 8.0;  // on faces, 0 and 1 included
      else v = rng.standard_f64();
      if (!c.cell.is_none() && rng.next_u32() % 5 == 0) v += static_cast<double>(int(rng.next_u32() % 5) - 2);
    }
    Vec4f p{0, 0, 0, 1};
    for (int k = 0; k < 3; ++k) p[k] = static_cast<float>(f[0] * h[k] + f[1] * h[3 + k] + f[2] * h[6 + k]);
    out.push_back(p);
  }
  for (Vec4f& p : out) {
    const double pick = rng.standard_f64();
    if (c.odd == Odd::FarClusters && pick < 0.01) {
      // Around one of four places 10^3 A out, within a cutoff of each other.
      const uint32_t spot = rng.next_u32() % 4;
      const double at[4][3] = {{1e3, 0, 0}, {0, -1e3, 0}, {577, 577, 577}, {-700, 0, 714}};
      for (int k = 0; k < 3; ++k) p[k] = static_cast<float>(at[spot][k] + c.cutoff * (rng.standard_f64() - 0.5));
    } else if (c.odd == Odd::Spread && pick < 0.1) {
      double u[3], len = 0.0;
      for (double& v : u) {
        v = rng.standard_f64() - 0.5;
        len += v * v;
      }
      const double d = std::pow(10.0, 2.0 + 4.0 * rng.standard_f64()) / std::sqrt(len);
      for (int k = 0; k < 3; ++k) p[k] = static_cast<float>(p[k] + d * u[k]);
    } else if (c.odd == Odd::Halo && pick < 0.1) {
      p[0] = static_cast<float>(h[0] * (1.0 + 3.5 * rng.standard_f64()));
    } else if ((c.odd == Odd::CellShift || c.odd == Odd::FarCellShift) && pick < 0.1) {
      const int most = c.odd == Odd::CellShift ? 10 : 300;
      for (int r = 0; r < 3; ++r) {
        const double m = static_cast<double>(int(rng.next_u32() % uint32_t(2 * most + 1)) - most);
        for (int k = 0; k < 3; ++k) p[k] = static_cast<float>(p[k] + m * h[3 * r + k]);
      }
    }
  }
  if (c.odd == Odd::Mixed) {
    // Not finite: NaN, +inf and -inf, one coordinate each (atoms in the
    // first list, in both and in the second).
    out[3][0] = NAN;
    out[4][1] = HUGE_VALF;
    out[8][2] = -HUGE_VALF;
    // Far out: two strays half a cutoff apart and one alone; pairs a few
    // boxes beyond the rest (in an open grid's end cells).
    const float c2 = 0.5f * float(c.cutoff);
    out[10] = {3.0f, 4.0f, 1e6f, 1};
    out[16] = {3.0f, 4.0f + c2, 1e6f, 1};
    out[12][1] -= 1e4f;
    out[13] = {60.0f, 5.0f, 5.0f, 1};
    out[14] = {60.0f + c2, 5.0f, 5.0f, 1};
    out[18] = {5.0f, 70.0f, 5.0f, 1};
    out[19] = {5.0f + c2, 70.0f, 5.0f, 1};
  }
  return out;
}

bool finite(const Vec4f& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"open", CellBox::None(), 3.0, 400},
      {"cube", CellBox::Orthorhombic(30, 30, 30), 3.5, 500},
      {"cube, cutoff near half the box", CellBox::Orthorhombic(30, 30, 30), 14.9, 300},
      {"cube, barely two cutoffs wide", CellBox::Orthorhombic(20, 20, 20), 9.999f, 300},
      {"elongated", CellBox::Orthorhombic(50, 20, 12), 5.9, 500},
      {"one cell per axis", CellBox::Orthorhombic(12, 12, 12), 7.0, 200},
      {"skewed triclinic", CellBox::Triclinic({30, 0, 0, 10, 28, 0, -7, 5, 26}), 4.0, 500},
      {"triclinic, cutoff near half a height", CellBox::Triclinic({24, 0, 0, 8, 22, 0, 5, -6, 20}), 9.4, 300},
      // Cells a cutoff wide, three across: rows reach round the cell.
      {"skewed triclinic, three cells across", CellBox::Triclinic({30, 0, 0, 10, 28, 0, -7, 5, 26}), 8.0, 400},
      // Enough atoms that the few beyond nearly all others leave the span
      // of an open grid.
      {"open, odd atoms", CellBox::None(), 2.0, 1000, Odd::Mixed},
      {"cube, odd atoms", CellBox::Orthorhombic(30, 30, 30), 3.5, 1000, Odd::Mixed},
      {"skewed triclinic, odd atoms", CellBox::Triclinic({30, 0, 0, 10, 28, 0, -7, 5, 26}), 4.0, 500, Odd::Mixed},
      {"open, 1 % in clusters far out", CellBox::None(), 3.0, 800, Odd::FarClusters},
      {"open, 10 % spread far", CellBox::None(), 3.0, 600, Odd::Spread},
      {"open, a sparse slab beyond one face", CellBox::None(), 3.0, 1500, Odd::Halo},
      {"cube, 1 % in clusters far out", CellBox::Orthorhombic(30, 30, 30), 3.5, 600, Odd::FarClusters},
      {"cube, moved by cell vectors", CellBox::Orthorhombic(30, 30, 30), 3.5, 400, Odd::CellShift},
      {"skewed triclinic, moved by cell vectors", CellBox::Triclinic({30, 0, 0, 10, 28, 0, -7, 5, 26}), 4.0, 300,
       Odd::CellShift},
      // Cells whose grid is cut along a reduced basis of their lattice: a
      // long cell as GROMACS takes it, a short tilted c, a cube's lattice
      // through vectors far from reduced, a rhombic dodecahedron.
      {"long triclinic", CellBox::Triclinic({29, 0, 0, 9.15f, 113.3f, 0, 14.1f, -9.5f, 9.1f}), 4.0, 600},
      {"short tilted c", CellBox::Triclinic({36.85f, 0, 0, 0, 36.85f, 0, 16.75f, 13.4f, 22}), 3.5, 500, Odd::None,
       true},
      {"cube through a + b and a + b + c", CellBox::Triclinic({30, 0, 0, 30, 30, 0, 30, 30, 30}), 3.5, 500,
       Odd::None, true},
      {"cube through sheared vectors", CellBox::Triclinic({30, 0, 0, 90, 30, 0, -60, 150, 30}), 3.5, 400, Odd::None,
       true},
      {"dodecahedron", CellBox::Triclinic({30, 0, 0, 0, 30, 0, 15, 15, 21.2132f}), 4.0, 500, Odd::None, true},
      // (single precision leaves the lattice a hair off a cube's)
      {"cube of an odd edge through sheared vectors",
       CellBox::Triclinic({30.7f, 0, 0, 92.1f, 30.7f, 0, -61.4f, 153.5f, 30.7f}), 3.5, 400, Odd::None, true},
      {"cube through a + b and a + b + c, odd atoms", CellBox::Triclinic({30, 0, 0, 30, 30, 0, 30, 30, 30}), 3.5,
       600, Odd::Mixed, true},
      {"long triclinic, moved by hundreds of cell vectors",
       CellBox::Triclinic({29, 0, 0, 9.15f, 113.3f, 0, 14.1f, -9.5f, 9.1f}), 4.0, 500, Odd::FarCellShift},
      {"dodecahedron, moved by hundreds of cell vectors", CellBox::Triclinic({30, 0, 0, 0, 30, 0, 15, 15, 21.2132f}),
       4.0, 400, Odd::FarCellShift},
  };
  return table;
}

struct Seen {
  std::vector<int> visits;                             // per query entry
  std::set<std::pair<uint32_t, uint32_t>> pairs;       // (query entry, candidate entry)
  bool repeated = false;
  bool ascending = true;  // query entries visited in list order
};

enum class Visit { Blocks, Near, NearInOrder };

// The candidates of every query entry: whole blocks, or the entries the
// quick look keeps (in the search's order of queries or in list order).
Seen collect(PairSearch& s, std::size_t n_a, Visit how) {
  Seen seen;
  seen.visits.assign(n_a, 0);
  auto note = [&](std::size_t k, uint32_t e) {
    if (!seen.pairs.emplace(static_cast<uint32_t>(k), e).second) seen.repeated = true;
  };
  std::size_t next = 0;
  auto near = [&](std::size_t k, std::span<const uint32_t> entries) {
    ++seen.visits[k];
    seen.ascending = seen.ascending && k == next++;
    for (const uint32_t e : entries) note(k, e);
  };
  if (how == Visit::Near) {
    s.for_each_near(near);
    return seen;
  }
  if (how == Visit::NearInOrder) {
    s.for_each_near_in_order(near);
    return seen;
  }
  s.for_each([&](std::size_t k, std::span<const CandidateBlock> runs) {
    ++seen.visits[k];
    for (const CandidateBlock& blk : runs) {
      for (std::size_t i = 0; i < blk.n; ++i) note(k, blk.entry[i]);
      // Whole lanes past a run's end can be read.
      for (std::size_t i = blk.n; i < blk.n + 4; ++i) EXPECT_FALSE(std::isnan(blk.x[i]));
    }
  });
  return seen;
}

TEST(PairSearch, OffersEveryPairWithinTheCutoffOnce) {
  struct Way {
    Strategy strategy;
    int subdivision;
    Visit how;
  };
  const Way ways[] = {{Strategy::BruteForce, 0, Visit::Blocks}, {Strategy::Grid, 1, Visit::Blocks},
                      {Strategy::Grid, 2, Visit::Blocks},       {Strategy::Grid, 3, Visit::Blocks},
                      {Strategy::Grid, 1, Visit::Near},         {Strategy::Grid, 3, Visit::Near},
                      {Strategy::Grid, 2, Visit::NearInOrder},  {Strategy::BruteForce, 0, Visit::NearInOrder}};
  for (const Case& c : cases()) {
    const auto frame = points_for(c, 17 + c.atoms);
    // Two overlapping lists, and one list searched against itself.
    std::vector<uint32_t> a, b;
    for (uint32_t i = 0; i < frame.size(); ++i) {
      if (i % 3 != 2) a.push_back(i);
      if (i % 2 == 0) b.push_back(i);
    }
    // Every distance between atoms, once.
    const Lattice lattice(c.cell);
    const std::size_t n = frame.size();
    std::vector<double> distances(n * n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i; j < n; ++j)
        distances[i * n + j] = distances[j * n + i] = lattice.distance(frame[i], frame[j], c.cell);
    auto nearest_image = [&](const Vec4f& p, const Vec4f& q, const CellBox&) {
      return distances[static_cast<std::size_t>(&p - frame.data()) * n + static_cast<std::size_t>(&q - frame.data())];
    };
    for (const auto& [strategy, subdivision, how] : ways) {
      const bool near = how != Visit::Blocks;
      SCOPED_TRACE(c.name + (strategy == Strategy::Grid ? " / grid " + std::to_string(subdivision) : " / brute force") +
                   (near ? ", near" : "") + (how == Visit::NearInOrder ? " in order" : ""));
      PairSearch s;
      s.strategy = strategy;
      s.subdivision = subdivision;
      s.prepare(frame, a, b, c.cell, PairQuery{c.cutoff, false});
      EXPECT_EQ(s.uses_grid(), strategy == Strategy::Grid);
      Seen two = collect(s, a.size(), how);
      EXPECT_FALSE(two.repeated);
      if (how == Visit::NearInOrder) {
        EXPECT_TRUE(two.ascending);
      }
      EXPECT_TRUE(std::all_of(two.visits.begin(), two.visits.end(), [](int v) { return v == 1; }));
      std::size_t missing = 0;
      for (uint32_t k = 0; k < a.size(); ++k)
        for (uint32_t j = 0; j < b.size(); ++j)
          if (nearest_image(frame[a[k]], frame[b[j]], c.cell) <= c.cutoff && !two.pairs.count({k, j})) ++missing;
      EXPECT_EQ(missing, 0u);
      std::size_t not_finite = 0;
      for (const auto& [k, j] : two.pairs) not_finite += !finite(frame[a[k]]) || !finite(frame[b[j]]);
      EXPECT_EQ(not_finite, 0u);
      // (every grid looks, but one of a triclinic cell with fewer than 2m + 1
      // cells along an axis)
      if (near && strategy == Strategy::Grid && (!c.cell.is_triclinic() || c.looked)) EXPECT_TRUE(s.quick_look());
      if (near && strategy == Strategy::Grid && s.quick_look()) {
        // The quick look keeps nothing far: beyond the cutoff and a margin
        // of rounding that grows with the magnitude of the atoms (the grid's
        // or those of a pair far out). It does not look at strays.
        auto magnitude = [](const Vec4f& p) {
          return double(std::max({std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2])}));
        };
        auto stray = [&](const Vec4f& p) { return !c.cell.is_none() && magnitude(p) > 5e4; };
        double scale = 100.0;
        for (const Vec4f& p : frame)
          if (finite(p) && magnitude(p) <= 5e4) scale = std::max(scale, magnitude(p));
        std::size_t far = 0;
        for (const auto& [k, j] : two.pairs) {
          const Vec4f &p = frame[a[k]], &q = frame[b[j]];
          far += !stray(p) && !stray(q) &&
                 nearest_image(p, q, c.cell) >
                     c.cutoff * 1.001 + 2e-5 * (scale + 2.0 * std::max(magnitude(p), magnitude(q)));
        }
        EXPECT_EQ(far, 0u);
      }

      s.prepare(frame, a, {}, c.cell, PairQuery{c.cutoff, true});
      Seen one = collect(s, a.size(), how);
      EXPECT_FALSE(one.repeated);
      EXPECT_TRUE(std::all_of(one.visits.begin(), one.visits.end(), [](int v) { return v == 1; }));
      missing = 0;
      not_finite = 0;
      for (const auto& [k, j] : one.pairs) {
        EXPECT_NE(k, j);
        EXPECT_EQ(one.pairs.count({j, k}), 0u) << k << " " << j;
        not_finite += !finite(frame[a[k]]) || !finite(frame[a[j]]);
      }
      EXPECT_EQ(not_finite, 0u);
      for (uint32_t k = 0; k < a.size(); ++k)
        for (uint32_t j = k + 1; j < a.size(); ++j)
          if (nearest_image(frame[a[k]], frame[a[j]], c.cell) <= c.cutoff && !one.pairs.count({k, j}) &&
              !one.pairs.count({j, k}))
            ++missing;
      EXPECT_EQ(missing, 0u);
    }
  }
}

TEST(PairSearch, FallsBackToBruteForceWhereNoGridFits) {
  std::vector<Vec4f> frame(300);
  for (std::size_t i = 0; i < frame.size(); ++i)
    frame[i] = {float(i % 10) * 3.0f, float(i / 10 % 10) * 3.0f, float(i / 100) * 3.0f, 1.0f};
  std::vector<uint32_t> all(frame.size());
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  PairSearch s;
  s.strategy = Strategy::Grid;
  const CellBox cube = CellBox::Orthorhombic(30, 30, 30);
  s.prepare(frame, all, all, cube, PairQuery{4.0, false});
  EXPECT_TRUE(s.uses_grid());
  // A cutoff that is not a finite positive number, a cell of no volume:
  // brute force.
  for (const double cut : {0.0, -1.0, std::nan(""), HUGE_VAL}) {
    s.prepare(frame, all, all, cube, PairQuery{cut, false});
    EXPECT_FALSE(s.uses_grid()) << cut;
  }
  for (const CellBox& flat : {CellBox::Orthorhombic(30, 0, 30), CellBox::Orthorhombic(30, NAN, 30),
                              CellBox::Triclinic({30, 0, 0, 60, 0, 0, 0, 0, 30})}) {
    s.prepare(frame, all, all, flat, PairQuery{4.0, false});
    EXPECT_FALSE(s.uses_grid());
  }
  // A coordinate that is not finite, or one far beyond the rest, leaves
  // the grid to the others.
  frame[7][1] = NAN;
  s.prepare(frame, all, all, cube, PairQuery{4.0, false});
  EXPECT_TRUE(s.uses_grid());
  s.prepare(frame, all, all, CellBox::None(), PairQuery{4.0, false});
  EXPECT_TRUE(s.uses_grid());
  frame[7][1] = 1e7f;
  s.prepare(frame, all, all, CellBox::None(), PairQuery{4.0, false});
  EXPECT_TRUE(s.uses_grid());
  // Left to itself, a search takes the grid only where cells are small
  // against the box.
  frame[7][1] = 0.0f;
  s.strategy = Strategy::Automatic;
  s.prepare(frame, all, all, cube, PairQuery{4.0, false});
  EXPECT_TRUE(s.uses_grid());
  s.prepare(frame, all, all, cube, PairQuery{12.0, false});
  EXPECT_FALSE(s.uses_grid());
  // Three zero lengths (what a reader gives for a frame without a box)
  // image nothing: no cell, searched on its grid, with its pairs.
  s.strategy = Strategy::Grid;
  s.prepare(frame, all, all, CellBox::Orthorhombic(0, 0, 0), PairQuery{4.0, false});
  EXPECT_TRUE(s.uses_grid());
  const auto zero = collect(s, all.size(), Visit::Near).pairs;
  s.prepare(frame, all, all, CellBox::None(), PairQuery{4.0, false});
  EXPECT_TRUE(s.uses_grid());
  EXPECT_EQ(zero, collect(s, all.size(), Visit::Near).pairs);
}

}  // namespace

// A cube's lattice written through sheared vectors, in single precision so
// that it is a hair off a cube's, is cut along the cube's own edges: a
// lattice with right angles has several obtuse superbases, and one whose
// shortest three hold a face diagonal would cut slices 1 / sqrt(2) as thick.
TEST(PeriodicCell, ReducedBasisOfAShearedCubeIsItsEdges) {
  for (const float edge : {30.0f, 30.7f, 41.13f}) {
    SCOPED_TRACE(edge);
    const auto cell = PeriodicCell::of(
        CellBox::Triclinic({edge, 0, 0, 3 * edge, edge, 0, -2 * edge, 5 * edge, edge}));
    ASSERT_TRUE(cell.has_value());
    for (const double h : cell->reduced_heights) EXPECT_NEAR(h, edge, 1e-3 * edge);
  }
}

// The bulk an open grid spans is sampled in a scrambled order: where every
// k-th point lies far out (every tenth water of a large frame moved far
// together, its oxygen every 30th atom, as a sample of every 30th atom
// would take), the sample still takes the rest for the bulk.
TEST(PairSearch, BulkSampleSeesThroughEveryKthPointMoved) {
  for (const std::size_t n : {std::size_t{3 * 40960}, std::size_t{985527}}) {
    SCOPED_TRACE(n);
    const std::size_t step = n / kBulkSample;
    const auto coord = [&](std::size_t i, std::size_t k) {
      const double v = static_cast<double>((i * 7919 + k * 104729) % 1000) * 0.1;  // within [0, 100)
      return (i / 3) % 10 == 0 || i % step == 0 ? v + 1e4 : v;
    };
    std::vector<double> sample;
    std::array<double, 3> lo{-1e9, -1e9, -1e9}, hi{1e9, 1e9, 1e9};
    narrow_to_bulk(n, coord, sample, lo, hi);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_GT(lo[k], -10.0);
      EXPECT_LT(hi[k], 110.0);
    }
  }
}
