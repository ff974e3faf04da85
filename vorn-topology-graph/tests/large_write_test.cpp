// Writing a 100,000-atom graph: fast, and without a value tree in between.
#include <gtest/gtest.h>
#include <malloc.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "vorn-topology-graph/src/derive.hpp"
#include "vorn-topology-graph/src/graph.hpp"

// Live heap bytes and their high-water mark, counted by this executable's
// global allocation functions.
namespace {
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};
void* counted(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const long long now = g_live += static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void uncounted(void* p) noexcept {
  if (!p) return;
  g_live -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

using namespace vorn_topology_graph;

TopologyGraph big_graph(std::size_t n_atoms) {
  std::vector<StructureAtom> atoms;
  std::vector<std::array<std::uint64_t, 2>> bonds;
  atoms.reserve(n_atoms);
  for (std::size_t i = 0; i < n_atoms; ++i) {
    const float x = static_cast<float>(i) * 0.37f;
    atoms.push_back(StructureAtom{i % 3 ? "C" + std::to_string(i % 10) : "O", i % 3 ? "C" : "O",
                                  static_cast<std::int32_t>(i / 10 + 1), "EO", i % 3 ? 0.1f : -0.2f,
                                  {x, -x * 0.5f, 1.0f / static_cast<float>(i + 1)}});
    if (i > 0) bonds.push_back({i - 1, i});
    if (i >= 5 && i % 5 == 0) bonds.push_back({i - 5, i});  // branches and rings
  }
  auto terms = derive_atom_terms(atoms, bonds);
  EXPECT_TRUE(terms.ok());
  TopologyGraph g;
  g.request_id = "big";
  g.bundle_id = "bundle";
  std::move(*terms).move_into(g);
  for (std::size_t r = 0; r < n_atoms / 10; ++r) {
    Residue res;
    res.resid = r + 1;
    res.resname = "EO";
    for (std::size_t k = 0; k < 10; ++k) res.atom_indices.push_back(r * 10 + k + 1);
    g.residues.push_back(std::move(res));
    g.sequence.push_back("EO");
  }
  return g;
}

// The streamed text is the rendering of the value tree, which takes far
// more memory to hold.
TEST(LargeGraph, StreamedTextIsTheValueTreeRendering) {
  const TopologyGraph g = big_graph(2000);
  long long base = g_live.load();
  g_peak = base;
  const std::string text = topology_graph_text(g);
  const long long stream_extra = g_peak.load() - base;
  base = g_live.load();
  g_peak = base;
  const vorn_json::Value tree = topology_graph_value(g);
  const long long tree_extra = g_peak.load() - base;
  EXPECT_TRUE(vorn_json::to_pretty(tree) + "\n" == text);
  EXPECT_LT(2 * stream_extra, tree_extra);
}

TEST(LargeGraph, WritesWithoutAValueTree) {
  const TopologyGraph g = big_graph(100000);

  long long base = g_live.load();
  g_peak = base;
  const auto t0 = std::chrono::steady_clock::now();
  const std::string text = topology_graph_text(g);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long long stream_extra = g_peak.load() - base;
  const long long text_bytes = static_cast<long long>(text.capacity());
  std::printf("100,000 atoms: %zu bytes of text in %.3f s, holding %.1f MB (the text's buffer %.1f MB)\n",
              text.size(), seconds, stream_extra / 1e6, text_bytes / 1e6);
  // Generous: a quadratic writer would take minutes; a loaded CI machine may take a few seconds.
  EXPECT_LT(seconds, 10.0);
  // Only the growing text itself: at most its old and new buffer at once.
  EXPECT_LT(stream_extra, 2 * text_bytes + (1 << 20));
  // A file is written in chunks: only about a megabyte of text is held.
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vorn_tgraph_big_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  base = g_live.load();
  g_peak = base;
  const auto t2 = std::chrono::steady_clock::now();
  ASSERT_TRUE(write_topology_graph(dir / "graph.json", g).ok());
  const double file_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t2).count();
  const long long file_extra = g_peak.load() - base;
  std::printf("to a file in %.3f s holding %.1f MB\n", file_seconds, file_extra / 1e6);
  EXPECT_LT(file_extra, 8 << 20);
  EXPECT_LT(file_seconds, 10.0);
  std::ifstream in(dir / "graph.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_TRUE(ss.str() == text);
  fs::remove_all(dir);
}

}  // namespace
