/*
 * Implements the atom table's column helpers and the System's construction, reference-position
 * check and cached selection lookup. The six AtomTable columns are reserved and grown together, so
 * consistent() holds as long as callers only grow them through push. select looks up the exact
 * expression text first and compiles only on a miss, storing the result so a later identical text
 * returns the cached copy.
 */
#include "zodi-core/src/system.hpp"

namespace zodi_core::system {

void AtomTable::reserve(size_t n) {
  name_id.reserve(n);
  resname_id.reserve(n);
  resid.reserve(n);
  chain_id.reserve(n);
  element_id.reserve(n);
  mass.reserve(n);
}

// Appends one value to each column in the same order; growing a single column any other way makes
// consistent() false.
void AtomTable::push(uint32_t name, uint32_t resname, int32_t resid_value, uint32_t chain,
                     uint32_t element, float mass_value) {
  name_id.push_back(name);
  resname_id.push_back(resname);
  resid.push_back(resid_value);
  chain_id.push_back(chain);
  element_id.push_back(element);
  mass.push_back(mass_value);
}

bool AtomTable::consistent() const {
  const size_t n = name_id.size();
  return resname_id.size() == n && resid.size() == n && chain_id.size() == n &&
         element_id.size() == n && mass.size() == n;
}

System System::with_atoms(AtomTable atoms, interner::StringInterner interner,
                          std::optional<std::vector<Position4>> positions0) {
  System s;
  s.atoms = std::move(atoms);
  s.interner = std::move(interner);
  s.positions0 = std::move(positions0);
  return s;
}

ZStatus System::validate_positions0() const {
  if (positions0 && positions0->size() != n_atoms())
    return Err(ZodiError::Mismatch("positions0 length does not match atom count"));
  return {};
}

ZResult<selection::Selection> System::select(std::string_view expr) {
  // The empty check skips building a key string while nothing has been cached yet.
  if (!selection_cache.empty()) {
    // Heterogeneous lookup would need a transparent hash on the cache; the
    // key copy is the one string copy a cached select costs anyway.
    auto it = selection_cache.find(std::string(expr));
    if (it != selection_cache.end()) return it->second;
  }
  // Only a cache miss reaches this line, so the emplace below adds a new key and never meets an
  // existing one.
  selection::Selection sel = VORN_TRY(selection::compile_selection(expr, *this));
  selection_cache.emplace(std::string(expr), sel);
  return sel;
}

}  // namespace zodi_core::system
