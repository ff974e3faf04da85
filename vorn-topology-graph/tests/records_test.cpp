// The part records of the topology graph: written keys, defaults, the object
// and array forms and the reader's failures.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vorn-topology-graph/src/topology_graph.hpp"

namespace {

using namespace vorn_topology_graph;

// "ok", or the reader's message and " @ " and the failure's path.
template <class T>
std::string outcome(std::string_view text) {
  // Reports "ok" or the message and path, without line and column, so tables stay short.
  auto r = from_json_text<T>(text);
  if (r.ok()) return "ok";
  return r.error().message + " @ " + r.error().path_text();
}

// The record read from `text` and written again as compact sorted-key JSON.
template <class T>
std::string rewritten(std::string_view text) {
  // On failure, the full error including its position is returned, so a wrong expectation shows
  // why it failed.
  auto r = from_json_text<T>(text);
  if (!r.ok()) return "error: " + r.error().to_string();
  // Rewriting through the value tree gives sorted keys, filled defaults, and floats written with a
  // decimal point.
  return vorn_json::to_compact(to_json_value(*r));
}

// read is an instantiation of outcome or rewritten, so one table can mix record types and both
// kinds of check.
struct Case {
  std::function<std::string(std::string_view)> read;
  std::string text;
  std::string expected;
};

// Each failure prints the input text it came from.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

// Integers read into float fields come back as 1.0 and 12.0. A negative resid is kept because it
// is signed. The undeclared "chain" key is dropped.
TEST(AtomRecords, WrittenFormAndDefaults) {
  run({
      {rewritten<Atom>,
       R"({"index":1,"name":"CA","element":"C","resid":-3,"resname":"ALA","charge_e":1,"mass":12,
         "atom_type_index":67,"amber_atom_type":"C","lj_class":"C","position":[1,2,3],"neighbors":[2],"chain":"A"})",
       R"({"amber_atom_type":"C","atom_type_index":67,"charge_e":1.0,"element":"C","index":1,"lj_class":"C",)"
       R"("mass":12.0,"name":"CA","neighbors":[2],"position":[1.0,2.0,3.0],"resid":-3,"resname":"ALA"})"},
      {rewritten<Pair>, "[3,7]", R"({"a":3,"b":7})"},
      {rewritten<Angle>, R"({"c":3,"b":2,"a":1})", R"({"a":1,"b":2,"c":3})"},
      {rewritten<Torsion>, "[1,2,3,4]", R"({"a":1,"b":2,"c":3,"d":4})"},
      {rewritten<Exclusion>, R"({"excluded_atoms":[],"atom_index":4})", R"({"atom_index":4,"excluded_atoms":[]})"},
      {rewritten<InterResidueBond>, "[1,2,7,3]", R"({"a":1,"b":2,"resid_a":7,"resid_b":3})"},
      {rewritten<BranchPoint>, R"({"atom_index":5,"degree":3})",
       R"({"atom_index":5,"atom_name":null,"degree":3,"resid":null})"},
      {rewritten<BranchPoint>, "[5,3]", R"({"atom_index":5,"atom_name":null,"degree":3,"resid":null})"},
      {rewritten<BranchPoint>, "[5,3,-2,\"N\"]", R"({"atom_index":5,"atom_name":"N","degree":3,"resid":-2})"},
      {rewritten<NonbondedTyping>, R"({"lj_classes":["C"],"amber_atom_types":["C"],"atom_type_indices":[67]})",
       R"({"amber_atom_types":["C"],"atom_type_indices":[67],"lj_classes":["C"]})"},
  });
}

// Reader refusals for atom-level records, each with its path.
TEST(AtomRecords, ReaderFailures) {
  // Supplies every field before position so each case varies only position and neighbors.
  const std::string atom_head =
      R"({"index":1,"name":"CA","element":"C","resid":1,"resname":"ALA","charge_e":0,"mass":12,)"
      R"("atom_type_index":67,"amber_atom_type":"C","lj_class":"C",)";
  // Fixed-size arrays report the length actually given (2 for position). Longer arrays stop at the
  // first extra element with "trailing characters".
  run({
      {outcome<Atom>, atom_head + R"("position":[1,2,3]})", "missing field `neighbors` @ ."},
      {outcome<Atom>, atom_head + R"("position":[1.0,2.0],"neighbors":[]})",
       "invalid length 2, expected an array of length 3 @ position"},
      {outcome<Atom>, atom_head + R"("position":[1,2,3,4],"neighbors":[]})", "trailing characters @ position"},
      {outcome<Atom>, atom_head + R"("position":[1,2,3],"neighbors":[1,null]})",
       "invalid type: null, expected usize @ neighbors[1]"},
      {outcome<Atom>, atom_head + R"("position":null,"neighbors":[]})",
       "invalid type: null, expected an array of length 3 @ position"},
      {outcome<Atom>, R"({"index":1,"index":1})", "duplicate field `index` @ ."},
      {outcome<Atom>, R"({"resid":2147483648})", "invalid value: integer `2147483648`, expected i32 @ resid"},
      {outcome<Atom>, R"({"resid":-2147483649})", "invalid value: integer `-2147483649`, expected i32 @ resid"},
      {outcome<Atom>, R"({"index":1e2})", "invalid type: floating point `100`, expected usize @ index"},
      {outcome<Atom>, "\"atom\"", "invalid type: string \"atom\", expected struct Atom @ ."},
      {outcome<Pair>, "[1]", "invalid length 1, expected struct Pair with 2 elements @ ."},
      {outcome<Pair>, "[1,2,3]", "trailing characters @ ."},
      {outcome<Pair>, R"({"a":-1,"b":2})", "invalid value: integer `-1`, expected usize @ a"},
      {outcome<Torsion>, R"({"a":"x"})", "invalid type: string \"x\", expected usize @ a"},
      {outcome<BranchPoint>, "[5]", "invalid length 1, expected struct BranchPoint with 4 elements @ ."},
      {outcome<BranchPoint>, "[5,3,null,null,1]", "trailing characters @ ."},
      {outcome<Pair>, "[1,2,]", "trailing comma @ ."},
      {outcome<Pair>, R"({"a":1,"b":2,})", "trailing comma @ ?"},
      {outcome<Pair>, R"({1:2})", "key must be a string @ ?"},
      {outcome<Pair>, R"({"a":1)", "EOF while parsing an object @ ?"},
      {outcome<Pair>, R"({"a" 1})", "expected `:` @ a"},
      {outcome<Pair>, R"({"a":1 "b":2})", "expected `,` or `}` @ ?"},
      {outcome<Pair>, R"({"a":01})", "invalid number @ a"},
      {outcome<Exclusion>, R"({"atom_index":1,"excluded_atoms":[1 2]})", "expected `,` or `]` @ excluded_atoms"},
      {outcome<Exclusion>, R"({"atom_index":1,"excluded_atoms":[1)", "EOF while parsing a list @ excluded_atoms"},
      {outcome<Exclusion>, R"({"atom_index":1,"excluded_atoms":null})",
       "invalid type: null, expected a sequence @ excluded_atoms"},
  });
}

// Only resid, resname and atom_indices are required. Every optional field is written as null, and
// ports as an empty list.
TEST(ResidueRecords, WrittenFormAndDefaults) {
  run({
      {rewritten<Residue>, R"({"resid":1,"resname":"EO","atom_indices":[1,2],"chain":"A"})",
       R"({"atom_indices":[1,2],"branch_depth":null,"branch_path":null,"motif_instance_id":null,"motif_token":null,)"
       R"("node_id":null,"ports":[],"request_node_id":null,"resid":1,"resname":"EO","sequence_token":null,)"
       R"("source_token":null,"token_kind":null})"},
      {rewritten<Residue>, R"([0,"EO",null,null,null,null,null,null,null,2,"a>b",[]])",
       R"({"atom_indices":[],"branch_depth":2,"branch_path":"a>b","motif_instance_id":null,"motif_token":null,)"
       R"("node_id":null,"ports":[],"request_node_id":null,"resid":0,"resname":"EO","sequence_token":null,)"
       R"("source_token":null,"token_kind":null})"},
      {rewritten<ResiduePort>, R"({"name":"head","leaving_atoms":["H1"]})",
       R"({"attach_atom":null,"leaving_atoms":["H1"],"name":"head"})"},
      {rewritten<OpenPort>, R"(["n",null,2,"p","j"])",
       R"({"junction":"j","node_id":"n","port_class":null,"port_name":"p","request_node_id":null,"resid":2})"},
      {rewritten<PortPolicy>, R"({"node_id":"n","resid":2,"port_name":"p","junction":"j","default_cap":null})",
       R"({"allowed_caps":[],"default_cap":null,"junction":"j","node_id":"n","port_class":null,"port_name":"p",)"
       R"("request_node_id":null,"resid":2})"},
  });
}

// Reader refusals for residue and port records.
TEST(ResidueRecords, ReaderFailures) {
  run({
      {outcome<Residue>, R"({"resid":1})", "missing field `resname` @ ."},
      {outcome<Residue>, R"([1,"EO",null,null,null])", "invalid length 11, expected struct Residue with 13 elements @ ."},
      {outcome<Residue>, R"({"ports":[],"ports":[]})", "duplicate field `ports` @ ."},
      {outcome<Residue>, R"({"resid":-1})", "invalid value: integer `-1`, expected usize @ resid"},
      {outcome<Residue>, R"({"resid":1.5})", "invalid type: floating point `1.5`, expected usize @ resid"},
      {outcome<Residue>, R"({"resid":1,"resname":"x","atom_indices":[],"ports":[{"name":"head"}]})",
       "missing field `leaving_atoms` @ ports[0]"},
      {outcome<ResiduePort>, R"(["head"])", "invalid length 1, expected struct ResiduePort with 3 elements @ ."},
      {outcome<ResiduePort>, R"({"name":7})", "invalid type: integer `7`, expected a string @ name"},
      {outcome<OpenPort>, R"(["n"])", "invalid length 2, expected struct OpenPort with 6 elements @ ."},
      {outcome<PortPolicy>, R"({"node_id":"n","resid":2,"port_name":"p","junction":"j","allowed_caps":null})",
       "invalid type: null, expected a sequence @ allowed_caps"},
      {outcome<PortPolicy>, R"({"node_id":"n","resid":2,"port_name":"p","junction":"j","default_cap":{}})",
       "missing field `token` @ default_cap"},
  });
}

// Build plans, cap bindings, applied caps and motif instances: defaults, nested forms, and dropped
// keys.
TEST(PlanRecords, WrittenFormAndDefaults) {
  // Only the four required fields: target_mode, realization_mode, resolved_sequence and
  // requested_termini.
  const std::string plan4 =
      R"({"target_mode":"star_polymer","realization_mode":"extended","resolved_sequence":["A"],)"
      R"("requested_termini":{"head":"default","tail":"default"}})";
  // The ten-element form ends with requested_termini given as a two-element array. The six
  // optional positions in between are null.
  run({
      {rewritten<BuildPlan>, plan4,
       R"({"arm_count":null,"expanded_root_node_id":null,"graph_has_cycle":null,"max_branch_depth":null,)"
       R"("realization_mode":"extended","request_root_node_id":null,"requested_termini":{"head":"default",)"
       R"("tail":"default"},"resolved_sequence":["A"],"root_token":null,"target_mode":"star_polymer"})"},
      {rewritten<BuildPlan>, R"(["m","e",[],null,null,null,null,null,null,["h","t"]])",
       R"({"arm_count":null,"expanded_root_node_id":null,"graph_has_cycle":null,"max_branch_depth":null,)"
       R"("realization_mode":"e","request_root_node_id":null,"requested_termini":{"head":"h","tail":"t"},)"
       R"("resolved_sequence":[],"root_token":null,"target_mode":"m"})"},
      {rewritten<CapBinding>, R"(["OH"])", R"({"junction":null,"port":null,"token":"OH"})"},
      {rewritten<CapBinding>, R"({"token":"OH","port":null})", R"({"junction":null,"port":null,"token":"OH"})"},
      {rewritten<AppliedCap>,
       R"({"node_id":"n","resid":1,"port_name":"p","junction":"j","cap":["OH"],"application_source":"x",)"
       R"("cap_node_id":"c","cap_resid":9})",
       R"({"application_source":"x","cap":{"junction":null,"port":null,"token":"OH"},"cap_node_id":"c",)"
       R"("cap_resid":9,"junction":"j","node_id":"n","port_name":"p","request_node_id":null,"resid":1})"},
      {rewritten<MotifInstance>,
       R"({"motif_instance_id":"motif::a","motif_token":"M","request_node_id":"a","expanded_node_ids":["a::1"],)"
       R"("expanded_resids":[1],"exposed_ports":[["left","a::1","j"]],"note":{"x":[1]}})",
       R"({"expanded_node_ids":["a::1"],"expanded_resids":[1],"exposed_ports":[{"junction":"j","node_id":"a::1",)"
       R"("port_name":"left"}],"motif_instance_id":"motif::a","motif_token":"M","request_node_id":"a"})"},
  });
  // Cap bindings written straight to text keep declaration order.
  EXPECT_EQ(vorn_json::to_text(CapBinding{"OH", std::nullopt, std::string("j")}),
            R"({"token":"OH","port":null,"junction":"j"})");
  // Equality includes whether each optional is engaged, so an empty-string junction differs from
  // none.
  EXPECT_EQ((CapBinding{"OH", std::nullopt, std::nullopt}), (CapBinding{"OH", std::nullopt, std::nullopt}));
  EXPECT_NE((CapBinding{"OH", std::nullopt, std::nullopt}), (CapBinding{"OH", std::string("p"), std::nullopt}));
  EXPECT_NE((CapBinding{"OH", std::nullopt, std::string("")}), (CapBinding{"OH", std::nullopt, std::nullopt}));
}

// Reader refusals for plan records and their parts.
TEST(PlanRecords, ReaderFailures) {
  // Builds a plan from the four required fields, with termini in array form, plus one extra member
  // under test.
  auto plan_with = [](const std::string& member) {
    // Optional members accept explicit null, but an integer where a boolean is expected is
    // refused.
    return R"({"target_mode":"t","realization_mode":"e","resolved_sequence":[],)"
           R"("requested_termini":["h","t"],)" + member + "}";
  };
  // CapBinding's token is at position 0, so an empty array reports 0.
  run({
      {outcome<BuildPlan>, R"({"realization_mode":"e","resolved_sequence":[]})", "missing field `target_mode` @ ."},
      {outcome<BuildPlan>, R"(["m","e",[],null,null,null,null,null,null])",
       "invalid length 9, expected struct BuildPlan with 10 elements @ ."},
      {outcome<BuildPlan>, plan_with(R"("arm_count":-1)"), "invalid value: integer `-1`, expected usize @ arm_count"},
      {outcome<BuildPlan>, plan_with(R"("arm_count":2.5)"),
       "invalid type: floating point `2.5`, expected usize @ arm_count"},
      {outcome<BuildPlan>, plan_with(R"("arm_count":null)"), "ok"},
      {outcome<BuildPlan>, plan_with(R"("graph_has_cycle":1)"),
       "invalid type: integer `1`, expected a boolean @ graph_has_cycle"},
      {outcome<BuildPlan>, plan_with(R"("graph_has_cycle":false)"), "ok"},
      {outcome<BuildPlan>, plan_with(R"("graph_has_cycle":null)"), "ok"},
      {outcome<TerminiRequest>, R"(["h"])", "invalid length 1, expected struct TerminiRequest with 2 elements @ ."},
      {outcome<CapBinding>, "{}", "missing field `token` @ ."},
      {outcome<CapBinding>, "[]", "invalid length 0, expected struct CapBinding with 3 elements @ ."},
      {outcome<AppliedCap>,
       R"({"node_id":"n","resid":1,"port_name":"p","junction":"j","cap":null,"application_source":"x",)"
       R"("cap_node_id":"c","cap_resid":9})",
       "invalid type: null, expected struct CapBinding @ cap"},
      {outcome<MotifInstance>,
       R"({"motif_instance_id":"i","motif_token":"M","request_node_id":"a","expanded_node_ids":[],)"
       R"("expanded_resids":[],"exposed_ports":null})",
       "invalid type: null, expected a sequence @ exposed_ports"},
      {outcome<MotifPortBinding>, R"({"port_name":"p","node_id":"n"})", "missing field `junction` @ ."},
  });
}

// Connection, cycle, alignment, conformer and relax records: defaults and written forms.
TEST(ConnectionRecords, WrittenFormAndDefaults) {
  // Only edge_id is optional here and comes back as null. bond_order is written as an integer.
  run({
      {rewritten<ConnectionDefinition>,
       R"({"parent_resid":1,"child_resid":2,"parent_port":"tail","child_port":"head","parent_junction":"a",)"
       R"("child_junction":"b","parent_attach_atom":"C1","child_attach_atom":"N","parent_leaving_atoms":["O"],)"
       R"("child_leaving_atoms":[],"bond_order":2})",
       R"({"bond_order":2,"child_attach_atom":"N","child_junction":"b","child_leaving_atoms":[],"child_port":"head",)"
       R"("child_resid":2,"edge_id":null,"parent_attach_atom":"C1","parent_junction":"a",)"
       R"("parent_leaving_atoms":["O"],"parent_port":"tail","parent_resid":1})"},
      {rewritten<CycleRecord>, R"(["cycle.3",["c","b"],[3,2],["e2","e3"]])",
       R"({"cycle_id":"cycle.3","edge_ids":["e2","e3"],"node_ids":["c","b"],"residue_ids":[3,2]})"},
      {rewritten<AlignmentPath>, R"(["terminal_path",[2,1],["b","a"]])",
       R"({"kind":"terminal_path","node_ids":["b","a"],"residue_ids":[2,1]})"},
      {rewritten<ConformerEdge>, R"(["e1","auto","trans"])",
       R"({"edge_id":"e1","layout_mode":"auto","ring_mode":null,"torsion_deg":null,"torsion_mode":"trans",)"
       R"("torsion_window_deg":null})"},
      {rewritten<ConformerEdge>,
       R"({"edge_id":"e1","layout_mode":"odd","torsion_mode":"sample_window","torsion_deg":0.1,)"
       R"("torsion_window_deg":[-60,60]})",
       R"({"edge_id":"e1","layout_mode":"odd","ring_mode":null,"torsion_deg":0.10000000149011612,)"
       R"("torsion_mode":"sample_window","torsion_window_deg":[-60.0,60.0]})"},
      {rewritten<RelaxMetadata>,
       R"({"mode":"graph_spring","steps_requested":10,"steps_executed":3,"initial_max_clash":0.5,)"
       R"("final_max_clash":0,"rms_displacement":0.25})",
       R"({"final_max_clash":0.0,"final_overlap_pairs":0,"initial_max_clash":0.5,"initial_overlap_pairs":0,)"
       R"("mode":"graph_spring","overlap_metric":"vdw_overlap_pairs_excluding_1_2_and_1_3",)"
       R"("raw_coordinates":null,"rms_displacement":0.25,"steps_executed":3,"steps_requested":10})"},
  });
  // A default-constructed record carries the same metric string that the reader fills in.
  EXPECT_EQ(default_relax_overlap_metric().size(), 39u);
  EXPECT_EQ(RelaxMetadata{}.overlap_metric, default_relax_overlap_metric());
}

// Reader refusals for connection, cycle, conformer and relax records.
TEST(ConnectionRecords, ReaderFailures) {
  // Supplies the six required leading relax fields so each case varies only what follows.
  const std::string relax_head = R"({"mode":"m","steps_requested":1,"steps_executed":1,"initial_max_clash":0,)"
                                 R"("final_max_clash":0,"rms_displacement":0,)";
  // Position 0, edge_id, may be left out, so an empty array reports 1. Eleven elements report 11
  // because bond_order, at the last position, is required.
  run({
      {outcome<ConnectionDefinition>, "[]",
       "invalid length 1, expected struct ConnectionDefinition with 12 elements @ ."},
      {outcome<ConnectionDefinition>, R"(["e",1,2,"t","h","a","b","C","N",[],[]])",
       "invalid length 11, expected struct ConnectionDefinition with 12 elements @ ."},
      {outcome<ConnectionDefinition>, R"([null,1,2,"t","h","a","b","C","N",[],[],256])",
       "invalid value: integer `256`, expected u8 @ [11]"},
      {outcome<ConnectionDefinition>, R"([null,1,2,"t","h","a","b","C","N",[],[],255])", "ok"},
      {outcome<ConnectionDefinition>, R"({"edge_id":"e"})", "missing field `parent_resid` @ ."},
      {outcome<CycleRecord>, R"({"cycle_id":"c","node_ids":[],"residue_ids":[-1]})",
       "invalid value: integer `-1`, expected usize @ residue_ids[0]"},
      {outcome<AlignmentPath>, R"(["k",[1]])", "invalid length 2, expected struct AlignmentPath with 3 elements @ ."},
      {outcome<ConformerEdge>, R"(["e","auto"])", "invalid length 2, expected struct ConformerEdge with 6 elements @ ."},
      {outcome<ConformerEdge>, R"({"edge_id":"e","layout_mode":"a","torsion_mode":"t","torsion_window_deg":[-60]})",
       "invalid length 1, expected an array of length 2 @ torsion_window_deg"},
      {outcome<ConformerEdge>,
       R"({"edge_id":"e","layout_mode":"a","torsion_mode":"t","torsion_window_deg":[-60,60,0]})",
       "trailing characters @ torsion_window_deg"},
      {outcome<ConformerEdge>, R"({"edge_id":"e","layout_mode":"a","torsion_mode":"t","torsion_window_deg":[0,null]})",
       "invalid type: null, expected f32 @ torsion_window_deg[1]"},
      {outcome<RelaxMetadata>, relax_head + R"("overlap_metric":null})",
       "invalid type: null, expected a string @ overlap_metric"},
      {outcome<RelaxMetadata>, relax_head + R"("final_overlap_pairs":null})",
       "invalid type: null, expected usize @ final_overlap_pairs"},
      {outcome<RelaxMetadata>, R"({"steps_requested":1})", "missing field `mode` @ ."},
      {outcome<RelaxMetadata>, R"(["m",1,1,0,0])", "invalid length 8, expected struct RelaxMetadata with 10 elements @ ."},
      {outcome<RelaxMetadata>, R"(["m",1,1,0,0,0,0,"x"])",
       "invalid length 8, expected struct RelaxMetadata with 10 elements @ ."},
      {outcome<RelaxMetadata>, R"(["m",1,1,0,0,0,0,"x",0.5])", "ok"},
  });
}

}  // namespace
