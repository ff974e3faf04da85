#pragma once
// Validation of a build request without producing artefacts: the front half
// of a build run (reading, bundle, normalisation, request state), then, at
// depth "deep", a throw-away build with the run's relaxations and quality
// checks in a private temporary folder that is always removed again.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/src/json.hpp"
#include "support/src/result.hpp"
#include "vorn-build/src/contract/request_state.hpp"
#include "vorn-build/src/polymer/build_summaries.hpp"

namespace vorn_build::contract {

// (0, validate envelope) for a valid request, (2, error answer) otherwise;
// both as value trees with sorted keys. The request's output paths are never
// touched.
std::pair<int, vorn_json::Value> validate_request_json(std::string_view json);

// The preflight summary of a shallow validation.
PreflightSummary shallow_preflight_summary();

// The deep preflight: builds, relaxes and checks the polymer in a folder
// "vorn_build_preflight_{request id with every character but ASCII letters
// and digits as "_"}_{pid}_{nanoseconds since the epoch}" of the temporary
// folder, created exclusively (mode 0700) and removed before returning.
// Errors (one): preparation's, E_OUTPUT_WRITE for the folder, E_SOURCE_GEOMETRY
// at /source_ref/bundle_path for a failed build or quality check.
vorn_support::Result<PreflightSummary, std::vector<ErrorDetail>> preflight_build(const BuildRequest& request,
                                                                                 const SourceBundle& bundle,
                                                                                 const RequestState& state);

// The folder name of a deep preflight for these parts.
std::string preflight_folder_name(std::string_view request_id, long pid, std::uint64_t epoch_ns);

}  // namespace vorn_build::contract
