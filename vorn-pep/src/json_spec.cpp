/*
 * Turns a JSON build description into a Structure. from_file reads the text and from_text parses
 * it strictly. execute builds the backbone, applies mutations in list order, optionally adds
 * terminal OXT, and then optionally detects disulfides. The first failing step returns its error,
 * and no partial structure escapes.
 */
#include "vorn-pep/src/json_spec.hpp"

#include "vorn-pep/src/builder.hpp"
#include "vorn-pep/src/disulfide.hpp"
#include "vorn-pep/src/mutation.hpp"
#include "vorn-structure/src/io/text_file.hpp"

namespace vorn_pep::json_spec {

namespace {

std::string join_dash(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('-');
    out += parts[i];
  }
  return out;
}

PepResult<Structure> build_backbone(const BuildSpec& spec) {
  using namespace builder;
  // A non-empty chains list wins; the top-level residues, preset, phi, psi and omega are then
  // ignored.
  if (!spec.chains.empty()) {
    std::vector<ChainSpec> chains;
    for (const ChainDef& def : spec.chains) {
      if (def.id.size() != 1) return Err("chain id must be one character, got '" + def.id + "'");
      ChainSpec cs;
      cs.id = static_cast<unsigned char>(def.id[0]);
      // Names are rejoined with dashes so one text parser serves both layouts, e.g. ["ALA","GLY"]
      // becomes "ALA-GLY".
      cs.residues = VORN_TRY(parse_three_letter_sequence(join_dash(def.residues)));
      if (def.preset) {
        auto p = rama_preset_from_str(*def.preset);
        if (!p) return Err("unknown preset '" + *def.preset + "' for chain '" + def.id + "'");
        cs.preset = *p;
      }
      chains.push_back(std::move(cs));
    }
    return make_multi_chain_structure(chains);
  }
  if (!spec.residues.empty()) {
    std::vector<ResidueSpec> specs = VORN_TRY(parse_three_letter_sequence(join_dash(spec.residues)));
    if (spec.preset) {
      auto p = rama_preset_from_str(*spec.preset);
      if (!p) return Err("unknown preset '" + *spec.preset + "'");
      return make_preset_structure_from_specs(specs, *p);
    }
    // Precedence: a preset overrides phi and psi; giving neither builds extended; giving only one
    // of them is an error. omega passes through as given.
    if (!spec.phi && !spec.psi) return make_extended_structure_from_specs(specs);
    if (!spec.phi || !spec.psi) return Err(std::string("must provide both phi and psi or neither"));
    return make_structure_from_specs(specs, *spec.phi, *spec.psi, spec.omega);
  }
  return Err(std::string("must provide 'residues' or 'chains'"));
}

}  // namespace

PepResult<BuildSpec> BuildSpec::from_text(std::string_view text, const std::string& origin) {
  auto r = vorn_json::read<BuildSpec>(text, {128, /*reject_trailing=*/true});
  if (!r.ok()) return Err("invalid JSON in '" + origin + "': " + r.error().to_string());
  return std::move(r).value();
}

PepResult<BuildSpec> BuildSpec::from_file(const std::string& path) {
  auto text = vorn_structure::io::read_text_file(path);
  if (!text.ok()) return Err("failed to read '" + path + "': " + text.error().detail());
  return from_text(*text, path);
}

PepResult<Structure> BuildSpec::execute(const BuildSpec& spec) {
  Structure s = VORN_TRY(build_backbone(spec));
  for (const std::string& m : spec.mutations) {
    mutation::MutationSpec ms = VORN_TRY(mutation::parse_mutation_spec(m));
    // Each mutation sees the earlier ones, so the from-check at a position compares against the
    // current residue: "A5G" then "G5S" succeeds.
    VORN_TRY(mutation::mutate_residue_checked(s, ms.from, ms.position, ms.to));
  }
  if (spec.oxt) builder::add_terminal_oxt(s);
  // Detection runs last so the CYX marks reflect mutated residues; the pair count is discarded.
  if (spec.detect_ss) disulfide::detect_disulfides(s);
  return s;
}

}  // namespace vorn_pep::json_spec
