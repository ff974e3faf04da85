#include "zodi-core/src/neighbors/nearest_search.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace zodi_core::neighbors {

namespace {

// Below this many candidates a grid does not pay for its filing.
constexpr std::size_t kFewCandidates = 32;
// Candidates per occupied cell the grid aims at.
constexpr double kPerCell = 2.0;

}  // namespace

void NearestSearch::prepare(std::span<const Vec4f> frame, std::span<const uint32_t> b, const CellBox& cell) {
  b_ = b;
  place_.clear();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  lo_ = {kInf, kInf, kInf};
  hi_ = {-kInf, -kInf, -kInf};
  finite_bounds(frame, b, place_, kNotFinite, lo_, hi_);
  file(frame, cell, true);
}

std::size_t NearestSearch::count_filed() const noexcept {
  return place_.empty() ? b_.size() : static_cast<std::size_t>(std::count(place_.begin(), place_.end(), kFiled));
}

void NearestSearch::file(std::span<const Vec4f> frame, const CellBox& cell, bool split, const PeriodicCell* known) {
  grid_ = false;
  periodic_ = false;
  far_used_ = false;
  outer_.clear();
  // As in the pair search: a cell that images nothing is no cell.
  const bool imaged = known != nullptr || images_any(cell);
  std::optional<PeriodicCell> made;
  if (imaged && known == nullptr) made = PeriodicCell::of(cell);
  const PeriodicCell* pc = known != nullptr ? known : (made ? &*made : nullptr);
  const bool one_run = count_filed() < kFewCandidates || (imaged && !pc);
  if (!one_run && split) {
    if (pc) {
      // Far from the origin: beyond where the margin of rounding stays far
      // below any distance between atoms, and well beyond nearly all
      // candidates.
      double cell_scale = 0.0, farthest = 0.0;
      for (const double v : pc->cell) cell_scale += std::fabs(v);
      for (std::size_t k = 0; k < 3; ++k) farthest = std::max({farthest, std::fabs(lo_[k]), std::fabs(hi_[k])});
      const double limit = 1e4 + 100.0 * cell_scale;
      if (farthest > limit) {
        span_of_most(frame);
        double most = 0.0;
        for (std::size_t k = 0; k < 3; ++k) most = std::max({most, std::fabs(span_lo_[k]), std::fabs(span_hi_[k])});
        split_far(frame, cell, *pc, std::max(limit, 4.0 * most));
      }
    } else {
      span_of_most(frame);
      split_outer(frame);
    }
  }
  listed_ = count_filed();
  if (one_run || listed_ < kFewCandidates) {
    order_.clear();
    for (std::size_t e = 0; e < b_.size(); ++e)
      if (place_.empty() || place_[e] == kFiled) order_.push_back(static_cast<uint32_t>(e));
    cols_.gather(frame, order_, b_);
    return;
  }
  periodic_ = pc != nullptr;
  // A periodic grid cuts the cell along its reduced basis.
  right_angles_ = pc ? (!cell.is_triclinic() || pc->reduced_right_angles()) : true;
  scale_ = 0.0;
  for (std::size_t k = 0; k < 3; ++k) scale_ = std::max({scale_, std::fabs(lo_[k]), std::fabs(hi_[k])});
  if (pc) {
    for (const double v : pc->cell) scale_ += std::fabs(v);
    inv_ = pc->reduced_inv;
  }

  // Cells that would hold kPerCell candidates each, were they spread evenly
  // over the cell or their span; where they cluster (a protein in its
  // solvent), narrower ones that hold about as many where there are any.
  std::array<double, 3> extent{};
  for (std::size_t k = 0; k < 3; ++k) extent[k] = pc ? pc->reduced_heights[k] : span_hi_[k] - span_lo_[k];
  const double longest = std::max({extent[0], extent[1], extent[2]});
  double volume = 1.0;
  for (const double e : extent) volume *= std::max(e, 1e-3 * longest);
  const double n = static_cast<double>(listed_);
  double width = std::cbrt(volume * kPerCell / n);
  if (!(width > 0.0) || !std::isfinite(width)) width = 1.0;
  const std::size_t max_cells = std::clamp<std::size_t>(4 * listed_, 27, std::size_t{1} << 22);
  auto build = [&](double w) {
    shape_ = pc ? GridShape::periodic(*pc, w, 1, max_cells)
                : GridShape::open(span_lo_, span_hi_, w, 1, max_cells);
    cells_.file(shape_, frame, b_, place_);
  };
  build(width);
  const double per_occupied = n / static_cast<double>(cells_.occupied().size());
  if (per_occupied > 2.0 * kPerCell) build(width * std::cbrt(kPerCell / per_occupied));
  cols_.gather(frame, cells_.order(), b_);
  // Each axis as the grid cuts it (open: as GridShape files points).
  for (std::size_t k = 0; k < 3; ++k) {
    Axis& a = axes_[k];
    a = Axis{};
    a.n = static_cast<int>(shape_.dims()[k]);
    const double n_k = static_cast<double>(a.n);
    const double span = pc ? pc->reduced_heights[k] : span_hi_[k] - span_lo_[k];
    a.lo = pc ? 0.0 : span_lo_[k];
    a.w = span / n_k;
    a.iw = span > 0.0 ? n_k / span : 0.0;
    a.open_ends = !pc;
  }
  spread();
  grid_ = true;
}

void NearestSearch::split_far(std::span<const Vec4f> frame, const CellBox& cell, const PeriodicCell& pc,
                              double limit) {
  bool any = false;
  for (std::size_t k = 0; k < 3; ++k) any = any || std::fabs(lo_[k]) > limit || std::fabs(hi_[k]) > limit;
  if (!any) return;
  if (place_.empty()) place_.assign(b_.size(), kFiled);
  if (!far_) far_ = std::make_unique<NearestSearch>();
  NearestSearch& far = *far_;
  far.b_ = b_;
  far.place_.assign(b_.size(), kElsewhere);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  lo_ = far.lo_ = {kInf, kInf, kInf};
  hi_ = far.hi_ = {-kInf, -kInf, -kInf};
  for (std::size_t e = 0; e < b_.size(); ++e) {
    if (place_[e] != kFiled) continue;
    const Vec4f& p = frame[b_[e]];
    const bool beyond = std::max({std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2])}) > limit;
    NearestSearch& to = beyond ? far : *this;
    if (beyond) {
      place_[e] = kFar;
      far.place_[e] = kFiled;
    }
    for (std::size_t k = 0; k < 3; ++k) {
      to.lo_[k] = std::min(to.lo_[k], static_cast<double>(p[k]));
      to.hi_[k] = std::max(to.hi_[k], static_cast<double>(p[k]));
    }
  }
  far.file(frame, cell, false, &pc);
  far_used_ = true;
}

void NearestSearch::split_outer(std::span<const Vec4f> frame) {
  const double widest = std::max({span_hi_[0] - span_lo_[0], span_hi_[1] - span_lo_[1], span_hi_[2] - span_lo_[2]});
  const double margin = 0.25 * widest;
  for (std::size_t k = 0; k < 3; ++k) {
    inner_lo_[k] = span_lo_[k] - margin;
    inner_hi_[k] = span_hi_[k] + margin;
  }
  const PlacedList list{b_, &place_};
  if (!mark_outside(frame, std::span<const PlacedList>(&list, 1), kOuter, inner_lo_, inner_hi_, lo_, hi_)) return;
  outer_.build(frame, b_, place_, kOuter);
  outer_cols_.gather(frame, outer_.order(), b_);
  // The grid's span stays within its candidates' bounds.
  for (std::size_t k = 0; k < 3; ++k) {
    span_lo_[k] = std::max(span_lo_[k], lo_[k]);
    span_hi_[k] = std::min(span_hi_[k], hi_[k]);
  }
}

void NearestSearch::span_of_most(std::span<const Vec4f> frame) {
  // The span of the bulk of the candidates, from a sample of them: a few
  // strays far out go into the end cells (which reach on to infinity)
  // instead of stretching every cell.
  const std::size_t count = std::min(b_.size(), kBulkSample);
  for (std::size_t k = 0; k < 3; ++k) {
    sample_.clear();
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t i = bulk_sample_point(j, b_.size());
      if (place_.empty() || place_[i] == kFiled) sample_.push_back(static_cast<double>(frame[b_[i]][k]));
    }
    span_lo_[k] = lo_[k];
    span_hi_[k] = hi_[k];
    if (sample_.empty()) continue;
    const auto [low, high] = neighbors::bulk_span(sample_, 1000);
    span_lo_[k] = std::max(lo_[k], low);
    span_hi_[k] = std::min(hi_[k], high);
  }
}

void NearestSearch::spread() {
  const std::size_t cells = shape_.cells();
  const auto occupied = cells_.occupied();
  ring_.clear();
  // Where most cells hold candidates, shells from the query's own cell
  // meet one at once.
  if (2 * occupied.size() >= cells) return;
  ring_.assign(cells, UINT16_MAX);
  nearby_.resize(cells);
  queue_.resize(cells);
  // Breadth first through the 26 neighbours of each cell: the number of
  // steps is the largest of the offsets along the axes. The queue holds
  // cells as x + 1024 (y + 1024 z) (at most 1024 cells per axis).
  const auto& dims = shape_.dims();
  const int nx = static_cast<int>(dims[0]), ny = static_cast<int>(dims[1]), nz = static_cast<int>(dims[2]);
  constexpr int kY = 1 << 10, kZ = 1 << 20;
  std::size_t tail = 0;
  for (const uint32_t c : occupied) {
    ring_[c] = 0;
    nearby_[c] = c;
    const uint32_t x = c % dims[0], y = (c / dims[0]) % dims[1], z = c / (dims[0] * dims[1]);
    queue_[tail++] = x + kY * y + kZ * z;
  }
  // Neighbours of a cell off every face: offsets of the index and of the
  // queue entry.
  std::array<int, 26> step{}, packed_step{};
  for (int dz = -1, k = 0; dz <= 1; ++dz)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if (dx != 0 || dy != 0 || dz != 0) {
          step[static_cast<std::size_t>(k)] = dx + nx * (dy + ny * dz);
          packed_step[static_cast<std::size_t>(k++)] = dx + kY * dy + kZ * dz;
        }
  auto wrap = [](int v, int m) { return v < 0 ? v + m : (v >= m ? v - m : v); };
  for (std::size_t head = 0; head < tail; ++head) {
    const uint32_t packed = queue_[head];
    const int x = static_cast<int>(packed % kY), y = static_cast<int>(packed / kY % kY),
              z = static_cast<int>(packed / kZ);
    const int c = x + nx * (y + ny * z);
    const uint16_t next = static_cast<uint16_t>(ring_[static_cast<std::size_t>(c)] + 1);
    const uint32_t from = nearby_[static_cast<std::size_t>(c)];
    auto reach = [&](int nb, uint32_t nb_packed) {
      if (ring_[static_cast<std::size_t>(nb)] != UINT16_MAX) return;
      ring_[static_cast<std::size_t>(nb)] = next;
      nearby_[static_cast<std::size_t>(nb)] = from;
      queue_[tail++] = nb_packed;
    };
    if (x > 0 && x < nx - 1 && y > 0 && y < ny - 1 && z > 0 && z < nz - 1) {
      for (std::size_t k = 0; k < 26; ++k)
        reach(c + step[k], static_cast<uint32_t>(static_cast<int>(packed) + packed_step[k]));
      continue;
    }
    for (int dz = -1; dz <= 1; ++dz)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          int ix = x + dx, iy = y + dy, iz = z + dz;
          if (periodic_) {
            ix = wrap(ix, nx);
            iy = wrap(iy, ny);
            iz = wrap(iz, nz);
          } else if (ix < 0 || ix >= nx || iy < 0 || iy >= ny || iz < 0 || iz >= nz) {
            continue;
          }
          reach(ix + nx * (iy + ny * iz), static_cast<uint32_t>(ix + kY * iy + kZ * iz));
        }
  }
}

void NearestSearch::place(const Vec4f& p, std::array<Axis, 3>& ax, uint32_t& cell) const noexcept {
  const double q[3] = {static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])};
  for (std::size_t k = 0; k < 3; ++k) {
    Axis& a = ax[k];
    a = axes_[k];
    if (periodic_) {
      // The query's image in the primary cell, along the cell's height.
      const double s = q[0] * inv_[k] + q[1] * inv_[3 + k] + q[2] * inv_[6 + k];
      const double t = s - std::floor(s);
      a.u = t * a.n;
      a.q = a.u * a.w;
      a.c = static_cast<int>(axis_cell(a.u, static_cast<uint32_t>(a.n)));
      // The n cells whose centres lie within half the cell of the query.
      a.first = static_cast<int>(std::ceil(a.u - 0.5 * a.n - 0.5)) - a.c;
      a.last = a.first + a.n - 1;
    } else {
      a.q = q[k];
      a.u = (q[k] - a.lo) * a.iw;
      a.c = static_cast<int>(axis_cell(a.u, static_cast<uint32_t>(a.n)));
      a.first = -a.c;
      a.last = a.n - 1 - a.c;
    }
  }
  cell = static_cast<uint32_t>(ax[0].c + ax[0].n * (ax[1].c + ax[1].n * ax[2].c));
}

}  // namespace zodi_core::neighbors
