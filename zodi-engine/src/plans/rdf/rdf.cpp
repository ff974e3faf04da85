#include "zodi-engine/src/plans/rdf/rdf.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::rdf {

using zodi_core::ZodiError;
using zodi_engine::plans::geometry::utils::check_indices;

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

// The bin of a distance below r_max: r / dr truncated (0 for a negative or
// NaN quotient, saturated beyond the 64-bit range).
inline uint64_t bin_of(float r, float dr) {
  const float q = r / dr;
  if (!(q > 0.0f)) return 0;
  if (q >= 18446744073709551616.0f) return UINT64_MAX;
  return static_cast<uint64_t>(q);
}

// Minimum image of one component in single precision; a length of 0 gives
// NaN, so such a pair is never counted.
inline float wrap(float d, float l) { return d - std::round(d / l) * l; }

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

constexpr std::size_t kLanes = 8;
typedef float V4 __attribute__((vector_size(16)));

// Every counted pair of one frame into `counts`. The second selection is
// gathered into contiguous columns (padded to whole blocks with atoms at
// infinity, which never count) so the squared distances of one atom of the
// first selection to all of them form one straight loop. With one shared
// list, atom a sits at the same place k in both and its self pair is
// masked out.
template <bool Periodic>
void count_frame(const Histogram& h, std::span<const std::array<float, 4>> pos, const std::array<float, 3>& l,
                 float limit, std::vector<uint64_t>& counts, PairScratch& sc) {
  const std::size_t nb = h.b.size();
  const std::size_t padded = (nb + kLanes - 1) / kLanes * kLanes;
  const float far = std::numeric_limits<float>::infinity();
  sc.x.resize(padded);
  sc.y.resize(padded);
  sc.z.resize(padded);
  sc.s.resize(padded);
  for (std::size_t j = 0; j < padded; ++j) {
    const bool real = j < nb;
    sc.x[j] = real ? pos[h.b[j]][0] : far;
    sc.y[j] = real ? pos[h.b[j]][1] : far;
    sc.z[j] = real ? pos[h.b[j]][2] : far;
  }
  const float* xs = sc.x.data();
  const float* ys = sc.y.data();
  const float* zs = sc.z.data();
  float* ss = sc.s.data();
  const std::size_t bins = counts.size();
  for (std::size_t k = 0; k < h.a.size(); ++k) {
    const auto& pa = pos[h.a[k]];
    const float ax = pa[0], ay = pa[1], az = pa[2];
    if constexpr (Periodic) {
      for (std::size_t j = 0; j < nb; ++j) {
        const float dx = wrap(xs[j] - ax, l[0]), dy = wrap(ys[j] - ay, l[1]), dz = wrap(zs[j] - az, l[2]);
        ss[j] = dx * dx + dy * dy + dz * dz;
      }
    } else {
      // Four lanes at a time; each lane rounds exactly as the scalar form.
      for (std::size_t j = 0; j < padded; j += 4) {
        V4 x, y, z;
        std::memcpy(&x, xs + j, sizeof(V4));
        std::memcpy(&y, ys + j, sizeof(V4));
        std::memcpy(&z, zs + j, sizeof(V4));
        const V4 dx = x - ax, dy = y - ay, dz = z - az;
        const V4 sq = dx * dx + dy * dy + dz * dz;
        std::memcpy(ss + j, &sq, sizeof(V4));
      }
    }
    if (h.same) ss[k] = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t j = 0; j < nb; ++j) {
      if (!(ss[j] < limit)) continue;
      const uint64_t bin = bin_of(std::sqrt(ss[j]), h.dr);
      if (bin < bins) ++counts[bin];
    }
  }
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
    if (counting && h.pbc) count_frame<true>(h, chunk.frame_coords(f), l, limit, counts, sc);
    if (counting && !h.pbc) count_frame<false>(h, chunk.frame_coords(f), l, limit, counts, sc);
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
  return start_run(sel_a, sel_b, bins, counts, gpu, system, device);
}

ZStatus RdfPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  const Histogram h = histogram_of(sel_a, sel_b, bins, r_max, pbc, kRdfBoxError);
  if (gpu && device.is_cuda()) return gpu_chunk(h, *gpu, bins, chunk, &volume_sum, &n_frames);
  counts.resize(bins, 0);
  return cpu_chunk(h, chunk, counts, scratch_, &volume_sum, &n_frames);
}

ZResult<PlanOutput> RdfPlan::finalize() {
  VORN_TRY(read_back(gpu, counts));
  counts.resize(bins, 0);
  const double frames = static_cast<double>(n_frames > 0 ? n_frames : 1);
  double volume = 1.0;
  if (pbc && volume_sum != 0.0) volume = volume_sum / frames;  // a NaN sum is not 0
  const double rho = volume > 0.0 ? static_cast<double>(sel_b.size()) / volume : 0.0;
  const double norm = static_cast<double>(sel_a.size()) * frames * rho;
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
  return cpu_chunk(h, chunk, counts, scratch_, nullptr, nullptr);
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
