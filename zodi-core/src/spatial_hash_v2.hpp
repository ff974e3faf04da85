#pragma once
// Uniform grid of entry ids for neighbour queries. Entries are caller-chosen
// ids (the packer uses atom indices) filed under the cell of a position the
// caller passes with every call; the grid keeps no positions.
//
// Up to 16,000,000 cells the grid is dense (flat arrays, positions outside
// the region clamped into the border cells); above that it is a hash map of
// the occupied cells keyed by the raw cell triple. Each cell holds a chain of
// ids, most recently inserted first. Callers insert an id only when it is not
// filed, and pass to remove/update the position it was last filed under.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

namespace zodi_core::spatial_hash_v2 {

using Vec3 = std::array<float, 3>;
using CellKey = std::array<std::int32_t, 3>;

class SpatialHashV2 {
 public:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  static constexpr std::uint64_t kMaxDenseCells = 16000000;

  // Grid over [min, max] with cubic cells of edge max(cell, 1e-6). Never fails.
  SpatialHashV2(const Vec3& min, const Vec3& max, float cell);

  // Files `id` under the cell of p. The id kNone is ignored (it marks chain ends).
  void insert(std::size_t id, const Vec3& p);
  // Unfiles `id` from the cell of p; nothing happens when it is not there.
  void remove(std::size_t id, const Vec3& p);
  // Moves `id` from the cell of old_p to that of new_p when the raw cell keys differ.
  void update(std::size_t id, const Vec3& old_p, const Vec3& new_p);
  // Empties the structure, keeping its kind, geometry and storage.
  void clear();

  // Calls visit(id) for every entry in the 3x3x3 block of cells around the
  // cell of p (dense: only cells inside the grid, no periodic wrap).
  template <class F>
  void for_each_neighbor(const Vec3& p, F&& visit) const;

  // Calls visit(flat) for every occupied cell of a dense grid, most recently
  // occupied first; nothing for a sparse map.
  template <class F>
  void for_each_occupied_cell(F&& visit) const;

  // Cell key of a coordinate: floor(c / cell_size) with saturation, NaN -> 0.
  static std::int32_t cell_key(float c, float cell_size) noexcept;
  CellKey cell_of(const Vec3& p) const noexcept {
    return {cell_key(p[0], cell_size_), cell_key(p[1], cell_size_), cell_key(p[2], cell_size_)};
  }
  // Flat index of the (clamped) dense cell of p; x varies slowest, z fastest.
  static std::int32_t flat_cell_index_with_cell(const Vec3& p, const CellKey& origin, const CellKey& dims,
                                                float cell_size) noexcept;

  bool is_dense() const noexcept { return dense_; }
  float cell_size() const noexcept { return cell_size_; }
  const CellKey& dims() const noexcept { return dims_; }      // dense only
  const CellKey& origin() const noexcept { return origin_; }  // dense only
  std::size_t entry_bound() const noexcept { return entry_bound_; }
  std::size_t cell_count() const noexcept { return dense_ ? cell_head_.size() : cell_map_.size(); }
  // Dense cell state, for checks: whether the cell holds no entry, and its
  // most recently inserted entry (kNone when empty).
  bool cell_is_empty(std::size_t flat) const noexcept { return cell_empty_[flat] != 0; }
  std::size_t cell_head(std::size_t flat) const noexcept { return cell_head_[flat]; }
  std::size_t occupied_head() const noexcept { return occupied_head_; }
  std::size_t flat_index(const Vec3& p) const noexcept {
    return static_cast<std::size_t>(flat_cell_index_with_cell(p, origin_, dims_, cell_size_));
  }

 private:
  struct KeyHash {
    std::size_t operator()(const CellKey& k) const noexcept;
  };

  template <class F>
  void walk_chain(std::size_t head, F& visit) const {
    for (std::size_t e = head; e != kNone; e = entry_next_[e]) visit(e);
  }
  // Unlinks id from the chain starting at head; returns false when absent.
  bool unlink(std::size_t& head, std::size_t id) noexcept;
  void unlink_occupied(std::size_t f) noexcept;

  float cell_size_ = 1e-6f;
  bool dense_ = true;
  CellKey dims_{1, 1, 1};
  CellKey origin_{0, 0, 0};
  std::vector<std::size_t> entry_next_;
  std::size_t entry_bound_ = 0;
  // dense
  std::vector<std::size_t> cell_head_;
  std::vector<std::uint8_t> cell_empty_;
  std::size_t occupied_head_ = kNone;
  std::vector<std::size_t> occupied_next_;
  // Predecessor on the occupied list (or kNoPrev), so that a cell leaves the
  // list in constant time.
  static constexpr std::uint32_t kNoPrev = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> occupied_prev_;
  // sparse
  std::unordered_map<CellKey, std::size_t, KeyHash> cell_map_;
};

template <class F>
void SpatialHashV2::for_each_neighbor(const Vec3& p, F&& visit) const {
  if (dense_) {
    const std::int32_t nx = dims_[0], ny = dims_[1], nz = dims_[2];
    const std::int32_t f = flat_cell_index_with_cell(p, origin_, dims_, cell_size_);
    const std::int32_t ix = f / (nz * ny), iy = (f / nz) % ny, iz = f % nz;
    for (std::int32_t dx = -1; dx <= 1; ++dx) {
      const std::int32_t cx = ix + dx;
      if (cx < 0 || cx >= nx) continue;
      for (std::int32_t dy = -1; dy <= 1; ++dy) {
        const std::int32_t cy = iy + dy;
        if (cy < 0 || cy >= ny) continue;
        for (std::int32_t dz = -1; dz <= 1; ++dz) {
          const std::int32_t cz = iz + dz;
          if (cz < 0 || cz >= nz) continue;
          const std::size_t c = static_cast<std::size_t>((cx * ny + cy) * nz + cz);
          if (cell_empty_[c] != 0) continue;
          walk_chain(cell_head_[c], visit);
        }
      }
    }
    return;
  }
  const CellKey k = cell_of(p);
  for (std::int32_t dx = -1; dx <= 1; ++dx)
    for (std::int32_t dy = -1; dy <= 1; ++dy)
      for (std::int32_t dz = -1; dz <= 1; ++dz) {
        const CellKey n{static_cast<std::int32_t>(static_cast<std::uint32_t>(k[0]) + static_cast<std::uint32_t>(dx)),
                        static_cast<std::int32_t>(static_cast<std::uint32_t>(k[1]) + static_cast<std::uint32_t>(dy)),
                        static_cast<std::int32_t>(static_cast<std::uint32_t>(k[2]) + static_cast<std::uint32_t>(dz))};
        const auto it = cell_map_.find(n);
        if (it != cell_map_.end()) walk_chain(it->second, visit);
      }
}

template <class F>
void SpatialHashV2::for_each_occupied_cell(F&& visit) const {
  if (!dense_) return;
  for (std::size_t f = occupied_head_; f != kNone; f = occupied_next_[f]) visit(f);
}

}  // namespace zodi_core::spatial_hash_v2
