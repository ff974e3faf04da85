// The document's pretty text, streamed straight from the records.
//
// The bulk lists of a large graph (atoms, bonded terms, exclusions, residues,
// type tables) are laid out here with their keys in ascending order written
// out once per record kind; every other member goes through the JSON
// facility's sorted-key writer and is indented into place. Both give exactly
// the rendering of the document's value tree, which the tests compare on
// whole documents. A caller's sink may take the text in chunks of about a
// megabyte as it is made, so a file is written without holding all of it.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "json/src/number_format.hpp"
#include "vorn-topology-graph/src/graph.hpp"

namespace vorn_topology_graph {
namespace {

class Pretty {
 public:
  Pretty(std::string& out, const std::function<void(std::string&)>& flush) : s_(out), flush_(flush) {}

  // Hands the text so far to the caller's sink once it holds a chunk.
  void maybe_flush() {
    if (flush_ && s_.size() >= kChunk) flush_(s_);
  }

  // A line break and the indent of `level` (two spaces each), in one append.
  void newline(int level) {
    static const std::string breaks = "\n" + std::string(64, ' ');
    const std::size_t n = 1 + static_cast<std::size_t>(2 * level);
    if (n <= breaks.size()) {
      s_.append(breaks.data(), n);
    } else {
      s_.push_back('\n');
      s_.append(n - 1, ' ');
    }
  }
  void u64(std::uint64_t v) { vorn_json::detail::append_integer(s_, v); }
  void i32(std::int32_t v) { vorn_json::detail::append_integer(s_, static_cast<std::int64_t>(v)); }
  // Single precision widened to double, as the value tree holds it.
  void f32(float v) { vorn_json::detail::append_json_number(s_, static_cast<double>(v), true); }
  void str(const std::string& v) { vorn_json::append_quoted(s_, v); }
  void null() { s_ += "null"; }
  template <class T, class F>
  void opt(const std::optional<T>& v, F&& write) {
    if (v) write(*v);
    else null();
  }

  // An array at `level` whose elements stand one level deeper.
  template <class T, class F>
  void list(const std::vector<T>& v, int level, F&& element) {
    if (v.empty()) {
      s_ += "[]";
      return;
    }
    s_.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) s_.push_back(',');
      newline(level + 1);
      element(v[i], level + 1);
      maybe_flush();
    }
    newline(level);
    s_.push_back(']');
  }
  void u64s(const std::vector<std::uint64_t>& v, int level) {
    list(v, level, [this](std::uint64_t x, int) { u64(x); });
  }
  void strs(const std::vector<std::string>& v, int level) {
    list(v, level, [this](const std::string& x, int) { str(x); });
  }

  // Members of an object at `level`: call key() before each value, then end().
  struct Obj {
    Pretty& p;
    int level;
    bool first = true;
    Obj(Pretty& pr, int lv) : p(pr), level(lv) { p.s_.push_back('{'); }
    // `k` is the key already quoted, with its colon: "\"a\": ".
    Obj& key(std::string_view k) {
      if (!first) p.s_.push_back(',');
      first = false;
      p.newline(level + 1);
      p.s_ += k;
      return *this;
    }
    void end() {
      if (!first) p.newline(level);
      p.s_.push_back('}');
    }
  };

  // A member written by the JSON facility and indented to `level`.
  template <class W>
  void generic(int level, W&& write) {
    tmp_.clear();
    vorn_json::WriteOptions o;
    o.pretty = true;
    o.sorted_keys = true;
    vorn_json::Writer w(tmp_, o);
    write(w);
    for (char c : tmp_) {
      s_.push_back(c);
      if (c == '\n') s_.append(static_cast<std::size_t>(2 * level), ' ');
    }
  }

  static constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::string& s_;
  const std::function<void(std::string&)>& flush_;
  std::string tmp_;
};

// The member key as written: "\"key\": ".
#define K(k) "\"" k "\": "

void write_atom(Pretty& p, const Atom& a, int level) {
  Pretty::Obj o(p, level);
  o.key(K("amber_atom_type")), p.str(a.amber_atom_type);
  o.key(K("atom_type_index")), p.i32(a.atom_type_index);
  o.key(K("charge_e")), p.f32(a.charge_e);
  o.key(K("element")), p.str(a.element);
  o.key(K("index")), p.u64(a.index);
  o.key(K("lj_class")), p.str(a.lj_class);
  o.key(K("mass")), p.f32(a.mass);
  o.key(K("name")), p.str(a.name);
  o.key(K("neighbors")), p.u64s(a.neighbors, level + 1);
  o.key(K("position"));
  p.s_.push_back('[');
  for (std::size_t i = 0; i < 3; ++i) {
    if (i) p.s_.push_back(',');
    p.newline(level + 2);
    p.f32(a.position[i]);
  }
  p.newline(level + 1);
  p.s_.push_back(']');
  o.key(K("resid")), p.i32(a.resid);
  o.key(K("resname")), p.str(a.resname);
  o.end();
}

void write_pair(Pretty& p, const Pair& x, int level) {
  Pretty::Obj o(p, level);
  o.key(K("a")), p.u64(x.a);
  o.key(K("b")), p.u64(x.b);
  o.end();
}

void write_angle(Pretty& p, const Angle& x, int level) {
  Pretty::Obj o(p, level);
  o.key(K("a")), p.u64(x.a);
  o.key(K("b")), p.u64(x.b);
  o.key(K("c")), p.u64(x.c);
  o.end();
}

void write_torsion(Pretty& p, const Torsion& x, int level) {
  Pretty::Obj o(p, level);
  o.key(K("a")), p.u64(x.a);
  o.key(K("b")), p.u64(x.b);
  o.key(K("c")), p.u64(x.c);
  o.key(K("d")), p.u64(x.d);
  o.end();
}

void write_exclusion(Pretty& p, const Exclusion& x, int level) {
  Pretty::Obj o(p, level);
  o.key(K("atom_index")), p.u64(x.atom_index);
  o.key(K("excluded_atoms")), p.u64s(x.excluded_atoms, level + 1);
  o.end();
}

void write_inter_residue_bond(Pretty& p, const InterResidueBond& x, int level) {
  Pretty::Obj o(p, level);
  o.key(K("a")), p.u64(x.a);
  o.key(K("b")), p.u64(x.b);
  o.key(K("resid_a")), p.i32(x.resid_a);
  o.key(K("resid_b")), p.i32(x.resid_b);
  o.end();
}

void write_branch_point(Pretty& p, const BranchPoint& x, int level) {
  Pretty::Obj o(p, level);
  o.key(K("atom_index")), p.u64(x.atom_index);
  o.key(K("atom_name")), p.opt(x.atom_name, [&](const std::string& v) { p.str(v); });
  o.key(K("degree")), p.u64(x.degree);
  o.key(K("resid")), p.opt(x.resid, [&](std::int32_t v) { p.i32(v); });
  o.end();
}

void write_residue_port(Pretty& p, const ResiduePort& x, int level) {
  Pretty::Obj o(p, level);
  o.key(K("attach_atom")), p.opt(x.attach_atom, [&](const std::string& v) { p.str(v); });
  o.key(K("leaving_atoms")), p.strs(x.leaving_atoms, level + 1);
  o.key(K("name")), p.str(x.name);
  o.end();
}

void write_residue(Pretty& p, const Residue& x, int level) {
  auto text = [&](const std::optional<std::string>& v) { p.opt(v, [&](const std::string& s) { p.str(s); }); };
  Pretty::Obj o(p, level);
  o.key(K("atom_indices")), p.u64s(x.atom_indices, level + 1);
  o.key(K("branch_depth")), p.opt(x.branch_depth, [&](std::uint64_t v) { p.u64(v); });
  o.key(K("branch_path")), text(x.branch_path);
  o.key(K("motif_instance_id")), text(x.motif_instance_id);
  o.key(K("motif_token")), text(x.motif_token);
  o.key(K("node_id")), text(x.node_id);
  o.key(K("ports")), p.list(x.ports, level + 1, [&](const ResiduePort& r, int lv) { write_residue_port(p, r, lv); });
  o.key(K("request_node_id")), text(x.request_node_id);
  o.key(K("resid")), p.u64(x.resid);
  o.key(K("resname")), p.str(x.resname);
  o.key(K("sequence_token")), text(x.sequence_token);
  o.key(K("source_token")), text(x.source_token);
  o.key(K("token_kind")), text(x.token_kind);
  o.end();
}

void write_nonbonded_typing(Pretty& p, const NonbondedTyping& x, int level) {
  Pretty::Obj o(p, level);
  o.key(K("amber_atom_types")), p.strs(x.amber_atom_types, level + 1);
  o.key(K("atom_type_indices")), p.list(x.atom_type_indices, level + 1, [&](std::int32_t v, int) { p.i32(v); });
  o.key(K("lj_classes")), p.strs(x.lj_classes, level + 1);
  o.end();
}

#undef K

using MemberWriter = std::function<void(Pretty&, const TopologyGraph&, int)>;

template <class T>
MemberWriter list_of(std::vector<T> TopologyGraph::*member, void (*element)(Pretty&, const T&, int)) {
  return [member, element](Pretty& p, const TopologyGraph& g, int level) {
    p.list(g.*member, level, [&](const T& x, int lv) { element(p, x, lv); });
  };
}

const std::map<std::string_view, MemberWriter>& bulk_members() {
  using G = TopologyGraph;
  static const std::map<std::string_view, MemberWriter> m = {
      {"atoms", list_of(&G::atoms, write_atom)},
      {"bonds", list_of(&G::bonds, write_pair)},
      {"angles", list_of(&G::angles, write_angle)},
      {"dihedrals", list_of(&G::dihedrals, write_torsion)},
      {"impropers", list_of(&G::impropers, write_torsion)},
      {"exclusions", list_of(&G::exclusions, write_exclusion)},
      {"branch_points", list_of(&G::branch_points, write_branch_point)},
      {"residue_connections", list_of(&G::residue_connections, write_pair)},
      {"inter_residue_bonds", list_of(&G::inter_residue_bonds, write_inter_residue_bond)},
      {"residues", list_of(&G::residues, write_residue)},
      {"nonbonded_typing",
       [](Pretty& p, const G& g, int level) { write_nonbonded_typing(p, g.nonbonded_typing, level); }},
      {"sequence", [](Pretty& p, const G& g, int level) { p.strs(g.sequence, level); }},
      {"template_sequence_resnames",
       [](Pretty& p, const G& g, int level) { p.strs(g.template_sequence_resnames, level); }},
      {"applied_residue_resnames",
       [](Pretty& p, const G& g, int level) { p.strs(g.applied_residue_resnames, level); }},
  };
  return m;
}

}  // namespace

// Declared in graph.cpp, which writes documents.
void append_topology_graph_pretty(std::string& out, const TopologyGraph& graph,
                                  const std::function<void(std::string&)>& flush) {
  const auto& desc = vorn_json::record_of<TopologyGraph>();
  const auto& bulk = bulk_members();
  Pretty p(out, flush);
  Pretty::Obj o(p, 0);
  std::string quoted;
  for (std::size_t i : desc.sorted) {
    const auto& f = desc.fields[i];
    quoted.clear();
    vorn_json::append_quoted(quoted, f.key);
    quoted += ": ";
    o.key(quoted);
    if (auto it = bulk.find(f.key); it != bulk.end()) it->second(p, graph, 1);
    else p.generic(1, [&](vorn_json::Writer& w) { f.write(w, graph); });
    p.maybe_flush();
  }
  o.end();
}

}  // namespace vorn_topology_graph
