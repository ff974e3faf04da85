#pragma once
// The topology graph records: the document, its part records, their JSON
// rules and schema.
#include "vorn-topology-graph/src/atoms.hpp"
#include "vorn-topology-graph/src/connections.hpp"
#include "vorn-topology-graph/src/graph.hpp"
#include "vorn-topology-graph/src/json_rules.hpp"
#include "vorn-topology-graph/src/plan.hpp"
#include "vorn-topology-graph/src/residues.hpp"
