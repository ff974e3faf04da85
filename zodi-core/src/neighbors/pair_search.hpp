#pragma once
// Pairs of atoms within a cutoff: the one neighbour search of the pair
// distance plans (radial distributions, contacts, neighbour counts, closest
// solvent, minimum distances, hydrogen bonds).
//
// A search is prepared for one frame: a list `a` of query atoms, a list `b`
// of candidate atoms (or `a` itself), the frame's cell when the caller images
// its distances, and a cutoff. It then hands every entry of `a` exactly once
// its candidates from `b`: each entry of `b` whose nearest periodic image
// (or plain distance, without a cell) is within the cutoff is among them,
// and farther ones may be. The caller measures them with its own formula and
// tests its own limit, so results do not depend on the strategy:
//   brute force: every entry of `b`; with one list, every later entry of `a`
//                (each unordered pair once);
//   grid:        the entries of `b` in the cells around the query's cell
//                (cells a cutoff, a half or a third of one wide, cut along
//                the reduced basis of a periodic cell, the neighbourhood cut
//                to the cells that can hold a pair within the cutoff); with
//                one list each unordered pair once.
// The grid is taken when it saves work: a cutoff that is finite and > 0,
// enough pairs, enough cells across the box and, when imaging, a cell with
// a positive volume; otherwise brute force.
//
// An atom with a coordinate that is not finite is in no pair: it is never
// a candidate, and as a query it is handed none. Without a cell the grid
// spans the bulk of the atoms, and its end cells reach on to the few just
// beyond; atoms far out of a box around the bulk (escaped, or a run never
// wrapped) are filed apart in a tree of boxes. A query within the cutoff of
// the outside of that box is handed the candidates of the tree near it too,
// and one outside the box those of the grid where it is that near the box
// (with one list, a pair across the box's faces comes once, to the query
// inside). With a cell every atom is filed by
// its image in the primary cell; atoms so far from the origin that the
// grid's margin of rounding (below) would have to grow past a small share
// of the cutoff are strays, filed nowhere: every query is handed them, and
// a stray query every candidate.
//
// Candidates come as runs: contiguous columns of their coordinates, exactly
// as the frame holds them, and their positions in `b`. The columns go on
// past every run's end (into other candidates, and after the last into
// kPad entries at +infinity), so vector loops may read whole lanes past the
// end of a run but must not count them. All storage is kept between frames.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "zodi-core/src/frame.hpp"
#include "zodi-core/src/neighbors/cell_grid.hpp"
#include "zodi-core/src/neighbors/point_tree.hpp"

namespace zodi_core::neighbors {

enum class Strategy : uint8_t { Automatic = 0, BruteForce = 1, Grid = 2 };

struct PairQuery {
  double cutoff = 0.0;     // Angstrom
  bool same_set = false;   // b is a: pairs of distinct entries, each unordered pair once
  // How the caller measures candidates, for the choice of strategy: its
  // cost per pair against one vector lane, and whether it takes them
  // through for_each_near.
  double pair_cost = 1.0;
  bool near_only = false;
};

// The cost of a pair measured one at a time in double precision through a
// minimum image, against one vector lane (for PairQuery::pair_cost).
inline constexpr double kScalarPairCost = 10.0;

class PairSearch {
 public:
  static constexpr std::size_t kPad = CandidateColumns::kPad;

  // Automatic unless a caller (a test) forces one strategy; a forced grid
  // still falls back to brute force where no grid can be built.
  Strategy strategy = Strategy::Automatic;
  // 1 to 3 forces cells a cutoff, a half or a third of one wide (for
  // checks); 0 lets the search choose.
  int subdivision = 0;

  // Prepares one frame. The spans must stay valid until the last
  // for_each() of this frame; `b` is ignored when query.same_set.
  void prepare(std::span<const Vec4f> frame, std::span<const uint32_t> a, std::span<const uint32_t> b,
               const CellBox& cell, const PairQuery& query);

  // Whether the prepared frame is searched on a grid.
  bool uses_grid() const noexcept { return grid_; }
  // Whether for_each_near drops candidates by the quick look.
  bool quick_look() const noexcept { return grid_ && screened_; }

  // Calls visit(k, runs) once for every entry k of `a` (a position in `a`),
  // in an order the strategy chooses; `runs` is a span of CandidateBlock.
  template <class Visit>
  void for_each(Visit&& visit);

  // The same with the candidates as positions in `b`, less those a quick
  // single-precision look at their nearest image puts certainly beyond the
  // cutoff (on a grid; on a periodic grid with fewer than 2m + 1 cells
  // along some axis of a triclinic cell, and by brute force, nothing is
  // dropped): visit(k, entries).
  template <class Visit>
  void for_each_near(Visit&& visit);

  // for_each_near with the entries of `a` visited in list order, for
  // callers whose sums depend on the order of their queries (two lists; one
  // list is visited as for_each_near visits it). On a grid, queries of one
  // cell in a row share its neighbourhood.
  template <class Visit>
  void for_each_near_in_order(Visit&& visit);

 private:
  // Rows around a cell (split in two where they wrap), the query's own
  // run and the strays.
  static constexpr std::size_t kMaxRuns = 2 * 49 + 2;
  // Where an entry of a list stands: in the grid, a stray, nowhere, in the tree.
  enum Place : uint8_t { kFiled = 0, kStray = 1, kNotFinite = 2, kOuter = 3 };

  // The candidates gathered from position `begin` to `end`.
  CandidateBlock run(std::size_t begin, std::size_t end) const noexcept { return cols_.run(begin, end); }
  // The runs of candidates around cell c into runs_ from slot 1 on; with
  // one list only cells after c, and `own_end` is where the run that starts
  // after a query's own place in cell c ends. Returns how many.
  std::size_t runs_around(uint32_t c, std::size_t& own_end) noexcept;
  // The bounds of the bulk of the finite atoms of a and b, from a sample.
  void span_of_most(std::array<double, 3>& lo, std::array<double, 3>& hi);
  // Flags the atoms of a list with a coordinate beyond `limit` as strays
  // (true if any), and widens `scale` to the magnitude of the others.
  bool mark_strays(std::span<const uint32_t> list, std::vector<uint8_t>& place, double limit, double& scale) const;
  // Flags as outer the atoms of a and b (finite, not yet flagged) outside
  // the span [span_lo, span_hi] widened by a margin (the inner box, kept);
  // [lo, hi], the bounds of those atoms, becomes the bounds of those
  // inside. True if any.
  bool mark_outer(const std::array<double, 3>& span_lo, const std::array<double, 3>& span_hi,
                  std::array<double, 3>& lo, std::array<double, 3>& hi);
  // Whether p, inside the inner box, is within outer_reach(p) of its outside.
  bool near_outside(const Vec4f& p) const noexcept;
  // The distance within which a query at p is handed candidates of the tree
  // (the cutoff and the rounding of both atoms of a pair).
  double outer_reach(const Vec4f& p) const noexcept;
  // Appends to tree_runs_ the runs of the tree's candidates near p, from its
  // place `after` in the tree's order on.
  void add_tree_runs(const Vec4f& p, uint32_t after);
  // The query's runs, and with them those of the tree where it is near the
  // outside of the inner box.
  std::span<const CandidateBlock> with_tree(std::size_t k, std::span<const CandidateBlock> runs) {
    if (tree_.empty()) return runs;
    const Vec4f& p = frame_[a_[k]];
    bool deep = true;  // inside the inner box by more than any query's reach
    for (std::size_t j = 0; j < 3; ++j) deep = deep && p[j] > deep_lo_[j] && p[j] < deep_hi_[j];
    if (deep || !near_outside(p)) return runs;
    tree_runs_.assign(runs.begin(), runs.end());
    add_tree_runs(frame_[a_[k]], 0);
    return tree_runs_;
  }
  // A query not filed in the grid: one not finite gets nothing, a stray
  // (with one list, `stray` of them before it) the candidates after it, an
  // outer one those of the tree near it (with one list, those after it in
  // the tree's order) and with two those of the grid where it is near the
  // inner box.
  template <class Visit>
  void visit_unfiled(std::size_t k, std::size_t stray, Visit& visit);
  // The block's candidates that the quick look keeps, appended to near_.
  void screen(const Vec4f& p, const CandidateBlock& blk, float reach2, std::size_t& kept) noexcept;
  // The same in a triclinic cell: the candidates' images in the primary
  // cell (the grid's columns `wrapped_`) against the query's there, less
  // the lattice shift of the run in slot `slot` of runs_.
  void screen_shifted(const std::array<double, 3>& q, const CandidateBlock& blk, std::size_t slot,
                      std::size_t& kept) noexcept;
  // The image of p in the primary cell of the grid's basis.
  std::array<double, 3> wrapped(const Vec4f& p) const noexcept;
  // The candidates of entry k of `a` among the runs, as for_each_near hands them.
  template <class Visit>
  void visit_near(std::size_t k, std::span<const CandidateBlock> runs, Visit& visit);

  std::span<const Vec4f> frame_;
  std::span<const uint32_t> a_, b_;
  PairQuery query_;
  bool grid_ = false;
  GridShape shape_;
  CellList cells_a_, cells_b_;
  // candidates: in cell order on a grid, in list order by brute force
  CandidateColumns cols_;
  std::array<CandidateBlock, kMaxRuns> runs_{};
  // Per entry of a and b: its Place (empty while every entry is filed).
  std::vector<uint8_t> place_a_, place_b_;
  // Entries of a that the grid leaves out, in list order.
  std::vector<uint32_t> unfiled_a_;
  // The order of the candidate columns where it is not a cell list's.
  std::vector<uint32_t> order_;
  std::vector<double> sample_;
  // The columns hold the filed candidates, then the strays (to
  // `stray_end_`), then the tree's candidates in its order (to `listed_`).
  std::size_t filed_ = 0, stray_end_ = 0, listed_ = 0;
  PointTree tree_;
  // With one list: each outer entry's place in the tree's order.
  std::vector<uint32_t> tree_slot_;
  std::vector<CandidateBlock> tree_runs_;
  // The inner box: outer atoms lie outside it; and the box within it farther
  // than any query inside reaches.
  std::array<double, 3> inner_lo_{}, inner_hi_{}, deep_lo_{}, deep_hi_{};
  bool stray_query_ = false;
  // quick look: on for grids without a cell or with an orthorhombic one,
  // and shifted for triclinic ones whose neighbour offsets are distinct
  bool screened_ = false;
  bool screen_periodic_ = false;
  bool screen_shifted_ = false;
  // Per slot of runs_: the lattice shift its cells are seen through.
  std::array<std::array<double, 3>, kMaxRuns> shift_{};
  // The filed candidates' images in the primary cell (Cartesian), in the
  // columns' order, padded as they are.
  std::vector<float> wx_, wy_, wz_;
  std::array<float, 3> lengths_{}, inverse_{};
  float reach2_ = 0.0f;
  std::vector<uint32_t> near_;
};

template <class Visit>
void PairSearch::visit_unfiled(std::size_t k, std::size_t stray, Visit& visit) {
  if (place_a_[k] == kNotFinite) {
    visit(k, std::span<const CandidateBlock>());
    return;
  }
  if (place_a_[k] == kOuter) {
    const Vec4f& p = frame_[a_[k]];
    tree_runs_.clear();
    if (!query_.same_set && box_gap2(p, inner_lo_, inner_hi_) <= outer_reach(p) * outer_reach(p)) {
      // The grid's end cells reach on beyond the bulk: the query's cell is
      // one of them.
      std::size_t own_end = 0;
      const std::size_t n = runs_around(shape_.cell_of(p), own_end);
      tree_runs_.assign(runs_.begin() + 1, runs_.begin() + 1 + static_cast<std::ptrdiff_t>(n));
    }
    add_tree_runs(p, query_.same_set ? tree_slot_[k] + 1 : 0);
    visit(k, std::span<const CandidateBlock>(tree_runs_));
    return;
  }
  stray_query_ = true;
  runs_[0] = run(query_.same_set ? filed_ + stray + 1 : 0, stray_end_);
  visit(k, std::span<const CandidateBlock>(runs_.data(), 1));
  stray_query_ = false;
}

template <class Visit>
void PairSearch::for_each(Visit&& visit) {
  const bool same = query_.same_set;
  if (!grid_) {
    if (place_a_.empty()) {
      for (std::size_t k = 0; k < a_.size(); ++k) {
        runs_[0] = run(same ? k + 1 : 0, listed_);
        visit(k, std::span<const CandidateBlock>(runs_.data(), 1));
      }
      return;
    }
    // The columns skip atoms that are not finite: with one list a query's
    // own place is the count of finite ones before it.
    std::size_t own = 0;
    for (std::size_t k = 0; k < a_.size(); ++k) {
      if (place_a_[k] == kNotFinite) {
        visit(k, std::span<const CandidateBlock>());
        continue;
      }
      runs_[0] = run(same ? ++own : 0, listed_);
      visit(k, std::span<const CandidateBlock>(runs_.data(), 1));
    }
    return;
  }
  const auto order = cells_a_.order();
  for (const uint32_t c : cells_a_.occupied()) {
    std::size_t own_end = 0;
    const std::size_t n_runs = runs_around(c, own_end);
    const uint32_t begin = cells_a_.start(c), end = cells_a_.start(c + 1);
    for (uint32_t t = begin; t < end; ++t) {
      const std::size_t k = order[t];
      if (same) {
        // After the query's own place: the rest of its cell and the cells
        // after it along its row.
        runs_[0] = run(t + 1, own_end);
        visit(k, with_tree(k, std::span<const CandidateBlock>(runs_.data(), n_runs + 1)));
      } else {
        visit(k, with_tree(k, std::span<const CandidateBlock>(runs_.data() + 1, n_runs)));
      }
    }
  }
  std::size_t stray = 0;
  for (const uint32_t k : unfiled_a_) {
    visit_unfiled(k, stray, visit);
    stray += place_a_[k] == kStray;
  }
}

template <class Visit>
void PairSearch::visit_near(std::size_t k, std::span<const CandidateBlock> runs, Visit& visit) {
  const bool screening = grid_ && screened_ && !stray_query_ &&
                         (!screen_shifted_ || (runs.data() >= runs_.data() && runs.data() < runs_.data() + kMaxRuns));
  if (runs.size() == 1 && !screening) {
    visit(k, std::span<const uint32_t>(runs[0].entry, runs[0].n));
    return;
  }
  std::size_t kept = 0;
  if (!screening) {
    for (const CandidateBlock& blk : runs)
      for (std::size_t i = 0; i < blk.n; ++i) near_[kept++] = blk.entry[i];
  } else {
    // Strays are kept whatever the quick look would say of them; the tree's
    // candidates are looked at within the query's own reach.
    const uint32_t* strays = run(filed_, filed_).entry;
    const uint32_t* tree = run(stray_end_, stray_end_).entry;
    const Vec4f& p = frame_[a_[k]];
    float tree_reach2 = -1.0f;
    std::array<double, 3> q{};
    if (screen_shifted_) q = wrapped(p);
    for (const CandidateBlock& blk : runs) {
      if (blk.entry < strays && screen_shifted_) {
        screen_shifted(q, blk, static_cast<std::size_t>(&blk - runs_.data()), kept);
      } else if (blk.entry < strays) {
        screen(p, blk, reach2_, kept);
      } else if (blk.entry >= tree) {
        if (tree_reach2 < 0.0f) tree_reach2 = static_cast<float>(outer_reach(p) * outer_reach(p) * (1.0 + 1e-6));
        screen(p, blk, tree_reach2, kept);
      } else {
        for (std::size_t i = 0; i < blk.n; ++i) near_[kept++] = blk.entry[i];
      }
    }
  }
  visit(k, std::span<const uint32_t>(near_.data(), kept));
}

template <class Visit>
void PairSearch::for_each_near(Visit&& visit) {
  for_each([&](std::size_t k, std::span<const CandidateBlock> runs) { visit_near(k, runs, visit); });
}

template <class Visit>
void PairSearch::for_each_near_in_order(Visit&& visit) {
  if (!grid_ || query_.same_set) {  // brute force visits in list order
    for_each_near(visit);
    return;
  }
  auto near = [&](std::size_t k, std::span<const CandidateBlock> runs) { visit_near(k, runs, visit); };
  uint32_t last = UINT32_MAX;
  std::size_t n_runs = 0;
  for (std::size_t k = 0; k < a_.size(); ++k) {
    const uint32_t c = cells_a_.cell_of(k);
    if (c == CellList::kNotFiled) {
      visit_unfiled(k, 0, near);
      last = UINT32_MAX;  // (it may have taken the runs)
      continue;
    }
    if (c != last) {
      std::size_t own_end = 0;
      n_runs = runs_around(c, own_end);
      last = c;
    }
    visit_near(k, with_tree(k, std::span<const CandidateBlock>(runs_.data() + 1, n_runs)), visit);
  }
}

}  // namespace zodi_core::neighbors
