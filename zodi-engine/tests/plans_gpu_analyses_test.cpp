// The GPU paths of the atomic displacement correlation, NMR bond-vector,
// ion-pair, torsion-state, ring-spread and ion randomisation plans on the host emulator,
// against their CPU paths on the same frames; and the ion-pair, distance,
// angle and dihedral plans on molecules split by the cell, against the host
// on the molecules as they lie whole. The frames are drawn so that
// no value sits within rounding of a decision (a cutoff, a state boundary,
// a bin edge, a tie between partners): the two paths compute in different
// precisions, and only such a tie could make them differ.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/analysis/atomiccorr/atomiccorr.hpp"
#include "zodi-engine/src/plans/analysis/bundle/bundle.hpp"
#include "zodi-engine/src/plans/analysis/ion_pair/ion_pair.hpp"
#include "zodi-engine/src/plans/analysis/nmr/nmr.hpp"
#include "zodi-engine/src/plans/analysis/torsion/multipucker.hpp"
#include "zodi-engine/src/plans/analysis/torsion/torsion.hpp"
#include "zodi-engine/src/plans/geometry/angle.hpp"
#include "zodi-engine/src/plans/geometry/distance.hpp"
#include "zodi-engine/src/plans/geometry/randomize_ions.hpp"
#include "zodi-engine/tests/gpu_plan_test_support.hpp"

namespace {

using namespace zodi_engine::executor;
using gpu_plan_test::UnitDraw;
using gpu_plan_test::atom_range;
using gpu_plan_test::emulator_device;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using zodi_engine::plans::analysis::common::LagMode;
using zodi_engine::plans::analysis::grouping::GroupBy;
using Pos = std::array<float, 4>;
using Frames = std::vector<std::vector<Pos>>;

constexpr float kBox = 12.0f;

// n atoms wandering in a periodic box, one residue each.
Frames walk(std::size_t n, std::size_t frames, uint32_t seed, float step) {
  UnitDraw r{seed};
  std::vector<Pos> cur(n);
  for (auto& p : cur) p = {kBox * (r.next() + 0.5f), kBox * (r.next() + 0.5f), kBox * (r.next() + 0.5f), 1.0f};
  Frames out;
  for (std::size_t f = 0; f < frames; ++f) {
    for (auto& p : cur)
      for (int k = 0; k < 3; ++k) p[k] += step * r.next();
    out.push_back(cur);
  }
  return out;
}

// n atoms, `per` to a residue, masses 1, 1.5, 2 in turn.
System system_of(std::size_t n, const std::vector<Pos>& reference, std::size_t per = 1) {
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable atoms;
  const uint32_t x = interner.intern_upper("C");
  const uint32_t a = interner.intern("A");
  for (std::size_t i = 0; i < n; ++i)
    atoms.push(x, x, static_cast<int32_t>(i / per + 1), a, x, 1.0f + 0.5f * (i % 3));
  return System::with_atoms(std::move(atoms), std::move(interner), reference);
}

Selection indices(std::size_t from, std::size_t to) { return atom_range(from, to, "s"); }

PlanOutput run(Plan& plan, const Frames& frames, bool gpu, bool boxed = true,
               std::shared_ptr<zodi_gpu::testing::EmulatorBackend> backend = nullptr, std::size_t per = 1) {
  std::vector<SelectedFrame> sf;
  for (std::size_t f = 0; f < frames.size(); ++f)
    sf.push_back(SelectedFrame{frames[f], 0.5f * static_cast<float>(f),
                               boxed ? CellBox::Orthorhombic(kBox, kBox, kBox) : CellBox::None()});
  SelectedFramesReader reader(std::move(sf), frames[0].size());
  Executor ex(system_of(frames[0].size(), frames[0], per));
  ex.with_chunk_frames(5);
  if (gpu) ex.set_device(backend ? emulator_device(backend) : emulator_device());
  auto out = ex.run_plan(plan, reader);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  return out.ok() ? std::move(*out) : PlanOutput{};
}

template <class T>
const T& as(const PlanOutput& o) {
  const T* p = o.get_if<T>();
  EXPECT_NE(p, nullptr);
  static const T empty{};
  return p ? *p : empty;
}

void expect_near(const std::vector<float>& a, const std::vector<float>& b, float tol) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k < a.size(); ++k)
    EXPECT_NEAR(a[k], b[k], tol * std::max(1.0f, std::fabs(a[k]))) << "at " << k;
}

TEST(PlansGpuAnalyses, AtomicCorrFftMatchesRing) {
  const Frames frames = walk(9, 14, 7, 0.8f);
  for (bool frame0 : {false, true}) {
    zodi_engine::plans::analysis::atomiccorr::AtomicCorrPlan ring(indices(1, 8), frame0), fft(indices(1, 8), frame0);
    ring.lag_mode = LagMode::Ring;
    ring.max_lag = frames.size();
    fft.lag_mode = LagMode::Fft;
    const auto a = as<PlanOutput::TimeSeries>(run(ring, frames, false));
    const auto b = as<PlanOutput::TimeSeries>(run(fft, frames, true));
    ASSERT_EQ(a.rows, frames.size() - 1);
    EXPECT_EQ(a.time, b.time);
    expect_near(a.data, b.data, 2e-5f);
  }
}

TEST(PlansGpuAnalyses, NmrVectorsMatchCpu) {
  const Frames frames = walk(10, 9, 3, 2.0f);  // bonds that cross faces
  std::vector<std::pair<uint32_t, uint32_t>> pairs{{0, 1}, {2, 7}, {9, 4}, {5, 5}};
  for (bool pbc : {false, true})
    for (double scale : {0.1, 1.0}) {
      zodi_engine::plans::analysis::nmr::NmrIredPlan cpu(pairs, scale, pbc), gpu(pairs, scale, pbc);
      const auto a = as<PlanOutput::Matrix>(run(cpu, frames, false));
      const auto b = as<PlanOutput::Matrix>(run(gpu, frames, true));
      EXPECT_TRUE(gpu.has_gpu_state());
      ASSERT_EQ(a.rows, frames.size());
      ASSERT_EQ(b.cols, 12u);
      expect_near(a.data, b.data, 1e-6f);
    }
}

// Frames where no cation-anion centre distance lies within 1e-3 of a cutoff
// and no ion has two counter-ions within 1e-3 of the same distance.
void expect_no_ties(const Frames& frames, double cutoff) {
  for (const auto& f : frames)
    for (std::size_t c = 0; c < f.size(); c += 2) {
      std::vector<double> d;
      for (std::size_t a = 1; a < f.size(); a += 2) {
        double s = 0.0;
        for (int k = 0; k < 3; ++k) {
          double x = static_cast<double>(f[a][k]) - f[c][k];
          x -= kBox * std::round(x / kBox);
          s += x * x;
        }
        d.push_back(std::sqrt(s));
        ASSERT_GT(std::fabs(d.back() - cutoff), 1e-3);
      }
      std::sort(d.begin(), d.end());
      for (std::size_t k = 1; k < d.size(); ++k) ASSERT_GT(d[k] - d[k - 1], 1e-3);
    }
}

TEST(PlansGpuAnalyses, IonPairFftMatchesRing) {
  using zodi_engine::plans::analysis::ion_pair::IonPairCorrelationPlan;
  const Frames frames = walk(12, 16, 5, 1.5f);
  const double cutoff = 4.0;
  expect_no_ties(frames, cutoff);
  std::vector<std::size_t> types(12);
  for (std::size_t g = 0; g < 12; ++g) types[g] = g % 2;
  auto make = [&](LagMode mode) {
    IonPairCorrelationPlan p = IonPairCorrelationPlan(indices(0, 12), GroupBy::resid(), 0, 1, cutoff, cutoff)
                                   .with_group_types(types)
                                   .with_max_cluster(3);
    p.lag_mode = mode;
    p.max_lag = frames.size();
    return p;
  };
  IonPairCorrelationPlan ring = make(LagMode::Ring), fft = make(LagMode::Fft);
  const auto a = as<PlanOutput::TimeSeries>(run(ring, frames, false));
  const auto b = as<PlanOutput::TimeSeries>(run(fft, frames, true));
  EXPECT_TRUE(fft.has_gpu_state());
  ASSERT_EQ(a.rows, frames.size());
  EXPECT_EQ(a.time, b.time);
  expect_near(a.data, b.data, 1e-6f);
  // the pairs change: this is not a run of ones
  EXPECT_LT(*std::min_element(a.data.begin(), a.data.end()), 0.9f);
  // a frame's cluster table beyond the device's 32-bit indexing (which no
  // window of frames holds) is refused when the plan starts, before any
  // frame is read
  IonPairCorrelationPlan huge = make(LagMode::Fft).with_max_cluster(std::size_t{1} << 40);
  const auto early = huge.init(system_of(12, frames[0]), emulator_device());
  ASSERT_FALSE(early.ok());
  EXPECT_NE(early.error().to_string().find("exceeds the device's 32-bit indexing"), std::string::npos);
  std::vector<SelectedFrame> sf;
  for (const auto& f : frames) sf.push_back(SelectedFrame{f, std::nullopt, CellBox::None()});
  SelectedFramesReader reader(std::move(sf), 12);
  Executor ex(system_of(12, frames[0]));
  ex.set_device(emulator_device());
  const auto refused = ex.run_plan(huge, reader);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().to_string().find("exceeds the device's 32-bit indexing"), std::string::npos);
  // the GPU centres on the ring path agree as well
  IonPairCorrelationPlan ring_gpu = make(LagMode::Ring);
  expect_near(a.data, as<PlanOutput::TimeSeries>(run(ring_gpu, frames, true)).data, 1e-6f);

  // Ions absent from some frames (a cation not a number in frame 6, an
  // anion infinite in the first three) and one in every frame: the device
  // leaves their combinations with those frames out as the host does, and
  // pairs no ion with them.
  Frames odd = frames;
  odd[6][2][0] = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t f = 0; f < 3; ++f) odd[f][5][1] = std::numeric_limits<float>::infinity();
  for (auto& f : odd) f[8][2] = std::numeric_limits<float>::quiet_NaN();
  IonPairCorrelationPlan odd_ring = make(LagMode::Ring), odd_fft = make(LagMode::Fft);
  const auto c = as<PlanOutput::TimeSeries>(run(odd_ring, odd, false));
  const auto d = as<PlanOutput::TimeSeries>(run(odd_fft, odd, true));
  EXPECT_EQ(c.time, d.time);
  expect_near(c.data, d.data, 1e-6f);
  EXPECT_NE(c.data, a.data);

  // A skewed cell, every ion moved by its own lattice vectors: the device
  // pairs at the nearest image as the host does, and the pairs are not
  // those of the raw differences.
  const std::array<float, 9> rows{kBox, 0, 0, 0.5f * kBox, kBox, 0, -0.3f * kBox, 0.4f * kBox, kBox};
  Frames moved = frames;
  for (std::size_t f = 0; f < moved.size(); ++f)
    for (std::size_t g = 0; g < moved[f].size(); ++g) {
      const float i = float((f + 2 * g) % 3) - 1.0f, j = float((3 * f + g) % 3) - 1.0f, k = float(g % 2);
      for (std::size_t x = 0; x < 3; ++x) moved[f][g][x] += i * rows[x] + j * rows[3 + x] + k * rows[6 + x];
    }
  auto skewed_run = [&](IonPairCorrelationPlan& plan, const Frames& fr, const CellBox& box, bool device) {
    std::vector<SelectedFrame> sf;
    for (std::size_t f = 0; f < fr.size(); ++f) sf.push_back(SelectedFrame{fr[f], 1.0f * f, box});
    SelectedFramesReader reader(std::move(sf), 12);
    Executor ex(system_of(12, fr[0]));
    if (device) ex.set_device(emulator_device());
    auto out = ex.run_plan(plan, reader);
    if (!out.ok()) {
      ADD_FAILURE() << out.error().to_string();
      return PlanOutput::TimeSeries{};
    }
    return PlanOutput::TimeSeries(as<PlanOutput::TimeSeries>(*out));
  };
  const CellBox skew = CellBox::Triclinic(rows);
  IonPairCorrelationPlan skew_ring = make(LagMode::Ring), skew_fft = make(LagMode::Fft), raw_ring = make(LagMode::Ring);
  const auto e = skewed_run(skew_ring, moved, skew, false);
  const auto g = skewed_run(skew_fft, moved, skew, true);
  EXPECT_EQ(e.time, g.time);
  expect_near(e.data, g.data, 1e-6f);
  EXPECT_NE(e.data, skewed_run(raw_ring, moved, CellBox::None(), false).data);

  // The long reduced cell a = (180, 0, 0), b = (56.7, 703.2, 0), c = (87.6,
  // -59.1, 56.4), where the nearest image can lie more than three cell
  // vectors from the rounded one and the device takes it through the
  // cell's reduced basis: the anions 241.455 A from the cations' side
  // (their difference's nearest image; 248.548 A three cell vectors out),
  // within a cutoff of 250 A, every ion moved by its own lattice vectors:
  // the device pairs as the host does.
  const std::array<float, 9> long_rows{180, 0, 0, 56.7f, 703.2f, 0, 87.6f, -59.1f, 56.4f};
  const std::array<float, 3> apart{-118.135f, -394.177f, 32.029f};
  Frames far = frames;
  for (std::size_t f = 0; f < far.size(); ++f)
    for (std::size_t g = 0; g < far[f].size(); ++g) {
      const float i = float((f + g) % 5) - 2.0f, j = float((2 * f + g) % 3) - 1.0f, k = float((f + 3 * g) % 7) - 3.0f;
      for (std::size_t x = 0; x < 3; ++x)
        far[f][g][x] += (g % 2 ? apart[x] : 0.0f) + i * long_rows[x] + j * long_rows[3 + x] + k * long_rows[6 + x];
    }
  auto make_far = [&](LagMode mode) {
    IonPairCorrelationPlan p = IonPairCorrelationPlan(indices(0, 12), GroupBy::resid(), 0, 1, 250.0, 250.0)
                                   .with_group_types(types)
                                   .with_max_cluster(3);
    p.lag_mode = mode;
    p.max_lag = far.size();
    return p;
  };
  const CellBox long_cell = CellBox::Triclinic(long_rows);
  IonPairCorrelationPlan long_ring = make_far(LagMode::Ring), long_fft = make_far(LagMode::Fft);
  const auto h = skewed_run(long_ring, far, long_cell, false);
  const auto l = skewed_run(long_fft, far, long_cell, true);
  EXPECT_EQ(h.time, l.time);
  expect_near(h.data, l.data, 1e-6f);
  EXPECT_LT(*std::min_element(h.data.begin(), h.data.end()), 1.0f);  // the pairs change
}

// Molecules of three atoms in chain order (bonds 1.1 A) wandering in the
// box: (as they lie whole, every atom wrapped into the box). Some are split
// by a face in most frames.
std::pair<Frames, Frames> split_molecules(std::size_t molecules, std::size_t frames, uint32_t seed) {
  UnitDraw r{seed};
  std::vector<std::array<float, 3>> at(molecules);
  for (auto& c : at)
    for (float& x : c) x = kBox * (r.next() + 0.5f);
  Frames whole, wrapped;
  for (std::size_t f = 0; f < frames; ++f) {
    std::vector<Pos> w;
    for (auto& c : at) {
      for (float& x : c) x += 1.5f * r.next();
      Pos p{c[0], c[1], c[2], 1.0f};
      for (int k = 0; k < 3; ++k) {
        w.push_back(p);
        float d[3] = {r.next(), r.next(), r.next()};
        const float l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) + 1e-6f;
        for (int a = 0; a < 3; ++a) p[a] += 1.1f * d[a] / l;
      }
    }
    std::vector<Pos> v = w;
    for (auto& p : v)
      for (int k = 0; k < 3; ++k) p[k] -= kBox * std::floor(p[k] / kBox);
    whole.push_back(std::move(w));
    wrapped.push_back(std::move(v));
  }
  return {std::move(whole), std::move(wrapped)};
}

// Mass-weighted centres (masses of system_of) of the molecules of a frame.
std::vector<std::array<double, 3>> molecule_centres(const std::vector<Pos>& frame) {
  std::vector<std::array<double, 3>> out;
  for (std::size_t m = 0; m < frame.size() / 3; ++m) {
    std::array<double, 3> s{};
    double w = 0.0;
    for (std::size_t i = 3 * m; i < 3 * m + 3; ++i) {
      const double mi = 1.0 + 0.5 * (i % 3);
      for (int k = 0; k < 3; ++k) s[k] += mi * frame[i][k];
      w += mi;
    }
    for (double& x : s) x /= w;
    out.push_back(s);
  }
  return out;
}

TEST(PlansGpuAnalyses, SplitGroupsCentredWhole) {
  // Ion pairs of the molecules, even ones cations: on the frames wrapped
  // atom by atom the host and the device (ring and fft) pair the centres of
  // the molecules made whole, as the host does on the molecules as they lie.
  using zodi_engine::plans::analysis::ion_pair::IonPairCorrelationPlan;
  const auto [whole, wrapped] = split_molecules(8, 16, 25);
  std::size_t split = 0;
  for (const auto& f : wrapped)
    for (std::size_t i = 0; i < f.size(); i += 3)
      for (std::size_t j = 1; j < 3; ++j)
        for (int k = 0; k < 3; ++k) split += std::fabs(f[i + j][k] - f[i][k]) > 0.5f * kBox;
  EXPECT_GT(split, 16u);
  const double cutoff = 4.5;
  for (const auto& f : whole) {
    const auto c = molecule_centres(f);
    for (std::size_t i = 0; i < c.size(); ++i) {
      std::vector<double> d;
      for (std::size_t j = (i + 1) % 2; j < c.size(); j += 2) {
        double s = 0.0;
        for (int k = 0; k < 3; ++k) {
          double x = c[j][k] - c[i][k];
          x -= kBox * std::round(x / kBox);
          s += x * x;
        }
        d.push_back(std::sqrt(s));
        ASSERT_GT(std::fabs(d.back() - cutoff), 1e-3);
      }
      std::sort(d.begin(), d.end());
      for (std::size_t k = 1; k < d.size(); ++k) ASSERT_GT(d[k] - d[k - 1], 1e-3);
    }
  }
  auto make = [&](LagMode mode) {
    IonPairCorrelationPlan p = IonPairCorrelationPlan(indices(0, 24), GroupBy::resid(), 0, 1, cutoff, cutoff)
                                   .with_group_types({0, 1, 0, 1, 0, 1, 0, 1})
                                   .with_max_cluster(3);
    p.lag_mode = mode;
    p.max_lag = whole.size();
    return p;
  };
  IonPairCorrelationPlan ref = make(LagMode::Ring);
  const auto want = as<PlanOutput::TimeSeries>(run(ref, whole, false, true, nullptr, 3));
  EXPECT_LT(*std::min_element(want.data.begin(), want.data.end()), 0.9f);
  for (const auto& [mode, device] : {std::pair{LagMode::Ring, false}, {LagMode::Ring, true}, {LagMode::Fft, true}}) {
    IonPairCorrelationPlan p = make(mode);
    const auto got = as<PlanOutput::TimeSeries>(run(p, wrapped, device, true, nullptr, 3));
    EXPECT_EQ(got.time, want.time);
    expect_near(got.data, want.data, 1e-6f);
  }

  // The distance between two molecules with imaging on, host and device.
  using zodi_engine::plans::geometry::distance::DistancePlan;
  using zodi_engine::plans::geometry::distance::Pbc;
  std::vector<float> expected;
  for (const auto& f : whole) {
    const auto c = molecule_centres(f);
    double s = 0.0;
    for (int k = 0; k < 3; ++k) {
      double x = c[1][k] - c[0][k];
      x -= kBox * std::round(x / kBox);
      s += x * x;
    }
    expected.push_back(static_cast<float>(std::sqrt(s)));
  }
  for (bool device : {false, true}) {
    DistancePlan d;
    d.sel_a = indices(0, 3);
    d.sel_b = indices(3, 6);
    d.pbc = Pbc::Orthorhombic;
    expect_near(as<PlanOutput::Series>(run(d, wrapped, device, true, nullptr, 3)).values, expected, 1e-5f);
  }
  // Without imaging, an atom not a number in every frame: the host and the
  // device centre each selection over its atoms present.
  Frames odd = whole;
  for (auto& f : odd) f[1][0] = std::numeric_limits<float>::quiet_NaN();
  for (bool device : {false, true}) {
    DistancePlan d;
    d.sel_a = indices(0, 3);
    d.sel_b = indices(3, 6);
    const auto got = as<PlanOutput::Series>(run(d, odd, device, false, nullptr, 3)).values;
    ASSERT_EQ(got.size(), odd.size());
    for (std::size_t f = 0; f < got.size(); ++f) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) {
        const double ca = (1.0 * odd[f][0][k] + 2.0 * odd[f][2][k]) / 3.0;
        const double cb = (1.0 * odd[f][3][k] + 1.5 * odd[f][4][k] + 2.0 * odd[f][5][k]) / 4.5;
        s += (cb - ca) * (cb - ca);
      }
      EXPECT_NEAR(got[f], std::sqrt(s), 1e-5 * std::max(1.0, std::sqrt(s))) << "frame " << f << " device " << device;
    }
  }
}

TEST(PlansGpuAnalyses, SplitGroupsAnglesAndDihedrals) {
  // The angle and the dihedral between the centres of four molecules with
  // imaging on: on the frames wrapped atom by atom the host and the device
  // measure the molecules made whole, as the host does on the molecules as
  // they lie whole.
  namespace ang = zodi_engine::plans::geometry::angle;
  using zodi_engine::plans::geometry::distance::Pbc;
  const auto [whole, wrapped] = split_molecules(4, 16, 31);
  // Centres the wrapped atoms would give as read lie off the whole ones (by
  // more than a lattice shift) in many frames; no difference of whole
  // centres sits within rounding of half an edge.
  std::size_t moved = 0;
  for (std::size_t f = 0; f < whole.size(); ++f) {
    const auto c = molecule_centres(whole[f]), r = molecule_centres(wrapped[f]);
    bool off = false;
    for (std::size_t m = 0; m < c.size(); ++m)
      for (int k = 0; k < 3; ++k) {
        const double d = r[m][k] - c[m][k];
        off = off || std::fabs(d - kBox * std::round(d / kBox)) > 0.1;
        if (m > 0) {
          ASSERT_GT(std::fabs(std::fabs(c[m][k] - c[m - 1][k]) - 0.5 * kBox), 1e-3);
        }
      }
    moved += off;
  }
  EXPECT_GT(moved, 6u);
  const auto angle = [](bool weighted) {
    ang::AnglePlan p;
    p.sel_a = indices(0, 3);
    p.sel_b = indices(3, 6);
    p.sel_c = indices(6, 9);
    p.mass_weighted = weighted;
    p.pbc = Pbc::Orthorhombic;
    return p;
  };
  const auto dihedral = [](bool weighted) {
    ang::DihedralPlan p;
    p.sel_a = indices(0, 3);
    p.sel_b = indices(3, 6);
    p.sel_c = indices(6, 9);
    p.sel_d = indices(9, 12);
    p.mass_weighted = weighted;
    p.pbc = Pbc::Orthorhombic;
    return p;
  };
  for (bool weighted : {false, true}) {
    ang::AnglePlan ref_angle = angle(weighted);
    const auto want_angle = as<PlanOutput::Series>(run(ref_angle, whole, false, true, nullptr, 3)).values;
    ang::DihedralPlan ref_dihedral = dihedral(weighted);
    const auto want_dihedral = as<PlanOutput::Series>(run(ref_dihedral, whole, false, true, nullptr, 3)).values;
    ASSERT_EQ(want_angle.size(), whole.size());
    ASSERT_EQ(want_dihedral.size(), whole.size());
    for (std::size_t f = 0; f < whole.size(); ++f) {
      ASSERT_GT(want_angle[f], 5.0f);
      ASSERT_LT(want_angle[f], 175.0f);
      ASSERT_LT(std::fabs(want_dihedral[f]), 175.0f);
    }
    for (bool device : {false, true}) {
      ang::AnglePlan a = angle(weighted);
      expect_near(as<PlanOutput::Series>(run(a, wrapped, device, true, nullptr, 3)).values, want_angle, 1e-4f);
      EXPECT_EQ(a.gpu.has_value(), device);
      ang::DihedralPlan d = dihedral(weighted);
      expect_near(as<PlanOutput::Series>(run(d, wrapped, device, true, nullptr, 3)).values, want_dihedral, 1e-4f);
      EXPECT_EQ(d.gpu.has_value(), device);
    }
  }
}

// The dihedral of four points in degrees (double precision).
double dihedral_degrees(const Pos* p) {
  auto sub = [](const Pos& a, const Pos& b) {
    return std::array<double, 3>{static_cast<double>(a[0]) - b[0], static_cast<double>(a[1]) - b[1],
                                 static_cast<double>(a[2]) - b[2]};
  };
  auto cross = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return std::array<double, 3>{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  };
  auto dot = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  };
  const auto b0 = sub(p[0], p[1]), b1 = sub(p[2], p[1]), b2 = sub(p[3], p[2]);
  const auto n1 = cross(b0, b1), n2 = cross(b1, b2);
  const double l = std::sqrt(dot(b1, b1));
  const std::array<double, 3> u{b1[0] / l, b1[1] / l, b1[2] / l};
  return std::atan2(dot(cross(n1, n2), u), dot(n1, n2)) * 57.29577951308232;
}

TEST(PlansGpuAnalyses, TorsionStatesMatchCpu) {
  using namespace zodi_engine::plans::analysis::torsion;
  const Frames frames = walk(22, 11, 9, 1.2f);  // five dihedrals, two atoms over
  TorsionDiffusionPlan cpu(indices(0, 22)), gpu(indices(0, 22));
  const auto a = as<PlanOutput::Matrix>(run(cpu, frames, false, false));
  const auto b = as<PlanOutput::Matrix>(run(gpu, frames, true, false));
  ASSERT_TRUE(gpu.gpu.has_value());
  // the angles stay off the state boundaries, so the two paths agree exactly
  for (const auto& f : frames)
    for (std::size_t t = 0; t < 5; ++t) {
      const double phi = std::fabs(dihedral_degrees(&f[4 * t]));
      ASSERT_GT(std::min(std::fabs(phi - 30.0), std::fabs(phi - 150.0)), 1e-3);
    }
  ASSERT_EQ(a.rows, frames.size());
  EXPECT_EQ(a.data, b.data);
  ToroidalDiffusionPlan tor(indices(0, 22), false, false, false);
  EXPECT_EQ(as<PlanOutput::Matrix>(run(tor, frames, true, false)).data, a.data);
  EXPECT_TRUE(tor.gpu.has_value());
  ToroidalDiffusionPlan weighted(indices(0, 22), true, false, false);
  run(weighted, frames, true, false);
  EXPECT_FALSE(weighted.gpu.has_value());
}

TEST(PlansGpuAnalyses, MultiPuckerMatchesCpu) {
  using zodi_engine::plans::analysis::torsion::MultiPuckerPlan;
  const Frames frames = walk(7, 10, 13, 0.9f);
  // distances from the centre stay off the bin edges of both ranges (all
  // but the run's largest, which belongs to the last bin by rule)
  std::vector<double> dist;
  for (const auto& f : frames) {
    double c[3] = {0, 0, 0};
    for (const auto& p : f)
      for (int k = 0; k < 3; ++k) c[k] += p[k] / 7.0;
    for (const auto& p : f)
      dist.push_back(std::sqrt((p[0] - c[0]) * (p[0] - c[0]) + (p[1] - c[1]) * (p[1] - c[1]) +
                               (p[2] - c[2]) * (p[2] - c[2])));
  }
  const double largest = *std::max_element(dist.begin(), dist.end());
  for (const double r : {9.0, largest})
    for (const double d : dist) {
      if (d == largest) continue;
      const double e = d * 6.0 / r;
      ASSERT_GT(std::fabs(e - std::round(e)), 1e-4);
    }
  for (int mode = 0; mode < 3; ++mode) {
    auto make = [&] {
      MultiPuckerPlan p(indices(0, 7), 6);
      p.histogram = mode > 0;
      if (mode == 1) p.range_max = 9.0f;
      return p;
    };
    MultiPuckerPlan cpu = make(), gpu = make();
    auto backend = std::make_shared<zodi_gpu::testing::EmulatorBackend>();
    const auto a = as<PlanOutput::Matrix>(run(cpu, frames, false));
    const auto b = as<PlanOutput::Matrix>(run(gpu, frames, true, true, backend));
    EXPECT_TRUE(gpu.has_gpu_state());
    // Each chunk's positions go to the device once (10 frames in chunks of 5).
    EXPECT_EQ(gpu_plan_test::uploads_of(*backend, 5 * 7 * 16), 2u);
    ASSERT_EQ(a.rows, frames.size());
    ASSERT_EQ(a.cols, 6u);
    expect_near(a.data, b.data, 1e-6f);
  }
}

TEST(PlansGpuAnalyses, RandomizeIonsAroundDistancesOnGpu) {
  using zodi_engine::plans::geometry::pbc::RandomizeIonsPlan;
  // 30 one-atom residues: 3 ions, 5 protected atoms, 22 solvent candidates
  const Frames frames = walk(30, 6, 17, 1.0f);
  // no solvent anchor lies within rounding of the 3.0 limit from a protected atom
  for (bool image : {false, true})
    for (const auto& f : frames)
      for (std::size_t s = 8; s < 30; ++s)
        for (std::size_t a = 3; a < 8; ++a) {
          double d2 = 0.0;
          for (int k = 0; k < 3; ++k) {
            double x = static_cast<double>(f[s][k]) - f[a][k];
            if (image) x -= kBox * std::round(x / kBox);
            d2 += x * x;
          }
          ASSERT_GT(std::fabs(std::sqrt(d2) - 3.0), 1e-3);
        }
  for (bool noimage : {false, true}) {
    auto make = [&] {
      RandomizeIonsPlan p(indices(0, 3), 11);
      p.with_around(indices(3, 8), 3.0, 1.5, noimage);
      return p;
    };
    RandomizeIonsPlan cpu = make(), gpu = make();
    const auto a = as<PlanOutput::Series>(run(cpu, frames, false));
    const auto b = as<PlanOutput::Series>(run(gpu, frames, true));
    ASSERT_EQ(a.values.size(), frames.size() * 30 * 3);
    EXPECT_EQ(a.values, b.values);
  }
}

// In the 30 A rhombic dodecahedron 30 30 30 60 60 90, a solvent atom
// (22.09, 21.23, 10.56) A from the protected atom lies 14.2328 A from it
// through the nearest image (MDAnalysis calc_bonds with the box), 32.407 A
// through the image by rounding: `by` 14 keeps it a candidate, 14.5 leaves
// none, on the GPU as on the CPU.
TEST(PlansGpuAnalyses, RandomizeIonsAroundDistancesInADodecahedron) {
  using zodi_engine::plans::geometry::pbc::RandomizeIonsPlan;
  const CellBox cell = CellBox::Triclinic({30, 0, 0, 0, 30, 0, 15, 15, 21.213203f});
  const std::vector<Pos> frame{{5, 5, 5, 1}, {1, 1, 1, 1}, {23.09f, 22.23f, 11.56f, 1}};  // ion, protected, solvent
  for (const bool gpu : {false, true})
    for (const double by : {14.0, 14.5}) {
      SCOPED_TRACE(std::string(gpu ? "gpu" : "cpu") + ", by " + std::to_string(by));
      RandomizeIonsPlan p(indices(0, 1), 0);
      p.with_around(indices(1, 2), by, 0.0, false);
      SelectedFramesReader reader({SelectedFrame{frame, 0.0f, cell}}, 3);
      Executor ex(system_of(3, frame));
      if (gpu) ex.set_device(emulator_device());
      auto out = ex.run_plan(p, reader);
      if (by < 14.2) {
        ASSERT_TRUE(out.ok()) << out.error().to_string();
        const auto& v = out->get_if<PlanOutput::Series>()->values;
        ASSERT_EQ(v.size(), 9u);
        EXPECT_EQ((std::vector<float>(v.begin(), v.begin() + 3)), (std::vector<float>{23.09f, 22.23f, 11.56f}));
      } else {
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().to_string(), "mismatch: randomize_ions: no solvent residues satisfy around/by constraints");
      }
    }
}

TEST(PlansGpuAnalyses, BundleWholeFramesMatchSelectedAtoms) {
  using zodi_engine::plans::analysis::bundle::BundlePlan;
  const Frames frames = walk(16, 7, 23, 0.7f);
  auto make = [] {
    return BundlePlan(indices(0, 6), indices(6, 12), 3, false, true, 0.5).with_kink_selection(indices(12, 15));
  };
  BundlePlan cpu = make(), gpu = make();
  const auto a = as<zodi_engine::executor::BundleOutput>(run(cpu, frames, false));
  const auto b = as<zodi_engine::executor::BundleOutput>(run(gpu, frames, true));
  ASSERT_FALSE(cpu.preferred_selection() == std::nullopt);  // the CPU run read its atoms alone
  ASSERT_TRUE(gpu.preferred_selection() == std::nullopt);
  ASSERT_EQ(a.frames, frames.size());
  EXPECT_EQ(a.top, b.top);
  EXPECT_EQ(a.tilt, b.tilt);
  EXPECT_EQ(a.kink_lateral, b.kink_lateral);
  EXPECT_EQ(a.used_box, b.used_box);
}

}  // namespace
