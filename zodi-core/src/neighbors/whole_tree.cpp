// Groups made whole by their own shape: the shortest tree over the
// nearest-image distances among a group's atoms, each atom placed from its
// neighbour in the tree at the nearest image of the link between them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include "zodi-core/src/neighbors/periodic_cell.hpp"
#include "zodi-core/src/pbc_utils.hpp"

namespace zodi_core::neighbors {

WholeScratch& WholeScratch::of_thread() {
  static thread_local WholeScratch scratch;
  return scratch;
}

WholeKept& WholeScratch::kept_for(const void* key) {
  for (WholeKept& k : kept)
    if (k.key == key) return k;
  // A new key: a slot of its own while there are few, then the slots in turn.
  constexpr std::size_t kMostKept = 1024;
  if (kept.size() < kMostKept) {
    kept.emplace_back();
    kept.back().key = key;
    return kept.back();
  }
  WholeKept& k = kept[kept_next++ % kMostKept];
  k.key = key;
  k.scale = 0.0;
  k.reach = 0.0;
  k.present.clear();
  k.steps.clear();
  return k;
}

namespace {

inline double sq3(const double* v) { return v[0] * v[0] + v[1] * v[1] + v[2] * v[2]; }

// The bucket of a grid cell in a hash table of `mask` + 1 buckets.
inline uint32_t bucket_of(int64_t x, int64_t y, int64_t z, uint64_t mask) {
  const uint64_t h = static_cast<uint64_t>(x) * 73856093u ^ static_cast<uint64_t>(y) * 19349663u ^
                     static_cast<uint64_t>(z) * 83492791u;
  return static_cast<uint32_t>(h & mask);
}

// Ten bits spread three apart (bit k to bit 3k).
inline uint32_t spread3(uint32_t v) {
  v &= 0x3ffu;
  v = (v | (v << 16)) & 0x030000ffu;
  v = (v | (v << 8)) & 0x0300f00fu;
  v = (v | (v << 4)) & 0x030c30c3u;
  v = (v | (v << 2)) & 0x09249249u;
  return v;
}

// The keys in ascending order of their upper 32 bits, keys equal there in
// the order they came (the lower 32 bits, an index, in ascending order when
// they came so): a radix sort eleven bits a pass.
void sort_by_upper(std::vector<uint64_t>& keys, std::vector<uint64_t>& tmp) {
  const std::size_t n = keys.size();
  if (n < 256) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  tmp.resize(n);
  uint32_t count[2048];
  for (const int shift : {32, 43, 54}) {
    std::memset(count, 0, sizeof count);
    for (const uint64_t k : keys) ++count[(k >> shift) & 2047u];
    uint32_t sum = 0;
    for (uint32_t& c : count) {
      const uint32_t here = c;
      c = sum;
      sum += here;
    }
    for (const uint64_t k : keys) tmp[count[(k >> shift) & 2047u]++] = k;
    keys.swap(tmp);
  }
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
  std::vector<uint32_t>& parent;
  std::vector<uint32_t>& size;
  Forest(std::vector<uint32_t>& p, std::vector<uint32_t>& s, std::size_t n) : parent(p), size(s) {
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

}  // namespace

double FrameImage::shortest_tree(WholeScratch& w, double kept_reach) const {
  const std::size_t np = w.pts.size();
  Forest forest(w.parent, w.size, np);
  std::size_t pieces = np;
  if (kept_reach > 0.0) {
    for (const auto& l : w.tree) pieces -= forest.join(l[0], l[1]) ? 1 : 0;
  } else {
    w.tree.clear();
    w.tree_limit2.clear();
  }

  // The grid's axes: across each vector of the rounding basis in a
  // triclinic cell (fractions of it, wrapped), along each axis an
  // orthorhombic cell wraps (the same), and along any other axis in lengths
  // (lo, hi: their span over the group).
  std::array<bool, 3> wraps{};
  std::array<double, 3> height{}, lo{}, hi{};
  for (std::size_t a = 0; a < 3; ++a) {
    if (kind_ == Kind::Triclinic) {
      const double c[3] = {round_inv_[a], round_inv_[3 + a], round_inv_[6 + a]};
      height[a] = (round_divide_ ? scale_ : 1.0) / std::sqrt(sq3(c));
    } else {
      height[a] = lengths_[a];
    }
    wraps[a] = height[a] > 0.0 && std::isfinite(height[a]);
    lo[a] = std::numeric_limits<double>::infinity();
    hi[a] = -lo[a];
  }
  w.frac.resize(np);
  for (std::size_t p = 0; p < np; ++p) {
    const double* d = w.pts[p].data();
    for (std::size_t a = 0; a < 3; ++a) {
      double f = d[a];
      if (wraps[a]) {
        f = kind_ == Kind::Triclinic ? fraction(d, a) : d[a] / lengths_[a];
        f -= std::floor(f);
      }
      w.frac[p][a] = f;
      lo[a] = std::min(lo[a], f);
      hi[a] = std::max(hi[a], f);
    }
  }
  // Each atom wrapped into the cell the grid's axes span: two atoms in
  // cells next to each other lie at their nearest image as they are unless
  // the grid wraps between them.
  w.wrapped.resize(np);
  for (std::size_t p = 0; p < np; ++p) {
    const auto& f = w.frac[p];
    for (std::size_t a = 0; a < 3; ++a) {
      if (kind_ == Kind::Triclinic)
        w.wrapped[p][a] = f[0] * round_[a] + f[1] * round_[3 + a] + f[2] * round_[6 + a];
      else
        w.wrapped[p][a] = wraps[a] ? f[a] * lengths_[a] : f[a];
    }
  }

  // The squared length of the nearest image of y - x where it is no longer
  // than sqrt(limit2) (larger otherwise): a difference inside the reach of
  // its own image as it is.
  const double own = own_reach_;
  const auto length2 = [&](const std::array<double, 3>& x, const std::array<double, 3>& y, double limit2) {
    double d[3] = {y[0] - x[0], y[1] - x[1], y[2] - x[2]};
    if (std::fabs(d[0]) < own && std::fabs(d[1]) < own && std::fabs(d[2]) < own) return sq3(d);
    return nearest_within2(d, limit2);
  };

  // The reach: one and a half times the lower quartile of the steps between
  // atoms next to each other along a Z-order curve through the grid's axes
  // (about a bond, in any unit and any listing), within half the shortest
  // lattice vector and no wider than cells holding two of the group's atoms
  // on average; or the reach the links kept were found within.
  double reach = kept_reach;
  if (!(kept_reach > 0.0)) {
    w.keys.resize(np);
    for (std::size_t p = 0; p < np; ++p) {
      uint32_t code = 0;
      for (std::size_t a = 0; a < 3; ++a) {
        const double span = wraps[a] ? 1.0 : hi[a] - lo[a];
        const double u = wraps[a] ? w.frac[p][a] : (span > 0.0 ? (w.frac[p][a] - lo[a]) / span : 0.0);
        const double q = std::clamp(std::floor(u * 1024.0), 0.0, 1023.0);
        code |= spread3(static_cast<uint32_t>(q)) << a;
      }
      w.keys[p] = (static_cast<uint64_t>(code) << 32) | p;
    }
    sort_by_upper(w.keys, w.keys_tmp);
    w.steps.clear();
    for (std::size_t t = 1; t < np; ++t) {
      const uint32_t p = static_cast<uint32_t>(w.keys[t - 1]), q = static_cast<uint32_t>(w.keys[t]);
      const double r2 = length2(w.wrapped[p], w.wrapped[q], std::numeric_limits<double>::infinity());
      if (r2 > 0.0 && std::isfinite(r2)) w.steps.push_back(r2);
    }
    const double half = std::sqrt(half_lattice2_);
    if (!w.steps.empty()) {
      const auto quarter = w.steps.begin() + static_cast<std::ptrdiff_t>(w.steps.size() / 4);
      std::nth_element(w.steps.begin(), quarter, w.steps.end());
      reach = 1.5 * std::sqrt(*quarter);
    }
    if (!(reach <= half)) reach = half;
    double volume = 1.0;
    if (kind_ == Kind::Triclinic) {
      volume = std::fabs(pbc_utils::determinant3(cell_));
    } else {
      for (std::size_t a = 0; a < 3; ++a) volume *= wraps[a] ? lengths_[a] : std::numeric_limits<double>::infinity();
    }
    reach = std::min(reach, std::cbrt(2.0 * volume / static_cast<double>(np)));
    reach = std::max(reach, 1e-4 * half);
  }

  // The grid: cells at least a little wider than `width` across each axis
  // (a whole number of them around a wrapped one); indexed densely where
  // every axis wraps and they number a few dozen an entry at most, hashed
  // into twice as many buckets as entries otherwise. w.order holds the
  // entries by bucket, w.frac... their positions (w.sorted) in that order.
  constexpr int64_t kMostBins = int64_t{1} << 20;
  std::array<int64_t, 3> bins{};
  std::array<std::array<int64_t, 3>, 3> offsets{};
  std::array<std::size_t, 3> n_offsets{};
  bool dense = false;
  std::size_t table = 0;
  uint64_t mask = 0;
  w.bin.resize(np);
  w.sorted.resize(np);
  const auto bucket = [&](int64_t x, int64_t y, int64_t z) -> uint32_t {
    if (dense) return static_cast<uint32_t>((x * bins[1] + y) * bins[2] + z);
    return bucket_of(x, y, z, mask);
  };
  const auto build_grid = [&](double width) {
    const double cell_width = 1.01 * width;
    double cells = 1.0;
    dense = true;
    for (std::size_t a = 0; a < 3; ++a) {
      bins[a] = 0;
      if (wraps[a]) {
        const double m = std::floor(height[a] / cell_width);
        bins[a] = m < 1.0 ? 1 : (m > static_cast<double>(kMostBins) ? kMostBins : static_cast<int64_t>(m));
        cells *= static_cast<double>(bins[a]);
      } else {
        dense = false;
      }
      // The neighbouring cells along the axis, each once where it holds
      // fewer than three.
      if (bins[a] == 1) {
        offsets[a] = {0, 0, 0};
        n_offsets[a] = 1;
      } else if (bins[a] == 2) {
        offsets[a] = {0, 1, 0};
        n_offsets[a] = 2;
      } else {
        offsets[a] = {-1, 0, 1};
        n_offsets[a] = 3;
      }
    }
    dense = dense && cells <= 32.0 * static_cast<double>(np) + 32768.0;
    if (dense) {
      table = static_cast<std::size_t>(cells);
    } else {
      table = 16;
      while (table < 2 * np) table *= 2;
      mask = table - 1;
    }
    w.bucket_start.assign(table + 1, 0);
    for (std::size_t p = 0; p < np; ++p) {
      auto& b = w.bin[p];
      for (std::size_t a = 0; a < 3; ++a) {
        const double f = w.frac[p][a];
        if (bins[a] > 0) {
          const double i = std::floor(f * static_cast<double>(bins[a]));
          b[a] = static_cast<int32_t>(std::clamp(i, 0.0, static_cast<double>(bins[a] - 1)));
        } else {
          b[a] = static_cast<int32_t>(std::clamp(std::floor(f / cell_width), -1e9, 1e9));
        }
      }
      ++w.bucket_start[bucket(b[0], b[1], b[2]) + 1];
    }
    for (std::size_t b = 0; b < table; ++b) w.bucket_start[b + 1] += w.bucket_start[b];
    w.order.resize(np);
    for (std::size_t p = 0; p < np; ++p) {
      // Each bucket's start steps on as it fills: after, it is the next one's.
      const auto& b = w.bin[p];
      w.order[w.bucket_start[bucket(b[0], b[1], b[2])]++] = static_cast<uint32_t>(p);
    }
    for (std::size_t b = table; b > 0; --b) w.bucket_start[b] = w.bucket_start[b - 1];
    w.bucket_start[0] = 0;
    for (std::size_t t = 0; t < np; ++t) w.sorted[t] = w.wrapped[w.order[t]];
  };
  // visit(u) for each bucket u of the cells around entry p's (a bucket
  // twice where two of those cells share it).
  const auto around = [&](uint32_t p, auto&& visit) {
    const auto& b = w.bin[p];
    int64_t c[3][3];
    for (std::size_t a = 0; a < 3; ++a)
      for (std::size_t o = 0; o < n_offsets[a]; ++o) {
        int64_t i = static_cast<int64_t>(b[a]) + offsets[a][o];
        if (bins[a] > 0) {
          if (i < 0) i += bins[a];
          if (i >= bins[a]) i -= bins[a];
        }
        c[a][o] = i;
      }
    for (std::size_t x = 0; x < n_offsets[0]; ++x)
      for (std::size_t y = 0; y < n_offsets[1]; ++y)
        for (std::size_t z = 0; z < n_offsets[2]; ++z) visit(bucket(c[0][x], c[1][y], c[2][z]));
  };

  // Every link within the reach, shortest first (Kruskal's rule).
  if (!(kept_reach > 0.0)) {
    const double reach2 = reach * reach;
    build_grid(reach);
    std::size_t n_links = 0;
    w.keys.resize(w.links.size());
    // Each pair once: where every axis holds three cells or more, from the
    // entry's own cell (the entries after it) and the thirteen cells after it
    // around it; otherwise from every cell around it, the entries after it.
    const bool half_shell = n_offsets[0] == 3 && n_offsets[1] == 3 && n_offsets[2] == 3;
    for (uint32_t t = 0; t < np; ++t) {
      const auto x = w.sorted[t];
      // Each candidate written at the end and kept where within the reach.
      const auto link = [&](uint32_t from, uint32_t to) {
        if (to <= from) return;
        if (w.links.size() < n_links + (to - from)) {
          w.links.resize(2 * (n_links + (to - from)));
          w.keys.resize(w.links.size());
        }
        const uint32_t p = w.order[t];
        for (uint32_t s = from; s < to; ++s) {
          const double r2 = length2(x, w.sorted[s], reach2);
          w.keys[n_links] = (length_bits(r2) << 32) | n_links;
          w.links[n_links] = {p, w.order[s]};
          n_links += r2 <= reach2;
        }
      };
      if (!half_shell) {
        around(w.order[t], [&](uint32_t u) { link(std::max(w.bucket_start[u], t + 1), w.bucket_start[u + 1]); });
        continue;
      }
      const auto& b = w.bin[w.order[t]];
      const auto step = [&](std::size_t a, int64_t o) {
        int64_t i = static_cast<int64_t>(b[a]) + o;
        if (bins[a] > 0) {
          if (i < 0) i += bins[a];
          if (i >= bins[a]) i -= bins[a];
        }
        return i;
      };
      if (dense) {
        // Cells along the last axis lie next to each other: the three of a
        // column are one run of entries where the column does not wrap there.
        const int64_t z = b[2], nz = bins[2];
        // (`first`: the least entry taken from the entry's own cell.)
        const auto column = [&](int64_t x, int64_t y, int64_t from, int64_t to, uint32_t first) {
          const uint32_t base = static_cast<uint32_t>((x * bins[1] + y) * nz);
          if (from >= 0 && to < nz) {
            link(std::max(first, w.bucket_start[base + from]), w.bucket_start[base + to + 1]);
            return;
          }
          for (int64_t c = from; c <= to; ++c) {
            const uint32_t u = base + static_cast<uint32_t>(c < 0 ? c + nz : c >= nz ? c - nz : c);
            link(c == z ? std::max(first, w.bucket_start[u]) : w.bucket_start[u], w.bucket_start[u + 1]);
          }
        };
        column(b[0], b[1], z, z + 1, t + 1);
        column(b[0], step(1, 1), z - 1, z + 1, 0);
        for (int64_t dy = -1; dy <= 1; ++dy) column(step(0, 1), step(1, dy), z - 1, z + 1, 0);
        continue;
      }
      const uint32_t own_bucket = bucket(b[0], b[1], b[2]);
      link(t + 1, w.bucket_start[own_bucket + 1]);
      for (int64_t dx = 0; dx <= 1; ++dx)
        for (int64_t dy = dx ? -1 : 0; dy <= 1; ++dy)
          for (int64_t dz = dx || dy ? -1 : 1; dz <= 1; ++dz) {
            const uint32_t u = bucket(step(0, dx), step(1, dy), step(2, dz));
            link(w.bucket_start[u], w.bucket_start[u + 1]);
          }
    }
    w.keys.resize(n_links);
    sort_by_upper(w.keys, w.keys_tmp);
    for (const uint64_t k : w.keys) {
      const auto& l = w.links[static_cast<uint32_t>(k)];
      if (!forest.join(l[0], l[1])) continue;
      w.tree.push_back(l);
      w.tree_limit2.push_back(4.0 * reach2);
      if (--pieces == 1) return reach;
    }
  }

  // The pieces still apart: each (but the largest) joined by its shortest
  // link out within twice the reach, while any has one (Boruvka's rule; ties
  // go to the link between the lower entries). A bucket holds its entries
  // by piece, and a piece's own are passed over by runs. Pieces farther
  // apart than that are not in contact: join_by_shape places them by their
  // centres.
  if (pieces == 1) return reach;
  w.root.resize(np);
  w.best2.resize(np);
  w.best.resize(np);
  w.run_end.resize(np);
  w.active.resize(np);
  for (uint32_t p = 0; p < np; ++p) w.active[p] = kept_reach > 0.0 ? w.placed_entry[p] : 1;
  const double wide = 2.0 * reach;
  const double wide2 = wide * wide;
  build_grid(wide);
  // (Joining pieces of a kept tree, one round: each piece broken off by
  // its shortest link out.)
  for (bool joined = true, more = true; joined && more && pieces > 1; more = !(kept_reach > 0.0)) {
    uint32_t largest = forest.find(0);
    for (uint32_t p = 0; p < np; ++p) {
      w.root[p] = forest.find(p);
      if (w.size[w.root[p]] > w.size[largest]) largest = w.root[p];
    }
    // Each bucket's entries by piece (and by cell where the grid is
    // hashed), w.run_end the end of each one's run.
    const auto before = [&](uint32_t x, uint32_t y) {
      if (w.root[x] != w.root[y]) return w.root[x] < w.root[y];
      if (!dense && w.bin[x] != w.bin[y]) return w.bin[x] < w.bin[y];
      return x < y;
    };
    const auto same_run = [&](uint32_t x, uint32_t y) {
      return w.root[x] == w.root[y] && (dense || w.bin[x] == w.bin[y]);
    };
    for (std::size_t b = 0; b < table; ++b) {
      const uint32_t first = w.bucket_start[b], last = w.bucket_start[b + 1];
      bool mixed = false;  // (most buckets hold one run already)
      for (uint32_t t = first + 1; t < last && !mixed; ++t) mixed = !same_run(w.order[first], w.order[t]);
      if (mixed) {
        std::sort(w.order.begin() + first, w.order.begin() + last, before);
        for (uint32_t t = first; t < last; ++t) w.sorted[t] = w.wrapped[w.order[t]];
      }
      for (uint32_t t = last; t > first; --t)
        w.run_end[t - 1] = t < last && same_run(w.order[t], w.order[t - 1]) ? w.run_end[t] : t;
    }
    for (uint32_t p = 0; p < np; ++p) w.best2[p] = std::numeric_limits<double>::infinity();
    // From each run of a piece but the largest, once a run: the runs of
    // other pieces in the cells around its cell. Pieces that can find no
    // link (w.active 0) are passed over: those farther from every other
    // than twice the reach where links were kept (w.placed_entry 0), and
    // those that found none and took none in the round before.
    for (uint32_t t0 = 0; t0 < np; t0 = w.run_end[t0]) {
      const uint32_t t1 = w.run_end[t0], r = w.root[w.order[t0]];
      if (r == largest || !w.active[w.order[t0]]) continue;
      around(w.order[t0], [&](uint32_t u) {
        for (uint32_t s = w.bucket_start[u]; s < w.bucket_start[u + 1]; ++s) {
          const uint32_t q = w.order[s];
          if (w.root[q] == r) {
            s = w.run_end[s] - 1;
            continue;
          }
          for (uint32_t t = t0; t < t1; ++t) {
            const double r2 = length2(w.sorted[t], w.sorted[s], wide2);
            if (!(r2 <= wide2) || r2 > w.best2[r]) continue;
            const uint32_t p = w.order[t];
            const std::array<uint32_t, 2> l = {std::min(p, q), std::max(p, q)};
            if (r2 == w.best2[r] && !(l < w.best[r])) continue;
            w.best2[r] = r2;
            w.best[r] = l;
          }
        }
      });
    }
    joined = false;
    for (uint32_t p = 0; p < np; ++p) {
      if (w.root[p] != p || p == largest || !(w.best2[p] <= wide2)) continue;
      const auto& l = w.best[p];
      if (!forest.join(l[0], l[1])) continue;
      w.tree.push_back(l);
      w.tree_limit2.push_back(4.0 * wide2);
      joined = true;
      --pieces;
    }
    // Active next round: the pieces that found a link or took one.
    w.active_root.assign(np, 0);
    for (uint32_t p = 0; p < np; ++p) {
      const uint32_t r = forest.find(p);
      if (r != w.root[p] || w.best2[w.root[p]] <= wide2) w.active_root[r] = 1;
    }
    for (uint32_t p = 0; p < np; ++p) w.active[p] = w.active_root[forest.find(p)];
  }
  return reach;
}

void FrameImage::join_by_shape(std::size_t n, WholeScratch& w, const void* key) const {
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
  // from the first atom, that image to the bit.
  const auto settle = [&](uint32_t j, const double* c) {
    const double e[3] = {c[0] - w.at[j][0], c[1] - w.at[j][1], c[2] - w.at[j][2]};
    if (!(sq3(e) < half_lattice2_)) w.pos[j] = {c[0], c[1], c[2]};
    else w.pos[j] = w.at[j];
    w.placed[j] = 1;
  };
  settle(w.present[0], w.at[w.present[0]].data());

  // A small group: the shortest tree over its nearest-image distances, each
  // next atom the one nearest to an atom placed (its nearest placed atom
  // kept per atom left: w.key, w.key_from, w.key_e).
  constexpr std::size_t kAllPairs = 64;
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

  // A larger one: the tree's links found on a grid (or kept from the
  // caller's last frame while they stay short), each piece walked from its
  // first entry (the first atom's piece from it, where it lies).
  w.pts.resize(np);
  for (std::size_t p = 0; p < np; ++p) w.pts[p] = w.at[w.present[p]];
  // The walk: w.frac each entry's place in its piece, w.root its piece,
  // w.run_end the pieces' first entries. Along kept steps (`check`), a link
  // grown past its bound is not taken: the entry beyond starts a piece of
  // its own, and the links taken are left in w.tree. Returns how many were
  // not taken.
  w.frac.resize(np);
  w.root.resize(np);
  const auto walk = [&](std::span<const WholeStep> steps, bool check) {
    w.run_end.clear();
    if (check) {
      w.tree.clear();
      w.tree_limit2.clear();
    }
    std::size_t broken = 0;
    w.broke_off.clear();
    for (const WholeStep& st : steps) {
      double e[3] = {0.0, 0.0, 0.0};
      bool start = st.from == WholeStep::kStart;
      if (!start) {
        for (std::size_t a = 0; a < 3; ++a) e[a] = w.pts[st.to][a] - w.pts[st.from][a];
        const double r2 = apply(e);
        if (check && !(r2 <= st.limit2)) {
          start = true;
          ++broken;
        } else if (check) {
          w.tree.push_back({st.from, st.to});
          w.tree_limit2.push_back(st.limit2);
        }
      }
      if (start) {
        w.root[st.to] = static_cast<uint32_t>(w.run_end.size());
        w.broke_off.push_back(st.from != WholeStep::kStart);
        w.run_end.push_back(st.to);
        w.frac[st.to] = w.pts[st.to];
        continue;
      }
      const auto& f = w.frac[st.from];
      w.frac[st.to] = {f[0] + e[0], f[1] + e[1], f[2] + e[2]};
      w.root[st.to] = w.root[st.from];
    }
    return broken;
  };
  // The pieces' centres (w.centre) and sizes (w.size) after a walk; returns
  // whether any two may lie within `reach` of each other (their centres no
  // farther apart than that and the largest distances of their atoms from
  // them).
  const auto centres = [&](double reach) {
    bool any = false;
    const std::size_t n_pieces = w.run_end.size();
    w.centre.assign(n_pieces, {0.0, 0.0, 0.0});
    w.size.assign(n_pieces, 0);
    w.best2.assign(n_pieces, 0.0);  // squared radii
    for (uint32_t p = 0; p < np; ++p) {
      const uint32_t c = w.root[p];
      for (std::size_t a = 0; a < 3; ++a) w.centre[c][a] += w.frac[p][a];
      ++w.size[c];
    }
    for (std::size_t c = 0; c < n_pieces; ++c)
      for (std::size_t a = 0; a < 3; ++a) w.centre[c][a] /= static_cast<double>(w.size[c]);
    if (!(reach > 0.0)) return true;
    for (uint32_t p = 0; p < np; ++p) {
      const auto& c = w.centre[w.root[p]];
      const double d[3] = {w.frac[p][0] - c[0], w.frac[p][1] - c[1], w.frac[p][2] - c[2]};
      w.best2[w.root[p]] = std::max(w.best2[w.root[p]], sq3(d));
    }
    // Pieces of the tree as kept that may: w.parent 1; their entries, and
    // those of the pieces broken off it, w.placed_entry 1.
    w.parent.assign(n_pieces, 0);
    for (std::size_t i = 0; i < n_pieces; ++i)
      for (std::size_t j = i + 1; j < n_pieces && !w.broke_off[i]; ++j) {
        if (w.broke_off[j]) continue;
        double d[3] = {w.centre[j][0] - w.centre[i][0], w.centre[j][1] - w.centre[i][1],
                       w.centre[j][2] - w.centre[i][2]};
        const double apart = std::sqrt(apply(d)) - std::sqrt(w.best2[i]) - std::sqrt(w.best2[j]);
        if (!(apart > reach)) w.parent[i] = w.parent[j] = 1, any = true;
      }
    w.placed_entry.resize(np);
    for (uint32_t p = 0; p < np; ++p) w.placed_entry[p] = w.parent[w.root[p]] || w.broke_off[w.root[p]];
    return any;
  };
  // A kept tree walked again. Where a few of its links have grown long, or
  // it left pieces apart that may have come into contact since, the pieces
  // the rest leaves are joined anew; where many have (another group under
  // the key, atoms listed otherwise), the tree is found anew.
  WholeKept* kept = key ? &w.kept_for(key) : nullptr;
  const bool same = kept && kept->scale == scale_ && kept->present == w.present && kept->reach > 0.0;
  const std::size_t broken = same ? walk(kept->steps, true) : np;
  const bool repair = same && 20 * broken <= np;
  bool have_centres = false;
  if (repair && w.run_end.size() > 1) have_centres = !centres(2.0 * kept->reach) && broken == 0;
  if (broken > 0 || (w.run_end.size() > 1 && !have_centres)) {
    const double reach = shortest_tree(w, repair ? kept->reach : 0.0);
    // The walk's steps, breadth first from each piece's first entry.
    w.adj_start.assign(np + 1, 0);
    for (const auto& l : w.tree) {
      ++w.adj_start[l[0] + 1];
      ++w.adj_start[l[1] + 1];
    }
    for (std::size_t p = 0; p < np; ++p) w.adj_start[p + 1] += w.adj_start[p];
    w.adj.resize(2 * w.tree.size());
    w.order.assign(w.adj_start.begin(), w.adj_start.end() - 1);  // each entry's next free slot
    for (uint32_t k = 0; k < w.tree.size(); ++k) {
      w.adj[w.order[w.tree[k][0]]++] = k;
      w.adj[w.order[w.tree[k][1]]++] = k;
    }
    w.placed_entry.assign(np, 0);
    w.steps_walk.clear();
    for (uint32_t first = 0; first < np; ++first) {
      if (w.placed_entry[first]) continue;
      w.placed_entry[first] = 1;
      const std::size_t from = w.steps_walk.size();
      w.steps_walk.push_back({WholeStep::kStart, first, 0.0});
      for (std::size_t t = from; t < w.steps_walk.size(); ++t) {
        const uint32_t p = w.steps_walk[t].to;
        for (uint32_t s = w.adj_start[p]; s < w.adj_start[p + 1]; ++s) {
          const uint32_t k = w.adj[s], q = w.tree[k][0] ^ w.tree[k][1] ^ p;
          if (w.placed_entry[q]) continue;
          w.placed_entry[q] = 1;
          w.steps_walk.push_back({p, q, w.tree_limit2[k]});
        }
      }
    }
    walk(w.steps_walk, false);
    if (kept) {
      kept->scale = scale_;
      kept->reach = reach;
      kept->present.assign(w.present.begin(), w.present.end());
      kept->steps.assign(w.steps_walk.begin(), w.steps_walk.end());
    }
  }
  // Pieces no link joined (molecules of one group with no contact between
  // them): each at the nearest image of its centre from the nearest centre
  // of those placed (Prim's rule over the centres, from the first atom's
  // piece), moved by the lattice vector that takes it there.
  const std::size_t n_pieces = w.run_end.size();
  w.move.assign(n_pieces, {0.0, 0.0, 0.0});
  if (n_pieces > 1) {
    if (!have_centres) centres(0.0);
    w.best2.assign(n_pieces, std::numeric_limits<double>::infinity());
    w.best_move.assign(n_pieces, {0.0, 0.0, 0.0});
    w.parent.assign(n_pieces, 0);  // 1: placed
    w.parent[0] = 1;
    for (std::size_t placed = 1, last = 0; placed < n_pieces; ++placed) {
      const auto& cl = w.centre[last];
      const double at[3] = {cl[0] + w.move[last][0], cl[1] + w.move[last][1], cl[2] + w.move[last][2]};
      std::size_t next = n_pieces;
      for (std::size_t c = 1; c < n_pieces; ++c) {
        if (w.parent[c]) continue;
        const auto& cc = w.centre[c];
        double d[3] = {cc[0] - at[0], cc[1] - at[1], cc[2] - at[2]};
        const double r2 = apply(d);
        if (r2 < w.best2[c]) {
          w.best2[c] = r2;
          for (std::size_t a = 0; a < 3; ++a) w.best_move[c][a] = at[a] + d[a] - cc[a];
        }
        if (next == n_pieces || w.best2[c] < w.best2[next]) next = c;
      }
      w.move[next] = w.best_move[next];
      w.parent[next] = 1;
      last = next;
    }
  }
  for (uint32_t p = 1; p < np; ++p) {
    const auto& m = w.move[w.root[p]];
    const double c[3] = {w.frac[p][0] + m[0], w.frac[p][1] + m[1], w.frac[p][2] + m[2]};
    settle(w.present[p], c);
  }
}

}  // namespace zodi_core::neighbors
