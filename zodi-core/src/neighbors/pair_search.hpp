#pragma once
// Pairs of atoms within a cutoff: the one neighbour search of the pair
// distance plans (radial distributions, contacts, neighbour counts, closest
// solvent, minimum distances, hydrogen bonds).
//
// A search is prepared for one frame: a list `a` of query atoms, a list `b`
// of candidate atoms (or `a` itself), the frame's cell when the caller images
// its distances, and a cutoff. It then hands every entry of `a` exactly once
// a block of candidates from `b`: each entry of `b` whose nearest periodic
// image (or plain distance, without a cell) is within the cutoff is in the
// block, and farther ones may be. The caller measures the block with its own
// formula and tests its own limit, so results do not depend on the strategy
// that built the blocks:
//   brute force: every entry of `b`; with one list, every later entry of `a`
//                (each unordered pair once);
//   grid:        the entries of `b` filed in the cells around the query's
//                cell, cells at least a cutoff wide (with one list, each
//                unordered pair once).
// The grid is taken when it saves work: a cutoff that is finite and > 0,
// enough pairs, enough cells across the box, every coordinate finite and,
// when imaging, a cell with a positive volume; otherwise brute force.
//
// Blocks carry the candidates' coordinates exactly as the frame holds them,
// gathered into contiguous columns and followed by kPad entries at
// +infinity (vector loops may read whole lanes past the end), and the
// candidates' positions in `b`. All storage is kept between frames.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "zodi-core/src/frame.hpp"
#include "zodi-core/src/neighbors/cell_grid.hpp"

namespace zodi_core::neighbors {

enum class Strategy : uint8_t { Automatic = 0, BruteForce = 1, Grid = 2 };

struct PairQuery {
  double cutoff = 0.0;     // Angstrom
  bool same_set = false;   // b is a: pairs of distinct entries, each unordered pair once
};

// Candidates of one query entry: n entries of the candidate list.
struct CandidateBlock {
  const float* x = nullptr;
  const float* y = nullptr;
  const float* z = nullptr;
  const uint32_t* entry = nullptr;  // positions in the candidate list
  std::size_t n = 0;
};

class PairSearch {
 public:
  static constexpr std::size_t kPad = 8;

  // Automatic unless a caller (a test) forces one strategy; a forced grid
  // still falls back to brute force where no grid can be built.
  Strategy strategy = Strategy::Automatic;

  // Prepares one frame. The spans must stay valid until the last
  // for_each() of this frame; `b` is ignored when query.same_set.
  void prepare(std::span<const Vec4f> frame, std::span<const uint32_t> a, std::span<const uint32_t> b,
               const CellBox& cell, const PairQuery& query);

  // Whether the prepared frame is searched on a grid.
  bool uses_grid() const noexcept { return grid_; }

  // Calls visit(k, block) once for every entry k of `a` (a position in `a`),
  // in an order the strategy chooses.
  template <class Visit>
  void for_each(Visit&& visit);

  // The same with the candidates as positions in `b`, less those a quick
  // single-precision look at their nearest image puts certainly beyond the
  // cutoff (on a grid without a cell or with an orthorhombic one; a
  // triclinic grid and brute force drop nothing): visit(k, entries).
  template <class Visit>
  void for_each_near(Visit&& visit);

 private:
  // Appends the listed entries of `list` to the gathered columns (sized in
  // prepare for every candidate and the padding).
  void gather(std::span<const uint32_t> entries, std::span<const uint32_t> list) noexcept;
  void gather_all(std::span<const uint32_t> list) noexcept;
  void clear_gathered() noexcept { gathered_ = 0; }
  // Pads the gathered columns.
  void seal() noexcept;
  // The gathered candidates from entry `from` on.
  CandidateBlock block(std::size_t from) const noexcept {
    return CandidateBlock{x_.data() + from, y_.data() + from, z_.data() + from, entry_.data() + from,
                          gathered_ - from};
  }

  // The block's candidates that the quick look keeps.
  std::span<const uint32_t> screen(std::size_t k, const CandidateBlock& blk);

  std::span<const Vec4f> frame_;
  std::span<const uint32_t> a_, b_;
  PairQuery query_;
  bool grid_ = false;
  GridShape shape_;
  CellList cells_a_, cells_b_;
  std::vector<float> x_, y_, z_;
  std::vector<uint32_t> entry_;
  std::size_t gathered_ = 0;
  // quick look: on for grids without a cell or with an orthorhombic one
  bool screened_ = false;
  bool screen_periodic_ = false;
  std::array<float, 3> lengths_{}, inverse_{};
  float reach2_ = 0.0f;
  std::vector<uint32_t> near_;
};

template <class Visit>
void PairSearch::for_each(Visit&& visit) {
  const bool same = query_.same_set;
  const std::span<const uint32_t> cand = same ? a_ : b_;
  if (!grid_) {
    gather_all(cand);
    seal();
    for (std::size_t k = 0; k < a_.size(); ++k) visit(k, block(same ? k + 1 : 0));
    return;
  }
  uint32_t around[27];
  for (const uint32_t c : cells_a_.occupied()) {
    const auto own = cells_a_.cell(c);
    const unsigned n_around = shape_.around(c, around);
    clear_gathered();
    if (same) {
      // The cell's own entries first, then those of the neighbouring cells
      // after it, so each unordered pair of cells is met once.
      gather(own, cand);
      for (unsigned i = 0; i < n_around; ++i)
        if (around[i] > c) gather(cells_a_.cell(around[i]), cand);
    } else {
      for (unsigned i = 0; i < n_around; ++i) gather(cells_b_.cell(around[i]), cand);
    }
    seal();
    for (std::size_t t = 0; t < own.size(); ++t) visit(static_cast<std::size_t>(own[t]), block(same ? t + 1 : 0));
  }
}

template <class Visit>
void PairSearch::for_each_near(Visit&& visit) {
  for_each([&](std::size_t k, const CandidateBlock& blk) { visit(k, screen(k, blk)); });
}

}  // namespace zodi_core::neighbors
