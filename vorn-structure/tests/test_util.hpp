/*
 * Test helpers that put every written or read file under one per-process temporary directory,
 * build AtomRecord values and supply a four-atom sample output for writer tests. villin and have
 * locate shared data files under VORN_SHARED_DATA_DIR.
 */
#pragma once
// Shared helpers of the structure-format tests.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vorn-structure/src/model.hpp"

namespace vorn_structure::testing {

inline std::string temp_dir() {
  // The static is created once per process. mkdtemp replaces the XXXXXX suffix in place and
  // returns null on failure, in which case /tmp is used.
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn_structure_XXXXXX").string();
    char* d = mkdtemp(tmpl.data());
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}

inline std::string temp_path(const std::string& name) { return temp_dir() + "/" + name; }

inline std::string write_text(const std::string& name, const std::string& text) {
  const std::string p = temp_path(name);
  // The temporary stream is flushed and closed at the end of this statement, and binary mode
  // writes bytes such as \xff and newlines unchanged.
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

inline std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string villin(const std::string& name) {
  return std::string(VORN_SHARED_DATA_DIR) + "/villin/" + name;
}
inline bool have(const std::string& path) { return std::filesystem::exists(path); }

inline AtomRecord atom(std::string name, std::string element, std::string resname, int32_t resid,
                       std::array<float, 3> pos, float charge = 0.0f) {
  AtomRecord a;
  a.name = std::move(name);
  a.element = std::move(element);
  a.resname = std::move(resname);
  a.resid = resid;
  a.position = pos;
  a.charge = charge;
  return a;
}

// A small peptide-like fragment with bonds, a chain break and a box.
inline PackOutput sample_output() {
  PackOutput o;
  o.atoms.push_back(atom("N", "N", "ALA", 1, {1.0f, 2.0f, 3.0f}, -0.3f));
  o.atoms.push_back(atom("CA", "C", "ALA", 1, {2.25f, 2.5f, 3.125f}, 0.1f));
  o.atoms.push_back(atom("C", "C", "ALA", 1, {3.5f, 1.75f, 2.0f}, 0.5f));
  o.atoms.push_back(atom("O", "O", "HOH", 2, {10.0f, -4.5f, 0.0f}, -0.8f));
  o.atoms.back().chain = U'B';
  o.bonds = {{0, 1}, {1, 2}};
  // One chain break after atom index 2, before the HOH atom; bonds likewise use 0-based indices.
  o.ter_after = {2};
  o.box_lengths = {30.0f, 40.0f, 50.0f};
  return o;
}

}  // namespace vorn_structure::testing
