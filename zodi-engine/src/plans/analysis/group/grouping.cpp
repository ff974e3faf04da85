#include "zodi-engine/src/plans/analysis/group/grouping.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>

namespace zodi_engine::plans::analysis::grouping {

using zodi_core::ZodiError;

ZResult<GroupBy> GroupBy::parse(std::string_view text) {
  if (text == "atom") return atom();
  if (text == "resid") return resid();
  if (text == "chain") return chain();
  if (text == "resid_chain" || text == "chain_resid") return resid_chain();
  return vorn_support::Err(ZodiError::Parse("invalid group_by '" + std::string(text) +
                                            "' (use atom, resid, chain, resid_chain)"));
}

std::vector<std::size_t> GroupMap::type_ids() const {
  if (group_types) return *group_types;
  return std::vector<std::size_t>(groups.size(), 0);
}

std::vector<std::size_t> GroupMap::type_counts() const {
  if (!group_types) return {groups.size()};
  std::size_t top = 0;
  for (const std::size_t t : *group_types) top = std::max(top, t);
  std::vector<std::size_t> counts(group_types->empty() ? 0 : top + 1, 0);
  for (const std::size_t t : *group_types) ++counts[t];
  return counts;
}

ZResult<GroupMap> GroupSpec::build(const System& system) const {
  const auto sel = selection.span();
  if (sel.empty()) return vorn_support::Err(ZodiError::Mismatch("empty selection for grouping"));
  const auto& atoms = system.atoms;
  const std::size_t n = system.n_atoms();
  for (const uint32_t i : sel)
    if (i >= n)
      return vorn_support::Err(ZodiError::InvalidSelection("selection index " + std::to_string(i) +
                                                           " out of bounds for system with " + std::to_string(n) +
                                                           " atoms"));
  GroupMap map;
  if (group_by == GroupBy::atom()) {
    map.groups.reserve(sel.size());
    for (const uint32_t i : sel) map.groups.push_back({i});
  } else {
    std::map<std::pair<int64_t, int64_t>, std::vector<std::size_t>> keyed;
    for (const uint32_t i : sel) {
      const int64_t chain = static_cast<int64_t>(atoms.chain_id[i]);
      const int64_t resid = static_cast<int64_t>(atoms.resid[i]);
      std::pair<int64_t, int64_t> key{0, 0};
      if (group_by == GroupBy::resid()) key = {resid, 0};
      else if (group_by == GroupBy::chain()) key = {chain, 0};
      else key = {chain, resid};
      keyed[key].push_back(i);
    }
    map.groups.reserve(keyed.size());
    for (auto& [k, g] : keyed) map.groups.push_back(std::move(g));
  }
  if (map.groups.empty()) return vorn_support::Err(ZodiError::Mismatch("no groups produced"));
  if (group_types) {
    if (group_types->size() != map.groups.size())
      return vorn_support::Err(ZodiError::Mismatch("group_types length does not match group count"));
    map.group_types = *group_types;
  }
  return map;
}

std::tuple<std::vector<uint32_t>, std::vector<uint32_t>, std::size_t> groups_to_csr(
    const std::vector<std::vector<std::size_t>>& groups) {
  std::vector<uint32_t> offsets{0};
  std::vector<uint32_t> indices;
  std::size_t max_len = 0;
  offsets.reserve(groups.size() + 1);
  for (const auto& g : groups) {
    for (const std::size_t i : g) indices.push_back(static_cast<uint32_t>(i));
    offsets.push_back(static_cast<uint32_t>(indices.size()));
    max_len = std::max(max_len, g.size());
  }
  return {std::move(offsets), std::move(indices), max_len};
}

std::vector<uint32_t> anchors_to_u32(const std::vector<std::array<std::size_t, 3>>& anchors) {
  std::vector<uint32_t> out;
  out.reserve(anchors.size() * 3);
  for (const auto& a : anchors)
    for (const std::size_t i : a) out.push_back(static_cast<uint32_t>(i));
  return out;
}

ZResult<std::vector<std::array<double, 3>>> compute_group_com(std::span<const std::array<float, 4>> coords,
                                                              std::size_t n_atoms,
                                                              const std::vector<std::vector<std::size_t>>& groups,
                                                              std::span<const double> masses, double scale) {
  if (n_atoms == 0) return vorn_support::Err(ZodiError::Mismatch("group centres need at least one atom per frame"));
  for (const auto& g : groups)
    for (const std::size_t i : g)
      if (i >= n_atoms || i >= masses.size())
        return vorn_support::Err(ZodiError::Mismatch("group atom index " + std::to_string(i) +
                                                     " out of bounds for " + std::to_string(n_atoms) + " atoms"));
  const std::size_t frames = coords.size() / n_atoms;
  std::vector<std::array<double, 3>> out(frames * groups.size(), {0.0, 0.0, 0.0});
  for (std::size_t f = 0; f < frames; ++f) {
    const auto* base = coords.data() + f * n_atoms;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      double s[3] = {0.0, 0.0, 0.0};
      double m = 0.0;
      for (const std::size_t i : groups[g]) {
        const double w = masses[i];
        for (int k = 0; k < 3; ++k) s[k] += w * static_cast<double>(base[i][k]);
        m += w;
      }
      if (m > 0.0)
        for (int k = 0; k < 3; ++k) out[f * groups.size() + g][k] = s[k] / m * scale;
    }
  }
  return out;
}

std::array<double, 3> whole_group_centre(const std::array<float, 4>* frame, std::span<const std::size_t> group,
                                         std::span<const double> masses, double inv_mass,
                                         const zodi_core::pbc_utils::FrameImage& image) {
  if (group.empty() || inv_mass == 0.0) return {0.0, 0.0, 0.0};
  const auto& r0 = frame[group[0]];
  double s[3] = {0.0, 0.0, 0.0};
  for (std::size_t j = 1; j < group.size(); ++j) {
    const std::size_t i = group[j];
    double d[3];
    for (int k = 0; k < 3; ++k) d[k] = static_cast<double>(frame[i][k]) - static_cast<double>(r0[k]);
    image.apply(d);
    const double w = masses[i];
    for (int k = 0; k < 3; ++k) s[k] += w * d[k];
  }
  return {static_cast<double>(r0[0]) + s[0] * inv_mass, static_cast<double>(r0[1]) + s[1] * inv_mass,
          static_cast<double>(r0[2]) + s[2] * inv_mass};
}

void make_groups_whole(std::span<std::array<float, 4>> frame, const std::vector<std::vector<std::size_t>>& groups,
                       const zodi_core::pbc_utils::FrameImage& image) {
  if (image.is_none()) return;
  for (const auto& g : groups) {
    if (g.size() < 2) continue;
    const auto r0 = frame[g[0]];
    for (std::size_t j = 1; j < g.size(); ++j) {
      auto& p = frame[g[j]];
      double d[3];
      for (int k = 0; k < 3; ++k) d[k] = static_cast<double>(p[k]) - static_cast<double>(r0[k]);
      image.apply(d);
      for (int k = 0; k < 3; ++k) p[k] = static_cast<float>(static_cast<double>(r0[k]) + d[k]);
    }
  }
}

bool has_multi_atom_group(const std::vector<std::vector<std::size_t>>& groups) {
  for (const auto& g : groups)
    if (g.size() > 1) return true;
  return false;
}

void whole_group_centres(const std::array<float, 4>* frame, const std::vector<std::vector<std::size_t>>& groups,
                         std::span<const double> masses, std::span<const double> inv_masses,
                         const zodi_core::CellBox& box, double scale, std::vector<std::array<double, 3>>& out) {
  const auto image = zodi_core::pbc_utils::FrameImage::or_none(box);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto c = whole_group_centre(frame, groups[g], masses, inv_masses[g], image);
    out[g] = {c[0] * scale, c[1] * scale, c[2] * scale};
  }
}

std::vector<std::array<float, 4>> whole_chunk_coords(const zodi_core::FrameChunk& chunk,
                                                     const std::vector<std::vector<std::size_t>>& groups) {
  std::vector<std::array<float, 4>> out(chunk.coords.begin(),
                                        chunk.coords.begin() + static_cast<std::ptrdiff_t>(chunk.n_frames * chunk.n_atoms));
  if (!has_multi_atom_group(groups)) return out;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto image = zodi_core::pbc_utils::FrameImage::or_none(chunk.frame_box(f));
    make_groups_whole(std::span<std::array<float, 4>>(out.data() + f * chunk.n_atoms, chunk.n_atoms), groups, image);
  }
  return out;
}

void CentreTrack::reset(std::size_t n_groups) {
  previous_.assign(n_groups, {0.0, 0.0, 0.0});
  unwrapped_.assign(n_groups, {0.0, 0.0, 0.0});
  started_ = false;
}

void CentreTrack::advance(std::span<const std::array<double, 3>> current, const zodi_core::CellBox& box,
                          double scale) {
  const std::size_t n = std::min(current.size(), unwrapped_.size());
  if (!started_) {
    std::copy(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(n), previous_.begin());
    std::copy(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(n), unwrapped_.begin());
    started_ = true;
    return;
  }
  const bool ortho = box.is_orthorhombic();
  double edge[3] = {0.0, 0.0, 0.0};
  if (ortho)
    for (int k = 0; k < 3; ++k) edge[k] = static_cast<double>(box.v[static_cast<std::size_t>(k)]) * scale;
  for (std::size_t g = 0; g < n; ++g) {
    for (std::size_t k = 0; k < 3; ++k) {
      double d = current[g][k] - previous_[g][k];
      if (edge[k] > 0.0) d -= std::round(d / edge[k]) * edge[k];
      unwrapped_[g][k] += d;
    }
    previous_[g] = current[g];
  }
}

}  // namespace zodi_engine::plans::analysis::grouping
