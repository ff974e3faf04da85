#pragma once
// Compiled atom selections: an expression text and the ascending indices of
// the atoms it matches. Copies share the (immutable) index list.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zodi-core/src/error.hpp"
#include "zodi-core/src/selection_expression.hpp"

namespace zodi_core::system {
class System;
}

namespace zodi_core::selection {

using IndexList = std::shared_ptr<const std::vector<uint32_t>>;

struct Selection {
  std::string expr;  // exactly as the caller wrote it
  IndexList indices;  // strictly ascending, never null for a compiled selection

  // Convenience views of the index list (empty when `indices` is null).
  std::span<const uint32_t> span() const {
    return indices ? std::span<const uint32_t>(*indices) : std::span<const uint32_t>();
  }
  size_t size() const { return indices ? indices->size() : 0; }
  bool empty() const { return size() == 0; }
  // True when both selections hold the same shared list (not merely equal ones).
  bool shares_indices_with(const Selection& o) const { return indices == o.indices; }
};

using selection_expression::SelectionExpr;

// Parses and evaluates `expr` over `sys` (whose interner may grow by the
// values looked up). Errors are InvalidSelection; on error nothing is interned.
ZResult<Selection> compile_selection(std::string_view expr, system::System& sys);

// One flag (0/1) per atom of `sys`. Interns the values it looks for.
std::vector<uint8_t> eval(const SelectionExpr& e, system::System& sys);

using selection_expression::is_backbone_atom;
using selection_expression::is_boundary_token;
using selection_expression::is_protein_resname;
using selection_expression::parse_resid_int;

}  // namespace zodi_core::selection

namespace zodi_core {
using selection::Selection;
}
