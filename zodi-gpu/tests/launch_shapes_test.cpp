// Launch shapes on the recording fake driver at the sizes users run: every
// launch of an operation stays within a bounded amount of work (a display
// driver's watchdog ends longer ones), large work is spread over many
// blocks, the launches together cover the whole of the work once, and no
// operation refuses a size that the CPU path runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/src/cuda/context.hpp"
#include "zodi-gpu/src/cuda/frame.hpp"
#include "zodi-gpu/tests/support/emulated_gpu.hpp"
#include "zodi-gpu/tests/support/fake_backend.hpp"

using namespace zodi_gpu::cuda;
using zodi_gpu::testing::RecordingBackend;
using Launch = RecordingBackend::Launch;

namespace {

std::vector<std::uint32_t> range(std::size_t from, std::size_t to) {
  std::vector<std::uint32_t> v(to - from);
  std::iota(v.begin(), v.end(), static_cast<std::uint32_t>(from));
  return v;
}

// `frames` frames of n positions uniform in a cube of edge `edge`.
std::vector<Float4> liquid(std::size_t n, std::size_t frames, float edge) {
  std::vector<Float4> out;
  out.reserve(n * frames);
  for (std::size_t f = 0; f < frames; ++f) {
    auto p = zodi_gpu::testing::random_positions(n, 11u + static_cast<std::uint32_t>(f), edge);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// The most points of one frame in one cube `width` wide: what a thread that
// visits the 27 cells about its point meets is at most 27 times this.
std::uint64_t most_in_a_cell(const std::vector<Float4>& frame, float edge, float width) {
  const int n = std::max(1, static_cast<int>(edge / width));
  std::vector<std::uint32_t> count(static_cast<std::size_t>(n) * n * n, 0);
  auto axis = [&](float x) { return std::clamp(static_cast<int>((x / edge + 0.5f) * n), 0, n - 1); };
  for (std::size_t i = 0; i < frame.size(); ++i) {
    const auto& p = frame[i];
    ++count[(static_cast<std::size_t>(axis(p.z)) * n + axis(p.y)) * n + axis(p.x)];
  }
  return *std::max_element(count.begin(), count.end());
}

struct Shape {
  const char* what;
  const char* kernel;
  // Runs the operation on the fake's context.
  std::function<ZStatus(const GpuContext&)> run;
  // Inner-loop steps of a launch, and what of the whole it covers (from its
  // int parameters).
  std::function<std::uint64_t(const Launch&)> work, covers;
  std::uint64_t whole;        // what all launches cover together
  std::uint64_t min_blocks;  // blocks of a launch when the work is large
};

std::uint64_t blocks(const Launch& l) { return std::uint64_t{l.grid.x} * l.grid.y * l.grid.z; }

}  // namespace

TEST(GpuLaunchShapes, BoundedSpreadAndCoveringAtUsersSizes) {
  // A 30,000-atom liquid over a chunk of 128 frames (radial distribution),
  // 46,341 atoms (once refused: pairs beyond 32 bits), 50,000 atoms with
  // 960 points a sphere (surface), 10,000 against 300,000 atoms and 10,000
  // against 80,000 over 128 frames (least distance), 66,000 donors against
  // 33,000 acceptors (hydrogen bonds).
  const float rdf_edge = 96.5f, big_edge = 111.0f, surf_edge = 100.0f;
  const auto rdf_coords = liquid(30000, 128, rdf_edge);
  const auto big_coords = liquid(46341, 2, big_edge);
  const auto surf_coords = liquid(50000, 1, surf_edge);
  const auto md_coords = liquid(310000, 2, 200.0f);
  const auto md2_coords = liquid(90000, 128, 150.0f);
  const auto hb_coords = liquid(99000, 1, 100.0f);
  const std::vector<float> rdf_box(3 * 128, rdf_edge), big_box(3 * 2, big_edge);
  const std::uint64_t rdf_reach =
      27 * std::max(most_in_a_cell({rdf_coords.begin(), rdf_coords.begin() + 30000}, rdf_edge, 10.0f), std::uint64_t{1});
  const std::uint64_t big_reach = 27 * most_in_a_cell({big_coords.begin(), big_coords.begin() + 46341}, big_edge, 10.0f);
  const std::uint64_t surf_reach =
      27 * most_in_a_cell({surf_coords.begin(), surf_coords.end()}, surf_edge, 2 * 3.2f);
  const std::vector<float> radii(50000, 3.2f);
  std::vector<Float4> dirs(960, Float4{0.0f, 0.0f, 1.0f, 0.0f});

  auto rdf = [](const std::vector<Float4>& coords, std::size_t atoms, std::size_t frames,
                const std::vector<float>& box) {
    return [&coords, &box, atoms, frames](const GpuContext& ctx) -> ZStatus {
      const auto all = range(0, atoms);
      auto s = VORN_TRY(ctx.selection(all, std::nullopt));
      auto counts = VORN_TRY(ctx.alloc_counts(100));
      return ctx.rdf_accum(coords, atoms, frames, 10.0f, s, s, 100, true, std::span<const float>(box), true, counts);
    };
  };
  auto mindist = [](const std::vector<Float4>& coords, std::size_t n_a, std::size_t n_b, std::size_t frames) {
    return [&coords, n_a, n_b, frames](const GpuContext& ctx) -> ZStatus {
      const auto a = range(0, n_a), b = range(n_a, n_a + n_b);
      auto sa = VORN_TRY(ctx.selection(a, std::nullopt));
      auto sb = VORN_TRY(ctx.selection(b, std::nullopt));
      const std::vector<Float4> boxes(frames, Float4{0, 0, 0, 0});
      VORN_TRY(ctx.mindist_pairs(coords, coords.size() / frames, frames, sa, sb, boxes));
      return {};
    };
  };
  auto hbonds = [&hb_coords](bool angle) {
    return [&hb_coords, angle](const GpuContext& ctx) -> ZStatus {
      const auto d = range(0, 66000), h = range(0, 66000), a = range(66000, 99000);
      auto sd = VORN_TRY(ctx.selection(d, std::nullopt));
      auto sh = VORN_TRY(ctx.selection(h, std::nullopt));
      auto sa = VORN_TRY(ctx.selection(a, std::nullopt));
      if (angle) VORN_TRY(ctx.hbond_counts_angle(hb_coords, 99000, 1, {}, {}, 12.25f, -0.5f, sd, sh, sa));
      else VORN_TRY(ctx.hbond_counts(hb_coords, 99000, 1, {}, {}, 12.25f, sd, sa));
      return {};
    };
  };
  // rdf_hist ints: n_a, a_first, a_count, n_atoms, n_frames, n_b, bins, ...
  auto rdf_work = [](std::uint64_t reach) {
    return [reach](const Launch& l) { return std::uint64_t(l.ints[2]) * l.ints[4] * reach; };
  };
  auto rdf_covers = [](const Launch& l) { return std::uint64_t(l.ints[2]) * l.ints[4]; };
  // mindist_pairs ints: a_first, a_count, n_b, n_atoms, n_frames.
  auto md_work = [](const Launch& l) { return std::uint64_t(l.ints[1]) * l.ints[2] * l.ints[4]; };
  auto md_covers = [](const Launch& l) { return std::uint64_t(l.ints[1]) * l.ints[4]; };
  // hbond ints: n_d, d_first, d_count, n_atoms, n_frames, n_acc. A donor
  // meets the acceptors of the 27 cells (at least 3.5 A wide) about its own.
  const std::uint64_t hb_reach =
      27 * most_in_a_cell({hb_coords.begin() + 66000, hb_coords.end()}, 100.0f, 3.5f);
  auto hb_work = [hb_reach](const Launch& l) { return std::uint64_t(l.ints[2]) * l.ints[4] * hb_reach; };
  auto hb_covers = [](const Launch& l) { return std::uint64_t(l.ints[2]) * l.ints[4]; };

  // 30,000 waters (90,000 atoms) at liquid density, cutoff 9 A: the direct
  // energies of one frame.
  const float w_edge = 96.5f;
  std::vector<Float4> w_coords = liquid(30000, 1, w_edge);
  for (std::size_t w = 0; w < 30000; ++w) {
    const Float4 o = w_coords[w];
    w_coords.push_back(Float4{o.x + 0.76f, o.y + 0.59f, o.z, 1.0f});
    w_coords.push_back(Float4{o.x - 0.76f, o.y + 0.59f, o.z, 1.0f});
  }
  std::vector<std::uint32_t> w_offsets(30001), w_atoms(90000);
  for (std::uint32_t w = 0; w <= 30000; ++w) w_offsets[w] = 3 * w;
  for (std::uint32_t w = 0; w < 30000; ++w)
    for (std::uint32_t k = 0; k < 3; ++k) w_atoms[3 * w + k] = k == 0 ? w : 30000 + 2 * w + (k - 1);
  auto gist = [&](const GpuContext& ctx) -> ZStatus {
    auto chunk = VORN_TRY(ctx.upload_coords(w_coords));
    auto offs = VORN_TRY(ctx.upload_u32(w_offsets));
    auto atoms = VORN_TRY(ctx.upload_u32(w_atoms));
    auto none = VORN_TRY(ctx.upload_u32({}));
    const std::vector<float> q(90000, 0.4f);
    auto charges = VORN_TRY(ctx.upload_f32(q));
    auto nof = VORN_TRY(ctx.upload_f32({}));
    const std::array<float, 9> I{1, 0, 0, 0, 1, 0, 0, 0, 1};
    const GistHostFrame host{w_coords, w_offsets, w_atoms, {}, std::nullopt};
    auto out = VORN_TRY(ctx.upload_f32(std::vector<float>(60000, 0.0f)));
    VORN_TRY(ctx.gist_direct_energy_frame(chunk, 90000, 0, offs, atoms, 30000, none, 0, host, charges, charges, charges,
                                          none, none, nof, nof, nof, 0, 1, {w_edge, w_edge, w_edge}, I, I, 9.0f, 1.0f,
                                          out, 0));
    return {};
  };
  // gist_direct_energy ints: n_atoms, frame, n_listed, n_ex, pbc_mode, nx, ny, nz. A thread
  // meets the atoms of 27 cells for each of its three atoms: at most three
  // times the mean a cell holds.
  auto gist_work = [](const Launch& l) {
    const std::uint64_t cells = std::uint64_t(l.ints[5]) * l.ints[6] * l.ints[7];
    return std::uint64_t(l.ints[2]) * 3 * 27 * (3 * 90000 / cells + 1);
  };

  // 100,000 waters (300,000 atoms) at liquid density in a rhombic
  // dodecahedron (the triclinic cell GROMACS makes, edge 161.6 A, 2.99e6
  // A^3), cutoff 9 A; energies wanted for every water (whole-frame totals),
  // or for the waters of a 40 A cube about the centre (a solvation grid
  // about a solute). Once one cell: every water met every atom, 9.0e10 pair
  // energies in one launch.
  constexpr std::size_t kTricWaters = 100000;
  const float rd = 161.6f;
  const std::array<float, 9> rd_cell{rd, 0, 0, 0, rd, 0, 0.5f * rd, 0.5f * rd, 0.5f * std::sqrt(2.0f) * rd};
  const std::array<float, 9> rd_inv{1 / rd, 0, 0, 0, 1 / rd, 0, -0.5f * std::sqrt(2.0f) / rd,
                                    -0.5f * std::sqrt(2.0f) / rd, std::sqrt(2.0f) / rd};
  std::vector<Float4> t_coords;
  std::vector<std::array<float, 3>> t_frac;  // fractional coordinates of every atom, in [0, 1)
  {
    zodi_gpu::testing::UnitDraw draw{2024u};
    std::vector<Float4> hyd;
    for (std::size_t w = 0; w < kTricWaters; ++w) {
      const float f[3] = {draw.next() + 0.5f, draw.next() + 0.5f, draw.next() + 0.5f};
      Float4 o{0, 0, 0, 1};
      o.x = f[0] * rd_cell[0] + f[1] * rd_cell[3] + f[2] * rd_cell[6];
      o.y = f[0] * rd_cell[1] + f[1] * rd_cell[4] + f[2] * rd_cell[7];
      o.z = f[0] * rd_cell[2] + f[1] * rd_cell[5] + f[2] * rd_cell[8];
      t_coords.push_back(o);
      hyd.push_back(Float4{o.x + 0.76f, o.y + 0.59f, o.z, 1.0f});
      hyd.push_back(Float4{o.x - 0.76f, o.y + 0.59f, o.z, 1.0f});
    }
    t_coords.insert(t_coords.end(), hyd.begin(), hyd.end());
    for (const Float4& p : t_coords) {
      std::array<float, 3> f{};
      for (int k = 0; k < 3; ++k) {
        const float v = p.x * rd_inv[k] + p.y * rd_inv[3 + k] + p.z * rd_inv[6 + k];
        f[k] = v - std::floor(v);
      }
      t_frac.push_back(f);
    }
  }
  std::vector<std::uint32_t> t_offsets(kTricWaters + 1), t_atoms(3 * kTricWaters), t_listed;
  for (std::uint32_t w = 0; w <= kTricWaters; ++w) t_offsets[w] = 3 * w;
  for (std::uint32_t w = 0; w < kTricWaters; ++w) {
    t_atoms[3 * w] = w;
    t_atoms[3 * w + 1] = kTricWaters + 2 * w;
    t_atoms[3 * w + 2] = kTricWaters + 2 * w + 1;
    const Float4& o = t_coords[w];
    const float c[3] = {0.75f * rd, 0.75f * rd, 0.3536f * rd};  // the cell's centre
    if (std::abs(o.x - c[0]) < 20.0f && std::abs(o.y - c[1]) < 20.0f && std::abs(o.z - c[2]) < 20.0f)
      t_listed.push_back(w);
  }
  auto gist_tric = [&](bool grid_only) { return [&, grid_only](const GpuContext& ctx) -> ZStatus {
    auto chunk = VORN_TRY(ctx.upload_coords(t_coords));
    auto offs = VORN_TRY(ctx.upload_u32(t_offsets));
    auto atoms = VORN_TRY(ctx.upload_u32(t_atoms));
    auto none = VORN_TRY(ctx.upload_u32({}));
    auto charges = VORN_TRY(ctx.upload_f32(std::vector<float>(3 * kTricWaters, 0.4f)));
    auto nof = VORN_TRY(ctx.upload_f32({}));
    std::optional<std::span<const std::uint32_t>> listed;
    if (grid_only) listed = std::span<const std::uint32_t>(t_listed);
    const GistHostFrame host{t_coords, t_offsets, t_atoms, {}, listed};
    auto out = VORN_TRY(ctx.upload_f32(std::vector<float>(2 * kTricWaters, 0.0f)));
    return ctx.gist_direct_energy_frame(chunk, 3 * kTricWaters, 0, offs, atoms, kTricWaters, none, 0, host, charges,
                                        charges, charges, none, none, nof, nof, nof, 0, 2, {0, 0, 0}, rd_cell, rd_inv,
                                        9.0f, 1.0f, out, 0);
  }; };
  // The most atoms of one fractional cell of the launch's grid, times the
  // cells a thread visits about each of its three atoms.
  auto gist_tric_work = [&t_frac](const Launch& l) {
    const int n[3] = {l.ints[5], l.ints[6], l.ints[7]};
    std::vector<std::uint32_t> count(static_cast<std::size_t>(n[0]) * n[1] * n[2], 0);
    for (const auto& f : t_frac) {
      std::size_t c[3];
      for (int k = 0; k < 3; ++k) c[k] = std::min<std::size_t>(static_cast<std::size_t>(f[k] * n[k]), n[k] - 1);
      ++count[(c[2] * n[1] + c[1]) * n[0] + c[0]];
    }
    std::uint64_t visits = 1;
    for (const int k : n) visits *= k > 1 ? 3 : 1;
    const std::uint64_t most = *std::max_element(count.begin(), count.end());
    return std::uint64_t(l.ints[2]) * 3 * std::min<std::uint64_t>(visits * most, 3 * kTricWaters);
  };

  // 100,000 atoms against 100,000 (neighbour counts, Hausdorff distances)
  // and 100,000 points against 100,000 atoms (least distances to points):
  // 1e10 pairs a frame, more than one launch may take.
  const auto pair_coords = liquid(200000, 1, 180.0f);
  auto big_pairs = [&pair_coords](const char* which) {
    return [&pair_coords, which](const GpuContext& ctx) -> ZStatus {
      const auto a = range(0, 100000), b = range(100000, 200000);
      auto sa = VORN_TRY(ctx.selection(a, std::nullopt));
      auto sb = VORN_TRY(ctx.selection(b, std::nullopt));
      const std::vector<Float4> boxes(1, Float4{180.0f, 180.0f, 180.0f, 0.0f});
      const std::vector<Float4> cell{{180.0f, 0, 0, 2}, {0, 180.0f, 0, 0}, {0, 0, 180.0f, 0}};
      const std::vector<Float4> inv{{1 / 180.0f, 0, 0, 0}, {0, 1 / 180.0f, 0, 0}, {0, 0, 1 / 180.0f, 0}};
      const std::string w = which;
      if (w == "neighbors") VORN_TRY(ctx.search_neighbors(pair_coords, 200000, 1, 3.0f, sa, sb, boxes));
      if (w == "hausdorff") VORN_TRY(ctx.hausdorff_pairs(pair_coords, 200000, 1, sa, sb, boxes));
      if (w == "triclinic") VORN_TRY(ctx.hausdorff_pairs_triclinic(pair_coords, 200000, 1, sa, sb, cell, inv));
      if (w == "closest") VORN_TRY(ctx.closest_topk(pair_coords, 200000, 1, sa, sb, boxes, 10));
      if (w == "map") VORN_TRY(ctx.atom_map_pairs(pair_coords, 200000, 1, sa, sb, boxes));
      if (w == "points") {
        const std::vector<Float4> points(pair_coords.begin() + 100000, pair_coords.end());
        VORN_TRY(ctx.min_distance_points(pair_coords, 200000, 1, sa, points, cell, inv, true));
      }
      return {};
    };
  };
  // min_dist_a, min_dist_b (and their triclinic forms), search_neighbors_count,
  // min_dist_points, closest_min_dist, atom_map_pairs ints: the inner loop's
  // count and the threads' (in either order), n_atoms, n_frames.
  auto pair_work = [](const Launch& l) { return std::uint64_t(l.ints[0]) * l.ints[1] * l.ints[3]; };
  auto first_covers = [](const Launch& l) { return std::uint64_t(l.ints[0]) * l.ints[3]; };
  auto second_covers = [](const Launch& l) { return std::uint64_t(l.ints[1]) * l.ints[3]; };

  const Shape shapes[] = {
      {"gist direct 30,000 waters", "gist_direct_energy", gist, gist_work,
       [](const Launch& l) { return std::uint64_t(l.ints[2]); }, 30000, 100},
      {"gist direct 100,000 waters in a rhombic dodecahedron", "gist_direct_energy", gist_tric(false),
       gist_tric_work, [](const Launch& l) { return std::uint64_t(l.ints[2]); }, kTricWaters, 100},
      {"gist direct, the waters of a grid among 100,000", "gist_direct_energy", gist_tric(true), gist_tric_work,
       [](const Launch& l) { return std::uint64_t(l.ints[2]); }, t_listed.size(), 1},
      {"rdf 30,000 atoms x 128 frames", "rdf_hist", rdf(rdf_coords, 30000, 128, rdf_box), rdf_work(rdf_reach),
       rdf_covers, 30000ull * 128, 100},
      {"rdf 46,341 atoms", "rdf_hist", rdf(big_coords, 46341, 2, big_box), rdf_work(big_reach), rdf_covers,
       46341ull * 2, 100},
      {"sasa 50,000 atoms x 960 points", "sasa_approx",
       [&](const GpuContext& ctx) -> ZStatus {
         const auto all = range(0, 50000);
         auto s = VORN_TRY(ctx.selection(all, std::nullopt));
         VORN_TRY(ctx.sasa_approx(surf_coords, 50000, 1, s, radii, dirs));
         return {};
       },
       // sasa_approx ints: n_sel, i_first, i_count, n_points, n_atoms, n_frames.
       [&](const Launch& l) { return std::uint64_t(l.ints[2]) * l.ints[3] * l.ints[5] * surf_reach; },
       [](const Launch& l) { return std::uint64_t(l.ints[2]) * l.ints[5]; }, 50000, 1000},
      {"neighbours 100,000 x 100,000", "search_neighbors_count", big_pairs("neighbors"), pair_work, second_covers,
       100000, 100},
      {"hausdorff 100,000 x 100,000, first side", "min_dist_a", big_pairs("hausdorff"), pair_work, first_covers,
       100000, 100},
      {"hausdorff 100,000 x 100,000, second side", "min_dist_b", big_pairs("hausdorff"), pair_work, second_covers,
       100000, 100},
      {"triclinic hausdorff 100,000 x 100,000", "min_dist_a_triclinic", big_pairs("triclinic"), pair_work,
       first_covers, 100000, 100},
      {"triclinic hausdorff 100,000 x 100,000, second side", "min_dist_b_triclinic", big_pairs("triclinic"),
       pair_work, second_covers, 100000, 100},
      {"least distances of 100,000 points to 100,000 atoms", "min_dist_points", big_pairs("points"), pair_work,
       second_covers, 100000, 100},
      {"closest of 100,000 to 100,000", "closest_min_dist", big_pairs("closest"), pair_work, second_covers, 100000,
       100},
      {"atom map 100,000 to 100,000", "atom_map_pairs", big_pairs("map"), pair_work, first_covers, 100000, 100},
      {"mindist 10,000 x 300,000", "mindist_pairs", mindist(md_coords, 10000, 300000, 2), md_work, md_covers,
       10000ull * 2, 1000},
      {"mindist 10,000 x 80,000 x 128 frames", "mindist_pairs", mindist(md2_coords, 10000, 80000, 128), md_work,
       md_covers, 10000ull * 128, 1000},
      {"hbonds 66,000 x 33,000", "hbond_count", hbonds(false), hb_work, hb_covers, 66000, 1000},
      {"hbonds with angles 66,000 x 33,000", "hbond_count_angle", hbonds(true), hb_work, hb_covers, 66000, 1000},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.what);
    auto fake = std::make_shared<RecordingBackend>();
    auto ctx = GpuContext::create_with_backend(fake, 0);
    ASSERT_TRUE(ctx);
    fake->launches.clear();
    const ZStatus st = s.run(*ctx);
    ASSERT_TRUE(st) << st.error().to_string();
    std::uint64_t covered = 0;
    std::size_t seen = 0;
    for (const Launch& l : fake->launches) {
      if (l.name != s.kernel) continue;
      ++seen;
      EXPECT_LE(s.work(l), DeviceLimits{}.work_per_launch) << "launch " << seen;
      if (s.work(l) > (std::uint64_t{1} << 26)) EXPECT_GE(blocks(l), s.min_blocks) << "launch " << seen;
      covered += s.covers(l);
    }
    EXPECT_GT(seen, 0u);
    EXPECT_EQ(covered, s.whole);
  }
}
