#include "zodi-engine/src/plans/analysis/saltbridge/saltbr.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <utility>

#include "support/src/memory.hpp"
#include "zodi-core/src/centers.hpp"
#include "zodi-core/src/neighbors/periodic_cell.hpp"

namespace zodi_engine::plans::analysis::saltbr {

using zodi_core::ZodiError;

namespace {

// A group whose charges sum to no more than this in magnitude is neutral.
constexpr double kNeutral = 1e-5;

std::string group_label(const System& system, std::size_t atom, GroupBy by) {
  const auto& at = system.atoms;
  const std::string_view rn = system.str(at.resname_id[atom]);
  const std::string resname = rn.empty() ? std::string("RES") : std::string(rn);
  const std::string_view ch = system.str(at.chain_id[atom]);
  const std::string chain = ch.empty() ? std::to_string(at.chain_id[atom]) : std::string(ch);
  const std::string resid = std::to_string(at.resid[atom]);
  switch (by.value) {
    case GroupBy::Value::Atom:
      return resname + resid + "-" + std::to_string(atom + 1);
    case GroupBy::Value::Resid:
      return resname + resid;
    case GroupBy::Value::Chain:
      return "chain:" + chain;
    case GroupBy::Value::ResidChain:
      return resname + resid + "@" + chain;
  }
  return resname + resid;
}

// A pair's class from its groups' signs: 0 both positive, 1 both negative,
// 2 opposite.
uint8_t pair_class_of(int8_t si, int8_t sj) {
  const bool pi = si > 0, pj = sj > 0;
  return pi && pj ? 0 : (!pi && !pj ? 1 : 2);
}

using u128 = unsigned __int128;

uint64_t saturate(u128 v) {
  return v > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v);
}

// The memory a run may count on: what the system can hand out now without
// swapping, else its physical memory; 0 when neither is known. Past it a
// run would end with the system stopping the process, not with an error.
uint64_t memory_limit() {
  const uint64_t available = vorn_support::memory::available_bytes();
  return available != 0 ? available : vorn_support::memory::physical_bytes();
}

// ", more than the {n} bytes of memory this machine has free" when known.
std::string beyond_memory(uint64_t limit) {
  if (limit == 0) return {};
  return ", more than the " + std::to_string(limit) + " bytes of memory this machine has free";
}

// The refusal of a run whose pair tables (`bytes`, with one frame), or the
// whole run of the announced frames (`run_bytes`), cannot be held.
ZodiError tables_too_large(std::size_t groups, uint64_t pairs, uint64_t bytes, std::optional<std::size_t> frames,
                           uint64_t run_bytes, uint64_t limit) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const std::string need = (bytes == kMax ? "more than " : "") + std::to_string(bytes) + " bytes";
  std::string text = "salt bridges of " + std::to_string(groups) + " charged groups: every one of their " +
                     std::to_string(pairs) + " pairs is kept, which needs " + need + " with the first frame and " +
                     std::to_string(saturate(u128{pairs} * 4)) + " bytes per further frame";
  if (frames && *frames > 1 && bytes != kMax)
    text += std::string(" (") + (run_bytes == kMax ? "more than " : "") + std::to_string(run_bytes) +
            " bytes for the run's " + std::to_string(*frames) + " frames)";
  return ZodiError::OutOfMemory(text + beyond_memory(limit));
}

}  // namespace

uint64_t pair_table_bytes(std::span<const uint64_t> groups_by_label_length, uint64_t per_pair,
                          uint64_t per_label_char) {
  // libstdc++ keeps a label of up to 15 characters inside the string; a
  // longer one takes its characters and a terminator from the heap.
  constexpr std::size_t kInline = 15;
  constexpr u128 kPerPair = sizeof(std::array<uint32_t, 2>) + sizeof(std::string) + sizeof(uint8_t) + sizeof(float) +
                            sizeof(uint64_t) + sizeof(float);
  u128 total = 0;
  const std::size_t n = groups_by_label_length.size();
  for (std::size_t a = 0; a < n; ++a) {
    const u128 ca = groups_by_label_length[a];
    if (ca == 0) continue;
    for (std::size_t b = a; b < n; ++b) {
      const u128 cb = groups_by_label_length[b];
      if (cb == 0) continue;
      const u128 pairs = a == b ? ca * (ca - 1) / 2 : ca * cb;
      const std::size_t len = a + b + 1;  // "{}:{}"
      const u128 per = kPerPair + per_pair + u128{per_label_char} * len + (len > kInline ? len + 1 : 0);
      if (pairs != 0 && per > (~u128{0} - total) / pairs) return std::numeric_limits<uint64_t>::max();
      total += pairs * per;
    }
  }
  return saturate(total);
}

ZStatus SaltBridgePlan::init(const System& system, const Device& device) {
  (void)device;
  time.clear();
  distances.clear();
  frames = 0;
  if (charges.size() != system.n_atoms())
    return vorn_support::Err(ZodiError::Mismatch("charges length does not match atom count"));
  for (const double q : charges)
    if (!std::isfinite(q)) return vorn_support::Err(ZodiError::Parse("saltbr charges must contain only finite values"));
  if (truncate && (!std::isfinite(*truncate) || !(*truncate > 0.0)))
    return vorn_support::Err(ZodiError::Parse("saltbr truncate must be finite and > 0"));
  if (contact_cutoff && (!std::isfinite(*contact_cutoff) || !(*contact_cutoff > 0.0)))
    return vorn_support::Err(ZodiError::Parse("saltbr contact_cutoff must be finite and > 0"));
  if (!std::isfinite(length_scale) || !(length_scale > 0.0))
    return vorn_support::Err(ZodiError::Parse("saltbr length_scale must be finite and > 0"));
  const grouping::GroupSpec group_spec{selection, std::nullopt, group_by};
  auto map = VORN_TRY(group_spec.build(system));
  groups.clear();
  group_labels.clear();
  group_charge.clear();
  group_sign.clear();
  for (auto& g : map.groups) {
    double q = 0.0;
    for (const std::size_t a : g) {
      if (a >= charges.size())
        return vorn_support::Err(ZodiError::Mismatch("saltbr selection index out of bounds"));
      q += charges[a];
    }
    if (std::abs(q) <= kNeutral) continue;
    group_labels.push_back(g.empty() ? std::string() : group_label(system, g.front(), group_by));
    group_charge.push_back(q);
    group_sign.push_back(q > 0.0 ? int8_t{1} : int8_t{-1});
    groups.push_back(std::move(g));
  }
  if (groups.size() < 2)
    return vorn_support::Err(ZodiError::Mismatch("saltbr requires at least two non-neutral charged groups"));

  // Every pair is kept: refused, before any frame is read, when their tables
  // cannot be held.
  auto drop_pairs = [&] {
    pair_group_index = {};
    pair_labels = {};
    pair_class = {};
    min_distance = {};
    contact_count = {};
    unseen_ = {};
  };
  drop_pairs();
  const std::size_t ng = groups.size();
  const u128 n_pairs = u128{ng} * (ng - 1) / 2;
  std::vector<uint64_t> by_length;
  for (const auto& label : group_labels) {
    if (label.size() >= by_length.size()) by_length.resize(label.size() + 1, 0);
    ++by_length[label.size()];
  }
  const uint64_t table_bytes = pair_table_bytes(by_length, result_bytes_per_pair, result_bytes_per_label_char);
  const uint64_t limit = memory_limit();
  const uint64_t np64 = saturate(n_pairs);
  // The frames announced add their distances beyond the first.
  const u128 announced = n_frames_hint && *n_frames_hint > 1 ? u128{*n_frames_hint - 1} * n_pairs * sizeof(float) : 0;
  const u128 run_bytes = u128{table_bytes} + announced;
  if (ng - 1 > std::numeric_limits<uint32_t>::max() || n_pairs > std::numeric_limits<std::size_t>::max() ||
      table_bytes == std::numeric_limits<uint64_t>::max() || (limit != 0 && run_bytes > limit))
    return vorn_support::Err(tables_too_large(ng, np64, table_bytes, n_frames_hint, saturate(run_bytes), limit));
  const auto np = static_cast<std::size_t>(n_pairs);
  try {
    pair_group_index.reserve(np);
    pair_labels.reserve(np);
    pair_class.reserve(np);
    for (std::size_t i = 0; i + 1 < ng; ++i)
      for (std::size_t j = i + 1; j < ng; ++j) {
        pair_group_index.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(j)});
        pair_labels.push_back(group_labels[i] + ":" + group_labels[j]);
        pair_class.push_back(pair_class_of(group_sign[i], group_sign[j]));
      }
    min_distance.assign(np, std::numeric_limits<float>::infinity());
    contact_count.assign(np, 0);
    std::size_t n_atoms = 0;
    for (const auto& g : groups) n_atoms += g.size();
    unseen_.reserve(n_atoms);
    for (const auto& g : groups) unseen_.insert(unseen_.end(), g.begin(), g.end());
  } catch (const std::exception&) {  // bad_alloc, length_error
    drop_pairs();
    return vorn_support::Err(ZodiError::OutOfMemory(
        "salt bridges of " + std::to_string(ng) + " charged groups: the tables of their " + std::to_string(np) +
        " pairs (" + std::to_string(table_bytes) + " bytes) could not be allocated"));
  }
  return {};
}

ZStatus SaltBridgePlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  if (chunk.coords.size() < chunk.n_frames * chunk.n_atoms)
    return vorn_support::Err(ZodiError::Mismatch("trajectory atom count does not match system"));
  for (const auto& g : groups)
    for (const std::size_t a : g)
      if (a >= chunk.n_atoms)
        return vorn_support::Err(ZodiError::Mismatch("trajectory atom count does not match system"));
  const std::size_t ng = groups.size();
  // The distances grow by one value per pair and frame: refused before the
  // chunk is measured when they can no longer be held.
  const std::size_t np = pair_group_index.size();
  const u128 held = (u128{frames} + chunk.n_frames) * np;
  const uint64_t limit = held > distances.capacity() ? memory_limit() : 0;
  const u128 bytes = held * sizeof(float);
  if (held > std::numeric_limits<std::size_t>::max() / sizeof(float) || (limit != 0 && bytes > limit))
    return vorn_support::Err(ZodiError::OutOfMemory(
        "salt bridge distances of " + std::to_string(saturate(u128{frames} + chunk.n_frames)) + " frames x " +
        std::to_string(np) + " pairs need " + std::to_string(saturate(bytes)) + " bytes" + beyond_memory(limit)));
  // Room for half as many again as held, where memory allows, so that a long
  // run copies its distances a few times rather than once a chunk.
  u128 room = held;
  if (held > distances.capacity()) {
    const u128 grown = u128{distances.capacity()} + distances.capacity() / 2;
    if (grown > held && grown <= std::numeric_limits<std::size_t>::max() / sizeof(float) &&
        (limit == 0 || grown * sizeof(float) <= limit))
      room = grown;
  }
  try {
    try {
      distances.reserve(static_cast<std::size_t>(room));
    } catch (const std::bad_alloc&) {
      if (room == held) throw;
      distances.reserve(static_cast<std::size_t>(held));
    }
    // The frame times grow with the distances, a frame each.
    const std::size_t times = static_cast<std::size_t>(frames) + chunk.n_frames;
    if (times > time.capacity()) time.reserve(std::max(times, time.capacity() + time.capacity() / 2));
    centres_.resize(ng);
  } catch (const std::exception&) {  // bad_alloc, length_error
    return vorn_support::Err(ZodiError::OutOfMemory(
        "salt bridge distances of " + std::to_string(saturate(u128{frames} + chunk.n_frames)) + " frames x " +
        std::to_string(np) + " pairs (" + std::to_string(saturate(bytes)) +
        " bytes) could not be allocated"));
  }
  const auto charge = [&](std::size_t a) { return charges[a]; };
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // Each group made whole in the frame's cell, its charge-weighted centre
    // over its atoms present; each pair's distance at the nearest image, of
    // the centres in scaled units (a singular triclinic cell fails the run).
    const zodi_core::CellBox cell = chunk.frame_cell(f);
    const auto whole = VORN_TRY(zodi_core::neighbors::FrameImage::of(cell));
    const auto image = VORN_TRY(zodi_core::neighbors::FrameImage::of(cell, length_scale));
    time.push_back(chunk.time_ps && f < chunk.time_ps->size() ? (*chunk.time_ps)[f] : static_cast<float>(frames));
    const auto* frame = chunk.coords.data() + f * chunk.n_atoms;
    // The atoms present at last leave the list of those never seen.
    for (std::size_t k = 0; k < unseen_.size();) {
      if (zodi_core::frame::finite_xyz(frame[unseen_[k]])) {
        unseen_[k] = unseen_.back();
        unseen_.pop_back();
      } else {
        ++k;
      }
    }
    for (std::size_t g = 0; g < ng; ++g) {
      double c[3];
      const double q = zodi_core::centers::whole_weighted_sum(frame, std::span<const std::size_t>(groups[g]), whole,
                                                              charge, c);
      // Without its absent atoms a group may hold no charge: no centre then.
      if (!(std::fabs(q) > kNeutral)) c[0] = c[1] = c[2] = std::numeric_limits<double>::quiet_NaN();
      for (std::size_t k = 0; k < 3; ++k) centres_[g][k] = length_scale * c[k] / q;
    }
    for (std::size_t p = 0; p < pair_group_index.size(); ++p) {
      const auto& ci = centres_[pair_group_index[p][0]];
      const auto& cj = centres_[pair_group_index[p][1]];
      double d[3] = {cj[0] - ci[0], cj[1] - ci[1], cj[2] - ci[2]};
      const double d2 = image.apply(d);
      const double dist = std::sqrt(d2);
      const float v = static_cast<float>(dist);
      distances.push_back(v);
      if (v < min_distance[p]) min_distance[p] = v;
      if (contact_cutoff && dist < *contact_cutoff) ++contact_count[p];
    }
    ++frames;
  }
  return {};
}

void SaltBridgePlan::drop_unseen_charges() {
  if (frames == 0 || unseen_.empty()) return;
  std::sort(unseen_.begin(), unseen_.end());
  bool flipped = false;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    double q = 0.0;
    for (const std::size_t a : groups[g])
      if (!std::binary_search(unseen_.begin(), unseen_.end(), a)) q += charges[a];
    group_charge[g] = q;
    if (!(std::fabs(q) > kNeutral)) continue;  // no charge left: the full charge's sign
    const int8_t sign = q > 0.0 ? int8_t{1} : int8_t{-1};
    flipped = flipped || sign != group_sign[g];
    group_sign[g] = sign;
  }
  if (flipped)
    for (std::size_t p = 0; p < pair_group_index.size(); ++p)
      pair_class[p] = pair_class_of(group_sign[pair_group_index[p][0]], group_sign[pair_group_index[p][1]]);
  unseen_ = {};
}

ZResult<PlanOutput> SaltBridgePlan::finalize() {
  drop_unseen_charges();
  const std::size_t np = pair_group_index.size();
  std::vector<std::size_t> kept;
  if (truncate) {
    std::size_t n_kept = 0;
    for (std::size_t p = 0; p < np; ++p) n_kept += static_cast<double>(min_distance[p]) < *truncate;
    try {
      kept.reserve(n_kept);
    } catch (const std::exception&) {  // bad_alloc, length_error
      return vorn_support::Err(ZodiError::OutOfMemory(
          "salt bridges of " + std::to_string(groups.size()) + " charged groups: the list of the " +
          std::to_string(n_kept) + " pairs kept of " + std::to_string(np) + " (" +
          std::to_string(saturate(u128{n_kept} * sizeof(std::size_t))) + " bytes) could not be allocated"));
    }
    for (std::size_t p = 0; p < np; ++p)
      if (static_cast<double>(min_distance[p]) < *truncate) kept.push_back(p);
  }
  const bool all = !truncate || kept.size() == np;
  PlanOutput::TimeSeries ts;
  ts.rows = static_cast<std::size_t>(frames);
  ts.cols = all ? np : kept.size();
  if (all && distances.size() == ts.rows * ts.cols) {
    // Every pair kept: the distances, frame-major, are the matrix itself.
    ts.data = std::exchange(distances, {});
  } else {
    std::vector<float> stored = std::exchange(distances, {});
    try {
      ts.data.reserve(ts.rows * ts.cols);
    } catch (const std::exception&) {  // bad_alloc, length_error
      return vorn_support::Err(ZodiError::OutOfMemory(
          "salt bridge distances of " + std::to_string(ts.rows) + " frames x " + std::to_string(ts.cols) +
          " kept pairs (" + std::to_string(saturate(u128{ts.rows} * ts.cols * sizeof(float))) +
          " bytes) could not be allocated"));
    }
    for (std::size_t f = 0; f < ts.rows; ++f)
      for (std::size_t k = 0; k < ts.cols; ++k) {
        const std::size_t p = all ? k : kept[k];
        ts.data.push_back(f * np + p < stored.size() ? stored[f * np + p] : 0.0f);
      }
  }
  if (!all) {
    // The pair tables keep the kept pairs, in order, moved down in place. A
    // pair that stays where it is is left alone: a string moved onto itself
    // is left empty.
    auto filter = [&](auto& v) {
      for (std::size_t k = 0; k < kept.size(); ++k)
        if (kept[k] != k) v[k] = std::move(v[kept[k]]);
      v.resize(kept.size());
      v.shrink_to_fit();
    };
    filter(pair_group_index);
    filter(pair_labels);
    filter(pair_class);
    filter(min_distance);
    filter(contact_count);
  }
  ts.time = std::exchange(time, {});
  return PlanOutput(std::move(ts));
}

}  // namespace zodi_engine::plans::analysis::saltbr
