/*
 * Turns a parsed selection tree into one 0/1 flag per atom, then into the ascending list of
 * matching atom indices. compile_selection parses the text, and eval sizes a zeroed mask to the
 * atom count. eval_into then dispatches: Not inverts its operand, And/Or chains go to eval_binary,
 * and every other kind is a leaf that eval_leaf fills from the atom columns. Name-valued leaves
 * intern their values through the system's interner, so evaluation can grow that interner.
 */
#include "zodi-core/src/selection.hpp"

#include <algorithm>
#include <unordered_set>

#include "zodi-core/src/system.hpp"

namespace zodi_core::selection {

namespace {

using Kind = SelectionExpr::Kind;

// Atoms whose id in `column` is one of the interned values.
void match_ids(const std::vector<std::string>& values, const std::vector<uint32_t>& column,
               system::System& sys, std::vector<uint8_t>& mask) {
  // Values are interned rather than only looked up, so a value absent from the system still gets
  // an id. No atom column holds that id, so those atoms stay 0.
  std::vector<uint32_t> ids;
  ids.reserve(values.size());
  for (const auto& v : values) ids.push_back(sys.interner.intern_upper(v));
  // Atoms past the shorter of mask and column are not written here; eval_leaf has already zeroed
  // them.
  const size_t n = std::min(mask.size(), column.size());
  // With one value a direct compare avoids building a hash set. With several values the set also
  // collapses duplicates, so "name CA CA" behaves like "name CA".
  if (ids.size() == 1) {
    const uint32_t id = ids[0];
    for (size_t i = 0; i < n; ++i) mask[i] = column[i] == id;
    return;
  }
  std::unordered_set<uint32_t> set(ids.begin(), ids.end());
  for (size_t i = 0; i < n; ++i) mask[i] = set.count(column[i]) != 0;
}

// Per-id answers of a name predicate over the whole string table, so the
// per-atom loop only indexes (ids outside the table count as "").
std::vector<uint8_t> id_table(const interner::StringInterner& in, bool (*pred)(std::string_view)) {
  // The predicate runs once per distinct string instead of once per atom; e.g. 200 interned
  // strings over 50 000 atoms means 200 calls, then plain indexing.
  std::vector<uint8_t> t(in.size());
  for (size_t i = 0; i < t.size(); ++i) t[i] = pred(in.strings()[i]);
  return t;
}

bool lookup(const std::vector<uint8_t>& t, uint32_t id, bool outside) {
  // Ids beyond the table yield `outside`; every caller here passes false.
  return id < t.size() ? t[id] != 0 : outside;
}

bool is_hydrogen(std::string_view s) { return s.size() == 1 && (s[0] == 'H' || s[0] == 'h'); }

void eval_leaf(const SelectionExpr& e, system::System& sys, std::vector<uint8_t>& mask) {
  const auto& a = sys.atoms;
  // Columns shorter than the name column (a table built inconsistently)
  // leave their missing atoms unmatched rather than reading past the end.
  std::fill(mask.begin(), mask.end(), uint8_t{0});
  // n bounds the Resid and table-based loops; the name-valued kinds use match_ids's own bound
  // instead.
  const size_t n = std::min({mask.size(), a.resname_id.size(), a.resid.size(), a.chain_id.size(),
                             a.element_id.size(), a.mass.size()});
  switch (e.kind) {
    case Kind::Name: match_ids(e.values, a.name_id, sys, mask); return;
    case Kind::Resname: match_ids(e.values, a.resname_id, sys, mask); return;
    case Kind::Chain: match_ids(e.values, a.chain_id, sys, mask); return;
    case Kind::Element: match_ids(e.values, a.element_id, sys, mask); return;
    case Kind::Resid:
      for (size_t i = 0; i < n; ++i) {
        const int32_t r = a.resid[i];
        bool hit = false;
        for (const auto& [lo0, hi0] : e.ranges) {
          // Bounds are reordered, so a range written backwards such as (20, 10) matches residues
          // 10 through 20, the same as (10, 20).
          const int32_t lo = std::min(lo0, hi0), hi = std::max(lo0, hi0);
          if (lo <= r && r <= hi) { hit = true; break; }
        }
        mask[i] = hit;
      }
      return;
    case Kind::Protein: {
      const auto prot = id_table(sys.interner, &is_protein_resname);
      for (size_t i = 0; i < n; ++i) mask[i] = lookup(prot, a.resname_id[i], false);
      return;
    }
    case Kind::Backbone: {
      const auto prot = id_table(sys.interner, &is_protein_resname);
      const auto bb = id_table(sys.interner, &is_backbone_atom);
      for (size_t i = 0; i < n; ++i)
        mask[i] = lookup(prot, a.resname_id[i], false) && lookup(bb, a.name_id[i], false);
      return;
    }
    case Kind::Sidechain: {
      const auto bb = id_table(sys.interner, &is_backbone_atom);
      const auto hyd = id_table(sys.interner, &is_hydrogen);
      for (size_t i = 0; i < n; ++i)
        mask[i] = !lookup(bb, a.name_id[i], false) && !lookup(hyd, a.element_id[i], false);
      return;
    }
    case Kind::All:
      // All sets the whole mask, including atoms beyond n.
      std::fill(mask.begin(), mask.end(), uint8_t{1});
      return;
    default:
      // Not, And and Or are routed away by eval_into, so reaching here leaves the mask all zero.
      return;
  }
}

void eval_into(const SelectionExpr& e, system::System& sys, std::vector<uint8_t>& mask);

// And / Or chains are left-deep; walk the left spine with a loop.
void eval_binary(const SelectionExpr& top, system::System& sys, std::vector<uint8_t>& mask) {
  // Only left operands are walked in this loop. Right operands still recurse through eval_into,
  // which stays shallow because the parser builds chains left-deep.
  std::vector<const SelectionExpr*> spine;
  const SelectionExpr* cur = &top;
  while ((cur->kind == Kind::And || cur->kind == Kind::Or) && cur->lhs) {
    spine.push_back(cur);
    cur = cur->lhs.get();
  }
  eval_into(*cur, sys, mask);
  // rhs is one scratch buffer reused for every right operand.
  std::vector<uint8_t> rhs(mask.size());
  // Traced: "a and b or c" parses to Or(And(a, b), c), giving the spine [Or, And] with mask
  // starting as a. The reverse walk applies And first (a & b), then Or ((a & b) | c), matching
  // precedence.
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    const SelectionExpr* node = *it;
    if (!node->rhs) continue;
    eval_into(*node->rhs, sys, rhs);
    if (node->kind == Kind::And)
      for (size_t i = 0; i < mask.size(); ++i) mask[i] = mask[i] & rhs[i];
    else
      for (size_t i = 0; i < mask.size(); ++i) mask[i] = mask[i] | rhs[i];
  }
}

void eval_into(const SelectionExpr& e, system::System& sys, std::vector<uint8_t>& mask) {
  switch (e.kind) {
    case Kind::Not:
      if (e.lhs) eval_into(*e.lhs, sys, mask);
      else std::fill(mask.begin(), mask.end(), uint8_t{0});
      // A Not without an operand inverts a zero mask and so selects every atom.
      for (auto& m : mask) m = m ? 0 : 1;
      return;
    case Kind::And:
    case Kind::Or:
      eval_binary(e, sys, mask);
      return;
    default:
      eval_leaf(e, sys, mask);
  }
}

}  // namespace

std::vector<uint8_t> eval(const SelectionExpr& e, system::System& sys) {
  // Atoms default to 0, so any position no leaf writes stays unselected.
  std::vector<uint8_t> mask(sys.n_atoms(), 0);
  eval_into(e, sys, mask);
  return mask;
}

ZResult<Selection> compile_selection(std::string_view expr, system::System& sys) {
  // A parse error returns before eval, so a failed selection interns nothing.
  SelectionExpr tree = VORN_TRY(selection_expression::parse_selection_expression(expr));
  const auto mask = eval(tree, sys);
  auto idx = std::make_shared<std::vector<uint32_t>>();
  size_t count = 0;
  // Counting first lets the index vector be allocated once. Indices come out strictly ascending
  // because i only grows.
  for (uint8_t m : mask) count += m;
  idx->reserve(count);
  for (size_t i = 0; i < mask.size(); ++i)
    if (mask[i]) idx->push_back(static_cast<uint32_t>(i));
  return Selection{std::string(expr), std::move(idx)};
}

}  // namespace zodi_core::selection
