/*
 * Handles specs such as "A12G". parse_mutation_spec yields the source kind, a 1-based position and
 * the target kind. mutate_residue_checked counts non-cap residues across all chains in order and
 * checks the source kind. It then rebuilds the residue from its kept backbone atoms and the
 * target's side-chain table.
 */
#include "vorn-pep/src/mutation.hpp"

#include "support/src/number_text.hpp"
#include "support/src/text.hpp"
#include "support/src/unicode.hpp"
#include "vorn-pep/src/coord.hpp"
#include "vorn-pep/src/d_amino.hpp"
#include "vorn-pep/src/geometry.hpp"

namespace vorn_pep::mutation {

namespace {

// Kind of an upper-case one-letter code.
std::optional<ResName> upper_code(std::string_view ch) {
  // Only a single ASCII upper-case byte qualifies, so lower-case D letters are rejected.
  if (ch.size() != 1 || ch[0] < 'A' || ch[0] > 'Z') return std::nullopt;
  auto p = d_amino::parse_d_amino_acid(static_cast<char32_t>(ch[0]));
  if (!p) return std::nullopt;
  return p->name;
}

}  // namespace

PepResult<MutationSpec> parse_mutation_spec(std::string_view text) {
  std::string_view s = vorn_support::trim(text);
  if (s.size() < 3) return Err("mutation spec too short: '" + std::string(s) + "'");
  // First and last characters (whole UTF-8 characters, for the messages).
  std::size_t first_len = vorn_support::unicode::byte_offset_of_char(s, 1);
  std::string_view first = s.substr(0, first_len);
  auto from = upper_code(first);
  if (!from) return Err("unknown source amino acid '" + std::string(first) + "'");
  std::size_t n_chars = vorn_support::unicode::char_count(s);
  // Located by character count so a multi-byte final character appears whole in the error.
  std::size_t last_at = vorn_support::unicode::byte_offset_of_char(s, n_chars - 1);
  std::string_view last = s.substr(last_at);
  auto to = upper_code(last);
  if (!to) return Err("unknown target amino acid '" + std::string(last) + "'");
  // Reached only when both ends are single ASCII letters, so this is everything between them, e.g.
  // "A12G" gives "12".
  std::string_view pos_text = s.substr(1, s.size() - 2);
  auto pos = vorn_support::num::parse_u64(pos_text);
  if (!pos.ok()) return Err("invalid position in mutation spec: '" + std::string(pos_text) + "'");
  return MutationSpec{*pos, *from, *to};
}

PepStatus mutate_residue_checked(Structure& structure, std::optional<ResName> from, uint64_t position, ResName to) {
  Residue* target = nullptr;
  uint64_t count = 0;
  for (Chain& chain : structure.chains)
    for (Residue& r : chain.residues) {
      if (residue::is_cap(r.name)) continue;
      ++count;
      // Counting continues past the target so the message can report the total, e.g. position 9 of
      // seven residues gives "out of range (1..=7)".
      if (count == position && target == nullptr) target = &r;
    }
  if (target == nullptr)
    return Err("position " + vorn_support::num::integer(position) + " out of range (1..=" +
               vorn_support::num::integer(count) + ")");
  if (from && *from != target->name)
    return Err("mutation at position " + vorn_support::num::integer(position) + ": expected " +
               residue::res_name_text(*from) + " but found " + residue::res_name_text(target->name));

  ResidueGeometry g = VORN_TRY(geometry::geometry(to));
  Residue repl;
  repl.res_seq = target->res_seq;
  repl.name = to;
  // Only these atoms carry over; the old side chain and variant are dropped, and only res_seq and
  // name are set on the new residue.
  for (const char* keep : {"N", "CA", "C", "O", "OXT"})
    if (const Atom* a = target->find_atom(keep)) repl.add_atom(*a);
  for (const SideChainAtom& s : g.side_chain) {
    const Atom* a = repl.find_atom(s.ref_a);
    const Atom* b = repl.find_atom(s.ref_b);
    const Atom* c = repl.find_atom(s.ref_c);
    // The structure stays unchanged on this error because *target is replaced only after every
    // atom is placed.
    if (a == nullptr || b == nullptr || c == nullptr) {
      const std::string& missing = a == nullptr ? s.ref_a : b == nullptr ? s.ref_b : s.ref_c;
      return Err("missing parent atom '" + missing + "' during mutation");
    }
    Vec3 p = coord::calculate_coordinates(a->coord, b->coord, c->coord, s.bond_length, s.bond_angle, s.dihedral);
    repl.add_atom(Atom(s.name, s.element, p));
  }
  *target = std::move(repl);
  return {};
}

}  // namespace vorn_pep::mutation
