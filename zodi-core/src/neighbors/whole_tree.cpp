// Groups made whole by their own shape: the shortest tree over the
// nearest-image distances among a group's atoms, as far as links within a
// contact reach, each atom placed from its neighbour in the tree at the
// nearest image of the link between them; pieces with no contact placed by
// the shortest tree over their centres.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include <immintrin.h>
#include <new>
#include <sys/mman.h>

#include "zodi-core/src/neighbors/periodic_cell.hpp"
#include "zodi-core/src/pbc_utils.hpp"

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
  return of(at, pos, present, placed, left, key_from, key, key_e, pts, frac, wrapped, keys, keys_tmp, later, counts,
            near2, steps, boxes, cell_box, crowd_box, crowd_ids, bin, bucket_start, order, cell_piece, grid_place,
            crowd, crowd_keys, crowd_rep, crowd_start, crowd_member, crowd_of, crowd_radius, joined, gx, gy, gz, fx, fy,
            fz, links, tree, link_shift, tree_shift, adj_code, parent, size, root_piece, adj_start, adj, adj_fill, piece,
            walk, walked, centre, move, centre_points, piece_size, piece_order, piece_rank, piece_walk, ends, radius,
            centre_links, centre_tree, centre_keys, mark, from, isolated, wide, heap);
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
// Calls pair_vectors lets pass after a part it grew took most of a group.
constexpr std::size_t kSkipGrowing = 15;

inline double sq3(const double* v) { return v[0] * v[0] + v[1] * v[1] + v[2] * v[2]; }

// The bucket of a grid cell in a hash table of `mask` + 1 buckets.
inline uint32_t bucket_of(int64_t x, int64_t y, int64_t z, uint64_t mask) {
  const uint64_t h = static_cast<uint64_t>(x) * 73856093u ^ static_cast<uint64_t>(y) * 19349663u ^
                     static_cast<uint64_t>(z) * 83492791u;
  return static_cast<uint32_t>(h & mask);
}

// Ten bits spread three apart (bit k to bit 3k), for every ten-bit value.
struct Spread3 {
  uint32_t of[1024];
  constexpr Spread3() : of{} {
    for (uint32_t v = 0; v < 1024; ++v) {
      uint32_t s = 0;
      for (uint32_t k = 0; k < 10; ++k) s |= ((v >> k) & 1u) << (3 * k);
      of[v] = s;
    }
  }
};
constexpr Spread3 kSpread3;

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
};

// The lattice vector between two cells of a grid as the grid shifts them:
// kx, ky, kz (each -1, 0 or 1) of its three axes, as one number; kNoShift
// for a link taken at its nearest image instead.
constexpr int shift_code(int kx, int ky, int kz) { return (kx + 1) * 9 + (ky + 1) * 3 + (kz + 1); }
constexpr uint8_t kNoShift = 255;
// No tree of boxes.
constexpr uint32_t kNoBox = UINT32_MAX;
// A cell of more points than this is searched through a tree of boxes.
constexpr uint32_t kCrowdedCell = 32;
// A crowded cell looked in this often without its tree is given one.
constexpr uint32_t kLooksBeforeTree = 32;
// No end (a piece that is not wide).
constexpr uint32_t kNoEnd = UINT32_MAX;

// Where each of n entries' neighbours along the links start in one list of
// them all (start[k] to start[k + 1]).
void neighbour_starts(const RoomList<std::array<uint32_t, 2>>& links, std::size_t n, RoomList<uint32_t>& start) {
  start.assign(n + 1, 0);
  for (const auto& l : links) {
    ++start[l[0] + 1];
    ++start[l[1] + 1];
  }
  for (std::size_t k = 0; k < n; ++k) start[k + 1] += start[k];
}

// Trees of boxes over crowded points, in double precision (a crowd's
// points lie closer together than a single-precision box could tell
// apart): each node splits its points in two halves along the widest side
// of their box, down to leaves of a few. A search for the nearest point
// visits the boxes that come nearer than the nearest so far, in time that
// grows with the logarithm of their number, however the points crowd.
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

// The nearest of a tree's points to q but `self`, where nearer than
// best2 (squared): best2 and `which` become its. The search ends once
// best2 is within stop2.
void nearest_in_boxes(const WholeBox* nodes, uint32_t root, const Vec3* at, const uint32_t* ids, const double* q,
                      uint32_t self, double& best2, uint32_t& which, double stop2) {
  uint32_t stack[128];
  std::size_t top = 0;
  stack[top++] = root;
  while (top > 0 && best2 > stop2) {
    const WholeBox& n = nodes[stack[--top]];
    if (!(box_gap2(n, q) < best2)) continue;
    if (n.left == 0) {
      for (uint32_t t = n.begin; t < n.end && best2 > stop2; ++t) {
        const uint32_t p = ids[t];
        if (p == self) continue;
        const double d[3] = {at[p][0] - q[0], at[p][1] - q[1], at[p][2] - q[2]};
        const double r2 = sq3(d);
        if (r2 < best2) best2 = r2, which = p;
      }
      continue;
    }
    // The nearer child on top.
    const double g0 = box_gap2(nodes[n.left], q), g1 = box_gap2(nodes[n.left + 1], q);
    stack[top++] = g0 <= g1 ? n.left + 1 : n.left;
    stack[top++] = g0 <= g1 ? n.left : n.left + 1;
  }
}

}  // namespace

// A grid of cells over points, cells at least `width` high across each axis
// that wraps (a whole number of them around it) and `width` long along any
// other: the points by cell, and every pair of points within `width` of
// each other at their nearest image, found among the cells around each.
class FrameImage::PairGrid {
 public:
  // Over the np points whose coordinates along the grid's axes are frac
  // (fractions of the cell in [0, 1) where the axis wraps, lengths where
  // not) and whose positions wrapped into the cell are wrapped, but those
  // marked in left_out (where given). Its cells are a hundredth wider than
  // `width`: pairs up to that far are found.
  PairGrid(const FrameImage& image, WholeScratch& w, const RoomList<Vec3>& frac, const RoomList<Vec3>& wrapped,
           std::size_t np, const std::array<bool, 3>& wraps, const std::array<double, 3>& height, double width,
           const uint8_t* left_out = nullptr)
      : image_(image), w_(w), wrapped_(wrapped), np_(np), width_(width), cell_width_(width), widest_(1.01 * width) {
    constexpr int64_t kMostBins = int64_t{1} << 20;
    const double cell_width = widest_;
    double cells = 1.0;
    bool all_wrap = true;
    for (std::size_t a = 0; a < 3; ++a) {
      bins_[a] = 0;
      if (wraps[a]) {
        const double m = std::floor(height[a] / cell_width);
        bins_[a] = m < 1.0 ? 1 : (m > static_cast<double>(kMostBins) ? kMostBins : static_cast<int64_t>(m));
        cells *= static_cast<double>(bins_[a]);
      } else {
        all_wrap = false;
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
    // Cells next to each other by a lattice vector at most, and no cell its
    // own neighbour: a pair within the width lies at its nearest image as
    // the cells' shift gives it (the width is then under half the shortest
    // lattice vector: every height is three widths or more).
    shifted_ = dense_ && bins_[0] >= 3 && bins_[1] >= 3 && bins_[2] >= 3;
    if (shifted_) {
      // Positions and shifts are at most `most_` long (the screen's room).
      for (std::size_t a = 0; a < 3; ++a)
        most_ += std::sqrt(image.round_[3 * a] * image.round_[3 * a] + image.round_[3 * a + 1] * image.round_[3 * a + 1] +
                           image.round_[3 * a + 2] * image.round_[3 * a + 2]);
      image.grid_shifts(shifts_);
    }
    if (dense_) {
      table_ = static_cast<std::size_t>(cells);
    } else {
      table_ = 16;
      while (table_ < 2 * np) table_ *= 2;
      mask_ = table_ - 1;
    }
    w.bin.resize(np);
    w.bucket_start.assign(table_ + 1, 0);
    for (std::size_t p = 0; p < np; ++p) {
      if (left_out && left_out[p]) continue;
      auto& b = w.bin[p];
      for (std::size_t a = 0; a < 3; ++a) {
        const double f = frac[p][a];
        if (bins_[a] > 0) {
          const double i = std::floor(f * static_cast<double>(bins_[a]));
          b[a] = static_cast<int32_t>(std::clamp(i, 0.0, static_cast<double>(bins_[a] - 1)));
        } else {
          b[a] = static_cast<int32_t>(std::clamp(std::floor(f / cell_width), -1e9, 1e9));
        }
      }
      ++w.bucket_start[bucket(b[0], b[1], b[2]) + 1];
    }
    for (std::size_t b = 0; b < table_; ++b) w.bucket_start[b + 1] += w.bucket_start[b];
    w.order.resize(w.bucket_start[table_]);
    for (std::size_t p = 0; p < np; ++p) {
      if (left_out && left_out[p]) continue;
      // Each bucket's start steps on as it fills: after, it is the next one's.
      const auto& b = w.bin[p];
      w.order[w.bucket_start[bucket(b[0], b[1], b[2])]++] = static_cast<uint32_t>(p);
    }
    for (std::size_t b = table_; b > 0; --b) w.bucket_start[b] = w.bucket_start[b - 1];
    w.bucket_start[0] = 0;
    fill_columns();
  }

  // Points at one place: in each bucket of more than a few (a crowd: atoms
  // written at one point, within a hair of it, or packed far closer than
  // the atoms around), those whose wrapped positions lie in one small box
  // become one, the first listed; the others leave the grid. The boxes are
  // 1/1024 of the grid's width across, twice as wide while a bucket holds
  // more than kMostInCrowd of them, up to a quarter of the width: two atoms
  // of a box lie well within the cut of each other (the tree over every
  // link within it joins them, and where each goes is its nearest image
  // from the other whichever links join them), never two that are near
  // only through the cell, and the link between two joined is its own
  // nearest image, as their wrapped positions give it. However dense a
  // crowd, a bucket then gives a bounded number of links. The crowds into
  // w.crowd_rep, crowd_start, crowd_member, crowd_radius (the box's
  // diagonal, 0 where all lie at one point), crowd_of and w.joined (left
  // empty where there is none); the contacts of the atoms that left are
  // found from their representatives (crowd_links).
  void merge_crowds() {
    constexpr uint32_t kCrowd = 16, kMostInCrowd = 64;
    constexpr int kCoarsest = 8;  // (boxes a quarter of the width)
    w_.crowd_rep.clear();
    w_.crowd_start.assign(1, 0);
    w_.crowd_member.clear();
    w_.crowd_radius.clear();
    w_.crowd_of.clear();
    w_.joined.clear();
    bool any = false;
    for (std::size_t b = 0; b < table_ && !any; ++b) any = w_.bucket_start[b + 1] - w_.bucket_start[b] > kCrowd;
    if (!any) return;
    const double box = cell_width_ / 1024.0;
    constexpr double kMostBox = 0x1p60;
    uint32_t out = 0;
    for (std::size_t b = 0; b < table_; ++b) {
      const uint32_t first = w_.bucket_start[b], last = w_.bucket_start[b + 1];
      w_.bucket_start[b] = out;
      if (last - first <= kCrowd) {
        for (uint32_t t = first; t < last; ++t) w_.order[out++] = w_.order[t];
        continue;
      }
      auto& c = w_.crowd;
      c.resize(last - first);
      for (uint32_t t = first; t < last; ++t) {
        const uint32_t p = w_.order[t];
        auto& e = c[t - first];
        for (std::size_t a = 0; a < 3; ++a)
          e[a] = static_cast<int64_t>(std::clamp(std::floor(wrapped_[p][a] / box), -kMostBox, kMostBox));
        e[3] = p;
      }
      // Each point's box at the level as one key (21 bits an axis from the
      // bucket's least, or a hash where the boxes spread wider: a hashed
      // grid's bucket), sorted with the points' places in the bucket (so in
      // the order listed): those of one box in a run.
      int64_t least[3] = {INT64_MAX, INT64_MAX, INT64_MAX}, most[3] = {INT64_MIN, INT64_MIN, INT64_MIN};
      for (const auto& e : c)
        for (std::size_t a = 0; a < 3; ++a) least[a] = std::min(least[a], e[a]), most[a] = std::max(most[a], e[a]);
      auto& keyed = w_.crowd_keys;
      keyed.resize(c.size());
      int level = 0;
      bool packed = true;
      const auto same = [&](std::size_t k, std::size_t u) {
        if (keyed[k][0] != keyed[u][0]) return false;
        if (packed) return true;
        const auto &x = c[keyed[k][1]], &y = c[keyed[u][1]];
        return (x[0] >> level) == (y[0] >> level) && (x[1] >> level) == (y[1] >> level) &&
               (x[2] >> level) == (y[2] >> level);
      };
      for (;; ++level) {
        packed = true;
        for (std::size_t a = 0; a < 3; ++a) packed = packed && (most[a] >> level) - (least[a] >> level) < (1 << 21);
        for (std::size_t k = 0; k < c.size(); ++k) {
          uint64_t key = 0;
          for (std::size_t a = 0; a < 3; ++a) {
            const int64_t i = c[k][a] >> level;
            key = packed ? key << 21 | static_cast<uint64_t>(i - (least[a] >> level))
                         : (key ^ static_cast<uint64_t>(i)) * 0x9e3779b97f4a7c15ull;
          }
          keyed[k] = {key, k};
        }
        // (Atoms at one point come in order already.)
        if (!std::is_sorted(keyed.begin(), keyed.end())) std::sort(keyed.begin(), keyed.end());
        uint32_t boxes = 1;
        for (std::size_t k = 1; k < keyed.size(); ++k) boxes += !same(k - 1, k);
        if (boxes <= kMostInCrowd || level == kCoarsest) break;
      }
      // (Every member within the box's diagonal of its representative: the
      // crowd's radius, but where they all lie at its one point.)
      const double diagonal = std::sqrt(3.0) * std::ldexp(box, level) * (1.0 + 1e-9);
      // (A hashed key's runs may hold boxes that share it apart: each box
      // its own run, in turn.)
      const auto point = [&](std::size_t k) { return static_cast<uint32_t>(c[keyed[k][1]][3]); };
      for (std::size_t k = 0; k < c.size();) {
        const uint32_t rep = point(k);
        w_.order[out++] = rep;
        std::size_t u = k + 1;
        bool one_point = true;
        for (; u < c.size() && same(k, u); ++u) one_point = one_point && wrapped_[point(u)] == wrapped_[rep];
        if (u > k + 1) {
          const std::size_t first_member = w_.crowd_member.size();
          w_.crowd_member.resize(first_member + (u - k - 1));
          for (std::size_t j = k + 1; j < u; ++j) w_.crowd_member[first_member + (j - k - 1)] = point(j);
          w_.crowd_rep.push_back(rep);
          w_.crowd_start.push_back(static_cast<uint32_t>(w_.crowd_member.size()));
          w_.crowd_radius.push_back(one_point ? 0.0 : diagonal);
        }
        k = u;
      }
    }
    w_.bucket_start[table_] = out;
    fill_columns();
    if (w_.crowd_rep.empty()) return;
    w_.crowd_of.assign(np_, WholeScratch::kNoCrowd);
    w_.joined.assign(np_, 0);
    w_.boxes.clear();
    w_.crowd_box.assign(w_.crowd_rep.size(), kNoBox);
    w_.crowd_ids.resize(w_.crowd_member.size() + w_.crowd_rep.size());
    for (uint32_t k = 0; k < w_.crowd_rep.size(); ++k) {
      w_.crowd_of[w_.crowd_rep[k]] = k;
      for (uint32_t t = w_.crowd_start[k]; t < w_.crowd_start[k + 1]; ++t) w_.joined[w_.crowd_member[t]] = 1;
    }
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
  // `width` (at most the grid's): each pair once (a hashed grid may find a
  // pair twice). With `from` given, only the pairs of a point p with
  // from[p] set, from its side (both sides where both are set). With
  // `piece` given (each point's piece), cells whose points all lie in one
  // piece are not looked at against cells all of that piece: pairs within
  // a piece may be left out.
  // With `apart` as well, only the pairs of points of different pieces.
  void pairs(const uint8_t* from, Links& out, double width, const uint32_t* piece = nullptr, bool apart = false) {
    set_width(width);
    cell_piece_ = nullptr;
    apart_ = apart ? piece : nullptr;
    if (piece && shifted_ && !from) {
      w_.cell_piece.resize(table_);
      for (std::size_t b = 0; b < table_; ++b) {
        const uint32_t t0 = w_.bucket_start[b], t1 = w_.bucket_start[b + 1];
        uint32_t one = t0 == t1 ? kNoPoint : piece[w_.order[t0]];
        for (uint32_t t = t0 + 1; t < t1 && one != kMixed; ++t)
          if (piece[w_.order[t]] != one) one = kMixed;
        w_.cell_piece[b] = one;
      }
      cell_piece_ = w_.cell_piece.data();
    }
    if (shifted_) shifted_pairs(from, out);
    else imaged_pairs(from, out);
  }

  // Whether a cell holds more than a few dozen points (a crowd).
  bool crowded() const {
    for (std::size_t b = 0; b < table_; ++b)
      if (w_.bucket_start[b + 1] - w_.bucket_start[b] > kCrowdedCell) return true;
    return false;
  }

  // Each point's squared distance to its nearest other point at its
  // nearest image into near2, where that lies within `limit` (at most the
  // grid's width; infinity where no point does): of every point, or (with
  // `want`) of those marked only, the others' left as they are. A cell of
  // more than a few dozen points (a crowd) is searched through a tree of
  // boxes over them, made the first time it is. A point's search ends once
  // another lies within sqrt(stop2) of it (a hair: only whether one does
  // is wanted).
  void nearest_each(double limit, double stop2, RoomList<double>& near2, const uint8_t* want = nullptr) {
    const double limit2 = limit * limit * (1.0 + 1e-12);
    if (!want) near2.assign(np_, limit2);
    else
      for (std::size_t p = 0; p < np_; ++p)
        if (want[p]) near2[p] = limit2;
    w_.boxes.clear();
    w_.cell_box.assign(table_, kNoBox);
    w_.cell_piece.assign(table_, 0);  // (here: how often each crowded cell was looked in without a tree)
    const Vec3* at = wrapped_.data();
    const uint32_t* order = w_.order.data();
    const uint32_t* start = w_.bucket_start.data();
    const double *gx = w_.gx.data(), *gy = w_.gy.data(), *gz = w_.gz.data();
    double* best = near2.data();
    // (A cell's tree, where it is crowded: made on first asking, its points
    // reordered by it and their columns filled again.)
    const auto box_of = [&](uint32_t u) {
      if (w_.cell_box[u] == kNoBox) {
        w_.cell_box[u] = build_boxes(at, w_.order.data(), start[u], start[u + 1], w_.boxes);
        fill_columns(start[u], start[u + 1]);
      }
      return w_.cell_box[u];
    };
    // In a crowded cell, points that share a box a hair across (over the
    // square root of three) with another lie within a hair of it: 0 for
    // them, and no search. (Each point's box as three numbers, and as one
    // key hashed from them above the point's place in the cell: sorted by
    // it, a run of one key holds one box, but where two boxes share a key.)
    if (stop2 > 0.0) {
      const double box = std::sqrt(stop2 / 3.0);
      constexpr double kMostBox = 0x1p60;
      for (uint32_t u = 0; u < table_; ++u) {
        const uint32_t u0 = start[u], u1 = start[u + 1];
        if (u1 - u0 <= kCrowdedCell) continue;
        // (All at one point, as atoms written at one point are: no boxes.)
        bool one_point = true;
        for (uint32_t t = u0 + 1; t < u1 && one_point; ++t) one_point = at[order[t]] == at[order[u0]];
        if (one_point) {
          for (uint32_t t = u0; t < u1; ++t) best[order[t]] = 0.0;
          continue;
        }
        auto& c = w_.crowd;
        c.resize(u1 - u0);
        w_.keys.resize(u1 - u0);
        for (uint32_t t = u0; t < u1; ++t) {
          const Vec3& x = at[order[t]];
          uint64_t h = 0;
          for (std::size_t a = 0; a < 3; ++a) {
            c[t - u0][a] = static_cast<int64_t>(std::clamp(std::floor(x[a] / box), -kMostBox, kMostBox));
            h = (h ^ static_cast<uint64_t>(c[t - u0][a])) * 0x9e3779b97f4a7c15ull;
          }
          c[t - u0][3] = t;
          w_.keys[t - u0] = (h & 0xffffffff00000000u) | (t - u0);
        }
        // (All in one box: no sort.)
        bool one_box = true;
        for (std::size_t k = 1; k < c.size() && one_box; ++k)
          one_box = c[k][0] == c[0][0] && c[k][1] == c[0][1] && c[k][2] == c[0][2];
        if (one_box) {
          for (uint32_t t = u0; t < u1; ++t) best[order[t]] = 0.0;
          continue;
        }
        sort_by_upper(w_.keys, w_.keys_tmp, w_.counts);
        const auto same = [&](std::size_t i, std::size_t j) {
          const auto &x = c[static_cast<uint32_t>(w_.keys[i])], &y = c[static_cast<uint32_t>(w_.keys[j])];
          return x[0] == y[0] && x[1] == y[1] && x[2] == y[2];
        };
        for (std::size_t k = 0; k < w_.keys.size();) {
          std::size_t e = k + 1;
          while (e < w_.keys.size() && w_.keys[e] >> 32 == w_.keys[k] >> 32) ++e;
          bool one = true;
          for (std::size_t i = k + 1; i < e && one; ++i) one = same(k, i);
          if (!one)  // (boxes that share a key: in the order of their numbers)
            std::sort(w_.keys.begin() + static_cast<std::ptrdiff_t>(k), w_.keys.begin() + static_cast<std::ptrdiff_t>(e),
                      [&](uint64_t x, uint64_t y) { return c[static_cast<uint32_t>(x)] < c[static_cast<uint32_t>(y)]; });
          for (std::size_t i = k; i < e;) {
            std::size_t j = i + 1;
            while (j < e && same(i, j)) ++j;
            if (j - i > 1)
              for (std::size_t m = i; m < j; ++m) best[order[u0 + static_cast<uint32_t>(w_.keys[m])]] = 0.0;
            i = j;
          }
          k = e;
        }
      }
    }
    if (shifted_) {
      const int64_t nx = bins_[0], ny = bins_[1], nz = bins_[2];
      // The cells around a cell that hold points: their runs and shifts,
      // and whether each is crowded or the cell itself.
      struct Around {
        uint32_t u0, u1, u;
        const double* s;
        bool crowded, own;
      };
      Around around[27];
      // (The cells that hold points, in turn: each one's first point's bucket.)
      const std::size_t m_all = start[table_];
      for (std::size_t first = 0; first < m_all;) {
        const auto& bin0 = w_.bin[order[first]];
        const int64_t x = bin0[0], y = bin0[1], z = bin0[2];
        const auto b = static_cast<uint32_t>((x * ny + y) * nz + z);
        const uint32_t t0 = start[b], t1 = start[b + 1];
        first = t1;
        {
            if (want) {
              bool any = false;
              for (uint32_t t = t0; t < t1 && !any; ++t) any = want[order[t]];
              if (!any) continue;
            }
            std::size_t m = 0;
            for (int dx = -1; dx <= 1; ++dx)
              for (int dy = -1; dy <= 1; ++dy) {
                int kx = 0, ky = 0;
                const int64_t cx = wrap(x + dx, nx, kx), cy = wrap(y + dy, ny, ky);
                const auto col = static_cast<uint32_t>((cx * ny + cy) * nz);
                for (int dz = -1; dz <= 1; ++dz) {
                  int kz = 0;
                  const auto u = col + static_cast<uint32_t>(wrap(z + dz, nz, kz));
                  const uint32_t u0 = start[u], u1 = start[u + 1];
                  if (u0 == u1) continue;
                  const int code = shift_code(kx, ky, kz);
                  around[m++] = {u0, u1, u, shifts_[code].data(), u1 - u0 > kCrowdedCell,
                                 u == b && code == shift_code(0, 0, 0)};
                }
              }
            // (The cell's own tree, where it is crowded and a point of it
            // is looked for: made first, as it reorders the cell.)
            if (t1 - t0 > kCrowdedCell) {
              uint32_t looked = 0;
              for (uint32_t t = t0; t < t1 && looked <= kLooksBeforeTree; ++t) {
                const uint32_t p = order[t];
                looked += (!want || want[p]) && best[p] > stop2;
              }
              if (looked > kLooksBeforeTree) box_of(b);
            }
            for (uint32_t t = t0; t < t1; ++t) {
              const uint32_t p = order[t];
              if (want && !want[p]) continue;
              double b2 = best[p];
              for (std::size_t k = 0; k < m; ++k) {
                const Around& r = around[k];
                const double px = gx[t] - r.s[0], py = gy[t] - r.s[1], pz = gz[t] - r.s[2];
                if (r.crowded) {
                  if (b2 <= stop2) continue;
                  // (A cell looked in a few times is read through; past that,
                  // it is worth its tree. Its own cell, left without a tree
                  // before the cell's points were looked at, is read
                  // through too.)
                  if (w_.cell_box[r.u] == kNoBox && (r.own || w_.cell_piece[r.u] < kLooksBeforeTree)) {
                    w_.cell_piece[r.u] += !r.own;
                    for (uint32_t v = r.u0; v < r.u1; ++v) {
                      const double dx = gx[v] - px, dy = gy[v] - py, dz = gz[v] - pz;
                      const double r2 = dx * dx + dy * dy + dz * dz;
                      b2 = (r2 < b2 && !(r.own && v == t)) ? r2 : b2;
                    }
                    continue;
                  }
                  const double q[3] = {px, py, pz};
                  uint32_t which = 0;
                  nearest_in_boxes(w_.boxes.data(), box_of(r.u), at, order, q, p, b2, which, stop2);
                  continue;
                }
                for (uint32_t v = r.u0; v < r.u1; ++v) {
                  const double dx = gx[v] - px, dy = gy[v] - py, dz = gz[v] - pz;
                  const double r2 = dx * dx + dy * dy + dz * dz;
                  b2 = (r2 < b2 && !(r.own && v == t)) ? r2 : b2;
                }
              }
              best[p] = b2;
            }
        }
      }
    } else {
      // Each pair's nearest image taken (a crowded cell's tree searched
      // from each of the point's images by the lattice vectors around).
      Vec3 around[27];
      image_.grid_shifts(around);
      const double own = image_.own_reach_;
      const std::size_t m = w_.bucket_start[table_];
      // (Every crowded cell's tree made first: one made reorders its cell.)
      for (uint32_t u = 0; u < table_; ++u)
        if (start[u + 1] - start[u] > kCrowdedCell) box_of(u);
      for (uint32_t t = 0; t < m; ++t) {
        const uint32_t p = order[t];
        if (want && !want[p]) continue;
        const auto& bp = w_.bin[p];
        int64_t c[3][3];
        for (std::size_t a = 0; a < 3; ++a) {
          for (std::size_t o = 0; o < n_offsets_[a]; ++o) {
            int64_t v = bp[a] + offsets_[a][o];
            if (bins_[a] > 0) v = v < 0 ? v + bins_[a] : v >= bins_[a] ? v - bins_[a] : v;
            c[a][o] = v;
          }
        }
        for (std::size_t i = 0; i < n_offsets_[0]; ++i)
          for (std::size_t j = 0; j < n_offsets_[1]; ++j)
            for (std::size_t k = 0; k < n_offsets_[2]; ++k) {
              const uint32_t u = bucket(c[0][i], c[1][j], c[2][k]);
              if (w_.bucket_start[u + 1] - w_.bucket_start[u] > kCrowdedCell) {
                const uint32_t root = w_.cell_box[u];
                for (const Vec3& s : around) {
                  if (best[p] <= stop2) break;
                  const double q[3] = {at[p][0] - s[0], at[p][1] - s[1], at[p][2] - s[2]};
                  uint32_t which = 0;
                  nearest_in_boxes(w_.boxes.data(), root, at, order, q, p, best[p], which, stop2);
                }
                continue;
              }
              for (uint32_t v = w_.bucket_start[u]; v < w_.bucket_start[u + 1]; ++v) {
                if (order[v] == p) continue;
                double d[3] = {gx[v] - at[p][0], gy[v] - at[p][1], gz[v] - at[p][2]};
                const double r2 = std::fabs(d[0]) < own && std::fabs(d[1]) < own && std::fabs(d[2]) < own
                                      ? sq3(d)
                                      : image_.nearest_within2(d, best[p]);
                if (r2 < best[p]) best[p] = r2;
              }
            }
      }
    }
    for (double& r2 : near2)
      if (!(r2 < limit2)) r2 = std::numeric_limits<double>::infinity();
  }

  // Into `out`, the pairs of point p with every other point within `width`
  // (at most twice the grid's), from p's side. Each point's place in the
  // grid (places()) taken.
  void links_of(uint32_t p, Links& out, double width) {
    apart_ = nullptr;
    // (Past the cells' width, the cells two away along each axis too: up to
    // twice it.)
    const int reach = width <= widest_ ? 1 : 2;
    set_width(width, reach);
    const uint32_t t = w_.grid_place[p];
    if (shifted_) {
      const auto& b = w_.bin[p];
      point_runs(t, runs_around(b[0], b[1], b[2], reach), out);
    } else {
      imaged_point(t, true, out, reach);
    }
  }

  // Each point's place in the grid's order (w.grid_place).
  void places() {
    w_.grid_place.resize(np_);
    const std::size_t m = w_.bucket_start[table_];
    for (uint32_t t = 0; t < m; ++t) w_.grid_place[w_.order[t]] = t;
  }

  // Into `out`, the links within `width` that the crowds joined by
  // merge_crowds (or of an earlier grid over the same points, which left
  // their members out) hold through atoms that left the grid: from each
  // representative, the points around it within `width` and the radii of
  // both (a representative with members among them): those whose crowds
  // lie within `width` of each other throughout as the representatives'
  // link, those only partly so as the nearest pair of their atoms where it
  // lies within `width`, the rest left out. So every link within `width`
  // through an atom joined is found (its length within the crowds' radii
  // where it is the representatives'). With `piece`, only links between
  // points of different pieces. Each point's place in the grid (places())
  // taken.
  void crowd_links(Links& out, double width, const uint32_t* piece) {
    const auto& cw = w_;
    const double width2 = width * width;
    double widest = 0.0;
    for (const double rr : cw.crowd_radius) widest = std::max(widest, rr);
    for (uint32_t c = 0; c < cw.crowd_rep.size(); ++c) {
      const uint32_t r = cw.crowd_rep[c];
      const double rr = cw.crowd_radius[c];
      const std::size_t n0 = out.n;
      links_of(r, out, width + rr + widest);
      std::size_t kept = n0;
      for (std::size_t k = n0; k < out.n; ++k) {
        const uint32_t q = out.pair[k][1];
        if (piece && piece[q] == piece[r]) continue;
        const uint32_t cq = cw.crowd_of[q];
        if (cq != WholeScratch::kNoCrowd && cq < c) continue;  // (found from q's side)
        const double rq = cq != WholeScratch::kNoCrowd ? cw.crowd_radius[cq] : 0.0;
        // The link r -> q as the grid takes it.
        const uint8_t code = out.shift[k];
        double e[3];
        for (std::size_t a = 0; a < 3; ++a) e[a] = wrapped_[q][a] - wrapped_[r][a];
        if (code != kNoShift) {
          for (std::size_t a = 0; a < 3; ++a) e[a] += shifts_[code][a];
        } else {
          image_.apply(e);
        }
        const double d = std::sqrt(sq3(e));
        if (d - rr - rq > width) continue;
        uint32_t from = r, to = q;
        double best2 = sq3(e);
        if (d + rr + rq > width) {
          if (!nearest_members(r, c, q, cq, e, best2, from, to) || !(best2 <= width2)) continue;
        }
        out.pair[kept] = {from, to};
        out.key[kept] = (length_bits(best2) << 32) | kept;
        out.shift[kept++] = code;
      }
      out.n = kept;
    }
  }

  // The nearest pair of atoms of two crowds (or a crowd and a point: cq
  // kNoCrowd), q's at the link e from r as the grid takes it: best2, from
  // and to become theirs. The members of the smaller searched against a
  // tree of boxes over the larger, where both are more than a few. False
  // where a tree could not be had.
  bool nearest_members(uint32_t r, uint32_t c, uint32_t q, uint32_t cq, const double* e, double& best2,
                       uint32_t& from, uint32_t& to) {
    const auto& cw = w_;
    const auto count = [&](uint32_t crowd) {
      return crowd == WholeScratch::kNoCrowd ? 1u : cw.crowd_start[crowd + 1] - cw.crowd_start[crowd] + 1u;
    };
    // q's crowd moved by t lies at its image from r's.
    double t[3];
    for (std::size_t a = 0; a < 3; ++a) t[a] = e[a] - (wrapped_[q][a] - wrapped_[r][a]);
    const auto members = [&](uint32_t rep, uint32_t crowd, auto&& each) {
      each(rep);
      if (crowd == WholeScratch::kNoCrowd) return;
      for (uint32_t k = cw.crowd_start[crowd]; k < cw.crowd_start[crowd + 1]; ++k) each(cw.crowd_member[k]);
    };
    const std::size_t nc = count(c), nq = count(cq);
    if (nc * nq <= 512) {
      members(r, c, [&](uint32_t m1) {
        members(q, cq, [&](uint32_t m2) {
          const double f[3] = {wrapped_[m2][0] + t[0] - wrapped_[m1][0], wrapped_[m2][1] + t[1] - wrapped_[m1][1],
                               wrapped_[m2][2] + t[2] - wrapped_[m1][2]};
          const double f2 = sq3(f);
          if (f2 < best2) best2 = f2, from = m1, to = m2;
        });
      });
      return true;
    }
    // The larger one's tree, searched from each atom of the other.
    const bool tree_of_c = nc >= nq;
    const uint32_t big = tree_of_c ? c : cq, big_rep = tree_of_c ? r : q;
    const uint32_t root = crowd_tree(big_rep, big);
    const double sign = tree_of_c ? 1.0 : -1.0;
    members(tree_of_c ? q : r, tree_of_c ? cq : c, [&](uint32_t m) {
      const double at[3] = {wrapped_[m][0] + sign * t[0], wrapped_[m][1] + sign * t[1], wrapped_[m][2] + sign * t[2]};
      uint32_t which = UINT32_MAX;
      double b2 = best2;
      nearest_in_boxes(w_.boxes.data(), root, wrapped_.data(), w_.crowd_ids.data(), at, UINT32_MAX, b2, which, 0.0);
      if (which != UINT32_MAX && b2 < best2) {
        best2 = b2;
        from = tree_of_c ? which : m;
        to = tree_of_c ? m : which;
      }
    });
    return true;
  }

  // The tree of boxes over crowd c (its representative rep and members),
  // built the first time it is asked for.
  uint32_t crowd_tree(uint32_t rep, uint32_t c) {
    auto& cw = w_;
    if (cw.crowd_box[c] != kNoBox) return cw.crowd_box[c];
    const uint32_t first = cw.crowd_start[c] + c, end = cw.crowd_start[c + 1] + c + 1;
    cw.crowd_ids[first] = rep;
    std::copy(cw.crowd_member.begin() + cw.crowd_start[c], cw.crowd_member.begin() + cw.crowd_start[c + 1],
              cw.crowd_ids.begin() + first + 1);
    cw.crowd_box[c] = build_boxes(wrapped_.data(), cw.crowd_ids.data(), first, end, cw.boxes);
    return cw.crowd_box[c];
  }

 private:
  void set_width(double width, int reach = 1) {
    width_ = std::min(width, reach * widest_);
    if (!shifted_) return;
    // In single precision each position and shift is off by at most most_
    // 2^-24, a difference by twice that and its own rounding: a squared
    // length within the width stays within this.
    const double off = 2.0 * most_ * 0x1p-21;
    const double screen = width_ * width_ * (1.0 + 1e-5) + 4.0 * width_ * off + 4.0 * off * off;
    screen2_ = std::nextafter(static_cast<float>(screen), std::numeric_limits<float>::infinity());
  }

  uint32_t bucket(int64_t x, int64_t y, int64_t z) const {
    if (dense_) return static_cast<uint32_t>((x * bins_[1] + y) * bins_[2] + z);
    return bucket_of(x, y, z, mask_);
  }

  void fill_columns() {
    const std::size_t m = w_.bucket_start[table_];
    w_.gx.resize(m);
    w_.gy.resize(m);
    w_.gz.resize(m);
    // (Four more past the end, read but never kept.)
    w_.fx.assign(m + 4, 0.0f);
    w_.fy.assign(m + 4, 0.0f);
    w_.fz.assign(m + 4, 0.0f);
    fill_columns(0, m);
  }
  // Those of the points [t0, t1) of the grid's order.
  void fill_columns(std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      const Vec3& x = wrapped_[w_.order[t]];
      w_.gx[t] = x[0];
      w_.gy[t] = x[1];
      w_.gz[t] = x[2];
      w_.fx[t] = static_cast<float>(x[0]);
      w_.fy[t] = static_cast<float>(x[1]);
      w_.fz[t] = static_cast<float>(x[2]);
    }
  }

  // The grid's columns (single, then double precision, and entries) and
  // the points the runs run_[0, runs) hold.
  struct Columns {
    const float *fx, *fy, *fz;
    const double *gx, *gy, *gz;
    const uint32_t* order;
    std::size_t most;
  };
  Columns columns(std::size_t runs) const {
    std::size_t most = 0;
    for (std::size_t r = 0; r < runs; ++r) most += run_[r][1] - run_[r][0];
    return {w_.fx.data(), w_.fy.data(), w_.fz.data(), w_.gx.data(), w_.gy.data(), w_.gz.data(), w_.order.data(), most};
  }

  // Point t against the runs run_[0, runs) (itself left out), four at a
  // time in single precision against the width with room for rounding
  // (screen2_); those within it again in double.
  void point_runs(uint32_t t, std::size_t runs, Links& out) {
    const double cut2 = width_ * width_;
    const __m128 screen2 = _mm_set1_ps(screen2_);
    const auto [fx, fy, fz, gx, gy, gz, order, most] = columns(runs);
    out.room(most);
    std::array<uint32_t, 2>* pair = out.pair.data();
    uint64_t* key = out.key.data();
    uint8_t* shift = out.shift.data();
    std::size_t n = out.n;
    const uint32_t p = order[t];
    for (std::size_t r = 0; r < runs; ++r) {
      const uint32_t u0 = run_[r][0], u1 = run_[r][1];
      const uint32_t code = run_[r][2];
      const double px = gx[t] - shifts_[code][0], py = gy[t] - shifts_[code][1], pz = gz[t] - shifts_[code][2];
      const __m128 qx = _mm_set1_ps(static_cast<float>(px)), qy = _mm_set1_ps(static_cast<float>(py)),
                   qz = _mm_set1_ps(static_cast<float>(pz));
      for (uint32_t k = u0; k < u1; k += 4) {
        const __m128 x = _mm_sub_ps(_mm_loadu_ps(fx + k), qx), y = _mm_sub_ps(_mm_loadu_ps(fy + k), qy),
                     z = _mm_sub_ps(_mm_loadu_ps(fz + k), qz);
        const __m128 r2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)), _mm_mul_ps(z, z));
        // (No lane past the run's end, nor the point itself.)
        unsigned keep = (1u << std::min(u1 - k, 4u)) - 1u;
        if (code == static_cast<uint32_t>(shift_code(0, 0, 0)) && k <= t && t - k < 4) keep &= ~(1u << (t - k));
        unsigned in = static_cast<unsigned>(_mm_movemask_ps(_mm_cmple_ps(r2, screen2))) & keep;
        for (; in != 0; in &= in - 1) {
          // (Written at the end, kept where within the width.)
          const uint32_t u = k + static_cast<uint32_t>(__builtin_ctz(in));
          const double dx = gx[u] - px, dy = gy[u] - py, dz = gz[u] - pz;
          const double d2 = dx * dx + dy * dy + dz * dz;
          pair[n] = {p, order[u]};
          key[n] = (length_bits(d2) << 32) | n;
          shift[n] = static_cast<uint8_t>(code);
          n += d2 <= cut2 && (!apart_ || apart_[p] != apart_[order[u]]);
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
  // within it again in double.
  void cell_runs(uint32_t t0, uint32_t t1, std::size_t runs, Links& out, bool own_run = true) {
    const double cut2 = width_ * width_;
    const __m128 screen2 = _mm_set1_ps(screen2_);
    const auto [fx, fy, fz, gx, gy, gz, order, most] = columns(runs);
    out.room((t1 - t0) * most);
    std::array<uint32_t, 2>* pair = out.pair.data();
    uint64_t* key = out.key.data();
    uint8_t* shift = out.shift.data();
    std::size_t n = out.n;
    constexpr float kFar = 1e18f;  // (a lane without a point: never near)
    for (uint32_t tb = t0; tb < t1; tb += 4) {
      const uint32_t nt = std::min(t1 - tb, 4u);
      for (std::size_t r = 0; r < runs; ++r) {
        const uint32_t code = run_[r][2];
        const double sx = shifts_[code][0], sy = shifts_[code][1], sz = shifts_[code][2];
        // The lanes: the cell's points moved back by the run's shift.
        alignas(16) float lx[4] = {kFar, kFar, kFar, kFar}, ly[4] = {kFar, kFar, kFar, kFar},
                          lz[4] = {kFar, kFar, kFar, kFar};
        for (uint32_t i = 0; i < nt; ++i) {
          lx[i] = static_cast<float>(gx[tb + i] - sx);
          ly[i] = static_cast<float>(gy[tb + i] - sy);
          lz[i] = static_cast<float>(gz[tb + i] - sz);
        }
        const __m128 qx = _mm_load_ps(lx), qy = _mm_load_ps(ly), qz = _mm_load_ps(lz);
        // (In the cell's own run, each point meets those after it: the
        // run starts past the block's first.)
        const bool own = own_run && r == 0;
        const uint32_t u0 = own ? tb + 1 : run_[r][0], u1 = run_[r][1];
        for (uint32_t u = u0; u < u1; ++u) {
          const __m128 x = _mm_sub_ps(_mm_set1_ps(fx[u]), qx), y = _mm_sub_ps(_mm_set1_ps(fy[u]), qy),
                       z = _mm_sub_ps(_mm_set1_ps(fz[u]), qz);
          const __m128 r2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)), _mm_mul_ps(z, z));
          unsigned in = static_cast<unsigned>(_mm_movemask_ps(_mm_cmple_ps(r2, screen2)));
          if (own && u < tb + 4) in &= (1u << (u - tb)) - 1u;  // (lanes before u)
          for (; in != 0; in &= in - 1) {
            // (Written at the end, kept where within the width.)
            const uint32_t t = tb + static_cast<uint32_t>(__builtin_ctz(in));
            const double dx = gx[u] + sx - gx[t], dy = gy[u] + sy - gy[t], dz = gz[u] + sz - gz[t];
            const double d2 = dx * dx + dy * dy + dz * dz;
            pair[n] = {order[t], order[u]};
            key[n] = (length_bits(d2) << 32) | n;
            shift[n] = static_cast<uint8_t>(code);
            n += d2 <= cut2 && (!apart_ || apart_[order[t]] != apart_[order[u]]);
          }
        }
      }
    }
    out.n = n;
  }

  // A dense grid of three cells or more along every axis: cells next to
  // each other by their shift, no image taken per pair.
  void shifted_pairs(const uint8_t* from, Links& out) {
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
      {
        {
          if (!from && z >= R && z + R < nz) {
            // Inside along z no run wraps: the cell and the reach after it,
            // and the reach either side in each column after. (Where the
            // cell holds one piece, the runs of nothing but it are left
            // out: every pair there lies within one piece.)
            const uint32_t own = cell_piece_ ? cell_piece_[base + z] : kMixed;
            const auto z0 = static_cast<uint32_t>(z), r0 = static_cast<uint32_t>(R);
            const bool own_run = !(own != kMixed && only_piece(base + z0, base + z0 + r0, own));
            std::size_t runs = 0;
            if (own_run) run_[runs++] = {t0, start[base + z + R + 1], static_cast<uint32_t>(shift_code(0, 0, 0))};
            for (std::size_t c = 0; c < columns; ++c) {
              const uint32_t u0 = start[next_base[c] + z0 - r0], u1 = start[next_base[c] + z0 + r0 + 1];
              if (u0 == u1 || (own != kMixed && only_piece(next_base[c] + z0 - r0, next_base[c] + z0 + r0, own))) continue;
              run_[runs++] = {u0, u1, static_cast<uint32_t>(next_code[c])};
            }
            if (runs > 0) cell_runs(t0, t1, runs, out, own_run);
            continue;
          }
          if (!from) {
            // Half the cells around, as runs of cells next to each other
            // along z with one shift: the cell itself and the reach after
            // it, the columns after along y and along x.
            std::size_t runs = 0;
            const auto add = [&](int64_t cx_, int64_t cy_, int64_t z0, int64_t z1) {
              int kx = 0, ky = 0;
              const int64_t cx = wrap(cx_, nx, kx), cy = wrap(cy_, ny, ky);
              const uint32_t b = static_cast<uint32_t>((cx * ny + cy) * nz);
              for (int64_t z = z0; z <= z1;) {
                int kz = 0;
                const int64_t c = wrap(z, nz, kz);
                int64_t last = z;
                while (last + 1 <= z1 && (last + 1 < 0 ? -1 : last + 1 >= nz ? 1 : 0) == kz) ++last;
                const uint32_t u0 = w_.bucket_start[b + c], u1 = w_.bucket_start[b + c + (last - z) + 1];
                if (u0 < u1) run_[runs++] = {u0, u1, static_cast<uint32_t>(shift_code(kx, ky, kz))};
                z = last + 1;
              }
            };
            add(x, y, z, z + R);
            for (int64_t dy = 1; dy <= R; ++dy) add(x, y + dy, z - R, z + R);
            for (int64_t dx = 1; dx <= R; ++dx)
              for (int64_t dy = -R; dy <= R; ++dy) add(x + dx, y + dy, z - R, z + R);
            cell_runs(t0, t1, runs, out);
            continue;
          }
          // From the points marked, every cell around.
          std::size_t runs = 0;
          for (uint32_t t = t0; t < t1; ++t) {
            if (!from[w_.order[t]]) continue;
            if (runs == 0) runs = runs_around(x, y, z);
            point_runs(t, runs, out);
          }
        }
      }
    }
  }

  // The lattice vector from cell index i + o to its cell in [0, n).
  static int64_t wrap(int64_t i, int64_t n, int& k) {
    k = i < 0 ? -1 : i >= n ? 1 : 0;
    return i - k * n;
  }

  // Every cell around cell (x, y, z) of a shifted grid as far as `reach`
  // cells along each axis, its own among them, as runs along z into run_;
  // returns their number. (Its three cells or more along each axis are
  // each at least the width; two away a pair lies within twice it only at
  // one image.)
  std::size_t runs_around(int64_t x, int64_t y, int64_t z, int reach = 1) {
    const int64_t nx = bins_[0], ny = bins_[1], nz = bins_[2];
    std::size_t runs = 0;
    for (int64_t dx = -reach; dx <= reach; ++dx)
      for (int64_t dy = -reach; dy <= reach; ++dy) {
        int kx = 0, ky = 0;
        const int64_t cx = wrap(x + dx, nx, kx), cy = wrap(y + dy, ny, ky);
        const uint32_t b = static_cast<uint32_t>((cx * ny + cy) * nz);
        for (int64_t zz = z - reach; zz <= z + reach;) {
          int kz = 0;
          const int64_t c = wrap(zz, nz, kz);
          int64_t last = zz;
          while (last + 1 <= z + reach && (last + 1 < 0 ? -1 : last + 1 >= nz ? 1 : 0) == kz) ++last;
          const uint32_t u0 = w_.bucket_start[b + c], u1 = w_.bucket_start[b + c + (last - zz) + 1];
          if (u0 < u1) run_[runs++] = {u0, u1, static_cast<uint32_t>(shift_code(kx, ky, kz))};
          zz = last + 1;
        }
      }
    return runs;
  }

  // Any other grid: each pair's nearest image taken, from each point the
  // cells around it (a bucket twice where two of them share it).
  void imaged_pairs(const uint8_t* from, Links& out) {
    const std::size_t m = w_.bucket_start[table_];
    // (Points of one cell come together in the order: the buckets around
    // it found once for them all.)
    uint32_t around[125];
    std::size_t n_around = 0;
    std::array<int32_t, 3> cell{};
    bool have = false;
    for (uint32_t t = 0; t < m; ++t) {
      const uint32_t p = w_.order[t];
      if (from && !from[p]) continue;
      if (!have || w_.bin[p] != cell) {
        cell = w_.bin[p];
        n_around = buckets_around(cell, 1, around);
        have = true;
      }
      point_pairs(t, from != nullptr, out, around, n_around);
    }
  }

  // The pairs of point t with those around it: every one, or (`all`
  // false) those after it in the grid's order.
  void imaged_point(uint32_t t, bool all, Links& out, int reach = 1) {
    uint32_t around[125];
    const std::size_t n_around = buckets_around(w_.bin[w_.order[t]], reach, around);
    point_pairs(t, all, out, around, n_around);
  }

  // The buckets of the cells around cell b, each cell once (as far as
  // `reach`, at most 2), into u: how many.
  std::size_t buckets_around(const std::array<int32_t, 3>& b, int reach, uint32_t* u) const {
    int64_t c[3][5];
    std::size_t n_offsets[3];
    for (std::size_t a = 0; a < 3; ++a) {
      n_offsets[a] = 0;
      if (reach == 1) {
        for (std::size_t o = 0; o < n_offsets_[a]; ++o) c[a][n_offsets[a]++] = b[a] + offsets_[a][o];
      } else if (bins_[a] > 0 && bins_[a] <= 2 * reach + 1) {
        for (int64_t i = 0; i < bins_[a]; ++i) c[a][n_offsets[a]++] = i;
      } else {
        for (int o = -reach; o <= reach; ++o) c[a][n_offsets[a]++] = b[a] + o;
      }
      for (std::size_t o = 0; o < n_offsets[a] && bins_[a] > 0; ++o) {
        if (c[a][o] < 0) c[a][o] += bins_[a];
        if (c[a][o] >= bins_[a]) c[a][o] -= bins_[a];
      }
    }
    std::size_t n = 0;
    for (std::size_t i = 0; i < n_offsets[0]; ++i)
      for (std::size_t j = 0; j < n_offsets[1]; ++j)
        for (std::size_t k = 0; k < n_offsets[2]; ++k) u[n++] = bucket(c[0][i], c[1][j], c[2][k]);
    return n;
  }

  // The pairs of point t with those in the buckets u (a bucket twice where
  // two cells share it).
  void point_pairs(uint32_t t, bool all, Links& out, const uint32_t* u, std::size_t n_u) {
    const double own = image_.own_reach_;
    const double cut2 = width_ * width_;
    const uint32_t p = w_.order[t];
    const double x[3] = {w_.gx[t], w_.gy[t], w_.gz[t]};
    for (std::size_t k = 0; k < n_u; ++k) {
      const uint32_t first = all ? w_.bucket_start[u[k]] : std::max(w_.bucket_start[u[k]], t + 1);
      for (uint32_t s = first; s < w_.bucket_start[u[k] + 1]; ++s) {
        if (s == t) continue;
        double d[3] = {w_.gx[s] - x[0], w_.gy[s] - x[1], w_.gz[s] - x[2]};
        const double r2 = std::fabs(d[0]) < own && std::fabs(d[1]) < own && std::fabs(d[2]) < own
                              ? sq3(d)
                              : image_.nearest_within2(d, cut2);
        if (r2 <= cut2 && (!apart_ || apart_[p] != apart_[w_.order[s]])) {
          out.room(1);
          out.put(p, w_.order[s], r2, kNoShift);
        }
      }
    }
  }

  const FrameImage& image_;
  WholeScratch& w_;
  const RoomList<Vec3>& wrapped_;
  std::size_t np_;
  double width_, cell_width_, widest_;
  // Each cell's one piece (cell_piece), kMixed, or kNoPoint where empty.
  static constexpr uint32_t kMixed = UINT32_MAX, kNoPoint = UINT32_MAX - 1;
  const uint32_t* cell_piece_ = nullptr;
  // Each point's piece where only pairs of different pieces are wanted.
  const uint32_t* apart_ = nullptr;
  // Whether cells [c0, c1] hold nothing but points of the one piece `own`.
  bool only_piece(uint32_t c0, uint32_t c1, uint32_t own) const {
    for (uint32_t c = c0; c <= c1; ++c)
      if (cell_piece_[c] != own && cell_piece_[c] != kNoPoint) return false;
    return true;
  }
  double most_ = 0.0;
  std::array<int64_t, 3> bins_{};
  std::array<std::array<int64_t, 3>, 3> offsets_{};
  std::array<std::size_t, 3> n_offsets_{};
  bool dense_ = false, shifted_ = false;
  float screen2_ = 0.0f;
  Vec3 shifts_[27]{};  // each shift_code's lattice vector
  std::array<uint32_t, 3> run_[128]{};  // runs of points around a cell: first, end, shift code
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
  for (std::size_t p = 0; p < np; ++p) {
    const double* d = pts[p].data();
    auto& f = frac[p];
    for (std::size_t a = 0; a < 3; ++a) {
      f[a] = d[a];
      if (wraps[a]) {
        f[a] = kind_ == Kind::Triclinic ? fraction(d, a) : d[a] / lengths_[a];
        f[a] -= std::floor(f[a]);
        if (!(f[a] < 1.0)) f[a] = 0.0;  // (-tiny wraps to 1)
      }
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

FrameImage::CutScale FrameImage::cut_scale(const WholeScratch& w, std::size_t np,
                                            const std::array<bool, 3>& wraps) const {
  // The spacing the points would have spread evenly over the cell (along
  // an axis it does not wrap, over their span): a hair is a 1/1024 of it.
  CutScale sc;
  double spread = 1.0;
  if (kind_ == Kind::Triclinic) {
    spread = sc.volume = std::fabs(pbc_utils::determinant3(cell_));
  } else {
    for (std::size_t a = 0; a < 3; ++a) {
      double lo = std::numeric_limits<double>::infinity(), hi = -lo;
      if (!wraps[a])
        for (std::size_t p = 0; p < np; ++p) lo = std::min(lo, w.frac[p][a]), hi = std::max(hi, w.frac[p][a]);
      spread *= wraps[a] ? lengths_[a] : hi - lo;
      sc.volume *= wraps[a] ? lengths_[a] : std::numeric_limits<double>::infinity();
    }
  }
  sc.spread = spread;
  sc.half = std::sqrt(half_lattice2_);
  const double spacing = std::cbrt(spread / static_cast<double>(np));
  sc.spacing = spacing > 0.0 && std::isfinite(spacing) ? spacing : 0.0;
  sc.hair = sc.spacing / 1024.0;
  return sc;
}

double FrameImage::quartile_cut(WholeScratch& w, const CutScale& sc, bool& known) const {
  // The distances more than a hair, the lower quartile of them (unknown
  // where it lies past what w.near2 holds: infinity there).
  const double hair2 = sc.hair * sc.hair;
  w.steps.clear();
  for (const double r2 : w.near2)
    if (r2 > hair2) w.steps.push_back(std::sqrt(r2));
  double q = sc.hair;  // (every atom within a hair of another: the hair)
  std::size_t apart = 1;
  known = true;
  if (!w.steps.empty()) {
    apart = w.steps.size();
    const auto quarter = w.steps.begin() + static_cast<std::ptrdiff_t>(w.steps.size() / 4);
    std::nth_element(w.steps.begin(), quarter, w.steps.end());
    q = *quarter;
    known = std::isfinite(q);
  }
  if (!(q > 0.0)) q = sc.half;
  // (To 24 bits, rounded down: however a point's nearest distance was
  // reached, the last bits of its rounding change nothing.)
  if (std::isfinite(q)) {
    int e = 0;
    const double m = std::frexp(q, &e);
    q = std::ldexp(std::floor(std::ldexp(m, 24)), e - 24);
  }
  return cut_of_quartile(q, apart, sc);
}

double FrameImage::cut_of_quartile(double q, std::size_t apart, const CutScale& sc) const {
  // The reach about a bond, half the cut: within half the shortest lattice
  // vector and no wider than cells holding two of the group's atoms apart
  // on average.
  const double half = sc.half;
  const double most = std::max(std::min(half, std::cbrt(2.0 * sc.volume / static_cast<double>(apart))), 1e-4 * half);
  double reach = 1.5 * q;
  if (!(reach <= half)) reach = half;
  return 2.0 * std::max(std::min(reach, most), 1e-4 * half);
}

double FrameImage::contact_cut(WholeScratch& w, std::size_t np, const std::array<bool, 3>& wraps,
                               const std::array<double, 3>& height, const CutScale& sc, double guess) const {
  // Each point's nearest other point: within a little more than the
  // quartile a guess at the cut gives, or else three quarters of the
  // spacing (a quarter of the atoms lie nearer than half of it in any
  // liquid or solid) first, and farther where fewer than a quarter do. On
  // a grid of cells about the cut wide (the guess, or twice that first
  // width): the pairs within the width found as the links are, but in a
  // crowded cell, searched through a tree of boxes.
  double width = guess > 0.0          ? std::min(guess / 2.5, sc.half)
                 : sc.spacing > 0.0   ? std::min(0.75 * sc.spacing, sc.half)
                                      : sc.half;
  // (Cells too many for a table of them all are hashed: then no wider
  // than the width, which looks at fewer points for the same lookups.)
  const auto hashed = [&](double c) {
    return !(wraps[0] && wraps[1] && wraps[2]) || sc.spread / (c * c * c) > 32.0 * static_cast<double>(np) + 32768.0;
  };
  double cells = std::min(2.0 * width, sc.half);
  if (hashed(cells)) cells = width;
  for (bool first = true;; first = false) {
    PairGrid grid(*this, w, w.frac, w.wrapped, np, wraps, height, cells);
    if (!grid.crowded()) {
      PairGrid::Links found{w.links, w.keys, w.link_shift};
      grid.pairs(nullptr, found, width);
      nearest_of_links(w, np, found.n);
    } else {
      // (Farther, only the points not answered yet.)
      if (!first) {
        w.from.resize(np);
        for (std::size_t p = 0; p < np; ++p) w.from[p] = !std::isfinite(w.near2[p]);
      }
      grid.nearest_each(width, sc.hair * sc.hair, w.near2, first ? nullptr : w.from.data());
    }
    bool known = false;
    const double cut = quartile_cut(w, sc, known);
    if (known || !(width < sc.half)) return cut;
    width = std::min(2.0 * width, sc.half);
    cells = std::max(cells, width);
  }
}

bool FrameImage::cut_reaches(WholeScratch& w, std::size_t np, const std::array<bool, 3>& wraps,
                             const std::array<double, 3>& height, const CutScale& sc, double length,
                             bool* alone) const {
  // The cut is at least twice the least of one and a half quartiles, half
  // the shortest lattice vector and the edge of a cell holding two points
  // on average (see quartile_cut): past `length` where the last two are,
  // and where at most a quarter of the points farther than a third of it
  // from every other point lie nearer (those within a hair left out only
  // make that easier). The margins outweigh the quartile's rounding to 24
  // bits and any rounding of a distance.
  const double third = length / 3.0 * (1.0 + 1e-6);
  const double most = std::min(sc.half, std::cbrt(2.0 * sc.volume / static_cast<double>(np)));
  if (!(third > 2.0 * sc.hair) || !(2.0 * most >= length * (1.0 + 1e-6)) || !(wraps[0] && wraps[1] && wraps[2]))
    return false;
  // The points by columns across the cell's longest height, each as wide
  // as holds an eighth of a point on average (and at least the third): a
  // point's neighbours that near lie in its column or the eight around, no
  // farther along the column than the third over that height.
  const std::size_t c = static_cast<std::size_t>(std::max_element(height.begin(), height.end()) - height.begin());
  const std::size_t a = c == 0 ? 1 : 0, b = c == 2 ? 1 : 2;
  const double side = std::max(third * (1.0 + 1e-6), std::sqrt(sc.volume / height[c] / (8.0 * static_cast<double>(np))));
  const double na_f = std::floor(height[a] / side), nb_f = std::floor(height[b] / side);
  if (!(na_f >= 3.0 && nb_f >= 3.0 && na_f * nb_f <= 8.0 * static_cast<double>(np) + 64.0)) return false;
  const auto na = static_cast<uint32_t>(na_f), nb = static_cast<uint32_t>(nb_f);
  const auto column = [&](std::size_t p) {
    const auto i = static_cast<uint32_t>(std::clamp(std::floor(w.frac[p][a] * na_f), 0.0, na_f - 1.0));
    const auto j = static_cast<uint32_t>(std::clamp(std::floor(w.frac[p][b] * nb_f), 0.0, nb_f - 1.0));
    return i * nb + j;
  };
  const std::size_t columns = std::size_t{na} * nb;
  w.bucket_start.assign(columns + 2, 0);
  w.grid_place.resize(np);  // (each point's column)
  for (std::size_t p = 0; p < np; ++p) {
    w.grid_place[p] = column(p);
    ++w.bucket_start[w.grid_place[p] + 2];
  }
  for (std::size_t k = 2; k <= columns + 1; ++k) w.bucket_start[k] += w.bucket_start[k - 1];
  w.order.resize(np);
  w.near2.resize(np);
  w.gx.resize(np), w.gy.resize(np), w.gz.resize(np);
  for (std::size_t p = 0; p < np; ++p) {
    const uint32_t t = w.bucket_start[w.grid_place[p] + 1]++;
    w.order[t] = static_cast<uint32_t>(p);
    w.near2[t] = w.frac[p][c];
    w.gx[t] = w.wrapped[p][0], w.gy[t] = w.wrapped[p][1], w.gz[t] = w.wrapped[p][2];
  }
  // (bucket_start[k] is now where column k starts.)
  const uint32_t* start = w.bucket_start.data();
  const double along = third * (1.0 + 1e-6) / height[c], limit2 = third * third * (1.0 + 3e-6);
  const double* fc = w.near2.data();
  const double *gx = w.gx.data(), *gy = w.gy.data(), *gz = w.gz.data();
  w.mark.assign(np, 0);  // (by place in the order)
  uint8_t* mark = w.mark.data();
  std::size_t near = 0;
  const std::size_t most_near = np / 5;
  // (The columns that hold points, in turn.)
  for (uint32_t t0 = 0, t1 = 0; t0 < np; t0 = t1) {
    const uint32_t col = w.grid_place[w.order[t0]], i = col / nb, j = col - i * nb;
    const uint32_t next_row = (i + 1 == na ? 0 : i + 1) * nb;
    t1 = start[col + 1];
    // Each pair of points once: a point with those after it in its own
    // column, and those of the four columns after it of the eight
    // around (as runs of the order: two where the column is not at an
    // edge of its row).
    const uint32_t jl = j == 0 ? nb - 1 : j - 1, jr = j + 1 == nb ? 0 : j + 1;
    uint32_t run[5][2];
    std::size_t runs = 1;
    // (run[0] from each point's next in its column.)
    if (jr == j + 1) {
      run[0][1] = start[i * nb + j + 2];
    } else {
      run[0][1] = t1;
      run[runs][0] = start[i * nb + jr], run[runs++][1] = start[i * nb + jr + 1];
    }
    if (j > 0 && j + 1 < nb) {
      run[runs][0] = start[next_row + j - 1], run[runs++][1] = start[next_row + j + 2];
    } else {
      for (const uint32_t jj : {jl, j, jr})
        run[runs][0] = start[next_row + jj], run[runs++][1] = start[next_row + jj + 1];
    }
    for (uint32_t t = t0; t < t1; ++t) {
      run[0][0] = t + 1;
      const double ft = fc[t];
      for (std::size_t r = 0; r < runs; ++r)
        for (uint32_t u = run[r][0]; u < run[r][1]; ++u) {
          double f = std::fabs(fc[u] - ft);
          f = std::min(f, 1.0 - f);
          if (!(f <= along)) continue;
          double d[3] = {gx[u] - gx[t], gy[u] - gy[t], gz[u] - gz[t]};
          // (Within the own-image reach on every axis: its own nearest image.)
          const double r2 = std::fabs(d[0]) < own_reach_ && std::fabs(d[1]) < own_reach_ && std::fabs(d[2]) < own_reach_
                                ? sq3(d)
                                : nearest_within2(d, limit2);
          if (r2 <= limit2) {
            near += !mark[t] + !mark[u];
            mark[t] = mark[u] = 1;
          }
        }
    }
    // (Past a fifth near, the quartile may lie nearer: the cut is found.)
    if (near > most_near) return false;
  }
  if (alone) *alone = near == 0;
  return near <= (np - near) / 4;
}

void FrameImage::nearest_of_links(WholeScratch& w, std::size_t np, std::size_t n) const {
  w.near2.assign(np, std::numeric_limits<double>::infinity());
  Vec3 shifts[27];
  grid_shifts(shifts);
  for (std::size_t k = 0; k < n; ++k) {
    // (The squared length taken again in double.)
    const auto& l = w.links[k];
    const uint8_t code = w.link_shift[k];
    double e[3];
    if (code != kNoShift) {
      for (std::size_t a = 0; a < 3; ++a) e[a] = w.wrapped[l[1]][a] + shifts[code][a] - w.wrapped[l[0]][a];
    } else {
      for (std::size_t a = 0; a < 3; ++a) e[a] = w.pts[l[1]][a] - w.pts[l[0]][a];
      apply(e);
    }
    const double r2 = sq3(e);
    w.near2[l[0]] = std::min(w.near2[l[0]], r2);
    w.near2[l[1]] = std::min(w.near2[l[1]], r2);
  }
}

std::size_t FrameImage::shortest_links(WholeScratch& w, std::size_t np, const std::array<bool, 3>& wraps,
                                       const std::array<double, 3>& height, const CutScale& sc, double guess,
                                       double& cut) const {
  // The cut, where a guess at it is had (the last frame's): the grid laid
  // for it, the links within it over the square root of two found, and the
  // cut taken from the nearest point each of them gives every atom. Where
  // the guess falls short (or crowds leave atoms out of the grid) the cut
  // is found on a grid of its own first.
  std::optional<PairGrid> grid;
  std::size_t n_first = 0;  // links found for the first pass
  bool have_first = false;
  cut = 0.0;
  if (guess > 0.0) {
    grid.emplace(*this, w, w.frac, w.wrapped, np, wraps, height, guess);
    // (Where a cell crowds, the cut is found first: its crowds are not
    // merged here for nothing.)
    const bool crowded = grid->crowded();
    if (!crowded) grid->merge_crowds();
    if (!crowded && w.crowd_rep.empty()) {
      PairGrid::Links found{w.links, w.keys, w.link_shift};
      grid->pairs(nullptr, found, guess * M_SQRT1_2);
      nearest_of_links(w, np, found.n);
      bool known = false;
      const double found_cut = quartile_cut(w, sc, known);
      if (known) cut = found_cut;
      if (known && cut <= guess) {
        // Those within the cut over the square root of two (or the cut).
        const uint64_t most = length_bits(0.5 * cut * cut) << 32;
        for (std::size_t k = 0; k < found.n; ++k) {
          if ((w.keys[k] & 0xffffffff00000000u) > most) continue;
          w.links[n_first] = w.links[k];
          w.link_shift[n_first] = w.link_shift[k];
          w.keys[n_first] = (w.keys[k] & 0xffffffff00000000u) | n_first;
          ++n_first;
        }
        have_first = true;
      }
    }
  }
  if (!have_first) {
    // (A grid of its own: the grids share the room they work in.)
    if (!(cut > 0.0)) cut = contact_cut(w, np, wraps, height, sc, guess);
    grid.emplace(*this, w, w.frac, w.wrapped, np, wraps, height, cut);
    grid->merge_crowds();
  }
  Forest forest(w.parent, w.size, np);
  w.tree.clear();
  w.tree_shift.clear();
  std::size_t pieces = np;
  // Links found in one pass, shortest first (Kruskal's rule; links of one
  // length in the order found): those within a bond's reach first, then of
  // the rest only those between pieces still apart (a link within a piece
  // joins nothing, whenever it comes), so that links inside molecules are
  // not sorted at all.
  const uint64_t bond_bits = length_bits(0.25 * cut * cut) << 32;
  const auto join_sorted = [&](RoomList<uint64_t>& keys) {
    sort_by_upper(keys, w.keys_tmp, w.counts);
    std::size_t joined = w.tree.size();
    w.tree.resize(joined + std::min(keys.size(), pieces));
    w.tree_shift.resize(w.tree.size());
    const std::array<uint32_t, 2>* links = w.links.data();
    const uint8_t* link_shift = w.link_shift.data();
    std::array<uint32_t, 2>* tree = w.tree.data();
    uint8_t* tree_shift = w.tree_shift.data();
    for (const uint64_t k : keys) {
      if (pieces == 1) break;
      const uint32_t l = static_cast<uint32_t>(k);
      if (!forest.join(links[l][0], links[l][1])) continue;
      tree[joined] = links[l];
      tree_shift[joined++] = link_shift[l];
      --pieces;
    }
    w.tree.resize(joined);
    w.tree_shift.resize(joined);
  };
  const auto join_found = [&](std::size_t n_links) {
    w.keys.resize(n_links);
    w.later.clear();
    std::size_t bonds = 0;
    for (std::size_t k = 0; k < n_links; ++k) {
      const uint64_t key = w.keys[k];
      if ((key & 0xffffffff00000000u) < bond_bits) w.keys[bonds++] = key;
      else w.later.push_back(key);
    }
    w.keys.resize(bonds);
    join_sorted(w.keys);
    std::size_t apart = 0;
    for (const uint64_t key : w.later) {
      const auto& l = w.links[static_cast<uint32_t>(key)];
      if (forest.find(l[0]) != forest.find(l[1])) w.later[apart++] = key;
    }
    w.later.resize(apart);
    join_sorted(w.later);
  };
  // First the links within a bond's reach and a half (bonds, and the
  // shortest contacts that join most molecules in contact), from every
  // point; atoms of a crowd at one point joined once, to the first of them
  // listed (links shorter than any other, the first of any shortest tree but
  // for their order among themselves, which places no atom elsewhere), their
  // links to others through their representative. One grid over the points
  // serves both passes: its cells are the cut wide.
  const double first = cut * M_SQRT1_2;
  const bool crowds = !w.crowd_rep.empty();
  double widest = 0.0;  // the widest crowd's radius
  for (uint32_t c = 0; c < w.crowd_rep.size(); ++c) {
    const uint32_t rep = w.crowd_rep[c];
    widest = std::max(widest, w.crowd_radius[c]);
    for (uint32_t t = w.crowd_start[c]; t < w.crowd_start[c + 1]; ++t) {
      forest.join(rep, w.crowd_member[t]);
      w.tree.push_back({rep, w.crowd_member[t]});
      w.tree_shift.push_back(static_cast<uint8_t>(shift_code(0, 0, 0)));
      --pieces;
    }
  }
  // (A crowd's links are looked for as far as the cut and two radii: the
  // grid's cells that wide, without the atoms the crowds took.)
  if (crowds && 2.0 * widest > 0.01 * cut)
    grid.emplace(*this, w, w.frac, w.wrapped, np, wraps, height, cut + 2.0 * widest, w.joined.data());
  if (crowds) grid->places();
  if (have_first) {
    join_found(n_first);
  } else {
    PairGrid::Links found{w.links, w.keys, w.link_shift};
    grid->pairs(nullptr, found, first);
    if (crowds) grid->crowd_links(found, first, nullptr);
    join_found(found.n);
  }
  if (pieces == 1) return place_along_tree(w, np);
  // Then the links up to the cut between pieces still apart: from the
  // atoms outside the largest piece (a link to it is found from its other
  // end), but not from pieces that lie farther than the cut from every
  // other; from every atom at once where most are outside.
  // (The largest by the points it has in the grid: a crowd's atoms search
  // from one.)
  w.root_piece.resize(np);
  w.piece_rank.assign(np, 0);
  for (uint32_t p = 0; p < np; ++p) {
    w.root_piece[p] = forest.find(p);
    w.piece_rank[w.root_piece[p]] += !(crowds && w.joined[p]);
  }
  uint32_t largest = w.root_piece[0];
  for (uint32_t p = 0; p < np; ++p)
    if (w.piece_rank[p] > w.piece_rank[largest]) largest = p;
  bool apart = false;
  if (pieces <= kMostApart) {
    place_along_tree(w, np);
    piece_bounds(w, np, pieces);
    apart = true;
    pieces_isolated(w, pieces, cut);
  }
  std::size_t outside = 0;
  w.from.resize(np);
  for (uint32_t p = 0; p < np; ++p) {
    const bool from = !(crowds && w.joined[p]) && w.root_piece[p] != largest && !(apart && w.isolated[w.piece[p]]);
    w.from[p] = from;
    outside += from;
  }
  if (outside > 0) {
    PairGrid::Links found{w.links, w.keys, w.link_shift};
    grid->pairs(3 * outside > np ? nullptr : w.from.data(), found, cut, w.root_piece.data(), true);
    if (crowds) grid->crowd_links(found, cut, w.root_piece.data());
    // Those between pieces still apart, renumbered in the order found.
    std::size_t kept = 0;
    for (std::size_t k = 0; k < found.n; ++k) {
      const auto l = w.links[k];
      if (w.root_piece[l[0]] == w.root_piece[l[1]]) continue;
      w.links[kept] = l;
      w.link_shift[kept] = w.link_shift[k];
      w.keys[kept] = (w.keys[k] & 0xffffffff00000000u) | kept;
      ++kept;
    }
    join_found(kept);
    pieces = place_along_tree(w, np);
  } else if (!apart) {
    pieces = place_along_tree(w, np);
  }
  return pieces;
}

namespace {

// The cuts lately taken on this thread, by the group's size and spread: a
// first guess at a frame's cut from the frame before it, which the frame's
// own links then confirm (where they do not, the cut is found anew). It
// changes what a frame costs, never its answer.
struct CutTaken {
  std::size_t np = 0;
  double spread = 0.0, cut = 0.0;
};
thread_local CutTaken cuts_taken[8];
thread_local unsigned cuts_next = 0;

double cut_guess(std::size_t np, double spread) {
  for (const CutTaken& c : cuts_taken)
    if (c.np == np && std::fabs(c.spread - spread) <= 0.05 * spread) return 1.02 * c.cut;
  return 0.0;
}

void cut_taken(std::size_t np, double spread, double cut) {
  for (CutTaken& c : cuts_taken)
    if (c.np == np && std::fabs(c.spread - spread) <= 0.05 * spread) {
      c = {np, spread, cut};
      return;
    }
  cuts_taken[cuts_next++ % 8] = {np, spread, cut};
}

}  // namespace

std::size_t FrameImage::place_along_tree(WholeScratch& w, std::size_t np) const {
  // Breadth first along w.tree from each piece's first entry, each link's
  // vector as the grid's cells shift it (or its nearest image taken anew):
  // each entry's neighbours in the tree, with the shift from it to each
  // (codes 27 on: the opposite of code - 27).
  neighbour_starts(w.tree, np, w.adj_start);
  w.adj.resize(2 * w.tree.size());
  w.adj_code.resize(2 * w.tree.size());
  w.adj_fill.assign(w.adj_start.begin(), w.adj_start.end() - 1);  // each entry's next free slot
  for (uint32_t k = 0; k < w.tree.size(); ++k) {
    const uint32_t a = w.tree[k][0], b = w.tree[k][1];
    const uint8_t code = w.tree_shift[k];
    const uint32_t sa = w.adj_fill[a]++, sb = w.adj_fill[b]++;
    w.adj[sa] = b;
    w.adj_code[sa] = code;
    w.adj[sb] = a;
    w.adj_code[sb] = code == kNoShift ? kNoShift : static_cast<uint8_t>(code + 27);
  }
  Vec3 shifts[54];
  grid_shifts(shifts);
  for (int c = 0; c < 27; ++c)
    for (std::size_t a = 0; a < 3; ++a) shifts[c + 27][a] = -shifts[c][a];
  w.mark.assign(np, 0);
  w.walk.resize(np);
  w.walked.resize(np);
  w.piece.resize(np);
  uint8_t* mark = w.mark.data();
  WholeStep* walk = w.walk.data();
  Vec3* walked = w.walked.data();
  uint32_t* piece = w.piece.data();
  const Vec3* wrapped = w.wrapped.data();
  const uint32_t* start = w.adj_start.data();
  const uint32_t* adj = w.adj.data();
  const uint8_t* adj_code = w.adj_code.data();
  std::size_t pieces = 0, steps = 0;
  w.piece_walk.clear();
  for (uint32_t first = 0; first < np; ++first) {
    if (mark[first]) continue;
    mark[first] = 1;
    const std::size_t from = steps;
    w.piece_walk.push_back(static_cast<uint32_t>(from));
    walk[steps++] = {WholeStep::kStart, first};
    walked[first] = w.pts[first];
    piece[first] = static_cast<uint32_t>(pieces);
    for (std::size_t t = from; t < steps; ++t) {
      const uint32_t p = walk[t].to;
      const Vec3 at = walked[p], wp = wrapped[p];
      for (uint32_t s = start[p]; s < start[p + 1]; ++s) {
        const uint32_t q = adj[s];
        if (mark[q]) continue;
        mark[q] = 1;
        walk[steps++] = {p, q};
        double e[3];
        const uint8_t code = adj_code[s];
        if (code != kNoShift) {
          for (std::size_t a = 0; a < 3; ++a) e[a] = wrapped[q][a] - wp[a] + shifts[code][a];
        } else {
          for (std::size_t a = 0; a < 3; ++a) e[a] = w.pts[q][a] - w.pts[p][a];
          apply(e);
        }
        for (std::size_t a = 0; a < 3; ++a) walked[q][a] = at[a] + e[a];
        piece[q] = static_cast<uint32_t>(pieces);
      }
    }
    ++pieces;
  }
  w.piece_walk.push_back(static_cast<uint32_t>(steps));
  return pieces;
}

bool FrameImage::walk_kept(WholeScratch& w, std::size_t np, const std::vector<WholeStep>& steps, double limit2,
                           std::size_t& pieces, double* longest2) const {
  if (steps.size() != np) return false;
  w.walked.resize(np);
  w.piece.resize(np);
  Vec3* walked = w.walked.data();
  uint32_t* piece = w.piece.data();
  const Vec3* pts = w.pts.data();
  const double own = own_reach_;
  pieces = 0;
  for (const WholeStep& st : steps) {
    if (st.to >= np) return false;
    if (st.from == WholeStep::kStart) {
      walked[st.to] = pts[st.to];
      piece[st.to] = static_cast<uint32_t>(pieces++);
      continue;
    }
    if (st.from >= np) return false;
    double e[3];
    for (std::size_t a = 0; a < 3; ++a) e[a] = pts[st.to][a] - pts[st.from][a];
    // (A difference within the own-image reach on every axis is its own
    // nearest image.)
    const double r2 = std::fabs(e[0]) < own && std::fabs(e[1]) < own && std::fabs(e[2]) < own ? sq3(e) : apply(e);
    if (!(r2 <= limit2)) return false;
    if (longest2) *longest2 = std::max(*longest2, r2);
    for (std::size_t a = 0; a < 3; ++a) walked[st.to][a] = walked[st.from][a] + e[a];
    piece[st.to] = piece[st.from];
  }
  return true;
}

bool FrameImage::kept_cut_bounds(WholeScratch& w, std::size_t np, const std::vector<WholeStep>& steps,
                                 const std::array<bool, 3>& wraps, const std::array<double, 3>& height,
                                 const CutScale& sc, double longest, double& lo, double& hi) const {
  // Past the longest step, with no point within a third of that of
  // another (so none within a hair: the quartile is over every point, and
  // it lies past that third, rounded to 24 bits at most a bit lower).
  bool alone = false;
  if (!cut_reaches(w, np, wraps, height, sc, longest, &alone) || !alone) return false;
  lo = cut_of_quartile(longest / 3.0 * (1.0 - 0x1p-22), np, sc);
  // Each point's nearest other point lies no farther than its shortest
  // step, so the lower quartile of those steps lies no nearer than the
  // points' own.
  w.steps.assign(np, std::numeric_limits<double>::infinity());
  const Vec3* walked = w.walked.data();
  for (const WholeStep& st : steps) {
    if (st.from == WholeStep::kStart) continue;
    const double d[3] = {walked[st.to][0] - walked[st.from][0], walked[st.to][1] - walked[st.from][1],
                         walked[st.to][2] - walked[st.from][2]};
    const double r2 = sq3(d);
    w.steps[st.to] = std::min(w.steps[st.to], r2);
    w.steps[st.from] = std::min(w.steps[st.from], r2);
  }
  const auto quarter = w.steps.begin() + static_cast<std::ptrdiff_t>(np / 4);
  std::nth_element(w.steps.begin(), quarter, w.steps.end());
  if (!std::isfinite(*quarter)) return false;
  hi = cut_of_quartile(std::sqrt(*quarter) * (1.0 + 1e-9), np, sc);
  return lo <= hi;
}

void FrameImage::piece_bounds(WholeScratch& w, std::size_t np, std::size_t pieces) const {
  w.centre.assign(pieces, {0.0, 0.0, 0.0});
  w.piece_size.assign(pieces, 0);
  for (std::size_t p = 0; p < np; ++p) {
    auto& c = w.centre[w.piece[p]];
    for (std::size_t a = 0; a < 3; ++a) c[a] += w.walked[p][a];
    ++w.piece_size[w.piece[p]];
  }
  for (std::size_t c = 0; c < pieces; ++c)
    for (std::size_t a = 0; a < 3; ++a) w.centre[c][a] /= static_cast<double>(w.piece_size[c]);
  w.radius.assign(pieces, 0.0);
  for (std::size_t p = 0; p < np; ++p) {
    const auto& c = w.centre[w.piece[p]];
    const double d[3] = {w.walked[p][0] - c[0], w.walked[p][1] - c[1], w.walked[p][2] - c[2]};
    w.radius[w.piece[p]] = std::max(w.radius[w.piece[p]], sq3(d));
  }
  for (double& r : w.radius) r = std::sqrt(r);
}

bool FrameImage::pieces_isolated(WholeScratch& w, std::size_t pieces, double cut) const {
  // Two pieces' atoms lie no nearer each other than their centres' nearest
  // image less both radii: farther than the cut (with room for rounding),
  // no link within it joins them.
  const double room = cut * (1.0 + 1e-9) + 1e-12 * std::sqrt(half_lattice2_);
  w.isolated.assign(pieces, 1);
  bool all = true;
  for (std::size_t i = 0; i < pieces; ++i)
    for (std::size_t j = i + 1; j < pieces; ++j) {
      double d[3] = {w.centre[j][0] - w.centre[i][0], w.centre[j][1] - w.centre[i][1], w.centre[j][2] - w.centre[i][2]};
      if (!(std::sqrt(apply(d)) - w.radius[i] - w.radius[j] > room)) w.isolated[i] = w.isolated[j] = 0, all = false;
    }
  return all;
}

bool FrameImage::pieces_apart(WholeScratch& w, std::size_t np, std::size_t pieces, double cut) const {
  if (pieces > kMostApart) return false;
  piece_bounds(w, np, pieces);
  // Two atoms of a piece lie no farther apart than twice its radius, so an
  // image of one lies no nearer the other than the shortest lattice vector
  // less that: farther than the cut, no link within it meets an image of
  // the piece.
  const double shortest = 2.0 * std::sqrt(half_lattice2_);
  const double room = cut * (1.0 + 1e-9) + 1e-12 * shortest;
  for (std::size_t c = 0; c < pieces; ++c)
    if (!(2.0 * w.radius[c] + room < shortest)) return false;
  return pieces_isolated(w, pieces, cut);
}

void FrameImage::piece_ends(WholeScratch& w, std::size_t np, std::size_t pieces, double cut) const {
  // Wide: reaching farther than the cut from its centre. Its first end the
  // atom farthest from its centre, its second the one farthest from that
  // (the atom listed first of those alike).
  w.wide.resize(pieces);
  for (std::size_t c = 0; c < pieces; ++c) w.wide[c] = w.radius[c] > cut;
  w.ends.assign(pieces, {kNoEnd, kNoEnd});
  w.steps.assign(pieces, -1.0);
  const auto farthest = [&](std::size_t end, auto&& from) {
    std::fill(w.steps.begin(), w.steps.end(), -1.0);
    for (uint32_t p = 0; p < np; ++p) {
      const uint32_t c = w.piece[p];
      if (!w.wide[c]) continue;
      const Vec3& f = from(c);
      const double d[3] = {w.walked[p][0] - f[0], w.walked[p][1] - f[1], w.walked[p][2] - f[2]};
      const double r2 = sq3(d);
      if (r2 > w.steps[c]) w.steps[c] = r2, w.ends[c][end] = p;
    }
  };
  farthest(0, [&](uint32_t c) -> const Vec3& { return w.centre[c]; });
  farthest(1, [&](uint32_t c) -> const Vec3& { return w.walked[w.ends[c][0]]; });
}

WholeContact FrameImage::end_link(const WholeScratch& w, uint32_t i, uint32_t j) const {
  WholeContact best{kNoEnd, kNoEnd, std::numeric_limits<double>::infinity()};
  for (const uint32_t a : w.ends[i])
    for (const uint32_t b : w.ends[j]) {
      double e[3] = {w.pts[b][0] - w.pts[a][0], w.pts[b][1] - w.pts[a][1], w.pts[b][2] - w.pts[a][2]};
      const double r2 = apply(e);
      if (r2 < best.r2) best = {a, b, r2};
    }
  return best;
}

void FrameImage::centre_tree(WholeScratch& w, std::size_t pieces) const {
  // The points the tree's links join: each piece's centre, then the two
  // ends of each wide piece (their owners in w.piece_order), along the
  // grid's axes and wrapped into the cell.
  w.centre_points.assign(w.centre.begin(), w.centre.begin() + static_cast<std::ptrdiff_t>(pieces));
  w.piece_order.resize(pieces);
  for (uint32_t c = 0; c < pieces; ++c) w.piece_order[c] = c;
  for (uint32_t c = 0; c < pieces; ++c) {
    if (!w.wide[c]) continue;
    for (const uint32_t e : w.ends[c]) {
      w.centre_points.push_back(w.pts[e]);
      w.piece_order.push_back(c);
    }
  }
  const std::size_t points = w.centre_points.size();
  std::array<double, 3> height{};
  const auto wraps = grid_axes(w.centre_points, points, w.frac, w.wrapped, height);
  // A first reach of about two centres a cell: the cell's volume, or along
  // an axis it does not wrap the centres' span.
  double volume = 1.0;
  if (kind_ == Kind::Triclinic) {
    volume = std::fabs(pbc_utils::determinant3(cell_));
  } else {
    for (std::size_t a = 0; a < 3; ++a) {
      if (wraps[a]) {
        volume *= lengths_[a];
        continue;
      }
      double lo = std::numeric_limits<double>::infinity(), hi = -lo;
      for (std::size_t c = 0; c < points; ++c) {
        lo = std::min(lo, w.frac[c][a]);
        hi = std::max(hi, w.frac[c][a]);
      }
      volume *= hi - lo;
    }
  }
  double reach = std::cbrt(2.0 * volume / static_cast<double>(points));
  if (!(reach > 0.0) || !std::isfinite(reach)) reach = 1.0;
  // A link between two centres where not both pieces are wide, between two
  // ends of different wide pieces.
  const auto counts = [&](uint32_t x, uint32_t y) {
    const uint32_t cx = w.piece_order[x], cy = w.piece_order[y];
    if (cx == cy) return false;
    const bool ends = x >= pieces, ends_y = y >= pieces;
    if (ends != ends_y) return false;
    return ends || !(w.wide[cx] && w.wide[cy]);
  };
  Forest forest(w.parent, w.size, pieces);
  w.centre_tree.clear();
  std::size_t apart = pieces;
  w.mark.assign(points, 1);
  // Links within the reach, the shortest first (Kruskal's rule); the reach
  // doubled until one piece is left. Every link shorter than the reach has
  // been taken when it doubles, so what is left to find lies between it and
  // twice it, and only from the points of pieces outside the largest joined
  // so far. Past the reach at which the grid holds under three cells along
  // an axis every pair left is tried.
  for (int round = 0; apart > 1; ++round) {
    PairGrid grid(*this, w, w.frac, w.wrapped, points, wraps, height, reach);
    PairGrid::Links found{w.centre_links, w.centre_keys, w.link_shift};
    grid.pairs(round == 0 ? nullptr : w.mark.data(), found, reach);
    // Those between pieces still apart, renumbered in the order found.
    std::size_t n_links = 0;
    for (std::size_t k = 0; k < found.n; ++k) {
      const auto l = w.centre_links[k];
      if (!counts(l[0], l[1]) || forest.find(w.piece_order[l[0]]) == forest.find(w.piece_order[l[1]])) continue;
      w.centre_links[n_links] = {std::min(l[0], l[1]), std::max(l[0], l[1])};
      w.centre_keys[n_links] = (w.centre_keys[k] & 0xffffffff00000000u) | n_links;
      ++n_links;
    }
    w.centre_keys.resize(n_links);
    sort_by_upper(w.centre_keys, w.keys_tmp, w.counts);
    for (const uint64_t k : w.centre_keys) {
      const auto& l = w.centre_links[static_cast<uint32_t>(k)];
      const uint32_t a = w.piece_order[l[0]], b = w.piece_order[l[1]];
      if (!forest.join(a, b)) continue;
      w.centre_tree.push_back({a, b});
      --apart;
    }
    if (apart <= 1) break;
    uint32_t largest = forest.find(0);
    for (uint32_t c = 0; c < pieces; ++c)
      if (w.size[forest.find(c)] > w.size[largest]) largest = forest.find(c);
    for (uint32_t x = 0; x < points; ++x) w.mark[x] = forest.find(w.piece_order[x]) != largest;
    reach *= 2.0;
  }
}

bool FrameImage::place_pieces(WholeScratch& w, std::size_t np, std::size_t pieces, double cut, double cut_hi) const {
  w.move.assign(pieces, {0.0, 0.0, 0.0});
  if (pieces < 2) return true;
  piece_ends(w, np, pieces, cut);
  bool decided = true;
  std::size_t wide = 0;
  for (std::size_t c = 0; c < pieces; ++c) {
    wide += w.wide[c];
    decided = decided && !(w.wide[c] && w.radius[c] <= cut_hi);
  }
  const double contact2 = 2.25 * cut * cut;  // (one and a half cuts, squared)
  const double contact2_hi = 2.25 * cut_hi * cut_hi;
  // Piece `to` from its neighbour `from` in the tree: where both are wide
  // and their nearest ends lie within one and a half cuts, at that link
  // (its second end at the link's nearest image from the first as placed),
  // else at the nearest image of its centre from its neighbour's.
  const auto place_from = [&](uint32_t from, uint32_t to) {
    if (wide > 1 && w.wide[from] && w.wide[to]) {
      const WholeContact l = end_link(w, from, to);
      decided = decided && !(l.r2 > contact2 && l.r2 <= contact2_hi);
      if (l.r2 <= contact2) {
        double e[3] = {w.pts[l.b][0] - w.pts[l.a][0], w.pts[l.b][1] - w.pts[l.a][1], w.pts[l.b][2] - w.pts[l.a][2]};
        apply(e);
        for (std::size_t k = 0; k < 3; ++k) w.move[to][k] = w.walked[l.a][k] + w.move[from][k] + e[k] - w.walked[l.b][k];
        return;
      }
    }
    const auto& cf = w.centre[from];
    const double at[3] = {cf[0] + w.move[from][0], cf[1] + w.move[from][1], cf[2] + w.move[from][2]};
    const auto& ct = w.centre[to];
    double d[3] = {ct[0] - at[0], ct[1] - at[1], ct[2] - at[2]};
    apply(d);
    for (std::size_t k = 0; k < 3; ++k) w.move[to][k] = at[k] + d[k] - ct[k];
  };
  if (pieces <= kMostApart) {
    // Few: the tree grown piece by piece (Prim's rule), each piece's least
    // distance to those placed and from which piece.
    w.steps.assign(pieces, std::numeric_limits<double>::infinity());
    w.piece_order.assign(pieces, 0);
    w.mark.assign(pieces, 0);
    w.mark[0] = 1;
    for (std::size_t placed = 1, last = 0; placed < pieces; ++placed) {
      std::size_t next = pieces;
      for (std::size_t c = 1; c < pieces; ++c) {
        if (w.mark[c]) continue;
        double r2 = 0.0;
        if (wide > 1 && w.wide[c] && w.wide[last]) {
          r2 = end_link(w, static_cast<uint32_t>(last), static_cast<uint32_t>(c)).r2;
        } else {
          double d[3] = {w.centre[c][0] - w.centre[last][0], w.centre[c][1] - w.centre[last][1],
                         w.centre[c][2] - w.centre[last][2]};
          r2 = apply(d);
        }
        if (r2 < w.steps[c]) {
          w.steps[c] = r2;
          w.piece_order[c] = static_cast<uint32_t>(last);
        }
        if (next == pieces || w.steps[c] < w.steps[next]) next = c;
      }
      w.mark[next] = 1;
      place_from(w.piece_order[next], static_cast<uint32_t>(next));
      last = next;
    }
    return decided;
  }
  centre_tree(w, pieces);
  // Breadth first along the tree from piece 0.
  neighbour_starts(w.centre_tree, pieces, w.adj_start);
  w.adj.resize(2 * w.centre_tree.size());
  w.adj_fill.assign(w.adj_start.begin(), w.adj_start.end() - 1);
  for (const auto& l : w.centre_tree) {
    w.adj[w.adj_fill[l[0]]++] = l[1];
    w.adj[w.adj_fill[l[1]]++] = l[0];
  }
  w.mark.assign(pieces, 0);
  w.piece_order.clear();
  w.piece_order.push_back(0);
  w.mark[0] = 1;
  for (std::size_t t = 0; t < w.piece_order.size(); ++t) {
    const uint32_t c = w.piece_order[t];
    for (uint32_t s = w.adj_start[c]; s < w.adj_start[c + 1]; ++s) {
      const uint32_t q = w.adj[s];
      if (w.mark[q]) continue;
      w.mark[q] = 1;
      place_from(c, q);
      w.piece_order.push_back(q);
    }
  }
  return decided;
}

bool FrameImage::vectors_of_tree(std::size_t n, WholeScratch& w, std::span<const std::array<uint32_t, 2>> pairs,
                                 Vec3* out, WholeKeep* keep) const {
  w.present.clear();
  for (std::size_t k = 0; k < n; ++k)
    if (std::isfinite(sq3(w.at[k].data()))) w.present.push_back(static_cast<uint32_t>(k));
  const std::size_t np = w.present.size();
  // Each pair's link at its nearest image, the answer where it is the one
  // shortest link of either end (shorter than every other by far more than
  // rounding): every shortest tree takes it first of that end's. Only a
  // link short against the cell is looked at so (a longer one seldom is).
  bool shortest = true;
  double longest2 = 0.0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& pr = pairs[i];
    if (pr[0] == pr[1]) return false;
    double* e = out[i].data();
    for (std::size_t a = 0; a < 3; ++a) e[a] = w.at[pr[1]][a] - w.at[pr[0]][a];
    const double r2 = apply(e);
    if (!(r2 > 0.0) || !std::isfinite(r2)) return false;
    longest2 = std::max(longest2, r2);
    shortest = shortest && r2 <= 0.04 * half_lattice2_;
    const double within2 = r2 * (1.0 + 1e-6);
    bool one = false;
    for (std::size_t end = 0; end < 2 && shortest && !one; ++end) {
      const uint32_t a = pr[end], b = pr[1 - end];
      const auto& x = w.at[a];
      one = true;
      for (const uint32_t q : w.present) {
        double d[3] = {w.at[q][0] - x[0], w.at[q][1] - x[1], w.at[q][2] - x[2]};
        if (q != a && q != b && nearest_within2(d, within2) <= within2) {
          one = false;
          break;
        }
      }
    }
    shortest = shortest && one;
  }
  // A group of a few dozen atoms is joined along all its links (it costs
  // little to make it whole); a larger one along those within the contact
  // reach.
  if (np <= kAllPairs) return shortest;
  // (A tree kept, or a part grown lately that took most of the group: the
  // group made whole costs less.)
  const bool grow = !keep || (keep->steps.empty() && keep->skip_growing == 0);
  if (keep && keep->skip_growing > 0) --keep->skip_growing;
  if (!shortest && !grow) return false;
  w.pts.resize(np);
  for (std::size_t p = 0; p < np; ++p) w.pts[p] = w.at[w.present[p]];
  std::array<double, 3> height{};
  const auto wraps = grid_axes(w.pts, np, w.frac, w.wrapped, height);
  const CutScale sc = cut_scale(w, np, wraps);
  if (shortest && cut_reaches(w, np, wraps, height, sc, std::sqrt(longest2))) return true;
  // The tree below grown over links within any length the cut surely
  // passes is a part of the one grown within the cut: a little under the
  // cut a frame before took, where shown, else the cut itself.
  const double guess = cut_guess(np, sc.spread);
  double cut = 0.0;
  if (!shortest && grow && guess > 0.0 && cut_reaches(w, np, wraps, height, sc, 0.9 * guess)) {
    cut = 0.9 * guess;
  } else {
    cut = contact_cut(w, np, wraps, height, sc, guess);
    cut_taken(np, sc.spread, cut);
    if (shortest && longest2 <= cut * cut * (1.0 - 1e-9)) return true;
  }
  if (!grow) return false;

  // The tree grown from the first pair's first atom, the shortest link out
  // of it first (Prim's rule; links of one length in the order found), over
  // links up to a bond's reach and a half, until it holds every pair's
  // atoms. The shortest tree over the links up to any length is a part of
  // the one over longer links (Kruskal's rule takes them first), so this is
  // a part of the tree whole_group finds up to the contact reach. Each atom
  // taken is placed from the one it joins at the link's image (w.walked).
  const double within = cut * M_SQRT1_2;
  const auto entry = [&](uint32_t k) {
    return static_cast<uint32_t>(std::lower_bound(w.present.begin(), w.present.end(), k) - w.present.begin());
  };
  PairGrid grid(*this, w, w.frac, w.wrapped, np, wraps, height, within);
  grid.places();
  w.mark.assign(np, 0);  // taken
  w.from.assign(np, 0);  // an atom of a pair
  std::size_t wanted = 0;
  for (const auto& pr : pairs)
    for (const uint32_t k : pr) {
      const uint32_t p = entry(k);
      wanted += !w.from[p];
      w.from[p] = 1;
    }
  Vec3 shifts[27];
  grid_shifts(shifts);
  w.walked.resize(np);
  w.heap.clear();
  PairGrid::Links found{w.links, w.keys, w.link_shift};
  // Past a share of the group (or a crowd of atoms at one point), the
  // whole group is no dearer.
  const std::size_t most_taken = np / 4 + kAllPairs, most_links = 4 * np + 4096;
  std::size_t taken = 0;
  const auto take = [&](uint32_t p) {
    w.mark[p] = 1;
    wanted -= w.from[p];
    ++taken;
    const std::size_t first = found.n;
    grid.links_of(p, found, within);
    for (std::size_t k = first; k < found.n; ++k) {
      if (w.mark[w.links[k][1]]) continue;
      w.heap.push_back(w.keys[k]);
      std::push_heap(w.heap.begin(), w.heap.end(), std::greater<>());
    }
  };
  const uint32_t root = entry(pairs[0][0]);
  w.walked[root] = {0.0, 0.0, 0.0};
  take(root);
  while (wanted > 0) {
    if (w.heap.empty()) return false;
    if (taken > most_taken || found.n > most_links) {
      if (keep) keep->skip_growing = kSkipGrowing;
      return false;
    }
    std::pop_heap(w.heap.begin(), w.heap.end(), std::greater<>());
    const uint32_t l = static_cast<uint32_t>(w.heap.back());
    w.heap.pop_back();
    const uint32_t p = w.links[l][0], q = w.links[l][1];
    if (w.mark[q]) continue;
    double e[3];
    const uint8_t code = w.link_shift[l];
    if (code != kNoShift) {
      for (std::size_t a = 0; a < 3; ++a) e[a] = w.wrapped[q][a] - w.wrapped[p][a] + shifts[code][a];
    } else {
      for (std::size_t a = 0; a < 3; ++a) e[a] = w.pts[q][a] - w.pts[p][a];
      apply(e);
    }
    for (std::size_t a = 0; a < 3; ++a) w.walked[q][a] = w.walked[p][a] + e[a];
    take(q);
  }
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const Vec3 &x = w.walked[entry(pairs[i][0])], &y = w.walked[entry(pairs[i][1])];
    out[i] = {y[0] - x[0], y[1] - x[1], y[2] - x[2]};
  }
  return true;
}

void FrameImage::grid_shifts(Vec3* shifts) const {
  for (int c = 0; c < 27; ++c)
    for (std::size_t a = 0; a < 3; ++a)
      shifts[c][a] = (c / 9 - 1) * round_[a] + (c / 3 % 3 - 1) * round_[3 + a] + (c % 3 - 1) * round_[6 + a];
}

void FrameImage::join_by_shape(std::size_t n, WholeScratch& w, WholeKeep* keep) const {
  if (w.pos.size() < n) {
    w.pos.resize(n);
    w.key.resize(n);
    w.key_from.resize(n);
    w.key_e.resize(n);
  }
  w.placed.assign(n, 0);
  w.present.clear();
  for (std::size_t k = 0; k < n; ++k) {
    w.pos[k] = w.at[k];
    if (std::isfinite(sq3(w.at[k].data()))) w.present.push_back(static_cast<uint32_t>(k));
  }
  const std::size_t np = w.present.size();
  if (np < 2) return;
  // Atom j at c (an image of it from an atom placed): at its nearest image
  // from the first atom, that image to the bit, where whole_group took it.
  const auto settle = [&](uint32_t j, const double* c) {
    w.placed[j] = 1;
    w.pos[j] = {c[0], c[1], c[2]};
    if (j >= w.imaged) return;
    const double e[3] = {c[0] - w.at[j][0], c[1] - w.at[j][1], c[2] - w.at[j][2]};
    if (sq3(e) < half_lattice2_) w.pos[j] = w.at[j];
  };
  settle(w.present[0], w.at[w.present[0]].data());

  // A small group: the shortest tree over its nearest-image distances, each
  // next atom the one nearest to an atom placed (its nearest placed atom
  // kept per atom left: w.key, w.key_from, w.key_e).
  if (np <= kAllPairs) {
    w.left.assign(w.present.begin() + 1, w.present.end());
    for (const uint32_t k : w.left) w.key[k] = std::numeric_limits<double>::infinity();
    for (uint32_t i = w.present[0];;) {
      uint32_t best = 0;
      double least = std::numeric_limits<double>::infinity();
      for (const uint32_t j : w.left) {
        if (w.placed[j]) continue;
        double e[3];
        for (std::size_t a = 0; a < 3; ++a) e[a] = w.at[j][a] - w.at[i][a];
        const double r2 = apply(e);
        if (r2 < w.key[j]) {
          w.key[j] = r2;
          w.key_from[j] = i;
          w.key_e[j] = {e[0], e[1], e[2]};
        }
        if (w.key[j] < least) {
          least = w.key[j];
          best = j;
        }
      }
      if (!(least < std::numeric_limits<double>::infinity())) return;
      const auto& q = w.pos[w.key_from[best]];
      const double c[3] = {q[0] + w.key_e[best][0], q[1] + w.key_e[best][1], q[2] + w.key_e[best][2]};
      settle(best, c);
      i = best;
    }
  }

  // A larger one: its tree over links within the contact cut, each piece
  // walked from its first entry (the first atom's from it); the tree kept
  // walked first, and taken where its links are links of this frame's and
  // the pieces it leaves lie farther than the cut from each other and from
  // their own images: the frame's own tree has then the same pieces, and
  // any tree of a piece's links places it alike.
  w.pts.resize(np);
  for (std::size_t p = 0; p < np; ++p) w.pts[p] = w.at[w.present[p]];
  std::array<double, 3> height{};
  const auto wraps = grid_axes(w.pts, np, w.frac, w.wrapped, height);
  const CutScale sc = cut_scale(w, np, wraps);
  double cut = 0.0;
  std::size_t pieces = 0;
  const bool try_kept = keep && !keep->steps.empty() && keep->n == n && keep->present == np && keep->scale == scale_;
  const double guess = cut_guess(np, sc.spread);
  // (A tree kept is most often shown the frame's own from bounds of the
  // cut, without the cut itself: its steps within the lower, its pieces
  // apart by more than the upper.)
  // (Walked once: no cut is longer than the shortest lattice vector.)
  double longest2 = 0.0, cut_hi = 0.0;
  const bool walked = try_kept && walk_kept(w, np, keep->steps, 4.0 * half_lattice2_, pieces, &longest2);
  bool kept = walked && kept_cut_bounds(w, np, keep->steps, wraps, height, sc, std::sqrt(longest2), cut, cut_hi) &&
              pieces_apart(w, np, pieces, cut_hi);
  if (!kept) cut = cut_hi = 0.0;
  if (walked && !kept) {
    cut = contact_cut(w, np, wraps, height, sc, guess);
    kept = longest2 <= cut * cut * (1.0 - 1e-9) && pieces_apart(w, np, pieces, cut);
  }
  if (!kept) {
    // (The cut found above, where it was, is the best guess there is.)
    pieces = shortest_links(w, np, wraps, height, sc, cut > 0.0 ? cut : guess, cut);
    if (keep) {
      // Kept where the next frame can take it: its pieces apart now.
      keep->steps.clear();
      if (pieces_apart(w, np, pieces, cut)) {
        keep->n = n;
        keep->present = np;
        keep->scale = scale_;
        keep->steps.assign(w.walk.begin(), w.walk.end());
      }
    }
  }
  // Pieces no link joins (molecules of one group with no contact between
  // them): along the tree over their distances.
  if (cut_hi == 0.0) cut_taken(np, sc.spread, cut);
  if (pieces > 1 && !kept) piece_bounds(w, np, pieces);  // (a tree kept: taken in showing its pieces apart)
  if (!place_pieces(w, np, pieces, cut, std::max(cut, cut_hi))) {
    // (A choice the bounds leave open: the cut itself.)
    cut = contact_cut(w, np, wraps, height, sc, guess);
    cut_taken(np, sc.spread, cut);
    place_pieces(w, np, pieces, cut);
  }
  for (uint32_t p = 1; p < np; ++p) {
    const auto& m = w.move[w.piece[p]];
    const double c[3] = {w.walked[p][0] + m[0], w.walked[p][1] + m[1], w.walked[p][2] + m[2]};
    settle(w.present[p], c);
  }
}

}  // namespace zodi_core::neighbors
