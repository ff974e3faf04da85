// Groups made whole by their own shape: the shortest tree over the
// nearest-image distances among all of a group's atoms, each atom placed
// from its neighbour in the tree at the nearest image of the link between
// them. A larger group's short links are found on a grid, within a cut
// chosen for speed alone, and joined shortest first (Kruskal's rule); the
// pieces they leave are joined at their closest approach, each piece's
// shortest link to another found on a tree of boxes (Boruvka's rule). Any
// cut gives the same tree.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>

#include <immintrin.h>
#include <new>
#include <sys/mman.h>

#include "zodi-core/src/neighbors/periodic_cell.hpp"
#include "zodi-core/src/pbc_utils.hpp"
#include "support/src/random.hpp"

namespace zodi_core::neighbors {

namespace {

// Lists of this size or more are mapped on their own.
constexpr std::size_t kMappedRoom = std::size_t{1} << 20;

// A mapped list starts this far (a multiple of 64 bytes, below a page)
// into its first page, a different way for each of 64 lists in turn: lists
// read at one index together then fall on different cache sets.
uint32_t mapped_lists = 0;
constexpr std::uintptr_t kPageAtLeast = 4096;

// Runs of whole-making lasting on this thread (WholeRunRoom).
thread_local int runs_lasting = 0;

// The thread's room cut back to what it keeps between runs.
void cut_back(WholeScratch& thread) {
  if (thread.bytes() > WholeScratch::kRoomKept) thread = WholeScratch{};
}

}  // namespace

void* whole_room_allocate(std::size_t bytes) {
  if (bytes < kMappedRoom) return ::operator new(bytes);
  void* p = mmap(nullptr, bytes + kPageAtLeast, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const std::uintptr_t offset = 64 * (__atomic_fetch_add(&mapped_lists, 1u, __ATOMIC_RELAXED) % 64);
  return static_cast<char*>(p) + offset;
}

void whole_room_free(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if (bytes < kMappedRoom) {
    ::operator delete(p);
    return;
  }
  // (Mappings start on a page, of 4 KiB or more.)
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  munmap(reinterpret_cast<void*>(at & ~(kPageAtLeast - 1)), bytes + kPageAtLeast);
}

WholeScratch& WholeScratch::of_thread() {
  static thread_local WholeScratch scratch;
  return scratch;
}

std::size_t WholeScratch::bytes() const noexcept {
  const auto of = [](const auto&... v) { return ((v.capacity() * sizeof(v[0])) + ...); };
  return of(at, pos, present, left, key_from, key, key_e, pts, frac, wrapped, rep, bucket, counts, bucket_start, order,
            places, crowd_head, crowd_by, crowd_at, crowd_e, crowd_in, tight, tight_e, keys, keys_tmp, later, link_keys, radix, link_buckets, bin, cell_of, open_slot, open_count, open_ids, open_of, open_keys, binned_open, cell_piece, grid_piece, piece_end, cell_one, cell_box_of, cell_boxes, cell_key,
            cell_slot, links_ids_tmp, from, gx, gy, gz, fx, fy, fz, links, tree, link_shift, parent, size, tree_e, boxes,
            bx, by, bz, slot, found_to, found2, found_e, shifts, piece, centre, radius, piece_box, piece_size, seekers,
            seek_start, piece_parent, piece_rank, pending, piece_links, piece_move, close, close_shifts, centre_ids,
            scans, centre_joined, centre_listing, centre_pts, centre_frac, centre_wrapped, adj_start, adj, adj_fill, queue, mark, walked);
}

WholeRunRoom::WholeRunRoom() noexcept { ++runs_lasting; }

WholeRunRoom::~WholeRunRoom() {
  if (--runs_lasting == 0) cut_back(WholeScratch::of_thread());
}

void settle_room(WholeScratch& w) {
  WholeScratch& thread = WholeScratch::of_thread();
  if (&w == &thread && runs_lasting == 0) cut_back(thread);
}

namespace {

using Vec3 = std::array<double, 3>;

constexpr std::size_t kAllPairs = FrameImage::kWholeAllPairs;
constexpr uint32_t kNone = UINT32_MAX;

inline double sq3(const double* v) { return v[0] * v[0] + v[1] * v[1] + v[2] * v[2]; }

// The bucket of a grid cell in a hash table of `mask` + 1 buckets.
inline uint32_t bucket_of(int64_t x, int64_t y, int64_t z, uint64_t mask) {
  const uint64_t h = static_cast<uint64_t>(x) * 73856093u ^ static_cast<uint64_t>(y) * 19349663u ^
                     static_cast<uint64_t>(z) * 83492791u;
  return static_cast<uint32_t>(h & mask);
}

// The n keys in ascending order of their upper 32 bits, keys equal there
// in the order they came (the lower 32 bits, an index, in ascending order
// when they came so): a radix sort, over the passes whose bits vary, to and
// fro between keys and tmp (room for n); returns the one that holds them.
uint64_t* radix_by_upper(uint64_t* keys, uint64_t* tmp, std::size_t n, RoomList<uint32_t>& count) {
  if (n < 256) {
    std::sort(keys, keys + n);
    return keys;
  }
  uint32_t all_or = 0, all_and = UINT32_MAX;
  for (std::size_t k = 0; k < n; ++k) {
    all_or |= static_cast<uint32_t>(keys[k] >> 32);
    all_and &= static_cast<uint32_t>(keys[k] >> 32);
  }
  const uint32_t varies = all_or ^ all_and;
  // Eight bits a pass for a few thousand keys (counts cheaper to clear),
  // eleven for more.
  const int bits = n < 4096 ? 8 : 11;
  const uint32_t mask = (1u << bits) - 1u;
  count.resize(std::size_t{1} << bits);
  for (int shift = 32; shift < 64; shift += bits) {
    if (((varies >> (shift - 32)) & mask) == 0) continue;
    std::fill(count.begin(), count.end(), 0u);
    for (std::size_t k = 0; k < n; ++k) ++count[(keys[k] >> shift) & mask];
    uint32_t sum = 0;
    for (uint32_t& c : count) {
      const uint32_t here = c;
      c = sum;
      sum += here;
    }
    for (std::size_t k = 0; k < n; ++k) tmp[count[(keys[k] >> shift) & mask]++] = keys[k];
    std::swap(keys, tmp);
  }
  return keys;
}

// A list sorted so (it may trade its room with tmp's).
void sort_by_upper(RoomList<uint64_t>& keys, RoomList<uint64_t>& tmp, RoomList<uint32_t>& count) {
  tmp.resize(keys.size());
  if (radix_by_upper(keys.data(), tmp.data(), keys.size(), count) != keys.data()) keys.swap(tmp);
}

// The n keys in ascending order, each id along with its key (keys equal
// in the order they came): a radix sort over the 11-bit digits that vary,
// to and fro with the room given; the lists hold the result after.
void sort_with_ids(RoomList<uint64_t>& keys, RoomList<uint32_t>& ids, RoomList<uint64_t>& keys_tmp,
                   RoomList<uint32_t>& ids_tmp, RoomList<uint32_t>& count) {
  const std::size_t n = keys.size();
  if (n <= 64) {
    // (A few: by insertion, where clearing the counts would cost more.)
    for (std::size_t i = 1; i < n; ++i) {
      const uint64_t k = keys[i];
      const uint32_t id = ids[i];
      std::size_t j = i;
      for (; j > 0 && keys[j - 1] > k; --j) keys[j] = keys[j - 1], ids[j] = ids[j - 1];
      keys[j] = k;
      ids[j] = id;
    }
    return;
  }
  uint64_t all_or = 0, all_and = ~uint64_t{0};
  for (const uint64_t k : keys) all_or |= k, all_and &= k;
  const uint64_t varies = all_or ^ all_and;
  keys_tmp.resize(n);
  ids_tmp.resize(n);
  count.resize(2048);
  for (int shift = 0; shift < 64; shift += 11) {
    if (((varies >> shift) & 2047u) == 0) continue;
    std::fill(count.begin(), count.end(), 0u);
    for (const uint64_t k : keys) ++count[(k >> shift) & 2047u];
    uint32_t sum = 0;
    for (uint32_t& c : count) {
      const uint32_t here = c;
      c = sum;
      sum += here;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const uint32_t at = count[(keys[i] >> shift) & 2047u]++;
      keys_tmp[at] = keys[i];
      ids_tmp[at] = ids[i];
    }
    keys.swap(keys_tmp);
    ids.swap(ids_tmp);
  }
}

// The greatest whole number not above f, as a double (std::floor without
// the library's call, for |f| below 2^52).
inline double floor_of(double f) {
  if (!(std::fabs(f) < 0x1p52)) return std::floor(f);
  const double t = static_cast<double>(static_cast<int64_t>(f));
  return t > f ? t - 1.0 : t;
}

// The bits of a double, for exact matches.
inline uint64_t bits_of(double v) {
  uint64_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The bits of a double as a key in the order of the doubles (no NaN), and
// the double of such a key.
inline uint64_t ordered_bits(double v) {
  const uint64_t b = bits_of(v);
  return b >> 63 ? ~b : b | (uint64_t{1} << 63);
}
inline double of_ordered_bits(uint64_t k) {
  const uint64_t b = k >> 63 ? k & ~(uint64_t{1} << 63) : ~k;
  double v = 0.0;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// Along an axis that does not wrap, cells are counted from the origin, a
// whole number of cells each, while every point lies within kOpenCells of
// it (open_cell); else they are laid from where the points lie
// (lay_open_cells).
constexpr double kOpenCells = 0x1p19;

// The cell of x (in cells, within kOpenCells of the origin) along an axis
// that does not wrap; 0 where x is no number.
inline int32_t open_cell(double x) { return x == x ? static_cast<int32_t>(floor_of(x)) : 0; }

// The cells `width` long along axis a, which does not wrap, of the points
// each(f) lists (f(p) for each point p; frac[p][a] its coordinate), laid
// from where they lie: the cells that hold points in their order along the
// axis, each one on from the last where next to it, two on where farther.
// Cells next to each other stay so and no others become so, however far
// out points lie and whichever lies first, and they span no more than
// twice the cells that hold points (NaN: the cell of 0). Into cell[p][a];
// returns the last cell (the first is 0); into *origin (where given),
// where the cell of the median point starts (a place near most points; 0
// past any number).
template <class Each>
int32_t lay_open_cells(WholeScratch& w, std::size_t np, const Vec3* frac, std::size_t a, double width,
                       std::array<int32_t, 3>* cell, double* origin, Each&& each) {
  // Each point's cell (a whole number of cells, in double: its key) into a
  // table of those found, which grows as they come.
  std::size_t size = 64;
  w.open_slot.assign(size, kNone);
  w.open_keys.clear();
  w.open_count.clear();
  w.open_of.resize(np);
  const auto slot_of = [&](uint64_t key) {
    return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ull) >> (64 - std::countr_zero(size)));
  };
  std::size_t listed = 0;
  each([&](uint32_t p) {
    const double x = frac[p][a] / width;
    const uint64_t key = ordered_bits(x == x ? floor_of(x) + 0.0 : 0.0);
    std::size_t s = slot_of(key);
    for (; w.open_slot[s] != kNone && w.open_keys[w.open_slot[s]] != key; s = (s + 1) & (size - 1)) {
    }
    uint32_t d = w.open_slot[s];
    if (d == kNone) {
      d = static_cast<uint32_t>(w.open_keys.size());
      w.open_slot[s] = d;
      w.open_keys.push_back(key);
      w.open_count.push_back(0);
      if (2 * w.open_keys.size() > size) {
        size *= 2;
        w.open_slot.assign(size, kNone);
        for (uint32_t e = 0; e < w.open_keys.size(); ++e) {
          std::size_t t = slot_of(w.open_keys[e]);
          while (w.open_slot[t] != kNone) t = (t + 1) & (size - 1);
          w.open_slot[t] = e;
        }
      }
    }
    ++w.open_count[d];
    w.open_of[p] = d;
    ++listed;
  });
  // The cells found in order: each one's number (in place of its count,
  // once read).
  const std::size_t n = w.open_keys.size();
  w.open_ids.resize(n);
  for (uint32_t d = 0; d < n; ++d) w.open_ids[d] = d;
  sort_with_ids(w.open_keys, w.open_ids, w.keys_tmp, w.links_ids_tmp, w.radix);
  int32_t at = 0;
  std::size_t seen = 0;
  if (origin) *origin = 0.0;
  for (std::size_t t = 0; t < n; ++t) {
    const double v = of_ordered_bits(w.open_keys[t]);
    if (t > 0) at += v - of_ordered_bits(w.open_keys[t - 1]) == 1.0 ? 1 : 2;
    uint32_t& count = w.open_count[w.open_ids[t]];
    if (origin && seen < (listed + 1) / 2 && seen + count >= (listed + 1) / 2 && std::isfinite(v * width))
      *origin = v * width;
    seen += count;
    count = static_cast<uint32_t>(at);
  }
  each([&](uint32_t p) { cell[p][a] = static_cast<int32_t>(w.open_count[w.open_of[p]]); });
  return at;
}

// How many cells `width` wide fit across `height`: from 1 (also where
// that is no number) to `most`.
inline int64_t cells_across(double height, double width, int64_t most) {
  const double m = std::floor(height / width);
  return m >= static_cast<double>(most) ? most : m >= 1.0 ? static_cast<int64_t>(m) : 1;
}

// The lanes among four (qx, qy, qz) whose squared length from point u
// (positions by column) is within screen2, in single precision.
inline __attribute__((always_inline)) unsigned lanes_within(const float* fx, const float* fy, const float* fz,
                                                            uint32_t u, __m128 qx, __m128 qy, __m128 qz,
                                                            __m128 screen2) {
  const __m128 x = _mm_sub_ps(_mm_set1_ps(fx[u]), qx), y = _mm_sub_ps(_mm_set1_ps(fy[u]), qy),
               z = _mm_sub_ps(_mm_set1_ps(fz[u]), qz);
  const __m128 r2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)), _mm_mul_ps(z, z));
  return static_cast<unsigned>(_mm_movemask_ps(_mm_cmple_ps(r2, screen2)));
}

// The first of the points [u, u1) (positions by column) whose squared
// length from any of four lanes (qx, qy, qz) is within screen2, and in,
// those lanes; u1 where none. With kSkip, runs of the lanes' one piece
// (pieces: grid_piece, each run's end: piece_end) passed over.
template <bool kSkip>
inline __attribute__((always_inline)) uint32_t next_near(const float* fx, const float* fy, const float* fz, __m128 qx, __m128 qy,
                                             __m128 qz, __m128 screen2, uint32_t u, uint32_t u1,
                                             const uint32_t* grid_piece, const uint32_t* piece_end, uint32_t piece,
                                             unsigned& in) {
  for (; u < u1; ++u) {
    if constexpr (kSkip) {
      if (grid_piece[u] == piece) {
        u = piece_end[u] - 1;
        continue;
      }
    }
    in = lanes_within(fx, fy, fz, u, qx, qy, qz, screen2);
    if (in != 0) return u;
  }
  return u1;
}

// The bits of a squared length >= 0 as a float: they order as it does.
inline uint64_t length_bits(double r2) {
  const float f = static_cast<float>(r2);
  uint32_t b = 0;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Union-find over the entries, joined by size, paths halved.
struct Forest {
  RoomList<uint32_t>& parent;
  RoomList<uint32_t>& size;
  // Over the forest the lists hold.
  Forest(RoomList<uint32_t>& p, RoomList<uint32_t>& s) : parent(p), size(s) {}
  // Each of n entries a tree of its own.
  Forest(RoomList<uint32_t>& p, RoomList<uint32_t>& s, std::size_t n) : parent(p), size(s) {
    parent.resize(n);
    size.assign(n, 1);
    for (std::size_t k = 0; k < n; ++k) parent[k] = static_cast<uint32_t>(k);
  }
  uint32_t find(uint32_t a) {
    while (parent[a] != a) {
      parent[a] = parent[parent[a]];
      a = parent[a];
    }
    return a;
  }
  bool join(uint32_t a, uint32_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return false;
    if (size[a] < size[b]) std::swap(a, b);
    parent[b] = a;
    size[a] += size[b];
    return true;
  }
  // The entries of the largest tree among the first n.
  uint32_t largest(std::size_t n) const {
    uint32_t most = 0;
    for (uint32_t p = 0; p < n; ++p)
      if (parent[p] == p) most = std::max(most, size[p]);
    return most;
  }
};

// The lattice vector between two cells of a grid as the grid shifts them:
// kx, ky, kz (each -1, 0 or 1) of its three axes, as one number; kNoShift
// for a link taken at its nearest image instead.
constexpr int shift_code(int kx, int ky, int kz) { return (kx + 1) * 9 + (ky + 1) * 3 + (kz + 1); }
constexpr uint8_t kNoShift = 255;
// Trees of boxes over points, in double precision (a crowd's points lie
// closer together than a single-precision box could tell apart): each node
// splits its points in two halves along the widest side of their box, down
// to leaves of a few (or of points all at one place). A search for the
// nearest point visits the boxes that come nearer than the nearest so far,
// in time that grows with the logarithm of their number, however the
// points crowd.
constexpr uint32_t kBoxLeaf = 8;

// A tree over ids[begin, end) (entries of `at`), which it reorders, its
// nodes appended to `nodes`; returns its root.
uint32_t build_boxes(const Vec3* at, uint32_t* ids, uint32_t begin, uint32_t end, RoomList<WholeBox>& nodes) {
  const auto root = static_cast<uint32_t>(nodes.size());
  nodes.push_back(WholeBox{{0, 0, 0}, {0, 0, 0}, begin, end, 0});
  uint32_t stack[128];
  std::size_t top = 0;
  stack[top++] = root;
  while (top > 0) {
    const uint32_t k = stack[--top];
    const uint32_t b = nodes[k].begin, e = nodes[k].end;
    double lo[3], hi[3];
    for (std::size_t a = 0; a < 3; ++a) lo[a] = hi[a] = at[ids[b]][a];
    for (uint32_t t = b + 1; t < e; ++t)
      for (std::size_t a = 0; a < 3; ++a) lo[a] = std::min(lo[a], at[ids[t]][a]), hi[a] = std::max(hi[a], at[ids[t]][a]);
    for (std::size_t a = 0; a < 3; ++a) nodes[k].lo[a] = lo[a], nodes[k].hi[a] = hi[a];
    // (Points all at one place: a leaf however many.)
    if (e - b <= kBoxLeaf || top + 2 > 128 || (lo[0] == hi[0] && lo[1] == hi[1] && lo[2] == hi[2])) continue;
    std::size_t axis = 0;
    for (std::size_t a = 1; a < 3; ++a)
      if (hi[a] - lo[a] > hi[axis] - lo[axis]) axis = a;
    const uint32_t mid = b + (e - b) / 2;
    std::nth_element(ids + b, ids + mid, ids + e, [&](uint32_t p, uint32_t q) { return at[p][axis] < at[q][axis]; });
    const auto left = static_cast<uint32_t>(nodes.size());
    nodes[k].left = left;
    nodes.push_back(WholeBox{{0, 0, 0}, {0, 0, 0}, b, mid, 0});
    nodes.push_back(WholeBox{{0, 0, 0}, {0, 0, 0}, mid, e, 0});
    stack[top++] = left;
    stack[top++] = left + 1;
  }
  return root;
}

// The squared distance from q to a node's box.
inline double box_gap2(const WholeBox& n, const double* q) {
  double g = 0.0;
  for (std::size_t a = 0; a < 3; ++a) {
    const double d = q[a] < n.lo[a] ? n.lo[a] - q[a] : q[a] > n.hi[a] ? q[a] - n.hi[a] : 0.0;
    g += d * d;
  }
  return g;
}

}  // namespace
// A grid of cells over points, cells at least `width` high across each axis
// that wraps (a whole number of them around it) and `width` long along any
// other (far out along it, longer: open_cell): the points by cell, and
// every pair of points within `width` of each other at their nearest
// image, found among the cells around each.
class FrameImage::PairGrid {
 public:
  // Over the np points whose coordinates along the grid's axes are frac
  // (fractions of the cell in [0, 1) where the axis wraps, lengths where
  // not) and whose positions wrapped into the cell are wrapped, but those
  // marked in left_out (where given). Its cells are a hundredth wider than
  // `width`: pairs up to that far are found. The points of a cell lie in
  // the grid's order as `listing` lists them (all np points, where given),
  // else as they come.
  PairGrid(const FrameImage& image, WholeScratch& w, const RoomList<Vec3>& frac, const RoomList<Vec3>& wrapped,
           std::size_t np, const std::array<bool, 3>& wraps, const std::array<double, 3>& height, double width,
           const uint8_t* left_out = nullptr, const uint32_t* listing = nullptr)
      : image_(image), w_(w), width_(width), widest_(1.01 * width) {
    double cell_width = widest_;
    least_height_ = std::numeric_limits<double>::infinity();
    double cells = 1.0;
    bool all_wrap = true;
    for (int layout = 0; layout < 2; ++layout) {
    cells = 1.0;
    all_wrap = true;
    least_height_ = std::numeric_limits<double>::infinity();
    for (std::size_t a = 0; a < 3; ++a) {
      bins_[a] = 0;
      if (wraps[a]) {
        bins_[a] = cells_across(height[a], cell_width, kGridBins);
        cells *= static_cast<double>(bins_[a]);
        cell_height_[a] = height[a] / static_cast<double>(bins_[a]);
        least_height_ = std::min(least_height_, cell_height_[a]);
      } else {
        all_wrap = false;
        cell_height_[a] = cell_width;
        least_height_ = std::min(least_height_, cell_width);
      }
      // The cells around along the axis, each once where it holds fewer
      // than three.
      if (bins_[a] == 1) {
        offsets_[a] = {0, 0, 0};
        n_offsets_[a] = 1;
      } else if (bins_[a] == 2) {
        offsets_[a] = {0, 1, 0};
        n_offsets_[a] = 2;
      } else {
        offsets_[a] = {-1, 0, 1};
        n_offsets_[a] = 3;
      }
    }
    dense_ = all_wrap && cells <= 32.0 * static_cast<double>(np) + 32768.0;
    // (Too many cells for a table of them all: cells twice as wide, whose
    // points are looked at against each other's at once.)
    if (dense_ || layout == 1) break;
    cell_width = 2.0 * widest_;
    }
    open_ = !all_wrap;
    // Cells next to each other by a lattice vector at most, and no cell its
    // own neighbour: a pair within the width lies at its nearest image as
    // the cells' shift gives it (the width is then under half the shortest
    // lattice vector: every height is three widths or more).
    shifted_ = dense_ && bins_[0] >= 3 && bins_[1] >= 3 && bins_[2] >= 3;
    bool wide = true;
    for (std::size_t a = 0; a < 3; ++a) wide = wide && (bins_[a] == 0 || bins_[a] >= 3);
    if (shifted_ || (!dense_ && wide)) {
      // Positions and shifts are at most `most_` long (the screen's room).
      for (std::size_t a = 0; a < 3; ++a)
        most_ += std::sqrt(image.round_[3 * a] * image.round_[3 * a] + image.round_[3 * a + 1] * image.round_[3 * a + 1] +
                           image.round_[3 * a + 2] * image.round_[3 * a + 2]);
      image.grid_shifts(shifts_);
    }
    w.bin.resize(np);
    int32_t lo[3] = {INT32_MAX, INT32_MAX, INT32_MAX}, hi[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
    if (dense_) {
      // (Cells along every axis: each point's by its fractions alone.)
      const double n0 = static_cast<double>(bins_[0]), n1 = static_cast<double>(bins_[1]),
                   n2 = static_cast<double>(bins_[2]);
      const int64_t m0 = bins_[0] - 1, m1 = bins_[1] - 1, m2 = bins_[2] - 1;
      w.cell_of.resize(np);
      for (std::size_t p = 0; p < np; ++p) {
        if (left_out && left_out[p]) continue;
        const Vec3& f = frac[p];
        const int64_t x = std::min(static_cast<int64_t>(f[0] * n0), m0),
                      y = std::min(static_cast<int64_t>(f[1] * n1), m1),
                      z = std::min(static_cast<int64_t>(f[2] * n2), m2);
        w.bin[p] = {static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(z)};
        w.cell_of[p] = static_cast<uint32_t>((x * bins_[1] + y) * bins_[2] + z);
      }
    }
    bool far[3] = {false, false, false};
    for (std::size_t p = 0; p < np && !dense_; ++p) {
      if (left_out && left_out[p]) continue;
      auto& b = w.bin[p];
      for (std::size_t a = 0; a < 3; ++a) {
        const double f = frac[p][a];
        if (bins_[a] > 0) {
          // (f in [0, 1): its whole part.)
          const auto i = static_cast<int64_t>(f * static_cast<double>(bins_[a]));
          b[a] = static_cast<int32_t>(std::min(i, bins_[a] - 1));
        } else {
          const double x = f / cell_width;
          if (std::fabs(x) < kOpenCells) {
            b[a] = static_cast<int32_t>(floor_of(x));
          } else {
            far[a] = true;
            b[a] = 0;
          }
        }
        lo[a] = std::min(lo[a], b[a]);
        hi[a] = std::max(hi[a], b[a]);
      }
    }
    // (Where points lie far out along an axis that does not wrap, or at no
    // number, its cells laid from where they lie, and single-precision
    // positions taken from where most lie.)
    for (std::size_t a = 0; a < 3; ++a) {
      if (!far[a]) continue;
      laid_ = true;
      lo[a] = 0;
      hi[a] = lay_open_cells(w, np, frac.data(), a, cell_width, w.bin.data(), &origin_[a],
                             [&](auto&& f) { each_listed(np, nullptr, left_out, f); });
    }
    if (!dense_) {
      // Too many cells for a table of them all: the cells that hold points,
      // in the order of their coordinates (so that cells near each other
      // lie near each other in memory), found by a table of them hashed,
      // where their coordinates span fewer than 2^21 cells along each axis;
      // else buckets of cells hashed.
      sparse_ = true;
      for (std::size_t a = 0; a < 3; ++a) {
        sparse_ = sparse_ && (lo[a] > hi[a] || int64_t{hi[a]} - lo[a] < (int64_t{1} << 21));
        lo_[a] = lo[a] <= hi[a] ? lo[a] : 0;
      }
      // (Cells next to each other along an axis that wraps lie a lattice
      // vector apart at most where it has three or more.)
      sparse_shifted_ = sparse_ && wide;
    }
    if (sparse_) {
      w.keys.clear();
      w.order.clear();
      each_listed(np, listing, left_out, [&](uint32_t p) {
        w.keys.push_back(cell_key(w.bin[p][0], w.bin[p][1], w.bin[p][2]));
        w.order.push_back(p);
      });
      sort_with_ids(w.keys, w.order, w.keys_tmp, w.links_ids_tmp, w.radix);
      // The cells: runs of one key.
      w.cell_key.clear();
      w.bucket_start.clear();
      for (std::size_t t = 0; t < w.keys.size(); ++t)
        if (t == 0 || w.keys[t] != w.keys[t - 1]) {
          w.cell_key.push_back(w.keys[t]);
          w.bucket_start.push_back(static_cast<uint32_t>(t));
        }
      table_ = w.cell_key.size();
      // (One more cell, empty, for a cell that holds no point.)
      w.bucket_start.push_back(static_cast<uint32_t>(w.keys.size()));
      w.bucket_start.push_back(static_cast<uint32_t>(w.keys.size()));
      std::size_t size = 16;
      while (size < 2 * table_) size *= 2;
      mask_ = size - 1;
      w.cell_slot.assign(size, kNoPoint);
      for (uint32_t c = 0; c < table_; ++c) {
        std::size_t h = slot_of(w.cell_key[c]);
        while (w.cell_slot[h] != kNoPoint) h = (h + 1) & mask_;
        w.cell_slot[h] = c;
      }
      fill_columns(wrapped);
      return;
    }
    if (dense_) {
      table_ = static_cast<std::size_t>(cells);
    } else {
      table_ = 16;
      while (table_ < 2 * np) table_ *= 2;
      mask_ = table_ - 1;
    }
    w.bucket_start.assign(table_ + 1, 0);
    for (std::size_t p = 0; p < np; ++p) {
      if (left_out && left_out[p]) continue;
      const auto& b = w.bin[p];
      ++w.bucket_start[(dense_ ? w.cell_of[p] : bucket(b[0], b[1], b[2])) + 1];
    }
    {
      // (A running sum, unrolled: the table is as large as a dense grid's.)
      uint32_t* start = w.bucket_start.data();
      uint32_t sum = start[0];
#pragma GCC unroll 4
      for (std::size_t b = 1; b <= table_; ++b) start[b] = sum += start[b];
    }
    w.order.resize(w.bucket_start[table_]);
    // (Each bucket's start steps on as it fills: after, it is the next one's.)
    each_listed(np, listing, left_out, [&](uint32_t p) {
      const auto& b = w.bin[p];
      w.order[w.bucket_start[dense_ ? w.cell_of[p] : bucket(b[0], b[1], b[2])]++] = p;
    });
    for (std::size_t b = table_; b > 0; --b) w.bucket_start[b] = w.bucket_start[b - 1];
    w.bucket_start[0] = 0;
    fill_columns(wrapped);
  }

  // The most cells along an axis.
  static constexpr int64_t kGridBins = int64_t{1} << 28;

  // f(p) for each of the np points p but those marked in left_out, in the
  // order `listing` gives (where given).
  template <class F>
  static void each_listed(std::size_t np, const uint32_t* listing, const uint8_t* left_out, F&& f) {
    if (listing) {
      for (std::size_t k = 0; k < np; ++k)
        if (!left_out || !left_out[listing[k]]) f(listing[k]);
      return;
    }
    for (std::size_t p = 0; p < np; ++p)
      if (!left_out || !left_out[p]) f(static_cast<uint32_t>(p));
  }

  // Links found: pairs of points and their sort keys (the bits of the
  // squared length as a float above the link's number), the first n.
  struct Links {
    RoomList<std::array<uint32_t, 2>>& pair;
    RoomList<uint64_t>& key;
    // The lattice vector between the two points' cells as the grid shifts
    // them (shift_code), kNoShift where the link was imaged instead.
    RoomList<uint8_t>& shift;
    std::size_t n = 0;
    // Room for m more.
    // (Each list grows by what this search needs, whatever room an
    // earlier one left in another.)
    void room(std::size_t m) {
      const std::size_t need = n + m, grown = std::max<std::size_t>(2 * need, 1024);
      if (pair.size() < need) pair.resize(grown);
      if (key.size() < need) key.resize(grown);
      if (shift.size() < need) shift.resize(grown);
    }
    void put(uint32_t p, uint32_t q, double r2, uint8_t code) {
      pair[n] = {p, q};
      key[n] = (length_bits(r2) << 32) | n;
      shift[n++] = code;
    }
  };

  // Into `out`, each pair of points p != q whose nearest image lies within
  // `width` (at most the grid's), once. With `piece` (each point's piece),
  // only pairs of different pieces, cells whose points all lie in one piece
  // not looked at against each other where that is the same. With
  // `budget`, false (the pairs left unfound) once more would be found, or
  // 32 times as many looked at.
  bool pairs(Links& out, double width, const uint32_t* piece = nullptr,
             std::size_t budget = std::numeric_limits<std::size_t>::max()) {
    set_width(width);
    piece_ = piece;
    budget_ = budget;
    // (Pairs looked at: a few dozen for each link the budget allows.)
    look_budget_ = budget > std::numeric_limits<std::size_t>::max() / 32 ? std::numeric_limits<std::size_t>::max()
                                                                            : 32 * budget;
    looked_ = 0;
    over_ = false;
    cell_piece_ = nullptr;
    if (piece) {
      cells_of_pieces(piece, w_.cell_piece);
      cell_piece_ = w_.cell_piece.data();
      // (Each point's piece in the grid's order, four more past the end;
      // where the run of its piece from it ends.)
      const std::size_t m = w_.bucket_start[table_];
      w_.grid_piece.resize(m + 4);
      for (std::size_t t = 0; t < m; ++t) w_.grid_piece[t] = piece[w_.order[t]];
      for (std::size_t t = m; t < m + 4; ++t) w_.grid_piece[t] = kNoPoint;
      w_.piece_end.resize(m + 1);
      w_.piece_end[m] = static_cast<uint32_t>(m);
      for (std::size_t t = m; t-- > 0;)
        w_.piece_end[t] = w_.grid_piece[t + 1] == w_.grid_piece[t] ? w_.piece_end[t + 1] : static_cast<uint32_t>(t + 1);
    }
    if (shifted_) shifted_pairs(out);
    else if (sparse_shifted_) sparse_pairs(out);
    else imaged_pairs(out);
    return !over_;
  }

  // The lattice vector of each shift code (shift_code).
  const Vec3* shifts() const { return shifts_; }
  // Whether cells next to each other lie a lattice vector apart at most and
  // none is its own neighbour, as nearest_other takes them.
  bool nearby() const { return shifted_ || sparse_shifted_; }
  // The least height of its cells.
  double least_height() const { return least_height_; }
  // Whether its cells are found by a table of those that hold points.
  bool sparse() const { return sparse_; }
  // The points in the grid's order (and each one's place in it).
  const RoomList<uint32_t>& order() const { return w_.order; }
  // Into `one`, each cell's one piece (kMixed where it holds more than
  // one, kNoPoint where none), for nearest_other.
  // Into box_of, each cell's place in `boxes` where it holds more than a
  // few points (kNone where not): the least and the most of their wrapped
  // positions along each axis, for nearest_other.
  void box_crowded_cells(RoomList<uint32_t>& box_of, RoomList<std::array<double, 6>>& boxes) const {
    constexpr uint32_t kBoxedCell = 32;
    box_of.assign(table_ + 1, kNone);
    boxes.clear();
    const double *gx = w_.gx.data(), *gy = w_.gy.data(), *gz = w_.gz.data();
    for (uint32_t c = 0, b = 0; next_cell(c, b);) {
      const uint32_t t0 = w_.bucket_start[b], t1 = w_.bucket_start[b + 1];
      if (t1 - t0 <= kBoxedCell) continue;
      std::array<double, 6> x{gx[t0], gy[t0], gz[t0], gx[t0], gy[t0], gz[t0]};
      for (uint32_t t = t0 + 1; t < t1; ++t) {
        x[0] = std::min(x[0], gx[t]), x[3] = std::max(x[3], gx[t]);
        x[1] = std::min(x[1], gy[t]), x[4] = std::max(x[4], gy[t]);
        x[2] = std::min(x[2], gz[t]), x[5] = std::max(x[5], gz[t]);
      }
      box_of[b] = static_cast<uint32_t>(boxes.size());
      boxes.push_back(x);
    }
  }
  void cells_of_pieces(const uint32_t* piece, RoomList<uint32_t>& one) const {
    one.assign(table_ + 1, kNoPoint);
    for (uint32_t c = 0, b = 0; next_cell(c, b);) {
      const uint32_t t0 = w_.bucket_start[b], t1 = w_.bucket_start[b + 1];
      uint32_t p = piece[w_.order[t0]];
      for (uint32_t t = t0 + 1; t < t1 && p != kMixed; ++t)
        if (piece[w_.order[t]] != p) p = kMixed;
      one[b] = p;
    }
    one[table_] = kNoPoint;
  }

  // The nearest point of a piece other than `own` (pieces: piece) to the
  // point at place t of the grid's order, at its nearest image, where
  // nearer than sqrt(best2): best2, `to` and e (the link from t) become
  // its. Cells are looked through ring by ring about t's, until the next
  // ring lies no nearer than the nearest so far; false (what was found
  // then kept) where that would take more than `rings` rings: the nearest
  // then lies at least `rings` times least_height() away. Grids that are
  // nearby() only.
  bool nearest_other(uint32_t t, const uint32_t* piece, const uint32_t* cell_one, const uint32_t* box_of,
                     const std::array<double, 3 * 2>* boxes, uint32_t own, double& best2, uint32_t& to, double* e,
                     int rings) const {
    const uint32_t* order = w_.order.data();
    const uint32_t* start = w_.bucket_start.data();
    const double *gx = w_.gx.data(), *gy = w_.gy.data(), *gz = w_.gz.data();
    const auto& bin = w_.bin[order[t]];
    const double q[3] = {gx[t], gy[t], gz[t]};
    const Mat3d& h = image_.round_;
    // Along each axis, for each offset d of cells from t's: the cell, the
    // lattice multiple it lies through, and how far it lies at least from
    // t (across the cells between, and t's way across its own).
    constexpr int kMost = 8;
    rings = std::min(rings, kMost - 1);
    int64_t cell[3][2 * kMost + 1], mult[3][2 * kMost + 1];
    double gap[3][2 * kMost + 1];
    for (std::size_t a = 0; a < 3; ++a) {
      const double along = fraction_in_cell(q, a);
      for (int d = -rings; d <= rings; ++d) {
        // (Along an axis that wraps, the cell a few around the cell; along
        // one that does not, the cell itself.)
        int64_t i = bin[a] + d, k = 0;
        if (bins_[a] > 0) {
          for (; i < 0; i += bins_[a]) --k;
          for (; i >= bins_[a]; i -= bins_[a]) ++k;
        }
        cell[a][d + kMost] = i;
        mult[a][d + kMost] = k;
        gap[a][d + kMost] = (d > 0 ? d - along : d < 0 ? -d - 1 + along : 0.0) * cell_height_[a];
      }
    }
    for (int r = 0;; ++r) {
      // (A cell r rings out lies r - 1 cells away along some axis.)
      if (r >= 1) {
        const double lb = (r - 1) * least_height_;
        if (lb * lb >= best2) return true;
      }
      if (r > rings) return false;
      for (int dx = -r; dx <= r; ++dx)
        for (int dy = -r; dy <= r; ++dy) {
          const bool side = dx == -r || dx == r || dy == -r || dy == r;
          const double gxy = std::max(gap[0][dx + kMost], gap[1][dy + kMost]);
          if (gxy * gxy >= best2) continue;
          for (int dz = -r; dz <= r; dz += side ? 1 : 2 * std::max(r, 1)) {
            const double g = std::max(gxy, gap[2][dz + kMost]);
            if (g * g < best2) {
              const uint32_t b = bucket(cell[0][dx + kMost], cell[1][dy + kMost], cell[2][dz + kMost]);
              if (start[b] < start[b + 1] && cell_one[b] != own) {
                double sh[3];
                for (std::size_t a = 0; a < 3; ++a)
                  sh[a] = mult[0][dx + kMost] * h[a] + mult[1][dy + kMost] * h[3 + a] + mult[2][dz + kMost] * h[6 + a];
                // (A cell of many points whose box lies no nearer than the
                // nearest so far passed over; a hair's margin for rounding.)
                double g2 = 0.0;
                if (box_of[b] != kNone) {
                  const auto& x = boxes[box_of[b]];
                  for (std::size_t a = 0; a < 3; ++a) {
                    const double lo = x[a] + sh[a] - q[a], hi = x[3 + a] + sh[a] - q[a];
                    const double g = lo > 0.0 ? lo : hi < 0.0 ? -hi : 0.0;
                    g2 += g * g;
                  }
                }
                for (uint32_t u = start[b]; u < start[b + 1] && !(g2 > best2 * (1.0 + 1e-9)); ++u) {
                  if (piece[order[u]] == own) continue;
                  const double d[3] = {(gx[u] - q[0]) + sh[0], (gy[u] - q[1]) + sh[1], (gz[u] - q[2]) + sh[2]};
                  const double r2 = sq3(d);
                  if (r2 < best2) {
                    best2 = r2;
                    to = order[u];
                    e[0] = d[0], e[1] = d[1], e[2] = d[2];
                  }
                }
              }
            }
            if (r == 0) break;
          }
        }
    }
  }


 private:
  // The cells that hold points in turn: from the point at place c of the
  // grid's order, its cell b (c then past its points); false past the
  // last. (A table of cells mostly empty is not looked through.)
  bool next_cell(uint32_t& c, uint32_t& b) const {
    if (c >= w_.bucket_start[table_]) return false;
    if (sparse_) {
      while (w_.bucket_start[b + 1] <= c) ++b;
    } else {
      const auto& bin = w_.bin[w_.order[c]];
      b = bucket(bin[0], bin[1], bin[2]);
    }
    c = w_.bucket_start[b + 1];
    return true;
  }

  void set_width(double width) {
    width_ = std::min(width, widest_);
    if (!shifted_ && !sparse_shifted_) return;
    screen_within(0.0);
    screened_open_ = 0.0;
  }
  // The single-precision screen (screen2_, loose_) of pairs whose points
  // lie within `open` of the origin along the axes that do not wrap (0
  // where all wrap). In single precision each position and shift is off by
  // at most (most_ + open) 2^-24, a difference by twice that and its own
  // rounding: a squared length within the width stays within the screen.
  void screen_within(double open) {
    const double off = 2.0 * (most_ + open) * 0x1p-21;
    const double screen = width_ * width_ * (1.0 + 1e-5) + 4.0 * width_ * off + 4.0 * off * off;
    screen2_ = std::nextafter(static_cast<float>(std::min(screen, double{std::numeric_limits<float>::max()})),
                              std::numeric_limits<float>::infinity());
    // (Where that room is more than a little of the width, as for a crowd
    // that sets a cut of a hair far from the origin, or points far out
    // along an axis that does not wrap, the single-precision screen passes
    // most pairs around: pairs are screened in double.)
    loose_ = off > 0.05 * width_;
  }

  uint32_t bucket(int64_t x, int64_t y, int64_t z) const {
    if (dense_) return static_cast<uint32_t>((x * bins_[1] + y) * bins_[2] + z);
    if (!sparse_) return bucket_of(x, y, z, mask_);
    // (A cell outside the span of those that hold points: the empty one.)
    const int64_t c[3] = {x - lo_[0], y - lo_[1], z - lo_[2]};
    for (const int64_t v : c)
      if (v < 0 || v >= (int64_t{1} << 21)) return static_cast<uint32_t>(table_);
    const uint64_t key = uint64_t(c[0]) << 42 | uint64_t(c[1]) << 21 | uint64_t(c[2]);
    for (std::size_t h = slot_of(key);; h = (h + 1) & mask_) {
      const uint32_t cell = w_.cell_slot[h];
      if (cell == kNoPoint) return static_cast<uint32_t>(table_);
      if (w_.cell_key[cell] == key) return cell;
    }
  }
  // A cell's key: its coordinates from the least, 21 bits each.
  uint64_t cell_key(int64_t x, int64_t y, int64_t z) const {
    return uint64_t(x - lo_[0]) << 42 | uint64_t(y - lo_[1]) << 21 | uint64_t(z - lo_[2]);
  }
  std::size_t slot_of(uint64_t key) const { return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ull) >> 32) & mask_; }

  // The points' wrapped positions by column in the grid's order, in double
  // and in single precision from origin_ (four more past the end, read but
  // never kept).
  void fill_columns(const RoomList<Vec3>& wrapped) {
    const std::size_t m = w_.bucket_start[table_];
    w_.gx.resize(m + 4);
    w_.gy.resize(m + 4);
    w_.gz.resize(m + 4);
    w_.fx.resize(m + 4);
    w_.fy.resize(m + 4);
    w_.fz.resize(m + 4);
    double *gx = w_.gx.data(), *gy = w_.gy.data(), *gz = w_.gz.data();
    float *fx = w_.fx.data(), *fy = w_.fy.data(), *fz = w_.fz.data();
    const uint32_t* order = w_.order.data();
    for (std::size_t t = 0; t < m; ++t) {
      const Vec3& x = wrapped[order[t]];
      gx[t] = x[0];
      gy[t] = x[1];
      gz[t] = x[2];
      fx[t] = static_cast<float>(x[0]);
      fy[t] = static_cast<float>(x[1]);
      fz[t] = static_cast<float>(x[2]);
    }
    if (laid_)
      for (std::size_t t = 0; t < m; ++t) {
        fx[t] = static_cast<float>(gx[t] - origin_[0]);
        fy[t] = static_cast<float>(gy[t] - origin_[1]);
        fz[t] = static_cast<float>(gz[t] - origin_[2]);
      }
    for (std::size_t t = m; t < m + 4; ++t) gx[t] = gy[t] = gz[t] = 0.0, fx[t] = fy[t] = fz[t] = 0.0f;
  }

  // The points of the runs run_[0, runs), the pairs of the points
  // [t0, t1) with them counted as looked at.
  std::size_t look_at(uint32_t t0, uint32_t t1, std::size_t runs) {
    std::size_t most = 0;
    for (std::size_t r = 0; r < runs; ++r) most += run_[r][1] - run_[r][0];
    looked_ += (t1 - t0) * most;
    return most;
  }

  // The points [t0, t1) of a cell against the runs run_[0, runs) (the
  // first the cell's own, from the cell's first point on, where own_run):
  // a cell of a few points one point at a time against four points of a
  // run at a time, a fuller one four points of it at a time (cell_runs).
  void cell_pairs(uint32_t t0, uint32_t t1, std::size_t runs, Links& out, bool own_run = true) {
    if (t1 - t0 >= 3) {
      cell_runs(t0, t1, runs, out, own_run);
      return;
    }
    if (laid_)
      few_pairs<true>(t0, t1, runs, out, own_run);
    else
      few_pairs<false>(t0, t1, runs, out, own_run);
  }
  // (cell_pairs of a cell of a few points; single-precision positions from
  // origin_ where kLaid, else from the origin.)
  template <bool kLaid>
  void few_pairs(uint32_t t0, uint32_t t1, std::size_t runs, Links& out, bool own_run) {
    const double cut2 = width_ * width_;
    const __m128 screen2 = _mm_set1_ps(screen2_);
    const float *fx = w_.fx.data(), *fy = w_.fy.data(), *fz = w_.fz.data();
    const double *gx = w_.gx.data(), *gy = w_.gy.data(), *gz = w_.gz.data();
    const uint32_t* order = w_.order.data();
    const double ox = origin_[0], oy = origin_[1], oz = origin_[2];
    const std::size_t most = look_at(t0, t1, runs);
    out.room((t1 - t0) * most);
    std::array<uint32_t, 2>* pair = out.pair.data();
    uint64_t* key = out.key.data();
    uint8_t* shift = out.shift.data();
    std::size_t n = out.n;
    for (uint32_t t = t0; t < t1; ++t) {
      const uint32_t p = order[t];
      const uint32_t mine = piece_ ? w_.grid_piece[t] : kMixed;
      for (std::size_t r = 0; r < runs; ++r) {
        // (A run all of the point's piece: every pair within it.)
        if (mine != kMixed && run_[r][3] == mine) continue;
        const uint32_t code = run_[r][2];
        const double sx = shifts_[code][0], sy = shifts_[code][1], sz = shifts_[code][2];
        // (The point moved back by the run's shift; in the cell's own run,
        // only the points after it.)
        const double px = gx[t] - sx, py = gy[t] - sy, pz = gz[t] - sz;
        const __m128 qx = _mm_set1_ps(static_cast<float>(kLaid ? px - ox : px)),
                     qy = _mm_set1_ps(static_cast<float>(kLaid ? py - oy : py)),
                     qz = _mm_set1_ps(static_cast<float>(kLaid ? pz - oz : pz));
        const uint32_t u0 = own_run && r == 0 ? t + 1 : run_[r][0], u1 = run_[r][1];
        // (Written at the end, kept where within the width.)
        const auto write = [&](uint32_t u) {
          const double dx = gx[u] - px, dy = gy[u] - py, dz = gz[u] - pz;
          const double d2 = dx * dx + dy * dy + dz * dz;
          pair[n] = {p, order[u]};
          key[n] = (length_bits(d2) << 32) | n;
          shift[n] = static_cast<uint8_t>(code);
          n += d2 <= cut2;
        };
        if (loose_) {
          for (uint32_t u = u0; u < u1; ++u) {
            if (mine != kMixed && w_.grid_piece[u] == mine)
              u = w_.piece_end[u] - 1;
            else
              write(u);
          }
          continue;
        }
        for (uint32_t k = u0; k < u1; k += 4) {
          // (A run of the point's piece passed over.)
          while (mine != kMixed && k < u1 && w_.grid_piece[k] == mine) k = w_.piece_end[k];
          if (k >= u1) break;
          const __m128 x = _mm_sub_ps(_mm_loadu_ps(fx + k), qx), y = _mm_sub_ps(_mm_loadu_ps(fy + k), qy),
                       z = _mm_sub_ps(_mm_loadu_ps(fz + k), qz);
          const __m128 r2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)), _mm_mul_ps(z, z));
          unsigned in = static_cast<unsigned>(_mm_movemask_ps(_mm_cmple_ps(r2, screen2))) &
                        ((1u << std::min(u1 - k, 4u)) - 1u);
          for (; in != 0; in &= in - 1) {
            const uint32_t u = k + static_cast<uint32_t>(__builtin_ctz(in));
            if (mine == kMixed || w_.grid_piece[u] != mine) write(u);
          }
        }
      }
    }
    out.n = n;
  }

  // The points [t0, t1) of a cell against the runs run_[0, runs) (the
  // first the cell's own, from the cell's first point on): four points of
  // the cell at a time as the lanes, against one point of a run at a time
  // (in the cell's own run, each lane only the points after it); in single
  // precision against the width with room for rounding (screen2_), those
  // within it again in double; where that room is loose (loose_), in
  // double at once.
  void cell_runs(uint32_t t0, uint32_t t1, std::size_t runs, Links& out, bool own_run = true) {
    if (loose_)
      screened_runs<true>(t0, t1, runs, out, own_run);
    else
      screened_runs<false>(t0, t1, runs, out, own_run);
  }
  template <bool kLoose>
  void screened_runs(uint32_t t0, uint32_t t1, std::size_t runs, Links& out, bool own_run) {
    const double cut2 = width_ * width_;
    const __m128 screen2 = _mm_set1_ps(screen2_);
    const float *fx = w_.fx.data(), *fy = w_.fy.data(), *fz = w_.fz.data();
    const double *gx = w_.gx.data(), *gy = w_.gy.data(), *gz = w_.gz.data();
    const uint32_t* order = w_.order.data();
    const std::size_t most = look_at(t0, t1, runs);
    if (looked_ > look_budget_) {
      over_ = true;
      return;
    }
    std::array<uint32_t, 2>* pair = nullptr;
    uint64_t* key = nullptr;
    uint8_t* shift = nullptr;
    std::size_t n = out.n;
    const uint32_t* grid_piece = piece_ ? w_.grid_piece.data() : nullptr;
    const uint32_t* piece_end = w_.piece_end.data();
    const __m128 far = _mm_set1_ps(1e18f);  // (a lane without a point: never near)
    for (uint32_t tb = t0; tb < t1; tb += 4) {
      const uint32_t nt = std::min(t1 - tb, 4u);
      // (Room for every pair of these lanes.)
      out.n = n;
      out.room(4 * most);
      pair = out.pair.data();
      key = out.key.data();
      shift = out.shift.data();
      // (The lanes' pieces where kept, and the one piece of them all; a lane
      // without a point is never near.)
      __m128i lane_piece = _mm_set1_epi32(-1);
      uint32_t block_piece = kMixed;
      if (grid_piece) {
        lane_piece = _mm_loadu_si128(reinterpret_cast<const __m128i*>(grid_piece + tb));
        block_piece = grid_piece[tb];
        for (uint32_t i = 1; i < nt; ++i)
          if (grid_piece[tb + i] != block_piece) block_piece = kMixed;
      }
      const bool one_piece = block_piece != kMixed, mixed = grid_piece && !one_piece;
      const __m128 valid = _mm_castsi128_ps(_mm_cmplt_epi32(_mm_setr_epi32(0, 1, 2, 3), _mm_set1_epi32(int(nt))));
      for (std::size_t r = 0; r < runs; ++r) {
        // (A run all of the lanes' one piece: every pair within it.)
        if (one_piece && run_[r][3] == block_piece) continue;
        const uint32_t code = run_[r][2];
        const double sx = shifts_[code][0], sy = shifts_[code][1], sz = shifts_[code][2];
        // The lanes: the cell's points moved back by the run's shift, from
        // origin_ as the single-precision positions (the two added exactly:
        // along an axis that does not wrap, lattice vectors are 0; along
        // one that does, origin_ is).
        const auto lanes = [&](const double* g, double by) {
          const __m128d b = _mm_set1_pd(by);
          const __m128 v = _mm_movelh_ps(_mm_cvtpd_ps(_mm_sub_pd(_mm_loadu_pd(g + tb), b)),
                                         _mm_cvtpd_ps(_mm_sub_pd(_mm_loadu_pd(g + tb + 2), b)));
          return _mm_or_ps(_mm_and_ps(valid, v), _mm_andnot_ps(valid, far));
        };
        const __m128 qx = lanes(gx, sx + origin_[0]), qy = lanes(gy, sy + origin_[1]), qz = lanes(gz, sz + origin_[2]);
        // (Screened in double: the lanes' own positions, NaN where no point.)
        __m128d ax0 = _mm_setzero_pd(), ax1 = ax0, ay0 = ax0, ay1 = ax0, az0 = ax0, az1 = ax0;
        if constexpr (kLoose) {
          const double nan = std::numeric_limits<double>::quiet_NaN();
          alignas(16) double dxl[4] = {nan, nan, nan, nan}, dyl[4] = {nan, nan, nan, nan}, dzl[4] = {nan, nan, nan, nan};
          for (uint32_t i = 0; i < nt; ++i) dxl[i] = gx[tb + i], dyl[i] = gy[tb + i], dzl[i] = gz[tb + i];
          ax0 = _mm_load_pd(dxl), ax1 = _mm_load_pd(dxl + 2), ay0 = _mm_load_pd(dyl), ay1 = _mm_load_pd(dyl + 2);
          az0 = _mm_load_pd(dzl), az1 = _mm_load_pd(dzl + 2);
        }
        const __m128d c2 = _mm_set1_pd(cut2);
        // The lanes within the width of u (as each pair's length is taken
        // below: (u + shift) - lane).
        const auto near = [&](uint32_t u) __attribute__((always_inline)) {
          if constexpr (kLoose) {
            const __m128d ux = _mm_set1_pd(gx[u] + sx), uy = _mm_set1_pd(gy[u] + sy), uz = _mm_set1_pd(gz[u] + sz);
            const __m128d x0 = _mm_sub_pd(ux, ax0), y0 = _mm_sub_pd(uy, ay0), z0 = _mm_sub_pd(uz, az0);
            const __m128d x1 = _mm_sub_pd(ux, ax1), y1 = _mm_sub_pd(uy, ay1), z1 = _mm_sub_pd(uz, az1);
            const __m128d r0 = _mm_add_pd(_mm_add_pd(_mm_mul_pd(x0, x0), _mm_mul_pd(y0, y0)), _mm_mul_pd(z0, z0));
            const __m128d r1 = _mm_add_pd(_mm_add_pd(_mm_mul_pd(x1, x1), _mm_mul_pd(y1, y1)), _mm_mul_pd(z1, z1));
            return static_cast<unsigned>(_mm_movemask_pd(_mm_cmple_pd(r0, c2))) |
                   static_cast<unsigned>(_mm_movemask_pd(_mm_cmple_pd(r1, c2))) << 2;
          } else {
            return lanes_within(fx, fy, fz, u, qx, qy, qz, screen2);
          }
        };
        // Those lanes' pairs with u, less those within a piece, written at
        // the end and kept where within the width.
        const auto keep = [&](uint32_t u, unsigned in) __attribute__((always_inline)) {
          if (mixed)
            in &= ~static_cast<unsigned>(
                _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(lane_piece, _mm_set1_epi32(int(grid_piece[u]))))));
          for (; in != 0; in &= in - 1) {
            const uint32_t t = tb + static_cast<uint32_t>(__builtin_ctz(in));
            const double dx = gx[u] + sx - gx[t], dy = gy[u] + sy - gy[t], dz = gz[u] + sz - gz[t];
            const double d2 = dx * dx + dy * dy + dz * dz;
            pair[n] = {order[t], order[u]};
            key[n] = (length_bits(d2) << 32) | n;
            shift[n] = static_cast<uint8_t>(code);
            n += d2 <= cut2;
          }
        };
        // (In the cell's own run, each point meets those after it: the
        // run starts past the block's first, and u within the block meets
        // only the lanes before it. Where the lanes hold one piece, a run
        // of that piece is passed over.)
        const bool own = own_run && r == 0;
        uint32_t u = own ? tb + 1 : run_[r][0];
        const uint32_t u1 = run_[r][1];
        if (own)
          for (; u < u1 && u < tb + 4; ++u)
            if (!one_piece || grid_piece[u] != block_piece)
              if (const unsigned in = near(u) & ((1u << (u - tb)) - 1u); in != 0) keep(u, in);
        if constexpr (!kLoose) {
          // (The run's points up to the next near the lanes, one at a time.)
          for (unsigned in = 0;; ++u) {
            u = one_piece ? next_near<true>(fx, fy, fz, qx, qy, qz, screen2, u, u1, grid_piece, piece_end, block_piece, in)
                          : next_near<false>(fx, fy, fz, qx, qy, qz, screen2, u, u1, nullptr, nullptr, kMixed, in);
            if (u >= u1) break;
            keep(u, in);
          }
        } else {
          for (; u < u1; ++u) {
            if (one_piece && grid_piece[u] == block_piece) {
              u = piece_end[u] - 1;
              continue;
            }
            if (const unsigned in = near(u); in != 0) keep(u, in);
          }
        }
      }
    }
    out.n = n;
  }

  // A dense grid of three cells or more along every axis: cells next to
  // each other by their shift, no image taken per pair.
  void shifted_pairs(Links& out) {
    constexpr int64_t R = 1;  // (the reach, in cells)
    const int64_t nx = bins_[0], ny = bins_[1], nz = bins_[2];
    const uint32_t* start = w_.bucket_start.data();
    // The cells that hold points, in turn (each one's first point's cell),
    // and for each column of them the columns after it (half of those
    // around): their first cells and shift codes along x and y.
    int64_t x = -1, y = -1;
    uint32_t base = 0;
    uint32_t next_base[4];
    int next_code[4];
    std::size_t columns = 0;
    const std::size_t m = start[table_];
    for (std::size_t first = 0; first < m;) {
      if (out.n > budget_ || looked_ > look_budget_) {
        over_ = true;
        return;
      }
      const auto& bin = w_.bin[w_.order[first]];
      const int64_t z = bin[2];
      if (bin[0] != x || bin[1] != y) {
        x = bin[0];
        y = bin[1];
        base = static_cast<uint32_t>((x * ny + y) * nz);
        columns = 0;
        for (int64_t dx = 0; dx <= R; ++dx)
          for (int64_t dy = -R; dy <= R; ++dy) {
            if (dx == 0 && dy <= 0) continue;
            int kx = 0, ky = 0;
            const int64_t cx = wrap(x + dx, nx, kx), cy = wrap(y + dy, ny, ky);
            next_base[columns] = static_cast<uint32_t>((cx * ny + cy) * nz);
            next_code[columns++] = shift_code(kx, ky, 0);
          }
      }
      const uint32_t t0 = start[base + z], t1 = start[base + z + 1];
      first = t1;
      std::size_t runs = 0;
      if (z >= R && z + R < nz) {
        // Inside along z no run wraps: the cell and the reach after it,
        // and the reach either side in each column after. (Where the cell
        // holds one piece, the runs of nothing but it are left out: every
        // pair there lies within one piece.)
        const auto z0 = static_cast<uint32_t>(z), r0 = static_cast<uint32_t>(R);
        const uint32_t own = cell_piece_ ? cell_piece_[base + z] : kMixed;
        // (The cell itself and the next along z: one run, or the next alone
        // where the cell holds one piece.)
        const bool own_run = own == kMixed;
        if (own_run)
          run_[runs++] = {t0, start[base + z + R + 1], static_cast<uint32_t>(shift_code(0, 0, 0)),
                          run_piece(base + z0, base + z0 + r0)};
        else if (start[base + z + 1] < start[base + z + R + 1] && !only_piece(base + z0 + 1, base + z0 + r0, own))
          run_[runs++] = {start[base + z + 1], start[base + z + R + 1], static_cast<uint32_t>(shift_code(0, 0, 0)),
                          run_piece(base + z0 + 1, base + z0 + r0)};
        for (std::size_t c = 0; c < columns; ++c) {
          const uint32_t u0 = start[next_base[c] + z0 - r0], u1 = start[next_base[c] + z0 + r0 + 1];
          if (u0 == u1 || (own != kMixed && only_piece(next_base[c] + z0 - r0, next_base[c] + z0 + r0, own)))
            continue;
          run_[runs++] = {u0, u1, static_cast<uint32_t>(next_code[c]),
                          run_piece(next_base[c] + z0 - r0, next_base[c] + z0 + r0)};
        }
        if (runs > 0) cell_pairs(t0, t1, runs, out, own_run);
        continue;
      }
      // Half the cells around, as runs of cells next to each other along z
      // with one shift: the cell itself and the reach after it, the columns
      // after along y and along x.
      const auto add = [&](int64_t cx_, int64_t cy_, int64_t z0, int64_t z1) {
        int kx = 0, ky = 0;
        const int64_t cx = wrap(cx_, nx, kx), cy = wrap(cy_, ny, ky);
        const uint32_t b = static_cast<uint32_t>((cx * ny + cy) * nz);
        for (int64_t zz = z0; zz <= z1;) {
          int kz = 0;
          const int64_t c = wrap(zz, nz, kz);
          int64_t last = zz;
          while (last + 1 <= z1 && (last + 1 < 0 ? -1 : last + 1 >= nz ? 1 : 0) == kz) ++last;
          const uint32_t u0 = start[b + c], u1 = start[b + c + (last - zz) + 1];
          if (u0 < u1)
            run_[runs++] = {u0, u1, static_cast<uint32_t>(shift_code(kx, ky, kz)),
                            run_piece(static_cast<uint32_t>(b + c), static_cast<uint32_t>(b + c + (last - zz)))};
          zz = last + 1;
        }
      };
      add(x, y, z, z + R);
      for (int64_t dy = 1; dy <= R; ++dy) add(x, y + dy, z - R, z + R);
      for (int64_t dx = 1; dx <= R; ++dx)
        for (int64_t dy = -R; dy <= R; ++dy) add(x + dx, y + dy, z - R, z + R);
      cell_pairs(t0, t1, runs, out);
    }
  }

  // Cells that hold points, in the order of their keys, each against
  // itself and against those around it later in that order (each pair of
  // cells once), as shifted grids do.
  void sparse_pairs(Links& out) {
    const uint32_t* start = w_.bucket_start.data();
    for (uint32_t c = 0; c < table_; ++c) {
      if (out.n > budget_ || looked_ > look_budget_) {
        over_ = true;
        return;
      }
      const auto& b = w_.bin[w_.order[start[c]]];
      if (open_) {
        // (The points of the cells around lie within two cells of the
        // cell's along an axis that does not wrap: of its start, where
        // cells are counted from the origin; where they are laid from the
        // points, of the cell's points.)
        double open = 0.0;
        for (std::size_t a = 0; a < 3; ++a) {
          if (bins_[a] > 0) continue;
          double most = std::fabs(static_cast<double>(b[a])) * cell_height_[a];
          if (laid_) {
            const double* g = a == 0 ? w_.gx.data() : a == 1 ? w_.gy.data() : w_.gz.data();
            most = 0.0;
            for (uint32_t t = start[c]; t < start[c + 1]; ++t) most = std::max(most, std::fabs(g[t] - origin_[a]));
          }
          open += most + 2.0 * cell_height_[a];
        }
        if (!(open == screened_open_)) {
          screen_within(open);
          screened_open_ = open;
        }
      }
      const uint32_t own = cell_piece_ ? cell_piece_[c] : kMixed;
      std::size_t runs = 0;
      const bool own_run = own == kMixed;
      if (own_run) run_[runs++] = {start[c], start[c + 1], static_cast<uint32_t>(shift_code(0, 0, 0)), own};
      // (Cell u, its points by the shift `code`, where it holds points not
      // all of the cell's one piece.)
      const auto add = [&](uint32_t u, int code) {
        if (u == table_ || (own != kMixed && cell_piece_[u] == own)) return;
        run_[runs++] = {start[u], start[u + 1], static_cast<uint32_t>(code), cell_piece_ ? cell_piece_[u] : kMixed};
      };
      // (A cell with no neighbour across the cell's edge: the neighbours
      // after it along the axes, those later in the order of keys.)
      bool inside = true;
      for (std::size_t a = 0; a < 3; ++a) inside = inside && (bins_[a] == 0 || (b[a] >= 1 && b[a] + 2 <= bins_[a]));
      if (inside) {
        for (const auto& o : kLater) add(bucket(b[0] + o[0], b[1] + o[1], b[2] + o[2]), shift_code(0, 0, 0));
        if (runs > 0) cell_pairs(start[c], start[c + 1], runs, out, own_run);
        continue;
      }
      for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
          for (int dz = -1; dz <= 1; ++dz) {
            if (dx == 0 && dy == 0 && dz == 0) continue;
            int k[3] = {0, 0, 0};
            int64_t i[3] = {b[0] + dx, b[1] + dy, b[2] + dz};
            for (std::size_t a = 0; a < 3; ++a)
              if (bins_[a] > 0) i[a] = wrap(i[a], bins_[a], k[a]);
            // (A cell before it along the axes, not wrapped, comes before it
            // in the order of keys: looked at from that one.)
            if ((dx < 0 || (dx == 0 && (dy < 0 || (dy == 0 && dz < 0)))) && k[0] == 0 && k[1] == 0 && k[2] == 0)
              continue;
            const uint32_t u = bucket(i[0], i[1], i[2]);
            if (u > c) add(u, shift_code(k[0], k[1], k[2]));
          }
      if (runs > 0) cell_pairs(start[c], start[c + 1], runs, out, own_run);
    }
  }

  // The neighbours of a cell after it along the axes (x first, then y, z).
  static constexpr int kLater[13][3] = {{0, 0, 1},  {0, 1, -1}, {0, 1, 0},   {0, 1, 1},  {1, -1, -1},
                                        {1, -1, 0}, {1, -1, 1}, {1, 0, -1},  {1, 0, 0},  {1, 0, 1},
                                        {1, 1, -1}, {1, 1, 0},  {1, 1, 1}};

  // The lattice vector from cell index i + o to its cell in [0, n).
  static int64_t wrap(int64_t i, int64_t n, int& k) {
    k = i < 0 ? -1 : i >= n ? 1 : 0;
    return i - k * n;
  }

  // Any other grid: each pair's nearest image taken, from each point the
  // cells around it (a bucket twice where two of them share it).
  void imaged_pairs(Links& out) {
    const std::size_t m = w_.bucket_start[table_];
    // (Points of one cell come together in the order: the buckets around
    // it found once for them all.)
    uint32_t around[27];
    std::size_t n_around = 0;
    std::array<int32_t, 3> cell{};
    bool have = false;
    for (uint32_t t = 0; t < m; ++t) {
      const uint32_t p = w_.order[t];
      if (!have || w_.bin[p] != cell) {
        if (out.n > budget_ || looked_ > look_budget_) {
          over_ = true;
          return;
        }
        cell = w_.bin[p];
        n_around = buckets_around(cell, around);
        have = true;
      }
      point_pairs(t, out, around, n_around);
    }
  }

  // The buckets of the cells around cell b that hold points, each once,
  // into u: how many.
  std::size_t buckets_around(const std::array<int32_t, 3>& b, uint32_t* u) const {
    int64_t c[3][3];
    for (std::size_t a = 0; a < 3; ++a)
      for (std::size_t o = 0; o < n_offsets_[a]; ++o) {
        int64_t v = b[a] + offsets_[a][o];
        if (bins_[a] > 0) v = v < 0 ? v + bins_[a] : v >= bins_[a] ? v - bins_[a] : v;
        c[a][o] = v;
      }
    std::size_t n = 0;
    for (std::size_t i = 0; i < n_offsets_[0]; ++i)
      for (std::size_t j = 0; j < n_offsets_[1]; ++j)
        for (std::size_t k = 0; k < n_offsets_[2]; ++k) {
          const uint32_t b = bucket(c[0][i], c[1][j], c[2][k]);
          if (w_.bucket_start[b] < w_.bucket_start[b + 1]) u[n++] = b;
        }
    // (Each bucket once where two cells share one: along an axis of one or
    // two cells the cells around are listed once already, and buckets two
    // cells share by their hash find a pair twice at most.)
    return n;
  }

  // The pairs of point t with those after it in the grid's order in the
  // buckets u.
  void point_pairs(uint32_t t, Links& out, const uint32_t* u, std::size_t n_u) {
    const double own = image_.own_reach_;
    const double cut2 = width_ * width_;
    const uint32_t p = w_.order[t];
    const double x[3] = {w_.gx[t], w_.gy[t], w_.gz[t]};
    const uint32_t mine = piece_ ? piece_[p] : kMixed;
    for (std::size_t k = 0; k < n_u; ++k) {
      if (cell_piece_ && cell_piece_[u[k]] == mine) continue;
      const uint32_t s0 = std::max(w_.bucket_start[u[k]], t + 1);
      looked_ += w_.bucket_start[u[k] + 1] - s0;
      for (uint32_t s = s0; s < w_.bucket_start[u[k] + 1]; ++s) {
        // (A run of the point's piece passed over.)
        if (piece_ && w_.grid_piece[s] == mine) {
          s = w_.piece_end[s] - 1;
          continue;
        }
        double d[3] = {w_.gx[s] - x[0], w_.gy[s] - x[1], w_.gz[s] - x[2]};
        const double r2 = std::fabs(d[0]) < own && std::fabs(d[1]) < own && std::fabs(d[2]) < own
                              ? sq3(d)
                              : image_.nearest_within2(d, cut2);
        if (r2 <= cut2) {
          out.room(1);
          out.put(p, w_.order[s], r2, kNoShift);
        }
      }
    }
  }

  // The one piece the points of cells [c0, c1] lie in, kMixed where they
  // lie in several (or pieces are not kept).
  uint32_t run_piece(uint32_t c0, uint32_t c1) const {
    if (!cell_piece_) return kMixed;
    uint32_t one = kNoPoint;
    for (uint32_t c = c0; c <= c1; ++c) {
      const uint32_t here = cell_piece_[c];
      if (here == kNoPoint) continue;
      if (here == kMixed || (one != kNoPoint && here != one)) return kMixed;
      one = here;
    }
    return one == kNoPoint ? kMixed : one;
  }
  // Whether cells [c0, c1] hold nothing but points of the one piece `own`.
  bool only_piece(uint32_t c0, uint32_t c1, uint32_t own) const {
    for (uint32_t c = c0; c <= c1; ++c)
      if (cell_piece_[c] != own && cell_piece_[c] != kNoPoint) return false;
    return true;
  }

  const FrameImage& image_;
  WholeScratch& w_;
  double width_, widest_;
  double least_height_ = 0.0;  // the least height of a cell across an axis
  std::array<double, 3> cell_height_{};  // the height of a cell across each axis (its length along one that does not wrap)
  // How far across its cell along axis a (wrapping, shifted grids) the
  // point at wrapped position q lies, from 0 to 1.
  double fraction_in_cell(const double* q, std::size_t a) const {
    const double c = bins_[a] == 0 ? q[a] / cell_height_[a]
                     : (image_.kind_ == Kind::Triclinic ? image_.fraction(q, a) : q[a] / image_.lengths_[a]) *
                           static_cast<double>(bins_[a]);
    return std::clamp(c - floor_of(c), 0.0, 1.0);
  }
  // Each cell's one piece (cell_piece), kMixed, or kNoPoint where empty.
  static constexpr uint32_t kMixed = UINT32_MAX, kNoPoint = UINT32_MAX - 1;
  const uint32_t* cell_piece_ = nullptr;
  const uint32_t* piece_ = nullptr;  // each point's piece, where pairs of one piece are left out
  std::size_t budget_ = 0, look_budget_ = 0, looked_ = 0;  // pairs looked at
  bool over_ = false;
  double most_ = 0.0;
  std::array<int64_t, 3> bins_{};
  std::array<std::array<int64_t, 3>, 3> offsets_{};
  std::array<std::size_t, 3> n_offsets_{};
  bool dense_ = false, shifted_ = false, sparse_ = false, sparse_shifted_ = false;
  int64_t lo_[3] = {0, 0, 0};  // (sparse) the least coordinates of a cell holding points
  float screen2_ = 0.0f;
  bool loose_ = false;  // pairs screened in double (set_width)
  bool open_ = false;  // an axis does not wrap
  // Whether the cells along such an axis are laid from where the points lie
  // (lay_open_cells); where the single-precision positions are taken from
  // (along such an axis, where most points lie; else 0).
  bool laid_ = false;
  double origin_[3] = {0.0, 0.0, 0.0};
  double screened_open_ = 0.0;  // the reach along such axes screen2_ was set for
  Vec3 shifts_[27]{};  // each shift_code's lattice vector
  // Runs of points around a cell: first, end, shift code, and the one piece
  // all its points lie in (kMixed where they do not, or pieces not kept).
  std::array<uint32_t, 4> run_[32]{};
  std::size_t table_ = 0;
  uint64_t mask_ = 0;
};

std::array<bool, 3> FrameImage::grid_axes(const RoomList<Vec3>& pts, std::size_t np, RoomList<Vec3>& frac,
                                          RoomList<Vec3>& wrapped, std::array<double, 3>& height) const {
  // Across each vector of the rounding basis in a triclinic cell (fractions
  // of it, wrapped), along each axis an orthorhombic cell wraps (the same),
  // and along any other axis in lengths.
  std::array<bool, 3> wraps{};
  for (std::size_t a = 0; a < 3; ++a) {
    if (kind_ == Kind::Triclinic) {
      const double c[3] = {round_inv_[a], round_inv_[3 + a], round_inv_[6 + a]};
      height[a] = (round_divide_ ? scale_ : 1.0) / std::sqrt(sq3(c));
    } else {
      height[a] = lengths_[a];
    }
    wraps[a] = height[a] > 0.0 && std::isfinite(height[a]);
  }
  frac.resize(np);
  wrapped.resize(np);
  // (f less its whole part, in [0, 1): 0 where that rounds to 1, as -tiny
  // does.)
  const auto unit = [](double f) __attribute__((always_inline)) {
    f -= floor_of(f);
    return f < 1.0 ? f : 0.0;
  };
  if (wraps[0] && wraps[1] && wraps[2]) {
    // (The same, every axis wrapping, with the cell's kind settled once.)
    if (kind_ == Kind::Triclinic) {
      for (std::size_t p = 0; p < np; ++p) {
        const double* d = pts[p].data();
        const Vec3 f{unit(fraction(d, 0)), unit(fraction(d, 1)), unit(fraction(d, 2))};
        frac[p] = f;
        for (std::size_t a = 0; a < 3; ++a)
          wrapped[p][a] = f[0] * round_[a] + f[1] * round_[3 + a] + f[2] * round_[6 + a];
      }
    } else {
      const double lx = lengths_[0], ly = lengths_[1], lz = lengths_[2];
      for (std::size_t p = 0; p < np; ++p) {
        const double* d = pts[p].data();
        const Vec3 f{unit(d[0] / lx), unit(d[1] / ly), unit(d[2] / lz)};
        frac[p] = f;
        wrapped[p] = {f[0] * lx, f[1] * ly, f[2] * lz};
      }
    }
    return wraps;
  }
  for (std::size_t p = 0; p < np; ++p) {
    const double* d = pts[p].data();
    auto& f = frac[p];
    for (std::size_t a = 0; a < 3; ++a) {
      f[a] = wraps[a] ? unit(kind_ == Kind::Triclinic ? fraction(d, a) : d[a] / lengths_[a]) : d[a];
    }
    // Two points in cells next to each other lie at their nearest image as
    // they are unless the grid wraps between them.
    for (std::size_t a = 0; a < 3; ++a) {
      if (kind_ == Kind::Triclinic)
        wrapped[p][a] = f[0] * round_[a] + f[1] * round_[3 + a] + f[2] * round_[6 + a];
      else
        wrapped[p][a] = wraps[a] ? f[a] * lengths_[a] : f[a];
    }
  }
  return wraps;
}

void FrameImage::grid_shifts(Vec3* shifts) const {
  for (int c = 0; c < 27; ++c)
    for (std::size_t a = 0; a < 3; ++a)
      shifts[c][a] = (c / 9 - 1) * round_[a] + (c / 3 % 3 - 1) * round_[3 + a] + (c % 3 - 1) * round_[6 + a];
}

namespace {

// Links within the first cut each entry has on average, as the cut is
// taken: the grid finds a few dozen pairs around each, and most molecules
// in contact are joined by them.
constexpr double kNeighbours = 4.0;
// A bucket of more entries than this is looked through for entries lying
// exactly on each other.
constexpr uint32_t kCrowd = 64;
// The most binnings a first cut is looked for in.
constexpr int kMostBinnings = 8;
// Pieces are joined on the grid of a cut, ring by ring about each entry,
// while the entries outside the largest piece are no more than a twelfth
// of all (kNearShare: an entry's rings cost about what a dozen entries
// cost in a pass over all pairs), each where it lies within three rings
// of another piece (one, where the grid's cells are found by a table):
// each entry looks through whole rings of cells, where a pass over the
// pairs within a cut shares each pair between its two points. Else, while more than
// kFewPieces are left, within cuts half as long again, at most kMostPasses
// times, while each finds no more than kLinksAnAtom links an atom.
constexpr int kNearRings = 3, kSparseRings = 1, kMostPasses = 4;
constexpr std::size_t kNearShare = 12;
// Pieces outside the largest are joined on a grid of their own density
// where they hold no more than an eighth of the entries.
constexpr std::size_t kStrewnShare = 8;
constexpr std::size_t kFewPieces = 64, kLinksAnAtom = 16;
constexpr double kTierGrowth = 1.5;
// Where the pieces left are many (an eighth of the entries or more: most
// molecules still apart, and a pass over all pairs costs an entry about
// what it costs where it finds a few links a piece), the next cut up to
// twice as long: as long as pieces strewn evenly would need for a few
// links each (half as long again where that finds too many links).
constexpr std::size_t kManyPieces = 8;
constexpr double kFarGrowth = 2.0;
// Entries lie evenly where, binned at kEvenScale times the cut for the
// buckets they fill, each sees no more than kEvenly times the mean density
// (a gas of waters: 1.01-1.03; a protein among every 3rd water: 1.07-1.09;
// among every 5th: 1.15-1.21).
constexpr double kEvenScale = 3.0, kEvenly = 1.05;
// Buckets filled so few that their spacing is more than kClumped times the
// cut: the entries lie in clumps (proteins in a box of their own), not
// strewn.
constexpr double kClumped = 3.0;
// Links are joined a bucket of lengths at a time, about kBucketLinks links
// to a bucket (sorted in the caches), in kMostBuckets buckets at most.
constexpr std::size_t kBucketLinks = 1024, kMostBuckets = 4096;
// The most atoms of a group a part grown for pair_vectors may look at.
constexpr std::size_t kMostGrown = 256;

}  // namespace

namespace {

// The most cells a grid lays along an axis.
constexpr int64_t kMostBins = int64_t{1} << 28;

using CutSpace = WholeCutSpace;

// The cut at which each entry has kNeighbours links on average at a
// density of entries `density` around it.
double cut_for(double density) {
  return density > 0.0 ? std::cbrt(kNeighbours / (4.0 * M_PI / 3.0) / density)
                       : std::numeric_limits<double>::infinity();
}

// What binning the entries gives: the volume of a cell, the entries
// counted, the sum over buckets of u (u - 1) for u entries in a bucket, and
// the most a bucket holds.
struct Binned {
  double cell_volume = 0.0, entries = 0.0, same = 0.0;
  uint32_t most = 0;
  std::size_t occupied = 0;  // the buckets that hold entries
  double all = 0.0;  // the entries, counted or not (sampled: as the sample holds them)
  // The cells along each axis that wraps (0 along one that does not,
  // whose cells are `width` long), and whether the buckets are the cells
  // themselves (else cells hashed).
  std::array<int64_t, 3> bins{};
  double width = 0.0;
  bool dense = false;
  // Along which axes that do not wrap the cells are laid from where the
  // entries lie (lay_open_cells), and each entry's cells so laid; along
  // the others, cells are counted from the origin.
  std::array<bool, 3> laid{};
  const std::array<int32_t, 3>* open = nullptr;
  // The cell of entry p, f along the grid's axes.
  void cell(uint32_t p, const Vec3& f, int64_t* i) const {
    for (std::size_t a = 0; a < 3; ++a)
      i[a] = bins[a] > 0 ? std::min(static_cast<int64_t>(f[a] * static_cast<double>(bins[a])), bins[a] - 1)
             : laid[a]   ? open[p][a]
                         : open_cell(f[a] / width);
  }
  // A cell's bucket in a table of `table`.
  uint32_t bucket(const int64_t* i, std::size_t table) const {
    return dense ? static_cast<uint32_t>((i[0] * bins[1] + i[1]) * bins[2] + i[2])
                 : bucket_of(i[0], i[1], i[2], table - 1);
  }
};

// The entries that are their own representatives binned at width `cut`
// (where `sample` is given, those of them it lists, each in its upper 32
// bits, in ascending order): each one's bucket into w.bucket, the
// buckets' counts into w.counts.
Binned bin_entries(WholeScratch& w, std::size_t np, const std::array<bool, 3>& wraps,
                   const std::array<double, 3>& height, const CutSpace& sp, double cut,
                   const RoomList<uint64_t>* sample = nullptr) {
  Binned out;
  std::array<int64_t, 3>& bins = out.bins;
  out.width = cut;
  double cells = 1.0;
  for (std::size_t a = 0; a < 3; ++a) {
    if (!wraps[a]) continue;
    bins[a] = cells_across(height[a], cut, kMostBins);
    cells *= static_cast<double>(bins[a]);
  }
  const bool dense = out.dense = sp.open_axes == 0 && cells <= 4.0 * static_cast<double>(np) + 1024.0;
  std::size_t table = 16;
  if (dense) {
    table = static_cast<std::size_t>(cells);
  } else {
    while (table < 4 * np) table *= 2;
  }
  w.counts.assign(table, 0);
  w.bucket.resize(np);
  uint64_t same = 0, entries = 0;
  const std::size_t looked = sample ? sample->size() : np;
  const auto each = [&](auto&& f) {
    for (std::size_t k = 0; k < looked; ++k) {
      const auto p = static_cast<uint32_t>(sample ? (*sample)[k] >> 32 : k);
      if (w.rep[p] == p) f(p);
    }
  };
  // (Where entries lie far out along an axis that does not wrap, its cells
  // laid from where they lie.)
  for (std::size_t a = 0; a < 3; ++a) {
    if (wraps[a]) continue;
    bool far = false;
    const double bound = kOpenCells * cut;
    each([&](uint32_t p) {
      const double f = w.frac[p][a];
      far = far || (!(std::fabs(f) < bound) && f == f);
    });
    if (!far) continue;
    w.binned_open.resize(np);
    out.laid[a] = true;
    out.open = w.binned_open.data();
    lay_open_cells(w, np, w.frac.data(), a, cut, w.binned_open.data(), nullptr, each);
  }
  for (std::size_t k = 0; k < looked; ++k) {
    const auto p = static_cast<uint32_t>(sample ? (*sample)[k] >> 32 : k);
    if (w.rep[p] != p) continue;
    int64_t i[3];
    out.cell(p, w.frac[p], i);
    const uint32_t b = out.bucket(i, table);
    w.bucket[p] = b;
    // ((u + 1) u less u (u - 1) is 2 u.)
    const uint32_t u = w.counts[b]++;
    same += 2 * uint64_t{u};
    out.most = std::max(out.most, u + 1);
    out.occupied += u == 0;
    ++entries;
  }
  out.same = static_cast<double>(same);
  out.entries = static_cast<double>(entries);
  out.all = looked > 0 ? out.entries * static_cast<double>(np) / static_cast<double>(looked) : 0.0;
  out.cell_volume = sp.volume_wrapped / cells;
  for (int a = 0; a < sp.open_axes; ++a) out.cell_volume *= cut;
  return out;
}

// The density each entry sees about it on the scale of `width` (the
// others in a cell that wide with it over the cell's volume, as first_cut
// counts it), and the mean density into `even`: infinite where it cannot
// tell. From a few thousand entries at random (the pairs sharing a cell
// then fall as the square of the share taken, the entries as the share;
// entries taken a step apart are spread more evenly than at random where
// the listing follows the places), binned half as wide, over every cell
// twice as wide as those (each block of two by two by two of them, around
// the cell): as over the eight ways a grid that wide may lie, which
// leaves less to chance than one of them.
double density_seen(WholeScratch& w, std::size_t np, const std::array<bool, 3>& wraps,
                    const std::array<double, 3>& height, const CutSpace& sp, double width, double& even) {
  constexpr std::size_t kSampled = 8192;
  const RoomList<uint64_t>* sample = nullptr;
  if (np > 2 * kSampled) {
    // (Drawn by a hash of their draws, in order, each once.)
    w.keys.clear();
    for (uint64_t k = 0; k < kSampled; ++k) {
      const auto p = static_cast<uint64_t>(
          (static_cast<unsigned __int128>(vorn_support::rng::SplitMix64(k).next_u64()) * np) >> 64);
      w.keys.push_back(p << 32);
    }
    sort_by_upper(w.keys, w.keys_tmp, w.radix);
    w.keys.erase(std::unique(w.keys.begin(), w.keys.end()), w.keys.end());
    sample = &w.keys;
  }
  const Binned b = bin_entries(w, np, wraps, height, sp, 0.5 * width, sample);
  const double volume = sp.volume_wrapped * sp.span_volume;
  even = b.all / volume;
  if (!b.dense || !(volume > 0.0) || !(b.entries >= 2.0)) return std::numeric_limits<double>::infinity();
  const int64_t nx = b.bins[0], ny = b.bins[1], nz = b.bins[2];
  if (nx < 2 || ny < 2 || nz < 2) return std::numeric_limits<double>::infinity();
  // (The counts summed in place with the next cell's along z, then y,
  // then x, each axis around: each cell then holds its block's.)
  uint32_t* count = w.counts.data();
  const int64_t steps[3] = {ny * nz, nz, 1}, sizes[3] = {nx, ny, nz};
  w.link_buckets.resize(static_cast<std::size_t>(ny * nz));
  uint32_t* first = w.link_buckets.data();
  for (std::size_t a = 3; a-- > 0;) {
    const int64_t step = steps[a], n = sizes[a], span = step * n;
    for (uint32_t* c = count; c < count + nx * ny * nz; c += span) {
      std::copy(c, c + step, first);
      for (int64_t i = 0; i + 1 < n; ++i)
        for (int64_t k = 0; k < step; ++k) c[i * step + k] += c[(i + 1) * step + k];
      for (int64_t k = 0; k < step; ++k) c[(n - 1) * step + k] += first[k];
    }
  }
  double same = 0.0;
  for (int64_t k = 0; k < nx * ny * nz; ++k) same += double(count[k]) * (double(count[k]) - 1.0);
  // (Each pair of a block counted once a block, eight blocks to a grid.)
  same /= 8.0;
  return same / (b.entries * 8.0 * b.cell_volume) * (b.all / b.entries);
}

// A crowd apart from the rest: the entries of a cell of more than kCrowd
// (its first listed, the seed, and the others) and any about it lying so
// near them that they join it, within a box whose diagonal is D, every
// other entry farther than D from the box. Every link within the crowd is
// then no longer than D, and every link out of it longer: the shortest
// tree joins the crowd on its own before any link leaves it. It lies
// within a quarter of the shortest lattice vector, so every tree over it
// places its entries alike (but for rounding): each is joined to the seed
// at its nearest image. The entries within 2 D of the seed lie in the
// cells next to its (2 D under a cell's height), the only ones that may
// lie within D of the box.
// At most kMostCrowds cells a binning are looked at; crowds into w.tight
// (entry, seed) with their links from the seed (w.tight_e), each entry's
// rep the seed.
constexpr std::size_t kMostCrowds = 64;
// The most rounds of entries taken in as the box grows.
constexpr int kCrowdRounds = 8;
void join_crowds(const FrameImage& image, WholeScratch& w, std::size_t np, const std::array<bool, 3>& wraps,
                 const std::array<double, 3>& height, const Binned& b) {
  const std::size_t table = w.counts.size();
  constexpr uint32_t kSeeded = kNone - 1;
  std::array<uint32_t, kMostCrowds> seed{};
  std::array<std::array<int64_t, 3>, kMostCrowds> at{};
  std::size_t nc = 0;
  // Whether cell i lies next to seed k's (or is it: own).
  const auto next_to = [&](const int64_t* i, std::size_t k, bool& own) {
    own = true;
    for (std::size_t a = 0; a < 3; ++a) {
      int64_t d = i[a] - at[k][a];
      if (b.bins[a] > 0 && d < 0) d += b.bins[a];
      own = own && d == 0;
      if (!(d == 0 || d == 1 || (b.bins[a] > 0 ? d == b.bins[a] - 1 : d == -1))) return false;
    }
    return true;
  };
  // The seeds, and the box of each one's own cell (a seed whose own cell's
  // entries already lie too far apart, as a protein's do in a cell as wide
  // as most of it, is not looked about).
  std::array<std::array<double, 6>, kMostCrowds> own{};
  w.crowd_head.assign(table, kNone);
  for (uint32_t p = 0; p < np; ++p) {
    if (w.rep[p] != p) continue;
    const uint32_t bk = w.bucket[p];
    if (w.counts[bk] <= kCrowd) continue;
    uint32_t& h = w.crowd_head[bk];
    if (h == kSeeded) continue;
    const Vec3& x = w.wrapped[p];
    int64_t i[3];
    b.cell(p, w.frac[p], i);
    if (h != kNone) {
      if (i[0] == at[h][0] && i[1] == at[h][1] && i[2] == at[h][2])
        for (std::size_t a = 0; a < 3; ++a) own[h][a] = std::min(own[h][a], x[a]), own[h][3 + a] = std::max(own[h][3 + a], x[a]);
      continue;
    }
    h = kSeeded;
    if (nc == kMostCrowds) continue;
    // (A cell next to a seed's is looked through about that seed: a crowd
    // across their side is joined from one.)
    bool mine = false;
    std::size_t k = 0;
    at[nc] = {i[0], i[1], i[2]};
    while (k < nc && !next_to(i, k, mine)) ++k;
    if (k < nc) continue;
    seed[nc] = p;
    own[nc] = {x[0], x[1], x[2], x[0], x[1], x[2]};
    h = static_cast<uint32_t>(nc++);
  }
  if (nc == 0) return;
  double least = std::numeric_limits<double>::infinity(), shortest = least;
  for (std::size_t a = 0; a < 3; ++a) {
    least = std::min(least, b.bins[a] > 0 ? height[a] / static_cast<double>(b.bins[a]) : b.width);
    if (wraps[a]) shortest = std::min(shortest, height[a]);
  }
  std::size_t kept = 0;
  for (std::size_t k = 0; k < nc; ++k) {
    const double d[3] = {own[k][3] - own[k][0], own[k][4] - own[k][1], own[k][5] - own[k][2]};
    const double wide = std::sqrt(sq3(d));
    if (!(2.0 * wide < least) || !(4.0 * wide < shortest)) continue;
    seed[kept] = seed[k];
    at[kept++] = at[k];
  }
  nc = kept;
  if (nc == 0) return;
  // Each cell about a seed's: which seeds it lies about (a list by bucket).
  std::array<std::array<uint32_t, 2>, kMostCrowds * 27> node{};
  uint32_t nodes = 0;
  std::fill(w.crowd_head.begin(), w.crowd_head.end(), kNone);
  std::array<int, 3> lo{}, hi{};
  for (std::size_t a = 0; a < 3; ++a) {
    // (Along an axis of one or two cells, each cell once.)
    lo[a] = b.bins[a] == 1 || b.bins[a] == 2 ? 0 : -1;
    hi[a] = b.bins[a] == 1 ? 0 : 1;
  }
  for (std::size_t k = 0; k < nc; ++k)
    for (int dx = lo[0]; dx <= hi[0]; ++dx)
      for (int dy = lo[1]; dy <= hi[1]; ++dy)
        for (int dz = lo[2]; dz <= hi[2]; ++dz) {
          int64_t i[3] = {at[k][0] + dx, at[k][1] + dy, at[k][2] + dz};
          for (std::size_t a = 0; a < 3; ++a)
            if (b.bins[a] > 0) i[a] = (i[a] + b.bins[a]) % b.bins[a];
          // (Each bucket once a seed: two cells about it may share one.)
          const uint32_t bk = b.bucket(i, table);
          if (w.crowd_head[bk] != kNone && node[w.crowd_head[bk]][0] == k) continue;
          node[nodes] = {static_cast<uint32_t>(k), w.crowd_head[bk]};
          w.crowd_head[bk] = nodes++;
        }
  // The entries in the cells about each seed, by seed: their links from
  // it, and whether they lie in its cell.
  w.crowd_at.clear();
  w.crowd_e.clear();
  std::array<uint32_t, kMostCrowds + 1> start{};
  for (uint32_t p = 0; p < np; ++p) {
    if (w.rep[p] != p) continue;
    uint32_t h = w.crowd_head[w.bucket[p]];
    if (h == kNone) continue;
    int64_t i[3];
    b.cell(p, w.frac[p], i);
    for (; h != kNone; h = node[h][1]) {
      const uint32_t k = node[h][0];
      bool own = false;
      if (!next_to(i, k, own)) continue;
      Vec3 e;
      for (std::size_t a = 0; a < 3; ++a) e[a] = w.wrapped[p][a] - w.wrapped[seed[k]][a];
      image.apply(e.data());
      w.crowd_at.push_back({k, p, own});
      w.crowd_e.push_back(e);
      ++start[k + 1];
    }
  }
  for (std::size_t k = 0; k < nc; ++k) start[k + 1] += start[k];
  w.crowd_by.resize(w.crowd_at.size());
  {
    std::array<uint32_t, kMostCrowds> fill{};
    std::copy(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(nc), fill.begin());
    for (uint32_t m = 0; m < w.crowd_at.size(); ++m) w.crowd_by[fill[w.crowd_at[m][0]]++] = m;
  }
  w.crowd_in.resize(w.crowd_at.size());
  for (std::size_t k = 0; k < nc; ++k) {
    // The box of those in the seed's cell, grown by those within its
    // diagonal of it (and a margin for rounding, from how far the
    // positions lie from the origin) until none is.
    double box[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, far = 0.0;
    const auto take = [&](const Vec3& e) {
      for (std::size_t a = 0; a < 3; ++a) box[a] = std::min(box[a], e[a]), box[3 + a] = std::max(box[3 + a], e[a]);
    };
    for (uint32_t t = start[k]; t < start[k + 1]; ++t) {
      const uint32_t m = w.crowd_by[t];
      w.crowd_in[m] = static_cast<uint8_t>(w.crowd_at[m][2]);
      if (w.crowd_in[m]) take(w.crowd_e[m]);
      for (std::size_t a = 0; a < 3; ++a) far = std::max(far, std::fabs(w.wrapped[w.crowd_at[m][1]][a]));
    }
    const double slack = 1e-11 * (1.0 + far);
    double reach = 0.0;
    bool grew = true;
    for (int round = 0; round < kCrowdRounds && grew; ++round) {
      grew = false;
      const double d[3] = {box[3] - box[0], box[4] - box[1], box[5] - box[2]};
      reach = std::sqrt(sq3(d)) * (1.0 + 1e-9) + 2.0 * slack;
      for (uint32_t t = start[k]; t < start[k + 1]; ++t) {
        const uint32_t m = w.crowd_by[t];
        if (w.crowd_in[m]) continue;
        const Vec3& e = w.crowd_e[m];
        double g2 = 0.0;
        for (std::size_t a = 0; a < 3; ++a) {
          const double g = std::max({0.0, box[a] - e[a], e[a] - box[3 + a]});
          g2 += g * g;
        }
        if (g2 > reach * reach) continue;
        w.crowd_in[m] = 1;
        take(e);
        grew = true;
      }
    }
    if (grew || !(2.0 * reach < least) || !(4.0 * reach < shortest)) continue;
    // (Crowds found so overlap only where one holds the other: one that
    // holds an entry already joined is left.)
    bool taken = false;
    for (uint32_t t = start[k]; t < start[k + 1] && !taken; ++t) {
      const uint32_t m = w.crowd_by[t];
      taken = w.crowd_in[m] && w.rep[w.crowd_at[m][1]] != w.crowd_at[m][1];
    }
    if (taken) continue;
    for (uint32_t t = start[k]; t < start[k + 1]; ++t) {
      const uint32_t m = w.crowd_by[t], p = w.crowd_at[m][1];
      if (!w.crowd_in[m] || p == seed[k]) continue;
      w.rep[p] = seed[k];
      w.tight.push_back({p, seed[k]});
      w.tight_e.push_back(w.crowd_e[m]);
    }
  }
}

}  // namespace

double FrameImage::first_cut(WholeScratch& w, std::size_t np, const std::array<bool, 3>& wraps,
                             const std::array<double, 3>& height, double guess, CutSpace& sp) const {
  w.rep.resize(np);
  for (uint32_t p = 0; p < np; ++p) w.rep[p] = p;
  w.tight.clear();
  w.tight_e.clear();
  sp = CutSpace{};
  if (kind_ == Kind::Triclinic) sp.volume_wrapped = std::fabs(pbc_utils::determinant3(round_));
  for (std::size_t a = 0; a < 3; ++a) {
    if (wraps[a]) {
      if (kind_ != Kind::Triclinic) sp.volume_wrapped *= height[a];
      sp.widest = std::min(sp.widest, height[a] / 3.03);
      sp.narrowest = std::max(sp.narrowest, 2.0 * height[a] / static_cast<double>(kMostBins));
      continue;
    }
    ++sp.open_axes;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t p = 0; p < np; ++p) lo = std::min(lo, w.frac[p][a]), hi = std::max(hi, w.frac[p][a]);
    sp.span_volume *= hi - lo;
  }
  double cut = guess;
  if (!(cut > 0.0)) cut = average_cut(sp, np);
  cut = std::clamp(cut, sp.narrowest, sp.widest);
  // Binned at the cut, the entries a bucket holds tell the density each
  // entry sees: the sum over buckets of u (u - 1) over the entries and the
  // volume of a cell (u the entries of a bucket, but those lying exactly on
  // another). The cut is taken anew for that density until it settles.
  bool crowded = false, settled = false, looked_through = false, crowds_looked = false;
  for (int binning = 0; binning < kMostBinnings && !settled; ++binning) {
    sp.counted_at = cut;
    Binned binned = bin_entries(w, np, wraps, height, sp, cut);
    sp.occupied = binned.occupied;
    uint32_t& most = binned.most;
    if (most > kCrowd && !crowds_looked) {
      // Crowds apart from the rest joined on their own, and counted as one
      // entry each.
      crowds_looked = true;
      join_crowds(*this, w, np, wraps, height, binned);
      for (const auto& t : w.tight) {
        binned.same -= 2.0 * --w.counts[w.bucket[t[0]]];
        binned.entries -= 1.0;
      }
      if (!w.tight.empty()) {
        most = 0;
        for (const uint32_t c : w.counts) most = std::max(most, c);
      }
    }
    // (Past the first binning from the density over the cell, at the
    // density the entries see: a crowd there may hold atoms at one point.)
    if (most > kCrowd && !looked_through && (binning > 0 || guess > 0.0)) {
      // Entries lying exactly on another (dummy atoms written at one
      // point) are found once, by a table of the places seen, and each
      // joined to the first of them listed; the counts then without them.
      looked_through = true;
      std::size_t size = 16;
      while (size < 2 * np) size *= 2;
      w.places.assign(size, kNone);
      const Vec3* x = w.wrapped.data();
      bool any = false;
      for (uint32_t p = 0; p < np; ++p) {
        if (w.rep[p] != p) continue;
        // (Atoms at one point often come in a run.)
        if (p > 0 && x[p] == x[p - 1] && x[w.rep[p - 1]] == x[p]) {
          w.rep[p] = w.rep[p - 1];
          binned.same -= 2.0 * --w.counts[w.bucket[p]];
          binned.entries -= 1.0;
          any = true;
          continue;
        }
        // (Its slot from the top bits of the product, which all the bits of
        // the coordinates reach: positions read in single precision leave
        // the low bits of their doubles zero, and with them the product's.)
        uint64_t h = 0;
        for (std::size_t a = 0; a < 3; ++a) h = (h ^ bits_of(x[p][a] + 0.0)) * 0x9e3779b97f4a7c15ull;
        for (std::size_t s = static_cast<std::size_t>(h >> (64 - std::countr_zero(size)));; s = (s + 1) & (size - 1)) {
          if (w.places[s] == kNone) {
            w.places[s] = p;
            break;
          }
          if (x[w.places[s]] == x[p]) {
            w.rep[p] = w.places[s];
            binned.same -= 2.0 * --w.counts[w.bucket[p]];
            binned.entries -= 1.0;
            any = true;
            break;
          }
        }
      }
      if (any) {
        most = 0;
        for (const uint32_t c : w.counts) most = std::max(most, c);
      }
    }
    crowded = most > kCrowd;
    const double next = cut_for(binned.same / (binned.entries * binned.cell_volume));
    const double taken = std::clamp(next, sp.narrowest, sp.widest);
    settled = !(next < cut / 1.5 || next > cut * 1.5) || taken == cut;
    cut = settled ? std::min(cut, taken) : taken;
  }
  // (Entries of a crowd that do not lie on its seed are entries of their
  // own after: joined to it first.)
  for (const auto& t : w.tight)
    if (w.wrapped[t[0]] != w.wrapped[t[1]]) w.rep[t[0]] = t[0];
  // A crowd the grid could not part (as fine as it counts, or found in the
  // last binning looked at): no grid, its pieces joined one by one.
  return crowded && (!settled || cut <= 1.5 * sp.narrowest) ? 0.0 : cut;
}

double FrameImage::average_cut(const CutSpace& sp, std::size_t np) const {
  // (Along an axis it does not wrap, a span of nothing counts as the cube
  // root of what the rest gives each entry.)
  double volume = sp.volume_wrapped * sp.span_volume;
  if (!(volume > 0.0) && sp.open_axes > 0)
    volume = sp.volume_wrapped * std::pow(sp.volume_wrapped / static_cast<double>(np), sp.open_axes / 3.0);
  const double cut = cut_for(static_cast<double>(np) / volume);
  return cut > 0.0 && std::isfinite(cut) ? cut : sp.widest;
}

bool FrameImage::join_within(WholeScratch& w, std::size_t np, PairGrid& grid, double cut, std::size_t& pieces,
                             bool apart, std::size_t budget) const {
  Forest forest(w.parent, w.size);
  if (apart) {
    w.piece.resize(np);
    for (uint32_t p = 0; p < np; ++p) w.piece[p] = forest.find(p);
  }
  PairGrid::Links found{w.links, w.link_keys, w.link_shift};
  if (!grid.pairs(found, cut, apart ? w.piece.data() : nullptr, budget)) return false;
  const Vec3* shifts = grid.shifts();
  const auto join_sorted = [&](RoomList<uint64_t>& keys) {
    sort_by_upper(keys, w.keys_tmp, w.radix);
    // (The links a few ahead, and their points' parents a few less, read
    // early: in order of length they lie anywhere.)
    constexpr std::size_t kAhead = 16;
    const std::size_t nk = keys.size();
    for (std::size_t i = 0; i < nk; ++i) {
      if (pieces == 1) break;
      if (i + kAhead < nk) {
        const auto la = static_cast<uint32_t>(keys[i + kAhead]);
        __builtin_prefetch(&w.links[la]);
        __builtin_prefetch(&w.link_shift[la]);
      }
      if (i + kAhead / 2 < nk) {
        const auto& lb = w.links[static_cast<uint32_t>(keys[i + kAhead / 2])];
        __builtin_prefetch(&w.parent[lb[0]]);
        __builtin_prefetch(&w.parent[lb[1]]);
      }
      const auto l = static_cast<uint32_t>(keys[i]);
      const uint32_t p = w.links[l][0], q = w.links[l][1];
      if (!forest.join(p, q)) continue;
      Vec3 e;
      for (std::size_t a = 0; a < 3; ++a) e[a] = w.wrapped[q][a] - w.wrapped[p][a];
      const uint8_t code = w.link_shift[l];
      if (code != kNoShift) {
        for (std::size_t a = 0; a < 3; ++a) e[a] += shifts[code][a];
      } else {
        apply(e.data());
      }
      w.tree.push_back({p, q});
      w.tree_e.push_back(e);
      --pieces;
    }
  };
  // Shortest first (Kruskal's rule; links of one length in the order
  // found), a stretch of lengths at a time: the links spread by length over
  // buckets of about kBucketLinks (the bits of their squared lengths, which
  // order as the lengths do, above a shift), and of each bucket in turn
  // only those between pieces still apart sorted and joined, so that links
  // inside molecules, and links that pieces joined before them make idle,
  // are not sorted.
  const std::size_t nk = found.n;
  if (nk == 0) return true;
  const uint64_t* lk = w.link_keys.data();
  uint32_t lo = UINT32_MAX, hi = 0;
  for (std::size_t k = 0; k < nk; ++k) {
    const auto u = static_cast<uint32_t>(lk[k] >> 32);
    lo = std::min(lo, u), hi = std::max(hi, u);
  }
  std::size_t most = 1;
  while (most < kMostBuckets && most * kBucketLinks < nk) most *= 2;
  int shift = 0;
  while ((uint64_t{hi - lo} >> shift) >= most) ++shift;
  const std::size_t nb = static_cast<std::size_t>(uint64_t{hi - lo} >> shift) + 1;
  const auto bucket = [&](uint64_t key) { return static_cast<uint32_t>(((key >> 32) - lo) >> shift); };
  w.link_buckets.assign(nb + 1, 0);
  uint32_t* start = w.link_buckets.data();
  for (std::size_t k = 0; k < nk; ++k) ++start[bucket(lk[k]) + 1];
  for (std::size_t b = 0; b < nb; ++b) start[b + 1] += start[b];
  w.later.resize(nk);
  for (std::size_t k = 0; k < nk; ++k) w.later[start[bucket(lk[k])]++] = lk[k];
  // (Each bucket's start stepped on to the next one's: set back.)
  for (std::size_t b = nb; b > 0; --b) start[b] = start[b - 1];
  start[0] = 0;
  for (std::size_t b = 0; b < nb && pieces > 1; ++b) {
    w.keys.clear();
    for (uint32_t k = start[b]; k < start[b + 1]; ++k) {
      const auto& l = w.links[static_cast<uint32_t>(w.later[k])];
      if (forest.find(l[0]) != forest.find(l[1])) w.keys.push_back(w.later[k]);
    }
    if (!w.keys.empty()) join_sorted(w.keys);
  }
  return true;
}

bool FrameImage::join_near(WholeScratch& w, std::size_t np, const PairGrid& grid, std::size_t& pieces) const {
  Forest forest(w.parent, w.size);
  const RoomList<uint32_t>& order = grid.order();
  w.piece.resize(np);
  // Each entry's nearest entry of another piece found (kNone: none yet;
  // kFar: none within the rings), its squared length and link; where none,
  // the least that length may be. As pieces join, the entries of other
  // pieces only fewer: a nearest found stays the nearest while it lies in
  // another piece, and a least length stays one.
  constexpr uint32_t kFar = kNone - 1;
  // (Where the grid finds its cells by a table, each cell costs a probe:
  // one ring about each entry there, what lies farther left for the grids
  // after.)
  const int rings = grid.sparse() ? kSparseRings : kNearRings;
  const double reach = rings * grid.least_height(), reach2 = reach * reach;
  bool ready = false;
  while (pieces > 1) {
    // (Where the grid's entries outside the largest piece are too many
    // whatever they hold, nothing looked up: at least all but its size.)
    const std::size_t most = forest.largest(np);
    if (kNearShare * (order.size() - std::min(order.size(), most)) > np) return false;
    // Each entry's piece and the largest; the entries of the others, by
    // piece (in the grid's order within each), each piece's shortest link
    // out from the nearest entry of another to each of its entries (a
    // piece that would look far for it left as it is).
    uint32_t largest = kNone;
    for (uint32_t p = 0; p < np; ++p) {
      const uint32_t r = forest.find(p);
      w.piece[p] = r;
      if (largest == kNone || w.size[r] > w.size[largest]) largest = r;
    }
    w.keys.clear();
    for (uint32_t t = 0; t < order.size(); ++t)
      if (w.piece[order[t]] != largest) w.keys.push_back(uint64_t{w.piece[order[t]]} << 32 | t);
    if (kNearShare * w.keys.size() > np) return false;
    if (!ready) {
      ready = true;
      w.found_to.assign(np, kNone);
      w.found2.assign(np, 0.0);
      w.found_e.resize(np);
      grid.box_crowded_cells(w.cell_box_of, w.cell_boxes);
    }
    sort_by_upper(w.keys, w.keys_tmp, w.radix);
    grid.cells_of_pieces(w.piece.data(), w.cell_one);
    const std::size_t before = pieces;
    for (std::size_t k0 = 0, k1 = 0; k0 < w.keys.size(); k0 = k1) {
      const auto own = static_cast<uint32_t>(w.keys[k0] >> 32);
      for (k1 = k0; k1 < w.keys.size() && w.keys[k1] >> 32 == own; ++k1) {
      }
      // The nearest found still of other pieces first, then the entries
      // whose nearest may lie nearer than the best so far.
      // (far2: the least the nearest of an entry past the rings may be.)
      double best2 = std::numeric_limits<double>::infinity(), far2 = best2;
      uint32_t from = kNone;
      for (std::size_t k = k0; k < k1; ++k) {
        const uint32_t p = order[static_cast<uint32_t>(w.keys[k])], q = w.found_to[p];
        if (q == kNone) continue;
        if (q == kFar) {
          far2 = std::min(far2, w.found2[p]);
          continue;
        }
        if (w.piece[q] == own) {
          w.found_to[p] = kNone;
          continue;
        }
        if (w.found2[p] < best2) best2 = w.found2[p], from = p;
      }
      for (std::size_t k = k0; k < k1; ++k) {
        const auto t = static_cast<uint32_t>(w.keys[k]);
        const uint32_t p = order[t];
        if (w.found_to[p] != kNone || !(w.found2[p] < best2)) continue;
        double b2 = best2, d[3];
        uint32_t q = kNone;
        if (!grid.nearest_other(t, w.piece.data(), w.cell_one.data(), w.cell_box_of.data(), w.cell_boxes.data(), own, b2,
                                q, d, rings)) {
          // (The piece left for a later round, this entry not looked for
          // again.)
          w.found_to[p] = kFar;
          w.found2[p] = reach2;
          far2 = std::min(far2, reach2);
          break;
        }
        if (q == kNone) {
          w.found2[p] = best2;
          continue;
        }
        w.found_to[p] = q;
        w.found2[p] = best2 = b2;
        w.found_e[p] = {d[0], d[1], d[2]};
        from = p;
      }
      // (An entry past the rings may hold the piece's nearest.)
      if (from == kNone || far2 < best2) continue;
      const uint32_t to = w.found_to[from];
      if (!forest.join(from, to)) continue;
      w.tree.push_back({from, to});
      w.tree_e.push_back(w.found_e[from]);
      --pieces;
    }
    if (pieces == before) return false;
  }
  return true;
}

bool FrameImage::shortest_tree(WholeScratch& w, std::size_t np, const std::array<bool, 3>& wraps,
                               const std::array<double, 3>& height, double& guess, double& apart) const {
  CutSpace sp;
  double cut = first_cut(w, np, wraps, height, guess, sp);
  const double first = cut, start = apart;
  apart = 0.0;
  // (The next frame's counting starts at the width this one settled at:
  // the same atoms give the same cut, however many frames ran before.)
  guess = sp.counted_at;
  Forest forest(w.parent, w.size, np);
  w.tree.clear();
  w.tree_e.clear();
  std::size_t pieces = np;
  // Crowds apart from the rest: each entry joined to its seed first.
  bool crowds = false;
  for (std::size_t i = 0; i < w.tight.size(); ++i) {
    const auto [p, s] = w.tight[i];
    if (w.rep[p] != p || !forest.join(s, p)) continue;
    crowds = true;
    w.tree.push_back({s, p});
    w.tree_e.push_back(w.tight_e[i]);
    --pieces;
  }
  // Entries lying exactly on another: joined to it first (no link is
  // shorter), and left out of the grids and trees after.
  w.mark.resize(np);
  for (uint32_t p = 0; p < np; ++p) {
    w.mark[p] = w.rep[p] != p;
    if (!w.mark[p]) continue;
    forest.join(w.rep[p], p);
    w.tree.push_back({w.rep[p], p});
    w.tree_e.push_back({0.0, 0.0, 0.0});
    --pieces;
  }
  // The links within the cut, shortest first: the links of the shortest
  // tree over all links that are that short. The pieces they leave: where
  // few of their entries lie outside the largest, each joined on the grid
  // to the piece nearest to it (those near enough); where many, those
  // within twice the cut between pieces still apart, while that finds no
  // more than a few dozen links an atom; the rest piece by piece
  // (join_apart).
  if (cut > 0.0 && pieces > 1) {
    std::optional<PairGrid> grid;
    const std::size_t budget = kLinksAnAtom * np + 4096;
    // Entries in small groups strewn evenly (the molecules of a gas): the
    // links within the cut join little more than each group, and a pass at
    // the groups' own spacing follows. That pass at once (the groups
    // counted as the buckets their entries fill at the cut), where the
    // entries lie evenly on a scale a few times as wide (no protein among
    // them, whose pairs only the first pass would keep out of the second,
    // nor molecules much larger than the cut) and it finds no more links
    // than the budget (else the pass at the cut, as where they do not).
    const double spacing = average_cut(sp, sp.occupied);
    const double far = std::min(std::clamp(spacing, kTierGrowth * cut, kFarGrowth * cut), sp.widest);
    const double wide = std::min(kEvenScale * far, sp.widest);
    const auto strewn_evenly = [&] {
      double even = 0.0;
      return density_seen(w, np, wraps, height, sp, wide, even) <= kEvenly * even;
    };
    bool joined = false;
    if (spacing >= kTierGrowth * cut && spacing <= kClumped * cut && far > cut && wide >= 2.0 * far &&
        strewn_evenly()) {
      grid.emplace(*this, w, w.frac, w.wrapped, np, wraps, height, far, w.mark.data());
      joined = join_within(w, np, *grid, far, pieces, crowds, budget);
      if (joined) {
        cut = far;
        apart = cut / first;
      }
    }
    if (!joined) {
      grid.emplace(*this, w, w.frac, w.wrapped, np, wraps, height, cut, w.mark.data());
      join_within(w, np, *grid, cut, pieces, crowds, std::numeric_limits<std::size_t>::max());
    }
    for (int pass = 0; pass < kMostPasses && pieces > 1; ++pass) {
      if (grid->nearby() && join_near(w, np, *grid, pieces)) break;
      if (pieces <= kFewPieces || !(cut < sp.widest)) break;
      // Where few entries lie outside the largest piece and too few for the
      // next cut (a crowd that set the cut joined, the rest strewn), those
      // pieces joined first on the grid of the cut for their own density.
      const std::size_t largest = forest.largest(np);
      const double strewn = std::min(average_cut(sp, np - largest), sp.widest);
      if (kStrewnShare * (np - largest) <= np && strewn > kTierGrowth * cut) {
        grid.emplace(*this, w, w.frac, w.wrapped, np, wraps, height, strewn, w.mark.data());
        if (grid->nearby() && join_near(w, np, *grid, pieces)) break;
      }
      // The next cut half as long again (up to twice as long where many
      // pieces are left); the first, where the last frame's passes reached
      // farther, as far (where that finds too many links, as the rule
      // gives after all).
      const auto within = [&](double c) {
        cut = c;
        apart = cut / first;
        grid.emplace(*this, w, w.frac, w.wrapped, np, wraps, height, cut, w.mark.data());
        return join_within(w, np, *grid, cut, pieces, true, budget);
      };
      const double last = cut, grow = kManyPieces * pieces >= np
                                          ? std::clamp(average_cut(sp, pieces) / last, kTierGrowth, kFarGrowth)
                                          : kTierGrowth;
      const double next = std::min(grow * last, sp.widest), farther = std::min(start * first, sp.widest);
      if (pass == 0 && farther > next && within(farther)) continue;
      if (within(next)) continue;
      if (!(grow > kTierGrowth) || !within(std::min(kTierGrowth * last, sp.widest))) break;
    }
  }
  if (pieces == 1) return false;
  join_apart(w, np, wraps, height, sp, cut, pieces);
  return true;
}

namespace {

// The nearest of a run of points to q, over a tree of boxes over them (or
// one by one, without one): where nearer than sqrt(best2), best2, `at`
// (its place in the run) become its.
struct RunNearest {
  const WholeBox* nodes;
  const double *x, *y, *z;  // the points, in the tree's order
  void search(uint32_t root, uint32_t begin, uint32_t end, const double* q, double& best2, uint32_t& at) const {
    if (root == kNone) {
      scan(begin, end, q, best2, at);
      return;
    }
    uint32_t stack[128];
    std::size_t top = 0;
    stack[top++] = root;
    while (top > 0) {
      const WholeBox& n = nodes[stack[--top]];
      if (!(box_gap2(n, q) < best2)) continue;
      if (n.left == 0) {
        scan(n.begin, n.end, q, best2, at);
        continue;
      }
      const double g0 = box_gap2(nodes[n.left], q), g1 = box_gap2(nodes[n.left + 1], q);
      stack[top++] = g0 <= g1 ? n.left + 1 : n.left;
      stack[top++] = g0 <= g1 ? n.left : n.left + 1;
    }
  }
  void scan(uint32_t begin, uint32_t end, const double* q, double& best2, uint32_t& at) const {
    for (uint32_t t = begin; t < end; ++t) {
      const double d[3] = {x[t] - q[0], y[t] - q[1], z[t] - q[2]};
      const double r2 = sq3(d);
      if (r2 < best2) best2 = r2, at = t;
    }
  }
};

// A piece of more entries than this gets a tree of boxes of its own, once
// it has been looked through whole this many times (a tree costs about as
// many looks through it as that, a search on it a few entries' worth).
constexpr uint32_t kTreeOver = 48, kFewScans = 64;
// The most a reach between pieces grows by in a round (from twice, where
// rounds find nothing).
constexpr double kFarthestGrowth = 0x1p16;
// The most lattice vectors tried along one axis each way between two
// pieces (past it a search could not end).
constexpr double kMostShift = 0x1p30;
// Pieces of no more pairs of entries than this are joined by all of them;
// pairs of pieces of this many entries or more are bounded by their boxes.
constexpr uint32_t kFewPairs = 256, kBoxedPieces = 64;

}  // namespace

void FrameImage::join_apart(WholeScratch& w, std::size_t np, const std::array<bool, 3>& wraps,
                            const std::array<double, 3>& height, const CutSpace& space, double apart,
                            std::size_t pieces) const {
  Forest forest(w.parent, w.size);
  // Each piece whole along its links; its entries (but those lying on
  // another) together, with their places, centre and radius about it; a
  // tree of boxes over the entries of each larger piece.
  walk_tree(w, np);
  w.slot.assign(np, kNone);  // each piece's number, by its root
  w.piece.resize(np);
  uint32_t k = 0;
  for (uint32_t p = 0; p < np; ++p) {
    if (w.rep[p] != p) continue;
    const uint32_t r = forest.find(p);
    if (w.slot[r] == kNone) w.slot[r] = k++;
    w.piece[p] = w.slot[r];
  }
  w.seek_start.assign(k + 1, 0);
  for (uint32_t p = 0; p < np; ++p)
    if (w.rep[p] == p) ++w.seek_start[w.piece[p] + 1];
  for (uint32_t i = 0; i < k; ++i) w.seek_start[i + 1] += w.seek_start[i];
  const uint32_t m = w.seek_start[k];
  w.seekers.resize(m);
  w.adj_fill.assign(w.seek_start.begin(), w.seek_start.end() - 1);
  for (uint32_t p = 0; p < np; ++p)
    if (w.rep[p] == p) w.seekers[w.adj_fill[w.piece[p]]++] = p;
  w.boxes.clear();
  constexpr uint32_t kUnbuilt = kNone - 1;
  w.piece_size.assign(k, kUnbuilt);  // (each piece's tree where built, kNone for none)
  w.scans.assign(k, 0);               // (how often each was looked through whole)
  w.bx.resize(m);
  w.by.resize(m);
  w.bz.resize(m);
  w.centre.assign(k, {0.0, 0.0, 0.0});
  w.radius.assign(k, 0.0);
  w.piece_box.resize(k);
  for (uint32_t i = 0; i < k; ++i) {
    auto& c = w.centre[i];
    for (uint32_t t = w.seek_start[i]; t < w.seek_start[i + 1]; ++t) {
      const Vec3& x = w.walked[w.seekers[t]];
      w.bx[t] = x[0];
      w.by[t] = x[1];
      w.bz[t] = x[2];
      for (std::size_t a = 0; a < 3; ++a) c[a] += x[a];
    }
    for (std::size_t a = 0; a < 3; ++a) c[a] /= static_cast<double>(w.seek_start[i + 1] - w.seek_start[i]);
    auto& lo = w.piece_box[i].lo;
    auto& hi = w.piece_box[i].hi;
    for (std::size_t a = 0; a < 3; ++a) lo[a] = hi[a] = c[a];
    for (uint32_t t = w.seek_start[i]; t < w.seek_start[i + 1]; ++t) {
      const double x[3] = {w.bx[t], w.by[t], w.bz[t]};
      const double d[3] = {x[0] - c[0], x[1] - c[1], x[2] - c[2]};
      w.radius[i] = std::max(w.radius[i], std::sqrt(sq3(d)));
      for (std::size_t a = 0; a < 3; ++a) lo[a] = std::min(lo[a], x[a]), hi[a] = std::max(hi[a], x[a]);
    }
    w.radius[i] *= 1.0 + 1e-12;
  }
  // Piece i's tree of boxes, built the first time it is asked for (kNone
  // for a piece too small to want one).
  const auto tree_of = [&](uint32_t i) {
    if (w.piece_size[i] != kUnbuilt) return w.piece_size[i];
    const uint32_t t0 = w.seek_start[i], t1 = w.seek_start[i + 1];
    if (t1 - t0 <= kTreeOver) return w.piece_size[i] = kNone;
    w.piece_size[i] = build_boxes(w.walked.data(), w.seekers.data(), t0, t1, w.boxes);
    for (uint32_t t = t0; t < t1; ++t) {
      const Vec3& x = w.walked[w.seekers[t]];
      w.bx[t] = x[0], w.by[t] = x[1], w.bz[t] = x[2];
    }
    return w.piece_size[i];
  };
  // Every lattice vector s with |d + s| below `reach` into w.shifts, d
  // from the centre of piece `from` to that of `to` (which s moves). In an
  // orthorhombic cell only those that are the nearest image of a difference
  // between the two pieces' boxes along each axis that wraps, whatever the
  // reach: no other image of a pair of their entries is a link, and the
  // pieces' distance along an axis that does not wrap (where they may lie
  // any distance apart) widens nothing. The ranges are taken in double and
  // bounded before they count lattice vectors.
  const auto images = [&](uint32_t from, uint32_t to, const double* d, double reach) {
    w.shifts.clear();
    double lo[3] = {0.0, 0.0, 0.0}, hi[3] = {0.0, 0.0, 0.0};
    for (std::size_t a = 0; a < 3; ++a) {
      if (!wraps[a]) continue;
      const double f = kind_ == Kind::Triclinic ? fraction(d, a) : d[a] / lengths_[a], b = reach / height[a];
      double l = std::ceil(-f - b), h = std::floor(-f + b);
      if (kind_ == Kind::Orthorhombic) {
        // (A difference D between the boxes is at its nearest image through
        // k lengths where |D + k L| <= L / 2; a millionth of a length more
        // either way for rounding.)
        const double len = lengths_[a];
        const double dlo = w.piece_box[to].lo[a] - w.piece_box[from].hi[a];
        const double dhi = w.piece_box[to].hi[a] - w.piece_box[from].lo[a];
        l = std::max(l, std::ceil(-dhi / len - 0.5 - 1e-6));
        h = std::min(h, std::floor(-dlo / len + 0.5 + 1e-6));
      }
      if (!(l <= h)) return;
      lo[a] = std::max(l, -kMostShift);
      hi[a] = std::min(h, kMostShift);
    }
    for (double i = lo[0]; i <= hi[0]; ++i)
      for (double j = lo[1]; j <= hi[1]; ++j)
        for (double l = lo[2]; l <= hi[2]; ++l) {
          Vec3 v;
          for (std::size_t a = 0; a < 3; ++a) v[a] = i * round_[a] + j * round_[3 + a] + l * round_[6 + a];
          const double e[3] = {d[0] + v[0], d[1] + v[1], d[2] + v[2]};
          if (sq3(e) < reach * reach) w.shifts.push_back(v);
        }
  };
  // The squared gap between the boxes of pieces i and j (j moved by s):
  // no pair of their entries lies nearer.
  const auto box_gap = [&](uint32_t i, uint32_t j, const Vec3& s) {
    double g = 0.0;
    for (std::size_t a = 0; a < 3; ++a) {
      const double d = std::max({0.0, (w.piece_box[j].lo[a] + s[a]) - w.piece_box[i].hi[a],
                                 w.piece_box[i].lo[a] - (w.piece_box[j].hi[a] + s[a])});
      g += d * d;
    }
    return g;
  };
  // The closest pair of pieces `from` and `to` (to moved by s) where nearer
  // than best: a piece much larger than the other searched on its tree
  // from the other's entries nearest to its bounding sphere first; else
  // both swept along the line between their centres, each entry of `from`
  // from the nearest along it against the entries of `to` that lie no
  // farther along it than the closest pair so far.
  const auto closest_through = [&](uint32_t from, uint32_t to, const Vec3& s, WholeLink& best) {
    if (!(box_gap(from, to, s) < best.r2)) return;
    const Vec3 &cf = w.centre[from], &ct = w.centre[to];
    const uint32_t f0 = w.seek_start[from], f1 = w.seek_start[from + 1];
    const uint32_t t0 = w.seek_start[to], t1 = w.seek_start[to + 1];
    const double c[3] = {ct[0] + s[0], ct[1] + s[1], ct[2] + s[2]};
    const auto take = [&](uint32_t a, uint32_t b, double r2) {
      best.r2 = r2;
      best.from = w.seekers[a];
      best.to = w.seekers[b];
      best.e = {(w.bx[b] + s[0]) - w.bx[a], (w.by[b] + s[1]) - w.by[a], (w.bz[b] + s[2]) - w.bz[a]};
    };
    if (t1 - t0 > 8 * (f1 - f0)) {
      // (Each entry looks through the other's all, until it has been looked
      // through kFewScans times: then on its tree, built once; at once
      // where more entries than that lie within its bounding sphere, each
      // of which looks whatever the nearest so far.)
      uint32_t root = w.piece_size[to] == kUnbuilt ? kNone : w.piece_size[to];
      const double rt = w.radius[to];
      w.keys.clear();
      uint32_t inside = 0;
      for (uint32_t t = f0; t < f1; ++t) {
        const double g[3] = {w.bx[t] - c[0], w.by[t] - c[1], w.bz[t] - c[2]};
        const double g2 = sq3(g);
        inside += g2 <= rt * rt;
        w.keys.push_back(length_bits(g2) << 32 | t);
      }
      if (root == kNone && w.piece_size[to] == kUnbuilt && w.scans[to] + inside > kFewScans) root = tree_of(to);
      sort_by_upper(w.keys, w.keys_tmp, w.radix);
      for (const uint64_t key : w.keys) {
        const auto t = static_cast<uint32_t>(key);
        const double g[3] = {w.bx[t] - c[0], w.by[t] - c[1], w.bz[t] - c[2]};
        const double lb = std::sqrt(sq3(g)) - rt;
        if (lb > 0.0 && !(lb * lb < best.r2)) {
          // (Sorted to single precision: the rest lie no nearer but by its
          // rounding.)
          if (lb * lb > best.r2 * (1.0 + 1e-6)) break;
          continue;
        }
        const double q[3] = {w.bx[t] - s[0], w.by[t] - s[1], w.bz[t] - s[2]};
        uint32_t at = kNone;
        double b2 = best.r2;
        if (root == kNone && w.piece_size[to] == kUnbuilt && ++w.scans[to] > kFewScans) root = tree_of(to);
        const RunNearest near{w.boxes.data(), w.bx.data(), w.by.data(), w.bz.data()};
        near.search(root, t0, t1, q, b2, at);
        if (at != kNone) take(t, at, b2);
      }
      return;
    }
    // Along u, the unit vector between the centres: no pair lies nearer
    // than how much farther along u its `to` entry lies.
    double u[3] = {c[0] - cf[0], c[1] - cf[1], c[2] - cf[2]};
    const double len = std::sqrt(sq3(u));
    if (len > 0.0) {
      for (double& v : u) v /= len;
    } else {
      u[0] = 1.0, u[1] = u[2] = 0.0;
    }
    double top = -std::numeric_limits<double>::infinity(), low = std::numeric_limits<double>::infinity();
    uint32_t at_top = f0, at_low = t0;
    w.found2.resize(m);  // (each entry's place along u)
    for (uint32_t t = f0; t < f1; ++t) {
      const double a = w.bx[t] * u[0] + w.by[t] * u[1] + w.bz[t] * u[2];
      w.found2[t] = a;
      if (a > top) top = a, at_top = t;
    }
    for (uint32_t t = t0; t < t1; ++t) {
      const double a = (w.bx[t] + s[0]) * u[0] + (w.by[t] + s[1]) * u[1] + (w.bz[t] + s[2]) * u[2];
      w.found2[t] = a;
      if (a < low) low = a, at_low = t;
    }
    {
      const double e[3] = {(w.bx[at_low] + s[0]) - w.bx[at_top], (w.by[at_low] + s[1]) - w.by[at_top],
                           (w.bz[at_low] + s[2]) - w.bz[at_top]};
      const double r2 = sq3(e);
      if (r2 < best.r2) take(at_top, at_low, r2);
    }
    // The entries that may lie within the closest pair so far of the
    // other piece, by how far they lie from its side of the other along
    // u (keys: that, above the entry's place).
    double reach = std::sqrt(best.r2) * (1.0 + 1e-9);
    w.keys.clear();
    for (uint32_t t = f0; t < f1; ++t)
      if (w.found2[t] > low - reach) w.keys.push_back(length_bits(std::max(top - w.found2[t], 0.0)) << 32 | t);
    const std::size_t nf = w.keys.size();
    for (uint32_t t = t0; t < t1; ++t)
      if (w.found2[t] < top + reach) w.keys.push_back(length_bits(std::max(w.found2[t] - low, 0.0)) << 32 | t);
    w.later.assign(w.keys.begin() + static_cast<std::ptrdiff_t>(nf), w.keys.end());
    w.keys.resize(nf);
    sort_by_upper(w.keys, w.keys_tmp, w.radix);
    sort_by_upper(w.later, w.keys_tmp, w.radix);
    for (const uint64_t ka : w.keys) {
      const auto a = static_cast<uint32_t>(ka);
      const double pa = w.found2[a];
      reach = std::sqrt(best.r2) * (1.0 + 1e-9);
      if (low - pa >= reach) break;
      for (const uint64_t kb : w.later) {
        const auto b = static_cast<uint32_t>(kb);
        if (w.found2[b] - pa >= reach) break;
        const double e[3] = {(w.bx[b] + s[0]) - w.bx[a], (w.by[b] + s[1]) - w.by[a], (w.bz[b] + s[2]) - w.bz[a]};
        const double r2 = sq3(e);
        if (r2 < best.r2) {
          take(a, b, r2);
          reach = std::sqrt(r2) * (1.0 + 1e-9);
        }
      }
    }
  };
  // The closest approach of pieces i and j over every image: first through
  // the lattice vector that brings their centres nearest, then through
  // every other that could bring their bounding spheres near enough.
  const auto closest = [&](uint32_t i, uint32_t j) {
    const uint32_t ni = w.seek_start[i + 1] - w.seek_start[i], nj = w.seek_start[j + 1] - w.seek_start[j];
    if (ni * nj <= kFewPairs) {
      // (Small pieces: every pair at its nearest image.)
      WholeLink best{std::numeric_limits<double>::infinity(), kNone, kNone, {}};
      for (uint32_t a = w.seek_start[i]; a < w.seek_start[i + 1]; ++a)
        for (uint32_t b = w.seek_start[j]; b < w.seek_start[j + 1]; ++b) {
          Vec3 e = {w.bx[b] - w.bx[a], w.by[b] - w.by[a], w.bz[b] - w.bz[a]};
          const double r2 = nearest_within2(e.data(), best.r2);
          if (r2 < best.r2) best = {r2, w.seekers[a], w.seekers[b], e};
        }
      return best;
    }
    const bool swap = ni > nj;
    const uint32_t from = swap ? j : i, to = swap ? i : j;
    const Vec3 &cf = w.centre[from], &ct = w.centre[to];
    WholeLink best{std::numeric_limits<double>::infinity(), kNone, kNone, {}};
    const double d[3] = {ct[0] - cf[0], ct[1] - cf[1], ct[2] - cf[2]};
    double e0[3] = {d[0], d[1], d[2]};
    apply(e0);
    const Vec3 s0 = {e0[0] - d[0], e0[1] - d[1], e0[2] - d[2]};
    closest_through(from, to, s0, best);
    images(from, to, d, w.radius[from] + w.radius[to] + std::sqrt(best.r2) * (1.0 + 1e-9));
    w.close_shifts.assign(w.shifts.begin(), w.shifts.end());
    for (const Vec3& s : w.close_shifts) {
      const double g[3] = {s[0] - s0[0], s[1] - s0[1], s[2] - s0[2]};
      if (sq3(g) > 0.0) closest_through(from, to, s, best);
    }
    // (Past where a length can tell the images of a pair apart across the
    // axes that wrap, as for pieces far apart along one that does not, the
    // image found first may tie with the pair's nearest: the nearest, as
    // every other link is taken.)
    if (kind_ == Kind::Orthorhombic && best.from != kNone) {
      const Vec3 &a = w.walked[best.from], &b = w.walked[best.to];
      double e[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
      apply(e);
      for (std::size_t c = 0; c < 3; ++c)
        if (lengths_[c] > 0.0 && std::fabs(e[c] - best.e[c]) > 0.25 * lengths_[c]) {
          best.e = {e[0], e[1], e[2]};
          break;
        }
    }
    if (swap) {
      std::swap(best.from, best.to);
      for (double& v : best.e) v = -v;
    }
    return best;
  };
  // Kruskal's rule over the pairs of pieces, each pair keyed by a bound
  // below its closest approach (the centres' nearest-image distance less
  // both radii) until its closest approach is needed: a pair whose
  // closest approach comes first is the next link of the shortest tree.
  // The pairs are taken in as their bounds come below a reach doubled
  // each time none is left below it: the few widest pieces' pairs with all
  // at once, the rest's on a grid over their centres.
  const auto later = [](const WholePending& a, const WholePending& b) { return a.key > b.key; };
  w.pending.clear();
  w.close.clear();
  Forest joined(w.piece_parent, w.piece_rank, k);
  w.piece_links.clear();
  // A bound below the closest approach of pieces i and j whose centres lie
  // sqrt(d2) apart at their nearest image: their boxes' gap through each
  // lattice vector that could bring their spheres no farther apart than
  // that gap, or the spheres' gap.
  const auto bound2 = [&](uint32_t i, uint32_t j, double d2) {
    const double lb = std::max(std::sqrt(d2) - w.radius[i] - w.radius[j], 0.0);
    if (w.seek_start[i + 1] - w.seek_start[i] + w.seek_start[j + 1] - w.seek_start[j] < kBoxedPieces) return lb * lb;
    const double d[3] = {w.centre[j][0] - w.centre[i][0], w.centre[j][1] - w.centre[i][1],
                         w.centre[j][2] - w.centre[i][2]};
    double e0[3] = {d[0], d[1], d[2]};
    apply(e0);
    double least = box_gap(i, j, {e0[0] - d[0], e0[1] - d[1], e0[2] - d[2]});
    images(i, j, d, w.radius[i] + w.radius[j] + std::sqrt(least) * (1.0 + 1e-9));
    for (const Vec3& s : w.shifts) least = std::min(least, box_gap(i, j, s));
    return std::max(least, lb * lb);
  };
  // The widest pieces: above the radius of all but a hundredth of them.
  w.later.resize(k);
  for (uint32_t i = 0; i < k; ++i) w.later[i] = bits_of(w.radius[i]) ;
  const std::size_t most_small = k - k / 100 - 1;
  std::nth_element(w.later.begin(), w.later.begin() + static_cast<std::ptrdiff_t>(most_small), w.later.end());
  uint64_t small_bits = w.later[most_small];
  double small_radius = 0.0;
  std::memcpy(&small_radius, &small_bits, sizeof small_radius);
  w.from.assign(k, 0);  // (wide)
  for (uint32_t i = 0; i < k; ++i) {
    if (!(w.radius[i] > small_radius)) continue;
    w.from[i] = 1;
    for (uint32_t j = 0; j < k; ++j) {
      if (j == i || (w.from[j] && j < i)) continue;
      double d[3] = {w.centre[j][0] - w.centre[i][0], w.centre[j][1] - w.centre[i][1], w.centre[j][2] - w.centre[i][2]};
      w.pending.push_back({bound2(i, j, apply(d)), i, j, kNone});
    }
  }
  // The other pieces' centres on grids.
  std::size_t small = 0;
  for (uint32_t i = 0; i < k; ++i) small += !w.from[i];
  w.centre_ids.clear();
  w.centre_pts.clear();
  for (uint32_t i = 0; i < k; ++i)
    if (!w.from[i]) w.centre_ids.push_back(i), w.centre_pts.push_back(w.centre[i]);
  std::array<double, 3> ch{};
  if (small > 1) grid_axes(w.centre_pts, small, w.centre_frac, w.centre_wrapped, ch);
  // (Where the cell wraps along every axis, no nearest image is longer than
  // the longest half diagonal of the cell its basis spans (each fraction
  // within a half of its vector): a grid that wide finds every pair there
  // is. Its height across an axis may be far less, as across the short
  // side of a long cell.)
  double widest = std::numeric_limits<double>::infinity();
  if (wraps[0] && wraps[1] && wraps[2]) {
    widest = 0.0;
    for (const double sb : {-1.0, 1.0})
      for (const double sc : {-1.0, 1.0}) {
        double d[3];
        for (std::size_t a = 0; a < 3; ++a) d[a] = 0.5 * (round_[a] + sb * round_[3 + a] + sc * round_[6 + a]);
        widest = std::max(widest, std::sqrt(sq3(d)) * (1.0 + 1e-12));
      }
  }
  double below = 0.0, reach = apart > 0.0 ? 2.0 * apart : average_cut(space, m);
  // (Where a round takes in no pair and joins nothing, the pieces left lie
  // farther apart than it reached, as atoms far out along an axis that
  // does not wrap may: the reach grows the faster the more rounds in a row
  // do so, up to kFarthestGrowth times a round.)
  double growth = 2.0;
  std::make_heap(w.pending.begin(), w.pending.end(), later);
  while (pieces > 1) {
    const std::size_t before = pieces;
    std::size_t taken = 0;
    // Pairs of the others whose bound lies in [below, reach), of pieces
    // not joined yet: the centres listed by the pieces joined so far, so
    // that the grid passes over each run of those already joined at once.
    if (small > 1 && below < std::numeric_limits<double>::infinity()) {
      const double width = reach + 2.0 * small_radius;
      w.centre_joined.resize(small);
      w.keys.clear();
      for (uint32_t c = 0; c < small; ++c) {
        w.centre_joined[c] = joined.find(w.centre_ids[c]);
        w.keys.push_back(uint64_t{w.centre_joined[c]} << 32 | c);
      }
      sort_by_upper(w.keys, w.keys_tmp, w.radix);
      w.centre_listing.resize(small);
      for (uint32_t c = 0; c < small; ++c) w.centre_listing[c] = static_cast<uint32_t>(w.keys[c]);
      PairGrid grid(*this, w, w.centre_frac, w.centre_wrapped, small, wraps, height, std::min(width, widest), nullptr,
                    w.centre_listing.data());
      PairGrid::Links found{w.links, w.link_keys, w.link_shift};
      grid.pairs(found, std::min(width, widest), w.centre_joined.data());
      const Vec3* shifts = grid.shifts();
      for (std::size_t l = 0; l < found.n; ++l) {
        const uint32_t i = w.centre_ids[w.links[l][0]], j = w.centre_ids[w.links[l][1]];
        double d[3];
        for (std::size_t a = 0; a < 3; ++a) d[a] = w.centre_wrapped[w.links[l][1]][a] - w.centre_wrapped[w.links[l][0]][a];
        double r2 = 0.0;
        if (w.link_shift[l] != kNoShift) {
          for (std::size_t a = 0; a < 3; ++a) d[a] += shifts[w.link_shift[l]][a];
          r2 = sq3(d);
        } else {
          r2 = apply(d);
        }
        // (A pair whose centres lie within half the last reach has its
        // bound below it, taken in before.)
        if (r2 < 0.25 * below * below) continue;
        const double b2 = bound2(i, j, r2);
        if (b2 >= below * below && (b2 < reach * reach || width >= widest)) {
          w.pending.push_back({b2, i, j, kNone});
          std::push_heap(w.pending.begin(), w.pending.end(), later);
          ++taken;
        }
      }
      // (A grid that wide found every pair there is.)
      below = width >= widest ? std::numeric_limits<double>::infinity() : reach;
    } else {
      below = std::numeric_limits<double>::infinity();
    }
    while (pieces > 1 && !w.pending.empty() && w.pending.front().key < below * below) {
      std::pop_heap(w.pending.begin(), w.pending.end(), later);
      const WholePending top = w.pending.back();
      w.pending.pop_back();
      if (joined.find(top.i) == joined.find(top.j)) continue;
      if (top.found == kNone) {
        w.close.push_back(closest(top.i, top.j));
        w.pending.push_back({w.close.back().r2, top.i, top.j, static_cast<uint32_t>(w.close.size() - 1)});
        std::push_heap(w.pending.begin(), w.pending.end(), later);
        continue;
      }
      const WholeLink& c = w.close[top.found];
      joined.join(top.i, top.j);
      forest.join(c.from, c.to);
      w.tree.push_back({c.from, c.to});
      w.tree_e.push_back(c.e);
      w.piece_links.push_back({top.i, top.j, top.found});
      --pieces;
    }
    reach *= growth;
    growth = taken == 0 && pieces == before ? std::min(growth * growth, kFarthestGrowth) : 2.0;
  }
  // Each piece moved from where it was walked so that every link between
  // pieces lies as found: breadth first over those links from the piece of
  // entry 0, which stays.
  w.piece_move.assign(k, {0.0, 0.0, 0.0});
  w.adj_start.assign(k + 1, 0);
  for (const auto& l : w.piece_links) ++w.adj_start[l[0] + 1], ++w.adj_start[l[1] + 1];
  for (uint32_t i = 0; i < k; ++i) w.adj_start[i + 1] += w.adj_start[i];
  w.adj_fill.assign(w.adj_start.begin(), w.adj_start.end() - 1);
  w.adj.resize(2 * w.piece_links.size());
  for (uint32_t l = 0; l < w.piece_links.size(); ++l) {
    w.adj[w.adj_fill[w.piece_links[l][0]]++] = l;
    w.adj[w.adj_fill[w.piece_links[l][1]]++] = l;
  }
  w.mark.assign(k, 0);
  w.queue.resize(k);
  std::size_t head = 0, tail = 0;
  const uint32_t first = w.piece[w.rep[0]];
  w.mark[first] = 1;
  w.queue[tail++] = first;
  for (; head < tail; ++head) {
    const uint32_t i = w.queue[head];
    for (uint32_t a = w.adj_start[i]; a < w.adj_start[i + 1]; ++a) {
      const auto& l = w.piece_links[w.adj[a]];
      const uint32_t j = l[0] == i ? l[1] : l[0];
      if (w.mark[j]) continue;
      w.mark[j] = 1;
      w.queue[tail++] = j;
      // (The link from its entry in i to its entry in j, as found.)
      const WholeLink& c = w.close[l[2]];
      const bool forward = w.piece[w.rep[c.from]] == i;
      const uint32_t in_i = forward ? c.from : c.to, in_j = forward ? c.to : c.from;
      for (std::size_t d = 0; d < 3; ++d) {
        const double e = forward ? c.e[d] : -c.e[d];
        w.piece_move[j][d] = (w.walked[in_i][d] + w.piece_move[i][d] + e) - w.walked[in_j][d];
      }
    }
  }
  for (uint32_t p = 0; p < np; ++p) {
    const auto& move = w.piece_move[w.piece[w.rep[p]]];
    for (std::size_t d = 0; d < 3; ++d) w.walked[p][d] += move[d];
  }
}

void FrameImage::walk_tree(WholeScratch& w, std::size_t np) const {
  // Each entry's links in one list (adj, two numbers a link: the other
  // end, and which link above the bit that says it is walked backwards).
  w.adj_start.assign(np + 1, 0);
  for (const auto& l : w.tree) {
    ++w.adj_start[l[0] + 1];
    ++w.adj_start[l[1] + 1];
  }
  for (std::size_t k = 0; k < np; ++k) w.adj_start[k + 1] += w.adj_start[k];
  w.adj_fill.assign(w.adj_start.begin(), w.adj_start.end() - 1);
  w.adj.resize(4 * w.tree.size());
  for (uint32_t k = 0; k < w.tree.size(); ++k) {
    const auto& l = w.tree[k];
    const uint32_t a = w.adj_fill[l[0]]++, b = w.adj_fill[l[1]]++;
    w.adj[2 * a] = l[1], w.adj[2 * a + 1] = k << 1;
    w.adj[2 * b] = l[0], w.adj[2 * b + 1] = k << 1 | 1u;
  }
  // Breadth first from entry 0 (where it lies), each entry at its link's
  // vector from the one that reaches it; an entry the tree does not reach
  // stays where it lies.
  w.walked.resize(np);
  w.mark.assign(np, 0);
  w.queue.resize(np);
  std::size_t head = 0, tail = 0;
  for (uint32_t s = 0; s < np; ++s) {
    if (w.mark[s]) continue;
    w.mark[s] = 1;
    w.walked[s] = w.pts[s];
    w.queue[tail++] = s;
    for (; head < tail; ++head) {
      const uint32_t p = w.queue[head];
      const Vec3 at = w.walked[p];
      for (uint32_t i = w.adj_start[p]; i < w.adj_start[p + 1]; ++i) {
        const uint32_t q = w.adj[2 * i], k = w.adj[2 * i + 1] >> 1;
        const bool back = w.adj[2 * i + 1] & 1u;
        if (w.mark[q]) continue;
        w.mark[q] = 1;
        const Vec3& e = w.tree_e[k];
        for (std::size_t a = 0; a < 3; ++a) w.walked[q][a] = back ? at[a] - e[a] : at[a] + e[a];
        w.queue[tail++] = q;
      }
    }
  }
}

template <class Settle>
bool FrameImage::grow_tree(WholeScratch& w, std::span<const uint32_t> entries, double reach, std::size_t wanted,
                           Settle&& settle) const {
  // Each atom left its nearest atom taken, the squared length and image of
  // that link (w.key, w.key_from, w.key_e); each next atom the one nearest
  // to an atom taken (Prim's rule; of links of one length the first found).
  w.left.assign(entries.begin() + 1, entries.end());
  for (const uint32_t k : w.left) w.key[k] = std::numeric_limits<double>::infinity();
  const Vec3 origin = w.pos[entries[0]];
  double radius = 0.0;  // the farthest atom taken from the first
  std::size_t left = w.left.size();
  for (uint32_t i = entries[0]; left > 0;) {
    std::size_t best = left;
    double least = std::numeric_limits<double>::infinity();
    for (std::size_t s = 0; s < left; ++s) {
      const uint32_t j = w.left[s];
      double e[3];
      for (std::size_t a = 0; a < 3; ++a) e[a] = w.at[j][a] - w.at[i][a];
      const double r2 = nearest_within2(e, w.key[j]);
      if (r2 < w.key[j]) {
        w.key[j] = r2;
        w.key_from[j] = i;
        w.key_e[j] = {e[0], e[1], e[2]};
      }
      if (w.key[j] < least) {
        least = w.key[j];
        best = s;
      }
    }
    if (best == left) return wanted == 0;
    // Shown shorter than any link to an atom left out: those lie farther
    // than `reach` from the first, and every atom taken lies within
    // `radius` of it.
    if (reach < std::numeric_limits<double>::infinity() && !(std::sqrt(least) < (reach - radius) * (1.0 - 1e-9)))
      return false;
    const uint32_t j = w.left[best];
    const auto& q = w.pos[w.key_from[j]];
    w.pos[j] = {q[0] + w.key_e[j][0], q[1] + w.key_e[j][1], q[2] + w.key_e[j][2]};
    settle(j);
    const double d[3] = {w.pos[j][0] - origin[0], w.pos[j][1] - origin[1], w.pos[j][2] - origin[2]};
    radius = std::max(radius, std::sqrt(sq3(d)));
    if (wanted > 0 && w.mark[j] && --wanted == 0) return true;
    w.left[best] = w.left[--left];
    i = j;
  }
  return wanted == 0;
}

bool FrameImage::vectors_of_tree(std::size_t n, WholeScratch& w, std::span<const std::array<uint32_t, 2>> pairs,
                                 Vec3* out) const {
  if (w.pos.size() < n) {
    w.pos.resize(n);
    w.key.resize(n);
    w.key_from.resize(n);
    w.key_e.resize(n);
  }
  const uint32_t a = pairs[0][0];
  // The atoms wanted: every pair's but the first pair's first; each pair
  // of two atoms present.
  w.mark.assign(n, 0);
  std::size_t wanted = 0;
  double far2 = 0.0;
  for (const auto& pr : pairs) {
    if (pr[0] == pr[1]) return false;
    for (const uint32_t k : pr) {
      if (!std::isfinite(sq3(w.at[k].data()))) return false;
      if (k == a || w.mark[k]) continue;
      w.mark[k] = 1;
      ++wanted;
      double e[3];
      for (std::size_t c = 0; c < 3; ++c) e[c] = w.at[k][c] - w.at[a][c];
      far2 = std::max(far2, apply(e));
    }
  }
  // The tree grown from the first atom over the atoms within a reach of
  // it, three times the farthest wanted at first, twice as far each time a
  // step is not shown shorter than every link out of that reach.
  double reach = 3.0 * std::sqrt(far2);
  if (!(reach > 0.0)) reach = std::numeric_limits<double>::min();
  for (int attempt = 0; attempt < 4; ++attempt, reach *= 2.0) {
    w.present.clear();
    w.present.push_back(a);
    const double reach2 = reach * reach;
    for (uint32_t k = 0; k < n && w.present.size() <= kMostGrown; ++k) {
      if (k == a) continue;
      double e[3];
      for (std::size_t c = 0; c < 3; ++c) e[c] = w.at[k][c] - w.at[a][c];
      if (nearest_within2(e, reach2) <= reach2) w.present.push_back(k);
    }
    if (w.present.size() > kMostGrown) return false;
    w.pos[a] = {0.0, 0.0, 0.0};
    if (!grow_tree(w, w.present, reach, wanted, [](uint32_t) {})) continue;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const Vec3 &x = w.pos[pairs[i][0]], &y = w.pos[pairs[i][1]];
      out[i] = {y[0] - x[0], y[1] - x[1], y[2] - x[2]};
    }
    return true;
  }
  return false;
}

void FrameImage::join_by_shape(std::size_t n, WholeScratch& w, WholeKeep* keep) const {
  if (w.pos.size() < n) {
    w.pos.resize(n);
    w.key.resize(n);
    w.key_from.resize(n);
    w.key_e.resize(n);
  }
  w.present.clear();
  for (std::size_t k = 0; k < n; ++k) {
    w.pos[k] = w.at[k];
    if (std::isfinite(sq3(w.at[k].data()))) w.present.push_back(static_cast<uint32_t>(k));
  }
  const std::size_t np = w.present.size();
  if (np < 2) return;
  // Atom j placed (w.pos[j], an image of it from an atom placed): at its
  // nearest image from the first atom, that image to the bit, where
  // whole_group took it.
  const auto settle = [&](uint32_t j) {
    if (j >= w.imaged) return;
    const double e[3] = {w.pos[j][0] - w.at[j][0], w.pos[j][1] - w.at[j][1], w.pos[j][2] - w.at[j][2]};
    if (sq3(e) < half_lattice2_) w.pos[j] = w.at[j];
  };
  // A small group: its shortest tree over all its links, grown atom by atom.
  if (np <= kAllPairs) {
    grow_tree(w, w.present, std::numeric_limits<double>::infinity(), 0, settle);
    return;
  }
  // A larger one: its shortest tree over the atoms present (entries),
  // walked from the first entry.
  w.pts.resize(np);
  for (std::size_t p = 0; p < np; ++p) w.pts[p] = w.at[w.present[p]];
  std::array<double, 3> height{};
  const auto wraps = grid_axes(w.pts, np, w.frac, w.wrapped, height);
  const bool kept = keep && keep->cut > 0.0 && keep->n == n && keep->scale == scale_;
  double cut = kept ? keep->cut : 0.0, apart = kept ? keep->apart : 0.0;
  const bool placed = shortest_tree(w, np, wraps, height, cut, apart);
  if (keep) {
    keep->n = n;
    keep->scale = scale_;
    keep->cut = cut;
    keep->apart = apart;
  }
  if (!placed) walk_tree(w, np);
  for (uint32_t p = 1; p < np; ++p) {
    w.pos[w.present[p]] = w.walked[p];
    settle(w.present[p]);
  }
}

}  // namespace zodi_core::neighbors
