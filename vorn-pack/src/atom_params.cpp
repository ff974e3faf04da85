/*
 * Builds one AtomParams record per template atom by resolving each value through a fallback chain
 * (structure entry, then global configuration, then a fixed default), applying 1-based per-atom
 * overrides on top, and then checking every record. The list always has atom_count entries,
 * including atoms that no override names. scale_atom_params returns a copy with only the two
 * length fields multiplied.
 */
#include "vorn-pack/src/atom_params.hpp"

#include <cmath>
#include <string>

#include "support/src/number_text.hpp"

namespace vorn_pack::atom_params {

namespace {

// Error message is head, then the text form of n, then tail.
PackError indexed(const char* head, std::uint64_t n, const char* tail) {
  return PackError::InvalidConfig(head + vorn_support::num::integer(n) + tail);
}

}  // namespace

PResult<std::vector<AtomParams>> build_atom_params(const config::PackConfig& config,
                                                   const config::StructureSpec& s, std::size_t atom_count) {
  AtomParams base;
  // Entry radius wins, else half the entry's min_distance, else half the global one; e.g.
  // min_distance 2.0 gives radius 1.0. fabs makes a negative input count by its magnitude.
  if (s.radius) base.radius = std::fabs(*s.radius);
  else if (s.min_distance) base.radius = std::fabs(*s.min_distance * 0.5f);
  else if (config.min_distance) base.radius = std::fabs(*config.min_distance * 0.5f);
  else base.radius = 1.0f;
  base.fscale = s.fscale ? *s.fscale : 1.0f;
  if (s.short_radius) base.short_radius = std::fabs(*s.short_radius);
  else if (config.short_tol_dist) base.short_radius = std::fabs(*config.short_tol_dist * 0.5f);
  else base.short_radius = 0.0f;
  if (s.short_radius_scale) base.short_radius_scale = std::fabs(*s.short_radius_scale);
  else if (config.short_tol_scale) base.short_radius_scale = *config.short_tol_scale;
  else base.short_radius_scale = 1.0f;
  // Setting either short value on the entry enables the close-range term whatever
  // config.use_short_tol says.
  base.use_short_radius = (s.short_radius || s.short_radius_scale) ? true : config.use_short_tol;

  std::vector<AtomParams> out(atom_count, base);
  for (const config::AtomOverride& o : s.atom_overrides) {
    for (std::uint64_t idx : o.indices) {
      // Indices are 1-based, so 0 and anything above atom_count are refused; with atom_count 0
      // every index fails. A later override naming the same atom overwrites earlier fields one by
      // one.
      if (idx == 0 || idx > atom_count) return Err(indexed("atom override index ", idx, " out of range"));
      AtomParams& p = out[static_cast<std::size_t>(idx - 1)];
      if (o.radius) p.radius = std::fabs(*o.radius);
      if (o.fscale) p.fscale = *o.fscale;
      if (o.short_radius) {
        p.short_radius = std::fabs(*o.short_radius);
        p.use_short_radius = true;
      }
      if (o.short_radius_scale) {
        p.short_radius_scale = std::fabs(*o.short_radius_scale);
        p.use_short_radius = true;
      }
    }
  }

  // Runs after the overrides so that overridden values are checked too; e.g. radius 1.0 with an
  // enabled short radius of 1.0 fails the smaller-than test.
  for (std::size_t i = 0; i < out.size(); ++i) {
    AtomParams& p = out[i];
    const std::uint64_t n = i + 1;
    if (p.radius <= 0.0f) return Err(indexed("atom radius must be positive (index ", n, ")"));
    if (p.use_short_radius) {
      if (p.short_radius <= 0.0f) return Err(indexed("short radius must be positive (index ", n, ")"));
      if (p.short_radius >= p.radius) return Err(indexed("short radius must be smaller than radius (index ", n, ")"));
    }
    if (p.fscale <= 0.0f) return Err(indexed("fscale must be positive (index ", n, ")"));
    // A non-positive scale is quietly replaced by 1 rather than reported.
    if (p.short_radius_scale <= 0.0f) p.short_radius_scale = 1.0f;
  }
  return out;
}

std::vector<AtomParams> scale_atom_params(const std::vector<AtomParams>& params, float factor) {
  std::vector<AtomParams> out = params;
  if (std::fabs(factor - 1.0f) < 1.1920929e-7f) return out;
  // fscale, short_radius_scale and use_short_radius stay as they are, so the short radius keeps
  // its ratio to the radius.
  for (AtomParams& p : out) {
    p.radius *= factor;
    p.short_radius *= factor;
  }
  return out;
}

}  // namespace vorn_pack::atom_params
