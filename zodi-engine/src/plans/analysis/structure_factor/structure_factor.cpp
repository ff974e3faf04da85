#include "zodi-engine/src/plans/analysis/structure_factor/structure_factor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "support/src/numeric.hpp"
#include "zodi-engine/src/plans/analysis/sorient/geometry.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::analysis::structure_factor {

using zodi_core::ZodiError;
namespace num = vorn_support::num;
using sorient::finite_positive;
using sorient::least_quotient;

namespace {

constexpr const char* kBoxError = "structure factor requires orthorhombic box for PBC";
// Histograms longer than this are refused rather than allocated.
constexpr std::size_t kMaxBins = std::size_t{1} << 26;
constexpr double kFourPi = 12.566370614359172;

ZResult<std::array<double, 3>> scaled_lengths(const FrameChunk& chunk, std::size_t f, double s) {
  const auto cell = chunk.frame_cell(f);
  if (!cell.is_orthorhombic()) return zodi_core::Err(ZodiError::Mismatch(kBoxError));
  return std::array<double, 3>{static_cast<double>(cell.v[0]) * s, static_cast<double>(cell.v[1]) * s,
                               static_cast<double>(cell.v[2]) * s};
}

// The pair rule: the difference b - a in single precision, widened and
// scaled, each axis imaged with round half away from zero (with `pbc`),
// r = sqrt(dz^2 + (dy^2 + dx^2)); counted twice in bin floor(r / dr) when
// r < r_max. One pair at a time, for lanes the vector form cannot take.
struct PairRule {
  double s = 1.0;
  bool pbc = false;
  std::array<double, 3> l{};
  double r_max = 0.0;
  double dr = 0.0;

  void count(const std::array<float, 4>& pa, float bx, float by, float bz, std::vector<uint64_t>& hist) const {
    const float diff[3] = {bx - pa[0], by - pa[1], bz - pa[2]};
    double d[3];
    for (int k = 0; k < 3; ++k) {
      d[k] = static_cast<double>(diff[k]) * s;
      if (pbc) d[k] -= std::round(d[k] / l[k]) * l[k];
    }
    const double r = std::sqrt(d[2] * d[2] + (d[1] * d[1] + d[0] * d[0]));
    if (!(r < r_max)) return;
    const std::size_t j = num::saturating_cast<std::size_t>(std::floor(r / dr));
    if (j < hist.size()) hist[j] += 2;
  }
};

typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));
typedef double D2 __attribute__((vector_size(16)));
typedef int64_t L2 __attribute__((vector_size(16)));

// Lanes o and o + 1 of four floats, widened.
inline D2 widen(F4 v, std::size_t o) {
  return o == 0 ? __builtin_convertvector(__builtin_shufflevector(v, v, 0, 1), D2)
                : __builtin_convertvector(__builtin_shufflevector(v, v, 2, 3), D2);
}

// One axis of the cell for the lanes: its scaled length and the least |d|
// whose quotient |d| / l reaches 0.5 and 1.5. Below the first round(d / l)
// is 0 and below the second +-1 (division is monotone), so the image of
// such a d is d, or d less l with the sign of d, exactly as the pair rule
// computes it.
struct LaneAxis {
  D2 l, half, three_half;
};

// The smallest t with sqrt(t) >= r_max (r_max > 0): sqrt(s) < r_max
// exactly when s < t, so squared distances are screened before the root.
double squared_limit(double r_max) {
  double t = r_max * r_max;
  while (t > 0.0 && std::sqrt(std::nextafter(t, 0.0)) >= r_max) t = std::nextafter(t, 0.0);
  while (std::sqrt(t) < r_max) t = std::nextafter(t, std::numeric_limits<double>::infinity());
  return t;
}

// The bins by squared distance: edge[j] is the least s with
// floor(sqrt(s) / dr) >= j as the pair rule rounds it (sqrt and the
// division are monotone), so a squared distance falls in bin j exactly when
// edge[j] <= s < edge[j + 1]. A single-precision root gives the first guess.
struct BinEdges {
  std::span<const double> edge;  // bins + 1 entries, or none (divide instead)
  float inv_dr = 0.0f;

  static constexpr std::size_t kMaxTable = std::size_t{1} << 20;

  static void build(std::size_t bins, double dr, std::vector<double>& edge) {
    edge.clear();
    if (bins > kMaxTable || !(dr > 0.0) || !std::isfinite(dr)) return;
    edge.resize(bins + 1);
    for (std::size_t j = 0; j <= bins; ++j)
      edge[j] = squared_limit(j == 0 ? 0.0 : least_quotient(dr, static_cast<double>(j)));
  }
  // The bin of a squared distance s >= 0 below r_max, or `bins` past the last.
  std::size_t bin(double s) const {
    const std::size_t bins = edge.size() - 1;
    const float guess = std::sqrt(static_cast<float>(s)) * inv_dr;
    std::size_t j = guess < static_cast<float>(bins) ? static_cast<std::size_t>(guess) : bins;
    while (j > 0 && s < edge[j]) --j;
    while (j < bins && s >= edge[j + 1]) ++j;
    return j;
  }
};

// A frame's cell for the single-precision look: scaled lengths, half and
// one and a half of each, and their sum L. The look's squared distance sq
// lies within 2^-16 (sq + L r) of the pair rule's: far more than single
// precision's rounding, so a pair whose look lies clear of every bin edge
// and of r_max by it is counted as the rule counts it.
struct Screen {
  F4 l[3], half[3], three_half[3];
  float lsum = 0.0f;
  bool pbc = false;
};

// The constants of the single-precision look for one query atom.
struct LookConsts {
  F4 ax, ay, az, s, far_sq;
  const Screen* sc;
};

// The look at lanes j..j+3 of a run: differences scaled and imaged (lanes
// one and a half lengths or more apart, or NaN, marked `odd`: the rule takes
// them), their squared distance and its root. With `Scaled` false the
// scale is 1 (a product by 1 changes nothing); with `Wide` false no
// difference reaches one and a half lengths (the frame's atoms span less),
// and a NaN lane is simply never counted, as the rule never counts it.
struct Look {
  F4 sq, root;
  I4 odd;
};

template <bool Scaled, bool Wide>
__attribute__((always_inline)) inline bool look_at(const zodi_core::neighbors::CandidateBlock& blk, std::size_t j,
                                                   const LookConsts& c, Look& out) {
  F4 x, y, z;
  std::memcpy(&x, blk.x + j, sizeof(F4));
  std::memcpy(&y, blk.y + j, sizeof(F4));
  std::memcpy(&z, blk.z + j, sizeof(F4));
  F4 dx = x - c.ax, dy = y - c.ay, dz = z - c.az;
  if constexpr (Scaled) {
    dx *= c.s;
    dy *= c.s;
    dz *= c.s;
  }
  I4 odd = I4{};
  if (c.sc->pbc) {
    // Half a length or more: the other image (a tie either way is within
    // the bound); one and a half or more (or NaN): the rule.
    const Screen& sc = *c.sc;
    auto image = [&odd](F4 d, F4 l, F4 half, F4 three_half) {
      const I4 bits = (I4)d;
      const F4 mag = (F4)(bits & INT32_MAX);
      if constexpr (Wide) odd |= ~(mag < three_half);
      return d - (F4)((I4)(mag >= half) & ((I4)l | (bits & INT32_MIN)));
    };
    dx = image(dx, sc.l[0], sc.half[0], sc.three_half[0]);
    dy = image(dy, sc.l[1], sc.half[1], sc.three_half[1]);
    dz = image(dz, sc.l[2], sc.half[2], sc.three_half[2]);
  }
  out.sq = dz * dz + (dy * dy + dx * dx);
  out.odd = odd;
  // Whole blocks beyond r_max by more than the bound leave at once.
  if (_mm_movemask_ps((__m128)((I4)(out.sq < c.far_sq) | odd)) == 0) return false;
  out.root = (F4)_mm_sqrt_ps((__m128)out.sq);
  return true;
}

// The lanes of `mask` the quick test left, by the pair rule in double
// precision: within one and a half lengths the image is the difference
// less 0 or a length with its sign, exactly as round(d / l) gives it, and
// the bin edges give floor(sqrt(s) / dr) from the squared distance; other
// lanes (or a cell without plain lengths) take the rule itself.
__attribute__((noinline)) void count_lanes_near_edges(const zodi_core::neighbors::CandidateBlock& blk, std::size_t j,
                                                      int mask, const std::array<float, 4>& pa, const PairRule& rule,
                                                      const std::optional<std::array<LaneAxis, 3>>& axes,
                                                      double limit, const BinEdges& edges,
                                                      std::vector<uint64_t>& hist) {
  const std::size_t bins = edges.edge.size() - 1;
  for (; mask != 0; mask &= mask - 1) {
    const std::size_t t = j + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    const float diff[3] = {blk.x[t] - pa[0], blk.y[t] - pa[1], blk.z[t] - pa[2]};
    double d[3];
    bool plain = !rule.pbc || axes.has_value();
    for (int k = 0; k < 3 && plain; ++k) {
      d[k] = static_cast<double>(diff[k]) * rule.s;
      if (!rule.pbc) continue;
      const LaneAxis& e = (*axes)[k];
      const double mag = std::fabs(d[k]);
      plain = mag < e.three_half[0];  // NaN too goes to the rule
      if (mag >= e.half[0]) d[k] -= std::copysign(e.l[0], d[k]);
    }
    if (!plain) {
      rule.count(pa, blk.x[t], blk.y[t], blk.z[t], hist);
      continue;
    }
    const double sq = d[2] * d[2] + (d[1] * d[1] + d[0] * d[0]);
    if (!(sq < limit)) continue;
    const std::size_t b = edges.bin(sq);
    if (b < bins) hist[b] += 2;
  }
}

// Every pair of the query at `pa` with one run of candidates, counted by the
// pair rule: four single-precision lanes first, each counted at once when
// its bound puts it in one bin below r_max; the bin edges or the rule itself
// for any pair that look puts near an edge (or cannot take).
template <bool Scaled, bool Wide>
void count_run_screened(const zodi_core::neighbors::CandidateBlock& blk, const std::array<float, 4>& pa,
                        const PairRule& rule, const Screen& sc, const std::optional<std::array<LaneAxis, 3>>& axes,
                        double limit, const BinEdges& edges, std::vector<uint64_t>& hist, uint64_t* lane_hist) {
  LookConsts c;
  c.ax = F4{} + pa[0];
  c.ay = F4{} + pa[1];
  c.az = F4{} + pa[2];
  c.s = F4{} + static_cast<float>(rule.s);
  // Beyond this, s less its bound is still above the limit (the bound grows
  // slower than s).
  const double band = 4.0 * 1.52587890625e-05 * (limit + sc.lsum * std::sqrt(limit));
  c.far_sq = F4{} + static_cast<float>((limit + band) * (1.0 + 1e-6));
  c.sc = &sc;
  const std::size_t bins = edges.edge.size() - 1;
  float limit_down = static_cast<float>(limit);
  if (static_cast<double>(limit_down) > limit) limit_down = std::nextafter(limit_down, 0.0f);
  // |s - sq| <= err gives |r - root| <= err / root = 2^-16 (root + lsum),
  // so the rule's quotient r / dr lies in root * (1 -+ 2^-20) / dr -+
  // 2^-16 (root + lsum) / dr: widened by 2^-20 (and 2^-18 on the bound),
  // far more than the roundings of the single-precision products and
  // roots and of the rule's double root and division. As lo = root a - b,
  // hi = root c + b with a, b, c rounded outwards.
  const double w = 1.0 / rule.dr, reach = 1.52587890625e-05 * (1.0 + 0x1p-18) * w;
  auto rounded = [](double v, float toward) {
    const float f = static_cast<float>(v);
    return (toward < 0.0f ? static_cast<double>(f) > v : static_cast<double>(f) < v) ? std::nextafter(f, toward) : f;
  };
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const F4 qa = F4{} + rounded(w * (1.0 - 0x1p-20) - reach, -kInf);
  const F4 qc = F4{} + rounded(w * (1.0 + 0x1p-20) + reach, kInf);
  const F4 qb = F4{} + rounded(static_cast<double>(sc.lsum) * reach, kInf);
  // Below near_sq, s plus its bound is still below the limit rounded down,
  // and hi stays under the last bin's end (by more than hi's roundings).
  const double top = static_cast<double>(bins) * (1.0 - 0x1p-18) - static_cast<double>(qb[0]);
  double near = (static_cast<double>(limit_down) - band) * (1.0 - 1e-6);
  near = top > 0.0 ? std::min(near, top / static_cast<double>(qc[0]) * (top / static_cast<double>(qc[0])) *
                                        (1.0 - 0x1p-18))
                   : 0.0;
  const F4 near_sq = F4{} + rounded(near, -kInf);
  // Lanes the loop does not count go to their own spare slot past the bins.
  const I4 spare = I4{0, 1, 2, 3} + static_cast<int32_t>(bins);
  for (std::size_t j = 0; j < blk.n; j += 4) {
    Look lk;
    if (!look_at<Scaled, Wide>(blk, j, c, lk)) continue;
    // Lanes certainly beyond r_max drop out at once.
    int look = _mm_movemask_ps((__m128)((I4)(lk.sq < c.far_sq) | lk.odd));
    if (j + 4 > blk.n) look &= (1 << (blk.n - j)) - 1;
    // A lane below near_sq (so not NaN, and 0 <= g_hi < bins) whose
    // quotient interval [lo, hi] truncates to one bin is counted there at
    // once, without a branch; the others go to the edges or the rule.
    const I4 g_lo = (I4)_mm_cvttps_epi32((__m128)(lk.root * qa - qb));
    const I4 g_hi = (I4)_mm_cvttps_epi32((__m128)(lk.root * qc + qb));
    I4 counted = (I4)(lk.sq < near_sq) & ~lk.odd & (g_lo == g_hi);
    if (j + 4 > blk.n) counted &= I4{0, 1, 2, 3} < static_cast<int32_t>(blk.n - j);
    const int fast = _mm_movemask_ps((__m128)counted);
    int32_t slot[4];
    const I4 where = (g_hi & counted) | (spare & ~counted);
    std::memcpy(slot, &where, sizeof slot);
    lane_hist[slot[0]] += 2;
    lane_hist[slot[1]] += 2;
    lane_hist[slot[2]] += 2;
    lane_hist[slot[3]] += 2;
    if ((look & ~fast) != 0) count_lanes_near_edges(blk, j, look & ~fast, pa, rule, axes, limit, edges, hist);
  }
}

// Every pair of the query at `pa` with one run of candidates, counted by the
// pair rule: two lanes of doubles at a time, with lanes more than one and a
// half cells apart (or a cell the lanes cannot take) left to the scalar rule.
void count_run(const zodi_core::neighbors::CandidateBlock& blk, const std::array<float, 4>& pa, const PairRule& rule,
               const std::optional<std::array<LaneAxis, 3>>& axes, double limit, const BinEdges& edges,
               std::vector<uint64_t>& hist) {
  const bool table = !edges.edge.empty();
  const F4 ax = F4{} + pa[0], ay = F4{} + pa[1], az = F4{} + pa[2];
  const D2 s = D2{} + rule.s, lim = D2{} + limit, width = D2{} + rule.dr;
  const bool lanes = !rule.pbc || axes.has_value();
  auto image = [&](D2 d, const LaneAxis& e, L2& far) {
    const L2 bits = (L2)d;
    const D2 mag = (D2)(bits & INT64_MAX);
    far |= mag >= e.three_half;
    return d - (D2)((mag >= e.half) & ((L2)e.l | (bits & INT64_MIN)));
  };
  for (std::size_t j = 0; j < blk.n; j += 4) {
    const std::size_t n = std::min<std::size_t>(4, blk.n - j);
    if (!lanes) {
      for (std::size_t t = 0; t < n; ++t) rule.count(pa, blk.x[j + t], blk.y[j + t], blk.z[j + t], hist);
      continue;
    }
    F4 x, y, z;
    std::memcpy(&x, blk.x + j, sizeof(F4));
    std::memcpy(&y, blk.y + j, sizeof(F4));
    std::memcpy(&z, blk.z + j, sizeof(F4));
    const F4 fx = x - ax, fy = y - ay, fz = z - az;
    for (std::size_t o = 0; o < n; o += 2) {
      // Widening is exact, so each lane holds the scalar rule's difference.
      D2 dx = widen(fx, o) * s, dy = widen(fy, o) * s, dz = widen(fz, o) * s;
      L2 far = L2{};
      if (rule.pbc) {
        const auto& [ex, ey, ez] = *axes;
        dx = image(dx, ex, far);
        dy = image(dy, ey, far);
        dz = image(dz, ez, far);
      }
      const D2 sq = dz * dz + (dy * dy + dx * dx);
      const L2 in = sq < lim;
      if (((far[0] | in[0]) | (far[1] | in[1])) == 0) continue;
      // r / dr >= 0, so floor is truncation (exact below 2^52).
      const D2 q = table ? D2{} : (D2)_mm_sqrt_pd((__m128d)sq) / width;
      for (std::size_t lane = 0; lane < 2 && o + lane < n; ++lane) {
        const std::size_t t = j + o + lane;
        if (far[lane] != 0) {
          rule.count(pa, blk.x[t], blk.y[t], blk.z[t], hist);
        } else if (in[lane] != 0 && table) {
          const std::size_t b = edges.bin(sq[lane]);
          if (b < hist.size()) hist[b] += 2;
        } else if (in[lane] != 0) {
          const double ql = q[lane];
          const std::size_t b = ql < 4503599627370496.0 ? static_cast<std::size_t>(static_cast<int64_t>(ql))
                                                        : num::saturating_cast<std::size_t>(std::floor(ql));
          if (b < hist.size()) hist[b] += 2;
        }
      }
    }
  }
}

}  // namespace

ZStatus StructureFactorPlan::init(const System& system, const Device& device) {
  if (bins == 0 || q_bins == 0)
    return zodi_core::Err(ZodiError::InvalidSelection("structure factor requires bins and q_bins > 0"));
  if (bins > kMaxBins || q_bins > kMaxBins)
    return zodi_core::Err(ZodiError::Parse("structure factor of " + std::to_string(std::max(bins, q_bins)) +
                                           " bins is too large"));
  VORN_TRY(geometry::utils::check_indices(selection.span(), system.n_atoms()));
  pair_hist.assign(bins, 0);
  lane_hist_.assign(bins + 4, 0);
  n_frames = 0;
  volume_sum = 0.0;
  present_.reset();
  gpu.reset();
  if (const auto* ctx = device.cuda_context()) {
    auto sel = VORN_TRY(ctx->selection(selection.span(), std::nullopt));
    auto counts = VORN_TRY(ctx->alloc_counts(bins));
    VORN_TRY(ctx->reset_counts(counts));
    gpu = StructureFactorGpuState{*ctx, std::move(sel), std::move(counts)};
  }
  return {};
}

ZStatus StructureFactorPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  const double s = length_scale;
  const auto sel = selection.span();
  if (gpu) {
    std::vector<float> box_l;
    if (pbc) {
      for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        const auto l = VORN_TRY(scaled_lengths(chunk, f, s));
        for (const double x : l) box_l.push_back(static_cast<float>(x));
        volume_sum += l[2] * (l[0] * l[1]);
      }
    }
    n_frames += chunk.n_frames;
    if (chunk.n_frames == 0) return {};
    for (std::size_t f = 0; f < chunk.n_frames; ++f) present_.add_frame(chunk.frame_coords(f), sel, sel, true);
    std::vector<std::array<float, 4>> scaled(chunk.coords.size());
    const float sf = static_cast<float>(s);
    for (std::size_t k = 0; k < scaled.size(); ++k)
      scaled[k] = {chunk.coords[k][0] * sf, chunk.coords[k][1] * sf, chunk.coords[k][2] * sf, chunk.coords[k][3]};
    const auto coords = zodi_gpu::cuda::convert_coords(scaled);
    std::optional<std::span<const float>> lengths;
    if (pbc) lengths = std::span<const float>(box_l);
    return gpu->context.rdf_accum(coords, chunk.n_atoms, chunk.n_frames, static_cast<float>(r_max), gpu->selection,
                                  gpu->selection, bins, pbc, lengths, true, gpu->counts);
  }
  PairRule rule{s, pbc, {}, r_max, r_max / static_cast<double>(bins)};
  // No distance (r >= 0) is below an r_max that is not > 0.
  const bool counting = r_max > 0.0;
  const double limit = counting ? squared_limit(r_max) : 0.0;
  if (counting && (edges_bins_ != bins || !(edges_r_max_ == r_max))) {
    BinEdges::build(bins, rule.dr, bin_edges_);
    edges_bins_ = bins;
    edges_r_max_ = r_max;
  }
  const BinEdges edges{bin_edges_, static_cast<float>(1.0 / rule.dr)};
  // The search's cutoff in trajectory units, for a plain positive scale.
  const double cutoff = finite_positive(s) ? r_max / s : 0.0;
  if (lane_hist_.size() != bins + 4) lane_hist_.assign(bins + 4, 0);
  // The vector loop's counts join the histogram when the chunk ends, on
  // every way out.
  struct FoldLanes {
    std::vector<uint64_t>& from;
    std::vector<uint64_t>& into;
    ~FoldLanes() {
      for (std::size_t j = 0; j < into.size() && j < from.size(); ++j) into[j] += from[j];
      std::fill(from.begin(), from.end(), 0);
    }
  } fold{lane_hist_, pair_hist};
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto cell = chunk.frame_cell(f);
    if (pbc) {
      rule.l = VORN_TRY(scaled_lengths(chunk, f, s));
      volume_sum += rule.l[2] * (rule.l[0] * rule.l[1]);
    }
    ++n_frames;
    present_.add_frame(chunk.frame_coords(f), sel, sel, true);
    if (!counting) continue;
    std::optional<std::array<LaneAxis, 3>> axes;
    if (pbc) {
      axes.emplace();
      for (std::size_t k = 0; k < 3; ++k) {
        const double l = rule.l[k];
        if (!(l > 1e-290 && l < 1e290)) {
          axes.reset();
          break;
        }
        (*axes)[k] = LaneAxis{D2{} + l, D2{} + least_quotient(l, 0.5), D2{} + least_quotient(l, 1.5)};
      }
    }
    // The single-precision look takes plain lengths, scale and limit.
    Screen screen;
    bool screened = !bin_edges_.empty() && s > 1e-12 && s < 1e12 && limit < 1e30;
    if (pbc) {
      screen.pbc = true;
      for (std::size_t k = 0; k < 3; ++k) {
        const double l = rule.l[k];
        screened = screened && l > 1e-6 && l < 1e12;
        screen.l[k] = F4{} + static_cast<float>(l);
        screen.half[k] = F4{} + static_cast<float>(0.5 * l);
        screen.three_half[k] = F4{} + static_cast<float>(1.5 * l);
        screen.lsum += static_cast<float>(l);
      }
    }
    const auto pos = chunk.frame_coords(f);
    // Whether a difference may reach one and a half lengths: not when the
    // selection spans less on every axis (|fl(b - a) s| <= fl(fl(max - min)
    // s), rounding being monotone).
    bool wide = pbc;
    if (screened && pbc) {
      std::array<float, 3> lo, hi;
      lo.fill(std::numeric_limits<float>::infinity());
      hi.fill(-std::numeric_limits<float>::infinity());
      for (const uint32_t i : sel)
        for (int k = 0; k < 3; ++k) {
          if (pos[i][k] < lo[k]) lo[k] = pos[i][k];
          if (pos[i][k] > hi[k]) hi[k] = pos[i][k];
        }
      wide = false;
      for (int k = 0; k < 3; ++k) {
        float span = hi[k] - lo[k];
        if (s != 1.0) span *= static_cast<float>(s);
        wide = wide || !(span < screen.three_half[k][0]);
      }
    }
    search.prepare(pos, sel, sel, pbc ? cell : zodi_core::CellBox::None(),
                   zodi_core::neighbors::PairQuery{cutoff, true});
    search.for_each([&](std::size_t k, std::span<const zodi_core::neighbors::CandidateBlock> runs) {
      if (screened)
        for (const auto& run : runs) {
          const auto& pa = pos[sel[k]];
          uint64_t* lanes = lane_hist_.data();
          if (s == 1.0 && !wide)
            count_run_screened<false, false>(run, pa, rule, screen, axes, limit, edges, pair_hist, lanes);
          else if (s == 1.0)
            count_run_screened<false, true>(run, pa, rule, screen, axes, limit, edges, pair_hist, lanes);
          else if (!wide)
            count_run_screened<true, false>(run, pa, rule, screen, axes, limit, edges, pair_hist, lanes);
          else
            count_run_screened<true, true>(run, pa, rule, screen, axes, limit, edges, pair_hist, lanes);
        }
      else
        for (const auto& run : runs) count_run(run, pos[sel[k]], rule, axes, limit, edges, pair_hist);
    });
  }
  return {};
}

ZResult<PlanOutput> StructureFactorPlan::finalize() {
  if (gpu) pair_hist = VORN_TRY(gpu->context.read_counts(gpu->counts));
  pair_hist.resize(bins, 0);
  const double frames = static_cast<double>(std::max<uint64_t>(n_frames, 1));
  const double n = static_cast<double>(selection.size());
  double volume = 1.0;
  if (pbc) {
    if (volume_sum == 0.0) return zodi_core::Err(ZodiError::Mismatch("structure factor requires box volume"));
    volume = volume_sum / frames;
  }
  // The atoms present in each frame (an atom not finite is in no pair): their
  // mean count gives the density, and n_pairs n F their pairs, sum of n_f^2.
  double n_density = n, n_pairs = n;
  if (present_.absent) {
    n_density = present_.second / frames;
    n_pairs = present_.second > 0.0 ? present_.products / present_.second : 0.0;
  }
  const double rho = volume > 0.0 ? n_density / volume : 0.0;
  const double dr = r_max / static_cast<double>(bins);
  executor::StructureFactorOutput out;
  out.r.resize(bins);
  out.g_r.resize(bins);
  std::vector<double> rj(bins);
  for (std::size_t j = 0; j < bins; ++j) {
    const double lo = static_cast<double>(j) * dr, hi = static_cast<double>(j + 1) * dr;
    rj[j] = (static_cast<double>(j) + 0.5) * dr;
    const double shell = kFourPi / 3.0 * (hi * hi * hi - lo * lo * lo);
    const double norm = shell > 0.0 ? rho * shell * n_pairs : 1.0;
    out.r[j] = static_cast<float>(rj[j]);
    out.g_r[j] = static_cast<float>(static_cast<double>(pair_hist[j]) / (norm * frames));
  }
  const double dq = q_bins >= 2 ? q_max / static_cast<double>(q_bins - 1) : 0.0;
  out.q.resize(q_bins);
  out.s_q.resize(q_bins);
  for (std::size_t k = 0; k < q_bins; ++k) {
    const double q = static_cast<double>(k) * dq;
    double sum = 0.0;
    for (std::size_t j = 0; j < bins; ++j) {
      const double g1 = static_cast<double>(out.g_r[j]) - 1.0;
      const double w = q != 0.0 ? std::sin(q * rj[j]) / (q * rj[j]) : 1.0;
      sum += w * g1 * rj[j] * rj[j] * dr;
    }
    out.q[k] = static_cast<float>(q);
    out.s_q[k] = static_cast<float>(1.0 + (kFourPi * rho) * sum);
  }
  return PlanOutput(std::move(out));
}

}  // namespace zodi_engine::plans::analysis::structure_factor
