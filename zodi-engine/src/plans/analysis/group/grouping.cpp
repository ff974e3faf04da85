/*
 * Turns a selection into groups of atom indices, keyed by atom, residue number, chain or (chain,
 * residue) pair, and then computes the groups' centres in several forms. GroupSpec::build produces
 * the GroupMap whose groups the remaining functions take. Those functions flatten the groups into
 * CSR arrays, compute plain mass-weighted centres per frame, or make groups whole in each frame's
 * cell. AtomUnwrap follows atoms through time instead. Its reset must run before advance or
 * advance_chunk, and centres reads only the state left by the last advance.
 */
#include "zodi-engine/src/plans/analysis/group/grouping.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "zodi-core/src/centers.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::analysis::grouping {

using zodi_core::ZodiError;

ZResult<GroupBy> GroupBy::parse(std::string_view text) {
  if (text == "atom") return atom();
  if (text == "resid") return resid();
  if (text == "chain") return chain();
  // Both spellings give the same value, so the pair's order in the text has no effect.
  if (text == "resid_chain" || text == "chain_resid") return resid_chain();
  return vorn_support::Err(ZodiError::Parse("invalid group_by '" + std::string(text) +
                                            "' (use atom, resid, chain, resid_chain)"));
}

std::vector<std::size_t> GroupMap::type_ids() const {
  // The list is returned as stored; build has already checked that it holds one entry per group.
  if (group_types) return *group_types;
  return std::vector<std::size_t>(groups.size(), 0);
}

std::vector<std::size_t> GroupMap::type_counts() const {
  // Without a type list every group counts as type 0, so there is a single count.
  if (!group_types) return {groups.size()};
  std::size_t top = 0;
  for (const std::size_t t : *group_types) top = std::max(top, t);
  // Example: types {0, 2, 2} give top 2, three counts and the result {1, 0, 2}. The empty guard
  // returns no counts rather than one zero count.
  std::vector<std::size_t> counts(group_types->empty() ? 0 : top + 1, 0);
  for (const std::size_t t : *group_types) ++counts[t];
  return counts;
}

ZResult<GroupMap> GroupSpec::build(const System& system) const {
  const auto sel = selection.span();
  if (sel.empty()) return vorn_support::Err(ZodiError::Mismatch("empty selection for grouping"));
  const auto& atoms = system.atoms;
  const std::size_t n = system.n_atoms();
  // Indices are checked before any grouping so the chain_id and resid reads below stay in range.
  for (const uint32_t i : sel)
    if (i >= n)
      return vorn_support::Err(ZodiError::InvalidSelection("selection index " + std::to_string(i) +
                                                           " out of bounds for system with " + std::to_string(n) +
                                                           " atoms"));
  GroupMap map;
  // Keeps selection order, one group per entry; a repeated index becomes a repeated group.
  if (group_by == GroupBy::atom()) {
    map.groups.reserve(sel.size());
    for (const uint32_t i : sel) map.groups.push_back({i});
  } else {
    // The ordered map emits groups sorted by key, not in selection order, while atoms inside a
    // group keep selection order.
    std::map<std::pair<int64_t, int64_t>, std::vector<std::size_t>> keyed;
    for (const uint32_t i : sel) {
      const int64_t chain = static_cast<int64_t>(atoms.chain_id[i]);
      const int64_t resid = static_cast<int64_t>(atoms.resid[i]);
      // Single-key modes leave the second component 0, so keys compare by their first component
      // alone.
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
    // The types must match the group count after grouping; for example, grouping by chain over two
    // chains needs exactly two types.
    if (group_types->size() != map.groups.size())
      return vorn_support::Err(ZodiError::Mismatch("group_types length does not match group count"));
    map.group_types = *group_types;
  }
  return map;
}

std::tuple<std::vector<uint32_t>, std::vector<uint32_t>, std::size_t> groups_to_csr(
    const std::vector<std::vector<std::size_t>>& groups) {
  // The leading 0 lets group g span offsets[g] up to offsets[g + 1]. Example: {{4, 5}, {7}} gives
  // offsets {0, 2, 3}, indices {4, 5, 7} and max_len 2.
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

// Each anchor contributes its three indices in order, so anchor a sits at entries 3a to 3a + 2.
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
  // Integer division drops any trailing partial frame.
  const std::size_t frames = coords.size() / n_atoms;
  // Zero-filled so that a group whose masses do not sum to a positive value stays at the origin.
  std::vector<std::array<double, 3>> out(frames * groups.size(), {0.0, 0.0, 0.0});
  for (std::size_t f = 0; f < frames; ++f) {
    const auto* base = coords.data() + f * n_atoms;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      double s[3] = {0.0, 0.0, 0.0};
      double m = 0.0;
      for (const std::size_t i : groups[g]) {
        const double w = masses[i];
        // Sums are accumulated in double even though positions are stored as float.
        for (int k = 0; k < 3; ++k) s[k] += w * static_cast<double>(base[i][k]);
        m += w;
      }
      if (m > 0.0)
        for (int k = 0; k < 3; ++k) out[f * groups.size() + g][k] = s[k] / m * scale;
    }
  }
  return out;
}

void whole_group_centres(const std::array<float, 4>* frame, const std::vector<std::vector<std::size_t>>& groups,
                         std::span<const double> masses, const zodi_core::neighbors::FrameImage& image, double scale,
                         std::array<double, 3>* out, WholeKeeps* keeps) {
  constexpr double kAbsent = std::numeric_limits<double>::quiet_NaN();
  const auto mass = [&](std::size_t i) { return masses[i]; };
  for (std::size_t g = 0; g < groups.size(); ++g) {
    double s[3];
    bool present = false;
    // Returns the summed mass of the atoms present and fills s and present; keep_of grows the
    // keeps to the group count on first use.
    const double m = zodi_core::centers::whole_weighted_sum(frame, std::span<const std::size_t>(groups[g]), image,
                                                            mass, s, &present, keep_of(keeps, g, groups.size()));
    // Not a number when no atom is present, the centre when mass is positive, otherwise the
    // origin.
    if (!present) out[g] = {kAbsent, kAbsent, kAbsent};
    else if (m > 0.0) out[g] = {s[0] / m * scale, s[1] / m * scale, s[2] / m * scale};
    else out[g] = {0.0, 0.0, 0.0};
  }
}

void whole_centre_coords(const zodi_core::FrameChunk& chunk, const std::vector<std::vector<std::size_t>>& groups,
                         std::span<const double> masses, std::vector<std::array<float, 4>>& out, WholeKeeps* keeps) {
  const std::size_t per = chunk.n_atoms;
  // Starts from the frames as read, so every atom not rewritten below keeps its input position.
  out.assign(chunk.coords.begin(), chunk.coords.begin() + static_cast<std::ptrdiff_t>(chunk.n_frames * per));
  // Single-atom groups need no whole-making, so the plain copy already gives their centres.
  if (!has_multi_atom_group(groups)) return;
  const auto mass = [&](std::size_t i) { return masses[i]; };
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto image = zodi_core::neighbors::FrameImage::or_none(chunk.frame_cell(f));
    // Reads come from the chunk and writes go to out, so placing one atom never changes the input
    // of another.
    const auto* read = chunk.coords.data() + f * per;
    auto* frame = out.data() + f * per;
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
      const auto& g = groups[gi];
      if (g.size() < 2) continue;
      double s[3];
      bool present = false;
      const double m = zodi_core::centers::whole_weighted_sum(
          read, std::span<const std::size_t>(g), image, mass, s, &present, [&](std::size_t i, const double* x) {
            for (std::size_t k = 0; k < 3; ++k) frame[i][k] = static_cast<float>(x[k]);
          },
          keep_of(keeps, gi, groups.size()));
      // A group with no atom present stays as read.
      if (!present) continue;
      for (const std::size_t i : g) {
        // Placing each absent atom at the centre of the present ones leaves that weighted centre
        // unchanged whatever its mass, so a device averaging every atom gets the same value. The
        // centre is unscaled here because coordinates are in input units.
        if (geometry::utils::present(read[i])) continue;
        for (std::size_t k = 0; k < 3; ++k) frame[i][k] = m > 0.0 ? static_cast<float>(s[k] / m) : 0.0f;
      }
    }
  }
}

bool has_multi_atom_group(const std::vector<std::vector<std::size_t>>& groups) {
  for (const auto& g : groups)
    if (g.size() > 1) return true;
  return false;
}

// Flattens the groups into per-entry arrays and sizes every per-entry state here, so advance
// allocates nothing.
void AtomUnwrap::reset(const std::vector<std::vector<std::size_t>>& groups, std::span<const double> masses) {
  atoms_.clear();
  offsets_.assign(1, 0);
  weights_.clear();
  for (const auto& g : groups) {
    double m = 0.0;
    for (const std::size_t i : g) m += masses[i];
    // A zero inverse makes every weight of a massless group 0, so its centre comes out at the
    // origin.
    const double inv = m > 0.0 ? 1.0 / m : 0.0;
    for (const std::size_t i : g) {
      atoms_.push_back(i);
      weights_.push_back(masses[i] * inv);
    }
    offsets_.push_back(atoms_.size());
  }
  previous_.assign(atoms_.size(), {0.0, 0.0, 0.0});
  unwrapped_.assign(atoms_.size(), {0.0, 0.0, 0.0});
  seen_.assign(atoms_.size(), 0);
  present_.assign(atoms_.size(), 1);
  absent_ = 0;
  started_ = false;
}

void AtomUnwrap::advance(const std::array<float, 4>* frame, const zodi_core::CellBox& box, bool selected) {
  const std::size_t n = atoms_.size();
  absent_ = 0;
  // The first frame has no earlier positions to difference, so a default image is used; later
  // frames take the nearest image in their own cell.
  const auto image = started_ ? zodi_core::neighbors::FrameImage::or_none(box) : zodi_core::neighbors::FrameImage{};
  const double reach = image.own_image_reach();
  for (std::size_t j = 0; j < n; ++j) {
    // With selected, entry j reads frame slot j directly instead of atom index atoms_[j].
    const auto& p = frame[selected ? j : atoms_[j]];
    if (!geometry::utils::present(p)) {
      // Absent: the atom keeps where it last was.
      present_[j] = 0;
      ++absent_;
      continue;
    }
    present_[j] = 1;
    const std::array<double, 3> x{static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])};
    // An atom's first presence sets both its read and unwrapped positions, without any step.
    if (!seen_[j]) {
      previous_[j] = x;
      unwrapped_[j] = x;
      seen_[j] = 1;
      continue;
    }
    double d[3] = {x[0] - previous_[j][0], x[1] - previous_[j][1], x[2] - previous_[j][2]};
    // A step shorter than reach on every axis is taken as read; otherwise it is imaged to the
    // nearest copy, undoing a wrap by the cell.
    if (!(std::fabs(d[0]) < reach && std::fabs(d[1]) < reach && std::fabs(d[2]) < reach)) image.apply(d);
    for (std::size_t k = 0; k < 3; ++k) unwrapped_[j][k] += d[k];
    // previous_ keeps the wrapped position read, while unwrapped_ accumulates the steps.
    previous_[j] = x;
  }
  started_ = true;
}

bool AtomUnwrap::group_present(std::size_t g) const {
  // When no entry was absent from the last frame, the per-entry scan is skipped.
  if (absent_ == 0) return true;
  for (std::size_t j = offsets_[g]; j < offsets_[g + 1]; ++j)
    if (!present_[j]) return false;
  return true;
}

void AtomUnwrap::centres(double scale, std::vector<std::array<double, 3>>& out) const {
  constexpr double kAbsent = std::numeric_limits<double>::quiet_NaN();
  // offsets_ holds one more entry than there are groups.
  for (std::size_t g = 0; g + 1 < offsets_.size(); ++g) {
    if (!group_present(g)) {
      out[g] = {kAbsent, kAbsent, kAbsent};
      continue;
    }
    double s[3] = {0.0, 0.0, 0.0};
    for (std::size_t j = offsets_[g]; j < offsets_[g + 1]; ++j)
      for (std::size_t k = 0; k < 3; ++k) s[k] += weights_[j] * unwrapped_[j][k];
    out[g] = {s[0] * scale, s[1] * scale, s[2] * scale};
  }
}

void AtomUnwrap::advance_chunk(const zodi_core::FrameChunk& chunk, bool selected,
                               std::vector<std::array<float, 4>>& out, std::vector<uint8_t>& absent) {
  const std::size_t per = chunk.n_atoms, ng = offsets_.size() - 1;
  out.assign(chunk.coords.begin(), chunk.coords.begin() + static_cast<std::ptrdiff_t>(chunk.n_frames * per));
  absent.assign(chunk.n_frames * ng, 0);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    auto* frame = out.data() + f * per;
    // advance reads out's copy of the frame before the loop below overwrites the followed atoms.
    advance(frame, chunk.frame_cell(f), selected);
    for (std::size_t j = 0; j < atoms_.size(); ++j) {
      // Absent atoms keep the coordinates read for this frame.
      if (!present_[j]) continue;
      auto& p = frame[selected ? j : atoms_[j]];
      for (std::size_t k = 0; k < 3; ++k) p[k] = static_cast<float>(unwrapped_[j][k]);
    }
    // Flags are written only when something was absent; otherwise the zeros from assign remain.
    for (std::size_t g = 0; absent_ != 0 && g < ng; ++g) absent[f * ng + g] = group_present(g) ? 0 : 1;
  }
}

}  // namespace zodi_engine::plans::analysis::grouping
