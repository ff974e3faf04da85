#pragma once
// System: one molecular system as the analysis side sees it: the atom table
// (six parallel columns of ids and values), the string table behind the ids,
// optional reference positions and a cache of compiled selections.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zodi-core/src/error.hpp"
#include "zodi-core/src/interner.hpp"
#include "zodi-core/src/selection.hpp"

namespace zodi_core::system {

using Position4 = std::array<float, 4>;  // x, y, z, w (Angstrom; w = 1)

// Six parallel columns, one entry per atom. All id columns index the
// system's interner; the builders intern through intern_upper.
struct AtomTable {
  std::vector<uint32_t> name_id;
  std::vector<uint32_t> resname_id;
  std::vector<int32_t> resid;
  std::vector<uint32_t> chain_id;
  std::vector<uint32_t> element_id;
  std::vector<float> mass;

  // The atom count (the length of name_id).
  size_t size() const { return name_id.size(); }
  void reserve(size_t n);
  void push(uint32_t name, uint32_t resname, int32_t resid_value, uint32_t chain, uint32_t element,
            float mass_value);
  // True when all six columns have the same length.
  bool consistent() const;
};

class System {
 public:
  AtomTable atoms;
  interner::StringInterner interner;
  std::optional<std::vector<Position4>> positions0;
  // Every selection compiled so far, keyed by its exact text; never evicted.
  std::unordered_map<std::string, selection::Selection> selection_cache;

  // An empty system (no atoms, empty interner, no positions0, empty cache).
  System() = default;
  // Takes a finished table, its interner and optional reference positions;
  // the cache starts empty. Checks nothing.
  static System with_atoms(AtomTable atoms, interner::StringInterner interner,
                           std::optional<std::vector<Position4>> positions0);

  // Copying (the copy constructor, or clone()) is a deep copy whose cached
  // selections share their index lists with the source's.
  System clone() const { return *this; }

  size_t n_atoms() const { return atoms.size(); }

  // Success when positions0 is absent or has one row per atom; otherwise
  // Mismatch "positions0 length does not match atom count".
  ZStatus validate_positions0() const;

  // The cached selection for exactly this text (a copy sharing the index
  // list), or compiles, caches and returns it. Compile errors are returned
  // unchanged and nothing is cached.
  ZResult<selection::Selection> select(std::string_view expr);

  // The string of an id of any column (empty for an id outside the table).
  std::string_view str(uint32_t id) const { return interner.get(id); }
};

}  // namespace zodi_core::system

namespace zodi_core {
using system::AtomTable;
using system::System;
}
