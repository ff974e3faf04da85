// Kernels that no operation launches (the packer's cell-list kernels), run
// directly on the emulator: the cell-list searches must find exactly what
// the all-pairs baseline finds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "zodi-gpu/src/cuda/float4.hpp"
#include "zodi-gpu/src/cuda/kernel_table.hpp"
#include "zodi-gpu/tests/support/emulator_backend.hpp"

using namespace zodi_gpu::cuda;
using namespace zodi_gpu::testing;

namespace {

template <class T>
std::uint64_t addr(std::vector<T>& v) {
  // Passes the vector's data pointer to the emulator as a 64-bit device address, so the vector
  // must outlive the launch and must not grow while a kernel runs.
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(v.data()));
}

template <class... A>
void run(Slot slot, unsigned n, A... args) {
  // Each argument is copied by value into the pack, and params points at those copies, which live
  // until run returns. Argument order and types must therefore match the kernel's parameters
  // exactly: an int passed where a float is expected is read wrongly.
  void* params[] = {static_cast<void*>(&args)...};
  // Uses blocks of 256 threads, rounded up to cover n; for example, n = 300 gives 2 blocks.
  emulate_launch(emulated_kernels()[static_cast<std::size_t>(slot)], Dim3{(n + 255) / 256, 1, 1}, Dim3{256, 1, 1}, 0,
                 params);
}

struct Packing {
  // Four cells of 2.5 span the box edge of 10, so the grid tiles the periodic box exactly.
  static constexpr float L = 10.0f, cell = 2.5f;
  static constexpr int nc = 4;
  std::vector<Float4> pos;
  std::vector<float> radius, fscale;
  std::vector<int> mol, offsets, atoms;
  std::vector<unsigned char> movable;

  explicit Packing(int n) {
    std::uint32_t s = 12345;
    auto next = [&] {
      // A fixed-seed linear congruential step makes every run draw the same configuration.
      s = s * 1664525u + 1013904223u;
      // The top 24 bits divided by 2^24 give a float in [0, 1).
      return static_cast<float>(s >> 8) / static_cast<float>(1u << 24);
    };
    for (int i = 0; i < n; ++i) {
      // Coordinates fall in [-2, 12), so some lie outside [0, 10) and test the periodic wrap.
      pos.push_back(Float4{next() * 14 - 2, next() * 14 - 2, next() * 14 - 2, 0});  // some outside the box
      radius.push_back(0.6f + 0.6f * next());
      fscale.push_back(0.5f + next());
      // Consecutive triples share a molecule, and pairs within one molecule are never counted.
      mol.push_back(1 + i / 3);
      movable.push_back(i % 5 == 0 ? 0 : 1);
    }
    // Counting sort into periodic cells, as the kernels locate them.
    std::vector<int> cell_of(n);
    offsets.assign(nc * nc * nc + 1, 0);
    for (int i = 0; i < n; ++i) {
      int c[3];
      const float p[3] = {pos[i].x, pos[i].y, pos[i].z};
      for (int k = 0; k < 3; ++k) {
        // Wraps into [0, L). For example, p = -1.5 gives u = 8.5 and then cell 3.
        float u = p[k] - std::floor(p[k] / L) * L;
        // The % nc catches a u that rounds up to L, where 10 / 2.5 = 4 would otherwise fall one
        // past the last cell.
        int v = static_cast<int>(std::floor(u * (1.0f / cell))) % nc;
        c[k] = v < 0 ? v + nc : v;
      }
      // The x index varies fastest.
      cell_of[i] = (c[2] * nc + c[1]) * nc + c[0];
      // Counts are stored one slot to the right, so after the prefix sum offsets[c] to
      // offsets[c+1] is cell c's run, and offsets[64] equals n.
      ++offsets[cell_of[i] + 1];
    }
    for (int k = 0; k < nc * nc * nc; ++k) offsets[k + 1] += offsets[k];
    atoms.assign(n, 0);
    std::vector<int> fill(offsets.begin(), offsets.end() - 1);
    // Each cell's cursor starts at its run's beginning, so atoms within a cell stay in ascending
    // index order.
    for (int i = 0; i < n; ++i) atoms[fill[cell_of[i]]++] = i;
  }
};

// Minimum image. For example, d = 7 in box 10 gives -3.
double wrapd(double d, double box) { return d - std::round(d / box) * box; }

}  // namespace

TEST(PackerKernels, CellListSearchesMatchAllPairs) {
  Packing p(300);
  const int n = static_cast<int>(p.pos.size());
  const Float4 box{Packing::L, Packing::L, Packing::L, 0}, lo{0, 0, 0, 0};
  // Starting at -1 makes any entry a kernel never writes fail the comparison.
  std::vector<float> naive(n, -1.0f), cells(n, -1.0f), movable_max(n, -1.0f), penalty(n, -1.0f);
  run(Slot::pack_overlap_max, n, addr(p.pos), addr(p.radius), addr(p.mol), n, box, addr(naive));
  run(Slot::pack_overlap_max_cells, n, addr(p.pos), addr(p.radius), addr(p.mol), n, lo, box, Packing::cell,
      1.0f / Packing::cell, Packing::nc, Packing::nc, Packing::nc, addr(p.offsets), addr(p.atoms), addr(cells));
  run(Slot::pack_overlap_max_cells_movable, n, addr(p.pos), addr(p.radius), addr(p.mol), addr(p.movable), n, lo, box,
      Packing::cell, 1.0f / Packing::cell, Packing::nc, Packing::nc, Packing::nc, addr(p.offsets), addr(p.atoms),
      addr(movable_max));
  run(Slot::pack_overlap_penalty_cells, n, addr(p.pos), addr(p.radius), addr(p.fscale), addr(p.mol),
      addr(p.movable), n, lo, box, Packing::cell, 1.0f / Packing::cell, Packing::nc, Packing::nc, Packing::nc,
      addr(p.offsets), addr(p.atoms), addr(penalty));
  int overlapping = 0;
  for (int i = 0; i < n; ++i) {
    EXPECT_FLOAT_EQ(cells[i], naive[i]) << i;
    double best_movable = 0, pen = 0;
    for (int j = 0; j < n; ++j) {
      if (j == i || p.mol[j] == p.mol[i]) continue;
      double dx = wrapd(double(p.pos[i].x) - p.pos[j].x, Packing::L);
      double dy = wrapd(double(p.pos[i].y) - p.pos[j].y, Packing::L);
      double dz = wrapd(double(p.pos[i].z) - p.pos[j].z, Packing::L);
      double d2 = dx * dx + dy * dy + dz * dz, t = double(p.radius[i]) + p.radius[j];
      // A pair is dropped only when both atoms are fixed.
      if (d2 >= t * t || (!p.movable[i] && !p.movable[j])) continue;
      best_movable = std::max(best_movable, t - std::sqrt(d2));
      // Only j > i adds, so each pair's penalty is counted once, on its lower index.
      if (j > i) pen += double(p.fscale[i]) * p.fscale[j] * (d2 - t * t) * (d2 - t * t);
    }
    if (naive[i] > 0) ++overlapping;
    EXPECT_NEAR(movable_max[i], best_movable, 1e-5) << i;
    EXPECT_NEAR(penalty[i], pen, 1e-4 * std::max(1.0, pen)) << i;
  }
  // Guards against a configuration with too few overlaps to test the search.
  EXPECT_GT(overlapping, 10) << "the configuration must exercise the search";
}

TEST(PackerKernels, RelaxPushesOverlappingMoleculesApart) {
  // Two molecules of one atom each, overlapping by 0.5 along x; both movable.
  std::vector<Float4> pos = {{1.0f, 1.0f, 1.0f, 0}, {2.5f, 1.0f, 1.0f, 0}};
  std::vector<float> radius = {1.0f, 1.0f};
  std::vector<int> mol = {1, 2}, offsets = {0, 2}, atoms = {0, 1};
  std::vector<unsigned char> movable = {1, 1};
  std::vector<Float4> disp(2, Float4{0, 0, 0, 0});
  std::vector<float> max_overlap(1, 0.0f);
  // One cell holds both atoms. The centres are 1.5 apart and the radii sum to 2, which gives an
  // overlap of 0.5, split evenly as 0.25 per atom in opposite directions.
  run(Slot::pack_relax_accum, 2, addr(pos), addr(radius), addr(mol), addr(movable), 2, 2, Float4{0, 0, 0, 0}, 10.0f,
      0.1f, 1, 1, 1, addr(offsets), addr(atoms), addr(disp), addr(max_overlap));
  EXPECT_FLOAT_EQ(max_overlap[0], 0.5f);
  EXPECT_FLOAT_EQ(disp[1].x, 0.25f);
  EXPECT_FLOAT_EQ(disp[0].x, -0.25f);
}
