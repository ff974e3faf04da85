/*
 * Works out the expected length of an inter-residue bond from the residue templates.
 * template_map_of builds the name-to-index map once, and node_template uses it to pick each node's
 * template, with a fallback index for unknown names. graph_edge_ideal_distance starts from the
 * covalent radii of the two attach atoms, shortens the sum for multiple bonds and clamps it. It
 * then replaces that value with the same bond measured between consecutive training templates when
 * that measurement is close enough to it.
 */
#include "vorn-build/src/polymer/junction_distance.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "support/src/text.hpp"
#include "vorn-build/src/polymer/qc.hpp"

namespace vorn_build::polymer {

namespace {

// First atom whose trimmed name equals the trimmed `name`.
std::optional<std::size_t> find_atom(const ResidueTemplate& t, const std::string& name) {
  // Both sides are trimmed, so padded names such as fixed-width PDB atom names still match; the
  // first match wins when a name repeats.
  const std::string_view want = vorn_support::trim(name);
  for (std::size_t i = 0; i < t.atoms.size(); ++i)
    if (vorn_support::trim(t.atoms[i].name) == want) return i;
  return std::nullopt;
}

}  // namespace

TemplateMap template_map_of(const std::vector<ResidueTemplate>& templates) {
  TemplateMap m;
  for (std::size_t i = 0; i < templates.size(); ++i) m[templates[i].resname] = i;
  return m;
}

const ResidueTemplate& node_template(const GraphNodeSpec& node, const std::vector<ResidueTemplate>& templates,
                                     const TemplateMap& map, std::size_t fallback) {
  const auto it = map.find(node.template_resname);
  // `fallback` is used as an index without a check, so callers must pass a valid template index.
  return templates[it != map.end() ? it->second : fallback];
}

vorn_pack::PResult<float> graph_edge_ideal_distance(const GraphEdgeSpec& edge,
                                                    const std::vector<ResidueTemplate>& templates,
                                                    const std::vector<GraphNodeSpec>& nodes, const TemplateMap& map,
                                                    std::size_t fallback) {
  // edge.from and edge.to index `nodes` unchecked; the caller must keep them below nodes.size().
  const ResidueTemplate& parent = node_template(nodes[edge.from], templates, map, fallback);
  const ResidueTemplate& child = node_template(nodes[edge.to], templates, map, fallback);
  const auto pa = find_atom(parent, edge.parent_attach_atom);
  if (!pa)
    return vorn_pack::Err(PackError::InvalidConfig("attach atom '" + edge.parent_attach_atom +
                                                   "' missing from template '" + parent.resname + "'"));
  const auto ca = find_atom(child, edge.child_attach_atom);
  if (!ca)
    return vorn_pack::Err(PackError::InvalidConfig("attach atom '" + edge.child_attach_atom +
                                                   "' missing from template '" + child.resname + "'"));
  float ideal = covalent_radius_angstrom(parent.atoms[*pa].element) + covalent_radius_angstrom(child.atoms[*ca].element);
  // Each order above single shortens the bond by 0.1 Å: a radius sum of 1.5 gives 1.4 for a double
  // bond and 1.3 for a triple, then the clamp keeps the result within 0.9 to 2.2 Å.
  if (edge.bond_order >= 2) ideal += static_cast<float>(edge.bond_order - 1) * -0.1f;
  ideal = std::clamp(ideal, 0.9f, 2.2f);

  float result = ideal;
  // Consecutive templates follow the training chain, so a pair named parent then child that has
  // both attach atoms shows this bond as trained. Only the first such pair is used, even if its
  // length is then rejected.
  for (std::size_t k = 0; k + 1 < templates.size(); ++k) {
    if (templates[k].resname != parent.resname || templates[k + 1].resname != child.resname) continue;
    const auto i = find_atom(templates[k], edge.parent_attach_atom);
    const auto j = find_atom(templates[k + 1], edge.child_attach_atom);
    if (!i || !j) continue;
    const auto& p = templates[k].atoms[*i].position;
    const auto& q = templates[k + 1].atoms[*j].position;
    const float dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
    const float b = std::sqrt(dx * dx + dy * dy + dz * dz);
    // The measured length is kept only within 25% of the ideal: an ideal of 1.5 accepts 1.125 to
    // 1.875 Å, and anything else falls back to the ideal.
    result = (b >= 0.75f * ideal && b <= 1.25f * ideal) ? b : ideal;
    break;
  }
  return std::max(result, 0.5f);
}

}  // namespace vorn_build::polymer
