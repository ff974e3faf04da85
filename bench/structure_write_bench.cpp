// Times writing a 1,000,000-atom structure as PDB (hexadecimal serials) and GRO.
#include <chrono>
#include <cstdio>
#include <string>

#include "vorn-structure/src/io.hpp"

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  const size_t n = argc > 2 ? std::stoul(argv[2]) : 1000000;
  vorn_structure::PackOutput out;
  out.atoms.resize(n);
  for (size_t i = 0; i < n; ++i) {
    auto& a = out.atoms[i];
    // Every third atom, from atom 0, is an oxygen and the two after it hydrogens; resid i / 3 + 1
    // puts three atoms in each residue, numbered from 1.
    a.name = i % 3 ? "HW1" : "OW";
    a.element = i % 3 ? "H" : "O";
    a.resname = "SOL";
    a.resid = static_cast<int32_t>(i / 3 + 1);
    // The coordinates cycle with periods 97, 89 and 83, so they stay within 105.6, 61.6 and 24.6
    // A.
    a.position = {static_cast<float>(i % 97) * 1.1f, static_cast<float>(i % 89) * 0.7f, static_cast<float>(i % 83) * 0.3f};
  }
  out.box_lengths = {100.0f, 100.0f, 100.0f};
  for (const char* fmt : {"pdb", "gro"}) {
    const auto t0 = std::chrono::steady_clock::now();
    // The timed span covers the whole write of dir/bench.pdb or dir/bench.gro.
    auto r = vorn_structure::io::write_output(out, {dir + "/bench." + fmt, fmt, std::nullopt}, true, false,
                                              /*hexadecimal_indices=*/true, 0.0f);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A failed PDB write ends the bench before GRO is timed.
    if (!r.ok()) {
      std::fprintf(stderr, "%s: %s\n", fmt, r.error().to_string().c_str());
      return 1;
    }
    std::printf("%s %zu atoms: %.3f s\n", fmt, n, s);
  }
  return 0;
}
