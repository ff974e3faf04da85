// Radial distribution and pair distance histograms on small hand-placed
// frames: bin edges, self pairs, imaging, normalisation, errors and reruns.
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/rdf/rdf.hpp"
#include "zodi-engine/tests/plain_atoms.hpp"

namespace {

using namespace zodi_engine::executor;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using Pos = std::array<float, 4>;
using Frame = std::vector<Pos>;
namespace rdf = zodi_engine::plans::rdf;

using plain_atoms::make_system;

using plain_atoms::sel;

Pos at(float x, float y = 0.0f, float z = 0.0f) { return {x, y, z, 1.0f}; }

ZResult<PlanOutput> run(Plan& plan, const System& sys, const std::vector<Frame>& frames,
                        std::vector<CellBox> boxes = {}) {
  std::vector<SelectedFrame> sf;
  for (std::size_t f = 0; f < frames.size(); ++f)
    sf.push_back(SelectedFrame{frames[f], 0.0f, boxes.empty() ? CellBox::None() : boxes[f % boxes.size()]});
  SelectedFramesReader reader(std::move(sf), sys.n_atoms());
  Executor ex(sys.clone());
  ex.with_chunk_frames(2);
  return ex.run_plan(plan, reader);
}

RdfOutput rdf_of(Plan& plan, const System& sys, const std::vector<Frame>& frames, std::vector<CellBox> boxes = {}) {
  auto out = run(plan, sys, frames, std::move(boxes));
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  if (!out.ok()) return {};
  const auto* r = out->get_if<RdfOutput>();
  EXPECT_NE(r, nullptr);
  return r ? *r : RdfOutput{};
}

std::string error_of(Plan& plan, const System& sys, const std::vector<Frame>& frames, std::vector<CellBox> boxes) {
  auto out = run(plan, sys, frames, std::move(boxes));
  return out.ok() ? std::string("no error") : out.error().to_string();
}

using Counts = std::vector<uint64_t>;

// g of bin j from the textbook normalisation: counts over the ideal-gas
// count of a shell, n_a * frames * (n_b / V) * 4/3 pi (hi^3 - lo^3).
double ideal_g(uint64_t count, double lo, double hi, double n_a, double n_b, double frames, double volume) {
  return static_cast<double>(count) / (4.0 / 3.0 * std::numbers::pi * (hi * hi * hi - lo * lo * lo) * n_a * frames *
                                       n_b / volume);
}

TEST(RdfPlans, CountsCentresAndNormalisation) {
  const System sys = make_system(4);
  // Atoms at x = 0, 1, 2.5 and 4 (exactly r_max from atom 0).
  const std::vector<Frame> frames(3, Frame{at(0), at(1), at(2.5f), at(4)});
  const Selection all = sel({0, 1, 2, 3});
  rdf::RdfPlan p(all, all, 4, 4.0f, false);
  const RdfOutput out = rdf_of(p, sys, frames);
  // Unordered pairs per frame: 1 (0-1), 2.5 (0-2), 4 (0-3, dropped), 1.5
  // (1-2), 3 (1-3), 1.5 (2-3); each counted twice, self pairs skipped.
  EXPECT_EQ(out.counts, (Counts{0, 3 * 6, 3 * 2, 3 * 2}));
  EXPECT_EQ(out.r, (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f}));
  ASSERT_EQ(out.g.size(), 4u);
  EXPECT_EQ(out.g[0], 0.0f);
  for (std::size_t j = 1; j < 4; ++j)
    EXPECT_NEAR(out.g[j], ideal_g(out.counts[j], j, j + 1.0, 4, 4, 3, 1.0), 1e-6 * out.g[j]) << j;

  rdf::PairDistPlan h(all, all, 4, 4.0f, false);
  auto hist = run(h, sys, frames);
  ASSERT_TRUE(hist.ok());
  const auto* hh = hist->get_if<PlanOutput::Histogram>();
  ASSERT_NE(hh, nullptr);
  EXPECT_EQ(hh->counts, out.counts);
  EXPECT_EQ(hh->centers, out.r);

  // The same plan object run again gives the same output.
  const RdfOutput again = rdf_of(p, sys, frames);
  EXPECT_EQ(again.counts, out.counts);
  EXPECT_EQ(again.g, out.g);
}

TEST(RdfPlans, SelfPairsOnlyForOneSharedList) {
  const System sys = make_system(3);
  const std::vector<Frame> frames{{at(0), at(1), at(2)}};
  // Separately compiled lists with atom 1 in common: one count at 0 each.
  rdf::RdfPlan p(sel({0, 1}), sel({1, 2}), 2, 2.0f, false);
  EXPECT_EQ(rdf_of(p, sys, frames).counts, (Counts{1, 2}));
  // Empty selections: zero counts and zero g, centres still there.
  rdf::RdfPlan e(sel({}), sel({1, 2}), 2, 2.0f, false);
  const RdfOutput eo = rdf_of(e, sys, frames);
  EXPECT_EQ(eo.counts, (Counts{0, 0}));
  EXPECT_EQ(eo.g, (std::vector<float>{0, 0}));
  EXPECT_EQ(eo.r, (std::vector<float>{0.5f, 1.5f}));
}

TEST(RdfPlans, DegenerateBinsRangesAndRuns) {
  const System sys = make_system(2);
  const std::vector<Frame> frames{{at(0), at(0.5f)}};
  const Selection a = sel({0}), b = sel({1});
  rdf::RdfPlan zero_bins(a, b, 0, 4.0f, false);
  const RdfOutput z = rdf_of(zero_bins, sys, frames);
  EXPECT_TRUE(z.r.empty() && z.g.empty() && z.counts.empty());
  for (float r_max : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    rdf::RdfPlan p(a, b, 3, r_max, false);
    const RdfOutput o = rdf_of(p, sys, frames);
    EXPECT_EQ(o.counts, (Counts{0, 0, 0})) << r_max;
    EXPECT_EQ(o.g, (std::vector<float>{0, 0, 0})) << r_max;
  }
  // An infinite r_max: every pair lands in bin 0 (r / inf = 0).
  rdf::RdfPlan wide(a, b, 3, std::numeric_limits<float>::infinity(), false);
  EXPECT_EQ(rdf_of(wide, sys, frames).counts, (Counts{1, 0, 0}));
  // No frames: F = 1, counts 0, g 0, centres produced.
  rdf::RdfPlan none(a, b, 2, 2.0f, false);
  const RdfOutput n = rdf_of(none, sys, {});
  EXPECT_EQ(n.r, (std::vector<float>{0.5f, 1.5f}));
  EXPECT_EQ(n.g, (std::vector<float>{0, 0}));
}

TEST(RdfPlans, PeriodicImagingVolumeAndCellErrors) {
  const System sys = make_system(2);
  // 9.5 apart along x: 0.5 by the nearest image in a 10 A cell; exactly
  // half a cell (5 A) stays 5 A.
  const std::vector<Frame> frames{{at(0.25f), at(9.75f)}, {at(0), at(5)}};
  const Selection a = sel({0}), b = sel({1});
  const std::vector<CellBox> cells{CellBox::Orthorhombic(10, 10, 10), CellBox::Orthorhombic(10, 20, 30)};
  rdf::RdfPlan p(a, b, 12, 6.0f, true);
  const RdfOutput o = rdf_of(p, sys, frames, cells);
  Counts want(12, 0);
  want[1] = 1;   // 0.5
  want[10] = 1;  // 5.0
  EXPECT_EQ(o.counts, want);
  // Mean volume (1000 + 6000) / 2.
  EXPECT_NEAR(o.g[1], ideal_g(1, 0.5, 1.0, 1, 1, 2, 3500.0), 1e-6 * o.g[1]);
  // Without imaging the volume is 1 and 9.5 lies beyond r_max.
  rdf::RdfPlan plain(a, b, 12, 6.0f, false);
  const RdfOutput q = rdf_of(plain, sys, frames, cells);
  EXPECT_EQ(q.counts[10], 1u);
  EXPECT_EQ(q.counts[1], 0u);
  EXPECT_NEAR(q.g[10], ideal_g(1, 5.0, 5.5, 1, 1, 2, 1.0), 1e-6 * q.g[10]);
  // A zero edge: the wrapped difference is NaN, so the frame adds nothing;
  // every volume 0 gives a mean volume of 1.
  rdf::RdfPlan flat(a, b, 12, 6.0f, true);
  const RdfOutput fo = rdf_of(flat, sys, frames, {CellBox::Orthorhombic(10, 0, 10)});
  EXPECT_EQ(fo.counts, Counts(12, 0));
  // Cells that are absent or triclinic end the run.
  const CellBox tric = CellBox::Triclinic({10, 0, 0, 2, 10, 0, 0, 0, 10});
  for (const auto& bad : {CellBox::None(), tric}) {
    rdf::RdfPlan r(a, b, 4, 4.0f, true);
    EXPECT_EQ(error_of(r, sys, frames, {bad}), "mismatch: RDF requires orthorhombic box for PBC");
    rdf::PairDistPlan h(a, b, 4, 4.0f, true);
    EXPECT_EQ(error_of(h, sys, frames, {bad}), "mismatch: pairdist requires orthorhombic box for PBC");
  }
}

TEST(RdfPlans, SelectionBeyondTheSystemIsRefused) {
  const System sys = make_system(2);
  rdf::RdfPlan p(sel({0}), sel({5}), 4, 4.0f, false);
  const std::string e = error_of(p, sys, {{at(0), at(1)}}, {});
  EXPECT_NE(e.find("out of bounds"), std::string::npos) << e;
}

}  // namespace
