#pragma once
// The capabilities document of the polymer builder: the contract versions it
// speaks, the targets, conformations, tacticities, termini policies and
// validation depths it accepts, the artifacts a run can write and what they
// mean, the schemas it describes and the features of its topology graph. The
// document is fixed; every call gives the same value.
#include "json/src/json.hpp"

namespace vorn_build::contract {

// The whole document: 25 members, keys sorted at every level.
vorn_json::Value capabilities();

// The four texts on what each coordinate artifact means and what a topology
// output needs; also part of every source bundle inspection.
vorn_json::Value artifact_contract();
// The three texts on how the selectors of a junction are read; also part of
// every source bundle inspection.
vorn_json::Value junction_selector_semantics();

}  // namespace vorn_build::contract
