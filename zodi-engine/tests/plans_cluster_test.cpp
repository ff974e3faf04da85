// Trajectory clustering: DBSCAN on pairwise minimal RMSD and seeded k-means
// on superposed coordinates, driven plan operation by operation.
#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/plans/analysis/cluster/clustering.hpp"
#include "zodi-gpu/tests/support/emulator_backend.hpp"

namespace {

namespace cl = zodi_engine::plans::analysis::clustering;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_engine::executor::ClusteringOutput;
using zodi_engine::executor::Device;
using Pos = std::array<float, 4>;
using Frame = std::vector<Pos>;

// Default atom count for systems, selections and empty chunks; base_frame produces exactly this
// many positions.
constexpr std::size_t kAtoms = 5;

// Builds n atoms that differ only in their integer field (0..n-1), each with mass 1 and no stored
// coordinates, so clustering sees geometry only through the chunks.
System make_system(std::size_t n = kAtoms) {
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable atoms;
  const uint32_t x = interner.intern_upper("X");
  for (std::size_t i = 0; i < n; ++i) atoms.push(x, x, static_cast<int32_t>(i), x, x, 1.0f);
  return System::with_atoms(std::move(atoms), std::move(interner), std::nullopt);
}

// Identity selection 0..n-1; because it covers every atom, the plan is expected to leave selected
// IO off, as the GPU test checks.
Selection all_atoms(std::size_t n = kAtoms) {
  auto v = std::make_shared<std::vector<uint32_t>>();
  for (std::size_t i = 0; i < n; ++i) v->push_back(static_cast<uint32_t>(i));
  return Selection{"all", v};
}

// A non-planar five-atom shape, scaled along x by `stretch`.
Frame base_frame(float stretch = 1.0f) {
  // The last two atoms lie off the z = 0 plane. A planar shape would map onto its own mirror image
  // by a rotation, and the mirror check in ClusterRmsd would then see zero.
  return {Pos{0.0f, 0.0f, 0.0f, 1.0f}, Pos{1.5f * stretch, 0.0f, 0.0f, 1.0f}, Pos{1.9f * stretch, 1.4f, 0.0f, 1.0f},
          Pos{0.7f * stretch, 2.1f, 0.9f, 1.0f}, Pos{-0.4f * stretch, 1.0f, 1.7f, 1.0f}};
}

// Rotated about z by `angle` and translated.
Frame moved(const Frame& f, double angle, float tx, float ty, float tz) {
  Frame out;
  // Proper rotation: x' = c*x - s*y, y' = s*x + c*y, z kept. It preserves every pairwise distance,
  // so the superposed RMSD against the input stays zero.
  const double c = std::cos(angle), s = std::sin(angle);
  for (const auto& p : f)
    out.push_back(Pos{static_cast<float>(c * p[0] - s * p[1]) + tx, static_cast<float>(s * p[0] + c * p[1]) + ty,
                      p[2] + tz, 1.0f});
  return out;
}

// The first n atoms of the base shape.
Frame prefix(std::size_t n) {
  const Frame f = base_frame();
  // Precondition n <= 5; a larger n would run past the end of the five-element frame.
  return Frame(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n));
}

FrameChunk chunk_of(const std::vector<Frame>& frames) {
  FrameChunk ch;
  ch.n_frames = frames.size();
  // Frames are concatenated frame-major, n_frames * n_atoms positions. With no frames the atom
  // count falls back to kAtoms, so the chunk still matches the default system.
  ch.n_atoms = frames.empty() ? kAtoms : frames.front().size();
  for (const auto& f : frames) ch.coords.insert(ch.coords.end(), f.begin(), f.end());
  return ch;
}

zodi_core::ZResult<ClusteringOutput> run(cl::TrajectoryClusterPlan& plan, const std::vector<Frame>& frames,
                                         const Device& dev = Device::cpu()) {
  // The system is sized to the first frame. Frames of another atom count must therefore reach a
  // plan through its frames field, as in FrameSizeMismatch.
  const System sys = make_system(frames.empty() ? kAtoms : frames.front().size());
  VORN_TRY(plan.init(sys, dev));
  if (!frames.empty()) {
    // Follows the executor's dispatch: a plan that init marked for selected IO gets only its
    // selection's atoms, otherwise the whole chunk. All frames go in as one chunk.
    if (plan.selected_io) VORN_TRY(plan.process_chunk_selected(chunk_of(frames), plan.selection.span(), sys, dev));
    else VORN_TRY(plan.process_chunk(chunk_of(frames), sys, dev));
  }
  auto out = VORN_TRY(plan.finalize());
  auto* rec = out.get_if<ClusteringOutput>();
  // Any other output variant becomes an Invalid error, so tests can assert on ok() alone.
  if (rec == nullptr) return vorn_support::Err(zodi_core::ZodiError::Invalid("not a clustering output"));
  return std::move(*rec);
}

cl::ClusterMethod dbscan(float eps, std::size_t min_samples) {
  return cl::ClusterMethod{cl::ClusterMethod::Dbscan{eps, min_samples}};
}
// The argument order here differs from the KMeans aggregate, which takes max_iter and tol before
// seed.
cl::ClusterMethod kmeans(std::size_t k, uint64_t seed = 0, std::size_t max_iter = 100, float tol = 1e-4f) {
  return cl::ClusterMethod{cl::ClusterMethod::KMeans{k, max_iter, tol, seed}};
}

TEST(ClusterRmsd, RigidCopiesAreZeroMirrorIsPositive) {
  const Frame a = base_frame();
  // A 1.1 rad rotation plus a translation is rigid, so after optimal superposition the distance is
  // zero to float precision.
  EXPECT_NEAR(cl::frame_rmsd(a, moved(a, 1.1, 3.0f, -2.0f, 5.0f)), 0.0f, 1e-5f);
  Frame mirror = a;
  // Negating z gives the mirror image, which no proper rotation reproduces, so its RMSD stays
  // clearly above zero.
  for (auto& p : mirror) p[2] = -p[2];
  EXPECT_GT(cl::frame_rmsd(a, mirror), 0.1f);
  // A three-atom prefix of the same shape is expected to give exactly zero.
  EXPECT_EQ(cl::frame_rmsd(a, prefix(3)), 0.0f);
  // Upper-triangle pair index for n = 4, row-major: (0,1)=0, (0,2)=1, (0,3)=2, (1,2)=3, (1,3)=4,
  // (2,3)=5.
  EXPECT_EQ(cl::condensed_index(0, 1, 4), 0u);
  EXPECT_EQ(cl::condensed_index(1, 2, 4), 3u);
  EXPECT_EQ(cl::condensed_index(2, 3, 4), 5u);
}

TEST(ClusterDbscan, TwoGroupsAndNoise) {
  // Frames 0, 2, 4 are copies of one shape, 1, 3 of a stretched one, 5 is far.
  const Frame a = base_frame(), b = base_frame(1.6f), far = base_frame(4.0f);
  // Rigid copies sit at RMSD 0 from each other, far below eps 0.05, while the stretched and far
  // shapes differ by much more. Frame 5 has no neighbour but itself, so with min_samples 2 it is
  // noise.
  const std::vector<Frame> frames{a, moved(b, 0.3, 1, 1, 1), moved(a, 0.7, 2, 0, 0), b, moved(a, -0.4, 0, 5, 0), far};
  cl::TrajectoryClusterPlan plan(all_atoms(), dbscan(0.05f, 2));
  auto out = run(plan, frames);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  // Cluster ids follow the first frame of each cluster: frame 0 opens cluster 0 and frame 1 opens
  // cluster 1. Noise is -1 and counts toward no size.
  EXPECT_EQ(out->labels, (std::vector<int32_t>{0, 1, 0, 1, 0, -1}));
  EXPECT_EQ(out->sizes, (std::vector<uint32_t>{3, 2}));
  // Centroids are frame indices. Members of each cluster are exact copies, so their summed RMSDs
  // tie, and the expected pick is the lowest index.
  EXPECT_EQ(out->centroids, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(out->method, "dbscan");
  EXPECT_EQ(out->n_frames, 6u);
}

TEST(ClusterDbscan, GpuCovariancePassesMatchTheCpu) {
  // No two frames of a cluster alike: the centroid (least summed RMSD) is
  // the middle one by a clear margin, not a tie that rounding decides.
  const Frame a = base_frame(), b = base_frame(1.6f), far = base_frame(4.0f);
  const std::vector<Frame> frames{a,          moved(b, 0.3, 1, 1, 1), moved(base_frame(1.01f), 0.7, 2, 0, 0),
                                  b,          moved(base_frame(0.98f), -0.4, 0, 5, 0), far,
                                  base_frame(1.05f), base_frame(1.02f)};
  cl::TrajectoryClusterPlan cpu(all_atoms(), dbscan(0.2f, 2));
  auto want = run(cpu, frames);
  ASSERT_TRUE(want.ok());
  auto backend = std::make_shared<zodi_gpu::testing::EmulatorBackend>();
  // The emulator backend stands in for a CUDA device, and its launch log shows whether kernels
  // ran.
  const Device dev = Device::cuda(std::move(*zodi_gpu::cuda::GpuContext::create_with_backend(backend, 0)));
  cl::TrajectoryClusterPlan gpu(all_atoms(), dbscan(0.2f, 2));
  auto got = run(gpu, frames, dev);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  // The selection covers every atom, so the plan reads whole chunks even on the device.
  EXPECT_FALSE(gpu.selected_io);
  EXPECT_FALSE(backend->launches.empty());
  EXPECT_EQ(got->labels, want->labels);
  EXPECT_EQ(got->sizes, want->sizes);
  EXPECT_EQ(got->centroids, want->centroids);
  // Stretches 1.0, 1.01, 0.98, 1.05 and 1.02 make up the first cluster; frame 2 (stretch 1.01) has
  // the least summed RMSD among them.
  EXPECT_EQ(want->centroids.front(), 2u);
}

TEST(ClusterDbscan, SmallCases) {
  const Frame a = base_frame();
  struct Case {
    std::vector<Frame> frames;
    float eps;
    std::size_t min_samples;
    std::vector<int32_t> labels;
    std::vector<uint32_t> sizes;
  };
  // A lone frame forms a cluster when min_samples is 1, and min_samples 0 behaves the same way;
  // with min_samples 2 it is noise and the sizes list is empty.
  const std::vector<Case> cases{
      {{a}, 1.0f, 1, {0}, {1}},
      {{a}, 1.0f, 0, {0}, {1}},
      {{a}, 1.0f, 2, {-1}, {}},
      // eps larger than every distance: one cluster.
      {{a, base_frame(1.5f), base_frame(2.0f)}, 100.0f, 3, {0, 0, 0}, {3}},
  };
  // Each case gets a fresh plan, since a plan holds the frames of its own run.
  for (const auto& c : cases) {
    cl::TrajectoryClusterPlan plan(all_atoms(), dbscan(c.eps, c.min_samples));
    auto out = run(plan, c.frames);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->labels, c.labels);
    EXPECT_EQ(out->sizes, c.sizes);
  }
}

TEST(ClusterDbscan, EarlierNoiseBecomesBorder) {
  // Distances along a stretch chain: frame 0 is within eps of frame 1 only;
  // frame 1 and 2 are core (min_samples 3). Frame 0 is labelled noise first
  // and then joins cluster 0 as a border frame.
  const std::vector<Frame> frames{base_frame(1.0f), base_frame(1.1f), base_frame(1.12f), base_frame(1.14f)};
  const float d01 = cl::frame_rmsd(frames[0], frames[1]);
  const float d02 = cl::frame_rmsd(frames[0], frames[2]);
  ASSERT_LT(d01, d02);
  // Setting eps halfway between d01 and d02 puts frame 1 inside frame 0's neighbourhood and frame
  // 2 outside it, so with min_samples 3 frame 0 cannot be core.
  const float eps = 0.5f * (d01 + d02);
  cl::TrajectoryClusterPlan plan(all_atoms(), dbscan(eps, 3));
  auto out = run(plan, frames);
  ASSERT_TRUE(out.ok());
  // All four frames end up in one cluster, so expansion from a core frame must relabel frame 0
  // from noise.
  EXPECT_EQ(out->labels, (std::vector<int32_t>{0, 0, 0, 0}));
  EXPECT_EQ(out->sizes, (std::vector<uint32_t>{4}));
}

TEST(ClusterDbscan, ErrorsAndBudget) {
  const std::vector<Frame> frames{base_frame(), base_frame(1.2f), base_frame(1.4f), base_frame(1.6f)};
  {
    // No frames: empty result before any option is checked.
    cl::TrajectoryClusterPlan plan(all_atoms(), dbscan(0.0f, 5), 0);
    auto out = run(plan, {});
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->labels.empty() && out->centroids.empty() && out->sizes.empty());
    EXPECT_EQ(out->method, "dbscan");
    EXPECT_EQ(out->n_frames, 0u);
  }
  {
    cl::TrajectoryClusterPlan plan(all_atoms(), dbscan(-1.0f, 5));
    auto out = run(plan, frames);
    ASSERT_FALSE(out.ok());
    // A negative eps is reported as a Parse error whose message names the option.
    EXPECT_EQ(out.error().kind(), zodi_core::error::ZodiErrorKind::Parse);
    EXPECT_NE(out.error().to_string().find("trajectory_cluster DBSCAN eps must be > 0"), std::string::npos);
  }
  // 4 frames: 6 pairs, 24 bytes.
  cl::TrajectoryClusterPlan ok_plan(all_atoms(), dbscan(1.0f, 1), 24);
  EXPECT_TRUE(run(ok_plan, frames).ok());
  cl::TrajectoryClusterPlan small(all_atoms(), dbscan(1.0f, 1), 23);
  auto out = run(small, frames);
  ASSERT_FALSE(out.ok());
  // Exceeding the budget gives an Unsupported error whose message states both the needed and the
  // allowed byte counts.
  EXPECT_EQ(out.error().kind(), zodi_core::error::ZodiErrorKind::Unsupported);
  EXPECT_NE(out.error().to_string().find("trajectory_cluster distance matrix requires 24 bytes but "
                                         "memory_budget_bytes=23"),
            std::string::npos);
  // The budget does not concern k-means.
  cl::TrajectoryClusterPlan km(all_atoms(), kmeans(2), 0);
  EXPECT_TRUE(run(km, frames).ok());
}

TEST(ClusterPlan, RunStateAndChunkChecks) {
  const System sys = make_system();
  const Device dev = Device::cpu();
  // An empty selection fails at init, before any chunk is read.
  cl::TrajectoryClusterPlan empty(Selection{"none", std::make_shared<std::vector<uint32_t>>()}, dbscan(1, 1));
  auto st = empty.init(sys, dev);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().to_string().find("trajectory_cluster requires a non-empty selection"), std::string::npos);

  auto sub = std::make_shared<std::vector<uint32_t>>(std::vector<uint32_t>{1, 3});
  cl::TrajectoryClusterPlan plan(Selection{"sub", sub}, dbscan(1, 1));
  ASSERT_TRUE(plan.init(sys, dev).ok());
  // The strict subset {1, 3} switches on selected IO, and preferred_selection hands the same
  // indices back for the reader.
  EXPECT_TRUE(plan.selected_io);
  EXPECT_EQ(plan.preferred_selection(), (std::vector<uint32_t>{1, 3}));
  EXPECT_FALSE(plan.requires_box());
  EXPECT_FALSE(plan.requires_time());
  // A whole chunk is gathered; a chunk too small for the selection fails.
  ASSERT_TRUE(plan.process_chunk(chunk_of({base_frame()}), sys, dev).ok());
  ASSERT_EQ(plan.frames.size(), 1u);
  EXPECT_EQ(plan.frames[0][1], base_frame()[3]);
  // A three-atom chunk has no atom 3, so the gather fails with a bounds error.
  FrameChunk small = chunk_of({prefix(3)});
  st = plan.process_chunk(small, sys, dev);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().to_string().find("trajectory_cluster selection index out of bounds"), std::string::npos);
  // A selected chunk for another selection is refused.
  const std::vector<uint32_t> other{1, 2};
  FrameChunk two = chunk_of({prefix(2)});
  // A selected chunk must come with the same index list the plan expects, so {1, 2} against {1, 3}
  // is refused.
  st = plan.process_chunk_selected(two, other, sys, dev);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().to_string().find("does not match expected IO selection"), std::string::npos);
  // A new run starts empty.
  ASSERT_TRUE(plan.init(sys, dev).ok());
  EXPECT_TRUE(plan.frames.empty());
  // Switching selected IO off by hand makes even a matching selected chunk an error.
  plan.selected_io = false;
  st = plan.process_chunk_selected(two, *sub, sys, dev);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().to_string().find("while selected IO is disabled"), std::string::npos);
}

TEST(ClusterKMeans, SeparatedGroupsAndSeeds) {
  const Frame a = base_frame(), b = base_frame(2.0f);
  const std::vector<Frame> frames{a, moved(b, 0.2, 1, 0, 0), moved(a, 1.0, 0, 2, 0), moved(b, -0.5, 0, 0, 3),
                                  moved(a, 2.0, 4, 4, 4)};
  // Five frames of two shapes with seed 0. Cluster numbering may vary, so the checks compare label
  // equalities instead of values.
  cl::TrajectoryClusterPlan p0(all_atoms(), kmeans(2, 0));
  auto r0 = run(p0, frames);
  ASSERT_TRUE(r0.ok());
  EXPECT_EQ(r0->method, "kmeans");
  ASSERT_EQ(r0->labels.size(), 5u);
  // Same partition, whatever the numbering.
  EXPECT_EQ(r0->labels[0], r0->labels[2]);
  EXPECT_EQ(r0->labels[0], r0->labels[4]);
  EXPECT_EQ(r0->labels[1], r0->labels[3]);
  EXPECT_NE(r0->labels[0], r0->labels[1]);
  // Seed 0 stands for the golden-ratio state.
  cl::TrajectoryClusterPlan pg(all_atoms(), kmeans(2, 0x9E3779B97F4A7C15ULL));
  auto rg = run(pg, frames);
  ASSERT_TRUE(rg.ok());
  EXPECT_EQ(rg->labels, r0->labels);
  EXPECT_EQ(rg->centroids, r0->centroids);
  // n_clusters 0 -> one cluster; more clusters than frames -> one per frame.
  cl::TrajectoryClusterPlan one(all_atoms(), kmeans(0));
  auto r1 = run(one, frames);
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(r1->sizes, (std::vector<uint32_t>{5}));
  // 50 clusters over 5 frames, with max_iter 0 and a negative tol: the cluster count is expected
  // to drop to the 5 frames.
  cl::TrajectoryClusterPlan many(all_atoms(), kmeans(50, 7, 0, -1.0f));
  auto rm = run(many, frames);
  ASSERT_TRUE(rm.ok());
  ASSERT_EQ(rm->sizes.size(), 5u);
  for (std::size_t c = 0; c < 5; ++c) EXPECT_LE(rm->sizes[c], 5u);
  EXPECT_EQ(rm->labels.size(), 5u);
}

TEST(ClusterKMeans, FrameSizeMismatch) {
  cl::TrajectoryClusterPlan plan(all_atoms(), kmeans(2));
  // Frames are set directly, without init. finalize checks each frame's size against the reference
  // and rejects the 4-atom frame.
  plan.frames = {base_frame(), prefix(4)};
  auto out = plan.finalize();
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().to_string().find("trajectory_cluster frame/reference size mismatch"), std::string::npos);
}

}  // namespace
