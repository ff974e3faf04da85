#include "vorn-pack/src/gencan_objective.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "vorn-pack/src/self_image.hpp"
#include "zodi-core/src/constraint_penalty.hpp"

namespace vorn_pack::gencan_objective {

namespace {

using Pair = std::pair<std::size_t, std::size_t>;

// The 13 forward neighbours; with the cell itself they cover every unordered
// pair of adjacent cells once.
constexpr std::int64_t kHalfShell[13][3] = {{1, 0, 0}, {0, 1, 0},  {0, 0, 1},  {1, 1, 0},   {1, -1, 0},
                                             {1, 0, 1}, {1, 0, -1}, {0, 1, 1},  {0, 1, -1},  {1, 1, 1},
                                             {1, 1, -1}, {1, -1, 1}, {1, -1, -1}};

std::uint64_t splitmix(std::uint64_t z) noexcept {
  z += 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// floor-ed float to a 32-bit count: NaN gives 0, out of range saturates.
std::int32_t sat_i32(float v) noexcept {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// ceil-ed float to an unsigned count: negative or NaN gives 0, too large saturates.
std::uint64_t sat_u64(float v) noexcept {
  if (!(v > 0.0f)) return 0;
  if (v >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::int64_t mod_nonneg(std::int64_t v, std::int64_t n) noexcept {
  const std::int64_t r = v % n;
  return r < 0 ? r + n : r;
}

// Offset d from the origin of a periodic axis of length len (> 0) wrapped
// into [0, len); a value that rounds up to len is the near face, 0.
inline float wrap_offset(float d, float len) noexcept {
  d = d - std::floor(d / len) * len;
  return d >= len ? d - len : d;
}

// Cell id with a cell edge per axis.
inline std::uint64_t cell_id_axes(const Vec3& p, const Vec3& origin, const Vec3& box_len,
                           const std::array<std::uint64_t, 3>& n, bool periodic, const Vec3& cell_axis) {
  std::int64_t k[3];
  for (int a = 0; a < 3; ++a) {
    float d = p[a] - origin[a];
    const std::int64_t na = static_cast<std::int32_t>(n[a]);
    if (periodic) {
      const float len = box_len[a];
      if (len > 0.0f) d = wrap_offset(d, len);
      // The wrapped offset almost always lands in the grid: the division
      // of the modulo is only needed past its ends.
      const std::int64_t v = sat_i32(std::floor(d / cell_axis[a]));
      k[a] = na > 0 ? (v >= 0 && v < na ? v : mod_nonneg(v, na)) : 0;
    } else {
      k[a] = std::clamp<std::int64_t>(sat_i32(std::floor(d / cell_axis[a])), 0, std::max<std::int64_t>(na - 1, 0));
    }
  }
  const std::int64_t nx = static_cast<std::int32_t>(n[0]), ny = static_cast<std::int32_t>(n[1]);
  return static_cast<std::uint64_t>(k[0] + nx * (k[1] + ny * k[2]));
}

// Runs the cell-list enumeration over `considered`, calling pair(i, j, d, dd)
// for every candidate pair closer than `cutoff` (d = p_i - p_j, the minimum
// image with a periodic box, dd = |d|^2); farther candidates are dropped
// before the call. Each pair of atoms is produced at most once. `kind`, when
// given, classes every atom: 1 movable, 0 fixed (pairs of two fixed atoms
// are never produced), 2 inert (never produced).
template <class F>
void for_each_candidate_pair(std::span<const std::size_t> considered, std::span<const Vec3> positions, float fbins,
                             float max_radius, const std::optional<zodi_core::pbc::PbcBox>& pbc,
                             ObjectiveBuffer& b, float cutoff, const std::uint8_t* kind, F&& pair) {
  const std::size_t count = considered.size();
  const bool periodic = pbc.has_value();
  Vec3 box_len{0.0f, 0.0f, 0.0f}, half{0.0f, 0.0f, 0.0f};
  if (periodic) {
    box_len = pbc->length;
    for (int k = 0; k < 3; ++k) half[k] = 0.5f * box_len[k];
  }
  const float cut2 = cutoff * cutoff;
  // d = p - q, reduced to the minimum image, and the pair passed on when close.
  auto emit = [&](std::size_t i, const Vec3& p, std::size_t j, const Vec3& q) {
    Vec3 d{p[0] - q[0], p[1] - q[1], p[2] - q[2]};
    if (periodic) {
      for (int k = 0; k < 3; ++k)
        if (box_len[k] > 0.0f && !(std::fabs(d[k]) <= half[k])) d[k] = d[k] - std::round(d[k] / box_len[k]) * box_len[k];
    }
    const float dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    if (dd < cut2) pair(i, j, d, dd);
  };
  auto all_pairs = [&]() {
    for (std::size_t a = 0; a < count; ++a)
      for (std::size_t c = a + 1; c < count; ++c)
        emit(considered[a], positions[considered[a]], considered[c], positions[considered[c]]);
  };

  const float cell = std::fmax(fbins * (2.0f * max_radius), 1e-6f);
  Vec3 origin{0.0f, 0.0f, 0.0f}, extent{0.0f, 0.0f, 0.0f};
  if (periodic) {
    origin = pbc->min;
    extent = pbc->length;
  } else {
    Vec3 lo{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
            std::numeric_limits<float>::infinity()};
    Vec3 hi{-lo[0], -lo[1], -lo[2]};
    for (const std::size_t a : considered) {
      const Vec3& p = positions[a];
      for (int k = 0; k < 3; ++k) {
        if (p[k] < lo[k]) lo[k] = p[k];
        if (p[k] > hi[k]) hi[k] = p[k];
      }
    }
    for (int k = 0; k < 3; ++k) {
      origin[k] = lo[k];
      const float e = hi[k] - lo[k];
      extent[k] = std::isnan(e) ? cell : std::fmax(e, cell);
    }
  }
  std::array<std::uint64_t, 3> n{};
  Vec3 cell_axis{cell, cell, cell};
  for (int k = 0; k < 3; ++k) n[k] = std::max<std::uint64_t>(sat_u64(std::ceil(extent[k] / cell)), 1);
  if (periodic) {
    // Whole cells only: a partial last cell would leave pairs across the box
    // face two cells apart. The cells are stretched to L / n >= c instead.
    for (int k = 0; k < 3; ++k) {
      std::uint64_t nk = std::max<std::uint64_t>(sat_u64(std::floor(extent[k] / cell)), 1);
      while (nk > 1 && extent[k] / static_cast<float>(nk) < cell) --nk;
      n[k] = nk;
      cell_axis[k] = nk > 1 ? extent[k] / static_cast<float>(nk) : std::fmax(extent[k], cell);
    }
  }
  std::uint64_t nxy = 0, ncell = 0;
  if (__builtin_mul_overflow(n[0], n[1], &nxy) || __builtin_mul_overflow(nxy, n[2], &ncell)) {
    all_pairs();
    return;
  }
  // Cell indices are 32-bit per axis; a grid beyond that cannot be indexed.
  constexpr std::uint64_t kMaxAxis = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  if (n[0] > kMaxAxis || n[1] > kMaxAxis || n[2] > kMaxAxis) {
    all_pairs();
    return;
  }
  auto cell_of = [&](std::size_t a) { return cell_id_axes(positions[a], origin, box_len, n, periodic, cell_axis); };

  const bool dense = ncell <= 5000000 && ncell <= std::max<std::uint64_t>(8 * static_cast<std::uint64_t>(count), 1024);
  if (dense) {
    b.cell_counts.assign(ncell, 0);
    b.cell_ids.clear();
    b.atom_order.clear();
    b.occupied_cells.clear();
    for (const std::size_t a : considered) {
      const std::uint64_t id = cell_of(a);
      if (b.cell_counts[id] == 0) b.occupied_cells.push_back(id);
      ++b.cell_counts[id];
      b.cell_ids.push_back(id);
      b.atom_order.push_back(a);
    }
    b.cell_offsets.assign(ncell + 1, 0);
    for (std::uint64_t i = 0; i < ncell; ++i) b.cell_offsets[i + 1] = b.cell_offsets[i] + b.cell_counts[i];
    if (b.cell_offsets[ncell] != count) {
      all_pairs();
      return;
    }
    b.cell_cursor.assign(b.cell_offsets.begin(), b.cell_offsets.end());
    b.cell_atoms.resize(count);
    for (std::size_t k = 0; k < count; ++k) b.cell_atoms[b.cell_cursor[b.cell_ids[k]]++] = b.atom_order[k];
  } else {
    if (!b.slot_of_cell.empty()) b.slot_of_cell.clear();
    b.occupied_slots.clear();
    std::size_t j = 0;
    for (const std::size_t a : considered) {
      const std::uint64_t id = cell_of(a);
      std::size_t slot = 0;
      const std::size_t* found = b.slot_of_cell.empty() ? nullptr : b.slot_of_cell.find(id);
      if (found == nullptr) {
        if (j == b.slots.size()) b.slots.emplace_back();
        b.slots[j].cell_id = id;
        b.slots[j].atoms.clear();
        b.slot_of_cell.insert(id, j);
        b.occupied_slots.push_back(j);
        slot = j++;
      } else {
        slot = *found;
      }
      b.slots[slot].atoms.push_back(a);
    }
    std::sort(b.occupied_slots.begin(), b.occupied_slots.end(),
              [&](std::uint64_t x, std::uint64_t y) { return b.slots[x].cell_id < b.slots[y].cell_id; });
    b.cell_ids.clear();
    b.cell_offsets.clear();
    b.cell_atoms.clear();
    for (const std::uint64_t s : b.occupied_slots) {
      b.cell_ids.push_back(b.slots[s].cell_id);
      b.cell_offsets.push_back(b.cell_atoms.size());
      b.cell_atoms.insert(b.cell_atoms.end(), b.slots[s].atoms.begin(), b.slots[s].atoms.end());
    }
    b.cell_offsets.push_back(b.cell_atoms.size());
  }
  auto kind_of = [&](std::uint64_t a) -> std::uint8_t { return kind ? kind[a] : 1; };
  // The coordinates and atoms of cell_atoms copied in cell order, each cell's
  // run holding its movable atoms, then its fixed ones (consideration order
  // kept within each), then the inert ones; cell_split holds the movable and
  // fixed counts of every occupied cell (by id when dense, by slot when
  // sparse). The distance loops then read neighbour cells as contiguous runs.
  // In a periodic box the copy holds each atom's offset from the box origin
  // wrapped into the box, as its cell was found: within a cell and between
  // cells not across a face, differences of these are the minimum image.
  b.sorted_x.resize(count);
  b.sorted_y.resize(count);
  b.sorted_z.resize(count);
  b.sorted_atoms.resize(count);
  b.cell_split.resize(dense ? ncell : b.cell_ids.size());
  auto wrapped_offset = [&](float v, int k) {
    const float d = v - origin[k];
    return box_len[k] > 0.0f ? wrap_offset(d, box_len[k]) : d;
  };
  auto sort_cell = [&](std::uint64_t index, std::uint64_t begin, std::uint64_t end) {
    std::uint64_t o = begin;
    std::uint32_t n_kind[2] = {0, 0};
    for (const std::uint8_t want : {std::uint8_t{1}, std::uint8_t{0}, std::uint8_t{2}}) {
      for (std::uint64_t k = begin; k < end; ++k) {
        const std::uint64_t a = b.cell_atoms[k];
        if (kind_of(a) != want) continue;
        const Vec3& p = positions[a];
        if (periodic) {
          b.sorted_x[o] = wrapped_offset(p[0], 0);
          b.sorted_y[o] = wrapped_offset(p[1], 1);
          b.sorted_z[o] = wrapped_offset(p[2], 2);
        } else {
          b.sorted_x[o] = p[0];
          b.sorted_y[o] = p[1];
          b.sorted_z[o] = p[2];
        }
        b.sorted_atoms[o] = a;
        ++o;
        if (want < 2) ++n_kind[want == 1 ? 0 : 1];
      }
    }
    b.cell_split[index] = {n_kind[0], n_kind[1]};
  };
  if (dense) {
    for (const std::uint64_t id : b.occupied_cells) sort_cell(id, b.cell_offsets[id], b.cell_offsets[id + 1]);
  } else {
    for (std::size_t s = 0; s < b.cell_ids.size(); ++s) sort_cell(s, b.cell_offsets[s], b.cell_offsets[s + 1]);
  }
  // A cell's run: its first entry and its movable and fixed counts (both
  // zero when the cell holds nothing), and, for a neighbour across a face of
  // the periodic box, the box length to add to its coordinates per axis.
  struct Run {
    std::uint64_t begin = 0;
    std::uint32_t movable = 0, fixed = 0;
    float shift[3] = {0.0f, 0.0f, 0.0f};
  };
  auto run_of = [&](std::uint64_t id) -> Run {
    if (dense) {
      if (b.cell_offsets[id] == b.cell_offsets[id + 1]) return {};
      return {b.cell_offsets[id], b.cell_split[id][0], b.cell_split[id][1]};
    }
    const auto it = std::lower_bound(b.cell_ids.begin(), b.cell_ids.end(), id);
    if (it == b.cell_ids.end() || *it != id) return {};
    const std::size_t slot = static_cast<std::size_t>(it - b.cell_ids.begin());
    return {b.cell_offsets[slot], b.cell_split[slot][0], b.cell_split[slot][1]};
  };
  // With fewer than three cells along a periodic axis, forward and backward
  // offsets can reach the same cell; then every distinct neighbour of a cell
  // is taken once, from the cell with the smaller id.
  const bool small_periodic = periodic && (n[0] < 3 || n[1] < 3 || n[2] < 3);
  const std::int64_t nx = static_cast<std::int64_t>(n[0]), ny = static_cast<std::int64_t>(n[1]),
                     nz = static_cast<std::int64_t>(n[2]);

  // For each cell: its atoms, then the atoms of its forward neighbours, are
  // gathered into contiguous coordinate lists; each atom of the cell is then
  // measured against every later entry in one vectorisable loop, and the
  // entries within the cutoff go to `pair`.
  std::vector<float>& gx = b.gather_x;
  std::vector<float>& gy = b.gather_y;
  std::vector<float>& gz = b.gather_z;
  std::vector<float>& gd = b.gather_dd;
  std::vector<std::uint64_t>& ga = b.gather_atoms;
  // Appends `n` entries of the sorted copy from `from`, moved by `shift`.
  auto gather = [&](std::uint64_t from, std::uint64_t n, const float* shift) {
    if (n == 0) return;
    const std::size_t at = ga.size();
    gx.resize(at + n);
    gy.resize(at + n);
    gz.resize(at + n);
    ga.resize(at + n);
    // Runs hold a few atoms: one loop (adding a zero shift changes no
    // coordinate) costs less than library copies.
    const float* sx = b.sorted_x.data() + from;
    const float* sy = b.sorted_y.data() + from;
    const float* sz = b.sorted_z.data() + from;
    const std::uint64_t* sa = b.sorted_atoms.data() + from;
    float* tx = gx.data() + at;
    float* ty = gy.data() + at;
    float* tz = gz.data() + at;
    std::uint64_t* ta = ga.data() + at;
    const float s0 = shift[0], s1 = shift[1], s2 = shift[2];
    for (std::uint64_t k = 0; k < n; ++k) {
      tx[k] = sx[k] + s0;
      ty[k] = sy[k] + s1;
      tz[k] = sz[k] + s2;
      ta[k] = sa[k];
    }
  };
  const float lx = box_len[0], ly = box_len[1], lz = box_len[2];
  const float ix = lx > 0.0f ? 1.0f / lx : 0.0f, iy = ly > 0.0f ? 1.0f / ly : 0.0f,
              iz = lz > 0.0f ? 1.0f / lz : 0.0f;
  // Nearest whole number of v (|v| < 2^22), ties to even.
  auto nearest = [](float v) { return (v + 12582912.0f) - 12582912.0f; };
  // Entry x against the entries [from, to) of the gathered list.
  auto measure = [&](std::size_t x, std::size_t from, std::size_t to) {
    float* __restrict dd = gd.data();
    const float* __restrict xs = gx.data();
    const float* __restrict ys = gy.data();
    const float* __restrict zs = gz.data();
    const float px = xs[x], py = ys[x], pz = zs[x];
    if (small_periodic) {
      for (std::size_t y = from; y < to; ++y) {
        float dx = px - xs[y], dy = py - ys[y], dz = pz - zs[y];
        dx = dx - lx * nearest(dx * ix);
        dy = dy - ly * nearest(dy * iy);
        dz = dz - lz * nearest(dz * iz);
        dd[y] = dx * dx + dy * dy + dz * dz;
      }
    } else {
      for (std::size_t y = from; y < to; ++y) {
        const float dx = px - xs[y], dy = py - ys[y], dz = pz - zs[y];
        dd[y] = dx * dx + dy * dy + dz * dz;
      }
    }
    for (std::size_t y = from; y < to; ++y) {
      if (!(dd[y] < cut2)) continue;
      Vec3 d{px - xs[y], py - ys[y], pz - zs[y]};
      if (small_periodic) {
        d[0] = d[0] - lx * nearest(d[0] * ix);
        d[1] = d[1] - ly * nearest(d[1] * iy);
        d[2] = d[2] - lz * nearest(d[2] * iz);
      }
      pair(ga[x], ga[y], d, dd[y]);
    }
  };

  // Gathered list per cell: [own movable | own fixed | neighbour movable |
  // neighbour fixed]. Movable own atoms meet every later entry; fixed own
  // atoms meet the movable neighbours only.
  Run runs[26];
  auto walk_cell = [&](std::uint64_t id, const Run& own_run) {
    std::size_t n_runs = 0;
    const std::int64_t kz = static_cast<std::int64_t>(id / nxy);
    const std::int64_t r = static_cast<std::int64_t>(id % nxy);
    const std::int64_t ky = r / nx, kx = r % nx;
    if (small_periodic) {
      std::uint64_t seen[26];
      std::size_t n_seen = 0;
      for (std::int64_t dz = -1; dz <= 1; ++dz)
        for (std::int64_t dy = -1; dy <= 1; ++dy)
          for (std::int64_t dx = -1; dx <= 1; ++dx) {
            const std::int64_t cx = mod_nonneg(kx + dx, nx), cy = mod_nonneg(ky + dy, ny),
                               cz = mod_nonneg(kz + dz, nz);
            const std::uint64_t nid = static_cast<std::uint64_t>(cx + nx * (cy + ny * cz));
            if (nid <= id) continue;
            if (std::find(seen, seen + n_seen, nid) != seen + n_seen) continue;
            seen[n_seen++] = nid;
            const Run run = run_of(nid);
            if (run.movable + run.fixed > 0) runs[n_runs++] = run;
          }
    } else {
      for (const auto& off : kHalfShell) {
        std::int64_t cx = kx + off[0], cy = ky + off[1], cz = kz + off[2];
        float shift[3] = {0.0f, 0.0f, 0.0f};
        if (periodic) {
          // Past the last cell is the first one, a box length further on.
          const std::int64_t c[3] = {cx, cy, cz}, nk[3] = {nx, ny, nz};
          for (int k = 0; k < 3; ++k) shift[k] = c[k] >= nk[k] ? box_len[k] : c[k] < 0 ? -box_len[k] : 0.0f;
          cx = mod_nonneg(cx, nx);
          cy = mod_nonneg(cy, ny);
          cz = mod_nonneg(cz, nz);
        } else if (cx < 0 || cx >= nx || cy < 0 || cy >= ny || cz < 0 || cz >= nz) {
          continue;
        }
        const std::uint64_t nid = static_cast<std::uint64_t>(cx + nx * (cy + ny * cz));
        if (nid == id) continue;
        Run run = run_of(nid);
        if (run.movable + run.fixed == 0) continue;
        for (int k = 0; k < 3; ++k) run.shift[k] = shift[k];
        runs[n_runs++] = run;
      }
    }
    gx.clear();
    gy.clear();
    gz.clear();
    ga.clear();
    gather(own_run.begin, own_run.movable + own_run.fixed, own_run.shift);
    const std::size_t own_movable = own_run.movable;
    const std::size_t own = ga.size();
    for (std::size_t q = 0; q < n_runs; ++q) gather(runs[q].begin, runs[q].movable, runs[q].shift);
    const std::size_t nbr_movable = ga.size();
    if (own_movable > 0)
      for (std::size_t q = 0; q < n_runs; ++q) gather(runs[q].begin + runs[q].movable, runs[q].fixed, runs[q].shift);
    gd.resize(ga.size());
    for (std::size_t x = 0; x < own_movable; ++x) measure(x, x + 1, ga.size());
    if (nbr_movable > own)
      for (std::size_t x = own_movable; x < own; ++x) measure(x, own, nbr_movable);
  };

  if (dense) {
    for (const std::uint64_t id : b.occupied_cells) walk_cell(id, run_of(id));
  } else {
    for (std::size_t s = 0; s < b.cell_ids.size(); ++s)
      walk_cell(b.cell_ids[s], Run{b.cell_offsets[s], b.cell_split[s][0], b.cell_split[s][1]});
  }
}

}  // namespace

CellSlotMap::CellSlotMap() {
  // A fresh key per map: the steady clock and the map's own address.
  static_assert(sizeof(std::uintptr_t) <= sizeof(std::uint64_t));
  key_ = splitmix(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                  splitmix(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this))));
}

void CellSlotMap::clear() noexcept {
  if (size_ == 0) return;
  std::fill(ids_.begin(), ids_.end(), kEmpty);
  size_ = 0;
}

std::size_t CellSlotMap::index_of(std::uint64_t id) const noexcept {
  const std::size_t mask = ids_.size() - 1;
  std::size_t i = static_cast<std::size_t>(splitmix(id ^ key_)) & mask;
  while (ids_[i] != kEmpty && ids_[i] != id) i = (i + 1) & mask;
  return i;
}

const std::size_t* CellSlotMap::find(std::uint64_t id) const noexcept {
  if (size_ == 0) return nullptr;
  const std::size_t i = index_of(id);
  return ids_[i] == id ? &slots_[i] : nullptr;
}

void CellSlotMap::grow() {
  std::vector<std::uint64_t> old_ids = std::move(ids_);
  std::vector<std::size_t> old_slots = std::move(slots_);
  const std::size_t cap = old_ids.empty() ? 64 : 2 * old_ids.size();
  ids_.assign(cap, kEmpty);
  slots_.assign(cap, 0);
  for (std::size_t i = 0; i < old_ids.size(); ++i) {
    if (old_ids[i] == kEmpty) continue;
    const std::size_t j = index_of(old_ids[i]);
    ids_[j] = old_ids[i];
    slots_[j] = old_slots[i];
  }
}

void CellSlotMap::insert(std::uint64_t id, std::size_t slot) {
  if (2 * (size_ + 1) > ids_.size()) grow();
  const std::size_t i = index_of(id);
  ids_[i] = id;
  slots_[i] = slot;
  ++size_;
}

std::uint64_t position_to_cell_id(const Vec3& p, const Vec3& origin, const Vec3& box_len,
                                  const std::array<std::uint64_t, 3>& n, bool periodic, float cell) {
  return cell_id_axes(p, origin, box_len, n, periodic, Vec3{cell, cell, cell});
}

std::vector<Pair> candidate_pairs(std::span<const std::size_t> considered, std::span<const Vec3> positions,
                                  float fbins, float max_radius, const std::optional<zodi_core::pbc::PbcBox>& pbc,
                                  ObjectiveBuffer& buffer) {
  std::vector<Pair> out;
  for_each_candidate_pair(considered, positions, fbins, max_radius, pbc, buffer,
                          std::numeric_limits<float>::infinity(), nullptr,
                          [&](std::size_t i, std::size_t j, const Vec3&, float) { out.emplace_back(i, j); });
  return out;
}

PenaltyValue compute_penalty(std::span<const vorn_structure::model::AtomRecord> atoms,
                             std::span<const Vec3> positions, std::span<const AtomParams> params, float fbins,
                             float max_radius, std::span<const MolInfo> molecules,
                             std::optional<std::span<const std::size_t>> active_atoms,
                             const std::optional<zodi_core::pbc::PbcBox>& pbc, bool short_tol, bool include_overlap,
                             ObjectiveBuffer& b, bool with_gradient, float overlap_scale) {
  // Molecule of every atom, rebuilt when the inputs are other than last time.
  const std::array<std::pair<const void*, std::size_t>, 2> key{
      std::pair<const void*, std::size_t>{atoms.data(), atoms.size()},
      std::pair<const void*, std::size_t>{molecules.data(), molecules.size()}};
  if (!b.cache_valid || b.cache_key != key) {
    b.atom_mol.resize(atoms.size());
    b.atom_movable.resize(atoms.size());
    b.atom_kind.resize(atoms.size());
    for (std::size_t a = 0; a < atoms.size(); ++a) {
      const std::uint64_t m = static_cast<std::uint64_t>(std::max(atoms[a].mol_id, 1) - 1);
      if (m < molecules.size()) {
        b.atom_mol[a] = m;
        b.atom_movable[a] = molecules[m].movable ? 1 : 0;
        b.atom_kind[a] = b.atom_movable[a];
      } else {
        b.atom_mol[a] = kNoMolecule;
        b.atom_movable[a] = 0;
        b.atom_kind[a] = 2;
      }
    }
    // Copies share their template: its span is worked out once per run of
    // molecules holding the same one.
    b.mol_span.resize(molecules.size());
    const Vec3* last = nullptr;
    std::size_t last_size = 0;
    float span = 0.0f;
    for (std::size_t m = 0; m < molecules.size(); ++m) {
      const auto& t = molecules[m].template_;
      if (t.data() != last || t.size() != last_size) {
        float r2 = 0.0f;
        for (const Vec3& q : t) r2 = std::fmax(r2, q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
        span = 2.0f * std::sqrt(r2);
        last = t.data();
        last_size = t.size();
      }
      b.mol_span[m] = span;
    }
    b.cache_key = key;
    b.cache_valid = true;
  }

  PenaltyValue out;
  float f = 0.0f, overlap = 0.0f;

  std::span<const std::size_t> considered;
  if (active_atoms) {
    considered = *active_atoms;
  } else {
    b.considered.resize(positions.size());
    for (std::size_t a = 0; a < positions.size(); ++a) b.considered[a] = a;
    considered = b.considered;
  }

  if (include_overlap && considered.size() >= 2) {
    const std::uint64_t* atom_mol = b.atom_mol.data();
    const std::uint8_t* movable = b.atom_movable.data();
    const float* mol_span = b.mol_span.data();
    Vec3* grad = b.grad_pos.data();
    // Two atoms of one copy are nearer through an image only when they lie
    // more than half the box apart on some axis: a copy spanning no more
    // than half the shortest edge is passed over at once.
    Vec3 half{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
              std::numeric_limits<float>::infinity()};
    if (pbc)
      for (int k = 0; k < 3; ++k) half[k] = 0.5f * pbc->length[k];
    auto kernel = [&](std::size_t i, std::size_t j, const Vec3& dv, float dd) {
      const std::uint64_t mi = atom_mol[i], mj = atom_mol[j];
      if (mi == kNoMolecule || mj == kNoMolecule) return;
      if (movable[i] == 0 && movable[j] == 0) return;
      if (mi == mj) {
        if (!may_meet_own_image(mol_span[mi], half)) return;
        const Vec3& pi = positions[i];
        const Vec3& pj = positions[j];
        if (!through_image({pi[0] - pj[0], pi[1] - pj[1], pi[2] - pj[2]}, dv, half)) return;
      }
      const AtomParams& ai = params[i];
      const AtomParams& aj = params[j];
      const float s = ai.radius + aj.radius;
      const float s2 = s * s;
      float g = 0.0f;
      if (s2 > dd) {
        const float w = ai.fscale * aj.fscale;
        const float t = dd - s2;
        f += w * (t * t);
        overlap = std::fmax(overlap, s * overlap_scale - std::sqrt(dd));
        if (!with_gradient) return;
        g = 4.0f * w * t;
      } else {
        if (!short_tol || !(ai.use_short_radius || aj.use_short_radius)) return;
        const float ss = ai.short_radius + aj.short_radius;
        const float ss2 = ss * ss;
        if (!(ss2 > dd)) return;
        const float ws = ai.fscale * aj.fscale * std::sqrt(ai.short_radius_scale * aj.short_radius_scale);
        const float t = dd - ss2;
        f += ws * (t * t);
        if (!with_gradient) return;
        g = 4.0f * ws * t;
      }
      for (int k = 0; k < 3; ++k) {
        const float gk = g * dv[k];
        grad[i][k] += gk;
        grad[j][k] -= gk;
      }
    };
    // No pair farther apart than the largest radius sum contributes (full or
    // short-range radii).
    float reach = max_radius;
    if (short_tol)
      for (const std::size_t a : considered)
        if (params[a].use_short_radius) reach = std::fmax(reach, params[a].short_radius);
    for_each_candidate_pair(considered, positions, fbins, max_radius, pbc, b, 2.0f * reach, b.atom_kind.data(),
                            kernel);
  }

  float constraint = 0.0f;
  for (const MolInfo& m : molecules) {
    if (!m.free) continue;
    if (m.constraints.empty() && m.atom_constraints.empty()) continue;
    for (std::size_t l = 0; l < m.atoms.size(); ++l) {
      const std::size_t a = m.atoms[l];
      float sum = 0.0f;
      auto apply = [&](const zodi_core::constraints::ConstraintSpec& c) {
        const auto r = zodi_core::constraint_penalty::penalty_and_grad(positions[a], c);
        if (r.penalty > 0.0f) {
          f += r.penalty;
          sum += r.penalty;
          if (with_gradient)
            for (int k = 0; k < 3; ++k) b.grad_pos[a][k] += r.gradient[k];
        }
      };
      for (const auto& c : m.constraints) apply(c);
      for (const auto& [k, c] : m.atom_constraints)
        if (k == l) apply(c);
      constraint = std::fmax(constraint, sum);
    }
  }

  out.f = f;
  out.overlap = overlap;
  out.constraint = constraint;
  return out;
}

void compute_gradient_from_grad_pos_into(std::span<const Vec3> grad_pos, std::span<const float> x,
                                         std::span<const MolInfo> molecules, std::vector<float>& out) {
  out.assign(x.size(), 0.0f);
  std::size_t o = 0;
  for (const MolInfo& m : molecules) {
    if (!m.free) continue;
    if (!(o + 5 < x.size())) return;
    const float s1 = std::sin(x[o + 3]), c1 = std::cos(x[o + 3]);
    const float s2 = std::sin(x[o + 4]), c2 = std::cos(x[o + 4]);
    const float s3 = std::sin(x[o + 5]), c3 = std::cos(x[o + 5]);
    // Partial derivatives of R(a1, a2, a3) with respect to each angle.
    const Mat3 d1 = {{{-s1 * c2 - c1 * s2 * c3, -s1 * s2 * c3 + c1 * c2, 0.0f},
                      {-c1 * c2 * c3 + s1 * s2, -s1 * c2 * c3 - c1 * s2, 0.0f},
                      {c1 * s3, s1 * s3, 0.0f}}};
    const Mat3 d2 = {{{-c1 * s2 - s1 * c2 * c3, c1 * c2 * c3 - s1 * s2, c2 * s3},
                      {s1 * s2 * c3 - c1 * c2, -c1 * s2 * c3 - s1 * c2, -s2 * s3},
                      {0.0f, 0.0f, 0.0f}}};
    const Mat3 d3 = {{{s1 * s2 * s3, -c1 * s2 * s3, s2 * c3},
                      {s1 * c2 * s3, -c1 * c2 * s3, c2 * c3},
                      {s1 * c3, -c1 * c3, -s3}}};
    float gc[3] = {0.0f, 0.0f, 0.0f};
    float ga[3] = {0.0f, 0.0f, 0.0f};
    for (std::size_t l = 0; l < m.atoms.size(); ++l) {
      const Vec3& g = grad_pos[m.atoms[l]];
      for (int k = 0; k < 3; ++k) gc[k] += g[k];
      if (!m.rotate) continue;
      const Vec3& t = m.template_[l];
      const Mat3* ds[3] = {&d1, &d2, &d3};
      for (int a = 0; a < 3; ++a) {
        const Mat3& d = *ds[a];
        float dot = 0.0f;
        for (int r = 0; r < 3; ++r) dot += g[r] * (d[r][0] * t[0] + d[r][1] * t[1] + d[r][2] * t[2]);
        ga[a] += dot;
      }
    }
    if (m.movable)
      for (int k = 0; k < 3; ++k) out[o + k] = gc[k];
    if (m.rotate)
      for (int k = 0; k < 3; ++k) out[o + 3 + k] = ga[k];
    o += 6;
  }
}

}  // namespace vorn_pack::gencan_objective
