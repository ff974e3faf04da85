#pragma once
// HydOrderPlan: tetrahedral order of a set of atoms (water oxygens, say).
// Per frame each selected atom's four nearest selected neighbours (minimum
// image; ties to the earlier atom of the selection) give the angular order Sg and the distance order Sk,
// accumulated on a voxel grid over the cell (box mode) or the selection's
// first-frame extent. With both interface thresholds, Sg is averaged over
// blocks of frames and each column along `axis` gets a lower and an upper
// interface where the block mean crosses their mean. CPU only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zodi-core/src/neighbors/pair_search.hpp"
#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"

namespace zodi_engine::plans::analysis::hydorder {

using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

// The index into `values` of the interface bin in [start, end): not
// descending, the bin of the largest value <= threshold (highest index among
// equal values), or of the smallest value when all exceed it; descending,
// the bin of the smallest value >= threshold, or of the largest. An empty
// range gives start - 1 (0 when start is 0).
std::size_t threshold_bin(std::span<const double> values, std::size_t start, std::size_t end, bool descending,
                          double threshold);

class HydOrderPlan final : public executor::Plan {
 public:
  // Options.
  std::optional<double> sgang1;
  std::optional<double> sgang2;
  Selection selection;
  std::size_t axis = 2;
  double bin = 1.0;
  std::size_t tblock = 1;
  double length_scale = 1.0;

  // Run state.
  std::vector<double> sg_sum;
  std::vector<double> sk_sum;
  std::vector<uint64_t> voxel_counts;
  std::vector<double> block_sg;
  std::vector<float> lower_interfaces;
  std::vector<float> upper_interfaces;
  std::array<std::size_t, 3> grid_dims{0, 0, 0};
  std::array<double, 3> grid_origin{0.0, 0.0, 0.0};
  std::array<std::array<double, 2>, 3> grid_bounds{};
  double total_sg = 0.0;
  double total_sk = 0.0;
  uint64_t total_count = 0;
  uint64_t n_frames = 0;
  uint64_t block_frames = 0;
  uint64_t n_blocks = 0;
  bool used_box = false;
  bool grid_ready = false;

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }

  // The neighbour search (its strategy may be forced by tests) and the
  // neighbours expected within its first radius (lowered by tests, so that
  // many atoms search again, wider).
  zodi_core::neighbors::PairSearch search;
  double search_neighbours = 10.0;

 private:
  // The four nearest neighbours of each selected atom in one frame: squared
  // distances ascending, the displacements to them and their places in the
  // selection (which order equal distances).
  struct Nearest {
    std::array<double, 4> q;
    std::array<std::array<double, 3>, 4> d;
    std::array<uint32_t, 4> at;
    void offer(double q2, const std::array<double, 3>& dir, uint32_t place);
  };
  // The search radius of a frame (trajectory units), or 0 to scan all pairs.
  double search_radius(const FrameChunk& chunk, std::size_t f) const;
  std::vector<Nearest> nearest_;
  // Atoms whose four nearest the search has not settled yet: their places
  // in the selection and their atom indices.
  std::vector<uint32_t> unsettled_;
  std::vector<uint32_t> unsettled_atoms_;
  bool interfaces() const { return sgang1.has_value() && sgang2.has_value(); }
  ZStatus fix_grid(const FrameChunk& chunk, std::size_t f, const System& system);
  void close_block();
  std::vector<double> frame_sg_;
  std::vector<uint64_t> frame_count_;
  std::vector<double> column_;
};

}  // namespace zodi_engine::plans::analysis::hydorder
