// RotAcf (each group's atoms 1 -> 2, lags by fft) on the device's host
// emulator: side^3 waters (27^3 = 19,683 unless told) at liquid density, each
// oxygen on a 3.1 A lattice moved at random by up to 0.45 A and the water
// turned at random anew every frame (frames picoseconds apart), every atom
// wrapped into the cube (the waters its faces cut come apart), 10 frames
// 1 ps apart. Seconds for the 10 frames (best of `repeats`, the plan's setup
// and its lags included) of all waters as one group (one chain) and each
// water a group of its own (its resid, the vector O -> H1) on the emulator,
// and all waters as one group on the CPU. The one group's vector is its
// first water's O -> H1: its rows show what a group far larger than the part
// that holds its vector costs, split by the cell every frame.
//
//   bench_rotacf_device [repeats] [side]
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench/executor_timing.hpp"
#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/analysis/rotacf/rotacf.hpp"
#include "zodi-engine/tests/gpu_plan_test_support.hpp"

namespace {

using namespace zodi_engine::executor;
namespace ra = zodi_engine::plans::analysis::rotacf;
using zodi_core::CellBox;
using zodi_core::System;
using zodi_engine::plans::analysis::common::LagMode;
using zodi_engine::plans::analysis::grouping::GroupBy;
using Pos = std::array<float, 4>;

constexpr std::size_t kFrames = 10;

std::vector<SelectedFrame> frames(std::size_t side) {
  const std::size_t n = side * side * side;
  const float edge = 3.1f * static_cast<float>(side);
  gpu_plan_test::UnitDraw draw{2024u};
  std::vector<SelectedFrame> out;
  for (std::size_t f = 0; f < kFrames; ++f) {
    std::vector<Pos> x(3 * n);
    for (std::size_t w = 0; w < n; ++w) {
      const std::size_t at[3] = {w % side, (w / side) % side, w / (side * side)};
      float o[3];
      for (int k = 0; k < 3; ++k) o[k] = 3.1f * (static_cast<float>(at[k]) + 0.5f + 0.3f * draw.next());
      gpu_plan_test::turned_water(o, draw, [](float v) { return v; }, &x[3 * w]);
    }
    for (Pos& p : x)
      for (int k = 0; k < 3; ++k) p[k] -= edge * std::floor(p[k] / edge);
    out.push_back(SelectedFrame{std::move(x), static_cast<float>(f), CellBox::Orthorhombic(edge, edge, edge)});
  }
  return out;
}

// Seconds of one run of the plan over the frames.
double seconds(ra::RotAcfPlan& plan, const std::vector<SelectedFrame>& fr, const Device* device,
               const System& system) {
  SelectedFramesReader reader(fr, system.n_atoms());
  return bench::seconds_of_run(plan, reader, system, device);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::size_t side = argc > 2 ? static_cast<std::size_t>(std::clamp(std::atoi(argv[2]), 2, 60)) : 27;
  const std::size_t n = 3 * side * side * side;
  zodi_core::interner::StringInterner in;
  zodi_core::system::AtomTable t;
  const uint32_t o = in.intern_upper("O"), h = in.intern_upper("H"), sol = in.intern_upper("SOL"),
                 chain = in.intern_upper("A");
  for (std::size_t i = 0; i < n; ++i)
    t.push(i % 3 == 0 ? o : h, sol, static_cast<int32_t>(i / 3 + 1), chain, i % 3 == 0 ? o : h,
           i % 3 == 0 ? 15.999f : 1.008f);
  const System system = System::with_atoms(std::move(t), std::move(in), std::nullopt);
  const std::vector<SelectedFrame> fr = frames(side);
  const Device gpu = gpu_plan_test::emulator_device();

  struct Row {
    std::string name;
    GroupBy by;
    const Device* device;
  };
  const Row rows[] = {{"one group, emulator", GroupBy::chain(), &gpu},
                      {"a group a water, emulator", GroupBy::resid(), &gpu},
                      {"one group, cpu", GroupBy::chain(), nullptr}};
  std::printf("%zu waters in a %.1f A cube, %zu frames; best of %d\n", n / 3, 3.1 * double(side), kFrames, repeats);
  std::printf("%-28s %10s %10s\n", "groups, device", "s", "ms/frame");
  for (const Row& r : rows) {
    double best = 1e30;
    for (int k = 0; k < repeats; ++k) {
      ra::RotAcfPlan p(gpu_plan_test::atom_range(0, n, "all"), r.by, ra::VectorIndices{{1, 2}}, true);
      p.lag_mode = LagMode::Fft;
      best = std::min(best, seconds(p, fr, r.device, system));
      if (p.has_gpu_state() != (r.device != nullptr)) {
        std::fprintf(stderr, "%s: the plan did not run where asked\n", r.name.c_str());
        return 1;
      }
    }
    std::printf("%-28s %10.3f %10.1f\n", r.name.c_str(), best, 1e3 * best / double(kFrames));
    std::fflush(stdout);
  }
  return 0;
}
