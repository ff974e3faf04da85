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
            curve, tie_runs, steps, bin, bucket_start, order, cell_piece, grid_place, crowd, crowd_keys, crowd_rep,
            crowd_start, crowd_member, crowd_of, crowd_radius, joined, gx, gy, gz, fx, fy, fz, links, tree, link_shift,
            tree_shift, adj_code, parent, size, root_piece, adj_start, adj, adj_fill, piece, walk, walked, centre, move,
            piece_size, piece_order, piece_parent, piece_rank, piece_grid, piece_walk, radius, centre_links,
            centre_tree, centre_keys, mark, from, isolated, heap);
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

// A run of n keys sorted so in place.
void sort_by_upper(uint64_t* keys, std::size_t n, RoomList<uint64_t>& tmp, RoomList<uint32_t>& count) {
  tmp.resize(n);
  const uint64_t* sorted = radix_by_upper(keys, tmp.data(), n, count);
  if (sorted != keys) std::copy(sorted, sorted + n, keys);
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
  // written at one point, or within a hair of it), those whose wrapped
  // positions lie in one small box become one, the first listed; the others
  // leave the grid. The boxes are 1/1024 of the grid's width across, twice
  // as wide while a bucket holds more than kMostInCrowd of them, up to a
  // 64th of the width (a 21st of the lower quartile of the steps the reach
  // is taken from): far below any bond or contact, so that atoms are joined
  // only where they crowd on that scale, never two that are near only
  // through the cell, and the link between two joined is its own nearest
  // image, as their wrapped positions give it. However dense a crowd, a
  // bucket then gives a bounded number of links. The crowds into
  // w.crowd_rep, crowd_start, crowd_member, crowd_radius (the box's
  // diagonal, 0 where all lie at one point), crowd_of and w.joined (left
  // empty where there is none); the contacts of the atoms that left are
  // found from their representatives (crowd_links).
  void merge_crowds() {
    constexpr uint32_t kCrowd = 16, kMostInCrowd = 64;
    constexpr int kCoarsest = 4;  // (boxes a 64th of the width, a 21st of a bond's reach)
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
  void pairs(const uint8_t* from, Links& out, double width, const uint32_t* piece = nullptr) {
    set_width(width);
    cell_piece_ = nullptr;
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

  // Into `out`, the pairs of point p with every other point within `width`
  // (at most twice the grid's), from p's side. Each point's place in the
  // grid (places()) taken.
  void links_of(uint32_t p, Links& out, double width) {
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
          // Members of either crowd (the representatives among them) at
          // their differences from the representatives.
          const auto members = [&](uint32_t rep, uint32_t crowd, auto&& each) {
            each(rep);
            if (crowd == WholeScratch::kNoCrowd) return;
            for (uint32_t t = cw.crowd_start[crowd]; t < cw.crowd_start[crowd + 1]; ++t) each(cw.crowd_member[t]);
          };
          members(r, c, [&](uint32_t m1) {
            const double o[3] = {e[0] - (wrapped_[m1][0] - wrapped_[r][0]), e[1] - (wrapped_[m1][1] - wrapped_[r][1]),
                                 e[2] - (wrapped_[m1][2] - wrapped_[r][2])};
            members(q, cq, [&](uint32_t m2) {
              const double f[3] = {o[0] + wrapped_[m2][0] - wrapped_[q][0], o[1] + wrapped_[m2][1] - wrapped_[q][1],
                                   o[2] + wrapped_[m2][2] - wrapped_[q][2]};
              const double f2 = sq3(f);
              if (f2 < best2) best2 = f2, from = m1, to = m2;
            });
          });
          if (!(best2 <= width2)) continue;
        }
        out.pair[kept] = {from, to};
        out.key[kept] = (length_bits(best2) << 32) | kept;
        out.shift[kept++] = code;
      }
      out.n = kept;
    }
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
    for (std::size_t t = 0; t < m; ++t) {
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
          n += d2 <= cut2;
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
  void cell_runs(uint32_t t0, uint32_t t1, std::size_t runs, Links& out) {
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
        const uint32_t u0 = r == 0 ? tb + 1 : run_[r][0], u1 = run_[r][1];
        for (uint32_t u = u0; u < u1; ++u) {
          const __m128 x = _mm_sub_ps(_mm_set1_ps(fx[u]), qx), y = _mm_sub_ps(_mm_set1_ps(fy[u]), qy),
                       z = _mm_sub_ps(_mm_set1_ps(fz[u]), qz);
          const __m128 r2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)), _mm_mul_ps(z, z));
          unsigned in = static_cast<unsigned>(_mm_movemask_ps(_mm_cmple_ps(r2, screen2)));
          if (r == 0 && u < tb + 4) in &= (1u << (u - tb)) - 1u;  // (lanes before u)
          for (; in != 0; in &= in - 1) {
            // (Written at the end, kept where within the width.)
            const uint32_t t = tb + static_cast<uint32_t>(__builtin_ctz(in));
            const double dx = gx[u] + sx - gx[t], dy = gy[u] + sy - gy[t], dz = gz[u] + sz - gz[t];
            const double d2 = dx * dx + dy * dy + dz * dz;
            pair[n] = {order[t], order[u]};
            key[n] = (length_bits(d2) << 32) | n;
            shift[n] = static_cast<uint8_t>(code);
            n += d2 <= cut2;
          }
        }
      }
    }
    out.n = n;
  }

  // A dense grid of three cells or more along every axis: cells next to
  // each other by their shift, no image taken per pair.
  void shifted_pairs(const uint8_t* from, Links& out) {
    const int64_t nx = bins_[0], ny = bins_[1], nz = bins_[2];
    for (int64_t x = 0; x < nx; ++x)
      for (int64_t y = 0; y < ny; ++y) {
        const uint32_t base = static_cast<uint32_t>((x * ny + y) * nz);
        // The columns after this one (half of those around): their first
        // cells and shift codes along x and y.
        uint32_t next_base[4];
        int next_code[4];
        for (int c = 0; c < 4; ++c) {
          int kx = 0, ky = 0;
          const int64_t cx = wrap(x + (c == 0 ? 0 : 1), nx, kx), cy = wrap(y + (c == 0 ? 1 : c - 2), ny, ky);
          next_base[c] = static_cast<uint32_t>((cx * ny + cy) * nz);
          next_code[c] = shift_code(kx, ky, 0);
        }
        const uint32_t* start = w_.bucket_start.data();
        for (int64_t z = 0; z < nz; ++z) {
          const uint32_t t0 = start[base + z], t1 = start[base + z + 1];
          if (t0 == t1) continue;
          if (!from && z >= 1 && z + 1 < nz) {
            // Inside along z no run wraps: the cell and the one after it,
            // and three cells of each column after.
            const uint32_t own = cell_piece_ ? cell_piece_[base + z] : kMixed;
            if (own != kMixed && only_piece(static_cast<uint32_t>(base + z), static_cast<uint32_t>(base + z + 1), own) &&
                only_piece(next_base[0] + static_cast<uint32_t>(z - 1), next_base[0] + static_cast<uint32_t>(z + 1), own) &&
                only_piece(next_base[1] + static_cast<uint32_t>(z - 1), next_base[1] + static_cast<uint32_t>(z + 1), own) &&
                only_piece(next_base[2] + static_cast<uint32_t>(z - 1), next_base[2] + static_cast<uint32_t>(z + 1), own) &&
                only_piece(next_base[3] + static_cast<uint32_t>(z - 1), next_base[3] + static_cast<uint32_t>(z + 1), own))
              continue;  // (every pair within one piece)
            std::size_t runs = 0;
            run_[runs++] = {t0, start[base + z + 2], static_cast<uint32_t>(shift_code(0, 0, 0))};
            for (int c = 0; c < 4; ++c) {
              const uint32_t u0 = start[next_base[c] + z - 1], u1 = start[next_base[c] + z + 2];
              if (u0 < u1) run_[runs++] = {u0, u1, static_cast<uint32_t>(next_code[c])};
            }
            cell_runs(t0, t1, runs, out);
            continue;
          }
          if (!from) {
            // Half the cells around, as runs of cells next to each other
            // along z with one shift: the cell itself and the one after it,
            // the next column along y, the three along x.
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
            add(x, y, z, z + 1);
            add(x, y + 1, z - 1, z + 1);
            for (int64_t dy = -1; dy <= 1; ++dy) add(x + 1, y + dy, z - 1, z + 1);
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
    for (uint32_t t = 0; t < m; ++t)
      if (!from || from[w_.order[t]]) imaged_point(t, from != nullptr, out);
  }

  // The pairs of point t with those around it: every one, or (`all`
  // false) those after it in the grid's order.
  void imaged_point(uint32_t t, bool all, Links& out, int reach = 1) {
    const double own = image_.own_reach_;
    const double cut2 = width_ * width_;
    const uint32_t p = w_.order[t];
    const auto& b = w_.bin[p];
    // The cells around along each axis, each once (as far as `reach`).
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
    const double x[3] = {w_.gx[t], w_.gy[t], w_.gz[t]};
    for (std::size_t i = 0; i < n_offsets[0]; ++i)
      for (std::size_t j = 0; j < n_offsets[1]; ++j)
        for (std::size_t k = 0; k < n_offsets[2]; ++k) {
          const uint32_t u = bucket(c[0][i], c[1][j], c[2][k]);
          const uint32_t first = all ? w_.bucket_start[u] : std::max(w_.bucket_start[u], t + 1);
          for (uint32_t s = first; s < w_.bucket_start[u + 1]; ++s) {
            if (s == t) continue;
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

  const FrameImage& image_;
  WholeScratch& w_;
  const RoomList<Vec3>& wrapped_;
  std::size_t np_;
  double width_, cell_width_, widest_;
  // Each cell's one piece (cell_piece), kMixed, or kNoPoint where empty.
  static constexpr uint32_t kMixed = UINT32_MAX, kNoPoint = UINT32_MAX - 1;
  const uint32_t* cell_piece_ = nullptr;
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

double FrameImage::bond_reach(WholeScratch& w, std::size_t np, const std::array<bool, 3>& wraps,
                              double& most) const {
  // One and a half times the lower quartile of the steps between points
  // next to each other along a Z-order curve through the grid's axes (about
  // a bond, in any unit and any listing), within half the shortest lattice
  // vector and no wider than cells holding two of the group's atoms apart
  // on average. Steps within a hair are left out, as are those of no
  // length: a crowd of atoms at one point (dummy atoms written with rounding
  // noise, a collapsed frame) would take the reach down to its own size. A
  // hair is a 1/1024 of the spacing the atoms apart would have spread
  // evenly over the cell (along an axis it does not wrap, over their span),
  // atoms apart being those more than a hair from the one before them on
  // the curve: taken from all atoms, then again from those apart until
  // that holds.
  std::array<double, 3> lo{}, hi{};
  for (std::size_t a = 0; a < 3; ++a) {
    lo[a] = std::numeric_limits<double>::infinity();
    hi[a] = -lo[a];
    if (wraps[a]) continue;
    for (std::size_t p = 0; p < np; ++p) {
      lo[a] = std::min(lo[a], w.frac[p][a]);
      hi[a] = std::max(hi[a], w.frac[p][a]);
    }
  }
  double volume = 1.0, spread = 1.0;
  if (kind_ == Kind::Triclinic) {
    volume = spread = std::fabs(pbc_utils::determinant3(cell_));
  } else {
    for (std::size_t a = 0; a < 3; ++a) {
      volume *= wraps[a] ? lengths_[a] : std::numeric_limits<double>::infinity();
      spread *= wraps[a] ? lengths_[a] : hi[a] - lo[a];
    }
  }
  // Each point's place on the curve: ten bits along each axis, interleaved.
  // (`fine`: the next ten bits along each axis, which order the points
  // that share a place at the first ten.)
  const auto code_of = [&](std::size_t p, bool fine) {
    uint32_t code = 0;
    for (std::size_t a = 0; a < 3; ++a) {
      const double span = wraps[a] ? 1.0 : hi[a] - lo[a];
      const double u = wraps[a] ? w.frac[p][a] : (span > 0.0 ? (w.frac[p][a] - lo[a]) / span : 0.0);
      // (Truncated below: u is not negative.)
      const uint32_t q = static_cast<uint32_t>(std::clamp(u * 0x1p20, 0.0, 0x1p20 - 1.0));
      code |= kSpread3.of[fine ? q & 1023u : q >> 10] << a;
    }
    return (static_cast<uint64_t>(code) << 32) | p;
  };
  w.keys.resize(np);
  for (std::size_t p = 0; p < np; ++p) w.keys[p] = code_of(p, false);
  sort_by_upper(w.keys, w.keys_tmp, w.counts);
  // (The curve kept for shortest_links; where each run of points that share
  // a place on it starts.)
  w.curve.resize(np);
  w.tie_runs.clear();
  for (std::size_t t = 0; t < np; ++t) {
    w.curve[t] = static_cast<uint32_t>(w.keys[t]);
    if (t > 0 && w.keys[t] >> 32 == w.keys[t - 1] >> 32 && (t == 1 || w.keys[t - 1] >> 32 != w.keys[t - 2] >> 32))
      w.tie_runs.push_back(static_cast<uint32_t>(t - 1));
  }
  // The step into each point from the one before it on the curve (0 where
  // of no length or not finite: left out), from t0 to t1.
  const double own = own_reach_;
  w.steps.resize(np);
  const auto take_steps = [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = std::max<std::size_t>(t0, 1); t < t1; ++t) {
      const auto& x = w.wrapped[w.curve[t - 1]];
      const auto& y = w.wrapped[w.curve[t]];
      double d[3] = {y[0] - x[0], y[1] - x[1], y[2] - x[2]};
      const double r2 = std::fabs(d[0]) < own && std::fabs(d[1]) < own && std::fabs(d[2]) < own
                            ? sq3(d)
                            : nearest_within2(d, std::numeric_limits<double>::infinity());
      w.steps[t] = std::isfinite(r2) ? r2 : 0.0;
    }
  };
  take_steps(1, np);
  w.steps[0] = 0.0;
  std::size_t apart = np;
  double hair2 = 0.0;
  const auto take_hair = [&] {
    apart = np;
    for (int round = 0; round < 8 && spread > 0.0 && std::isfinite(spread); ++round) {
      const double hair = std::cbrt(spread / static_cast<double>(apart)) / 1024.0;
      hair2 = hair * hair;
      std::size_t now = 1;
      for (const double r2 : w.steps) now += r2 > 0.0 && r2 >= hair2;
      if (now == apart) break;
      apart = now;
    }
  };
  take_hair();
  // Points that share a place on the curve (a crowd, or a cell so large
  // that its thousandth holds atoms apart) and reach farther than a hair
  // across, in the order of the finer curve within it, so that the steps
  // among them are theirs, not those of their listing (steps within a hair
  // are left out whatever their order), and the hair taken again.
  bool finer = false;
  for (const uint32_t t : w.tie_runs) {
    std::size_t u = t + 1;
    while (u < np && w.keys[u] >> 32 == w.keys[t] >> 32) ++u;
    double b_lo[3], b_hi[3];
    const auto& x0 = w.wrapped[w.curve[t]];
    for (std::size_t a = 0; a < 3; ++a) b_lo[a] = b_hi[a] = x0[a];
    for (std::size_t k = t + 1; k < u; ++k) {
      const auto& x = w.wrapped[w.curve[k]];
      for (std::size_t a = 0; a < 3; ++a) b_lo[a] = std::min(b_lo[a], x[a]), b_hi[a] = std::max(b_hi[a], x[a]);
    }
    const double e[3] = {b_hi[0] - b_lo[0], b_hi[1] - b_lo[1], b_hi[2] - b_lo[2]};
    if (sq3(e) < hair2) continue;
    for (std::size_t k = t; k < u; ++k) w.keys[k] = code_of(w.curve[k], true);
    sort_by_upper(w.keys.data() + t, u - t, w.keys_tmp, w.counts);
    for (std::size_t k = t; k < u; ++k) w.curve[k] = static_cast<uint32_t>(w.keys[k]);
    take_steps(t, std::min(u + 1, np));
    finer = true;
  }
  if (finer) take_hair();
  // The steps of some length, and more than a hair where some are within one.
  const double least2 = apart < np ? hair2 : 0.0;
  w.steps.erase(std::remove_if(w.steps.begin(), w.steps.end(), [&](double r2) { return !(r2 > 0.0 && r2 >= least2); }),
                w.steps.end());
  const double half = std::sqrt(half_lattice2_);
  double reach = half;
  if (!w.steps.empty()) {
    const auto quarter = w.steps.begin() + static_cast<std::ptrdiff_t>(w.steps.size() / 4);
    std::nth_element(w.steps.begin(), quarter, w.steps.end());
    reach = 1.5 * std::sqrt(*quarter);
  }
  if (!(reach <= half)) reach = half;
  most = std::max(std::min(half, std::cbrt(2.0 * volume / static_cast<double>(apart))), 1e-4 * half);
  return std::max(std::min(reach, most), 1e-4 * half);
}

std::size_t FrameImage::shortest_links(WholeScratch& w, std::size_t np, const std::array<bool, 3>& wraps,
                                       const std::array<double, 3>& height, double& cut, double most) const {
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
  // The first n links found whose ends a and b keep(a, b) holds to,
  // renumbered in the order found.
  const auto links_where = [&](std::size_t n, auto&& keep) {
    std::size_t kept = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (!keep(w.links[k][0], w.links[k][1])) continue;
      w.links[kept] = w.links[k];
      w.link_shift[kept] = w.link_shift[k];
      w.keys[kept] = (w.keys[k] & 0xffffffff00000000u) | kept;
      ++kept;
    }
    return kept;
  };
  // First the links within a bond's reach and a half (bonds, and the
  // shortest contacts that join most molecules in contact), from every
  // point; atoms of a crowd at one point joined once, to the first of them
  // listed (links shorter than any other, the first of any shortest tree but
  // for their order among themselves, which places no atom elsewhere), their
  // links to others through their representative. One grid over the points
  // serves both passes: its cells are the cut wide.
  const double first = cut * M_SQRT1_2;
  std::optional<PairGrid> grid;
  grid.emplace(*this, w, w.frac, w.wrapped, np, wraps, height, cut);
  grid->merge_crowds();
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
  {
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
  std::size_t bounded = 0;  // the pieces w.centre and w.radius are of (0: none)
  if (pieces <= kMostApart) {
    place_along_tree(w, np);
    piece_bounds(w, np, pieces);
    bounded = pieces;
    apart = true;
    pieces_isolated(w, pieces, cut, cut);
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
    grid->pairs(3 * outside > np ? nullptr : w.from.data(), found, cut, w.root_piece.data());
    if (crowds) grid->crowd_links(found, cut, w.root_piece.data());
    join_found(links_where(found.n, [&](uint32_t a, uint32_t b) { return w.root_piece[a] != w.root_piece[b]; }));
    pieces = place_along_tree(w, np);
  } else if (!apart) {
    pieces = place_along_tree(w, np);
  }
  // Pieces of several atoms that are fragments of one body, not molecules
  // apart: where links half as long again as the cut would join them into
  // at most half as many, the cut is taken that long (and so on while that
  // holds, up to the widest a contact may reach). A cut set below the
  // group's bonds by sites within a bond of their atoms (dummy or virtual
  // sites, Drude particles, lone pairs: steps much shorter than the bonds)
  // so comes back above its bonds and contacts. Molecules apart, at more
  // than half as much again as the cut from each other, and atoms on their
  // own (ions) are left as they are.
  bool first_wider = true;  // (the grid still the one the links up to the cut were found on)
  while (pieces > 1) {
    const double wider = 1.5 * cut;
    if (!(wider <= most)) break;
    // Each piece's atoms (its stretch of the walk) and its points in the
    // grid (a crowd's atoms search from one).
    w.piece_size.resize(pieces);
    w.piece_grid.resize(pieces);
    for (uint32_t c = 0; c < pieces; ++c) w.piece_grid[c] = w.piece_size[c] = w.piece_walk[c + 1] - w.piece_walk[c];
    for (uint32_t c = 0; c < w.crowd_rep.size(); ++c)
      w.piece_grid[w.piece[w.crowd_rep[c]]] -= w.crowd_start[c + 1] - w.crowd_start[c];
    std::size_t several = 0, outside = 0;  // pieces of several atoms, the points of all but the largest
    uint32_t big = 0;                      // the largest of them
    for (uint32_t c = 0; c < pieces; ++c) {
      if (w.piece_size[c] < 2) continue;
      outside += w.piece_grid[c];
      if (several++ == 0 || w.piece_grid[c] > w.piece_grid[big]) big = c;
    }
    if (several < 2) break;
    outside -= w.piece_grid[big];
    const auto both_several = [&](uint32_t a, uint32_t b) {
      return w.piece[a] != w.piece[b] && w.piece_size[w.piece[a]] > 1 && w.piece_size[w.piece[b]] > 1;
    };
    // A few points outside the largest look around themselves in the grid
    // of the links up to the cut (its cells at least the cut wide: two of
    // them reach half as far again); more, in a grid of its own, but not
    // from pieces far from all others.
    const bool direct = first_wider && 8 * outside < np;
    const bool few = pieces <= kMostApart;
    if (!direct && few) {
      // (As pass 2 left them where it joined nothing.)
      if (bounded != pieces) piece_bounds(w, np, pieces);
      bounded = pieces;
      if (pieces_isolated(w, pieces, cut, wider)) break;
    } else if (!direct) {
      // (Many pieces that wider links would join into half as many lie
      // within that of each other along the curve the reach was taken on,
      // most of them: where a quarter do not, nothing is looked for.)
      std::size_t close = 0;
      const double wider2 = wider * wider, own = own_reach_;
      for (std::size_t t = 1; t < np; ++t) {
        const uint32_t a = w.curve[t - 1], b = w.curve[t];
        if (!both_several(a, b)) continue;
        double d[3] = {w.wrapped[b][0] - w.wrapped[a][0], w.wrapped[b][1] - w.wrapped[a][1],
                       w.wrapped[b][2] - w.wrapped[a][2]};
        const bool inside = std::fabs(d[0]) < own && std::fabs(d[1]) < own && std::fabs(d[2]) < own;
        close += (inside ? sq3(d) : nearest_within2(d, wider2)) <= wider2;
      }
      if (4 * close < several) break;
    }
    // The points looked from, by the pieces' stretches of the walk.
    w.from.assign(np, 0);
    outside = 0;
    for (uint32_t c = 0; c < pieces; ++c) {
      if (w.piece_size[c] < 2 || c == big || (!direct && few && w.isolated[c])) continue;
      for (uint32_t s = w.piece_walk[c]; s < w.piece_walk[c + 1]; ++s) {
        const uint32_t p = w.walk[s].to;
        if (crowds && w.joined[p]) continue;
        w.from[p] = 1;
        ++outside;
      }
    }
    if (outside == 0) break;
    PairGrid::Links found{w.links, w.keys, w.link_shift};
    if (direct) {
      if (!crowds) grid->places();
      for (uint32_t p = 0; p < np; ++p)
        if (w.from[p]) grid->links_of(p, found, wider);
    } else {
      grid.emplace(*this, w, w.frac, w.wrapped, np, wraps, height, wider + 2.0 * widest,
                   crowds ? w.joined.data() : nullptr);
      grid->pairs(3 * outside > np ? nullptr : w.from.data(), found, wider, w.piece.data());
      if (crowds) grid->places();
    }
    first_wider = false;
    if (crowds) grid->crowd_links(found, wider, w.piece.data());
    // Those between pieces of several atoms, renumbered in the order found,
    // and the pieces they would leave of those.
    const std::size_t n = links_where(found.n, both_several);
    Forest trial(w.piece_parent, w.piece_rank, pieces);
    std::size_t left = several;
    for (std::size_t k = 0; k < n; ++k) left -= trial.join(w.piece[w.links[k][0]], w.piece[w.links[k][1]]);
    if (2 * left > several) break;
    w.keys.resize(n);
    join_sorted(w.keys);
    cut = wider;
    pieces = place_along_tree(w, np);
  }
  return pieces;
}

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
                           std::size_t& pieces) const {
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
    for (std::size_t a = 0; a < 3; ++a) walked[st.to][a] = walked[st.from][a] + e[a];
    piece[st.to] = piece[st.from];
  }
  return true;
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

bool FrameImage::pieces_isolated(WholeScratch& w, std::size_t pieces, double cut, double wider) const {
  // Two pieces' atoms lie no nearer each other than their centres' nearest
  // image less both radii: farther than the cut (with room for rounding),
  // no link within it joins them.
  const double slack = 1e-12 * std::sqrt(half_lattice2_);
  const double room = cut * (1.0 + 1e-9) + slack, wide_room = wider * (1.0 + 1e-9) + slack;
  w.isolated.assign(pieces, 1);
  bool all = true;
  for (std::size_t i = 0; i < pieces; ++i)
    for (std::size_t j = i + 1; j < pieces; ++j) {
      double d[3] = {w.centre[j][0] - w.centre[i][0], w.centre[j][1] - w.centre[i][1], w.centre[j][2] - w.centre[i][2]};
      const double r = w.piece_size[i] > 1 && w.piece_size[j] > 1 ? wide_room : room;
      if (!(std::sqrt(apply(d)) - w.radius[i] - w.radius[j] > r)) w.isolated[i] = w.isolated[j] = 0, all = false;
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
  // (Pieces of several atoms apart from each other by more than the widest
  // shortest_links tries next.)
  return pieces_isolated(w, pieces, cut, 1.5 * cut);
}

void FrameImage::centre_tree(WholeScratch& w, std::size_t pieces) const {
  // The centres along the grid's axes and wrapped into the cell.
  std::array<double, 3> height{};
  const auto wraps = grid_axes(w.centre, pieces, w.frac, w.wrapped, height);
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
      for (std::size_t c = 0; c < pieces; ++c) {
        lo = std::min(lo, w.frac[c][a]);
        hi = std::max(hi, w.frac[c][a]);
      }
      volume *= hi - lo;
    }
  }
  double reach = std::cbrt(2.0 * volume / static_cast<double>(pieces));
  if (!(reach > 0.0) || !std::isfinite(reach)) reach = 1.0;
  Forest forest(w.parent, w.size, pieces);
  w.centre_tree.clear();
  std::size_t apart = pieces;
  w.mark.assign(pieces, 1);
  // Links within the reach, the shortest first (Kruskal's rule); the reach
  // doubled until one piece is left. Every link shorter than the reach has
  // been taken when it doubles, so what is left to find lies between it and
  // twice it, and only from the pieces outside the largest joined so far.
  // Past the reach at which the grid holds under three cells along an axis
  // every pair left is tried.
  for (int round = 0; apart > 1; ++round) {
    PairGrid grid(*this, w, w.frac, w.wrapped, pieces, wraps, height, reach);
    PairGrid::Links found{w.centre_links, w.centre_keys, w.link_shift};
    grid.pairs(round == 0 ? nullptr : w.mark.data(), found, reach);
    // Those between pieces still apart, renumbered in the order found.
    std::size_t n_links = 0;
    for (std::size_t k = 0; k < found.n; ++k) {
      const auto l = w.centre_links[k];
      if (forest.find(l[0]) == forest.find(l[1])) continue;
      w.centre_links[n_links] = {std::min(l[0], l[1]), std::max(l[0], l[1])};
      w.centre_keys[n_links] = (w.centre_keys[k] & 0xffffffff00000000u) | n_links;
      ++n_links;
    }
    w.centre_keys.resize(n_links);
    sort_by_upper(w.centre_keys, w.keys_tmp, w.counts);
    for (const uint64_t k : w.centre_keys) {
      const auto& l = w.centre_links[static_cast<uint32_t>(k)];
      if (!forest.join(l[0], l[1])) continue;
      w.centre_tree.push_back(l);
      --apart;
    }
    if (apart <= 1) break;
    uint32_t largest = forest.find(0);
    for (uint32_t c = 0; c < pieces; ++c)
      if (w.size[forest.find(c)] > w.size[largest]) largest = forest.find(c);
    for (uint32_t c = 0; c < pieces; ++c) w.mark[c] = forest.find(c) != largest;
    reach *= 2.0;
  }
}

void FrameImage::place_pieces(WholeScratch& w, std::size_t pieces) const {
  w.move.assign(pieces, {0.0, 0.0, 0.0});
  if (pieces < 2) return;
  // Each piece at the nearest image of its centre from its neighbour's in
  // the shortest tree over their centres, walking out from piece 0.
  const auto place_from = [&](uint32_t from, uint32_t to) {
    const auto& cf = w.centre[from];
    const double at[3] = {cf[0] + w.move[from][0], cf[1] + w.move[from][1], cf[2] + w.move[from][2]};
    const auto& ct = w.centre[to];
    double d[3] = {ct[0] - at[0], ct[1] - at[1], ct[2] - at[2]};
    apply(d);
    for (std::size_t a = 0; a < 3; ++a) w.move[to][a] = at[a] + d[a] - ct[a];
  };
  if (pieces <= kMostApart) {
    // Few: the tree grown piece by piece (Prim's rule).
    w.steps.assign(pieces, std::numeric_limits<double>::infinity());  // each one's least squared distance
    w.piece_order.assign(pieces, 0);                                   // and from which piece
    w.mark.assign(pieces, 0);
    w.mark[0] = 1;
    for (std::size_t placed = 1, last = 0; placed < pieces; ++placed) {
      std::size_t next = pieces;
      for (std::size_t c = 1; c < pieces; ++c) {
        if (w.mark[c]) continue;
        double d[3] = {w.centre[c][0] - w.centre[last][0], w.centre[c][1] - w.centre[last][1],
                       w.centre[c][2] - w.centre[last][2]};
        const double r2 = apply(d);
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
    return;
  }
  centre_tree(w, pieces);
  // Breadth first along the tree from piece 0.
  neighbour_starts(w.centre_tree, pieces, w.adj_start);
  w.adj.resize(2 * w.centre_tree.size());
  w.order.assign(w.adj_start.begin(), w.adj_start.end() - 1);
  for (const auto& l : w.centre_tree) {
    w.adj[w.order[l[0]]++] = l[1];
    w.adj[w.order[l[1]]++] = l[0];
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
  double most = 0.0;
  const double cut = 2.0 * bond_reach(w, np, wraps, most);
  if (shortest && longest2 <= cut * cut * (1.0 - 1e-9)) return true;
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

  // A larger one: its tree over links within a contact reach, twice a
  // bond's, each piece walked from its first entry (the first atom's from
  // it); the tree kept walked first, and taken where its links are links of
  // this frame's and the pieces it leaves lie farther than the contact reach
  // from each other and from their own images: the frame's own tree has
  // then the same pieces, and any tree of a piece's links places it alike.
  w.pts.resize(np);
  for (std::size_t p = 0; p < np; ++p) w.pts[p] = w.at[w.present[p]];
  std::array<double, 3> height{};
  const auto wraps = grid_axes(w.pts, np, w.frac, w.wrapped, height);
  double most = 0.0;
  const double cut = 2.0 * bond_reach(w, np, wraps, most);
  std::size_t pieces = 0;
  const bool kept = keep && !keep->steps.empty() && keep->n == n && keep->present == np && keep->scale == scale_ &&
                    walk_kept(w, np, keep->steps, cut * cut * (1.0 - 1e-9), pieces) &&
                    pieces_apart(w, np, pieces, cut);
  if (!kept) {
    double taken = cut;  // (the cut shortest_links takes: it may widen it)
    pieces = shortest_links(w, np, wraps, height, taken, 2.0 * most);
    if (pieces > 1 && !keep) piece_bounds(w, np, pieces);
    if (keep) {
      // Kept where the next frame can take it: its pieces apart now.
      keep->steps.clear();
      if (pieces > kMostApart) piece_bounds(w, np, pieces);
      if (pieces_apart(w, np, pieces, taken)) {
        keep->n = n;
        keep->present = np;
        keep->scale = scale_;
        keep->steps.assign(w.walk.begin(), w.walk.end());
      }
    }
  }
  // Pieces no link joins (molecules of one group with no contact between
  // them): by their centres.
  place_pieces(w, pieces);
  for (uint32_t p = 1; p < np; ++p) {
    const auto& m = w.move[w.piece[p]];
    const double c[3] = {w.walked[p][0] + m[0], w.walked[p][1] + m[1], w.walked[p][2] + m[2]};
    settle(w.present[p], c);
  }
}

}  // namespace zodi_core::neighbors
