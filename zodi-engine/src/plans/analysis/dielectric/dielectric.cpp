/*
 * Computes a static dielectric constant from stored trajectory frames. init checks the charges and
 * temperature and builds the atom groups. When a CUDA context exists and groups need not be made
 * whole, it also uploads the group layout, masses and charges. process_chunk only appends
 * coordinates, cells and times, and finalize_inner does all the work: it gets per-group centres
 * and dipoles on GPU or CPU, splits each dipole into a part about its centre (D) and a net-charge
 * part at the centre (J), and turns the fluctuations of D and of D+J into two dielectric values.
 */
#include "zodi-engine/src/plans/analysis/dielectric/dielectric.hpp"

#include <cmath>

#include "zodi-core/src/neighbors/periodic_cell.hpp"
#include "zodi-core/src/pbc_utils.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::analysis::dielectric {

using zodi_core::CellBox;
using zodi_core::ZodiError;

// Clears every stored buffer and any earlier group map or GPU state first, so a plan
// re-initialised for another system starts empty.
ZStatus DielectricPlan::init(const System& system, const Device& device) {
  coords_.clear();
  cells_.clear();
  times_.clear();
  groups_.reset();
  gpu_.reset();
  n_atoms_ = system.n_atoms();
  // finalize indexes charges by atom index, so exactly one charge per atom is required.
  if (charges.size() != n_atoms_)
    return vorn_support::Err(ZodiError::Mismatch("charges length does not match atom count"));
  // The negated test rejects NaN as well as zero, negative and infinite values; temperature is a
  // divisor in the dielectric formula.
  if (!(std::isfinite(temperature) && temperature > 0.0))
    return vorn_support::Err(ZodiError::Mismatch("dielectric requires a positive temperature"));
  grouping::GroupSpec spec{selection, group_types, group_by};
  auto map = VORN_TRY(spec.build(system));
  masses_.assign(system.atoms.mass.begin(), system.atoms.mass.end());
  // GPU state is made only when groups are not made whole, because making groups whole is done per
  // frame on the CPU in finalize_inner and needs no GPU buffers.
  if (const auto* ctx = device.cuda_context(); ctx != nullptr && !make_whole) {
    auto [offsets, indices, max_len] = grouping::groups_to_csr(map.groups);
    auto g = VORN_TRY(ctx->groups(offsets, indices, max_len));
    auto m = VORN_TRY(ctx->upload_f32(system.atoms.mass));
    const std::vector<float> q(charges.begin(), charges.end());
    auto c = VORN_TRY(ctx->upload_f32(q));
    gpu_.emplace(GpuState{*ctx, std::move(g), std::move(m), std::move(c)});
  }
  // groups_ is set last, so a failure in group building or in any upload leaves it empty and
  // finalize reports the plan as uninitialised.
  groups_ = std::move(map);
  return {};
}

ZStatus DielectricPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  // Coordinates stay frame-major with n_atoms_ entries per frame; finalize_inner reads frame f at
  // offset f * n_atoms_.
  coords_.insert(coords_.end(), chunk.coords.begin(), chunk.coords.end());
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    cells_.push_back(chunk.frame_cell(f));
    const auto t = chunk.frame_time(f);
    // A frame without a time gets its index over all chunks so far, e.g. the third stored frame
    // gets 2.0.
    times_.push_back(t ? static_cast<double>(*t) : static_cast<double>(times_.size()));
  }
  return {};
}

ZResult<PlanOutput> DielectricPlan::finalize() { return finalize_inner(); }

ZResult<PlanOutput> DielectricPlan::finalize_inner() {
  // Fails when init never succeeded.
  if (!groups_) return vorn_support::Err(ZodiError::Mismatch("groups not initialized"));
  executor::DielectricOutput out;
  const std::size_t nf = times_.size();
  // No stored frames gives a default-constructed output with no per-frame values.
  if (nf == 0) return PlanOutput(std::move(out));
  const auto& groups = groups_->groups;
  const std::size_t ng = groups.size();
  const auto tc = groups_->type_counts();
  // n0 is the number of groups of the first type, raised to at least 1 so mu_avg never divides by
  // zero.
  const double n0 = static_cast<double>(std::max<std::size_t>(1, tc.empty() ? 0 : tc[0]));
  const double s = length_scale;
  // Guarantees every frame read at f * n_atoms_ lies inside coords_.
  if (n_atoms_ == 0 || coords_.size() < nf * n_atoms_)
    return vorn_support::Err(ZodiError::Mismatch("dielectric stored frames do not match the atom count"));

  // Centres and plain dipoles of every group in every frame.
  std::vector<std::array<double, 3>> centres, dipoles;
  // The GPU returns centres and dipoles already multiplied by the length scale, laid out
  // frame-major at f * ng + g.
  if (gpu_) {
    const auto conv = zodi_gpu::cuda::convert_coords(coords_);
    const auto [c, d] = VORN_TRY(gpu_->ctx.group_com_and_dipole(conv, n_atoms_, nf, static_cast<float>(s),
                                                                gpu_->groups, gpu_->masses, gpu_->charges));
    if (c.size() < nf * ng || d.size() < nf * ng)
      return vorn_support::Err(ZodiError::Mismatch("dielectric group result size mismatch"));
    centres.resize(nf * ng);
    dipoles.resize(nf * ng);
    for (std::size_t i = 0; i < nf * ng; ++i) {
      centres[i] = {static_cast<double>(c[i].x), static_cast<double>(c[i].y), static_cast<double>(c[i].z)};
      dipoles[i] = {static_cast<double>(d[i].x), static_cast<double>(d[i].y), static_cast<double>(d[i].z)};
    }
  } else {
    // When groups are made whole, the CPU path leaves dipoles empty; they are built per frame in
    // the main loop, where the centres may also be replaced.
    centres = VORN_TRY(grouping::compute_group_com(coords_, n_atoms_, groups, masses_, s));
    if (!make_whole) {
      dipoles.resize(nf * ng);
      for (std::size_t f = 0; f < nf; ++f) {
        const auto* base = coords_.data() + f * n_atoms_;
        for (std::size_t g = 0; g < ng; ++g) {
          double m[3] = {0.0, 0.0, 0.0};
          for (const std::size_t i : groups[g])
            for (int k = 0; k < 3; ++k) m[k] += charges[i] * static_cast<double>(base[i][k]);
          // Plain dipole of the group, the scaled sum of charge times raw coordinate, with no
          // periodic imaging.
          dipoles[f * ng + g] = {s * m[0], s * m[1], s * m[2]};
        }
      }
    }
  }
  // Net charge of each group; a neutral group adds nothing to J and keeps its whole dipole in D.
  std::vector<double> group_q(ng, 0.0);
  for (std::size_t g = 0; g < ng; ++g)
    for (const std::size_t i : groups[g]) group_q[g] += charges[i];

  double vol_sum = 0.0, mag_sum = 0.0;
  double rot[3] = {0, 0, 0}, rot2[3] = {0, 0, 0}, tot[3] = {0, 0, 0}, tot2[3] = {0, 0, 0};
  out.rot_sq.reserve(nf);
  out.trans_sq.reserve(nf);
  out.rot_trans.reserve(nf);
  // Each group's tree, kept from frame to frame while the groups are made
  // whole.
  grouping::WholeKeeps keeps(make_whole ? ng : 0);
  for (std::size_t f = 0; f < nf; ++f) {
    // cells_ gets one box per frame in process_chunk, so a shortfall means box metadata was
    // absent.
    if (f >= cells_.size())
      return vorn_support::Err(ZodiError::Mismatch("dielectric requires box metadata for every frame"));
    const CellBox& box = cells_[f];
    zodi_core::neighbors::FrameImage image;
    // Volume is summed in scaled units, e.g. a 10 by 10 by 10 box with s = 1 adds 1000.
    if (box.kind == CellBox::Kind::Orthorhombic) {
      vol_sum += static_cast<double>(box.v[2]) * (static_cast<double>(box.v[1]) * static_cast<double>(box.v[0])) *
                 (s * s * s);
    } else if (box.kind == CellBox::Kind::Triclinic) {
      std::array<double, 9> m{};
      for (int i = 0; i < 9; ++i) m[i] = static_cast<double>(box.v[i]);
      // A triclinic volume is the absolute determinant of its three box vectors, times s cubed.
      vol_sum += std::fabs(zodi_core::pbc_utils::determinant3(m)) * (s * s * s);
    } else {
      return vorn_support::Err(ZodiError::Mismatch("dielectric requires orthorhombic or triclinic box metadata"));
    }
    // The frame image is needed only by place_group_whole.
    if (make_whole) image = VORN_TRY(zodi_core::neighbors::FrameImage::of(box, s));
    const auto* base = coords_.data() + f * n_atoms_;
    double D[3] = {0, 0, 0}, J[3] = {0, 0, 0};
    for (std::size_t g = 0; g < ng; ++g) {
      std::array<double, 3> mu{0.0, 0.0, 0.0};
      std::array<double, 3> c = centres[f * ng + g];
      if (make_whole) {
        if (!groups[g].empty()) {
          // The molecule made whole from its first atom
          // (FrameImage::whole_group): its dipole and centre as it lies.
          const auto& atoms = groups[g];
          // Displacements are taken from the first atom, so each atom's whole position is r0 * s +
          // d and the dipole sums charge times that position.
          const auto& r0 = base[atoms[0]];
          double mass = 0.0, md[3] = {0.0, 0.0, 0.0};
          const auto add = [&](std::size_t i, const double* d) {
            for (int k = 0; k < 3; ++k) {
              mu[k] += charges[i] * (static_cast<double>(r0[k]) * s + d[k]);
              md[k] += masses_[i] * d[k];
            }
            mass += masses_[i];
          };
          const auto diff = [&](std::size_t j, double* d) {
            for (int k = 0; k < 3; ++k) d[k] = static_cast<double>(base[atoms[j]][k] - r0[k]) * s;
          };
          // place_group_whole hands back each atom's displacement; keeps[g] carries the group's
          // tree into the next frame.
          grouping::place_group_whole(
              atoms.size(), image, diff, [&](std::size_t j, const double* d) { add(atoms[j], d); }, &keeps[g]);
          // The centre becomes the mass-weighted mean of the whole positions; a massless group
          // keeps the centre computed earlier.
          if (mass > 0.0)
            for (int k = 0; k < 3; ++k) c[k] = static_cast<double>(r0[k]) * s + md[k] / mass;
        }
      } else {
        mu = dipoles[f * ng + g];
      }
      double dg[3];
      for (int k = 0; k < 3; ++k) {
        // dg is the dipole about the centre. For charge +1 with mu = (1,0,0) at centre (1,0,0), dg
        // is 0 and J gains (1,0,0).
        dg[k] = mu[k] - group_q[g] * c[k];
        D[k] += dg[k];
        J[k] += group_q[g] * c[k];
      }
      // Sum of rotational dipole magnitudes over every group and frame, averaged into mu_avg
      // below.
      mag_sum += std::sqrt(dg[0] * dg[0] + dg[1] * dg[1] + dg[2] * dg[2]);
    }
    // Per-frame squared norms of D and J and their dot product.
    out.rot_sq.push_back(static_cast<float>(D[0] * D[0] + D[1] * D[1] + D[2] * D[2]));
    out.trans_sq.push_back(static_cast<float>(J[0] * J[0] + J[1] * J[1] + J[2] * J[2]));
    out.rot_trans.push_back(static_cast<float>(D[0] * J[0] + D[1] * J[1] + D[2] * J[2]));
    // Running sums and sums of squares per component for the variance of D and of D + J.
    for (int k = 0; k < 3; ++k) {
      rot[k] += D[k];
      rot2[k] += D[k] * D[k];
      const double t = D[k] + J[k];
      tot[k] += t;
      tot2[k] += t * t;
    }
  }
  const double n = static_cast<double>(nf);
  const double mean_v = vol_sum / n;
  // The negated test also rejects a NaN mean volume.
  if (!(std::isfinite(mean_v) && mean_v > 0.0))
    return vorn_support::Err(ZodiError::Mismatch("dielectric requires a positive periodic box volume"));
  // Dielectric value is 1 + (sum over components of mean square minus squared mean) * kDipoleSq /
  // (V * 1e-30 * T * kThreeEps0Kb); the 1e-30 turns cubic ångström into cubic metres.
  auto eps = [&](const double* m1, const double* m2) {
    double F = 0.0;
    for (int k = 0; k < 3; ++k) {
      const double a = m1[k] / n;
      F += m2[k] / n - a * a;
    }
    return static_cast<float>(1.0 + F * kDipoleSq / (mean_v * 1e-30 * (temperature * kThreeEps0Kb)));
  };
  out.dielectric_rot = eps(rot, rot2);
  out.dielectric_total = eps(tot, tot2);
  // Mean magnitude per frame per first-type group, converted from e·Å to debye.
  out.mu_avg = static_cast<float>(mag_sum / (n0 * n) * kDebyePerEA);
  out.time.resize(nf);
  for (std::size_t f = 0; f < nf; ++f) out.time[f] = static_cast<float>(times_[f]);
  return PlanOutput(std::move(out));
}

}  // namespace zodi_engine::plans::analysis::dielectric
