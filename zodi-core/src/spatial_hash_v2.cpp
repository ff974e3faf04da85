/*
 * Buckets ids into cubic cells of a fixed size over a bounding box, keeping each cell's ids in an
 * intrusive singly linked list threaded through entry_next_. When the box needs few enough cells,
 * it uses dense arrays indexed by a flattened cell number plus a doubly linked list of non-empty
 * cells. Otherwise it falls back to a hash map from cell key to list head. insert, remove and
 * update keep the heads, the occupied list and the empty flags consistent; clear resets them
 * without changing the grid.
 */
#include "zodi-core/src/spatial_hash_v2.hpp"

#include <algorithm>
#include <cmath>

#include "support/src/numeric.hpp"

namespace zodi_core::spatial_hash_v2 {

namespace num = vorn_support::num;

std::int32_t SpatialHashV2::cell_key(float c, float cell_size) noexcept {
  // floor, not truncation, puts negative coordinates in the right cell: c = -0.5 with cell 1 gives
  // key -1, not 0. Out-of-range quotients saturate.
  return num::saturating_cast<std::int32_t>(std::floor(c / cell_size));
}

std::int32_t SpatialHashV2::flat_cell_index_with_cell(const Vec3& p, const CellKey& origin, const CellKey& dims,
                                                      float cell_size) noexcept {
  std::int32_t idx[3];
  for (int a = 0; a < 3; ++a) {
    const std::int32_t k = cell_key(p[a], cell_size);
    // Points outside the grid are clamped to the nearest boundary cell on each axis, so every
    // position maps to a valid slot.
    if (k < origin[a]) {
      idx[a] = 0;
    } else {
      idx[a] = std::min(num::sat_sub(k, origin[a]), dims[a] - 1);
    }
  }
  // Row-major flattening: with dims (4, 5, 6) and per-axis index (1, 2, 3), the slot is (1*5 +
  // 2)*6 + 3 = 45.
  return (idx[0] * dims[1] + idx[1]) * dims[2] + idx[2];
}

std::size_t SpatialHashV2::KeyHash::operator()(const CellKey& k) const noexcept {
  // Mixes the three keys by multiply-and-add, then shift-xor and multiply steps, so neighbouring
  // cells spread across buckets.
  std::uint64_t h = static_cast<std::uint32_t>(k[0]);
  h = h * 0x9E3779B97F4A7C15ULL + static_cast<std::uint32_t>(k[1]);
  h = h * 0x9E3779B97F4A7C15ULL + static_cast<std::uint32_t>(k[2]);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

SpatialHashV2::SpatialHashV2(const Vec3& min, const Vec3& max, float cell) {
  // Cell size is floored at 1e-6 so the divisions below never divide by zero.
  cell_size_ = num::fmax(cell, 1e-6f);
  for (int a = 0; a < 3; ++a) {
    const float ext = max[a] - min[a];
    std::int32_t n = 1;
    // E.g. extent 10 with cell 3 gives ceil(3.33) = 4 cells. Zero, negative or non-finite extents
    // keep one cell.
    if (ext > 0.0f && std::isfinite(ext)) n = std::max(num::saturating_cast<std::int32_t>(std::ceil(ext / cell_size_)), 1);
    dims_[a] = n;
    origin_[a] = std::isfinite(min[a]) ? cell_key(min[a], cell_size_) : 0;
  }
  std::uint64_t total = 0;
  bool overflow = __builtin_mul_overflow(static_cast<std::uint64_t>(dims_[0]), static_cast<std::uint64_t>(dims_[1]), &total);
  overflow = overflow || __builtin_mul_overflow(total, static_cast<std::uint64_t>(dims_[2]), &total);
  // Products are computed in 64 bits with overflow checks. Too many cells leaves the dense arrays
  // empty and switches to the map.
  if (overflow || total > kMaxDenseCells) {
    dense_ = false;
    return;
  }
  const std::size_t n = static_cast<std::size_t>(total);
  cell_head_.assign(n, kNone);
  occupied_next_.assign(n, kNone);
  occupied_prev_.assign(n, kNoPrev);
  cell_empty_.assign(n, 1);
}

void SpatialHashV2::insert(std::size_t id, const Vec3& p) {
  // kNone marks list ends, so it cannot itself be stored as an id.
  if (id == kNone) return;
  if (entry_next_.size() < id + 1) entry_next_.resize(id + 1, kNone);
  if (dense_) {
    const std::size_t f = flat_index(p);
    // The id is pushed at the front of its cell's list, so the newest entry is the head.
    entry_next_[id] = cell_head_[f];
    cell_head_[f] = id;
    // A cell going from empty to occupied is pushed onto the front of the occupied list.
    if (cell_empty_[f] == 1) {
      cell_empty_[f] = 0;
      occupied_next_[f] = occupied_head_;
      occupied_prev_[f] = kNoPrev;
      if (occupied_head_ != kNone) occupied_prev_[occupied_head_] = static_cast<std::uint32_t>(f);
      occupied_head_ = f;
    }
  } else {
    // The map entry is created with an empty head when the cell is new.
    auto [it, added] = cell_map_.try_emplace(cell_of(p), kNone);
    (void)added;
    entry_next_[id] = it->second;
    it->second = id;
  }
  // entry_bound_ is one past the largest id inserted since the last clear.
  entry_bound_ = std::max(entry_bound_, id + 1);
}

// Returns false, leaving the list unchanged, when id is not in the list starting at head.
// Otherwise it splices id out and moves head on if id was first.
bool SpatialHashV2::unlink(std::size_t& head, std::size_t id) noexcept {
  if (head == kNone) return false;
  if (head == id) {
    head = entry_next_[id];
    return true;
  }
  std::size_t e = head;
  while (entry_next_[e] != id) {
    e = entry_next_[e];
    if (e == kNone) return false;
  }
  entry_next_[e] = entry_next_[id];
  return true;
}

void SpatialHashV2::unlink_occupied(std::size_t f) noexcept {
  const std::uint32_t prev = occupied_prev_[f];
  const std::size_t next = occupied_next_[f];
  if (prev == kNoPrev) {
    // A cell with no predecessor that is not the head is not on the list, so nothing changes.
    if (occupied_head_ != f) return;  // not on the list
    occupied_head_ = next;
  } else {
    occupied_next_[prev] = next;
  }
  if (next != kNone) occupied_prev_[next] = prev;
  occupied_next_[f] = kNone;
  occupied_prev_[f] = kNoPrev;
}

void SpatialHashV2::remove(std::size_t id, const Vec3& p) {
  if (dense_) {
    const std::size_t f = flat_index(p);
    // The position must be the one the id was inserted with; otherwise the id is not found in that
    // cell and nothing changes.
    if (!unlink(cell_head_[f], id)) return;
    if (cell_head_[f] == kNone) {
      cell_empty_[f] = 1;
      unlink_occupied(f);
    }
    return;
  }
  const auto it = cell_map_.find(cell_of(p));
  if (it == cell_map_.end()) return;
  if (!unlink(it->second, id)) return;
  // Map entries are dropped once empty, so the map holds only occupied cells.
  if (it->second == kNone) cell_map_.erase(it);
}

void SpatialHashV2::update(std::size_t id, const Vec3& old_p, const Vec3& new_p) {
  // A move within one cell key costs nothing. Otherwise the id is removed from its old cell and
  // pushed to the front of the new one.
  if (cell_of(old_p) == cell_of(new_p)) return;
  remove(id, old_p);
  insert(id, new_p);
}

void SpatialHashV2::clear() {
  // Grid dimensions and dense array sizes are kept; only their contents are reset.
  entry_next_.clear();
  entry_bound_ = 0;
  if (dense_) {
    std::fill(cell_head_.begin(), cell_head_.end(), kNone);
    std::fill(occupied_next_.begin(), occupied_next_.end(), kNone);
    std::fill(occupied_prev_.begin(), occupied_prev_.end(), kNoPrev);
    std::fill(cell_empty_.begin(), cell_empty_.end(), std::uint8_t{1});
    occupied_head_ = kNone;
  } else {
    cell_map_.clear();
  }
}

}  // namespace zodi_core::spatial_hash_v2
