#pragma once
// Typing of a polymer's bonds, angles, proper dihedrals and impropers against
// the terms of a training topology: atoms are labelled by name and AMBER
// type, every term becomes a direction-independent signature, and each
// polymer term takes the parameter type(s) of the source terms with its
// signature (by name and type first, by type alone as the fallback).
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vorn-pack/src/error.hpp"
#include "vorn-structure/src/io/amber.hpp"

namespace vorn_build::polymer {

using PairSignature = std::array<std::string, 2>;
using AngleSignature = std::array<std::string, 3>;
using DihedralSignature = std::array<std::string, 4>;
struct ImproperSignature {
  std::string centre;
  std::array<std::string, 3> others;  // ascending
  auto operator<=>(const ImproperSignature&) const = default;
};

PairSignature canonical_pair_signature(const std::string& a, const std::string& b);
AngleSignature canonical_angle_signature(const std::string& a, const std::string& b, const std::string& c);
DihedralSignature canonical_dihedral_signature(const std::string& a, const std::string& b, const std::string& c,
                                               const std::string& d);
// `b` is the centre.
ImproperSignature canonical_improper_signature(const std::string& a, const std::string& b, const std::string& c,
                                               const std::string& d);

// "C1:c3": trimmed name ("X" when missing), then the trimmed AMBER type (the
// name part again when the type is missing).
std::string term_label(const std::vector<std::string>& names, const std::vector<std::string>& types, std::uint64_t i);
// The trimmed AMBER type, "X" when missing.
std::string type_label(const std::vector<std::string>& types, std::uint64_t i);

struct TransferredTermAssignments {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bonds;
  std::vector<std::uint64_t> bond_type_indices;
  std::vector<std::array<std::uint64_t, 3>> angles;  // (a, centre, c)
  std::vector<std::uint64_t> angle_type_indices;
  std::vector<std::array<std::uint64_t, 4>> dihedrals;
  std::vector<std::uint64_t> dihedral_type_indices;
  // AMBER order: the centre is third, the other three in the order of the
  // source improper that typed them.
  std::vector<std::array<std::uint64_t, 4>> impropers;
  std::vector<std::uint64_t> improper_type_indices;
  bool operator==(const TransferredTermAssignments&) const = default;
};

// "source topology does not provide {kind} typing for transferred term
// {labels joined by " - "}" (invalid configuration).
vorn_pack::PackError missing_transferred_term_error(const std::string& kind, const std::vector<std::uint64_t>& atoms,
                                         const std::vector<std::string>& atom_names,
                                         const std::vector<std::string>& amber_atom_types);

// Every bond (as given), every angle and proper dihedral of the bond graph,
// and every improper around an atom that the source uses as an improper
// centre, typed against the source. A proper dihedral or improper that the
// source types with several parameter types is listed once per type.
vorn_pack::PResult<TransferredTermAssignments> rebuild_transferred_term_assignments(
    const vorn_structure::io::amber::AmberTopology& source, const std::vector<std::string>& atom_names,
    const std::vector<std::string>& amber_atom_types,
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& bonds);

}  // namespace vorn_build::polymer
