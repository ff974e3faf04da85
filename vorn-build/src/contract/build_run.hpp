#pragma once
// The build run: one polymer build request, given as JSON text, taken end to
// end into its artefacts (coordinates, AMBER coordinates and topology, the
// topology graph, the charge manifest, the ensemble manifest of an ensemble
// and the build manifest with its MD handoff), with progress events and a
// result envelope. Never throws: every problem is a coded error in the
// envelope.
//
// Exit codes: 0 success (status "ok"); 2 the request was refused before any
// polymer was built (reading, bundle, normalisation, validation, build
// preparation); 4 the build or the writing of its artefacts failed. Every
// file is written beside its target and takes its name only when the whole
// run has succeeded, so a failed run leaves none of its files (except the
// debug coordinates a failed relaxation names in its warnings), and the
// builder's staged "<stem>_built_solute.pdb" is removed on every exit.
// Every path inside a written document is relative to that document's folder
// (absolute when the request gave it absolute).
#include <string_view>
#include <utility>

#include "json/src/json.hpp"
#include "vorn-build/src/contract/events.hpp"

namespace vorn_build::contract {

// The run: (exit code, envelope as a value tree, keys sorted). With `stream`
// each progress event is written to the standard error stream as one compact
// JSON line as it happens.
std::pair<int, vorn_json::Value> run_request_json(std::string_view json, bool stream);

// Writes the event line to the standard error stream when `stream` is set;
// does nothing otherwise.
void emit(const RunEvent& event, bool stream);

}  // namespace vorn_build::contract
