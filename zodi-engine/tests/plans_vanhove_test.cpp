// The self van Hove plan: bin layout, lag binning, time step, periodic
// unwrapping and rescaling, the empty results and its errors.
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/plan_output.hpp"
#include "zodi-engine/src/plans/analysis/vanhove/vanhove.hpp"

namespace {

using zodi_core::CellBox;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZodiError;
using zodi_core::ZodiErrorKind;
using zodi_engine::executor::Device;
using zodi_engine::executor::PlanOutput;
using zodi_engine::executor::VanHoveOutput;
using zodi_engine::plans::analysis::vanhove::VanHovePlan;
using Pos = std::array<float, 4>;

Selection sel_n(std::size_t n) {
  std::vector<uint32_t> idx(n);
  for (std::size_t i = 0; i < n; ++i) idx[i] = static_cast<uint32_t>(i);
  return Selection{"test", std::make_shared<const std::vector<uint32_t>>(std::move(idx))};
}

struct Frames {
  std::vector<std::vector<Pos>> pos;
  std::vector<CellBox> cells;             // empty: the chunk carries none
  std::optional<std::vector<float>> times;
};

FrameChunk chunk_of(const Frames& fr) {
  FrameChunk c;
  c.n_frames = fr.pos.size();
  c.n_atoms = fr.pos.empty() ? 0 : fr.pos[0].size();
  for (const auto& f : fr.pos) c.coords.insert(c.coords.end(), f.begin(), f.end());
  c.box = fr.cells;
  c.time_ps = fr.times;
  return c;
}

// init, one chunk of all frames, finalize.
zodi_core::ZResult<VanHoveOutput> run(VanHovePlan& plan, const Frames& fr) {
  const System sys;
  const Device dev = Device::cpu();
  VORN_TRY(plan.init(sys, dev));
  if (!fr.pos.empty()) VORN_TRY(plan.process_chunk(chunk_of(fr), sys, dev));
  PlanOutput out = VORN_TRY(plan.finalize());
  auto* v = out.get_if<VanHoveOutput>();
  if (v == nullptr) return vorn_support::Err(ZodiError::Invalid("not a van Hove output"));
  return std::move(*v);
}

VanHovePlan plain(std::size_t n, double r_bin, double r_max) {
  VanHovePlan p(sel_n(n));
  p.r_bin = r_bin;
  p.r_max = r_max;
  p.scale_to_average_box = false;
  p.remove_pbc_jumps = false;
  return p;
}

// One atom moving along x by the given steps from 0.
Frames line(const std::vector<float>& xs) {
  Frames fr;
  for (float x : xs) fr.pos.push_back({Pos{x, 0, 0, 1}});
  return fr;
}

TEST(VanHovePlan, OneFrameAndEmptyRuns) {
  auto p = plain(2, 0.5, 2.0);
  Frames one;
  one.pos.push_back({Pos{1, 2, 3, 1}, Pos{4, 5, 6, 1}});
  const auto o = run(p, one).value();
  ASSERT_EQ(o.n_lag_bins, 1u);
  ASSERT_EQ(o.n_r_bins, 4u);
  EXPECT_EQ(o.counts, std::vector<uint64_t>{1});
  EXPECT_FLOAT_EQ(o.matrix[0], 2.0f);
  for (std::size_t j = 1; j < 4; ++j) EXPECT_EQ(o.matrix[j], 0.0f);

  for (std::size_t n : {std::size_t{0}, std::size_t{2}}) {
    auto q = plain(n, 0.25, 3.0);
    const auto e = run(q, Frames{}).value();
    EXPECT_TRUE(e.time.empty() && e.time_sqrt.empty() && e.r.empty() && e.matrix.empty() && e.counts.empty());
    EXPECT_EQ(e.n_lag_bins, 0u);
    EXPECT_EQ(e.n_r_bins, 0u);
    EXPECT_EQ(e.r_bin, 0.25f);
    EXPECT_EQ(e.r_max, 3.0f);
  }
}

TEST(VanHovePlan, DistanceBinsAndCutoff) {
  auto p = plain(1, 0.3, 1.0);
  const auto o = run(p, line({0.0f})).value();
  ASSERT_EQ(o.r.size(), 4u);
  const float want[4] = {0.0f, 0.3f, 0.6f, 0.9f};
  for (int j = 0; j < 4; ++j) EXPECT_FLOAT_EQ(o.r[j], want[j]);

  // A step of exactly r_max is dropped; one just below lands in the last bin.
  auto q = plain(2, 0.5, 1.0);
  Frames fr;
  fr.pos.push_back({Pos{0, 0, 0, 1}, Pos{0, 0, 0, 1}});
  fr.pos.push_back({Pos{1.0f, 0, 0, 1}, Pos{0.99f, 0, 0, 1}});
  const auto r = run(q, fr).value();
  ASSERT_EQ(r.n_lag_bins, 2u);
  EXPECT_EQ(r.counts, (std::vector<uint64_t>{2, 1}));
  EXPECT_FLOAT_EQ(r.matrix[2], 0.0f);
  EXPECT_FLOAT_EQ(r.matrix[3], 1.0f);  // 1 of 2 atoms over 1 pair, / 0.5
}

TEST(VanHovePlan, LagsTimesAndBinning) {
  // Steps of 0.1 per frame: lag w moves the atom by 0.1 w.
  std::vector<float> xs;
  for (int f = 0; f < 6; ++f) xs.push_back(0.1f * static_cast<float>(f) + 0.001f);
  Frames fr = line(xs);
  fr.times = std::vector<float>{0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f};

  auto p = plain(1, 0.1, 1.0);
  p.time_scale = 2.0;
  auto o = run(p, fr).value();
  ASSERT_EQ(o.n_lag_bins, 6u);
  EXPECT_EQ(o.counts, (std::vector<uint64_t>{6, 5, 4, 3, 2, 1}));
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_NEAR(o.time[k], 0.2 * static_cast<double>(k), 1e-6);
    EXPECT_NEAR(o.time_sqrt[k], std::sqrt(0.2 * static_cast<double>(k)), 1e-6);
    // Every pair of lag k lands in distance bin k (within float rounding of 0.1 k).
    double row = 0.0;
    for (std::size_t j = 0; j < o.n_r_bins; ++j) row += o.matrix[k * o.n_r_bins + j];
    EXPECT_NEAR(row * 0.1, 1.0, 1e-6) << k;
  }

  // A raw step of 0.10004 is taken as 0.1; frames without times give time_scale.
  fr.times = std::vector<float>{0.0f, 0.10004f, 0.20008f, 0.30012f, 0.40016f, 0.5002f};
  auto q = plain(1, 0.1, 1.0);
  EXPECT_NEAR(run(q, fr).value().time[1], 0.1, 1e-7);
  fr.times.reset();
  q.time_scale = 3.0;
  EXPECT_FLOAT_EQ(run(q, fr).value().time[2], 6.0f);

  // max_lag 0: only the lag-0 row.
  q.max_lag = 0;
  const auto z = run(q, fr).value();
  EXPECT_EQ(z.n_lag_bins, 1u);
  EXPECT_EQ(z.counts, std::vector<uint64_t>{6});

  // sqrt binning with g = 1 and s = 3: lags 1, 2 (sqrt / 3 below 0.5) join lag 0 in
  // bin 0; lags 3 to 5 round to bin 1.
  auto s = plain(1, 0.1, 1.0);
  s.sqrt_time_bin = 3.0;
  const auto sb = run(s, fr).value();
  ASSERT_EQ(sb.n_lag_bins, 2u);  // round(sqrt 5 / 3) = 1
  EXPECT_EQ(sb.counts, (std::vector<uint64_t>{6 + 5 + 4, 3 + 2 + 1}));
  EXPECT_FLOAT_EQ(sb.time_sqrt[1], 3.0f);
  EXPECT_FLOAT_EQ(sb.time[1], 9.0f);
}

TEST(VanHovePlan, PeriodicHandling) {
  // One atom crosses the x face of a 10 A box: 9.8 -> 0.1 (true step 0.3).
  Frames fr = line({9.8f, 0.1f});
  fr.cells = {CellBox::Orthorhombic(10, 10, 10), CellBox::Orthorhombic(10, 10, 10)};
  auto p = plain(1, 0.1, 12.0);
  p.remove_pbc_jumps = true;
  auto o = run(p, fr).value();
  EXPECT_FLOAT_EQ(o.matrix[o.n_r_bins + 2], 10.0f);  // 0.3 -> bin 2
  p.remove_pbc_jumps = false;
  o = run(p, fr).value();
  EXPECT_FLOAT_EQ(o.matrix[o.n_r_bins + 97], 10.0f);  // 9.7 -> bin 97

  // Rescaling to the average box (10 and 20 -> 15): x 5 -> 7.5, x 10 -> 7.5.
  Frames sc = line({5.0f, 10.0f});
  sc.cells = {CellBox::Orthorhombic(10, 10, 10), CellBox::Orthorhombic(20, 10, 10)};
  auto r = plain(1, 0.1, 12.0);
  r.scale_to_average_box = true;
  o = run(r, sc).value();
  EXPECT_FLOAT_EQ(o.matrix[o.n_r_bins + 0], 10.0f);

  // A zero z edge in every frame (a slab): z is not periodic and is left
  // unscaled, x still scales (10 and 20 -> 15) and the row stays a density.
  Frames slab = line({5.0f, 10.0f});
  slab.cells = {CellBox::Orthorhombic(10, 10, 0), CellBox::Orthorhombic(20, 10, 0)};
  o = run(r, slab).value();
  EXPECT_FLOAT_EQ(o.matrix[o.n_r_bins + 0], 10.0f);
  for (float v : o.matrix) EXPECT_TRUE(std::isfinite(v));
  // Zero in some frames only: refused, naming the frame, instead of NaN.
  Frames holed = line({5.0f, 10.0f});
  holed.cells = {CellBox::Orthorhombic(10, 10, 10), CellBox::Orthorhombic(20, 10, 0)};
  auto bad = run(r, holed);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ZodiErrorKind::Mismatch);
  EXPECT_NE(bad.error().to_string().find("frame 1 has a z edge of 0"), std::string::npos)
      << bad.error().to_string();

  // No cells at all with both options on: accepted, nothing changed.
  Frames none = line({9.8f, 0.1f});
  none.cells = {CellBox::None(), CellBox::None()};
  auto n = plain(1, 0.1, 12.0);
  n.scale_to_average_box = n.remove_pbc_jumps = true;
  o = run(n, none).value();
  EXPECT_FLOAT_EQ(o.matrix[o.n_r_bins + 97], 10.0f);

  // A triclinic cell: refused with either option on, ignored with both off.
  Frames tri = line({1.0f, 1.5f});
  tri.cells = {CellBox::Triclinic({10, 0, 0, 1, 10, 0, 0, 0, 10}), CellBox::Orthorhombic(10, 10, 10)};
  auto e = run(n, tri);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), ZodiErrorKind::Unsupported);
  EXPECT_NE(e.error().to_string().find("vanhove currently supports only orthorhombic boxes for PBC correction"),
            std::string::npos);
  auto off = plain(1, 0.1, 12.0);
  EXPECT_TRUE(run(off, tri).ok());

  // Orthorhombic and missing cells mixed.
  Frames mixed = line({1.0f, 1.5f});
  mixed.cells = {CellBox::Orthorhombic(10, 10, 10), CellBox::None()};
  e = run(n, mixed);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().to_string().find("either orthorhombic boxes for all frames or no box metadata"),
            std::string::npos);

  // Chunk without cells while they are needed.
  Frames bare = line({1.0f, 1.5f});
  e = run(n, bare);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), ZodiErrorKind::Mismatch);
  EXPECT_NE(e.error().to_string().find("vanhove requires box metadata for every frame"), std::string::npos);
}

TEST(VanHovePlan, SettingErrorsAndRepeatableFinalize) {
  struct Case {
    double r_bin, r_max;
    std::optional<double> s;
    double length_scale, time_scale;
    const char* msg;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {0.0, 1.0, std::nullopt, 1.0, 1.0, "vanhove requires r_bin > 0"},
      {nan, nan, std::nullopt, 1.0, 1.0, "vanhove requires r_bin > 0"},
      {0.1, INFINITY, std::nullopt, 1.0, 1.0, "vanhove requires r_max > 0"},
      {0.1, 1.0, -1.0, 0.0, 1.0, "vanhove sqrt_time_bin must be finite and > 0"},
      {0.1, 1.0, std::nullopt, -2.0, 0.0, "vanhove length_scale must be finite and > 0"},
      {0.1, 1.0, 0.5, 1.0, nan, "vanhove time_scale must be finite and > 0"},
  };
  for (const Case& c : cases) {
    auto p = plain(1, c.r_bin, c.r_max);
    p.sqrt_time_bin = c.s;
    p.length_scale = c.length_scale;
    p.time_scale = c.time_scale;
    auto r = p.init(System{}, Device::cpu());
    ASSERT_FALSE(r.ok()) << c.msg;
    EXPECT_EQ(r.error().kind(), ZodiErrorKind::Parse);
    EXPECT_NE(r.error().to_string().find(c.msg), std::string::npos) << r.error().to_string();
  }

  auto p = plain(2, 0.1, 5.0);
  const System sys;
  ASSERT_TRUE(p.init(sys, Device::cpu()).ok());
  Frames wrong = line({0.0f});
  auto bad = p.process_chunk(chunk_of(wrong), sys, Device::cpu());
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().to_string().find("vanhove expected selected-atom chunks matching the analysis selection"),
            std::string::npos);

  // finalize twice gives the same result and leaves the stored frames alone.
  Frames fr = line({9.8f, 0.1f, 0.4f});
  fr.cells.assign(3, CellBox::Orthorhombic(10, 10, 10));
  auto q = plain(1, 0.1, 12.0);
  q.remove_pbc_jumps = true;
  ASSERT_TRUE(q.init(sys, Device::cpu()).ok());
  ASSERT_TRUE(q.process_chunk(chunk_of(fr), sys, Device::cpu()).ok());
  const auto a = q.finalize().value();
  const auto b = q.finalize().value();
  EXPECT_EQ(a.get_if<VanHoveOutput>()->matrix, b.get_if<VanHoveOutput>()->matrix);
}

}  // namespace
