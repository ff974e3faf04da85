// The device's open grid (frames without a cell) on the host emulator, with
// atoms far out of the bulk: side^3 waters (32^3 = 32,768 unless told) on a
// jittered 3.1 A lattice, the low corner 200 A from the origin along each
// axis, as they are and with 1, 5 or 20 % of the waters moved 10^4 A out,
// each in its own direction, or together as a droplet (1, 5 or 20 % of them,
// neighbours along the lattice, or 5 % of them taken every 20th, keeping
// their places relative to each other).
// Seconds a frame (best of `repeats`) of hydrogen bonds (oxygens, 3.5 A) and
// g(r) (oxygens, 100 bins to 10 A) on the emulator and on the CPU, and the
// ratio to the frame as it is. `cpu` 0 leaves the CPU out.
//
//   bench_gpu_open_grid [repeats] [side] [cpu]
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/executor_timing.hpp"
#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/analysis/hbond/hbond.hpp"
#include "zodi-engine/src/plans/rdf/rdf.hpp"
#include "zodi-gpu/tests/support/emulated_gpu.hpp"
#include "zodi-gpu/tests/support/emulator_backend.hpp"

namespace {

using namespace zodi_engine::executor;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using Pos = std::array<float, 4>;

std::size_t kSide = 32, kWaters = kSide * kSide * kSide, kAtoms = 3 * kWaters;

std::vector<Pos> waters() {
  std::vector<Pos> fr(kAtoms);
  zodi_gpu::testing::UnitDraw draw{1234u};
  for (std::size_t w = 0; w < kWaters; ++w) {
    const std::size_t at[3] = {w % kSide, (w / kSide) % kSide, w / (kSide * kSide)};
    float o[3];
    for (int k = 0; k < 3; ++k) o[k] = 200.0f + 3.1f * (static_cast<float>(at[k]) + 0.5f + 0.3f * draw.next());
    for (int a = 0; a < 3; ++a) {
      float u[3] = {draw.next(), draw.next(), draw.next()};
      const float l = a == 0 ? 1.0f : std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]) + 1e-6f;
      for (int k = 0; k < 3; ++k) fr[3 * w + a][k] = a == 0 ? o[k] : o[k] + 0.9572f * u[k] / l;
      fr[3 * w + a][3] = 1.0f;
    }
  }
  return fr;
}

std::vector<Pos> moved(std::vector<Pos> fr, std::size_t every) {
  zodi_gpu::testing::UnitDraw draw{77u};
  for (std::size_t w = 0; w < kWaters; w += every) {
    double d[3] = {draw.next(), draw.next(), draw.next()};
    const double l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) + 1e-9;
    for (std::size_t a = 3 * w; a < 3 * w + 3; ++a)
      for (int k = 0; k < 3; ++k) fr[a][k] = static_cast<float>(fr[a][k] + 1e4 * d[k] / l);
  }
  return fr;
}

// The first waters, `share` of them (neighbours along the lattice), moved
// together 10^4 A out: a droplet.
std::vector<Pos> droplet(std::vector<Pos> fr, double share) {
  const std::size_t n = static_cast<std::size_t>(share * kWaters);
  for (std::size_t a = 0; a < 3 * n; ++a) {
    fr[a][0] += -7e3f;
    fr[a][1] += 6e3f;
    fr[a][2] += 4e3f;
  }
  return fr;
}

// Every `every`-th water moved together 10^4 A out: a thin cloud.
std::vector<Pos> cloud(std::vector<Pos> fr, std::size_t every) {
  for (std::size_t w = 0; w < kWaters; w += every)
    for (std::size_t a = 3 * w; a < 3 * w + 3; ++a) {
      fr[a][0] += -7e3f;
      fr[a][1] += 6e3f;
      fr[a][2] += 4e3f;
    }
  return fr;
}

Selection sel(std::vector<uint32_t> idx) {
  return Selection{"bench", std::make_shared<const std::vector<uint32_t>>(std::move(idx))};
}

// Seconds of one run of the plan over the frame.
double seconds(Plan& plan, const std::vector<Pos>& frame, const Device* device, const System& system) {
  std::vector<SelectedFrame> sf{SelectedFrame{frame, std::nullopt, CellBox::None()}};
  SelectedFramesReader reader(std::move(sf), kAtoms);
  return bench::seconds_of_run(plan, reader, system, device);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (argc > 2) kSide = static_cast<std::size_t>(std::clamp(std::atoi(argv[2]), 2, 100));
  const bool with_cpu = argc > 3 ? std::atoi(argv[3]) != 0 : true;
  kWaters = kSide * kSide * kSide;
  kAtoms = 3 * kWaters;
  zodi_core::interner::StringInterner in;
  zodi_core::system::AtomTable t;
  const uint32_t x = in.intern_upper("X");
  for (std::size_t i = 0; i < kAtoms; ++i) t.push(x, x, static_cast<int32_t>(i / 3), x, x, 1.0f);
  const System system = System::with_atoms(std::move(t), std::move(in), std::nullopt);
  std::vector<uint32_t> oxygens;
  for (uint32_t i = 0; i < kAtoms; i += 3) oxygens.push_back(i);
  auto backend = std::make_shared<zodi_gpu::testing::EmulatorBackend>();
  const Device gpu = Device::cuda(std::move(*zodi_gpu::cuda::GpuContext::create_with_backend(backend, 0)));

  const std::vector<Pos> base = waters();
  const std::vector<std::pair<std::string, std::vector<Pos>>> frames{
      {"unmoved", base},           {"far1pc", moved(base, 100)},   {"far5pc", moved(base, 20)},
      {"far20pc", moved(base, 5)}, {"drop1pc", droplet(base, 0.01)}, {"drop5pc", droplet(base, 0.05)},
      {"drop20pc", droplet(base, 0.2)}, {"cloud5pc", cloud(base, 20)}};
  std::printf("%zu waters, no cell; s a frame, best of %d\n", kWaters, repeats);
  std::printf("%-8s %-9s", "plan", "device");
  for (const auto& f : frames) std::printf(" %10s %6s", f.first.c_str(), "x");
  std::printf("\n");
  for (const std::string plan_name : {"hbond", "rdf"})
    for (const Device* device : {static_cast<const Device*>(&gpu), static_cast<const Device*>(nullptr)}) {
      if (device == nullptr && !with_cpu) continue;
      std::printf("%-8s %-9s", plan_name.c_str(), device != nullptr ? "emulator" : "cpu");
      double first = 0.0;
      for (const auto& f : frames) {
        double best = 1e30;
        for (int r = 0; r < repeats; ++r) {
          if (plan_name == "hbond") {
            zodi_engine::plans::analysis::hbond::HbondPlan p(sel(oxygens), sel(oxygens), 3.5);
            best = std::min(best, seconds(p, f.second, device, system));
          } else {
            zodi_engine::plans::rdf::RdfPlan p(sel(oxygens), sel(oxygens), 100, 10.0f, false);
            best = std::min(best, seconds(p, f.second, device, system));
          }
        }
        if (first == 0.0) first = best;
        std::printf(" %10.4f %6.2f", best, best / first);
        std::fflush(stdout);
      }
      std::printf("\n");
    }
  return 0;
}
