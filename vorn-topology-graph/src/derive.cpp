/*
 * Turns a built structure's atoms and 0-based bond pairs into 1-based atom records and bonded-term
 * lists, and measures the build plan's node graph by breadth-first searches from its root.
 * derive_atom_terms first builds sorted, deduplicated neighbour sets and derives every list from
 * them. Its exclusions come from the same neighbour walk that exclusions_within_two_bonds exposes.
 * AtomTerms::move_into then hands the lists to a TopologyGraph. The plan functions share
 * adjacency, root_of and bfs, so shape, search tree, cycle basis and alignment path all see the
 * same tree, with neighbours taken in edge order; plan_branch_places repeats the same search
 * itself.
 */
#include "vorn-topology-graph/src/derive.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>

namespace vorn_topology_graph {

using vorn_support::Err;

std::int32_t atom_type_index_of(const std::string& element) {
  // The first byte is read as unsigned, so "C" gives 67 and a first byte of 128 or more stays
  // positive; only that byte counts, so "Cl" and "C" share an index.
  return element.empty() ? 88 : static_cast<std::int32_t>(static_cast<unsigned char>(element[0]));
}

// Replaces the graph's lists rather than appending to them and leaves this object's lists
// moved-from; being &&-qualified, it is called on an rvalue, e.g. std::move(terms).move_into(g).
void AtomTerms::move_into(TopologyGraph& g) && {
  g.atoms = std::move(atoms);
  g.bonds = std::move(bonds);
  g.angles = std::move(angles);
  g.dihedrals = std::move(dihedrals);
  g.impropers = std::move(impropers);
  g.exclusions = std::move(exclusions);
  g.branch_points = std::move(branch_points);
  g.inter_residue_bonds = std::move(inter_residue_bonds);
  g.residue_connections = std::move(residue_connections);
  g.nonbonded_typing = std::move(nonbonded_typing);
}

namespace {

// Per atom, the atoms reached by a bonded path of one to `max_bonds` bonds,
// the atom itself aside. Neighbour numbers beyond the list are ignored.
std::vector<Exclusion> exclusions_within(const std::vector<Atom>& atoms, int max_bonds) {
  const std::size_t n = atoms.size();
  auto neighbours = [&](std::uint64_t x) -> const std::vector<std::uint64_t>& { return atoms[x].neighbors; };
  std::vector<Exclusion> out;
  out.reserve(n);
  std::vector<std::uint64_t> ex;
  for (std::uint64_t x = 0; x < n; ++x) {
    ex.clear();
    for (std::uint64_t y1 : neighbours(x)) {
      // Neighbour numbers are 1-based, so 0 or a number above the atom count names no atom, and a
      // kept number y1 is looked up at y1 - 1.
      if (y1 == 0 || y1 > n) continue;
      ex.push_back(y1);
      // With max_bonds 1 only direct partners are kept; 2 adds each partner's partners, 3 goes one
      // level further.
      if (max_bonds < 2) continue;
      for (std::uint64_t z1 : neighbours(y1 - 1)) {
        if (z1 == 0 || z1 > n) continue;
        ex.push_back(z1);
        if (max_bonds < 3) continue;
        for (std::uint64_t w1 : neighbours(z1 - 1))
          if (w1 != 0 && w1 <= n) ex.push_back(w1);
      }
    }
    // For a chain 1-2-3-4 with max_bonds 2, atom 1 collects 2, then 2's neighbours 1 and 3;
    // sorting and dropping duplicates gives 1,2,3.
    std::sort(ex.begin(), ex.end());
    ex.erase(std::unique(ex.begin(), ex.end()), ex.end());
    // An atom reaches itself through any partner one step back, so its own 1-based number is
    // removed after the merge, leaving 2,3 in the chain example.
    ex.erase(std::remove(ex.begin(), ex.end(), x + 1), ex.end());
    out.push_back(Exclusion{x + 1, ex});
  }
  return out;
}

}  // namespace

std::vector<Exclusion> exclusions_within_two_bonds(const std::vector<Atom>& atoms) {
  return exclusions_within(atoms, 2);
}

std::vector<Exclusion> exclusions_within_three_bonds(const std::vector<Atom>& atoms) {
  return exclusions_within(atoms, 3);
}

vorn_support::Result<AtomTerms, std::string> derive_atom_terms(
    const std::vector<StructureAtom>& atoms, const std::vector<std::array<std::uint64_t, 2>>& bonds) {
  const std::size_t n = atoms.size();
  // All bond ends are checked before anything is built, and the first bad end in list order is
  // reported. Example: bonds [[0,5]] with three atoms give "bond 1 names atom 6 but the structure
  // has 3 atoms"; an end of 2^64-1 gets "beyond 2^64", as adding one would wrap to zero.
  for (std::size_t k = 0; k < bonds.size(); ++k) {
    for (std::uint64_t x : bonds[k]) {
      if (x >= n)
        return Err("bond " + std::to_string(k + 1) + " names atom " +
                   (x == std::numeric_limits<std::uint64_t>::max() ? std::string("beyond 2^64")
                                                                   : std::to_string(x + 1)) +
                   " but the structure has " + std::to_string(n) + " atoms");
    }
  }
  // Neighbour sets, 0-based, ascending, each atom once.
  std::vector<std::vector<std::uint64_t>> nb(n);
  for (const auto& b : bonds) {
    // A self-bond adds no neighbour, so nb[x] never holds x, which the angle, torsion and branch
    // steps rely on.
    if (b[0] == b[1]) continue;
    nb[b[0]].push_back(b[1]);
    nb[b[1]].push_back(b[0]);
  }
  // Deduplicating makes a repeated or reversed bond count once in every neighbour-derived list,
  // and ascending order fixes the order of angles and impropers.
  for (auto& v : nb) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  }

  AtomTerms t;
  t.atoms.reserve(n);
  t.nonbonded_typing.atom_type_indices.reserve(n);
  t.nonbonded_typing.amber_atom_types.reserve(n);
  t.nonbonded_typing.lj_classes.reserve(n);
  // Every atom gets mass 12.0 and its element text as both AMBER type and LJ class; the three
  // nonbonded_typing lists grow in step, so entry i of each belongs to atom i + 1.
  for (std::size_t i = 0; i < n; ++i) {
    const StructureAtom& s = atoms[i];
    Atom a;
    a.index = i + 1;
    a.name = s.name;
    a.element = s.element;
    a.resid = s.resid;
    a.resname = s.resname;
    a.charge_e = s.charge_e;
    a.mass = 12.0f;
    a.atom_type_index = atom_type_index_of(s.element);
    a.amber_atom_type = s.element;
    a.lj_class = s.element;
    a.position = s.position;
    a.neighbors.reserve(nb[i].size());
    for (std::uint64_t x : nb[i]) a.neighbors.push_back(x + 1);
    t.nonbonded_typing.atom_type_indices.push_back(a.atom_type_index);
    t.nonbonded_typing.amber_atom_types.push_back(a.amber_atom_type);
    t.nonbonded_typing.lj_classes.push_back(a.lj_class);
    t.atoms.push_back(std::move(a));
  }

  t.bonds.reserve(bonds.size());
  // Bonds are copied in list order and orientation, repeats and self-bonds included, only shifted
  // to 1-based.
  for (const auto& b : bonds) t.bonds.push_back(Pair{b[0] + 1, b[1] + 1});

  // Angles i-j-k with i < k, both bonded to j.
  for (std::size_t j = 0; j < n; ++j) {
    // v is ascending, so v[p] < v[q]: each angle has a < c and appears once, and a centre with d
    // neighbours gives d(d-1)/2 angles, e.g. 3 for three neighbours.
    const auto& v = nb[j];
    for (std::size_t p = 0; p < v.size(); ++p)
      for (std::size_t q = p + 1; q < v.size(); ++q) t.angles.push_back(Angle{v[p] + 1, j + 1, v[q] + 1});
  }
  auto angle_key = [](const Angle& x) { return std::tie(x.a, x.b, x.c); };
  std::sort(t.angles.begin(), t.angles.end(),
            [&](const Angle& x, const Angle& y) { return angle_key(x) < angle_key(y); });

  // Proper torsions along every bond, a < d; a bond listed twice or in both
  // orientations yields the same torsions, which are merged.
  auto torsion_key = [](const Torsion& x) { return std::tie(x.a, x.b, x.c, x.d); };
  auto torsion_less = [&](const Torsion& x, const Torsion& y) { return torsion_key(x) < torsion_key(y); };
  // For chain 0-1-2-3 and bond (1,2): i = 0, l = 3 gives 1-2-3-4; for (2,1), i = 3, l = 0, and l <
  // i flips it to the same 1-2-3-4, which the sort and unique merge.
  for (const auto& b : bonds) {
    const std::uint64_t j = b[0], k = b[1];
    if (j == k) continue;
    for (std::uint64_t i : nb[j]) {
      if (i == k) continue;
      for (std::uint64_t l : nb[k]) {
        // l == i happens in a three-membered ring, where the torsion would name one atom twice.
        if (l == j || l == i) continue;
        if (l < i) t.dihedrals.push_back(Torsion{l + 1, k + 1, j + 1, i + 1});
        else t.dihedrals.push_back(Torsion{i + 1, j + 1, k + 1, l + 1});
      }
    }
  }
  std::sort(t.dihedrals.begin(), t.dihedrals.end(), torsion_less);
  t.dihedrals.erase(std::unique(t.dihedrals.begin(), t.dihedrals.end()), t.dihedrals.end());

  // Impropers: central atom second, its neighbours ascending around it.
  for (std::size_t j = 0; j < n; ++j) {
    const auto& v = nb[j];
    for (std::size_t p = 0; p < v.size(); ++p)
      for (std::size_t q = p + 1; q < v.size(); ++q)
        for (std::size_t r = q + 1; r < v.size(); ++r)
          t.impropers.push_back(Torsion{v[p] + 1, j + 1, v[q] + 1, v[r] + 1});
  }
  // Each triple p < q < r is taken once per centre from a deduplicated set, so no merge is needed;
  // sorting orders them by first atom, then centre.
  std::sort(t.impropers.begin(), t.impropers.end(), torsion_less);

  t.exclusions = exclusions_within_two_bonds(t.atoms);

  for (std::size_t x = 0; x < n; ++x) {
    // Needs three distinct partners besides the atom itself, since nb holds neither repeats nor
    // self-bonds.
    if (nb[x].size() < 3) continue;
    t.branch_points.push_back(BranchPoint{x + 1, nb[x].size(), atoms[x].resid, atoms[x].name});
  }

  std::set<std::pair<std::int32_t, std::int32_t>> connections;
  // Bonds are taken in list order with orientation kept, so a repeated bond between residues
  // appears twice in inter_residue_bonds, while the set keeps each residue pair once, smaller id
  // first, in ascending order.
  for (const auto& b : bonds) {
    const std::int32_t ra = atoms[b[0]].resid, rb = atoms[b[1]].resid;
    if (ra == rb) continue;
    t.inter_residue_bonds.push_back(InterResidueBond{b[0] + 1, b[1] + 1, ra, rb});
    connections.emplace(std::min(ra, rb), std::max(ra, rb));
  }
  // Residue ids enter the unsigned fields sign-extended.
  for (const auto& [lo, hi] : connections)
    t.residue_connections.push_back(Pair{static_cast<std::uint64_t>(static_cast<std::int64_t>(lo)),
                                         static_cast<std::uint64_t>(static_cast<std::int64_t>(hi))});
  return t;
}

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Neighbour lists in plan order of the edges; edges naming a node beyond the
// plan are left out.
std::vector<std::vector<std::size_t>> adjacency(const PlanGraph& plan) {
  std::vector<std::vector<std::size_t>> adj(plan.node_ids.size());
  for (const PlanEdgeRef& e : plan.edges) {
    // Parallel edges give repeated neighbour entries; the searches skip reached nodes, so repeats
    // only affect visiting order.
    if (e.parent >= adj.size() || e.child >= adj.size()) continue;
    adj[e.parent].push_back(e.child);
    adj[e.child].push_back(e.parent);
  }
  return adj;
}

std::size_t root_of(const PlanGraph& plan) {
  // An id that matches no node falls back to node 0 like a missing id; with repeated ids the first
  // match wins.
  if (plan.expanded_root_node_id) {
    for (std::size_t i = 0; i < plan.node_ids.size(); ++i)
      if (plan.node_ids[i] == *plan.expanded_root_node_id) return i;
  }
  return 0;
}

struct Search {
  std::vector<std::size_t> dist;    // kNone: not reached
  std::vector<std::size_t> parent;  // kNone: root or not reached
};

Search bfs(const std::vector<std::vector<std::size_t>>& adj, std::size_t from) {
  // from must be a valid node; every caller returns early on an empty plan before searching.
  Search s{std::vector<std::size_t>(adj.size(), kNone), std::vector<std::size_t>(adj.size(), kNone)};
  std::deque<std::size_t> queue{from};
  s.dist[from] = 0;
  while (!queue.empty()) {
    const std::size_t u = queue.front();
    queue.pop_front();
    // The first edge in plan order that reaches a node fixes its parent.
    for (std::size_t v : adj[u]) {
      if (s.dist[v] != kNone) continue;
      s.dist[v] = s.dist[u] + 1;
      s.parent[v] = u;
      queue.push_back(v);
    }
  }
  return s;
}

// The reached node farthest away; among equals the latest in plan order.
std::size_t farthest(const Search& s) {
  std::size_t best = kNone;
  for (std::size_t i = 0; i < s.dist.size(); ++i)
    if (s.dist[i] != kNone && (best == kNone || s.dist[i] >= s.dist[best])) best = i;
  return best;
}

}  // namespace

vorn_support::Result<PlanShape, std::string> plan_shape(const PlanGraph& plan) {
  if (plan.node_ids.empty()) return Err(std::string("the plan has no nodes"));
  const auto adj = adjacency(plan);
  const std::size_t root = root_of(plan);
  const Search s = bfs(adj, root);
  PlanShape shape;
  for (const PlanEdgeRef& e : plan.edges) {
    if (e.parent >= adj.size() || e.child >= adj.size()) continue;
    // Counts edge ends, not distinct neighbours: two parallel edges to the root count 2, and so
    // does a self-loop on the root.
    shape.arm_count += (e.parent == root) + (e.child == root);
  }
  for (std::size_t i = 0; i < s.dist.size(); ++i) {
    if (s.dist[i] == kNone)
      return Err("plan node '" + plan.node_ids[i] + "' is not reachable from the root node '" +
                 plan.node_ids[root] + "'");
    shape.max_branch_depth = std::max<std::uint64_t>(shape.max_branch_depth, s.dist[i]);
  }
  // Compares the count of all listed edges, those adjacency skipped included, with the node count;
  // a connected graph of n nodes needs only n - 1 edges, so n or more implies a cycle there.
  shape.graph_has_cycle = plan.edges.size() >= plan.node_ids.size();
  return shape;
}

std::vector<std::optional<BranchPlace>> plan_branch_places(const PlanGraph& plan) {
  std::vector<std::optional<BranchPlace>> out(plan.node_ids.size());
  if (plan.node_ids.empty()) return out;
  const auto adj = adjacency(plan);
  const std::size_t root = root_of(plan);
  // Visit in search order so every parent's path is known first.
  std::deque<std::size_t> queue{root};
  // With root "A", child "B" and its child "C", C gets depth 2 and path "A>B>C"; the FIFO over the
  // same adjacency builds the same tree as bfs.
  out[root] = BranchPlace{0, plan.node_ids[root]};
  while (!queue.empty()) {
    const std::size_t u = queue.front();
    queue.pop_front();
    for (std::size_t v : adj[u]) {
      if (out[v]) continue;
      out[v] = BranchPlace{out[u]->depth + 1, out[u]->path + ">" + plan.node_ids[v]};
      queue.push_back(v);
    }
  }
  return out;
}

PlanSearchTree plan_search_tree(const PlanGraph& plan) {
  PlanSearchTree t;
  const std::size_t n = plan.node_ids.size();
  t.depth.resize(n);
  t.parent.resize(n);
  if (n == 0) return t;
  t.root = root_of(plan);
  const Search s = bfs(adjacency(plan), t.root);
  for (std::size_t i = 0; i < n; ++i) {
    // Only values the search set are copied, so the root's parent and every field of unreached
    // nodes stay empty.
    if (s.dist[i] != kNone) t.depth[i] = s.dist[i];
    if (s.parent[i] != kNone) t.parent[i] = s.parent[i];
  }
  return t;
}

std::vector<CycleRecord> plan_cycle_basis(const PlanGraph& plan) {
  std::vector<CycleRecord> out;
  const std::size_t n = plan.node_ids.size();
  // Fewer listed edges than nodes returns no records without searching, the same count plan_shape
  // uses for its cycle flag.
  if (n == 0 || plan.edges.size() < n) return out;
  const auto adj = adjacency(plan);
  const std::size_t root = root_of(plan);
  const Search s = bfs(adj, root);
  auto unordered = [](std::size_t x, std::size_t y) { return std::make_pair(std::min(x, y), std::max(x, y)); };
  std::set<std::pair<std::size_t, std::size_t>> tree;
  // Tree edges are stored as unordered pairs, so any plan edge between a node and its search
  // parent, in either orientation, counts as a tree edge and closes no cycle.
  for (std::size_t v = 0; v < n; ++v)
    if (s.parent[v] != kNone) tree.insert(unordered(v, s.parent[v]));
  // Edge ids by unordered node pair; a later edge between the same nodes wins.
  std::map<std::pair<std::size_t, std::size_t>, const std::string*> edge_of;
  for (const PlanEdgeRef& e : plan.edges)
    if (e.parent < n && e.child < n) edge_of[unordered(e.parent, e.child)] = &e.id;

  // The path from x up to the root, x first; for a node the search did not reach it is x alone.
  auto upwards = [&](std::size_t x) {
    std::vector<std::size_t> path{x};
    while (s.parent[path.back()] != kNone) path.push_back(s.parent[path.back()]);
    return path;
  };
  for (std::size_t k = 0; k < plan.edges.size(); ++k) {
    const PlanEdgeRef& e = plan.edges[k];
    if (e.parent >= n || e.child >= n) continue;
    if (tree.count(unordered(e.parent, e.child))) continue;
    const std::vector<std::size_t> a = upwards(e.parent);
    const std::vector<std::size_t> b = upwards(e.child);
    std::size_t m = root;
    // m is the first node on the parent's upward path that the child's path also holds, the
    // nearest common tree ancestor.
    for (std::size_t x : a)
      if (std::find(b.begin(), b.end(), x) != b.end()) {
        m = x;
        break;
      }
    std::vector<std::size_t> walk;
    for (std::size_t x : a) {
      if (x == m) break;
      walk.push_back(x);
    }
    walk.push_back(m);
    const auto bm = std::find(b.begin(), b.end(), m);
    // b is walked backwards from just below m down to e.child, so the closing edge e joins the
    // walk's last node back to its first.
    for (auto it = std::make_reverse_iterator(bm); it != b.rend(); ++it) walk.push_back(*it);

    CycleRecord r;
    // With root 0 and edges 0-1, 0-2, 1-2, the third edge closes: a = [1,0], b = [2,0], m = 0,
    // walk = [1,0,2], residue ids 2,1,3, edge ids of the first two edges then its own, and id
    // "cycle.3".
    r.cycle_id = "cycle." + std::to_string(k + 1);
    for (std::size_t x : walk) {
      r.node_ids.push_back(plan.node_ids[x]);
      r.residue_ids.push_back(x + 1);
    }
    for (std::size_t i = 0; i + 1 < walk.size(); ++i) {
      auto it = edge_of.find(unordered(walk[i], walk[i + 1]));
      if (it != edge_of.end()) r.edge_ids.push_back(*it->second);
    }
    r.edge_ids.push_back(e.id);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<AlignmentPath> plan_alignment_paths(const PlanGraph& plan) {
  std::vector<AlignmentPath> out;
  if (plan.node_ids.size() < 2) return out;
  const auto adj = adjacency(plan);
  // The node farthest from the root, then the node farthest from it; on a tree these two searches
  // end at the two ends of a longest path.
  const std::size_t a = farthest(bfs(adj, root_of(plan)));
  const Search from_a = bfs(adj, a);
  const std::size_t b = farthest(from_a);
  std::vector<std::size_t> path{b};
  while (path.back() != a && from_a.parent[path.back()] != kNone) path.push_back(from_a.parent[path.back()]);
  std::reverse(path.begin(), path.end());
  // When nothing is reached beyond the start, a == b and the single-node path gives no record.
  if (path.size() < 2) return out;
  AlignmentPath p;
  // The kind follows the plan's own flag, not anything measured here.
  p.kind = plan.graph_has_cycle ? "longest_residue_path" : "terminal_path";
  for (std::size_t x : path) {
    p.residue_ids.push_back(x + 1);
    p.node_ids.push_back(plan.node_ids[x]);
  }
  out.push_back(std::move(p));
  return out;
}

}  // namespace vorn_topology_graph
