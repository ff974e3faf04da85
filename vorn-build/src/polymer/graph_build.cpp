#include "vorn-build/src/polymer/graph_build.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include "support/src/path.hpp"
#include "support/src/text.hpp"
#include "support/src/unicode.hpp"
#include "vorn-build/src/contract/overlap.hpp"
#include "vorn-build/src/polymer/coordinate_bounds.hpp"
#include "vorn-build/src/polymer/junction_distance.hpp"
#include "vorn-build/src/polymer/layout.hpp"
#include "vorn-build/src/polymer/qc.hpp"
#include "vorn-build/src/polymer/templates.hpp"
#include "vorn-structure/src/io.hpp"
#include "vorn-structure/src/io/pdb.hpp"
#include "zodi-core/src/vec3_math.hpp"

namespace vorn_build::polymer {

namespace {

using namespace zodi_core::vec3_math;
using vorn_pack::Err;

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kCancelledOffsets = 1e-5f;
// An atom whose bonds (as unit vectors) nearly cancel, or that has none,
// shows no open valence to bond along.
constexpr float kOpenValenceMin = 0.1f;
// Contact radii scale of the overlaps that pick a junction's turn (that of
// the pre-relaxation of random walks).
constexpr float kPlacementClashScale = 0.9f;
// Junction turns tried on either side of a torsion well, and the overlap (sum
// of depths, angstrom) above the least one that a turn may still have.
constexpr int kTurnSteps = 3;
constexpr float kTurnStep = kPi / 18.0f;
constexpr float kOverlapMargin = 0.25f;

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

// The atoms at most three bonds from `atom` (itself included).
std::vector<std::uint64_t> within_three_bonds(const std::vector<std::vector<std::uint64_t>>& bonded,
                                              std::uint64_t atom) {
  std::vector<std::uint64_t> found{atom};
  std::size_t begin = 0;
  for (int depth = 0; depth < 3; ++depth) {
    const std::size_t end = found.size();
    for (std::size_t i = begin; i < end; ++i)
      for (const auto other : bonded[found[i]])
        if (std::find(found.begin(), found.end(), other) == found.end()) found.push_back(other);
    begin = end;
  }
  return found;
}

// The torsion of four named atoms (two in one residue, two in the next) at
// the last pair of consecutive training residues with these names: the turn
// about the middle bond from the first atom to the last, right-handed about
// the direction from the second atom to the third.
std::optional<float> training_torsion(const std::vector<ResidueTemplate>& templates, const std::string& first_resname,
                                      const std::string& second_resname, const std::array<std::string, 4>& names) {
  const auto find = [](const ResidueTemplate& t, const std::string& name) -> std::optional<Vec3> {
    const std::string want = trimmed(name);
    for (const auto& atom : t.atoms)
      if (trimmed(atom.name) == want) return atom.position;
    return std::nullopt;
  };
  for (std::size_t k = templates.size() - 1; k-- > 0;) {
    if (templates[k].resname != first_resname || templates[k + 1].resname != second_resname) continue;
    const auto a = find(templates[k], names[0]), b = find(templates[k], names[1]);
    const auto c = find(templates[k + 1], names[2]), d = find(templates[k + 1], names[3]);
    if (!a || !b || !c || !d) continue;
    const Vec3 bond = sub(*c, *b);
    const float len = norm(bond);
    if (len <= 1e-6f) continue;
    const Vec3 axis = scale(bond, 1.0f / len);
    const Vec3 from = sub(sub(*a, *b), scale(axis, dot(axis, sub(*a, *b))));
    const Vec3 to = sub(sub(*d, *c), scale(axis, dot(axis, sub(*d, *c))));
    if (norm(from) <= 1e-4f || norm(to) <= 1e-4f) continue;
    return std::atan2(dot(axis, cross(from, to)), dot(from, to));
  }
  return std::nullopt;
}

// An orthonormal frame from two bond vectors of one atom: the first bond, the
// second made perpendicular to it, and their cross product.
std::optional<std::array<Vec3, 3>> local_frame(const Vec3& first, const Vec3& second) {
  const float l1 = norm(first);
  if (l1 <= 1e-6f) return std::nullopt;
  const Vec3 e1 = scale(first, 1.0f / l1);
  const Vec3 perp = sub(second, scale(e1, dot(e1, second)));
  const float l2 = norm(perp);
  if (l2 <= 1e-3f * norm(second) || l2 <= 1e-6f) return std::nullopt;
  const Vec3 e2 = scale(perp, 1.0f / l2);
  return std::array<Vec3, 3>{e1, e2, cross(e1, e2)};
}

// The bonds of an attach atom as its template has them (unit vectors in the
// training frame): to the neighbours it keeps in its residue (placed atom
// indices), and the bonds its junctions take, in the order they take them:
// to its leaving atoms, then to the nearest atom of the residue before or
// after it in the training oligomer within bonding distance.
struct Valences {
  std::vector<std::uint64_t> kept;
  std::vector<Vec3> kept_bonds;
  std::vector<Vec3> open_bonds;
  std::vector<std::uint64_t> partners;  // atoms its junctions have joined along open bonds so far
};

Valences template_valences(const std::vector<ResidueTemplate>& templates, std::size_t at, std::size_t j,
                           const std::vector<std::optional<std::uint64_t>>& placed) {
  const ResidueTemplate& t = templates[at];
  const Vec3 origin = t.atoms[j].position;
  Valences v;
  const auto unit_to = [&](const Vec3& x) -> std::optional<Vec3> {
    const Vec3 b = sub(x, origin);
    const float len = norm(b);
    if (len <= 1e-3f) return std::nullopt;
    return scale(b, 1.0f / len);
  };
  for (const auto& [a, b] : t.bonds) {
    const std::size_t other = a == j ? b : b == j ? a : j;
    if (other == j || other >= t.atoms.size()) continue;
    const auto bond = unit_to(t.atoms[other].position);
    if (!bond) continue;
    if (other < placed.size() && placed[other]) {
      v.kept.push_back(*placed[other]);
      v.kept_bonds.push_back(*bond);
    } else {
      v.open_bonds.push_back(*bond);
    }
  }
  std::optional<Vec3> partner;
  float nearest = 0.0f;
  for (const std::size_t side : {at - 1, at + 1}) {
    if (side >= templates.size()) continue;  // at - 1 wraps for the first residue
    for (const auto& atom : templates[side].atoms) {
      const float d = norm(sub(atom.position, origin));
      const float reach =
          1.25f * (covalent_radius_angstrom(t.atoms[j].element) + covalent_radius_angstrom(atom.element));
      if (d <= reach && d > 1e-3f && (!partner || d < nearest)) {
        partner = atom.position;
        nearest = d;
      }
    }
  }
  if (partner)
    if (const auto bond = unit_to(*partner)) v.open_bonds.push_back(*bond);
  return v;
}

// Where an attach atom's next junction bond points now: its next open bond,
// carried from the training frame by the turn that takes two of the atom's
// bonds there (kept ones, then those its earlier junctions made along open
// bonds) onto where they are now; with one such bond, by the least turn that
// carries it (the turn about it is free). Nothing without one.
std::optional<Vec3> next_open_bond(const Valences& v, const std::vector<vorn_structure::AtomRecord>& atoms,
                                   std::uint64_t atom) {
  if (v.partners.size() >= v.open_bonds.size()) return std::nullopt;
  const Vec3& wanted = v.open_bonds[v.partners.size()];
  std::vector<std::pair<Vec3, Vec3>> refs;  // (now, in the template)
  for (std::size_t i = 0; i < v.kept.size(); ++i)
    refs.emplace_back(sub(atoms[v.kept[i]].position, atoms[atom].position), v.kept_bonds[i]);
  for (std::size_t i = 0; i < v.partners.size(); ++i)
    refs.emplace_back(sub(atoms[v.partners[i]].position, atoms[atom].position), v.open_bonds[i]);
  for (std::size_t i = 1; i < refs.size(); ++i) {
    const auto now = local_frame(refs[0].first, refs[i].first);
    const auto then = local_frame(refs[0].second, refs[i].second);
    if (!now || !then) continue;
    Vec3 r{0.0f, 0.0f, 0.0f};
    for (int k = 0; k < 3; ++k) r = add(r, scale((*now)[k], dot(wanted, (*then)[k])));
    return r;
  }
  if (refs.empty()) return std::nullopt;
  return rotate_from_to_vec3(wanted, refs[0].second, refs[0].first);
}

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
  std::map<std::uint64_t, Valences> valences;  // random walks: the attach atoms' template bonds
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
    if (conformation_mode == "random_walk") {
      const std::size_t at = static_cast<std::size_t>(&t - templates.data());
      for (std::size_t j = 0; j < t.atoms.size(); ++j) {
        if (!placed[j]) continue;
        const auto is_parent_attach = [&](std::size_t i) { return parent_attach[i] == placed[j]; };
        const auto is_child_attach = [&](std::size_t i) { return child_attach[i] == placed[j]; };
        if (std::any_of(outgoing[k].begin(), outgoing[k].end(), is_parent_attach) ||
            std::any_of(incoming[k].begin(), incoming[k].end(), is_child_attach))
          valences.emplace(*placed[j], template_valences(templates, at, j, placed));
      }
    }
    if (!out.atoms.empty()) out.ter_after.push_back(out.atoms.size() - 1);
  }

  // 9. Junction snapping, parents before children. The atom that moves is
  // the one on the BFS child's side, whichever way the edge points.
  //
  // In a random walk every residue is oriented by its own step of the walk,
  // so the two attach atoms of a junction rarely face each other, and a plain
  // shift leaves bond angles anywhere between 50 and 180 degrees. There the
  // child's subtree is instead turned rigidly so that the junction bond
  // leaves both attach atoms along the bond the templates give them (the
  // bond to a leaving atom or to the neighbouring training residue, else the
  // direction opposite to the atom's other bonds), at the ideal length; the
  // turn about that bond is the junction's training torsion or one of its
  // two 120 degree neighbours, give or take 30 degrees, chosen by the walk's
  // step among the turns that overlap the residues already in place least.
  // Without such a bond on the parent's side the subtree is only shifted.
  const bool orient_junctions = conformation_mode == "random_walk";
  std::vector<std::vector<std::uint64_t>> bonded(orient_junctions ? out.atoms.size() : 0);
  if (orient_junctions)
    for (const auto& [x, y] : out.bonds) {
      bonded[x].push_back(y);
      bonded[y].push_back(x);
    }
  const auto open_valence = [&](std::uint64_t atom) -> std::optional<Vec3> {
    if (bonded[atom].size() < 2) return std::nullopt;  // one bond leaves a whole cone open
    Vec3 sum{0.0f, 0.0f, 0.0f};
    for (const auto other : bonded[atom]) {
      const Vec3 b = sub(out.atoms[other].position, out.atoms[atom].position);
      const float len = norm(b);
      if (len > 1e-6f) sum = sub(sum, scale(b, 1.0f / len));
    }
    const float len = norm(sum);
    if (len < kOpenValenceMin) return std::nullopt;
    return scale(sum, 1.0f / len);
  };
  // Atoms of the residues whose junction is fixed (the root's from the start).
  std::vector<std::uint64_t> settled;
  std::vector<float> settled_radius(orient_junctions ? out.atoms.size() : 0);
  const auto settle = [&](std::uint64_t node) {
    for (const auto idx : node_atoms[node]) {
      settled.push_back(idx);
      settled_radius[idx] = contract::contact_radius_angstrom(out.atoms[idx].element);
    }
  };
  if (orient_junctions) settle(root);
  // The bond a junction takes at an attach atom: the template's (then true),
  // else the direction opposite to the atom's other bonds (then false).
  const auto port = [&](std::uint64_t atom) -> std::optional<std::pair<Vec3, bool>> {
    const auto it = valences.find(atom);
    if (it != valences.end())
      if (const auto bond = next_open_bond(it->second, out.atoms, atom)) return std::pair{*bond, true};
    if (const auto bond = open_valence(atom)) return std::pair{*bond, false};
    return std::nullopt;
  };
  const SubtreeIndex subtree(bfs_parent, root);
  for (std::size_t o = 1; o < bfs.size(); ++o) {
    const auto vtx = bfs[o];
    const std::size_t e = *bfs_edge[vtx];
    const auto p = *bfs_parent[vtx];
    const bool forward = edges[e].to == vtx;
    const std::uint64_t pa = *(forward ? parent_attach[e] : child_attach[e]);
    const std::uint64_t qa = *(forward ? child_attach[e] : parent_attach[e]);
    const Vec3 P = out.atoms[pa].position;
    const Vec3 Q = out.atoms[qa].position;
    const Vec3 step = sub(centroids[vtx], centroids[p]);
    const auto out_bond = orient_junctions ? port(pa) : std::nullopt;
    const auto in_bond = out_bond ? port(qa) : std::nullopt;
    const std::optional<Vec3> out_port = out_bond ? std::optional<Vec3>(out_bond->first) : std::nullopt;
    const std::optional<Vec3> in_port = in_bond ? std::optional<Vec3>(in_bond->first) : std::nullopt;
    if (orient_junctions && pa != qa) {
      bonded[pa].push_back(qa);
      bonded[qa].push_back(pa);
      // The parent's bond is taken whenever it has one, the child's only
      // when both have one (else the child is only shifted).
      if (out_bond && out_bond->second) valences.at(pa).partners.push_back(qa);
      if (in_bond && in_bond->second) valences.at(qa).partners.push_back(pa);
    }
    if (out_port && in_port) {
      // Turn the child's bond out onto the bond back to the parent; `lean` is
      // then where the child's atoms lie on average, seen from its attach atom.
      const Vec3 axis_out = *out_port;
      const Vec3 back = scale(axis_out, -1.0f);
      Vec3 lean{0.0f, 0.0f, 0.0f};
      std::size_t count = 0;
      for (const auto idx : node_atoms[vtx]) {
        lean = add(lean, rotate_from_to_vec3(sub(out.atoms[idx].position, Q), *in_port, back));
        ++count;
      }
      if (count > 0) lean = scale(lean, 1.0f / static_cast<float>(count));
      const auto across = [&](const Vec3& a) { return sub(a, scale(axis_out, dot(axis_out, a))); };
      const auto turn_between = [&](const Vec3& from, const Vec3& to) {
        return std::atan2(dot(axis_out, cross(from, to)), dot(from, to));
      };
      const Vec3 have = across(lean), want = across(step);
      const float lean_turn = norm(have) > 1e-4f && norm(want) > 1e-4f ? turn_between(have, want) : 0.0f;
      // The junction's torsion, seen along the bond from a bonded neighbour
      // of the parent's attach atom to one of the child's: that of the
      // training oligomer where it holds the same junction, else staggered
      // (60 degrees). `well` is the turn that gives it.
      float well = lean_turn;
      const auto first_other = [&](std::uint64_t atom, std::uint64_t skip) -> std::optional<std::uint64_t> {
        for (const auto other : bonded[atom])
          if (other != skip) return other;
        return std::nullopt;
      };
      const auto x = first_other(pa, qa), y = first_other(qa, pa);
      if (x && y) {
        const Vec3 xp = across(sub(out.atoms[*x].position, P));
        const Vec3 yq = across(rotate_from_to_vec3(sub(out.atoms[*y].position, Q), *in_port, back));
        if (norm(xp) > 1e-4f && norm(yq) > 1e-4f) {
          // Read in the edge's own direction (a torsion reads the same both ways).
          const std::string& from_res = node_template(nodes[edges[e].from], templates, template_map, fallback).resname;
          const std::string& to_res = node_template(nodes[edges[e].to], templates, template_map, fallback).resname;
          const std::array<std::string, 4> names =
              forward ? std::array<std::string, 4>{out.atoms[*x].name, out.atoms[pa].name, out.atoms[qa].name,
                                                   out.atoms[*y].name}
                      : std::array<std::string, 4>{out.atoms[*y].name, out.atoms[qa].name, out.atoms[pa].name,
                                                   out.atoms[*x].name};
          well = training_torsion(templates, from_res, to_res, names).value_or(kPi / 3.0f) - turn_between(xp, yq);
        }
      }
      const Vec3 target = add(P, scale(axis_out, ideal[e]));
      const auto placed_at = [&](std::uint64_t idx, float turn) {
        const Vec3 r = rotate_from_to_vec3(sub(out.atoms[idx].position, Q), *in_port, back);
        const float c = std::cos(turn), s = std::sin(turn);
        return add(target, add(add(scale(r, c), scale(cross(axis_out, r), s)),
                               scale(axis_out, dot(axis_out, r) * (1.0f - c))));
      };
      // Candidate turns: each of the three torsion wells 120 degrees apart,
      // and up to 30 degrees to either side. Each is scored by its overlap
      // with the residues already in place (contact radii, pairs within
      // three bonds of each other excepted); of those within a small margin
      // of the least overlap, the turn nearest the walk's step is taken.
      std::vector<std::vector<std::uint64_t>> near_in_bonds;
      float reach = 0.0f;
      for (const auto idx : node_atoms[vtx]) {
        near_in_bonds.push_back(within_three_bonds(bonded, idx));
        reach = std::max(reach, norm(sub(out.atoms[idx].position, Q)));
      }
      reach += 2.0f * contract::kLargestContactRadius * kPlacementClashScale;
      std::vector<std::uint64_t> nearby;
      for (const auto other : settled)
        if (norm(sub(out.atoms[other].position, target)) < reach) nearby.push_back(other);
      std::vector<std::pair<float, float>> scored;  // (turn, overlap)
      float least = std::numeric_limits<float>::infinity();
      for (int option = 0; option < 3; ++option)
        for (int side = -kTurnSteps; side <= kTurnSteps; ++side) {
          const float turn =
              well + static_cast<float>(option) * (kTwoPi / 3.0f) + static_cast<float>(side) * kTurnStep;
          float overlap = 0.0f;
          for (std::size_t a = 0; a < node_atoms[vtx].size(); ++a) {
            const auto idx = node_atoms[vtx][a];
            const Vec3 x = placed_at(idx, turn);
            const float ra = contract::contact_radius_angstrom(out.atoms[idx].element);
            for (const auto other : nearby) {
              const float contact = (ra + settled_radius[other]) * kPlacementClashScale;
              const float d = norm(sub(out.atoms[other].position, x));
              if (d >= contact) continue;
              const auto& skip = near_in_bonds[a];
              if (std::find(skip.begin(), skip.end(), other) != skip.end()) continue;
              overlap += contact - d;
            }
          }
          scored.emplace_back(turn, overlap);
          least = std::min(least, overlap);
        }
      float best_turn = well, best_gap = std::numeric_limits<float>::infinity();
      for (const auto& [turn, overlap] : scored) {
        if (overlap > least + kOverlapMargin) continue;
        const float off = turn - lean_turn;
        const float gap = std::fabs(off - kTwoPi * std::round(off / kTwoPi));
        if (gap < best_gap) {
          best_gap = gap;
          best_turn = turn;
        }
      }
      for (std::uint64_t w = 0; w < n; ++w) {
        if (!subtree.contains(vtx, w)) continue;
        for (const auto idx : node_atoms[w]) out.atoms[idx].position = placed_at(idx, best_turn);
      }
      settle(vtx);
      continue;
    }
    const Vec3 delta = sub(Q, P);
    const float delta_len = norm(delta);
    Vec3 direction;
    if (out_port) {
      direction = *out_port;
    } else if (delta_len > 1e-6f) {
      direction = {delta[0] / delta_len, delta[1] / delta_len, delta[2] / delta_len};
    } else {
      const float c_len = norm(step);
      direction = c_len > 1e-12f ? Vec3{step[0] / c_len, step[1] / c_len, step[2] / c_len} : Vec3{1.0f, 0.0f, 0.0f};
    }
    const Vec3 shift = sub(add(P, scale(direction, ideal[e])), Q);
    if (norm(shift) > 1e-6f)
      for (std::uint64_t w = 0; w < n; ++w) {
        if (!subtree.contains(vtx, w)) continue;
        for (const auto idx : node_atoms[w]) out.atoms[idx].position = add(out.atoms[idx].position, shift);
      }
    if (orient_junctions) settle(vtx);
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
  if (auto bad = non_finite_position(out)) return Err(PackError::InvalidConfig("built coordinates are not finite: " + *bad));
  art.qc = recompute_build_qc_report(out, context);
  if (conformation_mode == "extended") VORN_TRY(ensure_build_qc_passes(art.qc));

  // 16. Staged PDB.
  if (auto refused = fit_into_pdb_columns(out, n)) return Err(PackError::InvalidConfig(*refused));
  const std::string staged = vorn_support::unicode::from_utf8_lossy(stage_polymer_output_path(output_path));
  if (const auto parent = vorn_support::path::parent(staged); parent && !parent->empty()) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(std::string(*parent)), ec);
    if (ec) return Err(PackError::Io(zodi_core::IoError::from_errno(ec.value())).at_field(staged));
  }
  // PDB only: a polymer the columns cannot hold fails here, without an mmCIF file left beside it.
  if (auto written = vorn_structure::io::pdb::write_pdb(out, staged, false, !out.bonds.empty(), 1.0f, 0.0f, false, false);
      !written.ok()) {
    PackError e = PackError::from(written.error());
    if (e.kind() == vorn_pack::PackErrorKind::Io) e = std::move(e).at_field(staged);
    return Err(std::move(e));
  }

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
