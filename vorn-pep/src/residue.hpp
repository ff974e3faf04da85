#pragma once
// The peptide model: a structure holds chains, a chain holds residues, a
// residue holds atoms. Also the closed set of residue kinds, the variant and
// non-standard marks, and the three-letter name parsers.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/src/result.hpp"

namespace vorn_pep {

// Every fallible operation of the peptide builder reports a text.
template <class T>
using PepResult = vorn_support::Result<T, std::string>;
using PepStatus = vorn_support::Status<std::string>;
using vorn_support::Err;

// Positions in ångström.
using Vec3 = std::array<double, 3>;

}  // namespace vorn_pep

namespace vorn_pep::residue {

// The residue kind; the numeric value is the position in this list.
enum class ResName : uint8_t {
  GLY, ALA, SER, CYS, VAL, ILE, LEU, THR, ARG, LYS, ASP,
  GLU, ASN, GLN, MET, HIS, PRO, PHE, TYR, TRP, ACE, NME,
};
inline constexpr std::size_t kResNameCount = 22;

// Protonation or bonding variant names kept through reading and writing.
enum class ResidueVariant : uint8_t { CYX, HID, HIE, HIP, ASH, GLH, LYN };
// Non-standard residues built from a standard kind.
enum class NonStandardKind : uint8_t { MSE, PCA };

// Three-letter upper-case name ("TRP").
const char* res_name_text(ResName k) noexcept;
// One-letter code of the 20 amino acids; none for the caps.
std::optional<char> one_letter_code(ResName k) noexcept;
bool is_cap(ResName k) noexcept;
const char* variant_text(ResidueVariant v) noexcept;
// The kind a variant belongs to (CYX -> CYS, HID/HIE/HIP -> HIS, ...).
ResName variant_base(ResidueVariant v) noexcept;
const char* non_standard_text(NonStandardKind k) noexcept;
// MSE -> MET, PCA -> GLU.
ResName non_standard_base(NonStandardKind k) noexcept;

struct Atom {
  std::string name;
  std::string element;
  Vec3 coord{0.0, 0.0, 0.0};

  Atom() = default;
  Atom(std::string_view n, std::string_view e, const Vec3& c) : name(n), element(e), coord(c) {}
};

struct Residue {
  std::vector<Atom> atoms;
  int32_t res_seq = 0;
  std::optional<NonStandardKind> non_standard;
  std::optional<ResidueVariant> variant;
  ResName name = ResName::GLY;

  void add_atom(Atom atom) { atoms.push_back(std::move(atom)); }
  // The first atom with exactly this name, or null.
  const Atom* find_atom(std::string_view atom_name) const noexcept;
  Atom* find_atom(std::string_view atom_name) noexcept;
  // The name written to files: the non-standard mark, else the variant,
  // else the kind.
  const char* written_name() const noexcept;
};

struct Chain {
  std::vector<Residue> residues;
  char32_t id = U'A';
};

// A disulfide between two cysteines, named by chain identifier and residue
// number.
struct DisulfideBond {
  char32_t chain1 = U'A';
  char32_t chain2 = U'A';
  int32_t res_seq1 = 0;
  int32_t res_seq2 = 0;
  bool operator==(const DisulfideBond&) const = default;
};

struct Structure {
  std::vector<Chain> chains;
  std::vector<DisulfideBond> disulfides;

  // Appends the chain; a chain identifier already present is refused with
  // "duplicate chain ID '{id}'" and the structure is left as it was.
  PepStatus add_chain(Chain chain);
};

// One residue of a three-letter sequence.
struct ResidueSpec {
  bool d_amino = false;
  std::optional<NonStandardKind> non_standard;
  std::optional<ResidueVariant> variant;
  ResName name = ResName::GLY;
};

// The chain identifier as UTF-8 text.
std::string chain_id_text(char32_t id);

// Upper-cased text of exactly three bytes naming one of the 22 kinds, or one
// of the variant names (whose variant is dropped).
std::optional<ResName> from_three_letter(std::string_view text);

struct AmberName {
  ResName name;
  std::optional<ResidueVariant> variant;
};
// Like from_three_letter, but the seven variant names keep their variant.
std::optional<AmberName> parse_amber_name(std::string_view text);

}  // namespace vorn_pep::residue

namespace vorn_pep {
using residue::Atom;
using residue::Chain;
using residue::DisulfideBond;
using residue::NonStandardKind;
using residue::ResidueSpec;
using residue::ResidueVariant;
using residue::ResName;
using residue::Residue;
using residue::Structure;
}  // namespace vorn_pep
