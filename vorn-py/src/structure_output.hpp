#pragma once
// Structure output of single frames (PyStructureWriter and its PDB and GRO
// text writers) and the frame-extraction command PyFrameEditor, which uses
// the same topology loader and writers.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zodi-core/src/error.hpp"
#include "zodi-core/src/frame.hpp"
#include "zodi-core/src/pbc_utils.hpp"

namespace vorn_py {

// One atom of a topology loaded for structure output.
struct StructureAtom {
  std::string name;
  std::string resname;
  std::string segid;
  std::string element;
  std::string charge;
  char32_t chain = U'A';
  char32_t altloc = U' ';  // U'\0' means none
  char32_t icode = U' ';   // U'\0' means none
  int32_t resid = 0;
  float occupancy = 1.0f;
  float b_factor = 0.0f;
  bool hetatm = false;
};

// The given format (trimmed, ASCII lower-cased) when not blank, else the
// path's extension (ASCII lower-cased), else the empty text.
std::string infer_topology_format(std::string_view path, std::optional<std::string_view> format);

// The atoms of a PDB (read tolerantly) or GRO topology. Errors: Io (open),
// Invalid "unsupported topology format: {}", the parser's errors, Mismatch
// "topology atom count {} does not match trajectory atom count {}".
zodi_core::ZResult<std::vector<StructureAtom>> load_structure_atoms(const std::string& path,
                                                                    std::optional<std::string_view> format,
                                                                    size_t n_atoms);

// One structure file of min(atoms, rows) atom lines. The coordinates are
// tested before the file is created (Invalid "PDB files require coordinates
// between -999.999 and 9999.999 A" / "GRO files require coordinates between
// -999.999 and 9999.999 nm"); file failures are Io errors.
zodi_core::ZStatus write_pdb_structure(const std::string& path, std::span<const StructureAtom> atoms,
                                       std::span<const zodi_core::frame::Vec3f> coords,
                                       const zodi_core::CellBox& cell, uint64_t frame_index,
                                       std::optional<float> time_ps);
zodi_core::ZStatus write_gro_structure(const std::string& path, std::span<const StructureAtom> atoms,
                                       std::span<const zodi_core::frame::Vec3f> coords,
                                       const zodi_core::CellBox& cell, uint64_t frame_index,
                                       std::optional<float> time_ps);

// The extension of a path's file name (after its last dot; none for a name
// without a dot or whose only dot leads), as text when it is valid UTF-8.
std::optional<std::string> path_extension(std::string_view path);

}  // namespace vorn_py
