// Groups made whole by their own shape: molecules listed in chain order,
// with their hydrogens after all the carbons, with a pendant group listed
// last, a ring, two chains side by side, and three carbons
// with the first one's hydrogen listed last, each atom wrapped into its
// cell and moved by a few whole cell vectors, in a cube, an orthorhombic
// cell, a rhombic dodecahedron and a sheared cell (and the cube and the
// dodecahedron written through sheared vectors), in Angstrom and in nm
// (with and without a scale), against the molecule as it was built. And
// the same groups inside half the shortest lattice vector: each atom at its
// nearest image from the first, to the bit.
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/src/random.hpp"
#include "zodi-core/src/neighbors/periodic_cell.hpp"
#include "zodi-core/src/pbc_utils.hpp"

namespace {

using zodi_core::CellBox;
using zodi_core::neighbors::FrameImage;
using zodi_core::neighbors::WholeKeep;
using zodi_core::neighbors::WholeScratch;
using Vec = std::array<double, 3>;

Vec add(const Vec& a, const Vec& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec mul(const Vec& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }

// A zigzag carbon chain along x (1.26 A a carbon), every carbon with two
// hydrogens (1.09 A out, above and below the zigzag's plane).
std::vector<Vec> chain_carbons(std::size_t n, const Vec& from = {0, 0, 0}) {
  std::vector<Vec> c;
  for (std::size_t i = 0; i < n; ++i) c.push_back(add(from, {1.26 * double(i), 0.87 * double(i % 2), 0.0}));
  return c;
}
Vec hydrogen(const Vec& c, std::size_t i, int side) {
  const double y = i % 2 ? 0.55 : -0.55;
  return add(c, {0.0, y, 0.9 * side});
}

struct Molecule {
  std::string name;
  std::vector<Vec> atoms;  // as built, whole
};

std::vector<Molecule> molecules() {
  std::vector<Molecule> out;
  const std::size_t n = 24;  // 29 A end to end
  const auto c = chain_carbons(n);
  {
    Molecule m{"chain order", {}};
    for (std::size_t i = 0; i < n; ++i) {
      m.atoms.push_back(c[i]);
      m.atoms.push_back(hydrogen(c[i], i, 1));
      m.atoms.push_back(hydrogen(c[i], i, -1));
    }
    out.push_back(m);
  }
  {
    Molecule m{"hydrogens last", c};
    for (std::size_t i = 0; i < n; ++i) {
      m.atoms.push_back(hydrogen(c[i], i, 1));
      m.atoms.push_back(hydrogen(c[i], i, -1));
    }
    out.push_back(m);
  }
  {
    // Six carbons off the chain's third (1.5 A steps along y), listed last.
    Molecule m{"pendant last", c};
    for (std::size_t k = 1; k <= 6; ++k) m.atoms.push_back(add(c[2], {0.3 * double(k % 2), 1.5 * double(k), 0.0}));
    out.push_back(m);
  }
  {
    // 48 atoms on a circle 22 A across (1.44 A apart), listed around it.
    Molecule m{"ring", {}};
    for (std::size_t k = 0; k < 48; ++k) {
      const double t = 2.0 * M_PI * double(k) / 48.0;
      m.atoms.push_back({11.0 * std::cos(t), 11.0 * std::sin(t), 0.4 * double(k % 2)});
    }
    out.push_back(m);
  }
  {
    // Two chains of 20 carbons and their hydrogens side by side, 6 A apart
    // (4 A between their nearest atoms): no listed step within either is that
    // long, so the second is joined past the reach of the pieces.
    Molecule m{"two chains side by side", {}};
    for (const double y : {0.0, 6.0}) {
      const auto c2 = chain_carbons(20, {0.0, y, 0.0});
      for (std::size_t i = 0; i < c2.size(); ++i) {
        m.atoms.push_back(c2[i]);
        m.atoms.push_back(hydrogen(c2[i], i, 1));
        m.atoms.push_back(hydrogen(c2[i], i, -1));
      }
    }
    out.push_back(m);
  }
  {
    // The two chains side by side listed in a random order: no listed step
    // says anything of the shape.
    Molecule m{"two chains side by side, listed at random", out.back().atoms};
    auto rng = vorn_support::rng::ChaCha12::from_seed(11);
    for (std::size_t k = m.atoms.size(); k > 1; --k) std::swap(m.atoms[k - 1], m.atoms[rng.next_u32() % k]);
    out.push_back(m);
  }
  {
    // C0, C1, C2 12 A apart, and C0's hydrogen listed last.
    out.push_back({"three carbons, H0 last", {{0, 0, 0}, {12, 0, 0}, {24, 0, 0}, {0, 1.09, 0}}});
  }
  return out;
}

struct Cell {
  std::string name;
  std::array<double, 9> h;  // rows a, b, c, in A
};

std::vector<Cell> cells() {
  const double s2 = std::sqrt(2.0);
  return {
      {"cube", {40, 0, 0, 0, 40, 0, 0, 0, 40}},
      {"orthorhombic", {40, 0, 0, 0, 44, 0, 0, 0, 48}},
      {"dodecahedron", {44, 0, 0, 0, 44, 0, 22, 22, 22 * s2}},
      {"sheared", {44, 0, 0, 14, 42, 0, -10, 12, 40}},
      // The cube's and the dodecahedron's lattices through a + b, a + b + c.
      {"cube through a + b, a + b + c", {40, 0, 0, 40, 40, 0, 40, 40, 40}},
      {"dodecahedron through a + b, a + b + c", {44, 0, 0, 44, 44, 0, 66, 66, 22 * s2}},
  };
}

CellBox box_of(const Cell& c, double unit) {
  if (c.h[1] == 0 && c.h[2] == 0 && c.h[3] == 0 && c.h[5] == 0 && c.h[6] == 0 && c.h[7] == 0)
    return CellBox::Orthorhombic(float(c.h[0] / unit), float(c.h[4] / unit), float(c.h[8] / unit));
  std::array<float, 9> m{};
  for (std::size_t i = 0; i < 9; ++i) m[i] = float(c.h[i] / unit);
  return CellBox::Triclinic(m);
}

// A random rotation (unit quaternion) of v.
Vec rotate(const std::array<double, 4>& q, const Vec& v) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  return {(1 - 2 * (y * y + z * z)) * v[0] + 2 * (x * y - w * z) * v[1] + 2 * (x * z + w * y) * v[2],
          2 * (x * y + w * z) * v[0] + (1 - 2 * (x * x + z * z)) * v[1] + 2 * (y * z - w * x) * v[2],
          2 * (x * z - w * y) * v[0] + 2 * (y * z + w * x) * v[1] + (1 - 2 * (x * x + y * y)) * v[2]};
}

// The molecule rotated and moved into the cell, then each atom wrapped into
// it and moved by up to one cell vector each way along each: (whole, moved),
// in A.
std::pair<std::vector<Vec>, std::vector<Vec>> placed_in(const Molecule& mol, const Cell& cell,
                                                         vorn_support::rng::ChaCha12& rng) {
  std::array<double, 4> q{};
  double qn = 0.0;
  for (double& v : q) v = rng.standard_f64() - 0.5, qn += v * v;
  for (double& v : q) v /= std::sqrt(qn);
  Vec at{};
  for (std::size_t a = 0; a < 3; ++a) at[a] = 60.0 * rng.standard_f64() - 10.0;
  zodi_core::pbc_utils::Mat3d h{};
  for (std::size_t i = 0; i < 9; ++i) h[i] = cell.h[i];
  const auto inv = zodi_core::pbc_utils::inverse3(h).value();
  std::vector<Vec> whole, moved;
  for (const Vec& v : mol.atoms) {
    const Vec w = add(rotate(q, v), at);
    whole.push_back(w);
    // Fractional coordinates wrapped into [0, 1), then a random shift.
    Vec f{};
    for (std::size_t j = 0; j < 3; ++j) {
      f[j] = w[0] * inv[j] + w[1] * inv[3 + j] + w[2] * inv[6 + j];
      f[j] = f[j] - std::floor(f[j]) + double(int(3.0 * rng.standard_f64()) - 1);
    }
    Vec m{};
    for (std::size_t j = 0; j < 3; ++j) m[j] = f[0] * h[j] + f[1] * h[3 + j] + f[2] * h[6 + j];
    moved.push_back(m);
  }
  return {whole, moved};
}

// The group made whole by whole_group from coordinates in `unit` A (1 or
// 10), its differences scaled by `scale`: each atom's place from the first,
// in A.
std::vector<Vec> made_whole(const std::vector<Vec>& moved, const Cell& cell, double unit, double scale,
                            WholeScratch* scratch, WholeKeep* keep = nullptr) {
  const FrameImage image = FrameImage::of(box_of(cell, unit), scale).value();
  std::vector<std::array<float, 3>> x;
  for (const Vec& m : moved) x.push_back({float(m[0] / unit), float(m[1] / unit), float(m[2] / unit)});
  std::vector<Vec> out(x.size(), Vec{0, 0, 0});
  image.whole_group(
      x.size(),
      [&](std::size_t k, double* d) {
        for (std::size_t a = 0; a < 3; ++a) d[a] = (double(x[k][a]) - double(x[0][a])) * scale;
      },
      [&](std::size_t k, const double* d) { out[k] = mul({d[0], d[1], d[2]}, unit / scale); }, scratch, keep);
  return out;
}

TEST(WholeGroup, ByItsShapeInEveryCellAndUnit) {
  auto rng = vorn_support::rng::ChaCha12::from_seed(5);
  WholeScratch scratch;
  const struct {
    const char* name;
    double unit, scale;
  } units[] = {{"A", 1.0, 1.0}, {"nm", 10.0, 1.0}, {"nm scaled to A", 10.0, 10.0}};
  for (const Cell& cell : cells()) {
    for (const Molecule& mol : molecules()) {
      SCOPED_TRACE(cell.name + ", " + mol.name);
      for (int trial = 0; trial < 6; ++trial) {
        const auto [whole, moved] = placed_in(mol, cell, rng);
        for (const auto& u : units) {
          SCOPED_TRACE(u.name);
          const auto got = made_whole(moved, cell, u.unit, u.scale, trial % 2 ? &scratch : nullptr);
          for (std::size_t k = 1; k < whole.size(); ++k)
            for (std::size_t a = 0; a < 3; ++a)
              ASSERT_NEAR(got[k][a], whole[k][a] - whole[0][a], 2e-4) << "trial " << trial << " atom " << k;
        }
      }
    }
  }
}

// An atom that is not finite is handed on as it is and joined to nothing;
// the rest come out whole, an atom read 250 cells away among them, and
// pair_vectors leaves a pair with the atom not finite to the group made
// whole.
TEST(WholeGroup, AnAtomNotFiniteIsPassedOver) {
  auto rng = vorn_support::rng::ChaCha12::from_seed(6);
  const Molecule mol = molecules()[1];  // hydrogens last
  for (const Cell& cell : cells()) {
    SCOPED_TRACE(cell.name);
    auto [whole, moved] = placed_in(mol, cell, rng);
    const std::size_t gone = 5, far = 9;
    moved[gone] = {std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0};
    for (std::size_t a = 0; a < 3; ++a) moved[far][a] += 250.0 * cell.h[a];
    const auto got = made_whole(moved, cell, 1.0, 1.0, nullptr);
    EXPECT_TRUE(std::isnan(got[gone][0]));
    for (std::size_t k = 1; k < whole.size(); ++k) {
      if (k == gone) continue;
      // (The far atom read in single precision, 10^4 A out: to 2e-3.)
      for (std::size_t a = 0; a < 3; ++a)
        ASSERT_NEAR(got[k][a], whole[k][a] - whole[0][a], k == far ? 2e-3 : 2e-4) << k;
    }
    const FrameImage image = FrameImage::of(box_of(cell, 1.0)).value();
    std::vector<std::array<float, 3>> x;
    for (const Vec& m : moved) x.push_back({float(m[0]), float(m[1]), float(m[2])});
    const auto raw = [&](std::size_t k, double* d) {
      for (std::size_t a = 0; a < 3; ++a) d[a] = double(x[k][a]) - double(x[0][a]);
    };
    std::array<double, 3> v[1];
    const std::array<uint32_t, 2> absent[1] = {{2, uint32_t(gone)}};
    EXPECT_FALSE(image.pair_vectors(x.size(), raw, std::span<const std::array<uint32_t, 2>>(absent, 1), v));
    const std::array<uint32_t, 2> out_of_group[1] = {{2, uint32_t(x.size())}};
    EXPECT_FALSE(image.pair_vectors(x.size(), raw, std::span<const std::array<uint32_t, 2>>(out_of_group, 1), v));
  }
}

// Within half the shortest lattice vector of the first atom every atom
// stays at its nearest image from it, to the bit, however it is listed.
TEST(WholeGroup, CompactGroupsKeepTheNearestImageFromTheFirst) {
  auto rng = vorn_support::rng::ChaCha12::from_seed(7);
  for (const Cell& cell : cells()) {
    SCOPED_TRACE(cell.name);
    // The molecules shrunk to a third: all within 15 A of their first atom.
    for (Molecule mol : molecules()) {
      for (Vec& v : mol.atoms) v = mul(v, 1.0 / 3.0);
      const auto [whole, moved] = placed_in(mol, cell, rng);
      const FrameImage image = FrameImage::of(box_of(cell, 1.0)).value();
      std::size_t checked = 0;
      image.whole_group(
          moved.size(),
          [&](std::size_t k, double* d) {
            for (std::size_t a = 0; a < 3; ++a) d[a] = moved[k][a] - moved[0][a];
          },
          [&](std::size_t k, const double* d) {
            double e[3];
            for (std::size_t a = 0; a < 3; ++a) e[a] = moved[k][a] - moved[0][a];
            image.apply(e);
            for (std::size_t a = 0; a < 3; ++a) ASSERT_EQ(d[a], e[a]) << mol.name << " atom " << k;
            ++checked;
          });
      EXPECT_EQ(checked, moved.size() - 1);
    }
  }
}

// A chain whose ends come nearer each other's images than its bonds are
// long, but no nearer than its non-bonded neighbours: 30 carbons (1.53 A
// bonds) along a cell vector of 40 A, 3.2-3.9 A from end to image, their 60
// hydrogens listed after them, turned a little about the axis, in the cube,
// the orthorhombic cell and the sheared cell along its first vector.
TEST(WholeGroup, AChainNearItsOwnImage) {
  auto rng = vorn_support::rng::ChaCha12::from_seed(12);
  for (const std::size_t c : {0u, 1u, 3u}) {
    const Cell cell = cells()[c];
    SCOPED_TRACE(cell.name);
    for (int trial = 0; trial < 8; ++trial) {
      const double gap = 3.2 + 0.1 * trial, step = (40.0 - gap) / 29.0;  // along x, a carbon
      const double rise = std::sqrt(1.53 * 1.53 - step * step);
      std::vector<Vec> whole;
      for (std::size_t i = 0; i < 30; ++i) whole.push_back({step * double(i), rise * double(i % 2), 0.0});
      for (std::size_t i = 0; i < 30; ++i)
        for (const int side : {1, -1}) whole.push_back(add(whole[i], {0.0, i % 2 ? 0.55 : -0.55, 0.9 * side}));
      // A small turn about x and a shift; each atom wrapped into the cell.
      const double t = 0.3 * rng.standard_f64(), ct = std::cos(t), st = std::sin(t);
      const Vec at = {40.0 * rng.standard_f64(), 10.0 + 20.0 * rng.standard_f64(), 10.0 + 20.0 * rng.standard_f64()};
      zodi_core::pbc_utils::Mat3d h{};
      for (std::size_t i = 0; i < 9; ++i) h[i] = cell.h[i];
      const auto inv = zodi_core::pbc_utils::inverse3(h).value();
      std::vector<Vec> moved;
      for (Vec& v : whole) {
        v = add({v[0], ct * v[1] - st * v[2], st * v[1] + ct * v[2]}, at);
        Vec f{}, m{};
        for (std::size_t j = 0; j < 3; ++j) {
          f[j] = v[0] * inv[j] + v[1] * inv[3 + j] + v[2] * inv[6 + j];
          f[j] -= std::floor(f[j]);
        }
        for (std::size_t j = 0; j < 3; ++j) m[j] = f[0] * h[j] + f[1] * h[3 + j] + f[2] * h[6 + j];
        moved.push_back(m);
      }
      const auto got = made_whole(moved, cell, 1.0, 1.0, nullptr);
      for (std::size_t k = 1; k < whole.size(); ++k)
        for (std::size_t a = 0; a < 3; ++a)
          ASSERT_NEAR(got[k][a], whole[k][a] - whole[0][a], 2e-4) << "gap " << gap << " atom " << k;
    }
  }
}

// A keep carried from frame to frame (the cut the last frame took): the
// same molecule turned and moved in every frame, and one listed otherwise
// under the same keep, in A and in nm, each frame whole and as it is with
// nothing kept.
TEST(WholeGroup, AKeptTreeFollowsTheGroup) {
  auto rng = vorn_support::rng::ChaCha12::from_seed(13);
  const auto mols = molecules();
  for (const Cell& cell : cells()) {
    SCOPED_TRACE(cell.name);
    WholeScratch scratch;
    WholeKeep keep;
    // Hydrogens last, then chain order (as many atoms, listed otherwise),
    // the side-by-side chains listed at random, hydrogens last again.
    for (const Molecule& mol : {mols[1], mols[0], mols[5], mols[1]}) {
      for (int frame = 0; frame < 4; ++frame) {
        const auto [whole, moved] = placed_in(mol, cell, rng);
        const double unit = frame % 2 ? 10.0 : 1.0;
        const auto got = made_whole(moved, cell, unit, 1.0, &scratch, &keep);
        const auto alone = made_whole(moved, cell, unit, 1.0, nullptr);
        for (std::size_t k = 1; k < whole.size(); ++k)
          for (std::size_t a = 0; a < 3; ++a) {
            ASSERT_NEAR(got[k][a], whole[k][a] - whole[0][a], 2e-4) << mol.name << " frame " << frame << " atom " << k;
            ASSERT_NEAR(got[k][a], alone[k][a], 1e-9) << mol.name << " frame " << frame << " atom " << k;
          }
      }
    }
  }
}

// A group of many pieces far apart (5,000 atoms strewn over the cell): each
// atom is placed at an image of itself, whichever way it is joined.
TEST(WholeGroup, ManyPiecesFarApartAreEachPlacedAtAnImage) {
  auto rng = vorn_support::rng::ChaCha12::from_seed(9);
  for (const Cell& cell : cells()) {
    SCOPED_TRACE(cell.name);
    std::vector<Vec> moved(5000);
    for (Vec& m : moved)
      for (std::size_t a = 0; a < 3; ++a) m[a] = 60.0 * rng.standard_f64();
    const auto got = made_whole(moved, cell, 1.0, 1.0, nullptr);
    zodi_core::pbc_utils::Mat3d h{};
    for (std::size_t i = 0; i < 9; ++i) h[i] = cell.h[i];
    const auto inv = zodi_core::pbc_utils::inverse3(h).value();
    for (std::size_t k = 1; k < moved.size(); ++k)
      for (std::size_t j = 0; j < 3; ++j) {
        double t = 0.0;
        for (std::size_t a = 0; a < 3; ++a)
          t += (got[k][a] - (double(float(moved[k][a])) - double(float(moved[0][a])))) * inv[3 * a + j];
        ASSERT_NEAR(t, std::round(t), 1e-6) << k;
      }
  }
}

// A coil of n beads, 1.53 A bonds at 111 degrees with torsions at random,
// no bead within 3 A of another more than two bonds away. (A walk that has
// boxed itself in, no torsion clear in a thousand tries, steps back a few
// beads.)
std::vector<Vec> coil(std::size_t n, vorn_support::rng::ChaCha12& rng) {
  std::vector<Vec> x{{0, 0, 0}, {1.53, 0, 0}, {1.53 - 1.53 * std::cos(1.937), 1.53 * std::sin(1.937), 0}};
  const auto sub = [](const Vec& a, const Vec& b) { return Vec{a[0] - b[0], a[1] - b[1], a[2] - b[2]}; };
  const auto cross = [](const Vec& a, const Vec& b) {
    return Vec{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  };
  const auto unit = [](const Vec& a) { return mul(a, 1.0 / std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2])); };
  int tries = 0;
  while (x.size() < n) {
    const std::size_t k = x.size();
    const Vec b = unit(sub(x[k - 1], x[k - 2])), nrm = unit(cross(sub(x[k - 2], x[k - 3]), b)), m = cross(nrm, b);
    const double t = 2.0 * M_PI * rng.standard_f64(), a = M_PI - 1.937;
    const Vec d = add(add(mul(b, 1.53 * std::cos(a)), mul(m, 1.53 * std::sin(a) * std::cos(t))),
                      mul(nrm, 1.53 * std::sin(a) * std::sin(t)));
    const Vec next = add(x[k - 1], d);
    bool clear = true;
    for (std::size_t j = 0; j + 2 < k && clear; ++j) {
      const Vec e = sub(next, x[j]);
      clear = e[0] * e[0] + e[1] * e[1] + e[2] * e[2] > 9.0;
    }
    if (clear) {
      x.push_back(next);
      tries = 0;
    } else if (++tries == 1000) {
      x.resize(std::max<std::size_t>(3, x.size() - 5));
      tries = 0;
    }
  }
  return x;
}

// A crowd of 8,000 atoms at one point or within a hair of it (dummy atoms
// written with rounding noise, a collapsed frame: within 1e-3 A, within
// 5e-2 A) 12 A from a 120-bead coil, as one group, in every cell, the
// crowd split by the cell where it falls on a face: the coil comes out
// whole along its bonds, the crowd at one image, in room a small multiple
// of the group's size (every pair in the crowd a link took hundreds of
// MB). Then the coil alone, after the crowd in the same thread, comes out
// to the bit as before it, the thread keeping no more room than it keeps
// for any group.
TEST(WholeGroup, ACrowdNearOnePoint) {
  auto rng = vorn_support::rng::ChaCha12::from_seed(74);
  const std::vector<Vec> beads = coil(120, rng);
  Vec centre{0, 0, 0};
  for (const Vec& b : beads) centre = add(centre, mul(b, 1.0 / double(beads.size())));
  for (const Cell& cell : cells()) {
    for (const double spread : {0.0, 1e-3, 5e-2}) {
      SCOPED_TRACE(cell.name + " spread " + std::to_string(spread));
      std::vector<Vec> atoms = beads;
      for (std::size_t k = 0; k < 8000; ++k) {
        Vec p = add(centre, {12.0, 0.0, 0.0});
        for (std::size_t a = 0; a < 3; ++a) p[a] += spread * (rng.standard_f64() - 0.5);
        atoms.push_back(p);
      }
      const auto [whole, moved] = placed_in(Molecule{"coil and crowd", atoms}, cell, rng);
      const std::vector<Vec> coil_moved(moved.begin(), moved.begin() + 120);
      const auto before = made_whole(coil_moved, cell, 1.0, 1.0, nullptr);
      WholeScratch scratch;
      const auto got = made_whole(moved, cell, 1.0, 1.0, &scratch);
      EXPECT_LT(scratch.bytes(), 2048 * moved.size() + (std::size_t{1} << 20));
      for (std::size_t k = 1; k < 120; ++k)
        for (std::size_t a = 0; a < 3; ++a)
          ASSERT_NEAR(got[k][a] - got[0][a], whole[k][a] - whole[0][a], 1e-4) << "bead " << k;
      for (std::size_t k = 121; k < got.size(); ++k)
        for (std::size_t a = 0; a < 3; ++a) ASSERT_NEAR(got[k][a], got[120][a], 1.8 * spread + 1e-4) << "atom " << k;
      const auto after = made_whole(coil_moved, cell, 1.0, 1.0, nullptr);
      EXPECT_EQ(after, before);
      EXPECT_LE(WholeScratch::of_thread().bytes(), WholeScratch::kRoomKept);
    }
  }
}

// Crowds whose own spacing sets the first cut: 5,000 atoms spread evenly
// over +-0.01 A and +-0.03 A of a point 1.5 A past the end of a rod of 22
// atoms 1.5 A apart (the atoms' nearest neighbours a few thousandths of an
// angstrom apart, where a cut as wide as the crowd would link every pair of
// it), as one group, in every cell: the rod comes out whole and the crowd
// at one image, in room and time a small multiple of the same atoms at one
// point.
TEST(WholeGroup, ACrowdWhoseSpacingSetsTheCut) {
  auto rng = vorn_support::rng::ChaCha12::from_seed(75);
  for (const Cell& cell : cells()) {
    double at_one_point = 0.0;
    for (const double half : {0.0, 0.01, 0.03}) {
      SCOPED_TRACE(cell.name + " +-" + std::to_string(half));
      std::vector<Vec> atoms;
      for (int k = 0; k < 22; ++k) atoms.push_back({1.5 * k, 0.0, 0.0});
      for (std::size_t k = 0; k < 5000; ++k) {
        Vec p{1.5 * 22, 0.0, 0.0};
        for (double& v : p) v += half * (2.0 * rng.standard_f64() - 1.0);
        atoms.push_back(p);
      }
      const auto [whole, moved] = placed_in(Molecule{"rod and crowd", atoms}, cell, rng);
      WholeScratch scratch;
      std::vector<Vec> got;
      double best = 1e300;
      for (int r = 0; r < 3; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        got = made_whole(moved, cell, 1.0, 1.0, &scratch);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      }
      if (half == 0.0) at_one_point = best;
      EXPECT_LT(scratch.bytes(), 2048 * moved.size() + (std::size_t{1} << 20));
      EXPECT_LT(best, 40.0 * at_one_point + 0.01);
      for (std::size_t k = 1; k < got.size(); ++k)
        for (std::size_t a = 0; a < 3; ++a)
          ASSERT_NEAR(got[k][a] - got[0][a], whole[k][a] - whole[0][a], 1e-4) << "atom " << k;
    }
  }
}

// A group that needs more room than a thread keeps between runs (250,000
// atoms strewn at liquid density): while a run lasts the thread keeps it
// from call to call (a keep holds a cut, never room), and gives it back
// when the run ends; outside a run a call gives it back as it ends. The
// answers are those of a scratch of the caller's own.
TEST(WholeGroup, RoomPastWhatAThreadKeeps) {
  auto rng = vorn_support::rng::ChaCha12::from_seed(12);
  const Cell cell{"cube", {136, 0, 0, 0, 136, 0, 0, 0, 136}};
  std::vector<Vec> moved(250000);
  for (Vec& m : moved)
    for (std::size_t a = 0; a < 3; ++a) m[a] = 136.0 * rng.standard_f64();
  WholeScratch own;
  const auto want = made_whole(moved, cell, 1.0, 1.0, &own);
  ASSERT_GT(own.bytes(), WholeScratch::kRoomKept);
  {
    zodi_core::neighbors::WholeRunRoom run;
    WholeKeep keep;
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(made_whole(moved, cell, 1.0, 1.0, nullptr, call ? &keep : nullptr), want);
      EXPECT_GT(WholeScratch::of_thread().bytes(), WholeScratch::kRoomKept);
    }
    {
      zodi_core::neighbors::WholeRunRoom inner;  // (runs within a run keep it too)
    }
    EXPECT_GT(WholeScratch::of_thread().bytes(), WholeScratch::kRoomKept);
  }
  EXPECT_LE(WholeScratch::of_thread().bytes(), WholeScratch::kRoomKept);
  EXPECT_EQ(made_whole(moved, cell, 1.0, 1.0, nullptr), want);
  EXPECT_LE(WholeScratch::of_thread().bytes(), WholeScratch::kRoomKept);
}

// What a keep holds never changes a frame's answer, whatever came before
// under it: two chains touching end to end that part to 6, 7 and 8 A, a
// ring and then a chain listed alike under one keep (another group's cut),
// and back; waters strewn thinly, then closer, then thinly again (where the
// last frame's passes between pieces reached); each frame against the same
// frame with nothing kept.
TEST(WholeGroup, AKeepNeverChangesTheAnswer) {
  const auto mols = molecules();
  int jumped = 0;
  for (const Cell& cell : cells()) {
    SCOPED_TRACE(cell.name);
    WholeScratch scratch;
    WholeKeep keep;
    std::vector<std::vector<Vec>> frames;
    // Two 20-carbon chains along x, end to end 1.8 A apart, then apart;
    // then two of 11 with their hydrogens (more than a few dozen atoms),
    // their ends from 1.8 to 7 A apart, each frame after one with the same
    // atoms.
    for (const double gap : {1.8, 6.0, 7.0, 8.0, 1.8}) {
      std::vector<Vec> f;
      for (const double x0 : {0.0, 1.26 * 19 + gap})
        for (const Vec& c : chain_carbons(20, {x0, 0.0, 0.0})) f.push_back(c);
      frames.push_back(f);
    }
    for (const double gap : {1.8, 6.0, 4.0, 7.0, 4.6, 3.5, 1.8}) {
      std::vector<Vec> f;
      for (const double x0 : {0.0, 1.26 * 10 + gap}) {
        const auto c = chain_carbons(11, {x0, 0.0, 0.0});
        f.insert(f.end(), c.begin(), c.end());
        for (std::size_t i = 0; i < c.size(); ++i)
          for (const int side : {1, -1}) f.push_back(hydrogen(c[i], i, side));
      }
      frames.push_back(f);
    }
    // The ring and a chain of as many atoms, one after the other.
    frames.push_back(mols[3].atoms);
    frames.push_back(chain_carbons(48));
    frames.push_back(mols[3].atoms);
    // 60 waters packed within 12 A beside 100 strewn over 36 A, 24 A, 36 A
    // and 36 A again.
    auto strew = vorn_support::rng::ChaCha12::from_seed(23);
    const std::size_t strewn = frames.size();
    for (const double span : {36.0, 24.0, 36.0, 36.0}) {
      std::vector<Vec> f;
      for (int m = 0; m < 160; ++m) {
        const double side = m < 60 ? 12.0 : span;
        const Vec o{side * strew.standard_f64(), side * strew.standard_f64(), side * strew.standard_f64()};
        f.push_back(o);
        f.push_back({o[0] + 0.9572, o[1], o[2]});
        f.push_back({o[0] - 0.24, o[1] + 0.927, o[2]});
      }
      frames.push_back(f);
    }
    auto rng = vorn_support::rng::ChaCha12::from_seed(21);
    for (std::size_t f = 0; f < frames.size(); ++f) {
      const auto [whole, moved] = placed_in(Molecule{"frame", frames[f]}, cell, rng);
      // (Frames that start their passes between pieces where the last one's
      // reached, past the first step.)
      if (f > strewn && keep.apart > 1.5) ++jumped;
      const auto kept = made_whole(moved, cell, 1.0, 1.0, &scratch, &keep);
      const auto alone = made_whole(moved, cell, 1.0, 1.0, nullptr);
      for (std::size_t k = 1; k < whole.size(); ++k)
        for (std::size_t a = 0; a < 3; ++a) ASSERT_NEAR(kept[k][a], alone[k][a], 1e-9) << "frame " << f << " atom " << k;
    }
  }
  EXPECT_GT(jumped, 0);
}

// What a keep holds settles: the same frame again and again under one keep
// (waters strewn at a fifth of a liquid's density, where finer cells count
// them denser) is counted at the width its first call settled at, as with
// nothing kept before it, however many frames ran.
TEST(WholeGroup, AKeepSettlesWhereTheFrameDoes) {
  auto rng = vorn_support::rng::ChaCha12::from_seed(31);
  std::vector<Vec> waters;
  for (int m = 0; m < 450; ++m) {
    const Vec o{40.0 * rng.standard_f64(), 40.0 * rng.standard_f64(), 40.0 * rng.standard_f64()};
    waters.push_back(o);
    waters.push_back({o[0] + 0.9572, o[1], o[2]});
    waters.push_back({o[0] - 0.24, o[1] + 0.927, o[2]});
  }
  for (const Cell& cell : cells()) {
    SCOPED_TRACE(cell.name);
    WholeKeep first;
    made_whole(waters, cell, 1.0, 1.0, nullptr, &first);
    ASSERT_GT(first.cut, 0.0);
    WholeKeep keep = first;
    for (int frame = 0; frame < 6; ++frame) {
      made_whole(waters, cell, 1.0, 1.0, nullptr, &keep);
      EXPECT_EQ(keep.cut, first.cut) << "frame " << frame;
    }
  }
}

// Prim's rule over every nearest-image link among the atoms x, from the
// first: length(j, i, e, r2) is the length the link from atom i to atom j,
// of nearest image e and squared length r2, is taken at; joined(j, i, e,
// least, next) is told each atom j as it joins the tree by its link e from
// atom i, of length `least`, its next shortest link to the tree then being
// `next` long; false stops.
template <class Length, class Joined>
void grow_over_all_links(const std::vector<std::array<float, 3>>& x, const FrameImage& image, Length&& length,
                         Joined&& joined) {
  const std::size_t n = x.size();
  std::vector<Vec> step(n);
  std::vector<double> key(n, 1e300), second(n, 1e300);
  std::vector<std::size_t> from(n, 0);
  std::vector<char> in(n, 0);
  in[0] = 1;
  for (std::size_t last = 0, placed = 1; placed < n; ++placed) {
    std::size_t next = n;
    for (std::size_t j = 0; j < n; ++j) {
      if (in[j]) continue;
      Vec e{};
      for (std::size_t a = 0; a < 3; ++a) e[a] = double(x[j][a]) - double(x[last][a]);
      const double r = length(j, last, e, image.apply(e.data()));
      if (r < key[j]) second[j] = key[j], key[j] = r, from[j] = last, step[j] = e;
      else second[j] = std::min(second[j], r);
      if (next == n || key[j] < key[next]) next = j;
    }
    if (!joined(next, from[next], step[next], key[next], second[next])) return;
    in[next] = 1;
    last = next;
  }
}

// The shortest tree over every nearest-image link, grown atom by atom over
// all pairs (Prim's rule, from the first atom): each atom at the nearest
// image of its link from its neighbour in it. In A, from coordinates as
// whole_group reads them; the least gap between the link each atom is
// joined by and its next shortest link to the tree into *margin.
std::vector<Vec> shortest_tree(const std::vector<std::array<float, 3>>& x, const FrameImage& image, double* margin) {
  std::vector<Vec> pos(x.size(), Vec{0, 0, 0});
  *margin = 1e300;
  grow_over_all_links(
      x, image, [](std::size_t, std::size_t, const Vec&, double r2) { return r2; },
      [&](std::size_t j, std::size_t i, const Vec& e, double least, double next) {
        *margin = std::min(*margin, std::sqrt(next) - std::sqrt(least));
        pos[j] = add(pos[i], e);
        return true;
      });
  return pos;
}

// The group x made whole by whole_group on `image` (with `keep`, where
// given): each atom's place from the first, in A.
std::vector<Vec> whole_of(const std::vector<std::array<float, 3>>& x, const FrameImage& image,
                          WholeKeep* keep = nullptr) {
  std::vector<Vec> got(x.size(), Vec{0, 0, 0});
  image.whole_group(
      x.size(),
      [&](std::size_t k, double* d) {
        for (std::size_t a = 0; a < 3; ++a) d[a] = double(x[k][a]) - double(x[0][a]);
      },
      [&](std::size_t k, const double* d) { got[k] = {d[0], d[1], d[2]}; }, nullptr, keep);
  return got;
}

// Whether the group x made whole on `image` follows the shortest tree over
// all its links (each atom within 1e-6 A of its place there); nothing where
// that tree hangs on a near tie (an atom's two shortest links to the tree
// within 1e-9 A), for the group to be drawn again.
std::optional<testing::AssertionResult> follows_shortest_tree(const std::vector<std::array<float, 3>>& x,
                                                              const FrameImage& image) {
  double margin = 0.0;
  const auto want = shortest_tree(x, image, &margin);
  if (margin < 1e-9) return std::nullopt;
  const auto got = whole_of(x, image);
  for (std::size_t k = 1; k < got.size(); ++k)
    for (std::size_t a = 0; a < 3; ++a)
      if (!(std::fabs(got[k][a] - want[k][a]) <= 1e-6))
        return testing::AssertionFailure() << "atom " << k << " axis " << a << ": " << got[k][a] << " against "
                                           << want[k][a];
  return testing::AssertionSuccess();
}

// Whether the group x made whole on `image` (with `keep`, where given) lies
// along a shortest tree over all its links, exact ties and rounding aside
// (as every link to an atom 10^30 A away ties): Prim's tree over every
// nearest-image link, each link's length taken a part in 10^14 and 1e-9 A
// shorter where the group as made whole holds it (its ends that far apart
// to 1e-6 A, or a part in 10^12 of each component) and as much longer where
// not, joins the group by such links alone. Atoms are read as differences
// from the first: each link is known to a part in 10^15 of how far its ends
// lie from it, allowed for likewise.
testing::AssertionResult lies_along_a_shortest_tree(const std::vector<std::array<float, 3>>& x,
                                                    const FrameImage& image, WholeKeep* keep = nullptr) {
  const auto got = whole_of(x, image, keep);
  std::vector<double> from_first(x.size(), 0.0);
  for (std::size_t k = 0; k < x.size(); ++k)
    for (std::size_t a = 0; a < 3; ++a)
      from_first[k] = std::max(from_first[k], std::fabs(double(x[k][a]) - double(x[0][a])));
  const auto rounding = [&](std::size_t j, std::size_t i) { return 1e-15 * (from_first[j] + from_first[i]); };
  const auto holds = [&](std::size_t j, std::size_t i, const Vec& e) {
    for (std::size_t a = 0; a < 3; ++a)
      if (!(std::fabs((got[j][a] - got[i][a]) - e[a]) <= 1e-6 + 1e-12 * std::fabs(e[a]) + rounding(j, i)))
        return false;
    return true;
  };
  testing::AssertionResult result = testing::AssertionSuccess();
  grow_over_all_links(
      x, image,
      [&](std::size_t j, std::size_t i, const Vec& e, double r2) {
        const double r = std::sqrt(r2), room = 1e-14 * r + 1e-9 + rounding(j, i);
        return holds(j, i, e) ? r - room : r + room;
      },
      [&](std::size_t j, std::size_t i, const Vec& e, double, double) {
        if (!holds(j, i, e)) {
          result = testing::AssertionFailure() << "atom " << j << " joined to atom " << i
                                               << " by a link the group does not hold: " << got[j][0] << " "
                                               << got[j][1] << " " << got[j][2];
          return false;
        }
        return true;
      });
  return result;
}

// A direction drawn uniformly over the sphere.
Vec random_direction(vorn_support::rng::ChaCha12& rng) {
  for (;;) {
    Vec d{2 * rng.standard_f64() - 1, 2 * rng.standard_f64() - 1, 2 * rng.standard_f64() - 1};
    const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (r > 0.1 && r < 1.0) return mul(d, 1.0 / r);
  }
}

// Groups of every kind made whole against the shortest tree over all their
// links, grown by brute force: waters at liquid density and a share of
// them (a random selection), single atoms strewn, chains among atoms
// apart, a few clusters far apart, two rods near half the cell apart,
// atoms with sites 0.5 A away, a rod beside a crowd, a coil beside a
// crowd that sets the first cut (its atoms left single, many), a coil
// among a few waters; in every cell, at random listings and moves. A
// group whose tree hangs on a near tie (an
// atom's two shortest links to the tree within 1e-9 A) is drawn again.
TEST(WholeGroup, EveryGroupFollowsTheShortestTreeOverAllItsLinks) {
  auto rng = vorn_support::rng::ChaCha12::from_seed(23);
  const auto uniform = [&] { return rng.standard_f64(); };
  const auto direction = [&] { return random_direction(rng); };
  const char* kinds[] = {"waters",        "a share of the waters", "atoms strewn", "chains among atoms",
                         "clusters apart", "rods half a cell apart", "atoms with sites", "a rod beside a crowd",
                         "a coil beside a crowd", "crowds about their own width apart", "a coil among a few waters"};
  for (const Cell& cell : cells()) {
    const FrameImage image = FrameImage::of(box_of(cell, 1.0)).value();
    const auto in_cell = [&] {
      const double f[3] = {uniform(), uniform(), uniform()};
      Vec p{};
      for (std::size_t c = 0; c < 3; ++c) p[c] = f[0] * cell.h[c] + f[1] * cell.h[3 + c] + f[2] * cell.h[6 + c];
      return p;
    };
    const double volume = std::fabs(zodi_core::pbc_utils::determinant3(image.cell()));
    for (std::size_t kind = 0; kind < std::size(kinds); ++kind) {
      SCOPED_TRACE(cell.name + ", " + kinds[kind]);
      for (int draw = 0; draw < 3; ++draw) {
        std::vector<Vec> atoms;
        if (kind <= 1) {
          for (int m = 0; m < int(volume * 0.0334); ++m) {
            const Vec o = in_cell();
            for (const Vec& a : {o, add(o, mul(direction(), 0.9572)), add(o, mul(direction(), 0.9572))})
              if (kind == 0 || uniform() < 0.3) atoms.push_back(a);
          }
          if (kind == 0) atoms.resize(std::min<std::size_t>(atoms.size(), 1500));
        } else if (kind == 2) {
          for (int k = 0; k < 1200; ++k) atoms.push_back(in_cell());
        } else if (kind == 3) {
          for (int c = 0; c < 4; ++c) {
            Vec p = in_cell();
            for (int k = 0; k < 40; ++k) atoms.push_back(p = add(p, mul(direction(), 1.53)));
          }
          for (int k = 0; k < 120; ++k) atoms.push_back(in_cell());
        } else if (kind == 4) {
          for (int b = 0; b < 5; ++b) {
            const Vec c = in_cell();
            for (int k = 0; k < 150; ++k) atoms.push_back(add(c, mul(direction(), 7.0 * std::cbrt(uniform()))));
          }
        } else if (kind == 5) {
          Vec c = in_cell();
          for (int b = 0; b < 2; ++b) {
            const Vec u = direction();
            for (int k = 0; k < 120; ++k) atoms.push_back(add(add(c, mul(u, 12.0 * (2 * uniform() - 1))), mul(direction(), 1.5)));
            for (std::size_t a = 0; a < 3; ++a) c[a] += 0.5 * (cell.h[a] + cell.h[3 + a]) * (0.9 + 0.2 * uniform());
          }
        } else if (kind == 6) {
          for (int k = 0; k < 300; ++k) {
            const Vec p = in_cell();
            atoms.push_back(p);
            for (int q = 0; q < 2; ++q) atoms.push_back(add(p, mul(direction(), 0.5)));
          }
        } else if (kind == 9) {
          // (Crowds a few hundredths of an angstrom across, each with an
          // atom and the next crowd about as far from it as it is wide:
          // some join on their own, some with what lies beside them.)
          Vec c = in_cell();
          for (int b = 0; b < 4; ++b) {
            const double half = 0.005 + 0.045 * uniform(), wide = 2.0 * std::sqrt(3.0) * half;
            for (int k = 0; k < 150; ++k) {
              Vec q = c;
              for (double& v : q) v += half * (2 * uniform() - 1);
              atoms.push_back(q);
            }
            atoms.push_back(add(c, mul(direction(), half + wide * (0.5 + uniform()))));
            c = add(c, mul(direction(), 2.0 * half + wide * (0.5 + 1.5 * uniform())));
          }
        } else if (kind == 10) {
          // (Once the coil is joined, the waters apart from it are a
          // quarter to a twelfth of the group and fewer: joined to what
          // lies nearest each, or by the links of longer cuts. The coil, a
          // walk that never folds back on the atom two before, has bonds
          // 1.52-1.54 A long, so that no two of them tie.)
          Vec p = in_cell(), before = p;
          for (int k = 0; k < 600; ++k) {
            atoms.push_back(p);
            Vec next{}, back{};
            do {
              next = add(p, mul(direction(), 1.52 + 0.02 * uniform()));
              back = add(next, mul(before, -1.0));
            } while (k > 0 && back[0] * back[0] + back[1] * back[1] + back[2] * back[2] < 2.5 * 2.5);
            before = p;
            p = next;
          }
          for (int m = 0; m < 12 + 14 * draw; ++m) {
            const Vec o = in_cell();
            for (const Vec& a : {o, add(o, mul(direction(), 0.9572)), add(o, mul(direction(), 0.9572))}) atoms.push_back(a);
          }
        } else if (kind == 8) {
          // (The crowd sets the first cut; the coil's atoms are left single,
          // more of them than a few.)
          Vec p = in_cell();
          for (int k = 0; k < 200; ++k) atoms.push_back(p = add(p, mul(direction(), 1.5)));
          const Vec c = add(p, mul(direction(), 1.5));
          for (int k = 0; k < 1500; ++k) {
            Vec q = c;
            for (double& v : q) v += 0.005 * (2 * uniform() - 1);
            atoms.push_back(q);
          }
        } else {
          const Vec p = in_cell(), u = direction();
          for (int k = 0; k < 22; ++k) atoms.push_back(add(p, mul(u, 1.5 * k)));
          const double half = (draw + 1) * 0.01;
          for (int k = 0; k < 1500; ++k) {
            Vec q = add(p, mul(u, 1.5 * 23));
            for (double& v : q) v += half * (2 * uniform() - 1);
            atoms.push_back(q);
          }
        }
        // A listing and a move at random, wrapped into the cell.
        for (std::size_t k = atoms.size(); k > 1; --k) std::swap(atoms[k - 1], atoms[rng.next_u32() % k]);
        const auto moved = placed_in(Molecule{"group", atoms}, cell, rng).second;
        std::vector<std::array<float, 3>> x;
        for (const Vec& m : moved) x.push_back({float(m[0]), float(m[1]), float(m[2])});
        double margin = 0.0;
        const auto want = shortest_tree(x, image, &margin);
        if (margin < 1e-9) {
          --draw;
          continue;
        }
        std::vector<Vec> moved_f;
        for (const auto& f : x) moved_f.push_back({double(f[0]), double(f[1]), double(f[2])});
        const auto got = made_whole(moved_f, cell, 1.0, 1.0, nullptr);
        for (std::size_t k = 1; k < got.size(); ++k)
          for (std::size_t a = 0; a < 3; ++a) ASSERT_NEAR(got[k][a], want[k][a], 1e-6) << "draw " << draw << " atom " << k;
      }
    }
  }
}

// The waters of a gas, strewn evenly over the cell at a quarter of a
// liquid's density (where the first pass runs at the waters' own spacing,
// none before it at the cut their atoms give), each atom moved by a cell
// vector at random, at random listings, in every cell: against the
// shortest tree over all links.
TEST(WholeGroup, TheWatersOfAGasFollowTheShortestTree) {
  auto rng = vorn_support::rng::ChaCha12::from_seed(41);
  for (const Cell& cell : cells()) {
    SCOPED_TRACE(cell.name);
    const FrameImage image = FrameImage::of(box_of(cell, 1.0)).value();
    const double volume = std::fabs(zodi_core::pbc_utils::determinant3(image.cell()));
    const auto at = [&](const double* f) {
      Vec p{};
      for (std::size_t c = 0; c < 3; ++c) p[c] = f[0] * cell.h[c] + f[1] * cell.h[3 + c] + f[2] * cell.h[6 + c];
      return p;
    };
    for (int draw = 0; draw < 3; ++draw) {
      std::vector<Vec> atoms;
      for (int m = 0; m < int(volume * 0.0334 / 4); ++m) {
        const double f[3] = {rng.standard_f64(), rng.standard_f64(), rng.standard_f64()};
        const Vec o = at(f);
        for (const Vec& a : {o, add(o, mul(random_direction(rng), 0.9572)), add(o, mul(random_direction(rng), 0.9572))}) {
          const double k[3] = {double(int(3.0 * rng.standard_f64()) - 1), double(int(3.0 * rng.standard_f64()) - 1),
                               double(int(3.0 * rng.standard_f64()) - 1)};
          atoms.push_back(add(a, at(k)));
        }
      }
      for (std::size_t k = atoms.size(); k > 1; --k) std::swap(atoms[k - 1], atoms[rng.next_u32() % k]);
      std::vector<std::array<float, 3>> x;
      for (const Vec& a : atoms) x.push_back({float(a[0]), float(a[1]), float(a[2])});
      const auto follows = follows_shortest_tree(x, image);
      if (!follows) {
        --draw;
        continue;
      }
      ASSERT_TRUE(*follows) << "draw " << draw;
    }
  }
}

// Crowds across a corner and a face of the cell (thousands of atoms within
// 2e-3 A of a point, wrapped into the cell apart) beside a coil and single
// atoms, one group: against the shortest tree over all links, in every
// cell, at random listings.
TEST(WholeGroup, ACrowdAcrossACornerFollowsTheShortestTree) {
  auto rng = vorn_support::rng::ChaCha12::from_seed(29);
  for (const Cell& cell : cells()) {
    SCOPED_TRACE(cell.name);
    const FrameImage image = FrameImage::of(box_of(cell, 1.0)).value();
    std::vector<Vec> atoms = coil(200, rng);
    const Vec face = mul(Vec{cell.h[0] + cell.h[3], cell.h[1] + cell.h[4], cell.h[2] + cell.h[5]}, 0.5);
    zodi_core::pbc_utils::Mat3d h{};
    for (std::size_t i = 0; i < 9; ++i) h[i] = cell.h[i];
    const auto inv = zodi_core::pbc_utils::inverse3(h).value();
    for (const Vec& c : {Vec{0, 0, 0}, face})
      for (int k = 0; k < 1500; ++k) {
        Vec q = c;
        for (double& v : q) v += 0.002 * (2 * rng.standard_f64() - 1);
        atoms.push_back(q);
      }
    for (int k = 0; k < 40; ++k) atoms.push_back(mul(random_direction(rng), 3.0 + 0.1 * k));
    for (std::size_t k = atoms.size(); k > 1; --k) std::swap(atoms[k - 1], atoms[rng.next_u32() % k]);
    std::vector<std::array<float, 3>> x;
    for (const Vec& m : atoms) {
      // (Wrapped into the cell: a crowd on its corner lies at all eight.)
      Vec f{}, w{};
      for (std::size_t j = 0; j < 3; ++j) {
        f[j] = m[0] * inv[j] + m[1] * inv[3 + j] + m[2] * inv[6 + j];
        f[j] -= std::floor(f[j]);
      }
      for (std::size_t j = 0; j < 3; ++j) w[j] = f[0] * h[j] + f[1] * h[3 + j] + f[2] * h[6 + j];
      x.push_back({float(w[0]), float(w[1]), float(w[2])});
    }
    double margin = 0.0;
    const auto want = shortest_tree(x, image, &margin);
    ASSERT_GT(margin, 1e-9);
    std::vector<Vec> moved_f;
    for (const auto& f : x) moved_f.push_back({double(f[0]), double(f[1]), double(f[2])});
    const auto got = made_whole(moved_f, cell, 1.0, 1.0, nullptr);
    for (std::size_t k = 1; k < got.size(); ++k)
      for (std::size_t a = 0; a < 3; ++a) ASSERT_NEAR(got[k][a], want[k][a], 1e-6) << "atom " << k;
  }
}

// Crowds of 65 to 465 atoms spread over 1e-4 to 0.1 A, each with atoms a
// few times its width away and the next crowd a few widths or a few
// angstroms on, among atoms strewn: in long orthorhombic and skewed
// triclinic cells of 20 to 80 A, where the rest is so sparse that its
// cut is as wide as the cell allows and pieces far apart across the
// cell's short side are joined one by one. Against the shortest tree over
// all links.
TEST(WholeGroup, CrowdsInLongCellsFollowTheShortestTree) {
  auto rng = vorn_support::rng::ChaCha12::from_seed(37);
  const auto uniform = [&] { return rng.standard_f64(); };
  for (int draw = 0; draw < 80; ++draw) {
    std::array<double, 3> L{};
    for (double& l : L) l = 20.0 + 60.0 * uniform();
    const bool skewed = draw % 2 == 1;
    const std::array<float, 9> m = {float(L[0]), 0.f, 0.f, float(0.3 * L[0]), float(L[1]), 0.f, float(0.2 * L[0]),
                                    float(-0.25 * L[1]), float(L[2])};
    const FrameImage image = FrameImage::of(skewed ? CellBox::Triclinic(m) : CellBox::Orthorhombic(float(L[0]), float(L[1]), float(L[2]))).value();
    SCOPED_TRACE("draw " + std::to_string(draw));
    std::vector<Vec> atoms;
    Vec c{L[0] * uniform(), L[1] * uniform(), L[2] * uniform()};
    const int crowds = 1 + int(4 * uniform());
    for (int b = 0; b < crowds; ++b) {
      const double half = std::pow(10.0, -4.0 + 3.0 * uniform());
      const int k_crowd = 65 + int(400 * uniform());
      for (int k = 0; k < k_crowd; ++k) {
        Vec q = c;
        for (double& v : q) v += half * (2 * uniform() - 1);
        atoms.push_back(q);
      }
      for (int k = 0; k < 3; ++k) atoms.push_back(add(c, mul(random_direction(rng), half * (1 + 4 * uniform()))));
      c = add(c, mul(random_direction(rng), uniform() < 0.5 ? half * (2 + 6 * uniform()) : 3 + 20 * uniform()));
    }
    for (int k = int(300 * uniform()); k > 0; --k) atoms.push_back({L[0] * uniform(), L[1] * uniform(), L[2] * uniform()});
    for (std::size_t k = atoms.size(); k > 1; --k) std::swap(atoms[k - 1], atoms[rng.next_u32() % k]);
    std::vector<std::array<float, 3>> x;
    for (Vec a : atoms) {
      if (!skewed)
        for (std::size_t k = 0; k < 3; ++k) a[k] -= L[k] * std::floor(a[k] / L[k]);
      x.push_back({float(a[0]), float(a[1]), float(a[2])});
    }
    const auto follows = follows_shortest_tree(x, image);
    if (!follows) continue;
    ASSERT_TRUE(*follows);
  }
}

// A cell that wraps along some axes only (a slab, a tube): groups spread
// far along the open axes (clusters apart, atoms strewn, waters with a
// share kept) follow the shortest tree as in a closed cell; so does a coil
// with one atom 10^5 to 10^30 A out along the open axes (either way) or
// with 30 atoms and waters strewn from 10^5 to 10^30 A out, listed at
// random after a bead of the coil (where its links tie, along any of the
// shortest trees); so do waters at liquid density with the atom listed
// first 10^6 to 10^12 A out, and a run of 20 frames (each atom moved by up
// to 0.01 A from the last, one keep) of waters with a share of their atoms
// kept and 10 to 30 atoms 10^5 to 10^12 A out, listed after.
TEST(WholeGroup, ACellOpenAlongAnAxisFollowsTheShortestTree) {
  // (Kinds 6 and 7 drawn from a generator of their own.)
  auto first = vorn_support::rng::ChaCha12::from_seed(31), more = vorn_support::rng::ChaCha12::from_seed(37);
  vorn_support::rng::ChaCha12* draws = &first;
  const auto uniform = [&] { return draws->standard_f64(); };
  const auto direction = [&] { return random_direction(*draws); };
  const struct {
    const char* name;
    std::array<float, 3> lengths;  // 0: open
    Vec spread;                    // how far atoms lie along each axis
  } cells[] = {{"a slab", {36, 36, 0}, {36, 36, 90}}, {"a tube", {30, 0, 0}, {30, 70, 110}}};
  for (const auto& c : cells) {
    const FrameImage image = FrameImage::of(CellBox::Orthorhombic(c.lengths[0], c.lengths[1], c.lengths[2])).value();
    const auto anywhere = [&] { return Vec{c.spread[0] * uniform(), c.spread[1] * uniform(), c.spread[2] * uniform()}; };
    // An atom `far` out along the open axes (far(): drawn after its place)
    // at a random place across the others: either way along one open axis,
    // any way across two.
    const auto far_out = [&](auto&& far_of) {
      Vec a = anywhere();
      const double far = far_of();
      const double turn = 2.0 * M_PI * uniform();
      const double along[2] = {c.lengths[1] > 0 ? (uniform() < 0.5 ? -1.0 : 1.0) : std::cos(turn), std::sin(turn)};
      for (std::size_t m = 0, open = 0; m < 3; ++m)
        if (c.lengths[m] == 0) a[m] = far * along[open++];
      return a;
    };
    // Waters at random over a share of the spread, each atom kept at the
    // odds given.
    const auto waters = [&](int n, double share, double kept, std::vector<Vec>& atoms) {
      for (int m = 0; m < n; ++m) {
        Vec o = anywhere();
        for (std::size_t k = 0; k < 3; ++k) o[k] *= share;
        for (const Vec& a : {o, add(o, mul(direction(), 0.9572)), add(o, mul(direction(), 0.9572))})
          if (uniform() < kept) atoms.push_back(a);
      }
    };
    for (int kind = 0; kind < 8; ++kind) {
      SCOPED_TRACE(std::string(c.name) + ", kind " + std::to_string(kind));
      draws = kind < 6 ? &first : &more;
      for (int draw = 0; draw < (kind < 4 ? 3 : kind < 7 ? 4 : 1); ++draw) {
        std::vector<Vec> atoms;
        if (kind == 6) {
          // (Waters at liquid density over the spread across and a sixth of
          // it along the open axes, the first atom listed far out.)
          atoms.push_back(far_out([&] { return std::pow(10.0, 6.0 + 2.0 * draw); }));
          waters(c.lengths[1] > 0 ? 700 : 210, 1.0 / 6.0, 1.0, atoms);
          for (Vec& a : atoms)
            for (std::size_t k = 0; k < 3; ++k)
              if (c.lengths[k] > 0 && &a != &atoms[0]) a[k] *= 6.0;
        } else if (kind == 7) {
          // (Waters with a third of their atoms kept, the pieces many, and
          // atoms far out after them.)
          waters(1400, 1.0, 1.0 / 3.0, atoms);
          const int n = 10 + int(21 * uniform());
          for (int k = 0; k < n; ++k) atoms.push_back(far_out([&] { return std::pow(10.0, 5.0 + 7.0 * uniform()); }));
        } else if (kind >= 4) {
          // (A coil, then atoms far out along the open axes at a random
          // place across the others.)
          const Vec o = anywhere();
          for (const Vec& b : coil(600, *draws)) atoms.push_back(add(o, b));
          for (int k = 0; k < (kind == 4 ? 1 : 30); ++k) {
            const Vec a =
                far_out([&] { return std::pow(10.0, kind == 4 ? 5.0 + 25.0 * draw / 3.0 : 5.0 + 25.0 * uniform()); });
            atoms.push_back(a);
            // (Of the 30, every other one a water's oxygen: links within
            // the cut that far out.)
            if (kind == 5 && k % 2)
              for (int h = 0; h < 2; ++h) atoms.push_back(add(a, mul(direction(), 0.9572)));
          }
          for (std::size_t k = atoms.size() - 1; k > 1; --k) std::swap(atoms[k], atoms[1 + draws->next_u32() % k]);
        } else if (kind == 0) {
          for (int b = 0; b < 2 + draw; ++b) {
            const Vec o = anywhere();
            for (int k = 0; k < 200; ++k) atoms.push_back(add(o, mul(direction(), 6.0 * std::cbrt(uniform()))));
          }
        } else if (kind == 1) {
          for (int k = 0; k < 900; ++k) atoms.push_back(anywhere());
        } else if (kind == 3) {
          // (Crowds of a few hundredths of an angstrom among atoms strewn,
          // one far along the open axes.)
          for (int b = 0; b < 3; ++b) {
            Vec o = anywhere();
            if (b == 2)
              for (std::size_t k = 0; k < 3; ++k)
                if (c.lengths[k] == 0) o[k] += 4000.0;
            const double half = 0.01 + 0.04 * uniform();
            for (int k = 0; k < 300; ++k) {
              Vec q = o;
              for (double& v : q) v += half * (2 * uniform() - 1);
              atoms.push_back(q);
            }
            atoms.push_back(add(o, mul(direction(), 2.0 * half + 0.1 * uniform())));
          }
          for (int k = 0; k < 200; ++k) atoms.push_back(anywhere());
        } else {
          waters(2500, 1.0, 0.3, atoms);
        }
        // Wrapped along the axes that wrap.
        std::vector<std::array<float, 3>> x;
        for (Vec a : atoms) {
          for (std::size_t k = 0; k < 3; ++k)
            if (c.lengths[k] > 0) a[k] -= c.lengths[k] * std::floor(a[k] / c.lengths[k]);
          x.push_back({float(a[0]), float(a[1]), float(a[2])});
        }
        if (kind == 7) {
          WholeKeep keep;
          for (int frame = 0; frame < 20; ++frame) {
            if (frame > 0)
              for (auto& a : x)
                for (float& v : a) v += float(0.01 * (2.0 * uniform() - 1.0));
            ASSERT_TRUE(lies_along_a_shortest_tree(x, image, &keep)) << "frame " << frame;
          }
          continue;
        }
        if (kind >= 4) {
          ASSERT_TRUE(lies_along_a_shortest_tree(x, image)) << "draw " << draw;
          continue;
        }
        const auto follows = follows_shortest_tree(x, image);
        if (!follows) {
          --draw;
          continue;
        }
        ASSERT_TRUE(*follows) << "draw " << draw;
      }
    }
  }
}

// The vectors between pairs of a group that pair_vectors reads off the
// part of the group joining them (RotAcf's anchors) are those of the group
// made whole: bonds of molecules made whole, contacts and pairs across a
// molecule or across the group, in every cell; and it finds them for the
// bonds without making the group whole.
TEST(WholeGroup, PairVectorsAreThoseOfTheGroupMadeWhole) {
  auto rng = vorn_support::rng::ChaCha12::from_seed(29);
  std::size_t across = 0;  // pairs found that are not bonds
  for (const Cell& cell : cells()) {
    SCOPED_TRACE(cell.name);
    const FrameImage image = FrameImage::of(box_of(cell, 1.0)).value();
    for (const Molecule& mol : molecules()) {
      const auto [whole, moved] = placed_in(mol, cell, rng);
      const auto got = made_whole(moved, cell, 1.0, 1.0, nullptr);
      const std::size_t n = moved.size();
      std::vector<std::array<float, 3>> x;  // as made_whole reads them
      for (const Vec& m : moved) x.push_back({float(m[0]), float(m[1]), float(m[2])});
      std::size_t found = 0, bonds = 0;
      for (int t = 0; t < 40; ++t) {
        // Every other pair an atom and its nearest (a bond), the rest at random.
        const uint32_t i = rng.next_u32() % uint32_t(n);
        uint32_t j = rng.next_u32() % uint32_t(n);
        if (t % 2) {
          double least = 1e300;
          for (uint32_t k = 0; k < n; ++k) {
            if (k == i) continue;
            Vec e{};
            for (std::size_t a = 0; a < 3; ++a) e[a] = double(x[k][a]) - double(x[i][a]);
            const double r2 = image.apply(e.data());
            if (r2 < least) least = r2, j = k;
          }
        }
        // With a second pair from the same atom (a plane's anchors).
        const uint32_t k2 = rng.next_u32() % uint32_t(n);
        const std::array<uint32_t, 2> pairs[2] = {{i, j}, {i, k2}};
        std::array<double, 3> v[2];
        const bool both = t % 4 == 3;
        if (i == j || (both && i == k2)) continue;
        const bool said = image.pair_vectors(
            n, [&](std::size_t k, double* d) {
              for (std::size_t a = 0; a < 3; ++a) d[a] = double(x[k][a]) - double(x[0][a]);
            },
            std::span<const std::array<uint32_t, 2>>(pairs, both ? 2 : 1), v);
        if (!said) continue;
        ++found;
        bonds += t % 2;
        for (std::size_t p = 0; p < (both ? 2u : 1u); ++p) {
          const uint32_t b = pairs[p][1];
          for (std::size_t a = 0; a < 3; ++a)
            ASSERT_NEAR(v[p][a], got[b][a] - got[i][a], 1e-9) << mol.name << " " << i << "-" << b;
        }
      }
      EXPECT_GT(bonds, 0u) << mol.name;
      across += found - bonds;
    }
  }
  EXPECT_GT(across, 0u);
}

// Twelve copies of a 24-carbon chain as one group, none within 2.5 A of the
// first: the vector along the first copy's first bond is read off the atoms
// around it, and that between
// its end carbons (29 A across copies that crowd it) is read off where the
// part that joins them is shown short of the rest, or left to the group
// made whole; either as the group made whole puts it, wherever the cell
// splits the copies.
TEST(WholeGroup, PairVectorsOfOneCopyAmongMany) {
  auto rng = vorn_support::rng::ChaCha12::from_seed(31);
  const Molecule chain = molecules()[0];  // chain order: C, H, H, ...
  const uint32_t last = uint32_t(chain.atoms.size()) - 3;
  for (const Cell& cell : cells()) {
    SCOPED_TRACE(cell.name);
    const FrameImage image = FrameImage::of(box_of(cell, 1.0)).value();
    for (int trial = 0; trial < 4; ++trial) {
      // (Copies drawn again while one comes within 2.5 A of the first.)
      std::vector<Vec> moved = placed_in(chain, cell, rng).second;
      const std::size_t per = moved.size();
      while (moved.size() < 12 * per) {
        const auto m = placed_in(chain, cell, rng).second;
        double least = 1e300;
        for (std::size_t i = 0; i < per; ++i)
          for (const Vec& q : m) {
            Vec e{};
            for (std::size_t a = 0; a < 3; ++a) e[a] = q[a] - moved[i][a];
            least = std::min(least, image.apply(e.data()));
          }
        if (least > 2.5 * 2.5) moved.insert(moved.end(), m.begin(), m.end());
      }
      const auto got = made_whole(moved, cell, 1.0, 1.0, nullptr);
      std::vector<std::array<float, 3>> x;
      for (const Vec& m : moved) x.push_back({float(m[0]), float(m[1]), float(m[2])});
      const auto diff = [&](std::size_t k, double* d) {
        for (std::size_t a = 0; a < 3; ++a) d[a] = double(x[k][a]) - double(x[0][a]);
      };
      for (const uint32_t end : {3u, last}) {
        const std::array<uint32_t, 2> pairs[2] = {{0, end}, {0, end / 2}};
        std::array<double, 3> v[2];
        const bool said = image.pair_vectors(x.size(), diff, std::span<const std::array<uint32_t, 2>>(pairs, 2), v);
        if (end == 3) {
          ASSERT_TRUE(said);
        }
        if (!said) continue;
        for (std::size_t p = 0; p < 2; ++p)
          for (std::size_t a = 0; a < 3; ++a) ASSERT_NEAR(v[p][a], got[pairs[p][1]][a] - got[0][a], 1e-9);
      }
      // End to end as built (the chain's 29 A).
      Vec e{}, g{};
      for (std::size_t a = 0; a < 3; ++a) e[a] = chain.atoms[last][a] - chain.atoms[0][a], g[a] = got[last][a] - got[0][a];
      EXPECT_NEAR(std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]), std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]),
                  1e-4);
    }
  }
}

}  // namespace
