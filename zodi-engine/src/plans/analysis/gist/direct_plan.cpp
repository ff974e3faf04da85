/*
 * Runs the direct-energy solvation-grid plan. make_auto checks and stores the water, solute and
 * nonbonded inputs. init resets every accumulator and, when the device has a CUDA context, uploads
 * those inputs as u32 and float arrays. process_chunk handles each kept frame either on the host
 * (place_water, then frame_energies) or through process_chunk_device; both paths leave the frame's
 * voxels in voxel_ and per-water energies in sw_ and ww_ for fold_frame to add to the grids and
 * per-frame records. frames.frames_seen is advanced only after a chunk is handled, because keep()
 * is asked with the global frame index; finalize reads device histograms back and checks the
 * record shapes.
 */
#include "zodi-engine/src/plans/analysis/gist/direct_plan.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "support/src/numeric.hpp"
#include "zodi-engine/src/plans/analysis/gist/scaling.hpp"

namespace zodi_engine::plans::analysis::gist {

using zodi_core::ZodiError;
namespace num = vorn_support::num;

namespace {

// Every shape or index failure of the plan is reported as a Mismatch error; only the three numeric
// settings in make_auto fail as Parse errors.
auto mismatch(const char* m) { return zodi_core::Err(ZodiError::Mismatch(m)); }

// Returns the Mismatch at the first element >= n; an empty list passes.
ZStatus all_below(std::span<const uint32_t> list, std::size_t n, const char* message) {
  for (const uint32_t a : list)
    if (a >= n) return mismatch(message);
  return {};
}

// Narrows each double to float, the precision the per-atom parameters are uploaded in.
std::vector<float> narrow(const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); }

}  // namespace

ZResult<GistDirectPlan> GistDirectPlan::make_auto(std::vector<uint32_t> oxygen, std::vector<uint32_t> h1,
                                                  std::vector<uint32_t> h2, std::vector<bool> valid,
                                                  const std::vector<uint32_t>& offsets, double spacing, double padding,
                                                  double cutoff, std::vector<uint32_t> water_atoms,
                                                  std::vector<uint32_t> solute, std::vector<double> charges,
                                                  std::vector<double> sigmas, std::vector<double> epsilons,
                                                  const std::vector<ExceptionRecord>& exceptions,
                                                  std::size_t orientation_bins, bool periodic) {
  // Written as !(x > 0) so that a NaN fails as well as zero or a negative value.
  if (!(spacing > 0.0)) return zodi_core::Err(ZodiError::Parse("gist spacing must be > 0"));
  if (!(padding >= 0.0)) return zodi_core::Err(ZodiError::Parse("gist padding must be non-negative"));
  if (!(cutoff > 0.0)) return zodi_core::Err(ZodiError::Parse("gist cutoff must be > 0"));
  const std::size_t n = oxygen.size();
  if (h1.size() != n || h2.size() != n || valid.size() != n)
    return mismatch("gist water index vectors must have identical length");
  // The charge count becomes the parameter count np, and every atom index below is checked against
  // it.
  if (charges.empty() || sigmas.size() != charges.size() || epsilons.size() != charges.size())
    return mismatch("gist nonbonded vectors must be non-empty and match in length");
  // water_offsets is a CSR index: water w owns water_atoms[offsets[w], offsets[w+1]). For example,
  // two three-atom waters need offsets {0, 3, 6} and six water_atoms.
  if (offsets.size() != n + 1) return mismatch("gist water_offsets must be n_waters + 1");
  if (offsets[0] != 0) return mismatch("gist water_offsets[0] must be 0");
  // Non-decreasing and bounded, so each water's range is a valid slice, possibly empty.
  for (std::size_t k = 1; k < offsets.size(); ++k)
    if (offsets[k] < offsets[k - 1] || offsets[k] > water_atoms.size())
      return mismatch("gist water_offsets must be non-decreasing within bounds");
  if (offsets.back() != water_atoms.size()) return mismatch("gist water_offsets end must equal water_atoms length");
  const std::size_t np = charges.size();
  VORN_TRY(all_below(oxygen, np, "gist oxygen index exceeds nonbonded parameter length"));
  VORN_TRY(all_below(h1, np, "gist hydrogen1 index exceeds nonbonded parameter length"));
  VORN_TRY(all_below(h2, np, "gist hydrogen2 index exceeds nonbonded parameter length"));
  VORN_TRY(all_below(water_atoms, np, "gist water atom index exceeds nonbonded parameter length"));
  VORN_TRY(all_below(solute, np, "gist solute atom index exceeds nonbonded parameter length"));
  // Exception indices are held to np as well; ExceptionTable keeps only the last record of a
  // repeated pair.
  for (const auto& e : exceptions)
    if (e.i >= np || e.j >= np) return mismatch("gist exception index exceeds nonbonded parameter length");
  GistDirectPlan p;
  p.oxygen_indices = std::move(oxygen);
  p.hydrogen1_indices = std::move(h1);
  p.hydrogen2_indices = std::move(h2);
  p.orientation_valid = std::move(valid);
  p.water_offsets.assign(offsets.begin(), offsets.end());
  p.water_atoms = std::move(water_atoms);
  p.solute_indices = std::move(solute);
  p.model.charges = std::move(charges);
  p.model.sigmas = std::move(sigmas);
  p.model.epsilons = std::move(epsilons);
  p.model.exceptions = ExceptionTable(exceptions);
  p.model.cutoff = cutoff;
  // Only the spacing is set here; origin and dims come from the first kept frame in ensure_grid.
  p.grid.spacing = spacing;
  p.padding = padding;
  // Zero bins becomes one, so the orientation histogram has at least one bin per voxel.
  p.orientation_bins = std::max<std::size_t>(orientation_bins, 1);
  p.periodic = periodic;
  return p;
}

// Clears counts among the rest, so ensure_grid derives a new grid from the first kept frame of the
// next run.
ZStatus GistDirectPlan::init(const System& system, const Device& device) {
  (void)system;
  counts.clear();
  orient_counts.clear();
  energy_sw_direct.clear();
  energy_ww_direct.clear();
  grid.origin = {0.0, 0.0, 0.0};
  grid.dims = {0, 0, 0};
  for (auto* v : {&direct_sw_frame, &direct_ww_frame, &pme_sw_frame, &pme_ww_frame, &frame_sw, &frame_ww}) v->clear();
  frame_cells.clear();
  frame_offsets.clear();
  // Starting with 0 means that after F folded frames the offsets hold F + 1 entries, as finalize
  // requires.
  if (record_frame_energies) frame_offsets.push_back(0);
  direct_sw_total = direct_ww_total = 0.0;
  frames.restart();
  device_state.reset();
  const auto* ctx = device.cuda_context();
  // Without a CUDA context device_state stays empty and process_chunk takes the host path.
  if (ctx == nullptr) return {};
  // Offsets are kept as size_t but uploaded as u32, so each is range-checked before narrowing.
  std::vector<uint32_t> offsets32(water_offsets.size());
  for (std::size_t k = 0; k < offsets32.size(); ++k) {
    if (water_offsets[k] > std::numeric_limits<uint32_t>::max()) return mismatch("gist water offset exceeds u32 range");
    offsets32[k] = static_cast<uint32_t>(water_offsets[k]);
  }
  auto waters = VORN_TRY(
      GistWaterDevice::upload(*ctx, oxygen_indices, hydrogen1_indices, hydrogen2_indices, orientation_valid));
  auto offs = VORN_TRY(ctx->upload_u32(offsets32));
  auto atoms = VORN_TRY(ctx->upload_u32(water_atoms));
  auto sol = VORN_TRY(ctx->upload_u32(solute_indices));
  auto q = VORN_TRY(ctx->upload_f32(narrow(model.charges)));
  auto sg = VORN_TRY(ctx->upload_f32(narrow(model.sigmas)));
  auto ep = VORN_TRY(ctx->upload_f32(narrow(model.epsilons)));
  // Sorted by pair (lesser atom in the high half of the key): the device
  // finds a pair's record by binary search.
  std::vector<uint64_t> keys;
  keys.reserve(model.exceptions.entries().size());
  for (const auto& entry : model.exceptions.entries()) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  std::vector<uint32_t> ei, ej;
  std::vector<float> eq, es, ee;
  // Each key is split back into its pair, ei from the high half and ej from the low, so all five
  // arrays share the sorted order; v[0], v[1] and v[2] go to the charge-product, sigma and epsilon
  // arrays.
  for (const uint64_t key : keys) {
    const auto& v = model.exceptions.entries().at(key);
    ei.push_back(static_cast<uint32_t>(key >> 32));
    ej.push_back(static_cast<uint32_t>(key & 0xFFFFFFFFu));
    eq.push_back(static_cast<float>(v[0]));
    es.push_back(static_cast<float>(v[1]));
    ee.push_back(static_cast<float>(v[2]));
  }
  auto d_ei = VORN_TRY(ctx->upload_u32(ei));
  auto d_ej = VORN_TRY(ctx->upload_u32(ej));
  auto d_eq = VORN_TRY(ctx->upload_f32(eq));
  auto d_es = VORN_TRY(ctx->upload_f32(es));
  auto d_ee = VORN_TRY(ctx->upload_f32(ee));
  // The host copy offsets32 travels with the device arrays and is handed again to each frame's
  // energy call.
  device_state = GistDirectGpuState{std::move(waters), std::move(offs), std::move(atoms), std::move(sol),
                                    std::move(q),      std::move(sg),   std::move(ep),    std::move(d_ei),
                                    std::move(d_ej),   std::move(d_eq), std::move(d_es),  std::move(d_ee),
                                    ei.size(),         offsets32};
  return {};
}

ZStatus GistDirectPlan::ensure_grid(const FrameChunk& chunk, std::size_t f) {
  // A non-empty counts means this run already has its grid, so later frames reuse the one derived
  // from the first kept frame.
  if (!counts.empty()) return {};
  grid = VORN_TRY(derive_auto_grid(chunk, f, solute_indices, model.length_scale, grid.spacing, padding));
  // The four per-voxel arrays are sized from the returned voxel count, with orientation_bins
  // entries per voxel in orient_counts.
  const std::size_t cells = VORN_TRY(check_gist_grid(grid.dims, orientation_bins));
  counts.assign(cells, 0);
  orient_counts.assign(cells * orientation_bins, 0);
  energy_sw_direct.assign(cells, 0.0);
  energy_ww_direct.assign(cells, 0.0);
  return {};
}

// With record_pme_frame_totals every water gets energies; otherwise only waters that voxel_ places
// in the grid do, and the others stay 0.
ZStatus GistDirectPlan::frame_energies(const FrameChunk& chunk, std::size_t f, const FrameImage& geometry) {
  const std::size_t n = oxygen_indices.size();
  sw_.assign(n, 0.0);
  ww_.assign(n, 0.0);
  const bool all = record_pme_frame_totals;
  // Water w's atoms against every solute atom; skipped entirely when there are no solute atoms.
  if (n > 0 && !solute_indices.empty())
    for (std::size_t w = 0; w < n; ++w)
      if (all || voxel_[w] != kNoCell) sw_[w] = VORN_TRY(model.group_energy(chunk, f, water(w), solute_indices, geometry));
  // Each unordered water pair is visited once (j > h) and computed when either water is in the
  // grid, giving n squared order group_energy calls. A pair energy of -10 with only h placed gives
  // h -5 and j -5, and fold_frame drops j's share because j has no voxel.
  for (std::size_t h = 0; h < n; ++h)
    for (std::size_t j = h + 1; j < n; ++j) {
      if (!(all || voxel_[h] != kNoCell || voxel_[j] != kNoCell)) continue;
      const double e = VORN_TRY(model.group_energy(chunk, f, water(h), water(j), geometry));
      if (e != 0.0) {
        ww_[h] += e * 0.5;
        ww_[j] += e * 0.5;
      }
    }
  return {};
}

// Whole-frame PME totals sum every water, while grid totals and per-voxel sums take only placed
// waters; a zero energy is skipped, so it never creates a sparse entry.
void GistDirectPlan::fold_frame() {
  const std::size_t n = oxygen_indices.size();
  double pme_sw = 0.0, pme_ww = 0.0;
  if (record_pme_frame_totals)
    for (std::size_t w = 0; w < n; ++w) {
      pme_sw += sw_[w];
      pme_ww += ww_[w];
    }
  double grid_sw = 0.0, grid_ww = 0.0;
  entry_of_.clear();
  entries_.clear();
  // The first time voxel v appears it takes the next slot of entries_, and entry_of_ records that
  // slot, so several waters in one voxel add into a single (sw, ww) pair.
  const auto entry = [&](uint32_t v) -> std::array<double, 2>& {
    const auto [it, added] = entry_of_.try_emplace(v, entries_.size());
    if (added) entries_.push_back({v, {0.0, 0.0}});
    return entries_[it->second].second;
  };
  for (std::size_t w = 0; w < n; ++w) {
    const uint32_t v = voxel_[w];
    if (v == kNoCell) continue;
    if (sw_[w] != 0.0) {
      energy_sw_direct[v] += sw_[w];
      direct_sw_total += sw_[w];
      grid_sw += sw_[w];
      if (record_frame_energies) entry(v)[0] += sw_[w];
    }
    if (ww_[w] != 0.0) {
      energy_ww_direct[v] += ww_[w];
      direct_ww_total += ww_[w];
      grid_ww += ww_[w];
      if (record_frame_energies) entry(v)[1] += ww_[w];
    }
  }
  if (record_frame_energies) {
    direct_sw_frame.push_back(grid_sw);
    direct_ww_frame.push_back(grid_ww);
    // Sorting makes each frame's sparse record ascending by voxel. Frame k owns
    // frame_cells[frame_offsets[k], frame_offsets[k+1]); offsets {0, 2, 2} mean frame 0 has two
    // voxels and frame 1 none.
    std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [v, e] : entries_) {
      frame_cells.push_back(v);
      frame_sw.push_back(e[0]);
      frame_ww.push_back(e[1]);
    }
    frame_offsets.push_back(frame_cells.size());
  }
  if (record_pme_frame_totals) {
    pme_sw_frame.push_back(pme_sw);
    pme_ww_frame.push_back(pme_ww);
  }
  ++frames.frames_processed;
}

ZStatus GistDirectPlan::process_chunk_device(const FrameChunk& chunk) {
  namespace cuda = zodi_gpu::cuda;
  auto& st = *device_state;
  const auto& ctx = st.waters.ctx;
  const double s = model.length_scale;
  const std::size_t n = oxygen_indices.size();
  kept_.clear();
  // kept_ holds chunk-local frame indices; keep() is asked with the global index frames_seen + f,
  // which process_chunk advances only after this returns.
  for (std::size_t f = 0; f < chunk.n_frames; ++f)
    if (frames.keep(frames.frames_seen + f)) kept_.push_back(f);
  if (kept_.empty()) return {};
  // Every frame of the chunk is uploaded once, kept or not, because the kernels index coordinates
  // by chunk-local frame.
  const std::vector<cuda::Float4> host = cuda::convert_coords(chunk.coords);
  const cuda::GpuCoords coords = VORN_TRY(ctx.upload_coords(host));
  // Voxels, then (e_sw, e_ww) per kept frame: n and 2n values a frame.
  std::size_t n_cells = 0, n_energies = 0;
  // For example, 4 kept frames and 1000 waters give 4000 voxel slots and 8000 energies; the
  // builtins report a wrapped product instead of letting a short buffer be allocated.
  if (__builtin_mul_overflow(kept_.size(), n, &n_cells) || __builtin_mul_overflow(n_cells, std::size_t{2}, &n_energies))
    return mismatch("gist chunk buffers exceed the address range");
  auto cells = VORN_TRY(cuda::device_alloc<uint32_t>(*ctx.inner(), n_cells));
  auto energies = VORN_TRY(cuda::device_alloc<float>(*ctx.inner(), n_energies));
  for (std::size_t k = 0; k < kept_.size(); ++k) {
    const std::size_t f = kept_[k];
    // The first kept frame of a run derives the grid here, before place_frame needs its origin and
    // dims.
    VORN_TRY(ensure_grid(chunk, f));
    const FrameImage geometry = VORN_TRY(pbc_geometry(periodic, chunk.box, f, s));
    const Vec3d centre = VORN_TRY(solute_center(chunk, f, solute_indices, s));
    // Kept frame k writes its waters' voxels to cells[k*n, k*n + n) and adds them to the device
    // histograms.
    VORN_TRY(st.waters.place_frame(coords, chunk.n_atoms, f, n, grid.spacing, s, centre, grid.origin, grid.dims,
                                   orientation_bins, &cells, k * n));
    // Energies only for the waters in the grid (all of them for the
    // whole-frame totals): those whose oxygen lies within half a voxel of
    // it, more than the rounding of the device's placement can move.
    const auto frame_pos = std::span<const cuda::Float4>(host).subspan(f * chunk.n_atoms, chunk.n_atoms);
    std::optional<std::span<const uint32_t>> wanted;
    // Without whole-frame totals only listed waters are asked for, and a water whose oxygen index
    // lies past the frame's atoms is never listed; with them, wanted is left unset and all waters
    // are asked for.
    if (!record_pme_frame_totals) {
      listed_.clear();
      for (std::size_t w = 0; w < n; ++w) {
        const uint32_t o = oxygen_indices[w];
        if (o >= chunk.n_atoms) continue;
        const cuda::Float4& p = frame_pos[o];
        if (grid.near({p.x * s, p.y * s, p.z * s}, 0.5)) listed_.push_back(static_cast<uint32_t>(w));
      }
      wanted = std::span<const uint32_t>(listed_);
    }
    std::array<float, 3> lengths{};
    std::array<float, 9> cell{}, inv{};
    // mode tells the kernel how to image: 0 not at all, 1 with the orthorhombic lengths, 2 with
    // the triclinic cell and its inverse, each narrowed to float.
    int mode = 0;
    if (geometry.kind() == FrameImage::Kind::Orthorhombic) {
      mode = 1;
      for (int a = 0; a < 3; ++a) lengths[a] = static_cast<float>(geometry.lengths()[a]);
    } else if (geometry.kind() == FrameImage::Kind::Triclinic) {
      mode = 2;
      for (int a = 0; a < 9; ++a) {
        cell[a] = static_cast<float>(geometry.cell()[a]);
        inv[a] = static_cast<float>(geometry.inverse()[a]);
      }
    }
    // Frame k's energies go to energies[2kn, 2kn + 2n): n solute-water values, then n water-water
    // values, one per water.
    VORN_TRY(ctx.gist_direct_energy_frame(
        coords, chunk.n_atoms, f, st.water_offsets, st.water_atoms, n, st.solute, solute_indices.size(),
        cuda::GistHostFrame{frame_pos, st.offsets32, water_atoms, solute_indices, wanted, &filing_},
        st.charges, st.sigmas, st.epsilons, st.ex_i, st.ex_j, st.ex_qprod, st.ex_sigma, st.ex_epsilon,
        st.n_exceptions, mode, lengths, cell, inv, static_cast<float>(model.cutoff), static_cast<float>(s), energies,
        2 * k * n));
  }
  // Each buffer is read back once for the whole chunk; kept frames are then unpacked and folded in
  // order.
  chunk_cells_.resize(n_cells);
  chunk_energies_.resize(n_energies);
  VORN_TRY(cuda::device_read<uint32_t>(*ctx.inner(), cells, chunk_cells_));
  VORN_TRY(cuda::device_read<float>(*ctx.inner(), energies, chunk_energies_));
  const std::size_t voxels = grid.voxels();
  for (std::size_t k = 0; k < kept_.size(); ++k) {
    voxel_.assign(n, kNoCell);
    sw_.resize(n);
    ww_.resize(n);
    const uint32_t* placed = chunk_cells_.data() + k * n;
    const float* e = chunk_energies_.data() + 2 * k * n;
    for (std::size_t w = 0; w < n; ++w) {
      // Only a voxel that is not kNoCell and lies below the grid's voxel count is kept; the
      // water's energies still enter the whole-frame totals either way.
      if (placed[w] != kNoCell && placed[w] < voxels) voxel_[w] = placed[w];
      sw_[w] = static_cast<double>(e[w]);
      ww_[w] = static_cast<double>(e[n + w]);
    }
    fold_frame();
  }
  return {};
}

ZStatus GistDirectPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  const std::size_t bins = orientation_bins;
  // The per-atom parameters must cover every atom of the chunk.
  if (model.charges.size() < chunk.n_atoms)
    return mismatch("gist nonbonded parameter arrays shorter than trajectory atom count");
  const std::size_t nv = grid.voxels();
  // The grid and the four per-voxel arrays must agree in size, as ensure_grid makes them.
  if (counts.size() != nv || orient_counts.size() != nv * bins || energy_sw_direct.size() != nv ||
      energy_ww_direct.size() != nv)
    return mismatch("gist direct buffer shape mismatch");
  // Every atom an energy reads must be in the frame (host and device alike).
  VORN_TRY(all_below(water_atoms, chunk.n_atoms, "gist atom index out of bounds for frame"));
  VORN_TRY(all_below(solute_indices, chunk.n_atoms, "gist atom index out of bounds for frame"));
  // The device path advances frames_seen here, and the early return skips the host loop.
  if (device_state) {
    VORN_TRY(process_chunk_device(chunk));
    frames.frames_seen += chunk.n_frames;
    return {};
  }
  const double s = model.length_scale;
  const std::size_t n = oxygen_indices.size();
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    if (!frames.keep(frames.frames_seen + f)) continue;
    VORN_TRY(ensure_grid(chunk, f));
    const FrameImage geometry = VORN_TRY(pbc_geometry(periodic, chunk.box, f, s));
    const Vec3d centre = VORN_TRY(solute_center(chunk, f, solute_indices, s));
    // Each water starts outside the grid; place_water adds it to counts and orient_counts and
    // returns its voxel, or none when it falls outside.
    voxel_.assign(n, kNoCell);
    const auto pos = chunk.frame_coords(f);
    for (std::size_t w = 0; w < n; ++w) {
      const auto v = VORN_TRY(place_water(pos, oxygen_indices[w], hydrogen1_indices[w], hydrogen2_indices[w],
                                          orientation_valid[w], centre, s, grid, bins, counts, orient_counts));
      if (v) voxel_[w] = static_cast<uint32_t>(*v);
    }
    VORN_TRY(frame_energies(chunk, f, geometry));
    fold_frame();
  }
  // Advanced after the loop so that each frame's keep test above uses frames_seen + f.
  frames.frames_seen += chunk.n_frames;
  return {};
}

ZResult<PlanOutput> GistDirectPlan::finalize() {
  // On the device path the histograms stayed on the GPU; read_back replaces the host counts with
  // them.
  if (device_state) VORN_TRY(device_state->waters.read_back(grid.voxels(), orientation_bins, counts, orient_counts));
  const std::size_t frames_done = frames.frames_processed;
  // With tracking on, the records must form one CSR layout: F + 1 offsets from 0, non-decreasing,
  // ending at the sparse length, with one grid total per frame.
  if (record_frame_energies) {
    if (frame_offsets.size() != frames_done + 1) return mismatch("gist frame_offsets length must equal n_frames + 1");
    if (frame_offsets.front() != 0) return mismatch("gist frame_offsets must start at 0");
    for (std::size_t k = 1; k < frame_offsets.size(); ++k)
      if (frame_offsets[k] < frame_offsets[k - 1]) return mismatch("gist frame_offsets must be non-decreasing");
    if (direct_sw_frame.size() != frames_done || direct_ww_frame.size() != frames_done)
      return mismatch("gist frame direct totals length must equal n_frames");
    if (frame_sw.size() != frame_cells.size() || frame_ww.size() != frame_cells.size())
      return mismatch("gist sparse frame vectors must have identical length");
    if (frame_offsets.back() != frame_cells.size()) return mismatch("gist frame_offsets end must equal sparse vector length");
  } else if (!frame_offsets.empty() || !frame_cells.empty() || !frame_sw.empty() || !frame_ww.empty() ||
             !direct_sw_frame.empty() || !direct_ww_frame.empty()) {
    // With tracking off, any non-empty per-frame record is an error.
    return mismatch("gist frame vectors present but frame energy tracking disabled");
  }
  if (record_pme_frame_totals) {
    if (pme_sw_frame.size() != frames_done || pme_ww_frame.size() != frames_done)
      return mismatch("gist native PME frame totals length must equal n_frames");
  } else if (!pme_sw_frame.empty() || !pme_ww_frame.empty()) {
    return mismatch("gist PME frame totals present but PME tracking disabled");
  }
  return finalize_counts_orientation(counts, orient_counts, grid.dims, orientation_bins);
}

}  // namespace zodi_engine::plans::analysis::gist
