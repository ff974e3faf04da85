#pragma once
// Per-atom parameters of the overlap penalty for one structure entry: contact
// radius, weight and the optional close-range radius and weight, derived from
// the configuration, the entry and its per-atom overrides.
#include <cstddef>
#include <vector>

#include "vorn-pack/src/config.hpp"
#include "vorn-pack/src/error.hpp"

namespace vorn_pack::atom_params {

struct AtomParams {
  float radius = 1.0f;
  float fscale = 1.0f;
  float short_radius = 0.0f;
  float short_radius_scale = 1.0f;
  bool use_short_radius = false;
  bool operator==(const AtomParams&) const = default;
};

// One record per template atom (atom_count of them). `config` is the
// normalised configuration. Errors are of the invalid-configuration kind.
PResult<std::vector<AtomParams>> build_atom_params(const config::PackConfig& config,
                                                   const config::StructureSpec& structure, std::size_t atom_count);

// A copy with radius and short_radius multiplied by factor; an unchanged copy
// when factor is within single-precision epsilon of 1.
std::vector<AtomParams> scale_atom_params(const std::vector<AtomParams>& params, float factor);

}  // namespace vorn_pack::atom_params
