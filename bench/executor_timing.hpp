#pragma once
// Timing of one run of a plan through the executor, for the benches of the
// device's host emulator.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"

namespace bench {

// Seconds of one run of `plan` over the frames `reader` gives, on `device`
// where given (the CPU otherwise); a failed run ends the bench with its error.
inline double seconds_of_run(zodi_engine::executor::Plan& plan, zodi_io::ZodiReader& reader,
                             const zodi_core::System& system, const zodi_engine::executor::Device* device) {
  zodi_engine::executor::Executor ex(system.clone());
  if (device != nullptr) ex.set_device(*device);
  const auto t0 = std::chrono::steady_clock::now();
  auto out = ex.run_plan(plan, reader);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!out.ok()) {
    std::fprintf(stderr, "%s\n", out.error().to_string().c_str());
    std::exit(1);
  }
  return s;
}

}  // namespace bench
