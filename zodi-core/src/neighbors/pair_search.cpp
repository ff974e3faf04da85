#include "zodi-core/src/neighbors/pair_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace zodi_core::neighbors {

namespace {

// Below this many pairs a grid does not pay for its filing.
constexpr double kFewPairs = 4096.0;
// What a run of candidates costs a query beyond its pairs, in pairs.
constexpr double kRunCost = 7.0;
// The grid is taken when its estimated cost is below this share of brute force.
constexpr double kGridShare = 0.75;

int wrap_index(int v, int n) {
  v %= n;
  return v < 0 ? v + n : v;
}

}  // namespace

void PairSearch::span_of_most(std::array<double, 3>& lo, std::array<double, 3>& hi) {
  // A few atoms far out (a stray water, a coordinate gone wild) would
  // stretch every cell: the span of the bulk of them, from a sample, keeps
  // the cells small; the end cells take the rest, or the tree.
  // (an atom in both lists is sampled twice)
  const std::size_t n = a_.size() + (query_.same_set ? 0 : b_.size());
  narrow_to_bulk(
      n,
      [&](std::size_t i, std::size_t k) {
        const uint32_t atom = i < a_.size() ? a_[i] : b_[i - a_.size()];
        return static_cast<double>(frame_[atom][k]);
      },
      sample_, lo, hi);
}

bool PairSearch::mark_strays(std::span<const uint32_t> list, std::vector<uint8_t>& place, double limit,
                             double& scale) const {
  bool any = false;
  for (std::size_t e = 0; e < list.size(); ++e) {
    const Vec4f& p = frame_[list[e]];
    const double far = std::max({std::fabs(double(p[0])), std::fabs(double(p[1])), std::fabs(double(p[2]))});
    if (far <= limit) {
      scale = std::max(scale, far);
      continue;
    }
    // (a coordinate that is not finite fails the test above)
    if (place.empty()) place.assign(list.size(), kFiled);
    if (place[e] == kFiled) {
      place[e] = kStray;
      any = true;
    }
  }
  return any;
}

bool PairSearch::mark_outer(const std::array<double, 3>& span_lo, const std::array<double, 3>& span_hi,
                            std::array<double, 3>& lo, std::array<double, 3>& hi) {
  // Inside: within a quarter of the span's widest side of it (and two
  // cutoffs), so that few atoms inside come within the cutoff of one outside.
  far_box(span_lo, span_hi, query_.cutoff, inner_lo_, inner_hi_);
  double farthest = 0.0;
  for (std::size_t k = 0; k < 3; ++k) farthest = std::max({farthest, std::fabs(inner_lo_[k]), std::fabs(inner_hi_[k])});
  const double reach = 1.001 * (query_.cutoff + 1e-5 * (3.0 * query_.cutoff + 2.0 * farthest));
  for (std::size_t k = 0; k < 3; ++k) {
    deep_lo_[k] = inner_lo_[k] + reach;
    deep_hi_[k] = inner_hi_[k] - reach;
  }
  const PlacedList lists[2] = {{a_, &place_a_}, {b_, &place_b_}};
  return mark_outside(frame_, std::span<const PlacedList>(lists, query_.same_set ? 1u : 2u), kOuter, inner_lo_,
                      inner_hi_, lo, hi);
}

bool PairSearch::near_outside(const Vec4f& p) const noexcept {
  double depth = HUGE_VAL;
  for (std::size_t k = 0; k < 3; ++k)
    depth = std::min({depth, static_cast<double>(p[k]) - inner_lo_[k], inner_hi_[k] - static_cast<double>(p[k])});
  return depth <= outer_reach(p);
}

void PairSearch::add_tree_runs(const Vec4f& p, uint32_t after) {
  const double q[3] = {static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])};
  tree_.within(q, outer_reach(p), [&](uint32_t begin, uint32_t end) {
    if (end > after) tree_runs_.push_back(run(stray_end_ + std::max(begin, after), stray_end_ + end));
  });
}

double PairSearch::outer_reach(const Vec4f& p) const noexcept {
  // A candidate within the cutoff is no farther from the origin than the
  // query and the cutoff: the rounding of both.
  const double far = std::max({std::fabs(double(p[0])), std::fabs(double(p[1])), std::fabs(double(p[2]))});
  return query_.cutoff + 1e-5 * (3.0 * query_.cutoff + 2.0 * far);
}

void PairSearch::prepare(std::span<const Vec4f> frame, std::span<const uint32_t> a, std::span<const uint32_t> b,
                         const CellBox& cell, const PairQuery& query) {
  frame_ = frame;
  a_ = a;
  b_ = query.same_set ? a : b;
  query_ = query;
  grid_ = false;
  stray_query_ = false;
  place_a_.clear();
  place_b_.clear();
  unfiled_a_.clear();
  // Room for every candidate kept by the quick look, grown only.
  if (near_.size() < b_.size() + kPad) near_.resize(b_.size() + kPad);

  // Bounds of the finite atoms; those not finite are flagged.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::array<double, 3> lo{kInf, kInf, kInf}, hi{-kInf, -kInf, -kInf};
  const bool bad_a = finite_bounds(frame, a_, place_a_, kNotFinite, lo, hi);
  const bool bad_b = !query.same_set && finite_bounds(frame, b_, place_b_, kNotFinite, lo, hi);
  std::vector<uint8_t>& place_cand = query.same_set ? place_a_ : place_b_;
  // Brute force: every finite candidate, in list order.
  auto brute_force = [&]() {
    if (!(query.same_set ? bad_a : bad_b)) {
      cols_.gather_in_order(frame, b_);
      filed_ = stray_end_ = listed_ = b_.size();
      return;
    }
    order_.clear();
    for (std::size_t e = 0; e < b_.size(); ++e)
      if (place_cand[e] == kFiled) order_.push_back(static_cast<uint32_t>(e));
    cols_.gather(frame, order_, b_);
    filed_ = stray_end_ = listed_ = order_.size();
  };

  const double cutoff = query.cutoff;
  const bool automatic = strategy == Strategy::Automatic;
  const double n_a = static_cast<double>(a_.size()), n_b = static_cast<double>(b_.size());
  const double pairs = query.same_set ? 0.5 * n_a * n_a : n_a * n_b;
  // A cell that images some axes but encloses no volume (a zero edge beside
  // others) is searched pair by pair; one that images nothing is no cell.
  const bool imaged = images_any(cell);
  std::optional<PeriodicCell> periodic;
  if (imaged) periodic = PeriodicCell::of(cell);
  if (strategy == Strategy::BruteForce || !(cutoff > 0.0) || !std::isfinite(cutoff) || a_.empty() || b_.empty() ||
      (automatic && pairs * query.pair_cost < kFewPairs) || (imaged && !periodic) || !(lo[0] <= hi[0])) {
    brute_force();
    return;
  }

  // Cells a little wider than the cutoff (or its half or third): a
  // caller's rounding of a difference (single precision, coordinates far
  // from the origin, an image through a large cell) never puts a pair
  // within its limit that the grid leaves out.
  double scale = 0.0;
  for (std::size_t k = 0; k < 3; ++k) scale = std::max({scale, std::fabs(lo[k]), std::fabs(hi[k])});
  std::array<double, 3> span_lo = lo, span_hi = hi;
  span_of_most(span_lo, span_hi);
  bool outer = false;
  if (periodic) {
    // Every atom is filed by its image in the primary cell, however far
    // out (a run never wrapped, whole cell vectors by the hundred): only
    // atoms so far from the origin that the margin would grow past a tenth
    // of the cutoff, and past 1e-4 of the cell's entries, are strays.
    double most = 0.0, cell_scale = 0.0;
    for (std::size_t k = 0; k < 3; ++k) most = std::max({most, std::fabs(span_lo[k]), std::fabs(span_hi[k])});
    for (const double v : periodic->cell) cell_scale += std::fabs(v);
    const double limit = std::max({2.0 * most + cutoff, 1e4 * cutoff, 12.0 * cell_scale});
    if (scale > limit) {
      double kept = 0.0;  // the largest magnitude of the atoms filed
      const bool strays_a = mark_strays(a_, place_a_, limit, kept);
      const bool strays_b = !query.same_set && mark_strays(b_, place_b_, limit, kept);
      if (strays_a || strays_b) scale = kept;
    }
    scale += cell_scale;
  } else {
    // Atoms far out of the bulk go to the tree; the margin is that of the
    // inner box (which holds the atoms left in the grid) and of the atoms
    // outside within a cutoff of it.
    std::array<double, 3> in_lo = lo, in_hi = hi;
    outer = mark_outer(span_lo, span_hi, in_lo, in_hi);
    if (outer) {
      scale = 0.0;
      for (std::size_t k = 0; k < 3; ++k) {
        scale = std::max({scale, std::fabs(inner_lo_[k]), std::fabs(inner_hi_[k])});
        span_lo[k] = std::max(span_lo[k], in_lo[k]);
        span_hi[k] = std::min(span_hi[k], in_hi[k]);
      }
      scale += cutoff;
    }
    lo = span_lo;
    hi = span_hi;
  }
  const double reach = cutoff + 1e-5 * (cutoff + scale);

  // The subdivision with the least estimated work: pairs in the
  // neighbourhoods (a quick look each, then the caller's measure of those
  // near enough, or the caller's measure of each) plus a cost per run of
  // cells, against the caller's measure of every pair.
  const double volume = periodic ? periodic->volume()
                                 : std::max(hi[0] - lo[0], reach) * std::max(hi[1] - lo[1], reach) *
                                       std::max(hi[2] - lo[2], reach);
  const double sphere = std::min(1.0, 4.1887902 * reach * reach * reach / volume);
  std::size_t points = a_.size() + (query.same_set ? 0 : b_.size());
  if (outer)
    for (const std::vector<uint8_t>* place : {&place_a_, &place_b_})
      points -= static_cast<std::size_t>(std::count(place->begin(), place->end(), uint8_t{kOuter}));
  const std::size_t max_cells = std::clamp<std::size_t>(2 * points, 27, std::size_t{1} << 22);
  const bool right_angles = !cell.is_triclinic();
  // A triclinic cell whose lattice is that of a box with right angles (a
  // box written through sheared vectors) is looked at as that box.
  const bool boxed = periodic && !right_angles && periodic->reduced_right_angles();
  double best = kInf;
  for (int m = 1; m <= GridShape::kMaxSubdivision; ++m) {
    if (subdivision > 0 && m != std::min(subdivision, GridShape::kMaxSubdivision)) continue;
    const GridShape g = periodic ? GridShape::periodic(*periodic, reach, m, max_cells)
                                 : GridShape::open(lo, hi, reach, m, max_cells);
    const double cells = static_cast<double>(g.cells());
    const double share = std::min(1.0, static_cast<double>(g.neighbourhood()) / cells);
    // Every query meets each row of its neighbourhood (half of them with one list).
    const double rows = static_cast<double>(g.rows().size()) * (query.same_set ? 0.5 : 1.0);
    // (the quick look drops far candidates where it is taken)
    const bool looks = right_angles || boxed || g.distinct_offsets();
    const double measured =
        query.near_only && looks ? share + sphere * query.pair_cost : share * query.pair_cost;
    const double cost = pairs * measured + n_a * rows * kRunCost;
    if (cost < best) {
      best = cost;
      shape_ = g;
    }
  }
  if (automatic && best > kGridShare * pairs * query.pair_cost) {
    // (strays and the tree are only a grid's concern)
    for (std::vector<uint8_t>* place : {&place_a_, &place_b_})
      for (uint8_t& v : *place) v = v == kStray || v == kOuter ? uint8_t{kFiled} : v;
    brute_force();
    return;
  }
  cells_a_.file(shape_, frame, a_, place_a_);
  if (!query.same_set) cells_b_.file(shape_, frame, b_, place_b_);
  const CellList& cand = query.same_set ? cells_a_ : cells_b_;
  filed_ = stray_end_ = listed_ = cand.order().size();
  tree_.clear();
  if (place_cand.empty()) {
    cols_.gather(frame, cand.order(), b_);
  } else {
    // The filed candidates in cell order, then the strays in list order,
    // then the tree's in its order.
    order_.assign(cand.order().begin(), cand.order().end());
    for (std::size_t e = 0; e < b_.size(); ++e)
      if (place_cand[e] == kStray) order_.push_back(static_cast<uint32_t>(e));
    stray_end_ = order_.size();
    if (outer) {
      tree_.build(frame, b_, place_cand, kOuter);
      order_.insert(order_.end(), tree_.order().begin(), tree_.order().end());
      if (query.same_set) {
        tree_slot_.resize(a_.size());
        for (std::size_t t = 0; t < tree_.order().size(); ++t) tree_slot_[tree_.order()[t]] = static_cast<uint32_t>(t);
      }
    }
    listed_ = order_.size();
    cols_.gather(frame, order_, b_);
  }
  for (std::size_t k = 0; k < place_a_.size(); ++k)
    if (place_a_[k] != kFiled) unfiled_a_.push_back(static_cast<uint32_t>(k));
  grid_ = true;
  // The quick look keeps every candidate whose nearest image, measured in
  // single precision, is within the grid's reach: its rounding is far
  // below the reach's margin.
  screen_periodic_ = periodic && (cell.is_orthorhombic() || boxed);
  screen_shifted_ = periodic && !right_angles && !boxed && shape_.distinct_offsets();
  screened_ = right_angles || boxed || screen_shifted_;
  if (screen_shifted_) {
    // The filed candidates' images in the primary cell, as the grid files them.
    const std::size_t room = filed_ + kPad;
    if (wx_.size() < room) {
      wx_.resize(room);
      wy_.resize(room);
      wz_.resize(room);
    }
    const auto order = cand.order();
    for (std::size_t i = 0; i < filed_; ++i) {
      const auto w = wrapped(frame[b_[order[i]]]);
      wx_[i] = static_cast<float>(w[0]);
      wy_[i] = static_cast<float>(w[1]);
      wz_[i] = static_cast<float>(w[2]);
    }
    constexpr float kFar = std::numeric_limits<float>::infinity();
    for (std::size_t i = filed_; i < room; ++i) wx_[i] = wy_[i] = wz_[i] = kFar;
  }
  for (std::size_t k = 0; k < 3; ++k) {
    const float edge = boxed ? static_cast<float>(std::fabs(periodic->reduced[4 * k])) : cell.v[k];
    lengths_[k] = screen_periodic_ ? edge : 0.0f;
    inverse_[k] = screen_periodic_ ? 1.0f / edge : 0.0f;
  }
  reach2_ = static_cast<float>(reach * reach * (1.0 + 1e-6));
}

std::size_t PairSearch::runs_around(uint32_t c, std::size_t& own_end) noexcept {
  const CellList& cand = query_.same_set ? cells_a_ : cells_b_;
  const auto& n = shape_.dims();
  const int nx = static_cast<int>(n[0]), ny = static_cast<int>(n[1]), nz = static_cast<int>(n[2]);
  const int x = static_cast<int>(c % n[0]), y = static_cast<int>((c / n[0]) % n[1]),
            z = static_cast<int>(c / (n[0] * n[1]));
  const bool periodic = shape_.is_periodic();
  const bool same = query_.same_set;
  const Mat3d& basis = shape_.basis();
  // The distinct rows around the cell, each with the offsets it takes along
  // x, and the lattice shift its cells are seen through (where the offsets
  // are distinct, each row comes from one offset).
  struct Near {
    int row, lo, hi, wy, wz;
  };
  std::array<Near, 49> rows;
  std::size_t n_rows = 0;
  for (const GridShape::Row& r : shape_.rows()) {
    int ry = y + r.dy, rz = z + r.dz, wy = 0, wz = 0;
    if (periodic) {
      const int wrapped_y = wrap_index(ry, ny), wrapped_z = wrap_index(rz, nz);
      wy = (ry - wrapped_y) / ny;
      wz = (rz - wrapped_z) / nz;
      ry = wrapped_y;
      rz = wrapped_z;
    } else if (ry < 0 || ry >= ny || rz < 0 || rz >= nz) {
      continue;
    }
    const int row = ry + ny * rz;
    std::size_t i = 0;
    while (i < n_rows && rows[i].row != row) ++i;
    if (i == n_rows) {
      rows[n_rows++] = Near{row, r.lo, r.hi, wy, wz};
    } else {
      rows[i].lo = std::min<int>(rows[i].lo, r.lo);
      rows[i].hi = std::max<int>(rows[i].hi, r.hi);
    }
  }
  const int own_row = y + ny * z;
  std::size_t count = 1;  // slot 0 is the query's own run
  shift_[0] = {0.0, 0.0, 0.0};
  // Cells [from, to] of a row, when not empty, seen through lattice shift
  // (wx, wy, wz) of the grid's basis.
  auto add = [&](int row, int from, int to, int wx, int wy, int wz) {
    if (from > to) return;
    const uint32_t base = static_cast<uint32_t>(row) * n[0];
    const std::size_t begin = cand.start(base + static_cast<uint32_t>(from));
    const std::size_t end = cand.start(base + static_cast<uint32_t>(to) + 1);
    if (begin >= end) return;
    if (screen_shifted_)
      for (std::size_t j = 0; j < 3; ++j)
        shift_[count][j] = wx * basis[j] + wy * basis[3 + j] + wz * basis[6 + j];
    runs_[count++] = run(begin, end);
  };
  own_end = cand.start(c + 1);
  for (std::size_t i = 0; i < n_rows; ++i) {
    const int row = rows[i].row, wy = rows[i].wy, wz = rows[i].wz;
    const int lo = x + rows[i].lo, hi = x + rows[i].hi;
    // A row reaching round its whole length is one run, but where the quick
    // look needs each cell's own shift and no cell comes twice.
    const int span = hi - lo + 1;
    const bool whole = periodic && (span > nx || (span == nx && !screen_shifted_));
    if (same && row < own_row) continue;
    if (same && row == own_row) {
      // The cells after c along its own row: those up to hi without
      // wrapping run on from the query's place; those reached by wrapping
      // below x lie at the row's end.
      const uint32_t base = static_cast<uint32_t>(row) * n[0];
      if (whole) {
        own_end = cand.start(base + n[0]);
        continue;
      }
      const int first_hi = std::min(std::max(hi, x), nx - 1);
      own_end = cand.start(base + static_cast<uint32_t>(first_hi) + 1);
      if (periodic && lo < 0) add(row, std::max(lo + nx, first_hi + 1), nx - 1, -1, wy, wz);
      continue;
    }
    if (!periodic) {
      add(row, std::max(lo, 0), std::min(hi, nx - 1), 0, 0, 0);
    } else if (whole) {
      add(row, 0, nx - 1, 0, wy, wz);
    } else {
      // At most two pieces: the part below the row's first cell, seen one
      // cell vector down, and so on.
      const int wlo = lo < 0 ? -1 : (lo >= nx ? 1 : 0), whi = hi < 0 ? -1 : (hi >= nx ? 1 : 0);
      if (wlo == whi) {
        add(row, lo - wlo * nx, hi - wlo * nx, wlo, wy, wz);
      } else {
        add(row, lo - wlo * nx, nx - 1, wlo, wy, wz);
        add(row, 0, hi - whi * nx, whi, wy, wz);
      }
    }
  }
  // The strays, after every filed candidate.
  if (stray_end_ > filed_) runs_[count++] = run(filed_, stray_end_);
  return count - 1;
}

std::array<double, 3> PairSearch::wrapped(const Vec4f& p) const noexcept {
  const Mat3d& inv = shape_.to_fractional();
  const Mat3d& h = shape_.basis();
  const double q[3] = {static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])};
  double f[3];
  for (std::size_t k = 0; k < 3; ++k) {
    const double s = q[0] * inv[k] + q[1] * inv[3 + k] + q[2] * inv[6 + k];
    f[k] = s - std::floor(s);
  }
  std::array<double, 3> w{};
  for (std::size_t j = 0; j < 3; ++j) w[j] = f[0] * h[j] + f[1] * h[3 + j] + f[2] * h[6 + j];
  return w;
}

void PairSearch::screen_shifted(const std::array<double, 3>& q, const CandidateBlock& blk, std::size_t slot,
                                std::size_t& kept) noexcept {
  typedef float V4 __attribute__((vector_size(16)));
  typedef int32_t I4 __attribute__((vector_size(16)));
  // The candidate's image cand + shift less the query: cand less (query - shift).
  const std::array<double, 3>& t = shift_[slot];
  const V4 px = V4{} + static_cast<float>(q[0] - t[0]), py = V4{} + static_cast<float>(q[1] - t[1]),
           pz = V4{} + static_cast<float>(q[2] - t[2]);
  const V4 reach2 = V4{} + reach2_;
  const std::size_t at = static_cast<std::size_t>(blk.x - run(0, 0).x);
  const float *xs = wx_.data() + at, *ys = wy_.data() + at, *zs = wz_.data() + at;
  uint32_t* out = near_.data();
  for (std::size_t j = 0; j < blk.n; j += 4) {
    V4 x, y, z;
    std::memcpy(&x, xs + j, sizeof(V4));
    std::memcpy(&y, ys + j, sizeof(V4));
    std::memcpy(&z, zs + j, sizeof(V4));
    const V4 dx = x - px, dy = y - py, dz = z - pz;
    const I4 keep = (dx * dx + dy * dy + dz * dz) <= reach2;
    const std::size_t lanes = std::min<std::size_t>(4, blk.n - j);
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      out[kept] = blk.entry[j + lane];
      kept += static_cast<std::size_t>(keep[lane] != 0);
    }
  }
}

void PairSearch::screen(const Vec4f& p, const CandidateBlock& blk, float reach2_of, std::size_t& kept) noexcept {
  typedef float V4 __attribute__((vector_size(16)));
  typedef int32_t I4 __attribute__((vector_size(16)));
  const V4 px = V4{} + p[0], py = V4{} + p[1], pz = V4{} + p[2];
  const V4 lx = V4{} + lengths_[0], ly = V4{} + lengths_[1], lz = V4{} + lengths_[2];
  const V4 ix = V4{} + inverse_[0], iy = V4{} + inverse_[1], iz = V4{} + inverse_[2];
  const V4 big = V4{} + 12582912.0f;  // 1.5 * 2^23: adding and removing it rounds
  const V4 safe = V4{} + 4194304.0f;   // below 2^22 the rounding is exact
  const V4 reach2 = V4{} + reach2_of;
  uint32_t* out = near_.data();
  for (std::size_t j = 0; j < blk.n; j += 4) {
    V4 x, y, z;
    std::memcpy(&x, blk.x + j, sizeof(V4));
    std::memcpy(&y, blk.y + j, sizeof(V4));
    std::memcpy(&z, blk.z + j, sizeof(V4));
    V4 dx = x - px, dy = y - py, dz = z - pz;
    I4 keep = I4{};
    if (screen_periodic_) {
      const V4 qx = dx * ix, qy = dy * iy, qz = dz * iz;
      // A quotient too large to round here keeps its candidate.
      const V4 ux = (V4)((I4)qx & INT32_MAX), uy = (V4)((I4)qy & INT32_MAX), uz = (V4)((I4)qz & INT32_MAX);
      keep = ~((ux < safe) & (uy < safe) & (uz < safe));
      dx = dx - ((qx + big) - big) * lx;
      dy = dy - ((qy + big) - big) * ly;
      dz = dz - ((qz + big) - big) * lz;
    }
    keep |= (dx * dx + dy * dy + dz * dz) <= reach2;
    const std::size_t lanes = std::min<std::size_t>(4, blk.n - j);
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      out[kept] = blk.entry[j + lane];
      kept += static_cast<std::size_t>(keep[lane] != 0);
    }
  }
}

}  // namespace zodi_core::neighbors
