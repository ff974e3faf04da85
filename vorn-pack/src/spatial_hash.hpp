#pragma once
// Overlap queries of candidate atoms against the atoms filed in a
// SpatialHashV2 (placed atoms, filed by their index into the stored lists).
// Each candidate atom is compared with the stored atoms of the 27 cells
// around its own cell; no periodic image and no molecule test is applied.
// Every overlapping pair is seen as long as the hash's cell is at least the
// largest sum of two radii.
//
// With a periodic box the stored atoms are filed under their images inside
// the box (`stored` holds those images) and every distance is the minimum
// image: a query point is wrapped into the box and, near a face, its images
// across that face are looked up too; each stored atom counts once, through
// the image that is nearest to it.
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vorn-pack/src/atom_params.hpp"
#include "vorn-pack/src/self_image.hpp"
#include "zodi-core/src/pbc.hpp"
#include "zodi-core/src/spatial_hash_v2.hpp"

namespace vorn_pack::spatial_hash {

using atom_params::AtomParams;
using zodi_core::spatial_hash_v2::SpatialHashV2;
using Vec3 = std::array<float, 3>;
using zodi_core::pbc::PbcBox;

// Calls visit(s, d, dd) for every stored atom s filed in the 27 cells around
// p (and, with a periodic box, around the images of p near the box faces),
// where d = p - stored[s] (the minimum image with a box) and dd = |d|^2.
template <class F>
void for_each_image_neighbor(const SpatialHashV2& hash, const Vec3& p, std::span<const Vec3> stored,
                             const std::optional<PbcBox>& box, F&& visit) {
  if (!box) {
    hash.for_each_neighbor(p, [&](std::size_t s) {
      const Vec3& q = stored[s];
      const Vec3 d{p[0] - q[0], p[1] - q[1], p[2] - q[2]};
      visit(s, d, d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    });
    return;
  }
  const Vec3 w = box->wrap(p);
  const float reach = hash.cell_size();
  // Per axis the shifts (in box lengths) whose image of w lies within one
  // cell of the box: 0 always, -1 / +1 only near the upper / lower face.
  int lo[3], hi[3];
  for (int k = 0; k < 3; ++k) {
    lo[k] = w[k] >= box->max[k] - reach ? -1 : 0;
    hi[k] = w[k] <= box->min[k] + reach ? 1 : 0;
  }
  for (int sx = lo[0]; sx <= hi[0]; ++sx)
    for (int sy = lo[1]; sy <= hi[1]; ++sy)
      for (int sz = lo[2]; sz <= hi[2]; ++sz) {
        const int shift[3] = {sx, sy, sz};
        Vec3 q;
        for (int k = 0; k < 3; ++k) q[k] = w[k] + static_cast<float>(shift[k]) * box->length[k];
        hash.for_each_neighbor(q, [&](std::size_t s) {
          const Vec3& t = stored[s];
          Vec3 d;
          for (int k = 0; k < 3; ++k) {
            d[k] = q[k] - t[k];
            // Counted only through the image nearest to it.
            if (box->length[k] > 0.0f && std::fabs(d[k]) > 0.5f * box->length[k]) return;
          }
          visit(s, d, d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        });
      }
}

// True when some candidate atom comes closer to a stored atom than the sum of
// their radii (strictly).
bool overlaps_params(const SpatialHashV2& hash, std::span<const Vec3> query, std::span<const AtomParams> query_params,
                     std::span<const Vec3> stored, std::span<const AtomParams> stored_params,
                     const std::optional<PbcBox>& box = std::nullopt);

// Sum over overlapping pairs of the squared overlap depth (radius sum minus
// distance, the distance taken as at least 1e-6).
float overlap_penalty_params(const SpatialHashV2& hash, std::span<const Vec3> query,
                             std::span<const AtomParams> query_params, std::span<const Vec3> stored,
                             std::span<const AtomParams> stored_params, const std::optional<PbcBox>& box = std::nullopt);

// +infinity when some pair overlaps at full radii; otherwise the short-range
// penalty of the candidate atoms (pairs where either atom uses a short radius
// and the short radii overlap).
float overlaps_short_tol_params(const SpatialHashV2& hash, std::span<const Vec3> query,
                                std::span<const AtomParams> query_params, std::span<const Vec3> stored,
                                std::span<const AtomParams> stored_params,
                                const std::optional<PbcBox>& box = std::nullopt);

}  // namespace vorn_pack::spatial_hash

namespace vorn_pack::spatial_hash {

// A grid of atoms filed by index, with the positions it filed them under:
// the positions themselves, or with a periodic box their images inside it.
class AtomGrid {
 public:
  // Over [min, max] with cubic cells of edge `cell`; with a periodic box the
  // grid spans the box instead.
  AtomGrid(const Vec3& min, const Vec3& max, float cell, std::optional<PbcBox> box)
      : hash_(box ? box->min : min, box ? box->max : max, cell), box_(std::move(box)) {}

  // Files atom i at p.
  void insert(std::size_t i, const Vec3& p) {
    if (i >= filed_.size()) filed_.resize(i + 1);
    filed_[i] = box_ ? box_->wrap(p) : p;
    hash_.insert(i, filed_[i]);
  }
  // Moves the filed atom i to p.
  void move(std::size_t i, const Vec3& p) {
    const Vec3 old = filed_[i];
    filed_[i] = box_ ? box_->wrap(p) : p;
    hash_.update(i, old, filed_[i]);
  }
  // Unfiles atom i (filed before).
  void remove(std::size_t i) { hash_.remove(i, filed_[i]); }
  // Empties the grid and files position i under index i, for every i.
  void rebuild(std::span<const Vec3> positions) {
    hash_.clear();
    filed_.clear();
    for (std::size_t i = 0; i < positions.size(); ++i) insert(i, positions[i]);
  }

  const SpatialHashV2& hash() const noexcept { return hash_; }
  std::span<const Vec3> filed() const noexcept { return filed_; }
  const std::optional<PbcBox>& box() const noexcept { return box_; }

  // visit(s, d, dd) for the filed atoms near p (see for_each_image_neighbor).
  template <class F>
  void for_each_near(const Vec3& p, F&& visit) const {
    for_each_image_neighbor(hash_, p, std::span<const Vec3>(filed_), box_, visit);
  }

 private:
  SpatialHashV2 hash_;
  std::optional<PbcBox> box_;
  std::vector<Vec3> filed_;
};

// Calls visit(i, j, dd) for every pair j < i of `points`, the atoms of one
// rigid copy, closer than `reach` through an image of the grid's periodic box
// other than their direct difference (the copy meeting its own image), dd
// being the squared distance through that image; a visit that returns true
// ends the walk. `grid` must be periodic, empty, with cells of at least
// `reach`; the points are filed on it for the walk and unfiled after it.
template <class F>
void for_each_own_image_pair(std::span<const Vec3> points, float reach, AtomGrid& grid, F&& visit) {
  if (!grid.box()) return;
  const PbcBox& box = *grid.box();
  const Vec3 half{0.5f * box.length[0], 0.5f * box.length[1], 0.5f * box.length[2]};
  const float reach2 = reach * reach;
  bool stop = false;
  std::size_t filed = 0;
  for (; filed < points.size() && !stop; ++filed) {
    const Vec3& p = points[filed];
    grid.for_each_near(p, [&](std::size_t j, const Vec3& d, float dd) {
      if (stop || !(dd < reach2)) return;
      const Vec3& q = points[j];
      if (through_image({p[0] - q[0], p[1] - q[1], p[2] - q[2]}, d, half)) stop = visit(filed, j, dd);
    });
    grid.insert(filed, p);
  }
  for (std::size_t i = 0; i < filed; ++i) grid.remove(i);
}

// Sum over the pairs of `points`, the atoms of one rigid copy with radii
// `params`, that meet through an image of the grid's periodic box closer than
// the sum of their radii, of the squared overlap depth: the measure of
// overlap_penalty_params for a copy against its own images. `grid` as for
// for_each_own_image_pair, with cells of at least twice the largest radius.
float own_image_penalty_params(std::span<const Vec3> points, std::span<const AtomParams> params, AtomGrid& grid);

// Whether two of `points`, the atoms of one rigid copy, come closer than
// `limit` through an image of the grid's periodic box other than their
// direct difference (the copy touching its own image). `grid` must be
// periodic, empty, with cells of at least `limit`; it is left empty.
bool touches_own_image(std::span<const Vec3> points, float limit, AtomGrid& grid);

}  // namespace vorn_pack::spatial_hash
