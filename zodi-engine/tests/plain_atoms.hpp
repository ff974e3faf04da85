#pragma once
// Systems of plain atoms (every name "X", residue i for atom i, mass 1) and
// selections of them by index, for the plan tests.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zodi-core/src/interner.hpp"
#include "zodi-core/src/selection.hpp"
#include "zodi-core/src/system.hpp"

namespace plain_atoms {

inline zodi_core::System make_system(std::size_t n) {
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable atoms;
  const uint32_t x = interner.intern_upper("X");
  for (std::size_t i = 0; i < n; ++i) atoms.push(x, x, static_cast<int32_t>(i), x, x, 1.0f);
  return zodi_core::System::with_atoms(std::move(atoms), std::move(interner), std::nullopt);
}

inline zodi_core::Selection sel(std::vector<uint32_t> idx) {
  return zodi_core::Selection{"test", std::make_shared<const std::vector<uint32_t>>(std::move(idx))};
}

}  // namespace plain_atoms
