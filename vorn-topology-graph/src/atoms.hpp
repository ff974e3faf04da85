#pragma once
// Atom-level records of the topology graph: atoms, the bonded terms derived
// from the bond list, exclusions, branch points and the nonbonded type tables.
// Atoms are numbered from 1 in every record.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/src/json.hpp"

namespace vorn_topology_graph {

struct Atom {
  std::uint64_t index = 0;
  std::string name;
  std::string element;
  std::int32_t resid = 0;
  std::string resname;
  float charge_e = 0.0f;
  float mass = 0.0f;
  std::int32_t atom_type_index = 0;
  std::string amber_atom_type;
  std::string lj_class;
  std::array<float, 3> position{};
  std::vector<std::uint64_t> neighbors;
  bool operator==(const Atom&) const = default;
};

// A bond between two atoms, or a connection between two residue ids.
struct Pair {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  bool operator==(const Pair&) const = default;
};

struct Angle {
  std::uint64_t a = 0;
  std::uint64_t b = 0;  // central atom
  std::uint64_t c = 0;
  bool operator==(const Angle&) const = default;
};

// A proper torsion a-b-c-d, or an improper with the central atom in `b`.
struct Torsion {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t c = 0;
  std::uint64_t d = 0;
  bool operator==(const Torsion&) const = default;
};

struct Exclusion {
  std::uint64_t atom_index = 0;
  std::vector<std::uint64_t> excluded_atoms;
  bool operator==(const Exclusion&) const = default;
};

struct InterResidueBond {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::int32_t resid_a = 0;
  std::int32_t resid_b = 0;
  bool operator==(const InterResidueBond&) const = default;
};

struct BranchPoint {
  std::uint64_t atom_index = 0;
  std::uint64_t degree = 0;
  std::optional<std::int32_t> resid;
  std::optional<std::string> atom_name;
  bool operator==(const BranchPoint&) const = default;
};

// Per-atom type tables; entry k belongs to atom k+1.
struct NonbondedTyping {
  std::vector<std::int32_t> atom_type_indices;
  std::vector<std::string> amber_atom_types;
  std::vector<std::string> lj_classes;
  bool operator==(const NonbondedTyping&) const = default;
};

const vorn_json::RecordDesc<Atom>& json_record(vorn_json::Tag<Atom>);
const vorn_json::RecordDesc<Pair>& json_record(vorn_json::Tag<Pair>);
const vorn_json::RecordDesc<Angle>& json_record(vorn_json::Tag<Angle>);
const vorn_json::RecordDesc<Torsion>& json_record(vorn_json::Tag<Torsion>);
const vorn_json::RecordDesc<Exclusion>& json_record(vorn_json::Tag<Exclusion>);
const vorn_json::RecordDesc<InterResidueBond>& json_record(vorn_json::Tag<InterResidueBond>);
const vorn_json::RecordDesc<BranchPoint>& json_record(vorn_json::Tag<BranchPoint>);
const vorn_json::RecordDesc<NonbondedTyping>& json_record(vorn_json::Tag<NonbondedTyping>);

}  // namespace vorn_topology_graph
