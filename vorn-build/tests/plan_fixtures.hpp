#pragma once
// A small source bundle and request builder shared by the plan compiler tests.
//
// Units: A (head, tail), B (head, tail, side: a branch point), H (tail only),
// T (head only), X (head, tail), C (core: j1, j2). Motifs: M2 (two A joined
// tail to head, exposing head and a tail with default cap T) and MS (one B
// exposing left, right and arm, arm capped by T by default and allowing only T).
#include <string>

#include <gtest/gtest.h>

#include "vorn-build/src/contract/request.hpp"
#include "vorn-build/src/contract/source_bundle.hpp"

namespace plan_test {

inline const char* kBundle = R"({
  "schema_version": "polymer-param-source.bundle.v1", "bundle_id": "b1",
  "training_context": {"mode": "oligomer_training", "training_oligomer_n": 3},
  "unit_library": {
    "A": {"junctions": {"head": "bb_head", "tail": "bb_tail"}, "template_resname": "RPT"},
    "B": {"junctions": {"head": "bb_head", "tail": "bb_tail", "side": "side_j"}},
    "H": {"junctions": {"tail": "bb_tail"}, "template_resname": "HCP"},
    "T": {"junctions": {"head": "bb_head"}, "template_resname": ""},
    "X": {"junctions": {"head": "bb_head", "tail": "bb_tail"}},
    "C": {"junctions": {"j1": "bb_tail", "j2": "bb_tail"}}
  },
  "motif_library": {
    "M2": {"nodes": [{"id": "m1", "token": "A"}, {"id": "m2", "token": "A", "applied_resname": "mx"}],
           "edges": [{"from": "m1", "to": "m2", "from_junction": "tail", "to_junction": "head"}],
           "exposed_ports": {"tail": {"node_id": "m2", "junction": "tail", "default_cap": {"token": "T"}},
                             "head": {"node_id": "m1", "junction": "head"}}},
    "MS": {"nodes": [{"id": "s1", "token": "B"}],
           "exposed_ports": {"left": {"node_id": "s1", "junction": "head"},
                             "right": {"node_id": "s1", "junction": "tail"},
                             "arm": {"node_id": "s1", "junction": "side", "port_class": "side",
                                     "default_cap": {"token": "T"}, "allowed_caps": [{"token": "T"}]}}}
  },
  "junction_library": {
    "bb_head": {"attach_atom": {"scope": "unit", "selector": "name N1"},
                "leaving_atoms": [{"scope": "unit", "selector": "name HN"}], "bond_order": 1},
    "bb_tail": {"attach_atom": {"scope": " unit ", "selector": " NAME  C1 "},
                "leaving_atoms": [{"scope": "unit", "selector": "name HC1"}, {"scope": "unit", "selector": "name HC2"}],
                "bond_order": 1},
    "side_j": {"attach_atom": {"scope": "unit", "selector": "name C5"}, "bond_order": 2}
  },
  "capabilities": {},
  "artifacts": {"source_coordinates": "training.pdb"}
})";

inline vorn_build::contract::SourceBundle bundle(const std::string& text = kBundle) {
  auto b = vorn_build::contract::read_with_path<vorn_build::contract::SourceBundle>(text);
  EXPECT_TRUE(b.ok()) << b.error().to_string();
  return b.ok() ? *b : vorn_build::contract::SourceBundle{};
}

// A request around `target` (a JSON object text); `extra` adds top-level
// members (with a leading comma), e.g. conformer_policy or port_cap_overrides.
inline vorn_build::contract::BuildRequest request(const std::string& target, const std::string& extra = "",
                                                  const std::string& realization = R"({"conformation_mode":"extended"})") {
  const std::string text = R"({"request_id":"r1","source_ref":{"bundle_id":"b1","bundle_path":"b1.json"},"target":)" +
                           target + R"(,"realization":)" + realization + extra +
                           R"(,"artifacts":{"coordinates":"p.pdb","build_manifest":"m.json","charge_manifest":"c.json"}})";
  auto r = vorn_build::contract::read_with_path<vorn_build::contract::BuildRequest>(text);
  EXPECT_TRUE(r.ok()) << r.error().to_string() << "\n" << text;
  return r.ok() ? *r : vorn_build::contract::BuildRequest{};
}

}  // namespace plan_test
