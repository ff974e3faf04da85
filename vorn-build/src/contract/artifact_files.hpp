#pragma once
// The files of a build run and how they are written. Every file is written
// whole beside its target and renamed over it, so a failed write leaves the
// earlier file, or no file, never part of one.
// The run makes every output's folder before it builds anything.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/src/result.hpp"
#include "vorn-build/src/contract/compiled_plan.hpp"
#include "vorn-build/src/contract/reports.hpp"
#include "vorn-build/src/contract/request_state.hpp"
#include "vorn-build/src/contract/source_bundle.hpp"
#include "vorn-build/src/contract/topology_graph_assembly.hpp"
#include "vorn-build/src/polymer/charges.hpp"
#include "vorn-pack/src/error.hpp"

namespace vorn_build::contract {

// The message of a failed write of `target`, naming it.
std::string cannot_write(const std::string& target, const std::string& reason);

// Failures of the writers below carry the text to report: the operating
// system's error text, or the structure writer's display text.
using WriteStatus = vorn_support::Status<std::string>;

// Replaces the content of `path` with `text`.
WriteStatus write_file_replacing(const std::string& path, const std::string& text);
// Copies the bytes of `from` to `to`.
WriteStatus copy_file_replacing(const std::string& from, const std::string& to);
// PDB coordinates with CONECT records when the structure has bonds.
WriteStatus write_coordinates(const vorn_structure::PackOutput& structure, const std::string& path);
// AMBER coordinates at scale 1.0.
WriteStatus write_inpcrd(const vorn_structure::PackOutput& structure, const std::string& path);
// The topology graph document, or "{}" when there is no record.
WriteStatus write_topology_graph_file(const std::optional<vorn_topology_graph::TopologyGraph>& graph,
                                      const std::string& path);

// The net charge of the built polymer from the bundle's charge manifest, else
// from its source topology, else none. E_CHARGE_HANDOFF (no path) when the
// source charge manifest cannot be loaded ("failed to load source charge
// manifest") or the computation fails (its error text).
struct NetChargeResult {
  polymer::NetChargeSource source = polymer::NetChargeSource::None;
  polymer::DerivedNetCharge net;
};
PlanResult<NetChargeResult> derive_net_charge(const RequestState& state, const SourceBundle& bundle,
                                              const polymer::PolymerBuiltArtifact& member0);

}  // namespace vorn_build::contract
