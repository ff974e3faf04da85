/*
 * Computes one size per chain and frame (the distance between a chain's first and last atom, the
 * sum of its bond lengths, or its unweighted radius of gyration) and appends them to `results` in
 * frame order, `n_chains` values per frame, which finalize reshapes into a frames-by-chains
 * matrix. `init` must run first: it builds the chains from the selection and, when the device has
 * a CUDA context, uploads their offsets and indices so that chunks on CUDA go to the GPU. On the
 * CPU, `preferred_selection` asks for a reduced chunk, which `process_chunk_selected` reads by
 * local position; `process_chunk` reads whole frames by global atom index. `ContourKind` and
 * `ChainRgKind` supply the CPU measure, the GPU call and the error name to `ChainMeasurePlan`,
 * which is instantiated here for both.
 */
#include "zodi-engine/src/plans/polymer/size.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::polymer {

using zodi_core::ZodiError;
using zodi_core::frame::Vec4f;

namespace {

// Mismatch when a chunk holds fewer atoms than the positions read need.
ZStatus check_extent(std::size_t needed, std::size_t n_atoms) {
  // `needed` is one past the largest index read, so 0 always passes. With needed 10 and 8 atoms,
  // the error names index 9.
  if (needed <= n_atoms) return {};
  return vorn_support::Err(ZodiError::Mismatch("selection index " + std::to_string(needed - 1) +
                                               " out of bounds for trajectory with " + std::to_string(n_atoms) +
                                               " atoms"));
}

// Returns one past the largest index in any chain, or 0 when there are no indices.
std::size_t extent_of(const std::vector<std::vector<std::size_t>>& chains) {
  std::size_t end = 0;
  for (const auto& c : chains)
    for (const std::size_t i : c) end = std::max(end, i + 1);
  return end;
}

// Each bond length is taken in float and summed in double. A chain of 0 or 1 atoms gives 0. Atoms
// at (0,0,0), (3,4,0) and (3,4,1) give 5 + 1 = 6.
float contour_of(const Vec4f* base, const std::vector<std::size_t>& chain) {
  double sum = 0.0;
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    const Vec4f& a = base[chain[i]];
    const Vec4f& b = base[chain[i + 1]];
    const float dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
    sum += static_cast<double>(std::sqrt(dx * dx + dy * dy + dz * dz));
  }
  return static_cast<float>(sum);
}

// Takes the centroid in double, then the root of the mean squared distance from it. Two atoms at x
// = 0 and x = 2 have centroid 1 and s = 2, so the result is sqrt(2/2) = 1.
float rg_of(const Vec4f* base, const std::vector<std::size_t>& chain) {
  const std::size_t n = chain.size();
  if (n == 0) return 0.0f;
  const double inv = 1.0 / static_cast<double>(n);
  double c[3] = {0.0, 0.0, 0.0};
  for (const std::size_t i : chain)
    for (int k = 0; k < 3; ++k) c[k] += static_cast<double>(base[i][k]);
  for (double& v : c) v *= inv;
  double s = 0.0;
  for (const std::size_t i : chain) {
    const double dx = base[i][0] - c[0], dy = base[i][1] - c[1], dz = base[i][2] - c[2];
    s += dx * dx + dy * dy + dz * dz;
  }
  return static_cast<float>(std::sqrt(std::max(s * inv, 0.0)));
}

}  // namespace

// A `Kind` gives `name` for the mapping error in init, `measure` for the CPU loop and `gpu` for
// the device call.
struct ContourKind {
  static constexpr const char* name = "contour_length";
  static float measure(const Vec4f* base, const std::vector<std::size_t>& chain) { return contour_of(base, chain); }
  static ZResult<std::vector<float>> gpu(const zodi_gpu::cuda::GpuContext& ctx, std::span<const zodi_gpu::cuda::Float4> c,
                                         std::size_t n_atoms, std::size_t n_frames,
                                         const zodi_gpu::cuda::GpuPolymer& p) {
    return ctx.polymer_contour_length(c, n_atoms, n_frames, p);
  }
};

struct ChainRgKind {
  static constexpr const char* name = "chain_rg";
  static float measure(const Vec4f* base, const std::vector<std::size_t>& chain) { return rg_of(base, chain); }
  static ZResult<std::vector<float>> gpu(const zodi_gpu::cuda::GpuContext& ctx, std::span<const zodi_gpu::cuda::Float4> c,
                                         std::size_t n_atoms, std::size_t n_frames,
                                         const zodi_gpu::cuda::GpuPolymer& p) {
    return ctx.polymer_chain_rg(c, n_atoms, n_frames, p);
  }
};

namespace end_to_end {

// On CUDA, `end_pairs` hold global indices. On the CPU, `read_list` lists each chain's first and
// last atom, and `end_pairs` point to their positions 2c and 2c+1 in the reduced chunk. For
// example, chains 5..9 and 10..14 give a read list of 5, 9, 10, 14 and pairs (0,1) and (2,3).
ZStatus EndToEndPlan::init(const System& system, const Device& device) {
  results.clear();
  end_pairs.clear();
  read_list.clear();
  auto built = VORN_TRY(common::PolymerChains::from_selection(system, selection));
  n_chains = built.chains.size();
  reads_selected_atoms = !device.is_cuda();
  for (std::size_t c = 0; c < built.chains.size(); ++c) {
    const auto& ch = built.chains[c];
    if (device.is_cuda()) {
      end_pairs.emplace_back(ch.front(), ch.back());
    } else {
      read_list.push_back(static_cast<uint32_t>(ch.front()));
      read_list.push_back(static_cast<uint32_t>(ch.back()));
      end_pairs.emplace_back(2 * c, 2 * c + 1);
    }
  }
  chains = std::move(built);
  // Clearing `gpu` stops device data from an earlier init outliving a re-init on a device without
  // CUDA.
  gpu.reset();
  if (const auto* ctx = device.cuda_context())
    gpu = VORN_TRY(ctx->polymer_data(chains->chain_offsets, chains->chain_indices, std::nullopt, std::nullopt));
  return {};
}

std::optional<std::vector<uint32_t>> EndToEndPlan::preferred_selection() const {
  // Returning nullopt means whole frames. An empty read list (no chains) falls back to the full
  // selection.
  if (!reads_selected_atoms) return std::nullopt;
  if (!read_list.empty()) return read_list;
  return std::vector<uint32_t>(selection.span().begin(), selection.span().end());
}

std::optional<std::size_t> EndToEndPlan::preferred_n_atoms_hint(const System& system) const {
  if (!reads_selected_atoms) return std::nullopt;
  // Two atoms per distinct chain id among the selected atoms; indices past the chain-id column are
  // skipped.
  std::set<uint32_t> ids;
  const auto& col = system.atoms.chain_id;
  for (const uint32_t i : selection.span())
    if (i < col.size()) ids.insert(col[i]);
  // Doubling saturates at the largest size_t instead of wrapping.
  const std::size_t n = ids.size() > std::numeric_limits<std::size_t>::max() / 2
                            ? std::numeric_limits<std::size_t>::max()
                            : ids.size() * 2;
  // With no chain ids found, the selection size is the hint.
  return n == 0 ? selection.size() : n;
}

ZStatus EndToEndPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  results.reserve(results.size() + chunk.n_frames * n_chains);
  if (gpu && device.is_cuda()) {
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    const auto d = VORN_TRY(device.cuda_context()->polymer_end_to_end(coords, chunk.n_atoms, chunk.n_frames, *gpu));
    results.insert(results.end(), d.begin(), d.end());
    return {};
  }
  // A whole-frame chunk on the CPU is read by global index; a chunk of the
  // read list by the end pairs.
  std::vector<std::pair<std::size_t, std::size_t>> global;
  const std::vector<std::pair<std::size_t, std::size_t>>* pairs = &end_pairs;
  // Without a read list, `end_pairs` are used as they stand. After a CUDA init they already hold
  // global indices.
  if (!read_list.empty() && chains) {
    for (const auto& ch : chains->chains) global.emplace_back(ch.front(), ch.back());
    pairs = &global;
  }
  std::size_t end = 0;
  // `end` is one past the largest index the pairs read, checked before any frame is touched.
  for (const auto& [a, b] : *pairs) end = std::max({end, a + 1, b + 1});
  VORN_TRY(check_extent(end, chunk.n_atoms));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const Vec4f* base = chunk.coords.data() + f * chunk.n_atoms;
    for (const auto& [a, b] : *pairs) {
      const float dx = base[b][0] - base[a][0], dy = base[b][1] - base[a][1], dz = base[b][2] - base[a][2];
      results.push_back(std::sqrt(dx * dx + dy * dy + dz * dz));
    }
  }
  return {};
}

ZStatus EndToEndPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> sel,
                                             const System& system, const Device& device) {
  (void)sel;
  (void)system;
  // On CUDA, the chunk is handled as a whole-frame chunk.
  if (device.is_cuda()) return process_chunk(chunk, system, device);
  // The reduced chunk holds two atoms per chain, so `2 * end_pairs.size()` is the extent it needs.
  VORN_TRY(check_extent(2 * end_pairs.size(), chunk.n_atoms));
  results.reserve(results.size() + chunk.n_frames * n_chains);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const Vec4f* base = chunk.coords.data() + f * chunk.n_atoms;
    for (const auto& [a, b] : end_pairs) {
      const float dx = base[b][0] - base[a][0], dy = base[b][1] - base[a][1], dz = base[b][2] - base[a][2];
      results.push_back(std::sqrt(dx * dx + dy * dy + dz * dz));
    }
  }
  return {};
}

ZResult<PlanOutput> EndToEndPlan::finalize() {
  // Rows are frames: integer division of the results by the chain count. No chains gives 0 rows.
  const std::size_t rows = n_chains == 0 ? 0 : results.size() / n_chains;
  return PlanOutput::take_matrix(results, rows, n_chains);
}

}  // namespace end_to_end

template <class Kind>
ZStatus ChainMeasurePlan<Kind>::init(const System& system, const Device& device) {
  // CPU runs default to the reduced chunk. A CUDA context turns this off below, because the GPU
  // reads whole frames.
  reads_selected_atoms = true;
  results.clear();
  local_chains.clear();
  auto built = VORN_TRY(common::PolymerChains::from_selection(system, selection));
  n_chains = built.chains.size();
  const common::PositionMap map(selection.span());
  // `local_chains` hold each atom's position within the selection, which is how the reduced chunk
  // is laid out. An atom that cannot be mapped fails init under `Kind::name`.
  local_chains = VORN_TRY(map.map_chains(built.chains, Kind::name));
  chains = std::move(built);
  gpu.reset();
  if (const auto* ctx = device.cuda_context()) {
    reads_selected_atoms = false;
    gpu = VORN_TRY(ctx->polymer_data(chains->chain_offsets, chains->chain_indices, std::nullopt, std::nullopt));
  }
  return {};
}

template <class Kind>
std::optional<std::vector<uint32_t>> ChainMeasurePlan<Kind>::preferred_selection() const {
  if (!reads_selected_atoms) return std::nullopt;
  return std::vector<uint32_t>(selection.span().begin(), selection.span().end());
}

template <class Kind>
ZStatus ChainMeasurePlan<Kind>::gpu_chunk(const FrameChunk& chunk, const Device& device) {
  const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
  const auto v = VORN_TRY(Kind::gpu(*device.cuda_context(), coords, chunk.n_atoms, chunk.n_frames, *gpu));
  results.insert(results.end(), v.begin(), v.end());
  return {};
}

namespace {
// Serves both global chains (whole frames) and local chains (reduced chunks). With no chains it
// returns before the extent check.
template <class Kind>
ZStatus compute_chunk(const FrameChunk& chunk, const std::vector<std::vector<std::size_t>>& chains,
                      std::vector<float>& results) {
  if (chains.empty()) return {};
  VORN_TRY(check_extent(extent_of(chains), chunk.n_atoms));
  results.reserve(results.size() + chunk.n_frames * chains.size());
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const Vec4f* base = chunk.coords.data() + f * chunk.n_atoms;
    for (const auto& ch : chains) results.push_back(Kind::measure(base, ch));
  }
  return {};
}
}  // namespace

template <class Kind>
ZStatus ChainMeasurePlan<Kind>::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  if (gpu && device.is_cuda()) return gpu_chunk(chunk, device);
  // Without chains (init not run), the chunk adds nothing.
  if (!chains) return {};
  return compute_chunk<Kind>(chunk, chains->chains, results);
}

template <class Kind>
ZStatus ChainMeasurePlan<Kind>::process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> sel,
                                                       const System& system, const Device& device) {
  (void)sel;
  // `sel` is unused because `local_chains` were mapped from the selection at init.
  if (device.is_cuda()) return process_chunk(chunk, system, device);
  return compute_chunk<Kind>(chunk, local_chains, results);
}

template <class Kind>
ZResult<PlanOutput> ChainMeasurePlan<Kind>::finalize() {
  // Rows are frames, as in EndToEndPlan::finalize.
  const std::size_t rows = n_chains == 0 ? 0 : results.size() / n_chains;
  return PlanOutput::take_matrix(results, rows, n_chains);
}

// These explicit instantiations match the extern declarations in the header, so the template
// members are compiled only here.
template class ChainMeasurePlan<ContourKind>;
template class ChainMeasurePlan<ChainRgKind>;

}  // namespace zodi_engine::plans::polymer
