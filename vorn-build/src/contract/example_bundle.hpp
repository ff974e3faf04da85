#pragma once
// The built-in example source bundle "pmma_param_bundle_v1" (a PMMA chain
// from a three-residue training oligomer: head cap "H", repeat units "A" and
// "B", tail cap "T", dimer motif "M2"), and the writing of it to disk together
// with the four training files its artifacts name.
#include <string>

#include "json/src/json.hpp"
#include "support/src/result.hpp"

namespace vorn_build::contract {

inline constexpr const char* kExampleBundleId = "pmma_param_bundle_v1";

// The bundle document, a fresh value on every call (keys sorted at every
// level; arrays in their fixed order).
vorn_json::Value example_bundle();

// Writes the bundle (pretty JSON and one newline) at `path`, creating missing
// parent folders, then "training.pdb", "training.prmtop",
// "training_charge.json" and "training.ffxml" beside it, in that order. The
// first failure ends the call with its text: the operating system's error
// description, or the prmtop writer's display text ("io error: ..."); files
// written before it stay. Returns the document on success.
vorn_support::Result<vorn_json::Value, std::string> write_example_bundle(const std::string& path);

}  // namespace vorn_build::contract
