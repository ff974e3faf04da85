// The documents handed to agents read back through the records that a build
// run reads them with: the example source bundle and every example request.
#include <string>

#include <gtest/gtest.h>

#include "vorn-build/src/contract/example_bundle.hpp"
#include "vorn-build/src/contract/example_requests.hpp"
#include "vorn-build/src/contract/reading.hpp"
#include "vorn-build/src/contract/request.hpp"
#include "vorn-build/src/contract/source_bundle.hpp"

namespace {

using namespace vorn_build::contract;

// The example bundle is rendered as pretty text and read back through SourceBundle, so its written
// form must satisfy the record reader and also pass the version check.
TEST(DiscoveryDocuments, ExampleBundleReadsAsSourceBundle) {
  const std::string text = vorn_json::to_pretty(example_bundle());
  auto bundle = read_with_path<SourceBundle>(text);
  ASSERT_TRUE(bundle.ok()) << bundle.error().to_string();
  EXPECT_FALSE(source_bundle_version_error(*bundle));
  EXPECT_EQ(bundle->bundle_id, kExampleBundleId);
  EXPECT_EQ(bundle->training_context.training_oligomer_n, 3u);
  ASSERT_EQ(bundle->junction_library.size(), 4u);
  // Each of the four example junctions is a single bond with no leaving atoms and one anchor,
  // which is its own attach atom.
  for (const auto& [name, j] : bundle->junction_library) {
    EXPECT_EQ(j.bond_order, 1) << name;
    EXPECT_TRUE(j.leaving_atoms.empty()) << name;
    ASSERT_EQ(j.anchor_atoms.size(), 1u) << name;
    EXPECT_EQ(j.anchor_atoms[0], j.attach_atom) << name;
  }
  // at() throws when M2 is missing, so a bundle without that motif fails here.
  const MotifEntry& m2 = bundle->motif_library.at("M2");
  EXPECT_EQ(m2.exposed_ports.at("tail").node_id, "m2");
  ASSERT_EQ(m2.edges.size(), 1u);
  EXPECT_EQ(m2.edges[0].bond_order, 1);
  // Sequences of the bundle's units pass its own adjacency rules; the motif
  // token stands in no pair.
  EXPECT_TRUE(sequence_allowed(bundle->capabilities, {"H", "A", "B", "B", "A", "T"}));
  EXPECT_TRUE(sequence_allowed(bundle->capabilities, {"H", "T"}));
  // The adjacency rules are directional: the pair T then A is refused, although A may follow H.
  EXPECT_FALSE(sequence_allowed(bundle->capabilities, {"T", "A"}));
  EXPECT_FALSE(sequence_allowed(bundle->capabilities, {"A", "M2"}));
  // Two calls give the same bytes.
  EXPECT_EQ(vorn_json::to_pretty(example_bundle()), text);
}

TEST(DiscoveryDocuments, EveryExampleRequestReadsAsBuildRequest) {
  // Ten request kinds, each rendered compact and read back; all of them share the given bundle
  // path, no digest, seed 12345, 64 relax steps and shallow validation.
  for (const char* mode : {"random_walk", "extended", "aligned", "sequence", "ensemble", "block", "random", "star",
                           "branched", "graph"}) {
    SCOPED_TRACE(mode);
    const std::string text = vorn_json::to_compact(example_request_for_bundle(mode, "dir/source.bundle.json"));
    auto req = read_with_path<BuildRequest>(text);
    ASSERT_TRUE(req.ok()) << req.error().to_string();
    EXPECT_EQ(req->source_ref.bundle_path, "dir/source.bundle.json");
    EXPECT_FALSE(req->source_ref.bundle_digest);
    EXPECT_EQ(req->realization.seed, 12345u);
    ASSERT_TRUE(req->realization.relax);
    EXPECT_EQ(req->realization.relax->steps, 64u);
    EXPECT_EQ(req->validation.depth, "shallow");
    // Only the graph request carries a conformer policy, and only the ensemble request an ensemble
    // manifest.
    EXPECT_EQ(req->conformer_policy.has_value(), std::string(mode) == "graph");
    EXPECT_EQ(req->artifacts.ensemble_manifest.has_value(), std::string(mode) == "ensemble");
  }
}

}  // namespace
