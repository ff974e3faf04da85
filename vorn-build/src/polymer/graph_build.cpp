#include "vorn-build/src/polymer/graph_build.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <filesystem>
#include <set>

#include "support/src/path.hpp"
#include "support/src/text.hpp"
#include "support/src/unicode.hpp"
#include "vorn-build/src/polymer/junction_distance.hpp"
#include "vorn-build/src/polymer/layout.hpp"
#include "vorn-build/src/polymer/templates.hpp"
#include "vorn-structure/src/io.hpp"
#include "zodi-core/src/vec3_math.hpp"

namespace vorn_build::polymer {

namespace {

using namespace zodi_core::vec3_math;
using vorn_pack::Err;

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kCancelledOffsets = 1e-5f;

PackError invalid(std::string message) { return PackError::InvalidConfig(std::move(message)); }

// Pre-order intervals of the BFS tree: w lies in the subtree of v exactly
// when enter[v] <= enter[w] < leave[v].
struct SubtreeIndex {
  std::vector<std::size_t> enter, leave;
  SubtreeIndex(const std::vector<std::optional<std::uint64_t>>& parents, std::uint64_t root) {
    const std::size_t n = parents.size();
    std::vector<std::vector<std::uint64_t>> children(n);
    for (std::uint64_t k = 0; k < n; ++k)
      if (parents[k]) children[*parents[k]].push_back(k);
    enter.assign(n, 0);
    leave.assign(n, 0);
    std::size_t clock = 0;
    std::vector<std::pair<std::uint64_t, std::size_t>> stack{{root, 0}};
    enter[root] = clock++;
    while (!stack.empty()) {
      auto& [u, next] = stack.back();
      if (next < children[u].size()) {
        const auto c = children[u][next++];
        enter[c] = clock++;
        stack.emplace_back(c, 0);
      } else {
        leave[u] = clock;
        stack.pop_back();
      }
    }
  }
  bool contains(std::uint64_t v, std::uint64_t w) const { return enter[v] <= enter[w] && enter[w] < leave[v]; }
};

std::string trimmed(const std::string& s) { return std::string(vorn_support::trim(s)); }

}  // namespace

bool is_descendant(const std::vector<std::optional<std::uint64_t>>& parents, std::uint64_t node,
                   std::uint64_t ancestor) {
  std::uint64_t cur = node;
  // A well-formed parent chain is at most `parents.size()` links long.
  for (std::size_t steps = 0; steps <= parents.size(); ++steps) {
    if (cur == ancestor) return true;
    if (cur >= parents.size() || !parents[cur]) return false;
    cur = *parents[cur];
  }
  return false;
}

vorn_pack::PResult<float> tacticity_phase(const std::string& mode, std::uint64_t k,
                                          vorn_support::rng::ChaCha12& rng) {
  if (mode == "training" || mode == "default" || mode == "isotactic") return 0.0f;
  if (mode == "syndiotactic") return k % 2 == 1 ? kPi : 0.0f;
  if (mode == "atactic") {
    for (;;) {
      const float f = std::bit_cast<float>(0x3F800000u | (rng.next_u32() >> 9)) - 1.0f;
      const float x = f * kTwoPi;
      if (x < kTwoPi) return x;
    }
  }
  return Err(invalid("unsupported polymer tacticity mode '" + mode + "'"));
}

vorn_pack::PResult<PolymerBuiltArtifact> build_polymer_graph(
    const std::string& param_source, const std::optional<std::string>& source_charge_manifest,
    const std::optional<std::string>& source_topology, std::uint64_t training_oligomer_n,
    const std::vector<GraphNodeSpec>& nodes, const std::vector<GraphEdgeSpec>& edges, std::uint64_t root,
    const std::string& conformation_mode, const std::string& tacticity, std::uint64_t seed,
    const std::string& output_path) {
  // 1. Arguments.
  if (training_oligomer_n < 3) return Err(invalid("polymer param_source.nmer must be >= 3"));
  if (nodes.empty()) return Err(invalid("polymer graph must contain at least one residue"));
  if (conformation_mode != "random_walk" && conformation_mode != "extended")
    return Err(invalid("unsupported polymer conformation mode '" + conformation_mode + "'"));

  // 2. Parameter source and templates.
  const ResolvedParamSource source =
      VORN_TRY(resolve_polymer_param_source(param_source, source_charge_manifest, source_topology));
  const std::vector<ResidueTemplate> templates = VORN_TRY(load_training_templates(source.source_structure_path));
  const std::size_t m = templates.size();
  if (m < training_oligomer_n)
    return Err(invalid("training structure has " + std::to_string(m) + " residues but param_source.nmer=" +
                       std::to_string(training_oligomer_n)));
  const TemplateMap template_map = template_map_of(templates);
  const std::size_t fallback = m / 2;

  // 3. Training axis and spacing.
  const Vec3 a = sub(templates[m / 2].centroid, templates[0].centroid);
  const Vec3 b = sub(templates[m - 1].centroid, templates[m / 2].centroid);
  const Vec3 v = scale(add(a, b), 0.5f);
  const float v_len = norm(v);
  const Vec3 axis = v_len > 1e-12f ? Vec3{v[0] / v_len, v[1] / v_len, v[2] / v_len} : Vec3{1.0f, 0.0f, 0.0f};
  const float spacing = std::fmax(std::fmax(norm(a), norm(b)), 1.5f);

  // 4. Graph and breadth-first tree.
  const std::size_t n = nodes.size();
  std::vector<std::vector<std::pair<std::uint64_t, std::size_t>>> links(n);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const auto& e = edges[i];
    if (e.from >= n || e.to >= n) return Err(invalid("polymer graph edge references invalid node"));
    links[e.from].emplace_back(e.to, i);
    links[e.to].emplace_back(e.from, i);
  }
  if (root >= n) return Err(invalid("polymer graph root references invalid node"));
  std::vector<std::uint64_t> bfs;
  std::vector<std::optional<std::uint64_t>> bfs_parent(n);
  std::vector<std::optional<std::size_t>> bfs_edge(n);
  {
    std::vector<bool> seen(n, false);
    std::deque<std::uint64_t> queue{root};
    seen[root] = true;
    while (!queue.empty()) {
      const auto u = queue.front();
      queue.pop_front();
      bfs.push_back(u);
      for (const auto& [w, i] : links[u]) {
        if (seen[w]) continue;
        seen[w] = true;
        bfs_parent[w] = u;
        bfs_edge[w] = i;
        queue.push_back(w);
      }
    }
  }
  if (bfs.size() < n) return Err(invalid("polymer graph must be connected"));

  // 5. Centroids and per-node edge lists.
  const std::vector<Vec3> centroids =
      VORN_TRY(layout_graph_centroids(n, edges, root, conformation_mode, spacing, axis, seed));
  std::vector<std::vector<std::size_t>> outgoing(n), incoming(n);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    outgoing[edges[i].from].push_back(i);
    incoming[edges[i].to].push_back(i);
  }

  // 6-7. Tacticity generator and ideal junction lengths.
  auto rng = vorn_support::rng::ChaCha12::from_seed(seed ^ kTacticitySeedSalt);
  std::vector<float> ideal(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i)
    ideal[i] = VORN_TRY(graph_edge_ideal_distance(edges[i], templates, nodes, template_map, fallback));

  // 8. Placement.
  vorn_structure::PackOutput out;
  std::vector<std::vector<std::uint64_t>> node_atoms(n);
  std::vector<std::optional<std::uint64_t>> parent_attach(edges.size()), child_attach(edges.size());
  for (std::uint64_t k = 0; k < n; ++k) {
    const ResidueTemplate& t = node_template(nodes[k], templates, template_map, fallback);
    std::set<std::string> leaving;
    for (const auto i : outgoing[k])
      for (const auto& name : edges[i].parent_leaving_atoms) leaving.insert(trimmed(name));
    for (const auto i : incoming[k])
      for (const auto& name : edges[i].child_leaving_atoms) leaving.insert(trimmed(name));

    // The residue's training axis is turned onto the chain direction through
    // it: the sum of its edges' offsets, each taken from the edge's parent
    // node to its child node (the direction in which the training oligomer
    // runs from one residue to the next). Offsets that cancel, up to the
    // rounding of the centroids, leave the training axis.
    Vec3 d{0.0f, 0.0f, 0.0f};
    float offsets = 0.0f;
    const auto add_offset = [&](const Vec3& o) {
      d = add(d, o);
      offsets += norm(o);
    };
    for (const auto i : outgoing[k]) add_offset(sub(centroids[edges[i].to], centroids[k]));
    for (const auto i : incoming[k]) add_offset(sub(centroids[k], centroids[edges[i].from]));
    if (norm(d) <= std::max(1e-6f, kCancelledOffsets * offsets)) d = axis;
    const float phi = VORN_TRY(tacticity_phase(tacticity, k, rng));
    const float d_len = norm(d);
    const Vec3 u = d_len > 1e-12f ? Vec3{d[0] / d_len, d[1] / d_len, d[2] / d_len} : Vec3{1.0f, 0.0f, 0.0f};
    const float cp = std::cos(phi), sp = std::sin(phi);

    std::vector<std::optional<std::uint64_t>> placed(t.atoms.size());
    for (std::size_t j = 0; j < t.atoms.size(); ++j) {
      if (leaving.count(trimmed(t.atoms[j].name))) continue;
      const Vec3 local = sub(t.atoms[j].position, t.centroid);
      Vec3 r = rotate_from_to_vec3(local, axis, d);
      if (std::fabs(phi) > 1e-8f) r = add(add(scale(r, cp), scale(cross(u, r), sp)), scale(u, dot(u, r) * (1.0f - cp)));
      vorn_structure::AtomRecord atom = t.atoms[j];
      atom.position = add(r, centroids[k]);
      atom.resname = nodes[k].applied_resname;
      atom.chain = U'A';
      atom.resid = static_cast<std::int32_t>(k + 1);
      atom.mol_id = 1;
      placed[j] = out.atoms.size();
      node_atoms[k].push_back(out.atoms.size());
      out.atoms.push_back(std::move(atom));
    }
    for (const auto& [i, j] : t.bonds) {
      if (i >= placed.size() || j >= placed.size() || !placed[i] || !placed[j]) continue;
      const auto x = *placed[i], y = *placed[j];
      if (x != y) out.bonds.emplace_back(std::min(x, y), std::max(x, y));
    }
    const auto attach = [&](const std::string& name, bool parent_side) -> vorn_pack::PResult<std::uint64_t> {
      const std::string want = trimmed(name);
      std::optional<std::size_t> local;
      for (std::size_t j = 0; j < t.atoms.size(); ++j)
        if (trimmed(t.atoms[j].name) == want) local = j;
      if (!local || !placed[*local])
        return Err(invalid(std::string(parent_side ? "parent" : "child") + " attach atom '" + name +
                           "' was removed from template '" + nodes[k].template_resname + "'"));
      return *placed[*local];
    };
    for (const auto i : outgoing[k]) parent_attach[i] = VORN_TRY(attach(edges[i].parent_attach_atom, true));
    for (const auto i : incoming[k]) child_attach[i] = VORN_TRY(attach(edges[i].child_attach_atom, false));
    if (!out.atoms.empty()) out.ter_after.push_back(out.atoms.size() - 1);
  }

  // 9. Junction snapping, parents before children. The atom that moves is
  // the one on the BFS child's side, whichever way the edge points.
  const SubtreeIndex subtree(bfs_parent, root);
  for (std::size_t o = 1; o < bfs.size(); ++o) {
    const auto vtx = bfs[o];
    const std::size_t e = *bfs_edge[vtx];
    const auto p = *bfs_parent[vtx];
    const bool forward = edges[e].to == vtx;
    const Vec3 P = out.atoms[*(forward ? parent_attach[e] : child_attach[e])].position;
    const Vec3 Q = out.atoms[*(forward ? child_attach[e] : parent_attach[e])].position;
    const Vec3 delta = sub(Q, P);
    const float delta_len = norm(delta);
    Vec3 direction;
    if (delta_len > 1e-6f) {
      direction = {delta[0] / delta_len, delta[1] / delta_len, delta[2] / delta_len};
    } else {
      const Vec3 c = sub(centroids[vtx], centroids[p]);
      const float c_len = norm(c);
      direction = c_len > 1e-12f ? Vec3{c[0] / c_len, c[1] / c_len, c[2] / c_len} : Vec3{1.0f, 0.0f, 0.0f};
    }
    const Vec3 shift = sub(add(P, scale(direction, ideal[e])), Q);
    if (norm(shift) <= 1e-6f) continue;
    for (std::uint64_t w = 0; w < n; ++w) {
      if (!subtree.contains(vtx, w)) continue;
      for (const auto idx : node_atoms[w]) out.atoms[idx].position = add(out.atoms[idx].position, shift);
    }
  }

  // 10-11. Junction bonds; one sorted bond list without repeats.
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const auto x = *parent_attach[i], y = *child_attach[i];
    if (x != y) out.bonds.emplace_back(std::min(x, y), std::max(x, y));
  }
  std::sort(out.bonds.begin(), out.bonds.end());
  out.bonds.erase(std::unique(out.bonds.begin(), out.bonds.end()), out.bonds.end());

  // 12. Rotatable edges.
  std::vector<RotatableEdge> rotatable;
  for (std::size_t o = 1; o < bfs.size(); ++o) {
    const auto vtx = bfs[o];
    const std::size_t e = *bfs_edge[vtx];
    RotatableEdge r;
    for (std::uint64_t w = 0; w < n; ++w)
      if (subtree.contains(vtx, w)) r.moving_atoms.insert(r.moving_atoms.end(), node_atoms[w].begin(), node_atoms[w].end());
    if (r.moving_atoms.empty()) continue;
    r.parent_atom_index = *parent_attach[e];
    r.child_atom_index = *child_attach[e];
    r.torsion_mode = edges[e].torsion_mode;
    r.torsion_deg = edges[e].torsion_deg;
    r.torsion_window_deg = edges[e].torsion_window_deg;
    rotatable.push_back(std::move(r));
  }

  // 13. Quality-check context.
  BuildQcContext context;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const auto pa = *parent_attach[i], ca = *child_attach[i];
    context.bond_expectations.push_back({edges[i].edge_id, edges[i].from + 1, edges[i].to + 1, out.atoms[pa].name,
                                         out.atoms[ca].name, pa, ca, ideal[i]});
  }
  context.inter_residue_bond_count = edges.size();
  context.terminal_connectivity_consistent = !edges.empty() || n == 1;
  context.sequence_token_template_consistent =
      std::all_of(nodes.begin(), nodes.end(), [](const GraphNodeSpec& g) { return !g.template_resname.empty(); });

  // 15. Conformation and quality.
  PolymerBuiltArtifact art;
  if (conformation_mode == "random_walk") art.solver = VORN_TRY(solve_rotatable_edges(out, context, rotatable, seed));
  art.qc = recompute_build_qc_report(out, context);
  if (conformation_mode == "extended") VORN_TRY(ensure_build_qc_passes(art.qc));

  // 16. Staged PDB.
  const std::string staged = vorn_support::unicode::from_utf8_lossy(stage_polymer_output_path(output_path));
  if (const auto parent = vorn_support::path::parent(staged); parent && !parent->empty()) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(std::string(*parent)), ec);
    if (ec) return Err(PackError::Io(zodi_core::IoError::from_errno(ec.value())));
  }
  const vorn_structure::OutputSpec spec{staged, "pdb", 1.0f};
  auto written = vorn_structure::io::write_output(out, spec, false, !out.bonds.empty(), false, 0.0f);
  if (!written.ok()) return Err(PackError::from(written.error()));

  // 17. The artifact.
  art.solute_path = staged;
  art.source_structure_path = source.source_structure_path;
  art.conformation_mode = conformation_mode;
  art.tacticity = tacticity;
  const std::size_t repeat = n > 1 ? 1 : 0;
  art.role_template_resnames = {{"head", nodes[0].template_resname},
                                {"repeat", nodes[repeat].template_resname},
                                {"tail", nodes[n - 1].template_resname}};
  art.role_applied_resnames = {{"head", nodes[0].applied_resname},
                               {"repeat", nodes[repeat].applied_resname},
                               {"tail", nodes[n - 1].applied_resname}};
  bool uniform = true;
  for (std::size_t k = 1; k < n; ++k) uniform = uniform && nodes[k].sequence_token == nodes[k - 1].sequence_token;
  if (uniform) art.uniform_sequence_token = nodes[0].sequence_token;
  for (const auto& node : nodes) {
    art.sequence_tokens.push_back(node.sequence_token);
    art.template_sequence_resnames.push_back(node.template_resname);
    art.applied_residue_resnames.push_back(node.applied_resname);
  }
  art.structure = std::move(out);
  art.qc_context = std::move(context);
  art.source_charge_manifest_path = source.source_charge_manifest_path;
  art.source_topology_path = source.source_topology_path;
  art.training_oligomer_n = training_oligomer_n;
  art.total_repeat_units = n;
  art.total_residues = n;
  art.centroid_spacing = spacing;
  return art;
}

}  // namespace vorn_build::polymer
