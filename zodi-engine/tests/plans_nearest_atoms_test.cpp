// The Hausdorff distance and the atom map give exactly what measuring every
// pair gives (the reference below, in the plans' own arithmetic; Hausdorff
// through the nearest image of every pair): on villin in water (rhombic
// dodecahedron, also moved far from the origin, where the image by
// rounding fractional coordinates is often not the nearest) and on
// hard frames: atoms on a lattice with many equally near candidates, far
// from the origin, outside the primary cell, cells shorter than the
// selections' extent, skewed cells, one-atom selections, a cell with a zero
// or negative length, a share of atoms far out of the bulk, atoms moved by
// whole cell vectors and coordinates that are not finite (such an atom is
// absent: mapped to -1, left out of the Hausdorff distance).
#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/src/random.hpp"
#include "zodi-core/src/pbc_utils.hpp"
#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/geometry/neighbors.hpp"
#include "zodi-engine/src/plans/geometry/structure.hpp"
#include "zodi-io/src/gro_zodi.hpp"
#include "zodi-engine/tests/gpu_plan_test_support.hpp"
#include "zodi-engine/tests/plain_atoms.hpp"

namespace {

using namespace zodi_engine::executor;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using Pos = std::array<float, 4>;
using Frame = std::vector<Pos>;
namespace nb = zodi_engine::plans::geometry::neighbors;
namespace st = zodi_engine::plans::geometry::structure;
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- the reference: every pair, in the plans' arithmetic ------------------------

// The difference in single precision, then in double through the image:
// per axis of positive length (atom map), or the nearest image in the full
// cell (Hausdorff): the image by rounding fractional coordinates, or any
// of the 26 around it that is nearer.
struct Image {
  enum class Kind { None, Axes, Cell } kind = Kind::None;
  std::array<double, 3> lengths{};
  zodi_core::pbc_utils::Mat3d h{}, inv{};

  double distance(const Pos& p, const Pos& q) const {
    double d[3] = {static_cast<double>(q[0] - p[0]), static_cast<double>(q[1] - p[1]),
                   static_cast<double>(q[2] - p[2])};
    if (kind == Kind::Axes) {
      for (std::size_t k = 0; k < 3; ++k)
        if (lengths[k] > 0.0) d[k] = d[k] - std::round(d[k] / lengths[k]) * lengths[k];
    } else if (kind == Kind::Cell) {
      double s[3];
      for (std::size_t j = 0; j < 3; ++j) {
        s[j] = d[0] * inv[j] + d[1] * inv[3 + j] + d[2] * inv[6 + j];
        s[j] -= std::round(s[j]);
      }
      for (std::size_t j = 0; j < 3; ++j) d[j] = s[0] * h[j] + s[1] * h[3 + j] + s[2] * h[6 + j];
      double best = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      // (In an orthorhombic cell the rounded image is the nearest.)
      const bool skewed = h[1] != 0.0 || h[2] != 0.0 || h[3] != 0.0 || h[5] != 0.0 || h[6] != 0.0 || h[7] != 0.0;
      for (int a = -1; a <= 1 && skewed; ++a)
        for (int b = -1; b <= 1; ++b)
          for (int c = -1; c <= 1; ++c) {
            double e[3];
            for (std::size_t j = 0; j < 3; ++j) e[j] = d[j] + (a * h[j] + b * h[3 + j] + c * h[6 + j]);
            best = std::min(best, e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
          }
      return std::sqrt(best);
    }
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  }
};

bool finite(const Pos& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

std::vector<uint32_t> finite_only(const Frame& pos, const std::vector<uint32_t>& x) {
  std::vector<uint32_t> out;
  for (const uint32_t i : x)
    if (finite(pos[i])) out.push_back(i);
  return out;
}

double directed(const Frame& pos, const std::vector<uint32_t>& x, const std::vector<uint32_t>& y, const Image& im) {
  double h = 0.0;
  for (const uint32_t i : x) {
    double m = kInf;
    for (const uint32_t j : y) m = std::min(m, im.distance(pos[i], pos[j]));
    if (m > h) h = m;
  }
  return h;
}

float hausdorff(const Frame& pos, const std::vector<uint32_t>& all_a, const std::vector<uint32_t>& all_b,
                const CellBox& cell, bool pbc) {
  const auto a = finite_only(pos, all_a), b = finite_only(pos, all_b);
  if (a.empty() || b.empty()) return 0.0f;
  Image im;
  if (pbc) {
    const auto mats = zodi_core::pbc_utils::cell_and_inv_from_box(cell).value();
    im = Image{Image::Kind::Cell, {}, mats.first, mats.second};
  }
  const double ab = directed(pos, a, b, im), ba = directed(pos, b, a, im);
  return static_cast<float>(ab > ba ? ab : ba);
}

std::vector<float> atom_map(const Frame& pos, const std::vector<uint32_t>& a, const std::vector<uint32_t>& all_b,
                            const CellBox& cell, bool pbc) {
  std::vector<float> out;
  Image im;
  if (pbc) im = Image{Image::Kind::Axes, {cell.v[0], cell.v[1], cell.v[2]}, {}, {}};
  const auto b = finite_only(pos, all_b);
  for (const uint32_t i : a) {
    if (b.empty() || !finite(pos[i])) {
      out.push_back(-1.0f);
      continue;
    }
    double best = kInf;
    uint32_t best_index = b[0];
    for (const uint32_t j : b) {
      const double d = im.distance(pos[i], pos[j]);
      if (d < best) {
        best = d;
        best_index = j;
      }
    }
    out.push_back(static_cast<float>(best_index));
  }
  return out;
}

// ---- running the plans ------------------------------------------------------------

using plain_atoms::make_system;

using plain_atoms::sel;

std::vector<float> run(Plan& plan, const std::vector<Frame>& frames, const CellBox& cell,
                       const Device* device = nullptr) {
  std::vector<SelectedFrame> sf;
  for (std::size_t f = 0; f < frames.size(); ++f) sf.push_back(SelectedFrame{frames[f], float(f), cell});
  SelectedFramesReader reader(std::move(sf), frames[0].size());
  Executor ex(make_system(frames[0].size()));
  ex.with_chunk_frames(2);
  if (device != nullptr) ex.set_device(*device);
  auto out = ex.run_plan(plan, reader);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  if (!out.ok()) return {};
  if (const auto* s = out->get_if<PlanOutput::Series>()) return s->values;
  return out->get_if<PlanOutput::Matrix>()->data;
}

struct Pair {
  std::vector<uint32_t> a, b;
};

// Both plans, with and without their imaging, against the reference.
void check(const std::vector<Frame>& frames, const CellBox& cell, const std::vector<Pair>& pairs) {
  const bool orthorhombic = cell.is_orthorhombic();
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    SCOPED_TRACE("selections " + std::to_string(k));
    const auto& [a, b] = pairs[k];
    for (const bool pbc : {false, true}) {
      SCOPED_TRACE(pbc ? "imaged" : "plain");
      if (!pbc || (!cell.is_none() && zodi_core::pbc_utils::cell_and_inv_from_box(cell))) {
        nb::HausdorffPlan h;
        h.sel_a = sel(a);
        h.sel_b = sel(b);
        h.pbc = pbc ? nb::Pbc::Orthorhombic : nb::Pbc::None;
        std::vector<float> want;
        for (const Frame& f : frames) want.push_back(hausdorff(f, a, b, cell, pbc));
        EXPECT_EQ(run(h, frames, cell), want);
      }
      if (!pbc || orthorhombic) {
        st::AtomMapPlan m;
        m.sel_a = sel(a);
        m.sel_b = sel(b);
        m.pbc = pbc;
        std::vector<float> want;
        for (const Frame& f : frames) {
          const auto row = atom_map(f, a, b, cell, pbc);
          want.insert(want.end(), row.begin(), row.end());
        }
        const auto got = run(m, frames, cell);
        std::size_t differ = 0;
        for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) differ += got[i] != want[i];
        EXPECT_EQ(got.size(), want.size());
        EXPECT_EQ(differ, 0u);
      }
    }
  }
}

// Both plans on the emulated device against the host (Hausdorff to single
// precision; the maps exactly, no two candidates lying near a tie).
void check_gpu(const std::vector<Frame>& frames, const CellBox& cell, const std::vector<Pair>& pairs) {
  const Device gpu = gpu_plan_test::emulator_device();
  for (const auto& [a, b] : pairs)
    for (const bool pbc : {false, true}) {
      if (pbc && !cell.is_orthorhombic()) continue;
      SCOPED_TRACE(pbc ? "device, imaged" : "device, plain");
      nb::HausdorffPlan h;
      h.sel_a = sel(a);
      h.sel_b = sel(b);
      h.pbc = pbc ? nb::Pbc::Orthorhombic : nb::Pbc::None;
      const auto want = run(h, frames, cell), got = run(h, frames, cell, &gpu);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t f = 0; f < got.size(); ++f) EXPECT_NEAR(got[f], want[f], 2e-5 * want[f]) << "frame " << f;
      st::AtomMapPlan m;
      m.sel_a = sel(a);
      m.sel_b = sel(b);
      m.pbc = pbc;
      EXPECT_EQ(run(m, frames, cell, &gpu), run(m, frames, cell));
    }
}

// ---- frames -----------------------------------------------------------------------

// Odd atoms: none; 2 % with a coordinate that is not finite; 2 % moved 10^3 A
// in random directions (and one 10^6 A); 10 % moved by up to 10 cell
// vectors along each of a, b and c.
enum class Odd { None, NotFinite, Far, CellShift };

struct Box {
  std::string name;
  CellBox cell;
  double spread;  // fractions of the cell drawn from [-(spread - 1) / 2, (spread + 1) / 2)
  std::array<float, 3> shift{};
  bool lattice = false;  // whole Angstroms: many equally near atoms
  Odd odd = Odd::None;
};

std::vector<Frame> frames_for(const Box& box, std::size_t atoms, uint64_t seed) {
  auto rng = vorn_support::rng::ChaCha12::from_seed(seed);
  const auto m = box.cell.is_none() ? std::array<float, 9>{20, 0, 0, 0, 20, 0, 0, 0, 20} : box.cell.as_matrix();
  std::vector<Frame> frames(2, Frame(atoms));
  for (Frame& frame : frames)
    for (Pos& p : frame) {
      double f[3];
      for (double& v : f) v = rng.standard_f64() * box.spread - 0.5 * (box.spread - 1.0);
      for (int k = 0; k < 3; ++k) {
        const double x = f[0] * m[k] + f[1] * m[3 + k] + f[2] * m[6 + k];
        p[k] = static_cast<float>((box.lattice ? std::floor(x) : x) + box.shift[k]);
      }
      p[3] = 1.0f;
      const double pick = rng.standard_f64();
      if (box.odd == Odd::NotFinite && pick < 0.02) {
        p[pick < 0.01 ? 0 : 2] = pick < 0.007 ? NAN : (pick < 0.014 ? INFINITY : -INFINITY);
      } else if (box.odd == Odd::Far && pick < 0.02) {
        double u[3], len = 0.0;
        for (double& v : u) {
          v = rng.standard_f64() - 0.5;
          len += v * v;
        }
        const double d = pick < 0.001 ? 1e6 : 1e3;
        for (int k = 0; k < 3; ++k) p[k] = static_cast<float>(p[k] + d * u[k] / std::sqrt(len));
      } else if (box.odd == Odd::CellShift && pick < 0.1) {
        for (int r = 0; r < 3; ++r) {
          const double n = std::floor(21.0 * rng.standard_f64()) - 10.0;
          for (int k = 0; k < 3; ++k) p[k] = static_cast<float>(p[k] + n * m[3 * r + k]);
        }
      }
    }
  return frames;
}

std::vector<uint32_t> every(std::size_t n, uint32_t step, uint32_t from) {
  std::vector<uint32_t> out;
  for (uint32_t i = from; i < n; i += step) out.push_back(i);
  return out;
}

TEST(NearestAtomPlans, SameAsEveryPairOnHardFrames) {
  const Box boxes[] = {
      {"no cell", CellBox::None(), 1.0},
      {"lattice", CellBox::Orthorhombic(12, 12, 12), 1.0, {}, true},
      {"lattice, outside the cell", CellBox::Orthorhombic(12, 12, 12), 2.0, {}, true},
      {"far from the origin", CellBox::Orthorhombic(24, 24, 24), 1.0, {2.0e4f, -1.0e4f, 3.0e4f}},
      {"far, atoms over three cells", CellBox::Orthorhombic(14, 22, 9), 3.0, {-5.0e3f, 5.0e3f, 8.0e3f}},
      {"skewed triclinic, outside the cell", CellBox::Triclinic({30, 0, 0, 10, 28, 0, -7, 5, 26}), 1.8},
      {"dodecahedron", CellBox::Triclinic({40, 0, 0, 0, 40, 0, 20, 20, 28.28427f}), 1.2},
      {"triclinic shorter than the selections", CellBox::Triclinic({8, 0, 0, 3, 7, 0, -2, 2, 6}), 4.0},
      {"one zero length", CellBox::Orthorhombic(20, 0, 20), 1.0},
      {"one negative length", CellBox::Orthorhombic(20, -20, 20), 1.0},
      {"far from the origin, not finite", CellBox::Orthorhombic(24, 24, 24), 1.0, {2.0e4f, -1.0e4f, 3.0e4f},
       false, Odd::NotFinite},
      {"no cell, not finite", CellBox::None(), 1.0, {}, false, Odd::NotFinite},
      {"no cell, 2 % far out", CellBox::None(), 1.0, {}, false, Odd::Far},
      {"cube, 2 % far out", CellBox::Orthorhombic(20, 20, 20), 1.0, {}, false, Odd::Far},
      {"dodecahedron, moved by cell vectors", CellBox::Triclinic({40, 0, 0, 0, 40, 0, 20, 20, 28.28427f}), 1.0,
       {}, false, Odd::CellShift},
  };
  constexpr std::size_t n = 700;
  const std::vector<Pair> pairs = {
      {every(n, 3, 0), every(n, 3, 1)},  // apart
      {every(n, 1, 0), every(n, 2, 0)},  // overlapping: atoms map to themselves
      {{5}, every(n, 1, 0)},             // one atom against many, and back
      {every(n, 1, 0), {n - 1}},
  };
  for (const Box& box : boxes) {
    SCOPED_TRACE(box.name);
    auto frames = frames_for(box, n, 3);
    // Atoms on top of each other.
    for (uint32_t i = 0; i < 30; ++i) frames[1][3 * i + 1] = frames[1][3 * i];
    check(frames, box.cell, pairs);
    if (box.odd == Odd::NotFinite) check_gpu(frames, box.cell, pairs);
  }
  // Selections with no finite atom: no distance, every atom mapped to none.
  auto frames = frames_for(boxes[0], n, 4);
  for (const uint32_t i : every(n, 3, 1)) frames[1][i][1] = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Pair> none = {{every(n, 3, 0), every(n, 3, 1)}, {every(n, 3, 1), every(n, 3, 0)}};
  check(frames, CellBox::None(), none);
  check_gpu(frames, CellBox::Orthorhombic(20, 20, 20), none);
}

TEST(NearestAtomPlans, SameAsEveryPairOnVillin) {
  std::ifstream in(std::string(VORN_SHARED_DATA_DIR) + "/villin/vil.gro");
  if (!in) GTEST_SKIP() << "peer data not present";
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  const std::size_t n = std::stoul(line);
  Frame frame;
  std::vector<uint32_t> protein, water, oxygens, some;
  for (uint32_t i = 0; i < n && std::getline(in, line); ++i) {
    const auto atom = zodi_io::gro_zodi::parse_gro_atom_line(line).value();
    frame.push_back(Pos{atom.position[0], atom.position[1], atom.position[2], 1.0f});
    const std::string residue = line.substr(5, 5);
    if (residue.starts_with("SOL")) {
      water.push_back(i);
      if (line.substr(10, 5).find("OW") != std::string::npos) oxygens.push_back(i);
    } else if (!residue.starts_with("NA") && !residue.starts_with("CL")) {
      protein.push_back(i);  // the ions in the water are neither
    }
    if (i % 7 == 0) some.push_back(i);
  }
  std::getline(in, line);
  const CellBox cell = zodi_io::gro_zodi::parse_gro_box_line(line).value();
  ASSERT_TRUE(cell.is_triclinic());
  ASSERT_EQ(frame.size(), n);
  // The frame as read, and moved 10,000 A from the origin.
  Frame far = frame;
  for (Pos& p : far)
    for (int k = 0; k < 3; ++k) p[k] += 1.0e4f;
  const std::vector<Pair> pairs = {{protein, water}, {some, protein}};
  check({frame, far}, cell, pairs);
  // The triclinic GPU kernels on the emulator, in single precision, agree
  // with the CPU (which the reference has just checked on all water).
  nb::HausdorffPlan h;
  h.sel_a = sel(protein);
  h.sel_b = sel(oxygens);
  h.pbc = nb::Pbc::Orthorhombic;
  const auto want = run(h, {frame}, cell);
  const Device gpu = gpu_plan_test::emulator_device();
  const auto got = run(h, {frame}, cell, &gpu);
  EXPECT_TRUE(h.gpu.has_value());
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(want.size(), 1u);
  EXPECT_NEAR(got[0], want[0], 2e-5 * want[0]);
  // The atom map through an orthorhombic cell shorter than the system.
  const CellBox box = CellBox::Orthorhombic(cell.v[0], cell.v[4], 0.8f * cell.v[8]);
  check({frame}, box, {{some, water}});
}

}  // namespace
