#pragma once
// A frame's periodic cell as a neighbour search needs it: the cell matrix,
// its inverse for fractional coordinates, and the distance between each pair
// of opposite faces (how many cells of a given width fit across the cell).
// And the nearest periodic image of differences in one frame's cell, the one
// imaging rule of every analysis.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zodi-core/src/error.hpp"
#include "zodi-core/src/pbc_utils.hpp"

namespace zodi_core::neighbors {

using pbc_utils::Mat3d;

// A reduced basis of the lattice a cell spans, from an obtuse superbase
// b0 + b1 + b2 + b3 = 0 (b_i . b_j <= 0 for i != j; Selling's reduction):
// its three shortest vectors, each shortened by multiples of the others
// where that shortens it (a lattice with right angles has several obtuse
// superbases), as rows, the matrix to fractional coordinates in it and the
// heights across them. The lattice's Voronoi-relevant vectors
// are among the seven pairs of sums of one or two superbase vectors. `ok`
// where the basis has a finite, positive volume.
struct LatticeReduction {
  using Coef = std::array<int64_t, 3>;
  std::array<Coef, 4> superbase{};  // as combinations of the cell's rows
  Mat3d basis{}, inv{};
  std::array<double, 3> heights{};
  bool ok = false;
};
LatticeReduction reduce_lattice(const Mat3d& cell);

struct PeriodicCell {
  Mat3d cell{};                      // row-major, rows are the cell vectors a, b, c
  Mat3d inv{};                       // fractional coordinates s = p inv (p a row vector)
  std::array<double, 3> heights{};  // face-to-face distances across a, b and c
  // A basis of the same lattice whose cells are as compact as it allows
  // (the reduced one of a triclinic cell where that has a larger product
  // of heights; the cell itself otherwise): the grids cut space along it.
  Mat3d reduced{}, reduced_inv{};
  std::array<double, 3> reduced_heights{};
  // Whether the reduced basis has its vectors along the axes.
  bool reduced_right_angles() const noexcept {
    return reduced[1] == 0.0 && reduced[2] == 0.0 && reduced[3] == 0.0 && reduced[5] == 0.0 && reduced[6] == 0.0 &&
           reduced[7] == 0.0;
  }

  // The cell of a frame when it encloses a finite, positive volume: an
  // orthorhombic cell with three finite lengths > 0, or a triclinic cell
  // with finite entries and a nonzero determinant. Nothing otherwise (no
  // cell, a flat or degenerate one), and callers then search without it.
  static std::optional<PeriodicCell> of(const CellBox& box);

  // The volume the cell encloses: |det| of its matrix.
  double volume() const {
    return std::fabs(pbc_utils::determinant3(cell));
  }

  // Fractional coordinate of p along cell vector k.
  double fractional(const double (&p)[3], int k) const {
    return p[0] * inv[static_cast<std::size_t>(k)] + p[1] * inv[static_cast<std::size_t>(3 + k)] +
           p[2] * inv[static_cast<std::size_t>(6 + k)];
  }
};

// Whether a frame's cell images any difference at all: not without a cell
// or with an absent one (CellBox::is_absent), nor for an orthorhombic cell
// with no edge > 0, which the searches then take as no cell; any other cell
// images along some axis.
inline bool images_any(const CellBox& box) {
  if (box.is_absent()) return false;
  if (box.is_orthorhombic()) return box.v[0] > 0.0f || box.v[1] > 0.0f || box.v[2] > 0.0f;
  return true;
}

// The least non-negative d with d / l >= target, for a plain l > 0: below
// it the quotient d / l stays under target (division is monotone), so an
// image can be taken by comparing instead of dividing.
double least_quotient(double l, double target);

namespace image_lanes {
typedef double D2 __attribute__((vector_size(16)));
typedef int64_t L2 __attribute__((vector_size(16)));
inline D2 pick(L2 m, D2 a, D2 b) { return (D2)(((L2)a & m) | ((L2)b & ~m)); }
inline D2 magnitude(D2 v) { return (D2)((L2)v & INT64_MAX); }
// m (not negative) with the sign of s.
inline D2 signed_as(D2 m, D2 s) { return (D2)(((L2)s & INT64_MIN) | (L2)m); }
}  // namespace image_lanes

// A node of a tree of boxes over a run of points (whole_tree.cpp): the box
// of its points, the run of them it holds, and its first child (the second
// follows it), 0 for a leaf.
struct WholeBox {
  double lo[3], hi[3];
  uint32_t begin, end, left;
};

// A link between two entries of a group: its squared length, its entries
// and its vector from the first to the second.
struct WholeLink {
  double r2;
  uint32_t from, to;
  std::array<double, 3> e;
};
// A pair of pieces of a group waiting to be joined: a bound below its
// closest approach (squared), or that closest approach where found (in a
// list of WholeLink, else UINT32_MAX).
struct WholePending {
  double key;
  uint32_t i, j, found;
};

// What whole-making's cuts are scaled by: the cell's volume along the
// axes it wraps and the entries' span along any other, and the widest and
// narrowest cuts (three cells or more across each axis that wraps, so that
// a grid takes every pair within the cut at its nearest image from its
// cells' shift; cells a grid can still count).
struct WholeCutSpace {
  double volume_wrapped = 1.0, span_volume = 1.0;
  int open_axes = 0;
  double widest = std::numeric_limits<double>::max(), narrowest = 0.0;
  double counted_at = 0.0;  // the width the cut was last counted at
  std::size_t occupied = 0;  // the buckets that held entries there
};

// Whole-making's own room: a list of a MiB or more is mapped from the system
// on its own and handed back to it when freed, so that room given back
// leaves the process at once and the rest of the allocator's heap is left
// as it is; smaller lists come from the allocator.
void* whole_room_allocate(std::size_t bytes);
void whole_room_free(void* p, std::size_t bytes) noexcept;
template <class T>
struct RoomAllocator {
  using value_type = T;
  RoomAllocator() = default;
  template <class U>
  RoomAllocator(const RoomAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(whole_room_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { whole_room_free(p, n * sizeof(T)); }
  // A list grown by resize leaves what it adds as it finds it (every list
  // here is written before it is read): a list of a small group's size
  // grown again to a large one's costs nothing per entry.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const RoomAllocator<U>&) const noexcept {
    return true;
  }
};
template <class T>
using RoomList = std::vector<T, RoomAllocator<T>>;

// The room FrameImage::whole_group works in: each atom's nearest image from
// the first and, for a group that reaches farther, the shortest tree that
// joins it and what finds that tree. Kept from group to group and frame to
// frame; nothing in it outlives a call but room. A thread's own room
// (of_thread) is kept from call to call while a run lasts (WholeRunRoom:
// the frames of a run share it), and cut back to kRoomKept bytes when the
// run ends, or after each call made outside a run.
struct WholeScratch {
  RoomList<std::array<double, 3>> at, pos;  // each atom from the first (see imaged); whole
  // Atoms from this on are as read (not at their nearest image): those
  // whole_group read after it knew the group does not lie whole.
  std::size_t imaged = 0;
  RoomList<uint32_t> present;  // the atoms present (finite)
  // A tree grown atom by atom (a small group, or the part of a group that
  // joins a few pairs): the atoms it may take, each one's nearest atom
  // taken, the squared length and image of that step.
  RoomList<uint32_t> left, key_from;
  RoomList<double> key;
  RoomList<std::array<double, 3>> key_e;
  // A larger group, by entry among the atoms present: positions, their
  // coordinates along the grid's axes (fractions of the cell, wrapped, or
  // lengths where it does not wrap) and wrapped into the cell; each
  // entry's representative (itself, or the entry it lies exactly on).
  RoomList<std::array<double, 3>> pts, frac, wrapped;
  RoomList<uint32_t> rep;
  // Binning for the cut: each entry's bucket, the buckets' counts and
  // starts, the entries by bucket; a table of places for exact matches.
  RoomList<uint32_t> bucket, counts, bucket_start, order, places;
  // Crowds apart from the rest (first_cut): the buckets about their seeds,
  // the entries there (seed, entry, whether in the seed's cell), their
  // links from the seed, by seed, and whether each is taken; the entries
  // joined (entry, seed) and their links.
  RoomList<uint32_t> crowd_head, crowd_by;
  RoomList<std::array<uint32_t, 3>> crowd_at;
  RoomList<std::array<double, 3>> crowd_e;
  RoomList<uint8_t> crowd_in;
  RoomList<std::array<uint32_t, 2>> tight;
  RoomList<std::array<double, 3>> tight_e;
  // Sort keys and their room, the counts of a radix sort, and where each
  // bucket of links by length starts.
  RoomList<uint64_t> keys, keys_tmp, later, link_keys;
  RoomList<uint32_t> radix, link_buckets;
  // A grid over the entries (PairGrid): each one's cell, each cell's one
  // piece (for the pairs; for a nearest search), each entry's piece in the
  // grid's order and the end of its run of that piece, its wrapped
  // positions by cell in double and single precision; in a grid with a
  // table of every cell, each entry's place in it.
  RoomList<std::array<int32_t, 3>> bin;
  RoomList<uint32_t> cell_of;
  // Cells laid from where the entries lie along an axis that does not wrap:
  // a table of the cells found, their keys (in order after), how many each
  // holds (then its number), each entry's; each entry's cells so laid for
  // a binning.
  RoomList<uint32_t> open_slot, open_count, open_ids, open_of;
  RoomList<uint64_t> open_keys;
  RoomList<std::array<int32_t, 3>> binned_open;
  RoomList<uint32_t> cell_piece, cell_one, grid_piece, piece_end;
  // The boxes of the grid's cells of many points, and each cell's (for a
  // nearest search).
  RoomList<uint32_t> cell_box_of;
  RoomList<std::array<double, 6>> cell_boxes;
  // A grid of too many cells for a table of them all: the keys of the cells
  // that hold points, a hashed table of them, and room to sort with.
  RoomList<uint64_t> cell_key;
  RoomList<uint32_t> cell_slot, links_ids_tmp;
  RoomList<uint8_t> from;  // the entries links are looked for from
  RoomList<double> gx, gy, gz;
  RoomList<float> fx, fy, fz;
  // Links found (each with the lattice vector between its ends' grid
  // cells), the union-find forest, the tree (its links and each one's
  // vector from its first entry to its second).
  RoomList<std::array<uint32_t, 2>> links, tree;
  RoomList<uint8_t> link_shift;
  RoomList<uint32_t> parent, size;
  RoomList<std::array<double, 3>> tree_e;
  // Trees of boxes over the entries of pieces apart: their nodes and the
  // entries' positions in their order.
  RoomList<WholeBox> boxes;
  RoomList<double> bx, by, bz;
  // Each piece's number by its root (pieces apart); each entry's nearest
  // entry of another piece found so far (on the grid), its squared length
  // (or the least it may be, where none yet) and vector; the lattice
  // vectors looked through.
  RoomList<uint32_t> slot, found_to;
  RoomList<double> found2;
  RoomList<std::array<double, 3>> found_e, shifts;
  // Pieces joined one by one: each entry's piece, each piece's centre,
  // radius about it, box and entries (seekers, from seek_start), the forest of
  // pieces, the pairs of pieces waiting and their closest approaches.
  RoomList<uint32_t> piece;
  RoomList<std::array<double, 3>> centre;
  RoomList<double> radius;
  struct Box {
    std::array<double, 3> lo, hi;
  };
  RoomList<Box> piece_box;
  RoomList<uint32_t> piece_size, seekers, seek_start, piece_parent, piece_rank;
  RoomList<WholePending> pending;
  RoomList<std::array<uint32_t, 3>> piece_links;  // pieces joined and their link (in close)
  RoomList<std::array<double, 3>> piece_move;
  RoomList<WholeLink> close;
  RoomList<std::array<double, 3>> close_shifts;
  // The pieces' centres on a grid: which piece each is, the centres, along
  // the grid's axes and wrapped.
  RoomList<uint32_t> centre_ids, scans;
  // Each centre's pieces joined so far (their root), and the centres
  // listed by it.
  RoomList<uint32_t> centre_joined, centre_listing;
  RoomList<std::array<double, 3>> centre_pts, centre_frac, centre_wrapped;
  // The walk along the tree: each entry's links (start and list), the
  // entries in the order reached, their places.
  RoomList<uint32_t> adj_start, adj, adj_fill, queue;
  RoomList<uint8_t> mark;
  RoomList<std::array<double, 3>> walked;

  // This thread's own, for callers that keep none.
  static WholeScratch& of_thread();
  // The room a thread keeps between runs.
  static constexpr std::size_t kRoomKept = std::size_t{64} << 20;
  // The bytes its lists hold room for.
  std::size_t bytes() const noexcept;
};

// While one lasts on a thread (a run of a plan over a trajectory: the
// executor holds one), the thread's whole-making room is kept from call to
// call, however large the groups; when the last ends, the room past
// WholeScratch::kRoomKept is given back. Outside any, a call that leaves
// the thread's room past that gives it back as it ends.
class WholeRunRoom {
 public:
  WholeRunRoom() noexcept;
  ~WholeRunRoom();
  WholeRunRoom(const WholeRunRoom&) = delete;
  WholeRunRoom& operator=(const WholeRunRoom&) = delete;
};

// What the owner of a group (a plan's run, one for each of its groups)
// keeps from frame to frame: the width at which the last frame's cut was
// counted, where the next frame's counting starts (the frame's own atoms
// then confirm it or move on, so that the same atoms give the same cut
// after any frames). Any cut gives the same tree: a keep
// changes what a frame costs, never its answer.
struct WholeKeep {
  std::size_t n = 0;  // the group's atoms when kept
  double scale = 0.0;  // the image's scale
  double cut = 0.0;    // 0: none kept
  // How far the last frame's passes between pieces still apart reached, as
  // a multiple of its first cut (0: none ran): where this frame's start.
  double apart = 0.0;

  void clear() {
    n = 0;
    scale = cut = apart = 0.0;
  }
};

// The room a whole-making call works in: the caller's scratch where given,
// else the thread's.
inline WholeScratch& whole_room(WholeScratch* scratch) { return scratch ? *scratch : WholeScratch::of_thread(); }
// After a call in room w (of whole_room): where it is the thread's, no run
// lasts and it holds more than kRoomKept, it is given back.
void settle_room(WholeScratch& w);

// The extent of differences from a first atom, as FrameImage::lies_whole
// takes it: the largest squared length, the least and largest components
// (the first atom's zero among them). A difference not finite is passed
// over.
struct WholeExtent {
  double far2 = 0.0, lo[3] = {0.0, 0.0, 0.0}, hi[3] = {0.0, 0.0, 0.0};
  // Difference d, of squared length r2.
  void add(const double* d, double r2) noexcept {
    if (!std::isfinite(r2)) return;
    far2 = std::max(far2, r2);
    for (std::size_t a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], d[a]);
      hi[a] = std::max(hi[a], d[a]);
    }
  }
};

// The nearest periodic image of difference vectors in one frame's cell,
// prepared once per frame.
//
// The rounded image comes first. In an orthorhombic cell each component d
// becomes d - L round(d / L) on every axis whose edge L is > 0 (halves away
// from zero): that is the nearest image. In a triclinic cell the fractional
// coordinates s = d H^-1 (d a row vector, H the rounding basis with rows a,
// b, c: the cell's own vectors, or a reduced basis of its lattice where the
// cell's own is not reduced, as a sheared cube or a crystal cell may be
// written) lose their nearest integers and s H is the image: the nearest
// one while it is no longer than half the shortest lattice vector L
// (|d + L| >= |L| - |d| >= |d|), so it is kept there as it is. Past that (in a rhombic
// dodecahedron, a truncated octahedron, a sheared cell) a nearer image may
// lie a few lattice vectors away: the image then descends across the planes
// halfway to the lattice's Voronoi-relevant vectors until it lies in the
// Voronoi cell, which is the nearest image in any cell with a volume. The
// relevant vectors are listed from the cell's own vectors where it is not
// too skewed for that, and otherwise taken from an obtuse superbase found
// by reducing the cell (the descent then starting from the rounded image
// in the reduced basis). A lattice whose rounding basis has right angles
// (a cube written through sheared vectors) rounds to the nearest image at
// once, as an orthorhombic cell does.
//
// The cell may be scaled, for differences in scaled units: its lengths
// are multiplied by `scale`.
class FrameImage {
 public:
  // As the frame's cell: none, orthorhombic or triclinic.
  using Kind = CellBox::Kind;
  using Vec3 = std::array<double, 3>;

  // No cell: differences stay as they are.
  FrameImage() = default;
  // The image of a frame's cell scaled by `scale`, the fractional
  // coordinates of a scaled difference taken through the inverse divided
  // by scale. An absent cell (CellBox::is_absent) is no cell. A singular
  // triclinic cell fails as cell_and_inv_from_box does
  // (Mismatch "box matrix not invertible").
  static ZResult<FrameImage> of(const CellBox& box, double scale = 1.0);
  // The same, with no imaging for a singular triclinic cell.
  static FrameImage or_none(const CellBox& box, double scale = 1.0) {
    auto r = of(box, scale);
    return r ? std::move(r).value() : FrameImage{};
  }
  // As `of`, the fractional coordinates of a scaled difference taken
  // through the unscaled inverse and then divided by scale.
  static ZResult<FrameImage> of_unscaled_inverse(const CellBox& box, double scale);

  Kind kind() const noexcept { return kind_; }
  bool is_none() const noexcept { return kind_ == Kind::None; }
  // The scaled edges of an orthorhombic cell.
  const std::array<double, 3>& lengths() const noexcept { return lengths_; }
  // The scaled cell rows (a diagonal matrix for an orthorhombic cell), and
  // the matrix that takes a difference to fractional coordinates before
  // the division by scale of of_unscaled_inverse.
  const Mat3d& cell() const noexcept { return cell_; }
  const Mat3d& inverse() const noexcept { return inv_; }
  // The basis differences are rounded in (scaled rows) and the matrix to
  // fractional coordinates in it, divided by scale after it where
  // rounding_divides(): the cell's own (cell(), inverse()) unless
  // rounds_reduced(), where it is the reduced basis of the cell's lattice,
  // whose fractional coordinates are never divided.
  const Mat3d& rounding_rows() const noexcept { return round_; }
  const Mat3d& rounding_inverse() const noexcept { return round_inv_; }
  bool rounding_divides() const noexcept { return round_divide_; }
  bool rounds_reduced() const noexcept { return round_reduced_; }

  // d becomes its nearest image; returns its squared length.
  double apply(double* d) const noexcept {
    if (kind_ == Kind::Orthorhombic) {
      for (std::size_t k = 0; k < 3; ++k) d[k] = axis_image(d[k], k);
      return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    }
    if (kind_ != Kind::Triclinic) return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    double s[3];
    const double r2 = rounded_fractional2(d, s);
    return r2 > safe2_ ? nearer2(d, s, r2, r2) : r2;
  }
  Vec3 apply(Vec3 d) const noexcept {
    apply(d.data());
    return d;
  }
  // d becomes its nearest image where that is shorter than sqrt(limit2),
  // and otherwise an image no shorter than sqrt(limit2); returns the squared
  // length of the image left.
  double nearest_within2(double* d, double limit2) const noexcept {
    if (kind_ != Kind::Triclinic) return apply(d);
    double s[3];
    const double r2 = rounded_fractional2(d, s);
    return r2 > safe2_ && limit2 > others2_ ? nearer2(d, s, r2, limit2) : r2;
  }
  // (a - b) per component in single precision, widened and scaled, imaged.
  Vec3 between(const std::array<float, 4>& a, const std::array<float, 4>& b) const noexcept {
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return apply(Vec3{static_cast<double>(dx) * scale_, static_cast<double>(dy) * scale_,
                      static_cast<double>(dz) * scale_});
  }

  // Calls keep(k, d, r2) for each entry k of `entries`, in order, whose
  // nearest image d of p[k] - c has 0 < r2 = d.d <= limit2, with the points
  // p as columns x, y, z. Two entries at a time; an entry whose image needs
  // more than the plain rounding takes nearest_within2 itself.
  template <class Keep>
  void for_each_within(const Vec3& c, std::span<const uint32_t> entries, const double* x, const double* y,
                       const double* z, double limit2, Keep&& keep) const;

  // For least-distance searches, which test the rounded image first and
  // seek a nearer one only where it could beat the least so far. rounded2:
  // d becomes its rounded image through fractional coordinates s in any
  // cell (an orthorhombic one too, whose edges must then be > 0), s that
  // image's fractional coordinates in the rounding basis; returns its
  // squared length. Without a cell d stays (s is zero).
  double rounded2(double* d, double* s) const noexcept {
    if (kind_ == Kind::None) {
      s[0] = s[1] = s[2] = 0.0;
      return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    }
    return rounded_fractional2(d, s);
  }
  // Given the rounded image d (its fractional coordinates s, its squared
  // length r2): d becomes the nearest image shorter than sqrt(within2), if
  // one is shorter than d; returns the squared length of d. An image no
  // shorter than sqrt(within2) is not sought, so a caller after the least
  // distance passes the least so far.
  double nearer2(double* d, const double* s, double r2, double within2) const noexcept {
    // Another image has some s_k + m_k at least 1 - |s_k| from 0, so it is
    // at least the least (1 - |s_k|) h_k long.
    const double want2 = r2 < within2 ? r2 : within2;
    double bound = (1.0 - std::fabs(s[0])) * heights_[0];
    bound = std::min(bound, (1.0 - std::fabs(s[1])) * heights_[1]);
    bound = std::min(bound, (1.0 - std::fabs(s[2])) * heights_[2]);
    if (bound * bound * (1.0 - 1e-9) >= want2) return r2;
    if (n_relevant_ == 0) return r2;
    // In a cell too skewed for its own vectors the descent starts from the
    // rounded image in the reduced basis, a few moves from the nearest (d
    // is that already where the cell rounds in it).
    if (reduced_) r2 = rounded_reduced2(d);
    return descend2(d, r2);
  }
  // In a skewed cell: calls visit(e) for every image e of d no longer than
  // `radius` (d itself among them when it is that short), and returns true.
  // The images are tried along the rounding basis where that takes at most
  // kMaxShift of each vector, and otherwise along the reduced basis. False,
  // visiting nothing, in a cell with right angles or none (or whose
  // rounding basis has them), where that would try more than kMaxVisits
  // images (a radius of many cells), or where d or radius is not finite.
  template <class Visit>
  bool images_within(const double* d, double radius, Visit&& visit) const;

  // Up to this squared length the rounded image is the nearest one
  // (infinite without a cell, in an orthorhombic cell, and in a triclinic
  // one with its vectors along the axes or without a volume).
  double rounded_is_nearest2() const noexcept { return safe2_; }
  // No image but the rounded one is shorter than this (squared): another
  // has a fractional coordinate of at least 1/2 in magnitude, so it is at
  // least half the least height long.
  double others_at_least2() const noexcept { return others2_; }
  // A difference with each component below this in magnitude is its own
  // nearest image (infinite without a cell).
  double own_image_reach() const noexcept { return own_reach_; }
  // A quarter of the squared length of the shortest lattice vector (a
  // little less; infinite without a cell): a difference no longer than its
  // root is its own nearest image, and two images of one difference that
  // lie closer than it are the same image.
  double half_lattice2() const noexcept { return half_lattice2_; }
  // Whether the rounded image can miss the nearest one (a skewed lattice).
  bool skewed() const noexcept { return safe2_ < std::numeric_limits<double>::infinity(); }
  // Whether whole_group can place an atom elsewhere than its nearest image
  // from the first atom: in every cell with a lattice to image by (not
  // without a cell, nor in one without a volume).
  bool whole_by_steps() const noexcept {
    return kind_ != Kind::None && half_lattice2_ < std::numeric_limits<double>::infinity();
  }

  // A group of n atoms made whole by its own shape, whatever the order its
  // atoms are listed in, from that frame alone: along the shortest tree over
  // the nearest-image distances between all its atoms, each atom placed at
  // the nearest image of its link from its neighbour in the tree, walking
  // out from the first atom. A molecule's atoms lie closer along its bonds
  // than to any image of each other, so its bonds are links of that tree;
  // molecules of one group are joined where they come closest (the
  // shortest link between any of their atoms), however far apart. Where
  // every atom's nearest image from the first atom lies within a quarter of
  // the shortest lattice vector of it (or the images span less than half a
  // cell along each axis of an orthorhombic one), every difference among
  // them is its own nearest image (lies_whole) and each atom is placed there
  // at once, to the bit. An atom that lands on its nearest image from the
  // first keeps that image to the bit (in a group of more than 64 atoms,
  // among those read before it was clear the group does not lie whole; the
  // rest to rounding). Only exact ties among links (and rounding) leave the
  // tree to the order the atoms are listed in. An atom not finite is passed
  // over (handed on as it is, and joined to nothing). Atoms are handed to
  // place in their order, after all have been read.
  //   diff(k, out): the raw difference atom k - first atom into out[3];
  //   place(k, d):  atom k (k >= 1) lies at d from the first atom.
  // `scratch` holds the work between calls (where none is given, the
  // thread's, see WholeScratch): it grows to the largest group once and
  // allocates nothing after. `keep`, the group's own (see WholeKeep), may
  // make a larger group's next frame cheaper; the answer is the same
  // without it.
  template <class Diff, class Place>
  void whole_group(std::size_t n, Diff&& diff, Place&& place, WholeScratch* scratch = nullptr,
                   WholeKeep* keep = nullptr) const;

  // The vector from the first atom of each pair to its second (entries of
  // the group) as whole_group places them, into out (to rounding), from no
  // more of the group than joins them: where the group lies whole (its
  // compact case), at once; otherwise along the group's shortest tree grown
  // from the first pair's first atom, shortest link out first, until it
  // holds every pair's atoms, over the atoms around it (each step shown to
  // be shorter than any link to an atom farther out, so a part of the tree
  // whole_group takes). False where that part would reach over many atoms
  // (whole_group then decides), and for a pair with an atom not finite or
  // out of the group. diff as whole_group takes it; `keep` is not used.
  template <class Diff>
  bool pair_vectors(std::size_t n, Diff&& diff, std::span<const std::array<uint32_t, 2>> pairs,
                    std::array<double, 3>* out, WholeScratch* scratch = nullptr, WholeKeep* keep = nullptr) const;

  // Whether atoms at differences d from a first atom (each d the nearest
  // image of itself, or as read), the largest squared length far2, the
  // least and largest components lo and hi (the first atom's zero among
  // them), lie whole as they are: every difference among them is then its
  // own nearest image. So where they all lie within a quarter of the
  // shortest lattice vector of the first, or within a box whose sides are
  // below the reach of differences that are their own image (per axis in an
  // orthorhombic cell). Always without a cell.
  bool lies_whole(double far2, const double* lo, const double* hi) const noexcept {
    if (far2 <= 0.25 * half_lattice2_) return true;
    for (std::size_t a = 0; a < 3; ++a) {
      const double reach = kind_ != Kind::Orthorhombic ? own_reach_ : lengths_[a] > 0.0 ? half_[a] : HUGE_VAL;
      if (!(hi[a] - lo[a] < reach)) return false;
    }
    return true;
  }
  bool lies_whole(const WholeExtent& e) const noexcept { return lies_whole(e.far2, e.lo, e.hi); }

  // The most lattice vectors images_within tries along one cell vector
  // each way before it turns to the reduced basis.
  static constexpr int kMaxShift = 3;
  // The most images images_within tries along the reduced basis.
  static constexpr std::size_t kMaxVisits = 4096;
  // The most atoms present whose tree whole_group grows atom by atom over
  // all their links; a larger group takes its short links on a grid first.
  static constexpr std::size_t kWholeAllPairs = 64;

 private:
  // One axis of an orthorhombic cell: below half an edge the rounded
  // multiple is a zero (d less +-0, so -0 becomes +0 as d - round(d / l) l
  // gives it), below one and a half edges one with the sign of d; only
  // farther out does it take the division.
  double axis_image(double d, std::size_t k) const noexcept {
    const double a = std::fabs(d);
    if (a < half_[k]) return d - std::copysign(0.0, d);
    if (a < three_half_[k]) return d - std::copysign(lengths_[k], d);
    const double l = lengths_[k];
    return l > 0.0 ? d - std::round(d / l) * l : d;
  }
  // f - round(f), rounding halves away from zero: below 0.5 the rounded
  // value is a zero (f - (+-0) is f + 0), below 1.5 it is one with the sign
  // of f, so only a fractional coordinate farther out needs the library.
  static double unit_image(double f) noexcept {
    const double a = std::fabs(f);
    double m = a < 0.5 ? 0.0 : 1.0;
    if (!(a < 1.5)) m = std::round(a);
    return f - std::copysign(m, f);
  }
  // Fractional coordinate j of d in the rounding basis.
  double fraction(const double* d, std::size_t j) const noexcept {
    const double f = d[0] * round_inv_[j] + d[1] * round_inv_[3 + j] + d[2] * round_inv_[6 + j];
    return round_divide_ ? f / scale_ : f;
  }
  double rounded_fractional2(double* d, double* s) const noexcept {
    for (std::size_t j = 0; j < 3; ++j) s[j] = unit_image(fraction(d, j));
    for (std::size_t j = 0; j < 3; ++j) d[j] = s[0] * round_[j] + s[1] * round_[3 + j] + s[2] * round_[6 + j];
    return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  }
  // d becomes its rounded image in the reduced basis; returns its squared
  // length.
  double rounded_reduced2(double* d) const noexcept;
  // The nearest image from any image d of squared length r2: while d lies
  // beyond the plane halfway to some Voronoi-relevant lattice vector v
  // (d.v > v.v / 2), d - v is shorter and takes its place. What is left lies
  // in the cell's Voronoi cell: the nearest image.
  double descend2(double* d, double r2) const noexcept;
  // The Voronoi-relevant vectors of the lattice, one of each pair +-v: the
  // shortest vectors of the classes of lattice vectors modulo twice the
  // lattice whose shortest pair is the only one (at most seven).
  void find_relevant();
  // A reduced basis of the lattice (red_, red_inv_, red_heights_), from an
  // obtuse superbase b0 + b1 + b2 + b3 = 0 (b_i . b_j <= 0 for i != j),
  // whose Voronoi-relevant vectors are among the seven pairs of sums of
  // one or two of its vectors. Where find_relevant gave up those seven are
  // the relevant vectors, and the descent starts from the rounded image in
  // the reduced basis (reduced_). Returns the squared length of the
  // shortest of the seven, the shortest lattice vector (infinite where the
  // reduction failed).
  double reduce_basis(const LatticeReduction& r);
  // The rounding basis and thresholds of a triclinic cell, from cell_.
  void prepare_triclinic();
  // The least component at which a difference can leave the rounding
  // basis' own cell: below it on every component, it is its own rounded
  // image.
  double inside_reach() const noexcept;
  // The joining of whole_group past its compact case: w.pos[k] becomes atom
  // k of the n joined by their shape from w.at (each atom's nearest image
  // from the first, the first at zero); an atom not finite keeps w.at[k].
  void join_by_shape(std::size_t n, WholeScratch& w, WholeKeep* keep) const;
  // Each atom's nearest image from the first into w.at (the first at zero),
  // and whether they lie whole (lies_whole); with `early`, once they cannot,
  // the rest are read as they are (w.imaged the first of those; n where
  // none).
  template <class Diff>
  bool nearest_from_first(std::size_t n, Diff&& diff, WholeScratch& w, bool early) const;
  // pair_vectors past the compact case, from w.at.
  bool vectors_of_tree(std::size_t n, WholeScratch& w, std::span<const std::array<uint32_t, 2>> pairs,
                       std::array<double, 3>* out) const;
  // The shortest tree over the atoms `entries` of w.at (w.present or a
  // part of it), grown atom by atom from entries[0] at w.pos[entries[0]]
  // (its shortest link out first, each atom placed into w.pos from the one
  // it joins): over every link where `reach` is infinite, and otherwise
  // while each step is shown shorter than any link to an atom farther than
  // `reach` from the first (every atom of the group farther than that left
  // out of entries). With `wanted` marked in w.mark, it stops once every
  // one of them is taken; returns whether they were (or with none wanted,
  // whether all were). Each atom taken is passed to settle(k).
  template <class Settle>
  bool grow_tree(WholeScratch& w, std::span<const uint32_t> entries, double reach, std::size_t wanted,
                 Settle&& settle) const;
  // Each grid shift code's lattice vector (shift codes of whole_tree.cpp).
  void grid_shifts(std::array<double, 3>* shifts) const;
  // A grid over points and the pairs within its width (whole_tree.cpp).
  class PairGrid;
  // The np points pts along the grid's axes (frac: fractions of the cell
  // where it wraps, wrapped into [0, 1), lengths along an axis it does not)
  // and wrapped into the cell (wrapped), with the heights across the axes;
  // returns the axes that wrap.
  std::array<bool, 3> grid_axes(const RoomList<std::array<double, 3>>& pts, std::size_t np,
                                RoomList<std::array<double, 3>>& frac, RoomList<std::array<double, 3>>& wrapped,
                                std::array<double, 3>& height) const;
  // The shortest tree over the nearest-image distances among the np
  // entries w.pts (grid_axes taken into w.frac and w.wrapped): its links
  // into w.tree and each one's vector into w.tree_e. Entries that lie
  // exactly on another are joined to it first (w.rep), and so are crowds
  // apart from the rest, each to one of its entries (w.tight); the links within a
  // cut chosen for speed alone (counted from `guess` where > 0; becomes
  // the width it was counted at) are joined shortest first; the pieces
  // they leave are joined at their closest approach, in passes within
  // longer cuts from `apart` times the first where > 0 (becomes how far
  // they reached).
  // Returns whether each entry's place along the tree is in w.walked.
  bool shortest_tree(WholeScratch& w, std::size_t np, const std::array<bool, 3>& wraps,
                     const std::array<double, 3>& height, double& guess, double& apart) const;
  // The width within which links are first looked for: a few atoms' worth
  // on average around each entry (by the density its atoms see, those that
  // crowd counted as they crowd), from `guess` (where > 0) or the density
  // over the cell; entries lying exactly on another marked in w.rep, and
  // crowds apart from the rest in w.tight (counted as one entry each). 0
  // where a crowd is finer than a grid can count. Into sp, what cuts are
  // scaled by (whole_tree.cpp).
  double first_cut(WholeScratch& w, std::size_t np, const std::array<bool, 3>& wraps,
                   const std::array<double, 3>& height, double guess, WholeCutSpace& sp) const;
  // The cut for the density of np entries spread over the cell.
  double average_cut(const WholeCutSpace& sp, std::size_t np) const;
  // The links within `cut` on `grid` (laid for it; those between pieces
  // still apart where `apart`) joined into w.tree shortest first, the
  // forest in w.parent and w.size (`pieces` pieces, then those left). False, joining nothing, where more
  // than `budget` links lie within the cut (or eight times as many pairs
  // would be looked at).
  bool join_within(WholeScratch& w, std::size_t np, PairGrid& grid, double cut, std::size_t& pieces, bool apart,
                   std::size_t budget) const;
  // The pieces w.tree leaves (the forest in w.parent and w.size) joined on
  // the grid of the last links found, in rounds: each piece but the
  // largest takes its shortest link to another (Boruvka's rule), from the
  // nearest entry of another piece to each of its entries, ring by ring of
  // cells about it, cells wholly of its own piece passed over. An entry's
  // nearest found is kept from round to round while it lies in another
  // piece. False where that would look far (pieces left as they are then
  // joined, the rest to be joined otherwise).
  bool join_near(WholeScratch& w, std::size_t np, const PairGrid& grid, std::size_t& pieces) const;
  // The pieces w.tree leaves (the forest in w.parent and w.size, `pieces`
  // of them, no two within `apart` of each other) joined at their closest
  // approach along the shortest tree over those: Kruskal's rule over pairs
  // of pieces, each pair's closest approach found only where a bound below
  // it comes first, pairs taken in as their bounds come below a reach
  // doubled as needed (`space` as first_cut gives it). Each entry's place
  // along the whole tree into w.walked.
  void join_apart(WholeScratch& w, std::size_t np, const std::array<bool, 3>& wraps,
                  const std::array<double, 3>& height, const WholeCutSpace& space, double apart,
                  std::size_t pieces) const;
  // Each entry's place along w.tree from entry 0 (at w.pts[0]) into w.walked.
  void walk_tree(WholeScratch& w, std::size_t np) const;

  Kind kind_ = Kind::None;
  bool divide_ = false;  // fractions divided by scale_ after inv_
  double scale_ = 1.0;
  std::array<double, 3> lengths_{};  // scaled (orthorhombic)
  // Orthorhombic: the least |d| whose quotient |d| / l reaches 0.5 and 1.5
  // on each axis (0 where the axis is not wrapped).
  std::array<double, 3> half_{}, three_half_{};
  Mat3d cell_{};  // scaled rows
  Mat3d inv_{};   // fractional coordinates, before any division by scale_
  // The basis differences are rounded in: cell_ and inv_ (and divide_), or
  // in a triclinic cell whose own basis is not reduced (a row reaches
  // past half an earlier one along it, and the reduced basis has a larger
  // product of heights, as PeriodicCell takes it) the reduced basis red_
  // and red_inv_ (round_reduced_, never divided).
  Mat3d round_{}, round_inv_{};
  bool round_divide_ = false, round_reduced_ = false;
  std::array<double, 3> heights_{};      // across each vector of the rounding basis (triclinic, scaled)
  std::array<double, 3> inv_heights_{};  // 1 / those
  double safe2_ = std::numeric_limits<double>::infinity();
  double others2_ = std::numeric_limits<double>::infinity();
  double own_reach_ = std::numeric_limits<double>::infinity();
  double half_lattice2_ = std::numeric_limits<double>::infinity();
  // Columns of the relevant vectors and half their squared lengths, padded
  // to eight with vectors that never apply.
  static constexpr std::size_t kRelevant = 8;
  std::size_t n_relevant_ = 0;
  std::array<double, kRelevant> rel_x_{}, rel_y_{}, rel_z_{}, rel_half_{};
  // A reduced basis (scaled rows), the matrix to its fractional coordinates
  // and the heights across its vectors; has_reduced_ where it was found.
  bool has_reduced_ = false, reduced_ = false;
  Mat3d red_{}, red_inv_{};
  std::array<double, 3> red_heights_{};
};

template <class Diff>
bool FrameImage::nearest_from_first(std::size_t n, Diff&& diff, WholeScratch& w, bool early) const {
  if (w.at.size() < n) w.at.resize(n);
  w.at[0] = {0.0, 0.0, 0.0};
  // Every atom at its nearest image from the first. These lie whole where
  // every difference among them is its own nearest image (a bond is the
  // nearest image of itself): where they all lie within a quarter of the
  // shortest lattice vector of the first atom, or within a box whose sides
  // are below the reach of differences that are their own image (per axis
  // in an orthorhombic cell). An atom not finite is passed over. Where it
  // is clear they do not (the test only fails the more as atoms come) and
  // `early`, the rest are taken as read.
  WholeExtent extent;
  std::size_t k = 1;
  for (; k < n; ++k) {
    double* d = w.at[k].data();
    diff(k, d);
    extent.add(d, apply(d));
    if (early && extent.far2 > 0.25 * half_lattice2_ && !lies_whole(extent)) break;
  }
  if (k == n) {
    w.imaged = n;
    return lies_whole(extent);
  }
  w.imaged = ++k;
  for (; k < n; ++k) diff(k, w.at[k].data());
  return false;
}

template <class Diff, class Place>
void FrameImage::whole_group(std::size_t n, Diff&& diff, Place&& place, WholeScratch* scratch,
                             WholeKeep* keep) const {
  if (n < 2) return;
  WholeScratch& w = whole_room(scratch);
  if (nearest_from_first(n, diff, w, n > kWholeAllPairs)) {
    for (std::size_t k = 1; k < n; ++k) place(k, static_cast<const double*>(w.at[k].data()));
  } else {
    join_by_shape(n, w, keep);
    for (std::size_t k = 1; k < n; ++k) place(k, static_cast<const double*>(w.pos[k].data()));
  }
  if (n > kWholeAllPairs) settle_room(w);
}

template <class Diff>
bool FrameImage::pair_vectors(std::size_t n, Diff&& diff, std::span<const std::array<uint32_t, 2>> pairs,
                              std::array<double, 3>* out, WholeScratch* scratch, WholeKeep*) const {
  for (const auto& p : pairs)
    if (p[0] >= n || p[1] >= n) return false;
  if (n < 2) return false;
  WholeScratch& w = whole_room(scratch);
  bool found = true;
  if (nearest_from_first(n, diff, w, n > kWholeAllPairs)) {
    for (std::size_t i = 0; i < pairs.size() && found; ++i) {
      const auto &a = w.at[pairs[i][0]], &b = w.at[pairs[i][1]];
      out[i] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
      found = std::isfinite(out[i][0] + out[i][1] + out[i][2]);
    }
  } else {
    found = vectors_of_tree(n, w, pairs, out);
  }
  if (n > kWholeAllPairs) settle_room(w);
  return found;
}

template <class Visit>
bool FrameImage::images_within(const double* d, double radius, Visit&& visit) const {
  if (!skewed()) return false;
  std::array<int, 3> lo{}, hi{};
  const Mat3d* rows = &round_;
  for (std::size_t k = 0; k < 3; ++k) {
    // Across basis vector k an image moves by one height per lattice vector.
    const double f = fraction(d, k), t = radius * inv_heights_[k];
    const double a = std::ceil(-f - t), b = std::floor(-f + t);
    if (!(a >= -kMaxShift && b <= kMaxShift)) {
      rows = &red_;
      break;
    }
    lo[k] = static_cast<int>(a);
    hi[k] = static_cast<int>(b);
  }
  if (rows == &red_) {
    // Along the reduced basis, as many as its heights take.
    if (!has_reduced_ || !(radius >= 0.0) || !std::isfinite(radius + d[0] + d[1] + d[2])) return false;
    double count = 1.0;
    for (std::size_t k = 0; k < 3; ++k) {
      const double f = d[0] * red_inv_[k] + d[1] * red_inv_[3 + k] + d[2] * red_inv_[6 + k];
      const double t = radius / red_heights_[k];
      const double a = std::ceil(-f - t), b = std::floor(-f + t);
      constexpr double most = static_cast<double>(kMaxVisits);
      if (!(std::fabs(a) <= most * most && std::fabs(b) <= most * most && b - a < most)) return false;
      count *= std::max(b - a + 1.0, 0.0);
      if (!(count <= most)) return false;
      lo[k] = static_cast<int>(a);
      hi[k] = static_cast<int>(b);
    }
  }
  const Mat3d& h = *rows;
  const double r2 = radius * radius;
  for (int i = lo[0]; i <= hi[0]; ++i)
    for (int j = lo[1]; j <= hi[1]; ++j)
      for (int k = lo[2]; k <= hi[2]; ++k) {
        double e[3];
        for (std::size_t c = 0; c < 3; ++c) e[c] = d[c] + (i * h[c] + j * h[3 + c] + k * h[6 + c]);
        if (e[0] * e[0] + e[1] * e[1] + e[2] * e[2] <= r2) visit(static_cast<const double*>(e));
      }
  return true;
}

template <class Keep>
void FrameImage::for_each_within(const Vec3& c, std::span<const uint32_t> entries, const double* x, const double* y,
                                 const double* z, double limit2, Keep&& keep) const {
  using namespace image_lanes;
  auto one = [&](uint32_t k) {
    double d[3] = {x[k] - c[0], y[k] - c[1], z[k] - c[2]};
    const double r2 = nearest_within2(d, limit2);
    if (r2 > 0.0 && r2 <= limit2) keep(k, Vec3{d[0], d[1], d[2]}, r2);
  };
  // Past the rounded image's reach a nearer image is sought only where one
  // could lie within the limit.
  const double searched2 = limit2 > others2_ ? safe2_ : std::numeric_limits<double>::infinity();
  const std::size_t n = entries.size();
  std::size_t t = 0;
  for (; t + 2 <= n; t += 2) {
    const uint32_t k0 = entries[t], k1 = entries[t + 1];
    D2 d[3] = {D2{x[k0], x[k1]} - c[0], D2{y[k0], y[k1]} - c[1], D2{z[k0], z[k1]} - c[2]};
    L2 slow = L2{0, 0};
    if (kind_ == Kind::Orthorhombic) {
      for (std::size_t a = 0; a < 3; ++a) {
        const D2 m = magnitude(d[a]);
        slow |= ~(m < three_half_[a]);
        d[a] = pick(m < half_[a], d[a] + 0.0, d[a] - signed_as(D2{} + lengths_[a], d[a]));
      }
    } else if (kind_ == Kind::Triclinic) {
      D2 f[3];
      for (std::size_t j = 0; j < 3; ++j) {
        f[j] = d[0] * round_inv_[j] + d[1] * round_inv_[3 + j] + d[2] * round_inv_[6 + j];
        if (round_divide_) f[j] = f[j] / scale_;
        const D2 m = magnitude(f[j]);
        slow |= ~(m < 1.5);
        f[j] = pick(m < 0.5, f[j] + 0.0, f[j] - signed_as(D2{} + 1.0, f[j]));
      }
      for (std::size_t j = 0; j < 3; ++j) d[j] = f[0] * round_[j] + f[1] * round_[3 + j] + f[2] * round_[6 + j];
    }
    const D2 r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    slow |= r2 > searched2;
    if (slow[0] | slow[1]) {
      one(k0);
      one(k1);
      continue;
    }
    const L2 in = (r2 > 0.0) & (r2 <= limit2);
    if (in[0]) keep(k0, Vec3{d[0][0], d[1][0], d[2][0]}, r2[0]);
    if (in[1]) keep(k1, Vec3{d[0][1], d[1][1], d[2][1]}, r2[1]);
  }
  for (; t < n; ++t) one(entries[t]);
}

}  // namespace zodi_core::neighbors
