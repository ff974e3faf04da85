#pragma once
// The atom selection language, stage one: tokens and the expression tree.
//
//   expression := and_term { "or" and_term }
//   and_term   := not_term { "and" not_term }
//   not_term   := "not" not_term | "(" expression ")" | all | protein
//               | backbone | sidechain | (name|resname|chain|element) value+
//               | resid resid_item+
// Keywords are ASCII case-insensitive; values are stored upper-cased. Any
// Unicode white space separates tokens; '(' ')' ':' are tokens of their own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zodi-core/src/error.hpp"

namespace zodi_core::selection_expression {

struct SelectionExpr {
  enum class Kind : uint8_t {
    Name = 0, Resname, Resid, Chain, Element, Protein, Backbone, Sidechain, All, Not, And, Or
  };
  Kind kind = Kind::All;
  std::vector<std::string> values;                      // Name, Resname, Chain, Element
  std::vector<std::pair<int32_t, int32_t>> ranges;      // Resid (n alone is (n, n))
  std::unique_ptr<SelectionExpr> lhs;                   // Not (operand), And, Or
  std::unique_ptr<SelectionExpr> rhs;                   // And, Or

  SelectionExpr() = default;
  SelectionExpr(SelectionExpr&&) noexcept = default;
  SelectionExpr& operator=(SelectionExpr&&) noexcept = default;
  // Dismantles long and/or chains without deep recursion.
  ~SelectionExpr();

  static SelectionExpr leaf(Kind k);
  static SelectionExpr with_values(Kind k, std::vector<std::string> v);
  static SelectionExpr resid(std::vector<std::pair<int32_t, int32_t>> r);
  static SelectionExpr unary_not(SelectionExpr operand);
  static SelectionExpr binary(Kind k, SelectionExpr a, SelectionExpr b);  // And / Or

  // Structural equality (kind, payload, operands).
  friend bool operator==(const SelectionExpr& a, const SelectionExpr& b);
};

// Splits the text into tokens (as written).
std::vector<std::string> tokenize(std::string_view text);

class Parser {
 public:
  explicit Parser(std::vector<std::string> tokens) : tokens(std::move(tokens)) {}
  std::vector<std::string> tokens;
  size_t pos = 0;
  size_t depth = 0;  // current not / parenthesis nesting
  // Deeper nesting than this is refused ("selection nested too deeply").
  static constexpr size_t kMaxDepth = 500;

  // A copy of the next token, advancing; nothing at the end.
  std::optional<std::string> next();
  // The next token without advancing; nullptr at the end.
  const std::string* peek() const { return pos < tokens.size() ? &tokens[pos] : nullptr; }

  ZResult<SelectionExpr> parse_expr();
  ZResult<SelectionExpr> parse_and();
  ZResult<SelectionExpr> parse_not();

 private:
  ZResult<std::vector<std::string>> parse_values();
  ZResult<std::vector<std::pair<int32_t, int32_t>>> parse_resids();
};

// The whole text to a tree; the empty text (or only white space) is All.
// Errors are InvalidSelection.
ZResult<SelectionExpr> parse_selection_expression(std::string_view text);

// Optional '+'/'-' then decimal digits fitting int32, else
// InvalidSelection "invalid residue id '{}'".
ZResult<int32_t> parse_resid_int(std::string_view s);
// One of the twelve keywords (any ASCII case) or '(' ')' ':'.
bool is_boundary_token(std::string_view tok);
// One of the 24 protein residue names (ASCII case-insensitive, exact length).
bool is_protein_resname(std::string_view s);
// One of N, CA, C, O, OXT (ASCII case-insensitive).
bool is_backbone_atom(std::string_view s);

}  // namespace zodi_core::selection_expression
