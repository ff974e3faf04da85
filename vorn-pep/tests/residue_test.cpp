/*
 * Tests residue name parsing and the residue model. The three-letter parsers fold case and map
 * protonation variants such as CYX or HIE onto their base kind, with the Amber parser also
 * reporting the variant. The case of a one-letter code picks the L or D form. add_chain refuses a
 * duplicate id and leaves the structure unchanged, written_name prefers a non-standard name over a
 * variant, and find_atom returns the first exact match.
 */
#include <gtest/gtest.h>

#include "vorn-pep/src/d_amino.hpp"
#include "vorn-pep/src/residue.hpp"

namespace vorn_pep {
namespace {

using residue::from_three_letter;
using residue::parse_amber_name;

TEST(ResidueNames, ThreeLetterParsersFoldCaseAndVariants) {
  struct Case {
    const char* text;
    std::optional<ResName> kind;
    std::optional<ResidueVariant> variant;
  };
  // Input must be exactly three letters with no trimming, so "GL", "GLYX" and " GLY" fail. Variant
  // names also map to their base kind through from_three_letter.
  const Case cases[] = {
      {"cyx", ResName::CYS, ResidueVariant::CYX}, {"Cyx", ResName::CYS, ResidueVariant::CYX},
      {"CYX", ResName::CYS, ResidueVariant::CYX}, {"hid", ResName::HIS, ResidueVariant::HID},
      {"HIE", ResName::HIS, ResidueVariant::HIE}, {"Hip", ResName::HIS, ResidueVariant::HIP},
      {"ash", ResName::ASP, ResidueVariant::ASH}, {"GLH", ResName::GLU, ResidueVariant::GLH},
      {"lyn", ResName::LYS, ResidueVariant::LYN}, {"trp", ResName::TRP, std::nullopt},
      {"ace", ResName::ACE, std::nullopt},        {"NmE", ResName::NME, std::nullopt},
      {"HSD", std::nullopt, std::nullopt},        {"GLYX", std::nullopt, std::nullopt},
      {"GL", std::nullopt, std::nullopt},         {"", std::nullopt, std::nullopt},
      {" GLY", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(from_three_letter(c.text), c.kind);
    auto amber = parse_amber_name(c.text);
    // Both parsers accept exactly the same texts; only parse_amber_name also returns the variant.
    ASSERT_EQ(amber.has_value(), c.kind.has_value());
    if (amber) {
      EXPECT_EQ(amber->name, *c.kind);
      EXPECT_EQ(amber->variant, c.variant);
    }
  }
  // Every kind's own name reads back as that kind.
  for (std::size_t i = 0; i < residue::kResNameCount; ++i) {
    auto k = static_cast<ResName>(i);
    EXPECT_EQ(from_three_letter(residue::res_name_text(k)), k);
  }
}

TEST(ResidueNames, OneLetterCaseChoosesLOrD) {
  // The string is in ResName ordinal order, so index i is also the kind.
  const std::string codes = "GASCVILTRKDENQMHPFYW";
  for (std::size_t i = 0; i < codes.size(); ++i) {
    auto up = d_amino::parse_d_amino_acid(static_cast<char32_t>(codes[i]));
    // Subtracting 'A' and adding 'a' gives the lowercase ASCII letter, which selects the D form.
    auto low = d_amino::parse_d_amino_acid(static_cast<char32_t>(codes[i] - 'A' + 'a'));
    ASSERT_TRUE(up && low) << codes[i];
    EXPECT_EQ(up->name, static_cast<ResName>(i));
    EXPECT_FALSE(up->is_d);
    EXPECT_EQ(low->name, static_cast<ResName>(i));
    EXPECT_TRUE(low->is_d);
    EXPECT_EQ(residue::one_letter_code(static_cast<ResName>(i)), codes[i]);
  }
  // Letters that are not amino acid codes, a digit, punctuation, é and the fullwidth A are all
  // refused.
  for (char32_t c : {U'X', U'x', U'Z', U'B', U'j', U'O', U'u', U'1', U'-', U'\u00e9', U'\uff21'})
    EXPECT_FALSE(d_amino::parse_d_amino_acid(c)) << static_cast<uint32_t>(c);
  // Caps have no one-letter code, so the result is empty.
  EXPECT_FALSE(residue::one_letter_code(ResName::ACE));
}

TEST(ResidueModel, DuplicateChainRefusedAndStructureKept) {
  Structure s;
  Chain a;
  a.id = U'A';
  a.residues.emplace_back();
  ASSERT_TRUE(s.add_chain(a).ok());
  Chain again;
  again.id = U'A';
  auto st = s.add_chain(again);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "duplicate chain ID 'A'");
  // After the refused add, the original chain is still there with its one residue.
  ASSERT_EQ(s.chains.size(), 1u);
  EXPECT_EQ(s.chains[0].residues.size(), 1u);
}

TEST(ResidueModel, WrittenNamePrefersNonStandardThenVariant) {
  Residue r;
  r.name = ResName::HIS;
  EXPECT_STREQ(r.written_name(), "HIS");
  r.variant = ResidueVariant::HIE;
  EXPECT_STREQ(r.written_name(), "HIE");
  Residue g;
  g.name = ResName::GLU;
  g.non_standard = NonStandardKind::PCA;
  g.variant = ResidueVariant::GLH;
  // PCA wins over the GLH variant when both are set.
  EXPECT_STREQ(g.written_name(), "PCA");
}

TEST(ResidueModel, FindAtomTakesFirstExactName) {
  Residue r;
  r.add_atom(Atom("CA", "C", {1, 0, 0}));
  r.add_atom(Atom("CA", "C", {2, 0, 0}));
  ASSERT_NE(r.find_atom("CA"), nullptr);
  EXPECT_EQ(r.find_atom("CA")->coord[0], 1.0);
  // Matching is case-sensitive, so "ca" is not found.
  EXPECT_EQ(r.find_atom("ca"), nullptr);
}

}  // namespace
}  // namespace vorn_pep
