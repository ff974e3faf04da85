#pragma once
// What every structure reader returns, and what the format dispatch returns
// after a write.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn-structure/src/error.hpp"
#include "vorn-structure/src/model.hpp"

namespace vorn_structure::io {

struct MoleculeData {
  std::vector<AtomRecord> atoms;
  std::vector<model::Bond> bonds;
  std::vector<uint64_t> ter_after;
  std::optional<Box3> box_matrix;
};

struct OutputWriteResult {
  std::string path;
  std::string format;
  bool fallback_applied = false;
  // Why a PDB request was written as mmCIF: the PDB writer's refusal.
  std::string fallback_reason;
};

}  // namespace vorn_structure::io
