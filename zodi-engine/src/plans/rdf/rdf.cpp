#include "zodi-engine/src/plans/rdf/rdf.hpp"

#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::rdf {

using zodi_core::CellBox;
using zodi_core::ZodiError;
using zodi_engine::plans::geometry::utils::check_indices;
namespace neighbors = zodi_core::neighbors;

namespace {

constexpr const char* kRdfBoxError = "RDF requires orthorhombic box for PBC";
constexpr const char* kPairDistBoxError = "pairdist requires orthorhombic box for PBC";

// What one histogram plan shares with the counting loops.
struct Histogram {
  std::span<const uint32_t> a;
  std::span<const uint32_t> b;
  bool same = false;
  float r_max = 0.0f;
  float dr = 0.0f;
  bool pbc = false;
  const char* box_error = kRdfBoxError;
};

// The bin of a distance below r_max from its quotient r / dr: truncated
// (0 for a negative or NaN quotient, saturated beyond the 64-bit range).
inline uint64_t bin_of_quotient(float q) {
  if (!(q > 0.0f)) return 0;
  if (q >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<uint64_t>(q);
}

// The orthorhombic lengths of frame f, or the plan's mismatch error.
ZResult<std::array<float, 3>> frame_lengths(const FrameChunk& chunk, std::size_t f, const char* box_error) {
  const auto cell = chunk.frame_box(f);
  if (!cell.is_orthorhombic()) return vorn_support::Err(ZodiError::Mismatch(box_error));
  return cell.lengths();
}

// The smallest t with sqrt(t) >= r_max (r_max > 0): since the rounded
// square root is monotone, sqrt(s) < r_max exactly when s < t, so squared
// distances can be screened before any root is taken.
float squared_limit(float r_max) {
  float t = r_max * r_max;
  while (t > 0.0f && std::sqrt(std::nextafter(t, 0.0f)) >= r_max) t = std::nextafter(t, 0.0f);
  while (std::sqrt(t) < r_max) t = std::nextafter(t, std::numeric_limits<float>::infinity());
  return t;
}

// Four single-precision lanes; each lane rounds exactly as the scalar form
// d = b - a, d - round(d / l) l, s = dx dx + dy dy + dz dz, sqrt(s) / dr.
constexpr std::size_t kLanes = 4;
typedef float V4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));
static_assert(kLanes <= neighbors::PairSearch::kPad);

// std::round of every lane (halves away from zero; NaN and infinities kept).
// Below 2^23 the nearest integer with ties to even comes from adding and
// removing 2^23; a tie that went down to the even neighbour is moved up.
inline V4 round_away(V4 q) {
  const I4 bits = (I4)q;
  const I4 sign = bits & INT32_MIN;
  const I4 abs_bits = bits & INT32_MAX;
  const V4 a = (V4)abs_bits;
  const V4 big = V4{} + 8388608.0f;
  V4 t = (a + big) - big;
  const I4 tie = (a - t) == 0.5f;
  t = t + (V4)((I4)(V4{} + 1.0f) & tie);
  const I4 small = a < big;
  return (V4)(((small & (I4)t) | (~small & abs_bits)) | sign);
}

// d - round(d / l) l per lane; a length of 0 gives NaN, so such a pair is
// never counted.
inline V4 wrap(V4 d, V4 l) { return d - round_away(d / l) * l; }

// One axis of a frame's cell for the lane wrap: its length and the least
// |d| whose quotient |d| / l reaches 0.5 and 1.5. Below the first the
// quotient rounds to 0, below the second to 1 (division is monotone), so
// the wrap of such a d is d, or d less l with the sign of d, without a
// division.
struct LaneAxis {
  V4 l, half, three_half;
};

// The least non-negative d with d / l >= target, for a plain l > 0.
float least_quotient(float l, float target) {
  float d = target * l;
  while (d > 0.0f && std::nextafter(d, 0.0f) / l >= target) d = std::nextafter(d, 0.0f);
  while (d / l < target) d = std::nextafter(d, std::numeric_limits<float>::infinity());
  return d;
}

// The three axes of a frame's cell when every length is a plain positive
// number (otherwise every lane takes the division).
std::optional<std::array<LaneAxis, 3>> lane_axes(const std::array<float, 3>& l) {
  std::array<LaneAxis, 3> out;
  for (std::size_t k = 0; k < 3; ++k) {
    if (!(l[k] > 1e-30f && l[k] < 1e30f)) return std::nullopt;
    out[k] = LaneAxis{V4{} + l[k], V4{} + least_quotient(l[k], 0.5f), V4{} + least_quotient(l[k], 1.5f)};
  }
  return out;
}

// The counted pairs of one atom of the first selection, at `pa`, with a
// run of candidates from the second: each adds `add` to its bin. Lanes
// past the run's end are read but not counted. The bin
// of a lane is r / dr truncated as bin_of_quotient gives it (in 32 bits
// below 2^30). With `axes` (a periodic frame of plain lengths), lanes within
// one and a half cell lengths wrap without dividing.
template <bool Periodic>
void count_block(const neighbors::CandidateBlock& blk, const std::array<float, 4>& pa, const std::array<float, 3>& l,
                 const std::optional<std::array<LaneAxis, 3>>& axes, float limit, float dr, uint64_t add,
                 std::vector<uint64_t>& counts) {
  const V4 ax = V4{} + pa[0], ay = V4{} + pa[1], az = V4{} + pa[2];
  const V4 lx = V4{} + l[0], ly = V4{} + l[1], lz = V4{} + l[2];
  const V4 lim = V4{} + limit, width = V4{} + dr;
  const std::size_t bins = counts.size();
  const std::size_t n = blk.n;
  uint64_t* c = counts.data();
  for (std::size_t j = 0; j < n; j += kLanes) {
    V4 x, y, z;
    std::memcpy(&x, blk.x + j, sizeof(V4));
    std::memcpy(&y, blk.y + j, sizeof(V4));
    std::memcpy(&z, blk.z + j, sizeof(V4));
    V4 dx = x - ax, dy = y - ay, dz = z - az;
    if constexpr (Periodic) {
      bool near = false;
      I4 sx{}, sy{}, sz{};
      if (axes) {
        const I4 bx = (I4)dx, by = (I4)dy, bz = (I4)dz;
        const V4 ux = (V4)(bx & INT32_MAX), uy = (V4)(by & INT32_MAX), uz = (V4)(bz & INT32_MAX);
        const auto& [ex, ey, ez] = *axes;
        near = _mm_movemask_ps((__m128)((ux >= ex.three_half) | (uy >= ey.three_half) | (uz >= ez.three_half))) == 0;
        sx = (ux >= ex.half) & ((I4)ex.l | (bx & INT32_MIN));
        sy = (uy >= ey.half) & ((I4)ey.l | (by & INT32_MIN));
        sz = (uz >= ez.half) & ((I4)ez.l | (bz & INT32_MIN));
      }
      if (near) {
        // round(d / l) is 0 or +-1 in every lane: d less 0 or +-l.
        dx = dx - (V4)sx;
        dy = dy - (V4)sy;
        dz = dz - (V4)sz;
      } else {
        dx = wrap(dx, lx);
        dy = wrap(dy, ly);
        dz = wrap(dz, lz);
      }
    }
    const V4 sq = dx * dx + dy * dy + dz * dz;
    int mask = _mm_movemask_ps((__m128)(sq < lim));
    if (j + kLanes > n) mask &= (1 << (n - j)) - 1;  // lanes past the run
    if (mask == 0) continue;
    const V4 q = (V4)_mm_sqrt_ps((__m128)sq) / width;
    const I4 bin = (I4)_mm_cvttps_epi32((__m128)q);
    for (; mask != 0; mask &= mask - 1) {
      const int lane = __builtin_ctz(static_cast<unsigned>(mask));
      const uint64_t b = q[lane] < 1073741824.0f ? static_cast<uint64_t>(bin[lane]) : bin_of_quotient(q[lane]);
      if (b < bins) c[b] += add;
    }
  }
}

// Every counted pair of one frame into `counts`. With one shared list each
// unordered pair is measured once and counts for both of its orders (the
// two differences are exact negatives, so their distances are equal).
template <bool Periodic>
void count_frame(const Histogram& h, std::span<const std::array<float, 4>> pos, const CellBox& cell,
                 const std::array<float, 3>& l, float limit, std::vector<uint64_t>& counts, PairScratch& sc) {
  auto& search = sc.search;
  search.prepare(pos, h.a, h.b, Periodic ? cell : CellBox::None(),
                 neighbors::PairQuery{static_cast<double>(h.r_max), h.same});
  const uint64_t add = h.same ? 2 : 1;
  const auto axes = Periodic ? lane_axes(l) : std::nullopt;
  search.for_each([&](std::size_t k, std::span<const neighbors::CandidateBlock> runs) {
    for (const auto& run : runs) count_block<Periodic>(run, pos[h.a[k]], l, axes, limit, h.dr, add, counts);
  });
}

// CPU path of one chunk; `volume_sum` (RdfPlan only) gathers the cell volumes.
ZStatus cpu_chunk(const Histogram& h, const FrameChunk& chunk, std::vector<uint64_t>& counts, PairScratch& sc,
                  double* volume_sum, uint64_t* n_frames) {
  VORN_TRY(check_indices(h.a, chunk.n_atoms));
  VORN_TRY(check_indices(h.b, chunk.n_atoms));
  // No bins, or no distance (r >= 0) below r_max: only the cells matter.
  const bool counting = !counts.empty() && h.r_max > 0.0f;
  const float limit = counting ? squared_limit(h.r_max) : 0.0f;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    std::array<float, 3> l{0.0f, 0.0f, 0.0f};
    if (h.pbc) {
      l = VORN_TRY(frame_lengths(chunk, f, h.box_error));
      if (volume_sum != nullptr)
        *volume_sum += static_cast<double>(l[0]) * static_cast<double>(l[1]) * static_cast<double>(l[2]);
    }
    if (counting && h.pbc) count_frame<true>(h, chunk.frame_coords(f), chunk.frame_box(f), l, limit, counts, sc);
    if (counting && !h.pbc) count_frame<false>(h, chunk.frame_coords(f), CellBox::None(), l, limit, counts, sc);
    if (n_frames != nullptr) ++*n_frames;
  }
  return {};
}

// GPU path of one chunk: cells tested (and volumes gathered) first, then one
// accumulation into the device counters, which stay on the device.
ZStatus gpu_chunk(const Histogram& h, RdfGpuState& gpu, std::size_t bins, const FrameChunk& chunk,
                  double* volume_sum, uint64_t* n_frames) {
  std::vector<float> box_l;
  if (h.pbc) {
    box_l.reserve(3 * chunk.n_frames);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
      const auto l = VORN_TRY(frame_lengths(chunk, f, h.box_error));
      box_l.insert(box_l.end(), l.begin(), l.end());
      if (volume_sum != nullptr)
        *volume_sum += static_cast<double>(l[0]) * static_cast<double>(l[1]) * static_cast<double>(l[2]);
    }
  }
  if (n_frames != nullptr) *n_frames += chunk.n_frames;
  const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
  std::optional<std::span<const float>> lengths;
  if (h.pbc) lengths = std::span<const float>(box_l);
  return gpu.context.rdf_accum(coords, chunk.n_atoms, chunk.n_frames, h.r_max, gpu.sel_a, gpu.sel_b, bins, h.pbc,
                               lengths, gpu.same_sel, gpu.counts);
}

// The device state of a run: selections, zeroed counters, a context clone.
ZResult<RdfGpuState> make_gpu_state(const zodi_gpu::cuda::GpuContext& ctx, const Selection& a, const Selection& b,
                                    std::size_t bins) {
  auto da = VORN_TRY(ctx.selection(a.span(), std::nullopt));
  auto db = VORN_TRY(ctx.selection(b.span(), std::nullopt));
  auto counts = VORN_TRY(ctx.alloc_counts(bins));
  RdfGpuState st{ctx, std::move(da), std::move(db), std::move(counts), a.shares_indices_with(b)};
  VORN_TRY(ctx.reset_counts(st.counts));
  return st;
}

// Start of a run, shared by both plans.
ZStatus start_run(const Selection& a, const Selection& b, std::size_t bins, std::vector<uint64_t>& counts,
                  std::optional<RdfGpuState>& gpu, const System& system, const Device& device) {
  counts.assign(bins, 0);
  gpu.reset();
  VORN_TRY(check_indices(a.span(), system.n_atoms()));
  VORN_TRY(check_indices(b.span(), system.n_atoms()));
  if (const auto* ctx = device.cuda_context()) gpu = VORN_TRY(make_gpu_state(*ctx, a, b, bins));
  return {};
}

// The device counters replace the host ones.
ZStatus read_back(std::optional<RdfGpuState>& gpu, std::vector<uint64_t>& counts) {
  if (!gpu) return {};
  counts = VORN_TRY(gpu->context.read_counts(gpu->counts));
  return {};
}

Histogram histogram_of(const Selection& a, const Selection& b, std::size_t bins, float r_max, bool pbc,
                       const char* box_error) {
  return Histogram{a.span(), b.span(), a.shares_indices_with(b), r_max, bin_width(r_max, bins), pbc, box_error};
}

}  // namespace

float bin_width(float r_max, std::size_t bins) { return r_max / static_cast<float>(bins); }

float bin_centre(std::size_t j, float dr) { return static_cast<float>(j) * dr + 0.5f * dr; }

// ---- RdfPlan -------------------------------------------------------------------

RdfPlan::RdfPlan(Selection a, Selection b, std::size_t n_bins, float rmax, bool periodic)
    : sel_a(std::move(a)), sel_b(std::move(b)), bins(n_bins), r_max(rmax), pbc(periodic), counts(n_bins, 0) {}

ZStatus RdfPlan::init(const System& system, const Device& device) {
  n_frames = 0;
  volume_sum = 0.0;
  present.reset();
  return start_run(sel_a, sel_b, bins, counts, gpu, system, device);
}

ZStatus RdfPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  const Histogram h = histogram_of(sel_a, sel_b, bins, r_max, pbc, kRdfBoxError);
  if (gpu && device.is_cuda()) {
    VORN_TRY(gpu_chunk(h, *gpu, bins, chunk, &volume_sum, &n_frames));
  } else {
    counts.resize(bins, 0);
    VORN_TRY(cpu_chunk(h, chunk, counts, scratch, &volume_sum, &n_frames));
  }
  // The pairs of the atoms present in each frame. Each path has refused an
  // index beyond the chunk with its own message; the device skips that when
  // it has nothing to count.
  VORN_TRY(check_indices(h.a, chunk.n_atoms));
  VORN_TRY(check_indices(h.b, chunk.n_atoms));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) present.add_frame(chunk.frame_coords(f), h.a, h.b, h.same);
  return {};
}

ZResult<PlanOutput> RdfPlan::finalize() {
  VORN_TRY(read_back(gpu, counts));
  counts.resize(bins, 0);
  const double frames = static_cast<double>(n_frames > 0 ? n_frames : 1);
  double volume = 1.0;
  if (pbc && volume_sum != 0.0) volume = volume_sum / frames;  // a NaN sum is not 0
  const double rho = volume > 0.0 ? static_cast<double>(sel_b.size()) / volume : 0.0;
  // Pairs of the atoms present in each frame: the selection sizes times the
  // frames while none was absent.
  const double norm = !present.absent ? static_cast<double>(sel_a.size()) * frames * rho
                      : volume > 0.0  ? present.products / volume
                                      : 0.0;
  const float dr = bin_width(r_max, bins);
  executor::RdfOutput out;
  out.r.resize(bins);
  out.g.resize(bins);
  for (std::size_t j = 0; j < bins; ++j) {
    const float lo = static_cast<float>(j) * dr;
    const float hi = static_cast<float>(j + 1) * dr;
    const float shell = (hi * hi * hi - lo * lo * lo) * 4.1887903f;
    const double denom = shell > 0.0f ? static_cast<double>(shell) * norm : 0.0;
    out.r[j] = lo + 0.5f * dr;
    out.g[j] = denom > 0.0 ? static_cast<float>(static_cast<double>(counts[j]) / denom) : 0.0f;
  }
  out.counts = std::exchange(counts, {});
  return PlanOutput(std::move(out));
}

// ---- PairDistPlan ----------------------------------------------------------------

PairDistPlan::PairDistPlan(Selection a, Selection b, std::size_t n_bins, float rmax, bool periodic)
    : sel_a(std::move(a)), sel_b(std::move(b)), bins(n_bins), r_max(rmax), pbc(periodic), counts(n_bins, 0) {}

ZStatus PairDistPlan::init(const System& system, const Device& device) {
  return start_run(sel_a, sel_b, bins, counts, gpu, system, device);
}

ZStatus PairDistPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  const Histogram h = histogram_of(sel_a, sel_b, bins, r_max, pbc, kPairDistBoxError);
  if (gpu && device.is_cuda()) return gpu_chunk(h, *gpu, bins, chunk, nullptr, nullptr);
  counts.resize(bins, 0);
  return cpu_chunk(h, chunk, counts, scratch, nullptr, nullptr);
}

ZResult<PlanOutput> PairDistPlan::finalize() {
  VORN_TRY(read_back(gpu, counts));
  counts.resize(bins, 0);
  const float dr = bin_width(r_max, bins);
  PlanOutput::Histogram out;
  out.centers.resize(bins);
  for (std::size_t j = 0; j < bins; ++j) out.centers[j] = bin_centre(j, dr);
  out.counts = std::exchange(counts, {});
  return PlanOutput(std::move(out));
}

}  // namespace zodi_engine::plans::rdf
