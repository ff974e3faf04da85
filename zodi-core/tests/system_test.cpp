/*
 * Tests cover the System type, its string interner, its positions0 check, its per-text selection
 * cache and the selection language, including keywords, resid ranges, precedence, tokenizing,
 * error texts and depth limits. Each test builds a fresh fixture with make_system, which interns
 * every atom's text fields upper-cased. Tests then run select through sel or sel_err and compare
 * ascending atom-index lists or full error strings. The cache tests depend on call order: entries
 * pile up across select calls on one System, and clone copies the cache as it stands at that
 * moment.
 */
#include "zodi-core/src/system.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zodi-core/src/selection.hpp"
#include "zodi-core/src/selection_expression.hpp"

using zodi_core::Selection;
using zodi_core::StringInterner;
using zodi_core::System;
using zodi_core::ZodiErrorKind;
namespace se = zodi_core::selection_expression;

namespace {

// One fixture row; every text field is interned upper-cased, so mixed-case queries such as "NAME
// ca" still match.
struct A {
  const char* name;
  const char* resname;
  int32_t resid;
  const char* chain;
  const char* element;
};

// A small system: an ALA and a GLY, a water, a ligand, negative resids.
System make_system() {
  // Expected index lists count positions in this vector: 0–5 are ALA resid 1, 6–8 GLY resid 2,
  // 9–10 SOL resid 5, 11 HOH resid 6, 12 LIG resid -3, and 13 a CA atom with resid -5 and an empty
  // chain.
  const std::vector<A> atoms = {
      {"N", "ALA", 1, "A", "N"},   {"CA", "ALA", 1, "A", "C"}, {"CB", "ALA", 1, "A", "C"},
      {"HB1", "ALA", 1, "A", "H"}, {"C", "ALA", 1, "A", "C"},  {"O", "ALA", 1, "A", "O"},
      {"N", "GLY", 2, "A", "N"},   {"CA", "GLY", 2, "A", "C"}, {"OXT", "GLY", 2, "A", "O"},
      {"OW", "SOL", 5, "B", "O"},  {"HW1", "SOL", 5, "B", "H"}, {"O", "HOH", 6, "B", "O"},
      {"C1", "LIG", -3, "B", "C"}, {"CA", "CA", -5, "", "Ca"},
  };
  System s;
  for (const A& a : atoms)
    s.atoms.push(s.interner.intern_upper(a.name), s.interner.intern_upper(a.resname), a.resid,
                 s.interner.intern_upper(a.chain), s.interner.intern_upper(a.element), 1.0f);
  return s;
}

// On a failed parse this records a test failure with the error text and returns an empty list, so
// the caller's comparison fails as well.
std::vector<uint32_t> sel(System& s, const std::string& expr) {
  auto r = s.select(expr);
  EXPECT_TRUE(r.ok()) << expr << ": " << (r.ok() ? "" : r.error().to_string());
  if (!r.ok()) return {};
  return *r->indices;
}

// Returns "<ok>" when the text parses, so a comparison against an expected error text fails
// visibly; otherwise it also checks the error kind.
std::string sel_err(System& s, const std::string& expr) {
  auto r = s.select(expr);
  if (r.ok()) return "<ok>";
  EXPECT_EQ(r.error().kind(), ZodiErrorKind::InvalidSelection) << expr;
  return r.error().to_string();
}

using V = std::vector<uint32_t>;

}  // namespace

// Ids are handed out in first-seen order of the exact stored text. Here "ca" gets 0, "CA" gets 1
// whether reached by intern or intern_upper, and "é1A" gets 2, giving size 3.
TEST(StringInterner, DenseIdsExactAndUpper) {
  StringInterner in;
  EXPECT_EQ(in.intern("ca"), 0u);
  EXPECT_EQ(in.intern_upper("ca"), 1u);
  EXPECT_EQ(in.intern_upper("Ca"), 1u);
  EXPECT_EQ(in.intern("CA"), 1u);
  EXPECT_EQ(in.intern("ca"), 0u);
  // Non-ASCII bytes pass through the upper-casing unchanged.
  EXPECT_EQ(in.get(in.intern_upper("é1a")), "é1A");
  EXPECT_EQ(in.size(), 3u);
  EXPECT_EQ(in.strings()[1], "CA");
  EXPECT_EQ(in.find("CA"), 1u);
  EXPECT_FALSE(in.find("cb").has_value());
  EXPECT_EQ(in.get(99), "");
}

// A System without positions0 validates, and one with matching length does too; lengths one short
// and one long both fail with the same text.
TEST(System, ValidatePositions0) {
  System s = make_system();
  EXPECT_TRUE(s.validate_positions0().ok());
  s.positions0 = std::vector<zodi_core::system::Position4>(s.n_atoms(), {0, 0, 0, 1});
  EXPECT_TRUE(s.validate_positions0().ok());
  for (size_t n : {s.n_atoms() - 1, s.n_atoms() + 1}) {
    s.positions0->resize(n);
    auto st = s.validate_positions0();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), "mismatch: positions0 length does not match atom count");
  }
  System w = System::with_atoms(s.atoms, s.interner, std::nullopt);
  EXPECT_EQ(w.n_atoms(), s.n_atoms());
  EXPECT_TRUE(w.selection_cache.empty());
}

// The cache is keyed by the exact text. A repeat hands back the same index storage, while "NAME
// ca" yields equal indices in separate storage and a second entry.
TEST(System, SelectCachesPerExactTextAndSharesIndices) {
  System s = make_system();
  auto a = *s.select("name CA");
  auto b = *s.select("name CA");
  EXPECT_TRUE(a.shares_indices_with(b));
  EXPECT_EQ(a.expr, "name CA");
  auto c = *s.select("NAME ca");
  EXPECT_EQ(*c.indices, *a.indices);
  EXPECT_FALSE(c.shares_indices_with(a));
  EXPECT_EQ(s.selection_cache.size(), 2u);

  // Empty text and blanks: all atoms, two cache entries, expr kept untrimmed.
  auto e = *s.select("");
  auto f = *s.select("   ");
  EXPECT_EQ(e.size(), s.n_atoms());
  EXPECT_EQ(*f.indices, *e.indices);
  EXPECT_EQ(f.expr, "   ");
  EXPECT_EQ(s.selection_cache.size(), 4u);

  // Errors are not cached and do not intern anything.
  const size_t strings_before = s.interner.size();
  // A failing text is parsed again on every call, leaving both the cache size and the interner
  // size unchanged.
  EXPECT_EQ(sel_err(s, "name QQQ or"), "invalid selection: unexpected end of selection");
  EXPECT_EQ(sel_err(s, "name QQQ or"), "invalid selection: unexpected end of selection");
  EXPECT_EQ(s.selection_cache.size(), 4u);
  EXPECT_EQ(s.interner.size(), strings_before);

  // Clones share cached index lists but keep separate caches afterwards.
  System k = s.clone();
  EXPECT_TRUE(k.selection_cache.at("name CA").shares_indices_with(a));
  (void)*k.select("protein");
  EXPECT_EQ(k.selection_cache.count("protein"), 1u);
  EXPECT_EQ(s.selection_cache.count("protein"), 0u);
  auto again = *k.select("name CA");
  EXPECT_TRUE(again.shares_indices_with(a));
}

// Some resid cases: "5-1" covers 1..5 despite reversed bounds, so atoms 0–10. In "1 -5" the space
// makes -5 a separate value, giving 0–5 plus 13. "-5--3" covers -5..-3, giving 12 and 13. "element
// c" becomes "C" and misses the "CA" element of atom 13.
TEST(Selection, KeywordsAndValues) {
  System s = make_system();
  struct Case {
    const char* expr;
    V want;
  } cases[] = {
      {"name CA", {1, 7, 13}},
      {"NAME ca", {1, 7, 13}},
      {"name CA CB", {1, 2, 7, 13}},
      {"name CB or name CA", {1, 2, 7, 13}},
      {"resname ala", {0, 1, 2, 3, 4, 5}},
      {"chain b", {9, 10, 11, 12}},
      {"element Ca", {13}},
      {"element c", {1, 2, 4, 7, 12}},
      {"protein", {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"Protein AND Backbone", {0, 1, 4, 5, 6, 7, 8}},
      {"backbone", {0, 1, 4, 5, 6, 7, 8}},
      // Heavy non-backbone atoms of any residue; never H, never a backbone name.
      {"sidechain", {2, 9, 12}},
      {"all", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {"resid 5-1", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"resid 1:5", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"resid 1 : 5", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"resid 1-5", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"resid 2 6 -3", {6, 7, 8, 11, 12}},
      {"resid -3", {12}},
      {"resid 1 -5", {0, 1, 2, 3, 4, 5, 13}},
      {"resid -5--3", {12, 13}},
      {"resid +6", {11}},
      {"name XYZ", {}},
      {"not protein", {9, 10, 11, 12, 13}},
      {"not not protein", {0, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) EXPECT_EQ(sel(s, c.expr), c.want) << c.expr;
  // Looking a value up interns it.
  EXPECT_TRUE(s.interner.find("XYZ").has_value());
}

// Trace of the second case: and applies first, so name CA and resname GLY gives {7}; or then adds
// name N {0,6}, giving {0,6,7}.
TEST(Selection, PrecedenceAndGrouping) {
  System s = make_system();
  // not binds tighter than and, and tighter than or; both group to the left.
  EXPECT_EQ(sel(s, "not protein and name CA"), V({13}));
  EXPECT_EQ(sel(s, "name N or name CA and resname GLY"), V({0, 6, 7}));
  EXPECT_EQ(sel(s, "(name N or name CA) and resname GLY"), V({6, 7}));
  EXPECT_EQ(sel(s, "not (protein or chain B)"), V({13}));
  // (name N and resname ALA) is {0}, and (resname HOH and not name C1) is {11}.
  EXPECT_EQ(sel(s, "name N and resname ALA or resname HOH and not name C1"), V({0, 11}));
  EXPECT_EQ(sel(s, "((name O))"), V({5, 11}));
  // Trees as parsed.
  using K = se::SelectionExpr::Kind;
  // The tree shape confirms the and-term sits on the right of the or, not the other way round.
  auto t = *se::parse_selection_expression("name N or name CA and resname GLY");
  ASSERT_EQ(t.kind, K::Or);
  EXPECT_EQ(t.lhs->kind, K::Name);
  EXPECT_EQ(t.rhs->kind, K::And);
  auto bad = se::parse_selection_expression("a1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().detail(), "unexpected token 'a1'");
}

TEST(Selection, UnicodeWhiteSpaceAndPunctuationTokens) {
  System s = make_system();
  // No-break space, em space, line separator, tab and newline all separate tokens.
  EXPECT_EQ(sel(s, "name\u00A0CA\u2003or\u2028name\tN\n"), V({0, 1, 6, 7, 13}));
  EXPECT_EQ(se::tokenize("resid 1:5"), (std::vector<std::string>{"resid", "1", ":", "5"}));
  EXPECT_EQ(se::tokenize("name(CA)"), (std::vector<std::string>{"name", "(", "CA", ")"}));
  EXPECT_EQ(se::tokenize(" \u3000 "), std::vector<std::string>{});
  // Non-white-space non-ASCII stays inside the token as written.
  EXPECT_EQ(se::tokenize("name Ä1"), (std::vector<std::string>{"name", "Ä1"}));
}

// After a keyword, a boundary word such as "and" or "ALL", or a parenthesis, counts as a missing
// value rather than a name. A resid that does not fit 32 bits, or is empty after "-", is reported
// with its text quoted.
TEST(Selection, ErrorTexts) {
  System s = make_system();
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"name CA or CB", "unexpected token 'CB'"},
      {"protein)", "unexpected token ')'"},
      {"(protein", "expected ')'"},
      {"(protein name", "expected ')'"},
      {"not", "unexpected end of selection"},
      {"protein and", "unexpected end of selection"},
      {"(", "unexpected end of selection"},
      {"name", "expected value after keyword"},
      {"name and protein", "expected value after keyword"},
      {"name ALL", "expected value after keyword"},
      {"name(CA)", "expected value after keyword"},
      {"chain", "expected value after keyword"},
      {"resid", "expected resid value"},
      {"resid 4 :", "expected resid after ':'"},
      {"resid 4 : and", "expected resid after ':'"},
      {"resid 1-", "invalid residue id ''"},
      {"resid 1-x", "invalid residue id 'x'"},
      {"resid 12345678901", "invalid residue id '12345678901'"},
      {"resid -", "invalid residue id '-'"},
      {"resid abc", "invalid residue id 'abc'"},
      {"banana", "unexpected token 'banana'"},
      {":", "unexpected token ':'"},
  };
  for (const Case& c : cases) EXPECT_EQ(sel_err(s, c.expr), std::string("invalid selection: ") + c.want) << c.expr;
}

// 20000 or-terms over resid 1 and 2 still resolve to atoms 0–8, nine in all.
TEST(Selection, DeepAndLongExpressionsStayBounded) {
  System s = make_system();
  // A long generated or-chain evaluates without deep recursion.
  std::string chain = "resid 1";
  for (int i = 0; i < 20000; ++i) chain += " or resid 2";
  EXPECT_EQ(sel(s, chain).size(), 9u);
  // Pathological nesting is refused with a clear error, not a stack overflow.
  std::string deep(100000, '(');
  EXPECT_EQ(sel_err(s, deep), "invalid selection: selection nested too deeply");
  std::string nots;
  for (int i = 0; i < 100000; ++i) nots += "not ";
  EXPECT_EQ(sel_err(s, nots + "all"), "invalid selection: selection nested too deeply");
}

// Columns are cut shorter than the atom count: atoms past a shortened column match no value there,
// so "resname ALA" returns only 0–2, while "all" still counts every atom.
TEST(Selection, InconsistentTableNeverReadsPastAColumn) {
  System s = make_system();
  s.atoms.resname_id.resize(3);
  s.atoms.element_id.resize(2);
  EXPECT_EQ(sel(s, "resname ALA"), V({0, 1, 2}));
  EXPECT_EQ(sel(s, "all").size(), s.n_atoms());
  EXPECT_EQ(sel(s, "sidechain"), V({}));
}

TEST(Selection, SharedRoutines) {
  EXPECT_TRUE(se::is_protein_resname("hse"));
  EXPECT_FALSE(se::is_protein_resname("ALAX"));
  EXPECT_TRUE(se::is_backbone_atom("oxt"));
  EXPECT_FALSE(se::is_backbone_atom("CB"));
  EXPECT_TRUE(se::is_boundary_token("SideChain"));
  EXPECT_TRUE(se::is_boundary_token(":"));
  EXPECT_FALSE(se::is_boundary_token("CA"));
  // parse_resid_int accepts the lowest 32-bit value and rejects one past the highest.
  EXPECT_EQ(*se::parse_resid_int("-2147483648"), INT32_MIN);
  EXPECT_FALSE(se::parse_resid_int("2147483648").ok());
  // The Parser hands out tokens in order, then an empty optional once they run out.
  se::Parser p({"a", "b"});
  EXPECT_EQ(p.next(), "a");
  EXPECT_EQ(p.next(), "b");
  EXPECT_FALSE(p.next().has_value());
}
