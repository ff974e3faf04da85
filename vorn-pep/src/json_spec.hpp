#pragma once
// The JSON build description: a whole peptide build (residues or chains,
// torsions or presets, mutations, terminal oxygen, disulfide detection) in
// one document, and where the caller writes the result.
#include <optional>
#include <string>
#include <vector>

#include "json/src/json.hpp"
#include "vorn-pep/src/residue.hpp"

namespace vorn_pep::json_spec {

struct ChainDef {
  std::string id;
  std::vector<std::string> residues;
  std::optional<std::string> preset;
};

struct BuildSpec {
  std::vector<std::string> residues;
  std::vector<ChainDef> chains;
  std::optional<std::string> preset;
  std::optional<std::vector<double>> phi;
  std::optional<std::vector<double>> psi;
  std::optional<std::vector<double>> omega;
  bool oxt = false;
  bool detect_ss = false;
  std::vector<std::string> mutations;
  std::optional<std::string> output;
  std::optional<std::string> format;

  // Reads the JSON document at path.
  static PepResult<BuildSpec> from_file(const std::string& path);
  // Reads a document from text; `origin` names it in messages.
  static PepResult<BuildSpec> from_text(std::string_view text, const std::string& origin);
  // Builds the structure; writes nothing ("output" and "format" are the
  // caller's).
  static PepResult<Structure> execute(const BuildSpec& spec);
};

inline const vorn_json::RecordDesc<ChainDef>& json_record(vorn_json::Tag<ChainDef>) {
  static const auto d = vorn_json::RecordBuilder<ChainDef>("ChainDef")
                            .field("id", &ChainDef::id)
                            .field("residues", &ChainDef::residues)
                            .field("preset", &ChainDef::preset, vorn_json::kDefault)
                            .build();
  return d;
}

inline const vorn_json::RecordDesc<BuildSpec>& json_record(vorn_json::Tag<BuildSpec>) {
  static const auto d = vorn_json::RecordBuilder<BuildSpec>("BuildSpec")
                            .field("residues", &BuildSpec::residues, vorn_json::kDefault)
                            .field("chains", &BuildSpec::chains, vorn_json::kDefault)
                            .field("preset", &BuildSpec::preset, vorn_json::kDefault)
                            .field("phi", &BuildSpec::phi, vorn_json::kDefault)
                            .field("psi", &BuildSpec::psi, vorn_json::kDefault)
                            .field("omega", &BuildSpec::omega, vorn_json::kDefault)
                            .field("oxt", &BuildSpec::oxt, vorn_json::kDefault)
                            .field("detect_ss", &BuildSpec::detect_ss, vorn_json::kDefault)
                            .field("mutations", &BuildSpec::mutations, vorn_json::kDefault)
                            .field("output", &BuildSpec::output, vorn_json::kDefault)
                            .field("format", &BuildSpec::format, vorn_json::kDefault)
                            .build();
  return d;
}

}  // namespace vorn_pep::json_spec
