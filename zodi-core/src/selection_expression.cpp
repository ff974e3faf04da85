/*
 * Implements the selection language front end: tokenize splits text into tokens, and Parser turns
 * them into a SelectionExpr tree by recursive descent. Or binds loosest, then and, then not and
 * parentheses. Binary chains are built left-deep, which the evaluator and the iterative destructor
 * rely on for long chains. parse_selection_expression ties these together, maps an empty token
 * list to All and rejects leftover tokens. Fixed name tables answer protein, backbone and keyword
 * questions with ASCII case-insensitive comparison.
 */
#include "zodi-core/src/selection_expression.hpp"

#include <array>

#include "support/src/number_text.hpp"
#include "support/src/text.hpp"
#include "support/src/unicode.hpp"

namespace zodi_core::selection_expression {

namespace {

using Kind = SelectionExpr::Kind;

// Only ASCII letters are folded; any other byte, including parts of UTF-8 multibyte characters,
// must match exactly.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// These words end a run of values or residue ids in the parser, so none of them can itself be used
// as a value.
constexpr std::array<std::string_view, 12> kKeywords = {
    "or", "and", "not", "all", "name", "resname", "resid", "chain", "element",
    "protein", "backbone", "sidechain"};

// is_protein_resname checks for length 3 first, so a longer name such as "ALAX" fails before the
// table scan.
constexpr std::array<std::string_view, 24> kProtein = {
    "ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE", "LEU", "LYS",
    "MET", "PHE", "PRO", "SER", "THR", "TRP", "TYR", "VAL", "MSE", "HSD", "HSE", "HSP"};

constexpr std::array<std::string_view, 5> kBackbone = {"N", "CA", "C", "O", "OXT"};

// Byte length of the character at s[i] and its value; a byte that does not
// start valid UTF-8 counts as one non-space character.
size_t next_cp(std::string_view s, size_t i, char32_t& cp) {
  // A zero length from decode_at marks an invalid byte. Treating it as one replacement character
  // keeps the scan advancing and never counts the byte as white space.
  const size_t n = vorn_support::unicode::decode_at(s, i, cp);
  if (n == 0) {
    cp = vorn_support::unicode::kReplacement;
    return 1;
  }
  return n;
}

std::string upper(std::string_view s) { return vorn_support::to_ascii_upper(s); }

ZodiError invalid(std::string d) { return ZodiError::InvalidSelection(std::move(d)); }

}  // namespace

SelectionExpr SelectionExpr::leaf(Kind k) {
  SelectionExpr e;
  e.kind = k;
  return e;
}
SelectionExpr SelectionExpr::with_values(Kind k, std::vector<std::string> v) {
  SelectionExpr e;
  e.kind = k;
  e.values = std::move(v);
  return e;
}
SelectionExpr SelectionExpr::resid(std::vector<std::pair<int32_t, int32_t>> r) {
  SelectionExpr e;
  e.kind = Kind::Resid;
  e.ranges = std::move(r);
  return e;
}
SelectionExpr SelectionExpr::unary_not(SelectionExpr operand) {
  SelectionExpr e;
  e.kind = Kind::Not;
  e.lhs = std::make_unique<SelectionExpr>(std::move(operand));
  return e;
}
SelectionExpr SelectionExpr::binary(Kind k, SelectionExpr a, SelectionExpr b) {
  SelectionExpr e;
  e.kind = k;
  e.lhs = std::make_unique<SelectionExpr>(std::move(a));
  e.rhs = std::make_unique<SelectionExpr>(std::move(b));
  return e;
}

// Each pass detaches the next left child before resetting the current node, so that node's
// destructor finds lhs empty. Only its rhs is then freed recursively, so right subtrees still
// recurse.
SelectionExpr::~SelectionExpr() {
  // Move the left spine out iteratively so a chain of thousands of
  // and/or terms is not freed by equally deep recursion.
  std::unique_ptr<SelectionExpr> next = std::move(lhs);
  while (next) {
    std::unique_ptr<SelectionExpr> after = std::move(next->lhs);
    next.reset();
    next = std::move(after);
  }
}

// Compares recursively over both operands, so the recursion depth follows the tree depth.
bool operator==(const SelectionExpr& a, const SelectionExpr& b) {
  if (a.kind != b.kind || a.values != b.values || a.ranges != b.ranges) return false;
  auto same = [](const std::unique_ptr<SelectionExpr>& x, const std::unique_ptr<SelectionExpr>& y) {
    if (!x || !y) return !x && !y;
    return *x == *y;
  };
  return same(a.lhs, b.lhs) && same(a.rhs, b.rhs);
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    // The raw bytes of each character are appended, not the decoded value, so tokens keep the text
    // as written, invalid bytes included.
    const size_t n = next_cp(text, i, cp);
    if (vorn_support::is_unicode_whitespace(cp)) {
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else if (cp == '(' || cp == ')' || cp == ':') {
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
      // E.g. "resid 5:9)" gives the tokens "resid", "5", ":", "9" and ")".
      out.emplace_back(1, static_cast<char>(cp));
    } else {
      cur.append(text.substr(i, n));
    }
    i += n;
  }
  // The last token has no trailing separator, so it is flushed here.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool is_boundary_token(std::string_view tok) {
  if (tok == "(" || tok == ")" || tok == ":") return true;
  for (auto k : kKeywords)
    if (ieq(tok, k)) return true;
  return false;
}

bool is_protein_resname(std::string_view s) {
  if (s.size() != 3) return false;
  for (auto p : kProtein)
    if (ieq(s, p)) return true;
  return false;
}

bool is_backbone_atom(std::string_view s) {
  for (auto b : kBackbone)
    if (ieq(s, b)) return true;
  return false;
}

ZResult<int32_t> parse_resid_int(std::string_view s) {
  auto r = vorn_support::num::parse_i32(s);
  if (!r) return Err(invalid("invalid residue id '" + std::string(s) + "'"));
  return *r;
}

std::optional<std::string> Parser::next() {
  // Unlike peek, this copies the token and advances pos.
  if (pos >= tokens.size()) return std::nullopt;
  return tokens[pos++];
}

ZResult<SelectionExpr> Parser::parse_expr() {
  // Each "or" folds onto the accumulated left side, so "a or b or c" becomes Or(Or(a, b), c).
  SelectionExpr lhs = VORN_TRY(parse_and());
  while (const std::string* t = peek()) {
    if (!ieq(*t, "or")) break;
    ++pos;
    SelectionExpr rhs = VORN_TRY(parse_and());
    lhs = SelectionExpr::binary(Kind::Or, std::move(lhs), std::move(rhs));
  }
  return lhs;
}

ZResult<SelectionExpr> Parser::parse_and() {
  SelectionExpr lhs = VORN_TRY(parse_not());
  while (const std::string* t = peek()) {
    if (!ieq(*t, "and")) break;
    ++pos;
    SelectionExpr rhs = VORN_TRY(parse_not());
    lhs = SelectionExpr::binary(Kind::And, std::move(lhs), std::move(rhs));
  }
  return lhs;
}

ZResult<SelectionExpr> Parser::parse_not() {
  const std::string* t = peek();
  if (!t) return Err(invalid("unexpected end of selection"));
  const std::string& tok = *t;
  const bool is_not = ieq(tok, "not");
  // The depth check runs before the token is consumed. Nesting of not and parentheses up to 500
  // levels is accepted and the next level is refused; plain leaves are not counted.
  if ((is_not || tok == "(") && depth >= kMaxDepth) return Err(invalid("selection nested too deeply"));
  if (is_not) {
    ++pos;
    ++depth;
    SelectionExpr inner = VORN_TRY(parse_not());
    --depth;
    return SelectionExpr::unary_not(std::move(inner));
  }
  if (tok == "(") {
    ++pos;
    ++depth;
    SelectionExpr inner = VORN_TRY(parse_expr());
    --depth;
    const std::string* close = peek();
    // The closing parenthesis must follow the inner expression directly, so "(all" and "(all all)"
    // both fail here.
    if (!close || *close != ")") return Err(invalid("expected ')'"));
    ++pos;
    return inner;
  }
  struct Leaf { std::string_view word; Kind kind; };
  static constexpr Leaf kLeaves[] = {
      {"all", Kind::All}, {"protein", Kind::Protein}, {"backbone", Kind::Backbone},
      {"sidechain", Kind::Sidechain}};
  // Bare keywords take no values and yield a leaf at once.
  for (const Leaf& l : kLeaves)
    if (ieq(tok, l.word)) {
      ++pos;
      return SelectionExpr::leaf(l.kind);
    }
  static constexpr Leaf kValued[] = {
      {"name", Kind::Name}, {"resname", Kind::Resname}, {"chain", Kind::Chain},
      {"element", Kind::Element}};
  for (const Leaf& l : kValued)
    if (ieq(tok, l.word)) {
      ++pos;
      // Value keywords need at least one value; parse_values stores them upper-cased.
      auto values = VORN_TRY(parse_values());
      return SelectionExpr::with_values(l.kind, std::move(values));
    }
  if (ieq(tok, "resid")) {
    ++pos;
    auto ranges = VORN_TRY(parse_resids());
    return SelectionExpr::resid(std::move(ranges));
  }
  // Reached for a value with no keyword, a stray ')' or ':', or "and"/"or" where an operand
  // belongs.
  return Err(invalid("unexpected token '" + tok + "'"));
}

ZResult<std::vector<std::string>> Parser::parse_values() {
  std::vector<std::string> values;
  while (const std::string* t = peek()) {
    // Values run until a keyword or bracket, so "name CA CB and resid 5" gives the values CA and
    // CB.
    if (is_boundary_token(*t)) break;
    values.push_back(upper(*t));
    ++pos;
  }
  if (values.empty()) return Err(invalid("expected value after keyword"));
  return values;
}

ZResult<std::vector<std::pair<int32_t, int32_t>>> Parser::parse_resids() {
  std::vector<std::pair<int32_t, int32_t>> ranges;
  while (const std::string* t = peek()) {
    if (is_boundary_token(*t)) break;
    const std::string tok = *t;
    ++pos;
    size_t p = std::string::npos;
    // The search starts at index 1 so a leading sign stays with the first number. "-5-3" splits at
    // index 2 into (-5, 3), while "-5" alone is a single residue.
    for (size_t i = 1; i < tok.size(); ++i)
      if (tok[i] == '-' || tok[i] == ':') { p = i; break; }
    if (p != std::string::npos) {
      const int32_t a = VORN_TRY(parse_resid_int(std::string_view(tok).substr(0, p)));
      const int32_t b = VORN_TRY(parse_resid_int(std::string_view(tok).substr(p + 1)));
      ranges.emplace_back(a, b);
      continue;
    }
    const int32_t a = VORN_TRY(parse_resid_int(tok));
    const std::string* colon = peek();
    // The tokenizer splits ':' out, so "5:9" arrives as three tokens and is joined here into (5,
    // 9).
    if (colon && *colon == ":") {
      ++pos;
      const std::string* bt = peek();
      // A trailing ':' or one followed by a keyword is an error rather than a single residue.
      if (!bt || is_boundary_token(*bt)) return Err(invalid("expected resid after ':'"));
      const int32_t b = VORN_TRY(parse_resid_int(*bt));
      ++pos;
      ranges.emplace_back(a, b);
    } else {
      // A lone number n is stored as the range (n, n).
      ranges.emplace_back(a, a);
    }
  }
  if (ranges.empty()) return Err(invalid("expected resid value"));
  return ranges;
}

ZResult<SelectionExpr> parse_selection_expression(std::string_view text) {
  Parser p(tokenize(text));
  // Empty or white-space-only text selects all atoms.
  if (p.tokens.empty()) return SelectionExpr::leaf(Kind::All);
  SelectionExpr e = VORN_TRY(p.parse_expr());
  // parse_expr stops at the first token it cannot extend with, so leftovers such as the ')' in
  // "all )" are reported here.
  if (const std::string* left = p.peek()) return Err(invalid("unexpected token '" + *left + "'"));
  return e;
}

}  // namespace zodi_core::selection_expression
