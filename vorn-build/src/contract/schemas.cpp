/*
 * Maps a schema kind name to the JSON Schema text generated from the record type that reads or
 * writes that document.
 */
#include "vorn-build/src/contract/schemas.hpp"

#include "vorn-build/src/contract/events.hpp"
#include "vorn-build/src/contract/request.hpp"
#include "vorn-build/src/contract/source_bundle.hpp"
#include "vorn-build/src/polymer/build_summaries.hpp"
#include "vorn-pack/src/charge.hpp"
#include "vorn-topology-graph/src/graph.hpp"

namespace vorn_build::contract {

// Every kind except topology_graph is generated from a record type through schema_text.
// topology_graph comes from that library's own schema function. Any unmatched name, including an
// empty or differently cased one, falls through to the InvalidConfig error.
vorn_pack::PResult<std::string> schema_json(std::string_view kind) {
  // Each call generates its schema afresh: nothing is shared between calls.
  if (kind == "source_bundle" || kind == "source") return vorn_json::schema_text<SourceBundle>();
  if (kind == "request") return vorn_json::schema_text<BuildRequest>();
  if (kind == "result") return vorn_json::schema_text<ResultEnvelopeSchema>();
  if (kind == "event") return vorn_json::schema_text<RunEvent>();
  if (kind == "build_manifest") return vorn_json::schema_text<BuildManifestSchema>();
  if (kind == "charge_manifest") return vorn_json::schema_text<vorn_pack::charge::ChargeManifest>();
  if (kind == "topology_graph") return vorn_topology_graph::topology_graph_schema_text();
  return vorn_pack::Err(vorn_pack::PackError::InvalidConfig(
      "schema target must be source_bundle, request, result, event, build_manifest, charge_manifest, or "
      "topology_graph"));
}

}  // namespace vorn_build::contract
