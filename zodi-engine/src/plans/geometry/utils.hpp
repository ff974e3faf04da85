#pragma once
// Stateless helpers shared by the geometry plans: per-frame box rows and
// cell matrices in the GPU's four-float layout, dihedrals of four points,
// the proper rotation that superposes two point sets, and the centre of a
// group made whole in a frame's cell.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zodi-core/src/error.hpp"
#include "zodi-core/src/frame.hpp"
#include "zodi-core/src/neighbors/periodic_cell.hpp"

namespace zodi_engine::plans::geometry::utils {

using zodi_core::FrameChunk;
using zodi_core::ZResult;
using zodi_core::ZStatus;
using Row4 = std::array<float, 4>;
using Vec3d = std::array<double, 3>;
using Mat3d = std::array<std::array<double, 3>, 3>;
using Pos4 = std::array<float, 4>;

// One row (lx, ly, lz, 0) per frame; rows of zeros with `pbc` off. With
// `pbc` on, a frame without an orthorhombic cell is Mismatch
// "orthorhombic box required for PBC".
ZResult<std::vector<Row4>> chunk_boxes(const FrameChunk& chunk, bool pbc);

// Three cell rows and three inverse rows per frame.
ZResult<std::pair<std::vector<Row4>, std::vector<Row4>>> chunk_cell_mats(const FrameChunk& chunk);

// Dihedral of four points (bond vectors imaged in the frame's orthorhombic
// cell when `pbc` is set and a chunk is given).
ZResult<float> dihedral_value(const Vec3d& a, const Vec3d& b, const Vec3d& c, const Vec3d& d, bool pbc,
                              const FrameChunk* chunk, std::size_t frame, bool degrees, bool range360);

// Proper rotation R = V U^T from H (row-major, H[r][c] = sum x_r y_c): turns
// the first set onto the second.
Mat3d rotation_from_cov(const std::array<float, 9>& h);
Mat3d rotation_from_cov_d(const Mat3d& h);

struct Superposition {
  Mat3d r;
  Vec3d cx;
  Vec3d cy;
};

// Weighted Kabsch fit of x onto y over the first min(|x|, |y|) points:
// y ~ R (x - cx) + cy. `weights`, when given, must hold one entry per point
// used; a shorter list is a caller error and is refused (Invalid).
ZResult<Superposition> kabsch_rotation_weighted(std::span<const Pos4> x, std::span<const Pos4> y,
                                                std::optional<std::span<const float>> weights);

// The identity matrix.
inline Mat3d identity3() { return Mat3d{{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}}; }

// Mismatch "selection index {} out of bounds for trajectory with {} atoms"
// for the first index not below n_atoms: every plan that reads atoms by
// index checks its selection with it when a run starts.
ZStatus check_indices(std::span<const uint32_t> indices, std::size_t n_atoms);

// `a * b` for sizes, or Parse "size {a} x {b} is too large" on overflow.
ZResult<std::size_t> checked_mul(std::size_t a, std::size_t b);

// The most values a size taken from an option (a count, a bin count) may
// give one frame's or one table's result; larger ones are refused before
// anything is allocated, with Parse "{what} {value} is too large (at most
// {limit})".
inline constexpr std::size_t kMaxOptionValues = std::size_t{1} << 26;
ZStatus check_option_size(std::string_view what, uint64_t value, uint64_t limit = kMaxOptionValues);

// An atom is absent from a frame when one of its coordinates is not finite
// (a broken frame, a failed write): it is in no pair and no measure, and a
// normaliser that counts atoms counts only those present.
inline bool present(const Pos4& p) { return zodi_core::frame::finite_xyz(p); }

// Adds a present atom's position times `scale` to `sum` and counts it in
// `n` (for a centre of the atoms present); an absent atom adds nothing.
inline void add_present(const Pos4& p, double scale, Vec3d& sum, std::size_t& n) {
  if (!present(p)) return;
  for (int k = 0; k < 3; ++k) sum[k] += static_cast<double>(p[k]) * scale;
  ++n;
}

// How many of the listed atoms (indices into `frame`) are present.
std::size_t count_present(std::span<const Pos4> frame, std::span<const uint32_t> atoms);

// The atoms of two lists present in each frame of a run, for the pair
// normalisers: whether any listed atom was absent from a frame, and the sums
// over frames of n_a n_b and of n_b (the present counts of the two lists).
// While none was absent a plan keeps its plain normaliser (the list sizes
// times the frames), and so its results exactly.
struct PresentPairs {
  bool absent = false;
  double products = 0.0;
  double second = 0.0;

  void reset() { *this = PresentPairs{}; }
  // One frame; `same` when b is a itself.
  void add_frame(std::span<const Pos4> frame, std::span<const uint32_t> a, std::span<const uint32_t> b, bool same);
};

// The cell groups are made whole in for frame f: with `pbc` the frame's
// cell, which must be orthorhombic (else Mismatch "orthorhombic box
// required for PBC"); without it none (groups are taken as read).
ZResult<zodi_core::neighbors::FrameImage> whole_image(const FrameChunk& chunk, std::size_t f, bool pbc);

// The centre of one group of a frame (indices into `frame`, and into
// `masses` when `by_mass`), the group made whole in `image` from its first
// atom present on and centred over its atoms present: to the bit the plain
// centre (centers::center_of_coords) where the group is summed as read and
// every atom is present; (0, 0, 0) for an empty group or a zero weight sum,
// not a number with no atom present. Allocates nothing once warm. `keep`,
// the group's own where the caller keeps one from frame to frame, speeds
// up a large group (FrameImage::whole_group).
Vec3d whole_centre(std::span<const Pos4> frame, std::span<const uint32_t> group, std::span<const float> masses,
                   bool by_mass, const zodi_core::neighbors::FrameImage& image,
                   zodi_core::neighbors::WholeKeep* keep = nullptr);

// The centres of groups in one frame of a chunk, for the plans whose `pbc`
// option images the differences of group centres: with `pbc` each group
// made whole in the frame's cell (whole_centre; the cell must be
// orthorhombic, as whole_image asks), without it the plain centre as read
// (centers::center_of_coords). Indices must be below the chunk's atoms (and
// the masses' size when weighted).
class FrameCentres {
 public:
  static ZResult<FrameCentres> of(const FrameChunk& chunk, std::size_t f, std::span<const float> masses, bool by_mass,
                                  bool pbc);
  // (`keep` as whole_centre takes it.)
  Vec3d operator()(std::span<const uint32_t> group, zodi_core::neighbors::WholeKeep* keep = nullptr) const;

 private:
  FrameCentres(std::span<const Pos4> frame, std::span<const float> masses, bool by_mass, bool pbc,
               zodi_core::neighbors::FrameImage image)
      : frame_(frame), masses_(masses), by_mass_(by_mass), pbc_(pbc), image_(image) {}

  std::span<const Pos4> frame_;
  std::span<const float> masses_;
  bool by_mass_;
  bool pbc_;
  zodi_core::neighbors::FrameImage image_;
};

}  // namespace zodi_engine::plans::geometry::utils
