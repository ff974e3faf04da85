#pragma once
// Overlap relaxation: an optional finishing pass that pushes the molecules of
// overlapping atom pairs apart by rigid translations, sweep after sweep,
// keeping each molecule inside the box and inside its constraints.
#include <cstddef>
#include <optional>
#include <span>

#include "vorn-pack/src/atom_params.hpp"
#include "vorn-pack/src/config.hpp"
#include "vorn-pack/src/error.hpp"
#include "vorn-pack/src/pack_ops.hpp"
#include "zodi-core/src/pbc.hpp"

namespace vorn_pack::relax {

using pack_ops::Vec3;

// Runs up to relax_steps sweeps (none when unset or 0). With a periodic box
// pairs are seen through the minimum image.
PStatus relax_overlaps(const config::PackConfig& config, std::span<vorn_structure::model::AtomRecord> atoms,
                       std::span<Vec3> positions, std::span<const atom_params::AtomParams> atom_params,
                       std::span<pack_ops::Pose> poses, std::size_t n_molecules, float radius_scale,
                       std::span<const std::size_t> mol_structure, std::span<const pack_ops::TemplateEntry> templates,
                       const Vec3& box_size, const Vec3& box_origin, const std::optional<zodi_core::pbc::PbcBox>& pbc);

}  // namespace vorn_pack::relax
