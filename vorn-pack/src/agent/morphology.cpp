// Placement regions and orientations of component copies in the bulk
// morphologies: region policies chosen from the topology graph (architecture,
// open ports and port classes) and the request's mix of architectures; the
// whole box shared by the copies of an amorphous bulk, a column per copy of
// an aligned one; slab / outer-shell / central-grid regions kept inside the
// box; and the long axis of a component.
#include <cmath>

#include "support/src/number_text.hpp"
#include "vorn-pack/src/agent/pipeline.hpp"
#include "vorn-pack/src/pack_ops.hpp"
#include "vorn-pack/src/spatial_hash.hpp"
#include "zodi-core/src/inertia.hpp"

namespace vorn_pack::agent {

namespace {

using zodi_core::constraints::ConstraintMode;
using zodi_core::constraints::ConstraintSpec;
using zodi_core::constraints::ShapeSpec;

// The orientations a copy of an amorphous bulk is tried in against its own
// images, drawn from a generator of this seed.
constexpr std::uint64_t kPeriodicFitTurns = 256;
constexpr std::uint64_t kPeriodicFitSeed = 20261215;

// Larger / smaller of two floats; a NaN operand yields the other.
float fmaxn(float a, float b) { return std::fmax(a, b); }
float fminn(float a, float b) { return std::fmin(a, b); }

// Clamp that keeps a NaN.
float clamp_keep_nan(float v, float lo, float hi) {
  // Both comparisons are false for a NaN, so a NaN reaches the last line and is returned as it is.
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// An axis-aligned box given by its low and high corners.
struct Frame {
  Vec3 lo{}, hi{};
};

// Insets each side by the fraction `m` of its length. The high face is kept at least 2 above the
// low one, so a large `m` cannot invert the frame. For example, side 50 with m = 0.08 gives [4,
// 46].
Frame inner_frame(const Vec3& box, float m) {
  Frame f;
  for (int k = 0; k < 3; ++k) {
    f.lo[k] = m * box[k];
    f.hi[k] = fmaxn(box[k] - m * box[k], m * box[k] + 2.0f);
  }
  return f;
}

// Gives the index of the component with the largest magnitude. Ties go to the lower index: (1,1,1)
// gives 0, and (0,2,2) gives 1.
std::size_t dominant_axis(const Vec3& v) {
  const float x = std::fabs(v[0]), y = std::fabs(v[1]), z = std::fabs(v[2]);
  if (y > x || z > x) return z > y ? 2 : 1;
  return 0;
}

// A vector whose length is zero, tiny or NaN becomes +z, so callers always get a unit vector.
Vec3 normalized_or_z(const Vec3& v) {
  const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (!(len > 1e-6f)) return {0, 0, 1};
  return {v[0] / len, v[1] / len, v[2] / len};
}

// The name comes from `topology_architecture`, applied to the counts of branch points and
// independent cycles.
std::string architecture_of(const vorn_topology_graph::TopologyGraph& g) {
  return topology_architecture(g.branch_points.size(), g.cycle_basis.size());
}

vorn_json::Value triple(const Vec3& v) {
  return vorn_json::Array{vorn_json::Value(v[0]), vorn_json::Value(v[1]), vorn_json::Value(v[2])};
}

}  // namespace

Region clamp_region_bounds(const Vec3& min, const Vec3& max, const Vec3& box) {
  Region r;
  for (int k = 0; k < 3; ++k) {
    const float l = box[k];
    const float lo = clamp_keep_nan(min[k], 0.0f, l), hi = clamp_keep_nan(max[k], 0.0f, l);
    const float min_width = fmaxn(fminn(0.12f * l, 8.0f), 2.0f);
    const float width = fmaxn(hi - lo, min_width);
    float new_lo = fminn(lo, l - width);
    float new_hi = fminn(new_lo + width, l);
    if (!(new_lo < new_hi)) {
      new_lo = 0.0f;
      new_hi = l;
    }
    r.min[k] = new_lo;
    r.max[k] = new_hi;
  }
  return r;
}

namespace {

// Splits the inner frame along axis `a` into `count` equal bands; a count of 0 is treated as 1.
// The last band keeps the frame's high face, so rounding leaves no gap at the end. For example,
// box 50 with m = 0.08 gives the frame [4, 46] and bands of 14 for three copies: copy 1 gets [18,
// 32], copy 2 gets [32, 46].
Region slab_rule(const Vec3& box, std::size_t a, std::uint64_t index, std::uint64_t count, float m) {
  Frame f = inner_frame(box, m);
  const float span = fmaxn(f.hi[a] - f.lo[a], 2.0f);
  const std::uint64_t n = std::max<std::uint64_t>(count, 1);
  const float band = span / static_cast<float>(n);
  const float base = f.lo[a];
  f.lo[a] = base + static_cast<float>(index) * band;
  if (index + 1 < n) f.hi[a] = f.lo[a] + band;
  return clamp_region_bounds(f.lo, f.hi, box);
}

}  // namespace

Region slab_region_for_instance(const Vec3& box, std::size_t axis, std::uint64_t index, std::uint64_t count) {
  return slab_rule(box, axis, index, count, 0.08f);
}

// Even indices take a layer `shell` of the span thick at the low face of axis `a`, and odd indices
// take one at the high face. Each even/odd pair shares one of ceil(n/2) bands across the next
// axis. For example, box 50, m = 0.06, shell 0.2 and index 3 of 4 give [38.2, 47] along `a` and
// band 1 of 2, [25, 47], across it.
Region outer_shell_region_for_instance(const Vec3& box, std::size_t a, std::uint64_t index, std::uint64_t count,
                                       float shell, float m) {
  Frame f = inner_frame(box, m);
  const float span = fmaxn(f.hi[a] - f.lo[a], 2.0f);
  const float thickness = fmaxn(span * shell, 2.0f);
  if (index % 2 == 1) f.lo[a] = f.hi[a] - thickness;
  else f.hi[a] = f.lo[a] + thickness;
  const std::size_t b = (a + 1) % 3;
  const std::uint64_t n = std::max<std::uint64_t>(count, 1);
  const std::uint64_t pairs = n - n / 2;
  const std::uint64_t j = std::min(index / 2, pairs - 1);
  const float band = fmaxn(f.hi[b] - f.lo[b], 2.0f) / static_cast<float>(pairs);
  f.lo[b] = f.lo[b] + static_cast<float>(j) * band;
  if (j + 1 < pairs) f.hi[b] = f.lo[b] + band;
  return clamp_region_bounds(f.lo, f.hi, box);
}

Region central_grid_region_for_instance(const Vec3& box, std::uint64_t index, std::uint64_t count, float m) {
  const std::uint64_t n = std::max<std::uint64_t>(count, 1);
  // Grid side: the smallest g with g^3 >= n (exact for perfect cubes).
  std::uint64_t g = static_cast<std::uint64_t>(std::ceil(std::cbrt(static_cast<float>(n))));
  if (g < 1) g = 1;
  while (g > 1 && (g - 1) * (g - 1) * (g - 1) >= n) --g;
  while (g * g * g < n) ++g;
  // The index is split with x varying fastest. Indices of g^3 or more wrap back onto earlier
  // cells. For example, n = 10 gives g = 3, and index 5 lands in cell (2, 1, 0).
  const std::uint64_t cell[3] = {index % g, (index / g) % g, (index / (g * g)) % g};
  Frame f = inner_frame(box, m);
  for (int k = 0; k < 3; ++k) {
    const float band = fmaxn(f.hi[k] - f.lo[k], 2.0f) / static_cast<float>(g);
    f.lo[k] = f.lo[k] + static_cast<float>(cell[k]) * band;
    if (cell[k] + 1 < g) f.hi[k] = f.lo[k] + band;
  }
  return clamp_region_bounds(f.lo, f.hi, box);
}

// The whole box, passed through the same clamp as every other region.
Region shared_region(const Vec3& box) { return clamp_region_bounds({0.0f, 0.0f, 0.0f}, box, box); }

// The smallest g with g*g >= n, with 0 counted as 1. For example, 4 gives 2 and 5 gives 3. The two
// loops correct any rounding in the square root.
std::uint64_t column_grid_side(std::uint64_t count) {
  const std::uint64_t n = std::max<std::uint64_t>(count, 1);
  std::uint64_t g = static_cast<std::uint64_t>(std::ceil(std::sqrt(static_cast<double>(n))));
  while (g > 1 && (g - 1) * (g - 1) >= n) --g;
  while (g * g < n) ++g;
  return g;
}

// Only the two axes across `a` are divided into the g-by-g grid, x-style, with index % g first.
// Along `a`, every column spans the whole inner frame.
Region column_region_for_instance(const Vec3& box, std::size_t a, std::uint64_t index, std::uint64_t count, float m) {
  const std::uint64_t g = column_grid_side(count);
  const std::size_t across[2] = {(a + 1) % 3, (a + 2) % 3};
  const std::uint64_t cell[2] = {index % g, (index / g) % g};
  Frame f = inner_frame(box, m);
  for (int i = 0; i < 2; ++i) {
    const std::size_t k = across[i];
    const float band = fmaxn(f.hi[k] - f.lo[k], 2.0f) / static_cast<float>(g);
    f.lo[k] = f.lo[k] + static_cast<float>(cell[i]) * band;
    if (cell[i] + 1 < g) f.hi[k] = f.lo[k] + band;
  }
  return clamp_region_bounds(f.lo, f.hi, box);
}

// Uses only the first alignment path, from its first residue to its last. Each end is the mean
// position of the graph atoms with that residue id, and atoms with negative ids are skipped. The
// result is unset when the path is empty, when it starts and ends on the same residue, or when
// either end has no atoms.
std::optional<Vec3> graph_alignment_axis(const vorn_topology_graph::TopologyGraph& g) {
  if (g.alignment_paths.empty()) return std::nullopt;
  const auto& ids = g.alignment_paths.front().residue_ids;
  if (ids.empty()) return std::nullopt;
  const std::uint64_t r0 = ids.front(), r1 = ids.back();
  if (r0 == r1) return std::nullopt;
  auto centre = [&](std::uint64_t r) -> std::optional<Vec3> {
    Vec3 s{0, 0, 0};
    std::size_t n = 0;
    for (const auto& a : g.atoms) {
      if (a.resid < 0 || static_cast<std::uint64_t>(a.resid) != r) continue;
      for (int k = 0; k < 3; ++k) s[k] += a.position[k];
      ++n;
    }
    if (n == 0) return std::nullopt;
    const float inv = 1.0f / static_cast<float>(n);
    return Vec3{s[0] * inv, s[1] * inv, s[2] * inv};
  };
  const auto c0 = centre(r0), c1 = centre(r1);
  if (!c0 || !c1) return std::nullopt;
  return normalized_or_z({(*c1)[0] - (*c0)[0], (*c1)[1] - (*c0)[1], (*c1)[2] - (*c0)[2]});
}

// The graph's alignment path takes precedence. Without one, the result is the first axis that
// `InertiaSums::axes` returns for the positions about their centroid. With no positions, the
// result is +z.
Vec3 component_principal_axis(const ResolvedComponent& c) {
  if (c.topology_graph_record)
    if (auto axis = graph_alignment_axis(*c.topology_graph_record)) return *axis;
  const auto& pos = c.solute.positions;
  if (pos.empty()) return {0, 0, 1};
  Vec3 centroid{0, 0, 0};
  for (const Vec3& p : pos)
    for (int k = 0; k < 3; ++k) centroid[k] += p[k];
  for (int k = 0; k < 3; ++k) centroid[k] /= static_cast<float>(pos.size());
  zodi_core::inertia::InertiaSums sums;
  for (const Vec3& p : pos)
    sums.add(static_cast<double>(p[0] - centroid[0]), static_cast<double>(p[1] - centroid[1]),
             static_cast<double>(p[2] - centroid[2]));
  const auto axes = sums.axes();
  const auto& a = axes.axes[0];
  return normalized_or_z({static_cast<float>(a[0]), static_cast<float>(a[1]), static_cast<float>(a[2])});
}

// The result is ordered (x, y, z, w), as the identity {0,0,0,1} shows. Both inputs are normalised
// first.
std::array<float, 4> quaternion_from_unit_vectors(const Vec3& from_in, const Vec3& to_in) {
  const Vec3 from = normalized_or_z(from_in), to = normalized_or_z(to_in);
  float d = from[0] * to[0] + from[1] * to[1] + from[2] * to[2];
  d = std::clamp(d, -1.0f, 1.0f);
  auto cross = [](const Vec3& a, const Vec3& b) {
    return Vec3{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  };
  if (d > 0.999999f) return {0, 0, 0, 1};
  // For opposite vectors, the result is a half turn about an axis perpendicular to `from`. That
  // axis is taken from the cross product with x, or with y when `from` lies nearly along x,
  // because a cross product with a near-parallel vector would be too short.
  if (d < -0.999999f) {
    const Vec3 c = std::fabs(from[0]) < 0.9f ? cross(from, {1, 0, 0}) : cross(from, {0, 1, 0});
    const float len = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    if (!(len > 1e-6f)) return {0, 0, 1, 0};
    return {c[0] / len, c[1] / len, c[2] / len, 0};
  }
  const Vec3 c = cross(from, to);
  // Uses the half-angle form: s = 2 cos(θ/2). The vector part is the cross product over s, and w
  // is s/2. The closing normalisation removes rounding.
  const float s = std::sqrt(2.0f * (1.0f + d));
  std::array<float, 4> q{c[0] / s, c[1] / s, c[2] / s, s / 2.0f};
  const float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (float& v : q) v /= n;
  return q;
}

// Gives nothing when the component has no topology graph or the mode is neither bulk morphology.
// Otherwise it returns one keep-inside-box constraint for copy `index` of `count`, together with a
// JSON hint that records how the region was chosen.
std::optional<std::pair<std::vector<ConstraintSpec>, vorn_json::Value>> graph_packing_helper(
    const ResolvedComponent& c, const GraphCohortCounts& cohort, std::string_view mode, const Vec3& box,
    const std::optional<Vec3>& axis, std::uint64_t index, std::uint64_t count) {
  if (!c.topology_graph_record) return std::nullopt;
  if (mode != "amorphous_bulk" && mode != "backbone_aligned_bulk") return std::nullopt;
  const auto& g = *c.topology_graph_record;
  const std::string arch = architecture_of(g);
  const std::vector<std::string> classes = graph_port_classes(c);
  const bool open_ports = !g.open_ports.empty();
  const std::string cap_state = open_ports ? "open_ports_present"
                                : !g.applied_caps.empty() ? "capped_ports_only"
                                                          : "neutral";
  // Counts how many of the four architecture kinds have at least one typed instance in the cohort,
  // from 0 to 4.
  const std::uint64_t distinct = (cohort.linear_instances ? 1 : 0) + (cohort.branched_instances ? 1 : 0) +
                                 (cohort.cyclic_instances ? 1 : 0) + (cohort.branched_cyclic_instances ? 1 : 0);
  const bool has_classes = !classes.empty();

  Region region;
  std::string region_policy, open_port_policy = "none";
  if (mode == "amorphous_bulk") {
    // Every copy shares the whole periodic box. A band, shell face or cell
    // per copy layers the bulk and at liquid densities leaves a chain no
    // room to turn; the rule's margin would leave a gap across the periodic
    // boundary and crowd the copies (a margin of 8% of each side holds them
    // to 59% of the box). The policy names still say which rule of the
    // component's graph and cohort applies.
    region = shared_region(box);
    if (open_ports) {
      if (arch == "linear") {
        region_policy = has_classes ? "port_class_shell_faces" : "open_port_shell_faces";
        open_port_policy = has_classes ? "port_class_edge_exposure" : "free_end_distribution";
      } else {
        const std::string what = arch == "branched" ? "access_bands" : arch == "cyclic" ? "ring_bands" : "branched_ring_bands";
        region_policy = (has_classes ? "port_class_" : "open_port_") + what;
        open_port_policy = has_classes ? "port_class_access_preserved" : "free_port_preserved";
      }
    } else if (distinct <= 1) {
      region_policy = arch == "linear"     ? "dominant_axis_slabs"
                      : arch == "branched" ? "central_core_grid"
                      : arch == "cyclic"   ? "ring_core_grid"
                                           : "branched_ring_core_grid";
    } else {
      region_policy = arch == "linear"     ? "mixed_outer_shell_faces"
                      : arch == "branched" ? "mixed_central_core_grid"
                      : arch == "cyclic"   ? "mixed_ring_core_grid"
                                           : "mixed_branched_ring_core_grid";
    }
  } else {
    // Without an axis, the alignment falls back to z.
    const std::size_t along = axis ? dominant_axis(*axis) : 2;
    if (open_ports) {
      // With open ports, the aligned copies go to shell layers 20% of the span thick on the two
      // faces of the axis, inside a 6% margin.
      region = outer_shell_region_for_instance(box, along, index, count, 0.20f, 0.06f);
      region_policy = "aligned_outer_shell_faces";
      open_port_policy = has_classes ? "alignment_path.port_class_exposed" : "alignment_path_exposed";
    } else {
      // Every copy lies along the axis: each gets a column spanning the box
      // along it, side by side, not a slab of the axis.
      region = column_region_for_instance(box, along, index, count, 0.06f);
      region_policy = "alignment_axis_slabs";
    }
  }
  // Every copy gets a single keep-inside constraint: the region's box.
  std::vector<ConstraintSpec> constraints{{ConstraintMode::Inside, ShapeSpec::Box{region.min, region.max}}};

  vorn_json::Value cohort_summary = vorn_json::Value::object();
  cohort_summary["typed_component_count"] = cohort.typed_component_count;
  cohort_summary["typed_instance_count"] = cohort.typed_instance_count;
  cohort_summary["distinct_architecture_count"] = distinct;
  cohort_summary["linear_instances"] = cohort.linear_instances;
  cohort_summary["branched_instances"] = cohort.branched_instances;
  cohort_summary["cyclic_instances"] = cohort.cyclic_instances;
  cohort_summary["branched_cyclic_instances"] = cohort.branched_cyclic_instances;
  vorn_json::Value graph_summary = vorn_json::Value::object();
  graph_summary["build_mode"] = g.build_plan.target_mode;
  graph_summary["cycle_count"] = g.cycle_basis.size();
  graph_summary["branch_point_count"] = g.branch_points.size();
  graph_summary["open_port_count"] = g.open_ports.size();
  graph_summary["motif_count"] = g.motif_instances.size();
  vorn_json::Value region_box = vorn_json::Value::object();
  region_box["min"] = triple(region.min);
  region_box["max"] = triple(region.max);
  vorn_json::Value port_classes = vorn_json::Value::array();
  for (const auto& pc : classes) port_classes.push_back(pc);

  vorn_json::Value hint = vorn_json::Value::object();
  hint["component"] = c.name;
  // The copy number is 1-based in the hint; `instance_total` is the count.
  hint["instance_index"] = index + 1;
  hint["instance_total"] = count;
  hint["morphology_mode"] = std::string(mode);
  hint["architecture"] = arch;
  // Two or more architectures present counts as mixed; zero or one counts as single.
  hint["cohort_policy"] = distinct >= 2 ? "mixed_architecture_partitioned" : "single_architecture";
  hint["cohort_summary"] = std::move(cohort_summary);
  // This records whether the graph itself has an alignment path, whatever `axis` was passed in.
  hint["alignment_source"] = graph_alignment_axis(g) ? "topology_graph.alignment_path" : "principal_axis_fallback";
  hint["region_policy"] = region_policy;
  hint["open_port_policy"] = open_port_policy;
  hint["port_class_policy"] = has_classes ? "class_axis_partitioned" : "none";
  hint["port_classes"] = std::move(port_classes);
  hint["cap_state"] = cap_state;
  hint["applied_cap_count"] = g.applied_caps.size();
  hint["constraint_shape"] = "inside_box";
  hint["region_box_angstrom"] = std::move(region_box);
  hint["graph_summary"] = std::move(graph_summary);
  std::optional<std::pair<std::vector<ConstraintSpec>, vorn_json::Value>> out;
  // Creates the pair with an empty object and then moves the finished hint into it.
  out.emplace(std::move(constraints), vorn_json::Value::object());
  out->second = std::move(hint);
  return out;
}

namespace {

// "alignment_axis_slabs" has to be tested first: it also ends in "_slabs" and would otherwise be
// called a band.
std::string_view held_word(std::string_view policy) {
  if (policy == "alignment_axis_slabs") return "column";
  if (policy.ends_with("_bands") || policy.ends_with("_slabs")) return "band";
  if (policy.ends_with("_grid")) return "cell";
  return "region";
}

}  // namespace

// Returns a message when one copy cannot fit its region, and nothing when it can. `shape` caches
// the principal extents, the end-to-end diameter and the thinnest width across calls. Each is
// computed only the first time a check needs it.
std::optional<std::string> held_copy_misfit(const ResolvedComponent& c, HeldShape& shape, const Region& r,
                                            std::string_view policy, std::uint64_t index, std::uint64_t count,
                                            std::optional<std::size_t> axis, const std::optional<Vec3>& fixed_euler,
                                            float precision) {
  namespace num = vorn_support::num;
  using pack_ops::one_decimal;
  const std::span<const Vec3> atoms = c.solute.positions;
  // Each atom may lie sqrt(precision) past a face when the packer stops.
  const float slack = pack_ops::fit_slack(precision);
  const std::string word(held_word(policy));
  const auto where = [&] {
    std::string grid;
    // The grid size is added to the message only for columns.
    if (word == "column") {
      const std::uint64_t g = column_grid_side(count);
      grid = ", a " + num::integer(g) + " x " + num::integer(g) + " grid of columns";
    }
    // Axis 0, 1 or 2 is printed as the letter x, y or z.
    return "each copy of component '" + c.name + "' is held" +
           (axis ? std::string(" along ") + static_cast<char>('x' + *axis) : std::string()) + " to its own " + word +
           " of the box (" + std::string(policy) + grid + "): " + word + " " + num::integer(index + 1) + " of " +
           num::integer(count) + " is " + pack_ops::box_figures(r.min, r.max) + ", and ";
  };
  const Vec3 edge{r.max[0] - r.min[0], r.max[1] - r.min[1], r.max[2] - r.min[2]};
  // With a fixed orientation, the copy cannot turn, so its turned extents are compared with the
  // region's edges axis by axis, allowing the slack.
  if (fixed_euler) {
    const auto q = zodi_core::geom::Quaternion::from_packmol_euler((*fixed_euler)[0], (*fixed_euler)[1],
                                                                   (*fixed_euler)[2]);
    const Vec3 e = pack_ops::turned_extents(atoms, q);
    const pack_ops::AxesOver over = pack_ops::axes_over(e, edge, slack);
    if (over.letters.empty()) return std::nullopt;
    bool along = false, across = false;
    for (std::size_t k = 0; k < 3; ++k)
      if (over.over[k]) (axis && k == *axis ? along : across) = true;
    std::string m = where() + "in its fixed orientation" +
                    (axis ? std::string(" along ") + static_cast<char>('x' + *axis) : std::string()) + " the copy" +
                    pack_ops::turned_spans(e, word, over.letters);
    if (along) m += std::string("; the box is shorter along ") + static_cast<char>('x' + *axis) + " than the aligned chain";
    if (across) m += "; the " + word + "s are narrower than its cross-section";
    return m;
  }
  if (!shape.principal) shape.principal = pack_ops::principal_extents(atoms);
  const auto spans = [&] { return where() + pack_ops::principal_spans(*shape.principal); };
  // As the packer refuses a molecule longer than its region's diagonal.
  const float diagonal = std::sqrt(edge[0] * edge[0] + edge[1] * edge[1] + edge[2] * edge[2]);
  // A single atom has no end-to-end length, so the diagonal test is skipped.
  if (atoms.size() > 1) {
    if (!shape.diameter) shape.diameter = pack_ops::largest_distance(atoms);
    if (*shape.diameter > diagonal)
      return spans() + " and is " + one_decimal(*shape.diameter) + " A from end to end, more than the " +
             one_decimal(diagonal) + " A diagonal of the " + word;
  }
  const float narrowest = std::fmin(std::fmin(edge[0], edge[1]), edge[2]);
  // The cheap test on the principal extents accepts most copies early. The exact thinnest width is
  // computed only when that test fails.
  if (pack_ops::thinnest_within(*shape.principal, narrowest + slack)) return std::nullopt;
  if (!shape.thinnest) shape.thinnest = pack_ops::thinnest_width(atoms);
  if (*shape.thinnest > narrowest + slack) return spans() + pack_ops::thicker_than(*shape.thinnest, narrowest, word);
  return std::nullopt;
}

// For copies that share the periodic box: returns a message when every orientation tried brings a
// copy within `tolerance - precision` of its own image, and nothing otherwise. Fewer than two
// atoms always fit.
std::optional<std::string> periodic_copy_misfit(const ResolvedComponent& c, HeldShape& shape, const Vec3& box,
                                                float tolerance, float precision) {
  using pack_ops::one_decimal;
  const std::span<const Vec3> atoms = c.solute.positions;
  if (atoms.size() < 2) return std::nullopt;
  // Two atoms of a copy come within the tolerance of each other's images
  // only when the copy reaches across an edge less the tolerance.
  if (!shape.diameter) shape.diameter = pack_ops::largest_distance(atoms);
  const float limit = tolerance - precision;
  const float shortest = std::fmin(std::fmin(box[0], box[1]), box[2]);
  // A copy whose diameter plus the limit stays within the shortest side cannot reach its own
  // image, so the costly search is skipped. For example, a diameter of 20 with a limit of 1.5 fits
  // any box whose shortest side is at least 21.5.
  if (!(*shape.diameter + limit > shortest)) return std::nullopt;
  auto periodic = zodi_core::pbc::PbcBox::from_size(box);
  // A box that `PbcBox` rejects gives no verdict.
  if (!periodic.ok()) return std::nullopt;
  Vec3 mean{0.0f, 0.0f, 0.0f};
  for (const Vec3& p : atoms)
    for (int k = 0; k < 3; ++k) mean[k] += p[k];
  for (int k = 0; k < 3; ++k) mean[k] /= static_cast<float>(atoms.size());
  // Orientations drawn from a fixed seed: the same verdict on every run. A
  // copy clear of its images in one of them is taken to fit; the packer
  // turns copies the same way, from random orientations.
  pack_ops::Rng rng = pack_ops::Rng::from_seed(kPeriodicFitSeed);
  // The grid is built once over the whole box with `limit` and the periodic box, and is reused for
  // every orientation.
  spatial_hash::AtomGrid grid(Vec3{0.0f, 0.0f, 0.0f}, box, limit, *periodic);
  std::vector<Vec3> turned(atoms.size());
  for (std::uint64_t t = 0; t < kPeriodicFitTurns; ++t) {
    // The first orientation tried is always the copy as given; the others come from the seeded
    // generator.
    const auto r = (t == 0 ? pack_ops::Quaternion::identity() : pack_ops::Quaternion::random(rng)).to_matrix();
    for (std::size_t a = 0; a < atoms.size(); ++a) {
      const Vec3 p{atoms[a][0] - mean[0], atoms[a][1] - mean[1], atoms[a][2] - mean[2]};
      // Each atom is turned about the copy's mean and then shifted to the box centre.
      for (int k = 0; k < 3; ++k) turned[a][k] = r[k][0] * p[0] + r[k][1] * p[1] + r[k][2] * p[2] + 0.5f * box[k];
    }
    if (!spatial_hash::touches_own_image(turned, limit, grid)) return std::nullopt;
  }
  if (!shape.principal) shape.principal = pack_ops::principal_extents(atoms);
  return "the copies of component '" + c.name + "' share the periodic box of " + one_decimal(box[0]) + " x " +
         one_decimal(box[1]) + " x " + one_decimal(box[2]) + " A, and " +
         pack_ops::principal_spans(*shape.principal) + " and is " + one_decimal(*shape.diameter) +
         " A from end to end: turned any of " + vorn_support::num::integer(kPeriodicFitTurns) +
         " ways, a copy comes within " + one_decimal(limit) + " A of its own image across the box";
}

}  // namespace vorn_pack::agent
