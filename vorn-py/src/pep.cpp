// pep_build and pep_mutate: Python's way into the peptide builder. These
// functions only convert arguments, pick the builder operation and turn the
// builder's error texts into RuntimeError; every piece of chemistry, geometry
// and file writing belongs to vorn_pep.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/src/unicode.hpp"
#include "vorn-pep/src/builder.hpp"
#include "vorn-pep/src/convert.hpp"
#include "vorn-pep/src/disulfide.hpp"
#include "vorn-pep/src/json_spec.hpp"
#include "vorn-pep/src/mutation.hpp"
#include "vorn-pep/src/residue.hpp"
#include "vorn-py/src/binding/define.hpp"
#include "vorn-py/src/binding/registry.hpp"

namespace vorn_py {

namespace {

using namespace bind;
using vorn_pep::residue::ResidueSpec;
using vorn_pep::residue::Structure;
using vorn_pep::builder::RamaPreset;

using OptText = std::optional<std::string>;
using OptAngles = std::optional<std::vector<double>>;

// Maps keyword arguments onto peptide builder calls and writes the result. pep_build picks one
// source (a JSON spec file, else a three-letter text, else a one-letter sequence) and one geometry
// (a preset, explicit phi/psi with optional omega, or extended). It then optionally adds a
// terminal OXT and detects disulfides before writing. pep_mutate builds or reads a structure,
// applies each mutation spec in order and finishes the same way. Every builder error text becomes
// RuntimeError through builder_error, and both functions return None after writing.
PyErr builder_error(const std::string& message) { return raise(PyExc_RuntimeError, message); }

// The named preset into `out` (left empty when `name` is absent); an unknown
// name raises.
Status parse_preset(const OptText& name, std::optional<RamaPreset>& out) {
  // Callers pass out empty, so an absent name leaves no preset and the angle or extended path is
  // taken.
  if (!name) return {};
  out = vorn_pep::builder::rama_preset_from_str(*name);
  if (!out) return builder_error("unknown preset '" + *name + "'");
  return {};
}

// Three-letter names are upper-cased (full Unicode mapping) before parsing.
PyResult<std::vector<ResidueSpec>> parse_three_letter(const std::string& text) {
  // For example, lower-case "ala" is parsed as "ALA".
  auto specs = vorn_pep::builder::parse_three_letter_sequence(vorn_support::unicode::to_upper(text));
  if (!specs.ok()) return builder_error(specs.error());
  return std::move(*specs);
}

PyResult<Structure> built(vorn_pep::PepResult<Structure>&& result) {
  if (!result.ok()) return builder_error(result.error());
  return std::move(*result);
}

void finish(Structure& structure, bool oxt, bool detect_ss) {
  if (oxt) vorn_pep::builder::add_terminal_oxt(structure);
  // OXT is added before disulfide detection; the detection's return value is discarded, and only
  // its effect on structure is kept.
  if (detect_ss) (void)vorn_pep::disulfide::detect_disulfides(structure);
}

// To the file when a path is known (format inferred from it when none is
// given), else the structure text on the process's standard output.
PyResult<PyRef> write_out(const Structure& structure, const OptText& output, const OptText& format) {
  // Without an output path the format defaults to "pdb"; with one, an absent format is passed on
  // for write_structure to infer.
  vorn_pep::PepStatus st = output ? vorn_pep::convert::write_structure(structure, *output, format)
                                  : vorn_pep::convert::write_structure_stdout(structure, format.value_or("pdb"));
  if (!st.ok()) return builder_error(st.error());
  return none();
}

struct PepBuild {
  static constexpr const char* name = "pep_build";
  static constexpr const char* signature =
      "(sequence=None, three_letter=None, json_path=None, output=None, format=None, oxt=False, preset=None, "
      "phi=None, psi=None, omega=None, detect_ss=False)";
  static const auto& params() {
    static const Params p{DefaultNone<std::string>{"sequence"},
                          DefaultNone<std::string>{"three_letter"},
                          DefaultNone<std::string>{"json_path"},
                          DefaultNone<std::string>{"output"},
                          DefaultNone<std::string>{"format"},
                          Default<bool>{"oxt", false},
                          DefaultNone<std::string>{"preset"},
                          DefaultNone<std::vector<double>>{"phi"},
                          DefaultNone<std::vector<double>>{"psi"},
                          DefaultNone<std::vector<double>>{"omega"},
                          Default<bool>{"detect_ss", false}};
    return p;
  }

  static PyResult<PyRef> from_spec(const std::string& json_path, const OptText& output, const OptText& format) {
    // Only the spec file's own build runs here; the preset, angle, oxt and detect_ss arguments are
    // not used on this path.
    auto spec = vorn_pep::json_spec::BuildSpec::from_file(json_path);
    if (!spec.ok()) return builder_error(spec.error());
    Structure structure = VORN_TRY(built(vorn_pep::json_spec::BuildSpec::execute(*spec)));
    // The document's own destination and format beat the arguments.
    const OptText& out_path = spec->output ? spec->output : output;
    const OptText& out_format = spec->format ? spec->format : format;
    return write_out(structure, out_path, out_format);
  }

  static PyResult<PyRef> call(OptText& sequence, OptText& three_letter, OptText& json_path, OptText& output,
                              OptText& format, bool oxt, OptText& preset_name, OptAngles& phi, OptAngles& psi,
                              OptAngles& omega, bool detect_ss) {
    namespace b = vorn_pep::builder;
    // json_path beats every other argument and is checked before preset parsing, so an unknown
    // preset goes unreported here.
    if (json_path) return from_spec(*json_path, output, format);

    std::optional<RamaPreset> preset;
    // An unknown preset raises before the missing-sequence check, so it is reported even when no
    // sequence is given.
    VORN_TRY(parse_preset(preset_name, preset));
    if (!three_letter && !sequence) return builder_error("provide sequence, three_letter, or json_path");
    // A three-letter text wins over a one-letter sequence given beside it.
    std::optional<std::vector<ResidueSpec>> specs;
    if (three_letter) specs = VORN_TRY(parse_three_letter(*three_letter));
    // With a preset the explicit angles are ignored unchecked; without one
    // they come as a pair or not at all.
    if (!preset && phi.has_value() != psi.has_value())
      return builder_error("must provide both phi and psi or neither");

    Structure structure;
    // Both sources choose geometry in the same order: a preset, then explicit phi/psi with omega
    // passed through as given, then extended.
    if (specs) {
      if (preset) structure = VORN_TRY(built(b::make_preset_structure_from_specs(*specs, *preset)));
      else if (phi) structure = VORN_TRY(built(b::make_structure_from_specs(*specs, *phi, *psi, omega)));
      else structure = VORN_TRY(built(b::make_extended_structure_from_specs(*specs)));
    } else {
      if (preset) structure = VORN_TRY(built(b::make_preset_structure(*sequence, *preset)));
      else if (phi) structure = VORN_TRY(built(b::make_structure(*sequence, *phi, *psi, omega)));
      else structure = VORN_TRY(built(b::make_extended_structure(*sequence)));
    }
    finish(structure, oxt, detect_ss);
    return write_out(structure, output, format);
  }
};
VORN_PY_REGISTER_FUNCTION(PepBuild)

struct PepMutate {
  static constexpr const char* name = "pep_mutate";
  static constexpr const char* signature =
      "(input_path=None, sequence=None, three_letter=None, mutations=None, output=None, format=None, oxt=False, "
      "preset=None, detect_ss=False)";
  static const auto& params() {
    static const Params p{DefaultNone<std::string>{"input_path"},
                          DefaultNone<std::string>{"sequence"},
                          DefaultNone<std::string>{"three_letter"},
                          DefaultNone<std::vector<std::string>>{"mutations"},
                          DefaultNone<std::string>{"output"},
                          DefaultNone<std::string>{"format"},
                          Default<bool>{"oxt", false},
                          DefaultNone<std::string>{"preset"},
                          Default<bool>{"detect_ss", false}};
    return p;
  }

  static PyResult<Structure> source(const OptText& input_path, const OptText& sequence, const OptText& three_letter,
                                    std::optional<RamaPreset> preset) {
    namespace b = vorn_pep::builder;
    // An input file beats three_letter, which beats sequence; the preset applies only when
    // building, never to a file that is read.
    if (input_path) return built(vorn_pep::convert::read_structure(*input_path));
    if (three_letter) {
      std::vector<ResidueSpec> specs = VORN_TRY(parse_three_letter(*three_letter));
      return preset ? built(b::make_preset_structure_from_specs(specs, *preset))
                    : built(b::make_extended_structure_from_specs(specs));
    }
    if (sequence)
      return preset ? built(b::make_preset_structure(*sequence, *preset)) : built(b::make_extended_structure(*sequence));
    return builder_error("provide input_path, sequence, or three_letter");
  }

  static PyResult<PyRef> call(OptText& input_path, OptText& sequence, OptText& three_letter,
                              std::optional<std::vector<std::string>>& mutations, OptText& output, OptText& format,
                              bool oxt, OptText& preset_name, bool detect_ss) {
    // This is checked first, so a missing or empty list raises before any preset parsing, reading
    // or building.
    if (!mutations || mutations->empty()) return builder_error("must provide at least one mutation spec");
    std::optional<RamaPreset> preset;
    VORN_TRY(parse_preset(preset_name, preset));
    Structure structure = VORN_TRY(source(input_path, sequence, three_letter, preset));
    // Mutations apply one after another to the same structure, each seeing earlier changes; the
    // first parse or mutation failure raises and nothing is written.
    for (const std::string& text : *mutations) {
      auto spec = vorn_pep::mutation::parse_mutation_spec(text);
      if (!spec.ok()) return builder_error(spec.error());
      auto st = vorn_pep::mutation::mutate_residue_checked(structure, spec->from, spec->position, spec->to);
      if (!st.ok()) return builder_error(st.error());
    }
    finish(structure, oxt, detect_ss);
    return write_out(structure, output, format);
  }
};
VORN_PY_REGISTER_FUNCTION(PepMutate)

}  // namespace

}  // namespace vorn_py
