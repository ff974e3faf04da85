/*
 * Counts hydrogen bonds per frame. process_chunk only copies each frame's coordinates, cell and
 * time into the plan; all counting happens in finalize. When init found a CUDA context, finalize
 * flattens the cells into row arrays for the GPU kernels. Otherwise count_cpu runs a neighbour
 * search per frame to offer each donor its nearby acceptors, then checks the exact distance and,
 * with hydrogens, the angle.
 */
#include "zodi-engine/src/plans/analysis/hbond/hbond.hpp"

#include <cmath>
#include <span>

#include "zodi-core/src/neighbors/periodic_cell.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::analysis::hbond {

using geometry::utils::check_indices;
using zodi_core::ZodiError;
using zodi_core::neighbors::FrameImage;

// Works on an rvalue plan and returns it with the hydrogens and the angle limit set, so the two
// always arrive together as angle mode requires.
HbondPlan HbondPlan::with_hydrogens(Selection h, double angle_cutoff_deg) && {
  hydrogens = std::move(h);
  angle_cutoff = angle_cutoff_deg;
  return std::move(*this);
}

ZStatus HbondPlan::init(const System& system, const Device& device) {
  coords.clear();
  cells.clear();
  times.clear();
  n_atoms = system.n_atoms();
  // Angle mode needs both the hydrogens and the angle limit. Hydrogen l belongs to donor l, which
  // is why the lengths must match.
  const bool angle_mode = hydrogens.has_value() && angle_cutoff.has_value();
  if (angle_mode && hydrogens->size() != donors.size())
    return vorn_support::Err(ZodiError::Mismatch("hydrogen selection must match donor selection length"));
  VORN_TRY(check_indices(donors.span(), n_atoms));
  VORN_TRY(check_indices(acceptors.span(), n_atoms));
  if (angle_mode) VORN_TRY(check_indices(hydrogens->span(), n_atoms));
  // Cleared first, so a plan reused on a device without CUDA falls back to the CPU count.
  gpu.reset();
  if (const auto* ctx = device.cuda_context(); ctx != nullptr && device.is_cuda()) {
    auto d = VORN_TRY(ctx->selection(donors.span(), std::nullopt));
    auto a = VORN_TRY(ctx->selection(acceptors.span(), std::nullopt));
    std::optional<zodi_gpu::cuda::GpuSelection> h;
    if (angle_mode) h = VORN_TRY(ctx->selection(hydrogens->span(), std::nullopt));
    gpu = HbondGpuState{*ctx, std::move(d), std::move(a), std::move(h)};
  }
  return {};
}

ZStatus HbondPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  // Only the first n_frames * n_atoms coordinates are kept, and every frame stays in memory until
  // finalize.
  const std::size_t n = chunk.n_frames * chunk.n_atoms;
  if (chunk.n_atoms != n_atoms || chunk.coords.size() < n)
    return vorn_support::Err(ZodiError::Mismatch("trajectory atom count does not match system"));
  coords.insert(coords.end(), chunk.coords.begin(), chunk.coords.begin() + static_cast<std::ptrdiff_t>(n));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto t = chunk.frame_time(f);
    // Without a time, a frame's time is its index across all chunks, which is the size of times
    // before the push.
    times.push_back(t ? static_cast<double>(*t) : static_cast<double>(times.size()));
    cells.push_back(chunk.frame_cell(f));
  }
  return {};
}

std::vector<uint32_t> HbondPlan::count_cpu() {
  const std::size_t n_frames = times.size();
  std::vector<uint32_t> counts(n_frames, 0);
  const double d2 = dist_cutoff * dist_cutoff;
  const bool angle_mode = hydrogens.has_value() && angle_cutoff.has_value();
  // Converts degrees to radians. An angle of at least the limit means a cosine of at most
  // cos(limit): a 150 degree limit gives about -0.866, which a straight bond (-1) passes and a 120
  // degree angle (-0.5) fails.
  const double cos_limit = angle_mode ? std::cos(*angle_cutoff * 0.017453292519943295) : 0.0;
  const auto don = donors.span();
  const auto acc = acceptors.span();
  for (std::size_t f = 0; f < n_frames; ++f) {
    const auto frame = std::span<const zodi_core::frame::Vec4f>(coords).subspan(f * n_atoms, n_atoms);
    const auto* x = frame.data();
    const zodi_core::CellBox cell = f < cells.size() ? cells[f] : zodi_core::CellBox::None();
    const auto image = FrameImage::or_none(cell);
    // diff writes x[to] - x[from] into d, at the minimum image when the frame has a cell.
    auto diff = [&](uint32_t to, uint32_t from, double* d) {
      for (int k = 0; k < 3; ++k) d[k] = static_cast<double>(x[to][k]) - static_cast<double>(x[from][k]);
      image.apply(d);
    };
    // Only acceptors within the distance limit of a donor can count; the
    // search offers each donor those (and perhaps farther ones).
    search.prepare(frame, don, acc, image.is_none() ? zodi_core::CellBox::None() : cell,
                   zodi_core::neighbors::PairQuery{std::fabs(dist_cutoff), false, zodi_core::neighbors::kScalarPairCost, true});
    uint32_t count = 0;
    search.for_each_near([&](std::size_t l, std::span<const uint32_t> near) {
      const uint32_t d = don[l];
      double hd[3] = {0.0, 0.0, 0.0};  // hydrogen -> donor
      double hd_len = 0.0;
      if (angle_mode) {
        diff(d, hydrogens->span()[l], hd);
        const double hd2 = hd[0] * hd[0] + hd[1] * hd[1] + hd[2] * hd[2];
        // A hydrogen sitting on its donor gives no direction; returning from the lambda means that
        // donor adds nothing in this frame.
        if (hd2 == 0.0) return;
        hd_len = std::sqrt(hd2);
      }
      for (const uint32_t e : near) {
        const uint32_t a = acc[e];
        // An atom listed as both donor and acceptor is not paired with itself.
        if (a == d) continue;
        double r[3];  // donor -> acceptor
        diff(a, d, r);
        // The negated <= rejects a NaN distance as well as a distance that is too long.
        if (!(r[0] * r[0] + r[1] * r[1] + r[2] * r[2] <= d2)) continue;
        if (angle_mode) {
          // hydrogen -> acceptor, through the imaged donor
          const double ha[3] = {r[0] + hd[0], r[1] + hd[1], r[2] + hd[2]};
          const double ha2 = ha[0] * ha[0] + ha[1] * ha[1] + ha[2] * ha[2];
          if (ha2 == 0.0) continue;
          // Cosine of the D-H-A angle at the hydrogen, between the hydrogen->acceptor and
          // hydrogen->donor vectors.
          const double c = (ha[0] * hd[0] + ha[1] * hd[1] + ha[2] * hd[2]) / (std::sqrt(ha2) * hd_len);
          if (!(c <= cos_limit)) continue;
        }
        ++count;
      }
    });
    counts[f] = count;
  }
  return counts;
}

ZResult<PlanOutput> HbondPlan::finalize() {
  const std::size_t n_frames = times.size();
  PlanOutput::TimeSeries out;
  if (n_frames == 0) return PlanOutput(std::move(out));
  out.time.reserve(n_frames);
  for (const double t : times) out.time.push_back(static_cast<float>(t));
  out.data.assign(n_frames, 0.0f);
  out.rows = n_frames;
  out.cols = 1;
  const bool angle_mode = hydrogens.has_value() && angle_cutoff.has_value();
  // This path runs only when init found a CUDA device and built the GPU selections.
  if (gpu) {
    const auto dev = zodi_gpu::cuda::convert_coords(coords);
    const float d2 = static_cast<float>(dist_cutoff * dist_cutoff);
    // Each frame's cell as three rows and three rows of its inverse, the
    // first row's w naming the kind (0 none, 1 orthorhombic, 2 triclinic);
    // a cell that images nothing (three zero lengths) is none.
    std::vector<zodi_gpu::cuda::Float4> cell_rows(3 * n_frames), inv_rows(3 * n_frames);
    for (std::size_t f = 0; f < n_frames; ++f) {
      const zodi_core::CellBox cell = f < cells.size() ? cells[f] : zodi_core::CellBox::None();
      // (a triclinic cell that is singular is none too)
      auto kind = zodi_core::CellBox::Kind::None;
      if (zodi_core::neighbors::images_any(cell) && cell.is_orthorhombic()) {
        kind = cell.kind;
        for (std::size_t r = 0; r < 3; ++r)
          cell_rows[3 * f + r] = {r == 0 ? cell.v[0] : 0.0f, r == 1 ? cell.v[1] : 0.0f, r == 2 ? cell.v[2] : 0.0f, 0.0f};
      } else if (cell.is_triclinic()) {
        if (const auto mats = zodi_core::pbc_utils::cell_and_inv_from_box(cell)) {
          kind = cell.kind;
          const auto& [m, i] = *mats;
          for (std::size_t r = 0; r < 3; ++r) {
            cell_rows[3 * f + r] = {static_cast<float>(m[3 * r]), static_cast<float>(m[3 * r + 1]),
                                    static_cast<float>(m[3 * r + 2]), 0.0f};
            inv_rows[3 * f + r] = {static_cast<float>(i[3 * r]), static_cast<float>(i[3 * r + 1]),
                                   static_cast<float>(i[3 * r + 2]), 0.0f};
          }
        }
      }
      // The cell kind goes into the first row's w. Orthorhombic cells are written as diagonal rows
      // only, and inv_rows are filled only for triclinic cells.
      cell_rows[3 * f].w = static_cast<float>(static_cast<int>(kind));
    }
    std::vector<uint32_t> counts;
    if (angle_mode) {
      if (!gpu->hydrogens)
        return vorn_support::Err(ZodiError::Mismatch("hydrogen selection missing on GPU"));
      const float c = static_cast<float>(std::cos(*angle_cutoff * 0.017453292519943295));
      counts = VORN_TRY(gpu->context.hbond_counts_angle(dev, n_atoms, n_frames, cell_rows, inv_rows, d2, c,
                                                        gpu->donors, *gpu->hydrogens, gpu->acceptors));
    } else {
      counts = VORN_TRY(
          gpu->context.hbond_counts(dev, n_atoms, n_frames, cell_rows, inv_rows, d2, gpu->donors, gpu->acceptors));
    }
    // Frames beyond the returned counts keep 0.
    for (std::size_t f = 0; f < n_frames && f < counts.size(); ++f) out.data[f] = static_cast<float>(counts[f]);
    return PlanOutput(std::move(out));
  }
  const auto counts = count_cpu();
  for (std::size_t f = 0; f < n_frames; ++f) out.data[f] = static_cast<float>(counts[f]);
  return PlanOutput(std::move(out));
}

}  // namespace zodi_engine::plans::analysis::hbond
