// Builds PMMA polymers from the training oligomer of tests/data/polymer and
// writes their coordinates and transferred topologies for the peer checks of
// tests/python/test_polymer_parameter_transfer.py (ParmEd, OpenMM), into
// $VORN_POLYMER_PEER_OUT or a scratch folder. Also times a 1,000-residue chain.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "vorn-build/src/polymer/graph_build.hpp"
#include "vorn-build/src/polymer/prmtop_transfer.hpp"
#include "vorn-build/tests/polymer_fixtures.hpp"

namespace {

using namespace vorn_build::polymer;
namespace fs = std::filesystem;

using namespace polymer_test;

// Uses VORN_POLYMER_PEER_OUT when it is set, so the Python peer checks can read the files;
// otherwise it uses a per-process temp folder. Unlike scratch in the build test, it never clears
// the folder, so earlier files are overwritten, not removed.
fs::path out_dir() {
  const char* env = std::getenv("VORN_POLYMER_PEER_OUT");
  const fs::path p = env ? fs::path(env) : fs::path(testing::TempDir()) / ("vorn_peer_" + std::to_string(::getpid()));
  fs::create_directories(p);
  return p;
}

// Passes the training topology so the artifact records source_topology_path, which the prmtop
// transfer below needs.
vorn_pack::PResult<PolymerBuiltArtifact> build(const Graph& g, const std::string& mode, uint64_t seed,
                                               const std::string& output) {
  return build_polymer_graph(kTraining, std::nullopt, kTrainingTopology, 5, g.nodes,
                             g.edges, 0, mode, "training", seed, output);
}

TEST(PolymerPeerFiles, WritesBuiltPolymersAndTopologies) {
  const fs::path dir = out_dir();
  struct Case { std::string name; Graph graph; std::string mode; uint64_t seed; };
  // own is linear(3), five residues like the training oligomer itself. The others cover a longer
  // chain in both modes and the three-arm star as a random walk.
  for (const Case& c : {Case{"own", linear(3), "extended", 1}, Case{"linear8", linear(6), "extended", 1},
                        Case{"linear8_walk", linear(6), "random_walk", 7}, Case{"branched", branched(), "random_walk", 1}}) {
    SCOPED_TRACE(c.name);
    auto built = build(c.graph, c.mode, c.seed, (dir / (c.name + ".pdb")).string());
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    EXPECT_TRUE(ensure_build_qc_passes(built.value().qc).ok());
    EXPECT_EQ(built.value().solute_path, (dir / (c.name + "_built_solute.pdb")).string());
    // The topology path must be present before it is dereferenced below.
    ASSERT_TRUE(built.value().source_topology_path);
    auto written = write_polymer_prmtop_from_source(built.value(), *built.value().source_topology_path,
                                                    (dir / (c.name + ".prmtop")).string());
    ASSERT_TRUE(written.ok()) << written.error().to_string();
  }
}

TEST(PolymerBuildTiming, ThousandResidueChain) {
  const fs::path dir = out_dir();
  // 998 repeats plus head and tail make 1,000 residues.
  const Graph g = linear(998);
  for (const std::string mode : {"extended", "random_walk"}) {
    // Build and topology transfer are timed separately with a monotonic clock.
    const auto start = std::chrono::steady_clock::now();
    auto built = build(g, mode, 11, (dir / ("chain1000_" + mode + ".pdb")).string());
    const double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    EXPECT_EQ(built.value().total_residues, 1000u);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(write_polymer_prmtop_from_source(built.value(), kTrainingTopology,
                                                 (dir / ("chain1000_" + mode + ".prmtop")).string())
                    .ok());
    const double transfer_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The QC outcome is printed, not asserted, so a failing check on this long chain does not fail
    // the timing test.
    std::printf("1000-residue %s chain: %zu atoms, build %.2f s, topology transfer %.2f s, qc %s\n", mode.c_str(),
                built.value().structure.atoms.size(), build_s, transfer_s,
                ensure_build_qc_passes(built.value().qc).ok() ? "passed" : "failed");
    // Records the build time as a property in the gtest XML output.
    RecordProperty(mode + "_build_seconds", std::to_string(build_s));
  }
}

}  // namespace
