/*
 * Computes per-frame cell volumes and copies of selected atoms, either shifted by whole cell
 * vectors or mapped through affine symmetry operators. VolumePlan and ReplicateCellPlan have a
 * CUDA path and a host loop. XtalSymmPlan applies its operators on the host, and with no operators
 * it hands every call to its inner ReplicateCellPlan. Copy output is a flat series of x, y, z
 * floats, appended chunk after chunk.
 */
#include "zodi-engine/src/plans/geometry/cell_plans.hpp"

#include <cmath>
#include <limits>

#include "zodi-core/src/pbc_utils.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::geometry::pbc {

using utils::check_indices;
using utils::checked_mul;
using zodi_core::CellBox;
using zodi_core::ZodiError;
using zodi_gpu::cuda::Float4;

namespace {

// Repacks host rows of four floats into the device's Float4 layout, element by element.
std::vector<Float4> as_float4(const std::vector<utils::Row4>& rows) {
  std::vector<Float4> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(Float4{r[0], r[1], r[2], r[3]});
  return out;
}

// Values appended for one chunk: frames x n_sel x images x 3, refused when
// it cannot be held (or, on the device, indexed with 32-bit counts).
ZResult<std::size_t> replicate_size(std::size_t n_frames, std::size_t n_sel, const std::array<uint64_t, 3>& r,
                                    bool device) {
  // Each product is overflow-checked. For example, 2 frames, 10 atoms and repeats (2,2,1) give
  // 2*10*4*3 = 240 floats.
  std::size_t n = VORN_TRY(checked_mul(n_frames, n_sel));
  for (const uint64_t c : r) n = VORN_TRY(checked_mul(n, static_cast<std::size_t>(c)));
  n = VORN_TRY(checked_mul(n, 3));
  // The device kernels count with int32, while the host is limited to half of
  // vector<float>::max_size().
  const std::size_t limit = device ? static_cast<std::size_t>(std::numeric_limits<int32_t>::max())
                                   : std::vector<float>().max_size() / 2;
  if (n > limit) return vorn_support::Err(ZodiError::Invalid("replicate_cell output too large"));
  return n;
}

}  // namespace

// ---- VolumePlan ----------------------------------------------------------------

ZStatus VolumePlan::init(const System&, const Device&) {
  results.clear();
  return {};
}

ZStatus VolumePlan::process_chunk(const FrameChunk& chunk, const System&, const Device& device) {
  // A single non-orthorhombic frame sends the whole chunk through the cell-matrix kernel, since
  // one kernel call covers all frames.
  if (device.is_cuda()) {
    const auto& ctx = *device.cuda_context();
    bool all_ortho = true;
    for (std::size_t f = 0; f < chunk.n_frames; ++f) all_ortho = all_ortho && chunk.frame_box(f).is_orthorhombic();
    std::vector<float> v;
    if (all_ortho) {
      const auto boxes = as_float4(VORN_TRY(utils::chunk_boxes(chunk, true)));
      v = VORN_TRY(ctx.volume_orthorhombic(boxes, chunk.n_frames));
    } else {
      const auto mats = VORN_TRY(utils::chunk_cell_mats(chunk));
      v = VORN_TRY(ctx.volume_cell(as_float4(mats.first), chunk.n_frames));
    }
    results.insert(results.end(), v.begin(), v.end());
    return {};
  }
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const CellBox box = chunk.frame_box(f);
    if (box.is_orthorhombic()) {
      const auto l = box.lengths();
      // The volume is the product of the three edge lengths.
      results.push_back(l[0] * l[1] * l[2]);
    } else if (box.is_triclinic()) {
      std::array<double, 9> h{};
      for (std::size_t k = 0; k < 9; ++k) h[k] = box.v[k];
      // The volume is |det| of the 3x3 cell matrix, so the orientation of the vectors does not
      // change its sign.
      results.push_back(static_cast<float>(std::abs(zodi_core::pbc_utils::determinant3(h))));
    } else {
      // A frame with neither box kind fails the chunk.
      return vorn_support::Err(ZodiError::Mismatch("volume requires orthorhombic or triclinic box"));
    }
  }
  return {};
}

ZResult<PlanOutput> VolumePlan::finalize() { return PlanOutput::take_series(results); }

// ---- ReplicateCellPlan -----------------------------------------------------------

ZStatus ReplicateCellPlan::init(const System& system, const Device& device) {
  results.clear();
  gpu.reset();
  VORN_TRY(check_indices(selection.span(), system.n_atoms()));
  // The selection is uploaded without weights, because copies are positional.
  if (const auto* ctx = device.cuda_context()) gpu = VORN_TRY(ctx->selection(selection.span(), std::nullopt));
  return {};
}

ZStatus ReplicateCellPlan::process_chunk(const FrameChunk& chunk, const System&, const Device& device) {
  // Any zero repeat means there are no images, so nothing is appended and no size check is made.
  if (repeats[0] == 0 || repeats[1] == 0 || repeats[2] == 0) return {};
  const auto idx = selection.span();
  const bool on_device = gpu && device.is_cuda();
  // The size is checked before either path. On the host it also sizes the reserve.
  const std::size_t total = VORN_TRY(replicate_size(chunk.n_frames, idx.size(), repeats, on_device));
  if (on_device) {
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    const auto mats = VORN_TRY(utils::chunk_cell_mats(chunk));
    const auto v = VORN_TRY(device.cuda_context()->replicate_cell(coords, chunk.n_atoms, chunk.n_frames, *gpu,
                                                                   as_float4(mats.first), repeats[0], repeats[1],
                                                                   repeats[2]));
    results.insert(results.end(), v.begin(), v.end());
    return {};
  }
  VORN_TRY(check_indices(idx, chunk.n_atoms));
  results.reserve(results.size() + total);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const CellBox box = chunk.frame_box(f);
    // Triclinic and orthorhombic cells both work, but every frame needs box vectors.
    if (box.is_none()) return vorn_support::Err(ZodiError::Mismatch("replicate_cell requires box vectors"));
    const auto m = box.as_matrix();  // rows a, b, c
    const auto pos = chunk.frame_coords(f);
    for (uint64_t i = 0; i < repeats[0]; ++i)
      for (uint64_t j = 0; j < repeats[1]; ++j)
        for (uint64_t k = 0; k < repeats[2]; ++k) {
          const double di = static_cast<double>(i), dj = static_cast<double>(j), dk = static_cast<double>(k);
          double s[3];
          // The shift is s = i*a + j*b + k*c, taken from the matrix rows. For example, (1,0,1)
          // gives a + c. Images run with k fastest, and each image lists all selected atoms.
          for (std::size_t c = 0; c < 3; ++c) s[c] = di * m[c] + dj * m[3 + c] + dk * m[6 + c];
          for (const uint32_t a : idx)
            results.insert(results.end(), {static_cast<float>(static_cast<double>(pos[a][0]) + s[0]),
                                           static_cast<float>(static_cast<double>(pos[a][1]) + s[1]),
                                           static_cast<float>(static_cast<double>(pos[a][2]) + s[2])});
        }
  }
  return {};
}

ZResult<PlanOutput> ReplicateCellPlan::finalize() { return PlanOutput::take_series(results); }

// ---- XtalSymmPlan ------------------------------------------------------------------

XtalSymmPlan& XtalSymmPlan::with_symmetry_ops(std::optional<std::vector<SymmetryOp>> ops) {
  // An empty operator list is treated as none, so it falls back to cell replication instead of
  // producing no output.
  if (ops && ops->empty()) ops.reset();
  symmetry_ops = std::move(ops);
  return *this;
}

ZStatus XtalSymmPlan::init(const System& system, const Device& device) {
  results.clear();
  // Without operators, only the inner plan is initialised. With operators, only indices are
  // checked and the inner plan stays idle.
  if (!symmetry_ops) return replicate.init(system, device);
  return check_indices(selection.span(), system.n_atoms());
}

ZStatus XtalSymmPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  if (!symmetry_ops) return replicate.process_chunk(chunk, system, device);
  const auto idx = selection.span();
  VORN_TRY(check_indices(idx, chunk.n_atoms));
  std::size_t total = VORN_TRY(checked_mul(chunk.n_frames, idx.size()));
  // Each frame yields one x, y, z triple per operator per selected atom.
  total = VORN_TRY(checked_mul(total, symmetry_ops->size() * 3));
  results.reserve(results.size() + total);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto pos = chunk.frame_coords(f);
    for (const SymmetryOp& op : *symmetry_ops)
      for (const uint32_t a : idx) {
        const double x = pos[a][0], y = pos[a][1], z = pos[a][2];
        // Each operator is a row-major 3x4 affine map: x' = op[0]x + op[1]y + op[2]z + op[3], and
        // likewise with op[4..7] and op[8..11].
        results.insert(results.end(), {static_cast<float>(op[0] * x + op[1] * y + op[2] * z + op[3]),
                                       static_cast<float>(op[4] * x + op[5] * y + op[6] * z + op[7]),
                                       static_cast<float>(op[8] * x + op[9] * y + op[10] * z + op[11])});
      }
  }
  return {};
}

ZResult<PlanOutput> XtalSymmPlan::finalize() {
  // The output comes from whichever plan received the chunks, decided by the same `symmetry_ops`
  // test.
  if (!symmetry_ops) return replicate.finalize();
  return PlanOutput::take_series(results);
}

}  // namespace zodi_engine::plans::geometry::pbc
