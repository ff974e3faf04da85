#pragma once
// The neutral atom model that every structure reader returns and every
// structure writer takes.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/src/unicode.hpp"

namespace vorn_structure::model {

enum class RecordKind : uint8_t { Atom, Hetatm };
inline const char* record_kind_text(RecordKind k) { return k == RecordKind::Atom ? "ATOM" : "HETATM"; }

// Annotations only some formats carry (PDB, PQR); each one optional.
struct AtomExtras {
  std::optional<char32_t> alt_loc;
  std::optional<char32_t> insertion_code;
  std::optional<float> occupancy;
  std::optional<float> temp_factor;
  std::optional<std::string> formal_charge;
  std::optional<float> radius;
  bool operator==(const AtomExtras&) const = default;
};

struct AtomRecord {
  std::string name;
  std::string element;
  std::string resname;
  int32_t resid = 0;
  char32_t chain = U'A';
  std::string segid;
  float charge = 0.0f;
  int32_t mol_id = 1;
  RecordKind record_kind = RecordKind::Atom;
  std::array<float, 3> position{0.0f, 0.0f, 0.0f};
  std::optional<AtomExtras> extras;
  bool operator==(const AtomRecord&) const = default;
};

using Box3 = std::array<std::array<float, 3>, 3>;  // rows a, b, c
using Bond = std::pair<uint64_t, uint64_t>;

// What every writer takes.
struct PackOutput {
  std::vector<AtomRecord> atoms;
  std::vector<Bond> bonds;
  std::vector<uint64_t> ter_after;
  std::optional<Box3> box_matrix;
  std::array<float, 3> box_lengths{0.0f, 0.0f, 0.0f};
  // A word on the system for its reader (a packing that did not converge,
  // say), written where the format has room for a comment: REMARK lines in
  // PDB and PQR, the title in the others, "_struct.title" in mmCIF. Empty:
  // the file is written as without it.
  std::string note;
};

// Where and how a structure is written.
struct OutputSpec {
  std::string path;
  std::string format;
  std::optional<float> scale;
  bool operator==(const OutputSpec&) const = default;
};

using vorn_support::unicode::append_utf8;
std::string char_to_string(char32_t c);

}  // namespace vorn_structure::model

namespace vorn_structure {
using model::AtomExtras;
using model::AtomRecord;
using model::Box3;
using model::OutputSpec;
using model::PackOutput;
using model::RecordKind;
}  // namespace vorn_structure
