// From a validated request to a packer configuration: components, box,
// placement by morphology, net charge, salt, counter-ions, water, and the
// record of every decision taken.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "support/src/number_text.hpp"
#include "vorn-pack/src/agent/pipeline.hpp"
#include "vorn-structure/src/io.hpp"
#include "zodi-core/src/geom.hpp"

namespace vorn_pack::agent {

namespace {

// Turns a validated build request into a PackPlan that holds a packer configuration and a JSON
// record of each choice made. The components' totals are summed into one aggregate solute. The box
// is sized by morphology, fixed size, padding or target density, and the structure entries are
// then built for that morphology. Charges, salt, counter-ions and water follow, in that order,
// because the density-based water count subtracts the ion mass already decided. plan_refusal is a
// separate check of a finished plan, and component_count counts what the plan finally holds.
constexpr double kLitresPerCubicAngstrom = 1e-27;
constexpr double kAvogadro = 6.02214076e23;
constexpr double kGramsPerAmu = 1.6605390666e-24;
constexpr double kWaterMassAmu = 18.01528;
constexpr double kWaterPerCubicAngstrom = 0.033422881218;
// The share of the free volume filled with water when no density is given. A 30 A cube with
// nothing occupied gives 27000 * 0.0334 * 0.8, about 721.9 molecules, before count_from_double.
constexpr double kWaterFill = 0.8;
// The density at which a solute's mass takes room from the solvent: a
// partial specific volume of 0.74 cm^3/g, that of proteins and close to that
// of polymers in water; small molecules take a few water molecules more or
// less. A solute's bounding box would count the water inside a coil as solute.
constexpr double kSoluteDensity = 1.35;  // g/cm^3
// No packing at the run's tolerance gets near twice the density of water.
constexpr double kMaxPackedDensity = 2.0;  // g/cm^3
// The most atoms a run packs: the packer holds some 650 bytes per atom
// (1.4 GB for a box of 2.2 million atoms, packed in under 4 minutes), so ten
// million take some 6.5 GB and half an hour.
constexpr double kMaxPackedAtoms = 10e6;

PackError invalid(std::string m) { return PackError::InvalidConfig(std::move(m)); }

// A float wrapper over std::fmax, which returns the other operand when one is NaN.
float fmaxn(float a, float b) { return std::fmax(a, b); }

vorn_json::Value triple(const Vec3& v) {
  return vorn_json::Array{vorn_json::Value(v[0]), vorn_json::Value(v[1]), vorn_json::Value(v[2])};
}

vorn_json::Value opt_text(const std::optional<std::string>& s) { return s ? vorn_json::Value(*s) : vorn_json::Value(); }

// Makes every side as long as the longest one: {20, 30, 25} becomes {30, 30, 30}.
Vec3 cubic(const Vec3& b) {
  const float m = fmaxn(fmaxn(b[0], b[1]), b[2]);
  return {m, m, m};
}

struct Bounds {
  Vec3 min{}, max{};
};

// Returns nullopt for no positions. Otherwise it starts from the first point, so no infinite
// sentinels are needed.
std::optional<Bounds> bounds_of(const std::vector<Vec3>& positions) {
  if (positions.empty()) return std::nullopt;
  Bounds b{positions.front(), positions.front()};
  for (const Vec3& p : positions)
    for (int k = 0; k < 3; ++k) {
      b.min[k] = std::fmin(b.min[k], p[k]);
      b.max[k] = std::fmax(b.max[k], p[k]);
    }
  return b;
}

// The defaults for a free, rotatable, centred entry that keeps connectivity. Callers override
// fields for fixed or single-copy entries.
config::StructureSpec base_entry(const std::string& path, std::uint64_t count, const std::string& name,
                                 const std::optional<std::string>& topology) {
  config::StructureSpec s;
  s.path = path;
  s.count = count;
  s.name = name;
  s.topology = topology;
  s.changechains = false;
  s.connect = true;
  s.rotate = true;
  s.fixed = false;
  s.center = true;
  return s;
}

// Hamilton product of quaternions stored as x, y, z, w, with the scalar at index 3. As a rotation,
// a*b applies b first and then a.
std::array<float, 4> hamilton(const std::array<float, 4>& a, const std::array<float, 4>& b) {
  return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1], a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
          a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3], a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

// Converts an x, y, z, w quaternion into the Euler angles the packer takes.
Vec3 euler_of(const std::array<float, 4>& q) {
  return zodi_core::geom::Quaternion{q[0], q[1], q[2], q[3]}.to_packmol_euler();
}

// The packer's precision and tolerance for a request (it sets neither).
constexpr float kPrecision = 0.01f;
// kTolerance is used only by the periodic misfit check. kPrecision goes to both misfit checks.
constexpr float kTolerance = 2.0f;

// The region of a copy's one inside-box constraint.
Region box_region(const std::vector<zodi_core::constraints::ConstraintSpec>& constraints) {
  // Precondition: the list is non-empty and its first shape holds the Box alternative, or std::get
  // throws.
  const auto& b = std::get<zodi_core::constraints::ShapeSpec::Box>(constraints.front().shape.variant());
  return {b.min, b.max};
}

std::string policy_of(const vorn_json::Value& hint) {
  const vorn_json::Value* p = hint.find("region_policy");
  // Gives an empty string when the hint has no string field "region_policy".
  return p && p->is_string() ? p->as_string() : std::string();
}

// The index of a unit axis (x, y or z, either sign).
std::size_t axis_index(const Vec3& axis) {
  // Tests z first, then y, otherwise falls back to x. (0, 0, -1) gives 2.
  return std::fabs(axis[2]) > 0.5f ? 2 : std::fabs(axis[1]) > 0.5f ? 1 : 0;
}

}  // namespace

// Takes the box's mass at the density, subtracts solute and ion mass, and divides the rest by one
// water's mass. A 40 A cube at 1.0 g/cm^3 weighs 64000 * 1e-24 / 1.66e-24, about 38542 u. With
// 10000 u of solute that leaves about 1584 waters. An ion species missing from the registry fails
// the whole estimate.
PResult<std::uint64_t> estimate_solvent_count_for_density(const Vec3& box, const IonRegistry& ions,
                                                          const std::map<std::string, std::uint64_t>& ion_counts,
                                                          float density, double solute_mass_amu) {
  double ion_mass = 0.0;
  for (const auto& [species, n] : ion_counts) {
    const auto info = ion_species_info_with(ions, species);
    if (!info) return Err(invalid("unsupported ion species '" + species + "'"));
    ion_mass += static_cast<double>(n) * info->mass_amu;
  }
  const double box_mass = static_cast<double>(box[2]) *
                          (static_cast<double>(box[1]) * (static_cast<double>(box[0]) * static_cast<double>(density))) *
                          1e-24 / kGramsPerAmu;
  double water_mass = box_mass - solute_mass_amu - ion_mass;
  // The negated test also sends a NaN remainder to zero water.
  if (!(water_mass >= 0.0)) water_mass = 0.0;
  return count_from_double(water_mass / kWaterMassAmu);
}

// Converts amu to grams, divides by the solute density to get cm^3, and multiplies by 1e24 to get
// A^3. 10000 u takes about 12300 A^3.
double solute_volume(double mass_amu) { return mass_amu * kGramsPerAmu * 1e24 / kSoluteDensity; }

namespace {

namespace num = vorn_support::num;

// The request field that sets the box's size: the one a refusal names.
std::string box_field(const BuildRequest& request) {
  const EnvironmentRequest& env = request.environment;
  // Follows the box-sizing branches of build_pack_config. A density-sized box is named unless
  // explicit solvent comes with a fixed size, because then the size sets the box and the density
  // only sets the water.
  if (env.morphology.mode == "single_chain_solution")
    return env.box.mode == "padding" ? "environment.box.padding_angstrom" : "environment.box.size_angstrom";
  const bool density_sized = env.morphology.target_density_g_cm3 &&
                             !(env.solvent.mode == "explicit" && env.box.size_angstrom);
  return density_sized ? "environment.morphology.target_density_g_cm3" : "environment.box.size_angstrom";
}

// A fixed solute is centred on its mean position at the middle of the box,
// as the packer places it; every atom must then lie inside the box.
std::optional<std::string> solute_misfit(const std::vector<Vec3>& positions, const Vec3& box) {
  // The solute is centred on its mean rather than its bounds' midpoint, so an uneven solute can
  // fail even when its extent is no longer than the box. Say it spans -12 to 8 A about its mean
  // and the box is 20 A: half is 10, and 10 - 12 < 0 fails. Only the first failing axis is
  // reported.
  if (positions.empty()) return std::nullopt;
  Vec3 mean{0.0f, 0.0f, 0.0f};
  for (const Vec3& p : positions)
    for (int k = 0; k < 3; ++k) mean[k] += p[k];
  for (int k = 0; k < 3; ++k) mean[k] /= static_cast<float>(positions.size());
  // Safe to dereference, since the positions were checked as non-empty above.
  const auto b = bounds_of(positions);
  for (int k = 0; k < 3; ++k) {
    const float lo = b->min[k] - mean[k], hi = b->max[k] - mean[k], half = box[k] / 2.0f;
    if (half + lo >= 0.0f && half + hi <= box[k]) continue;
    const std::string axis(1, static_cast<char>('x' + k));
    return "the solute does not fit the box: it spans " + num::fixed(b->max[k] - b->min[k], 3) + " A along " + axis +
           " (" + num::fixed(lo, 3) + " to " + num::fixed(hi, 3, true) +
           " A about its centre, which is placed at the middle of the box) and the box is " + num::display(box[k]) +
           " A long on " + axis;
  }
  return std::nullopt;
}

// Atoms of one water molecule of a model, as its template holds them.
double water_sites(const std::optional<std::string>& model) {
  if (model == "tip4pew") return 4.0;
  if (model == "tip5p") return 5.0;
  return 3.0;
}

}  // namespace

// Checks a finished plan in this order: the single-chain solute's fit, the 2 g/cm^3 mass ceiling,
// the atom ceiling, then any held-copy misfit. The first failure is returned, naming the request
// field that set the box.
std::optional<ErrorDetail> plan_refusal(const BuildRequest& request, const ChemistryCatalog& catalog,
                                        const PackPlan& plan) {
  const EnvironmentRequest& env = request.environment;
  const Vec3& box = plan.final_box;
  auto refuse = [&](std::string message) {
    return error_detail("E_CONFIG_VALIDATION", box_field(request), std::move(message));
  };
  if (env.morphology.mode == "single_chain_solution")
    if (auto misfit = solute_misfit(plan.solute.positions, box)) return refuse(std::move(*misfit));

  double mass = plan.solute.mass_amu + static_cast<double>(plan.water_count) * kWaterMassAmu;
  double ions = 0.0;
  for (const auto& [species, n] : plan.ion_counts) {
    ions += static_cast<double>(n);
    // An ion species missing from the catalog still counts as an atom but adds no mass.
    if (const auto info = ion_species_info_with(catalog.ions, species)) mass += static_cast<double>(n) * info->mass_amu;
  }
  const double volume = static_cast<double>(box[0]) * static_cast<double>(box[1]) * static_cast<double>(box[2]);
  // The least volume at the packing ceiling, in A^3. 1e6 u needs about 830270 A^3, so a cube under
  // about 94 A is refused.
  const double needed = mass * kGramsPerAmu * 1e24 / kMaxPackedDensity;
  if (needed > volume)
    return refuse("the box (" + num::display(static_cast<float>(volume)) +
                  " A^3) cannot hold the requested molecules: their " + num::display(static_cast<float>(mass)) +
                  " u need at least " + num::display(static_cast<float>(needed)) + " A^3 at " +
                  num::display(static_cast<float>(kMaxPackedDensity)) + " g/cm^3");

  const double waters = static_cast<double>(plan.water_count);
  // Each ion counts as one atom. Each water counts as its model's site count.
  const double atoms = static_cast<double>(plan.solute.atom_count) + waters * water_sites(env.solvent.model) + ions;
  if (atoms > kMaxPackedAtoms)
    return refuse("the box of " + num::display(box[0]) + " x " + num::display(box[1]) + " x " + num::display(box[2]) +
                  " A takes " + num::integer(plan.water_count) + " water molecules, " +
                  num::integer(static_cast<std::uint64_t>(atoms)) + " atoms in all, more than the " +
                  num::display(kMaxPackedAtoms) + " atoms a run packs; make the box or its padding smaller");
  if (plan.held_misfit) return refuse(*plan.held_misfit);
  return std::nullopt;
}

std::uint64_t component_count(const PackPlan& plan) {
  // Counts each inventory item, one more for water if there is any, and one for each ion species
  // with a non-zero count. This is not the number of structure entries, since aligned bulk gives
  // each copy its own entry.
  std::uint64_t n = plan.component_inventory.size() + (plan.water_count != 0 ? 1 : 0);
  for (const auto& [species, count] : plan.ion_counts) n += count != 0 ? 1 : 0;
  return n;
}

PResult<PackPlan> build_pack_config(const BuildRequest& request, const ChemistryCatalog& catalog) {
  // 1. components
  std::vector<ResolvedComponent> components = VORN_TRY(resolve_components(request));
  // Resolves the components first, then builds the plan from them with the overload below.
  return build_pack_config(request, catalog, std::move(components));
}

PResult<PackPlan> build_pack_config(const BuildRequest& request, const ChemistryCatalog& catalog,
                                    std::vector<ResolvedComponent> components) {
  const EnvironmentRequest& env = request.environment;
  const std::string& morphology = env.morphology.mode;
  const bool is_cubic = env.box.shape == "cubic";
  PackPlan plan;

  // 2. backbone orientation
  std::optional<Vec3> axis;
  // Only this morphology parses an axis, defaulting to "z". Every later *axis is reached only in
  // this mode. Each component's principal axis is rotated onto the alignment axis.
  if (morphology == "backbone_aligned_bulk") {
    auto parsed = parse_alignment_axis(env.morphology.alignment_axis.value_or("z"));
    if (!parsed.ok()) return Err(invalid(parsed.error().message));
    axis = *parsed;
    for (ResolvedComponent& c : components)
      c.aligned_euler = euler_of(quaternion_from_unit_vectors(component_principal_axis(c), *axis));
  }

  // 3. the aggregate solute
  SoluteContext& agg = plan.solute;
  // Reset before summing. A total of zero chains is raised to 1 just below.
  agg.chain_count = 0;
  for (const ResolvedComponent& c : components) {
    agg.atom_count += c.count * c.solute.atom_count;
    agg.chain_count += c.count * c.solute.chain_count;
    for (const auto& [name, n] : c.solute.residue_counts) agg.residue_counts[name] += c.count * n;
    agg.mass_amu += static_cast<double>(c.count) * c.solute.mass_amu;
  }
  if (agg.chain_count == 0) agg.chain_count = 1;
  // Atom positions are kept only for a single component with one copy. Otherwise the solute is a
  // single point at the origin, so a density-sized box from these bounds gets an aspect of 1 on
  // every axis.
  if (components.size() == 1 && components.front().count == 1) agg.positions = components.front().solute.positions;
  if (agg.positions.empty()) agg.positions = {Vec3{0, 0, 0}};
  // Copies may each get an entry of their own below: none for more atoms
  // than a run packs.
  double component_atoms = 0.0;
  for (const ResolvedComponent& c : components)
    component_atoms += static_cast<double>(c.count) * static_cast<double>(c.solute.atom_count);
  // Refused here, before aligned bulk creates an entry for each copy.
  if (component_atoms > kMaxPackedAtoms)
    return Err(invalid("the components hold " + vorn_support::num::display(component_atoms) + " atoms, more than the " +
                       vorn_support::num::display(kMaxPackedAtoms) + " atoms a run packs"));

  // 4, 5. the box
  std::optional<Vec3> size;
  if (env.box.size_angstrom) size = VORN_TRY(value_to_triplet(*env.box.size_angstrom));
  Vec3 box{};
  vorn_json::Value box_resolution = vorn_json::Value::object();
  const std::optional<float>& rho = env.morphology.target_density_g_cm3;
  // Uses the first component's atoms only. Each extent is at least 0.001 A, so a flat solute still
  // gives a box with volume.
  if (morphology == "single_chain_solution") {
    if (components.empty()) return Err(invalid("no components resolved"));
    const auto b = bounds_of(components.front().solute.positions);
    if (!b) return Err(invalid("solute has no atoms"));
    Vec3 extent;
    for (int k = 0; k < 3; ++k) extent[k] = fmaxn(b->max[k] - b->min[k], 0.001f);
    if (env.box.mode == "fixed_size") {
      if (!size) return Err(invalid("fixed_size mode requires size_angstrom"));
      box = *size;
    } else if (env.box.mode == "padding") {
      const float pad = env.box.padding_angstrom.value_or(0.0f);
      // Padding is added on both sides: an extent of 30 A with 10 A padding gives 50 A. Missing
      // padding counts as 0.
      for (int k = 0; k < 3; ++k) box[k] = extent[k] + 2.0f * pad;
    } else {
      return Err(invalid("unsupported box mode '" + env.box.mode + "'"));
    }
    if (is_cubic) box = cubic(box);
    box_resolution["solute_bounds_min"] = triple(b->min);
    box_resolution["solute_bounds_max"] = triple(b->max);
    box_resolution["solute_extent_angstrom"] = triple(extent);
    box_resolution["box_policy"] = env.box.mode;
    box_resolution["box_shape"] = env.box.shape;
    box_resolution["resolved_box_size_angstrom"] = triple(box);
  } else if (env.solvent.mode == "explicit" && size && rho) {
    box = is_cubic ? cubic(*size) : *size;
    box_resolution["box_policy"] = env.box.mode;
    box_resolution["box_shape"] = env.box.shape;
    box_resolution["resolved_box_size_angstrom"] = triple(box);
    box_resolution["target_density_g_cm3"] = *rho;
    box_resolution["density_basis"] = "fixed_box_with_explicit_solvent_fill";
  } else if (rho) {
    if (!(*rho > 0.0f)) return Err(invalid("target_density_g_cm3 must be > 0"));
    Vec3 aspect{1, 1, 1};
    if (!is_cubic) {
      if (size) {
        for (int k = 0; k < 3; ++k) aspect[k] = fmaxn((*size)[k], 0.001f);
      } else {
        const auto b = bounds_of(agg.positions);
        for (int k = 0; k < 3; ++k) aspect[k] = fmaxn(b->max[k] - b->min[k], 1.0f);
      }
    }
    // amu * 1.6605 / rho gives A^3, since the 1e-24 g per amu and 1e24 A^3 per cm^3 cancel. 50000
    // u at 1.0 gives about 83027 A^3, a cube of about 43.6 A.
    const double volume = agg.mass_amu * 1.6605390666 / static_cast<double>(*rho);
    double p = static_cast<double>(aspect[1]) * static_cast<double>(aspect[0]) * static_cast<double>(aspect[2]);
    // The negated test also catches NaN. The floor keeps the division below finite.
    if (!(p >= 1e-12)) p = 1e-12;
    const double s = std::cbrt(volume / p);
    // Scaling the aspect by s keeps the volume at the target. An aspect of (10, 10, 20) with 83027
    // A^3 gives about 34.6 x 34.6 x 69.3 A.
    for (int k = 0; k < 3; ++k) box[k] = static_cast<float>(s * static_cast<double>(aspect[k]));
    box_resolution["box_policy"] = "target_density_g_cm3";
    box_resolution["box_shape"] = env.box.shape;
    box_resolution["resolved_box_size_angstrom"] = triple(box);
    box_resolution["target_density_g_cm3"] = *rho;
    box_resolution["density_basis"] = "components_only";
  } else if (size) {
    box = is_cubic ? cubic(*size) : *size;
    box_resolution["box_policy"] = env.box.mode;
    box_resolution["box_shape"] = env.box.shape;
    box_resolution["resolved_box_size_angstrom"] = triple(box);
  } else {
    // Reached when the box has neither a size nor a density.
    return Err(invalid("fixed_size mode requires size_angstrom"));
  }
  plan.final_box = box;

  // 6. structure entries of the components
  GraphCohortCounts cohort;
  // Only components with a topology graph record are counted. Each adds its copy count to exactly
  // one of four buckets, chosen by whether it has branch points, cycles, both or neither.
  for (const ResolvedComponent& c : components) {
    if (!c.topology_graph_record) continue;
    ++cohort.typed_component_count;
    cohort.typed_instance_count += c.count;
    const bool branched = !c.topology_graph_record->branch_points.empty();
    const bool cyclic = !c.topology_graph_record->cycle_basis.empty();
    (branched && cyclic ? cohort.branched_cyclic_instances
     : branched         ? cohort.branched_instances
     : cyclic           ? cohort.cyclic_instances
                        : cohort.linear_instances) += c.count;
  }
  std::vector<config::StructureSpec> entries;
  vorn_json::Value hints = vorn_json::Value::array();
  for (std::size_t i = 0; i < components.size(); ++i) {
    const ResolvedComponent& c = components[i];
    const config::StructureSpec base = base_entry(c.path, c.count, c.name, c.topology);
    // Every component becomes one fixed, unrotated copy at the centre of the box, whatever its
    // count. Only the first is renamed "solute".
    if (morphology == "single_chain_solution") {
      config::StructureSpec s = base;
      s.count = 1;
      s.rotate = false;
      s.fixed = true;
      s.positions = std::vector<config::Point>{{box[0] / 2.0f, box[1] / 2.0f, box[2] / 2.0f}};
      if (i == 0) s.name = "solute";
      entries.push_back(std::move(s));
    } else if (morphology == "backbone_aligned_bulk") {
      const std::array<float, 4> q_align = quaternion_from_unit_vectors(component_principal_axis(c), *axis);
      const float alen = std::sqrt((*axis)[0] * (*axis)[0] + (*axis)[1] * (*axis)[1] + (*axis)[2] * (*axis)[2]);
      // A degenerate axis falls back to z.
      const Vec3 u = alen > 1e-6f ? Vec3{(*axis)[0] / alen, (*axis)[1] / alen, (*axis)[2] / alen} : Vec3{0, 0, 1};
      HeldShape shape;
      for (std::uint64_t k = 0; k < c.count; ++k) {
        config::StructureSpec s = base;
        s.count = 1;
        s.name = c.name + "_" + std::to_string(k + 1);
        // Copies are spun evenly about the axis: with 4 copies, theta is 0, 90, 180 and 270
        // degrees.
        const float theta = (static_cast<float>(k) / static_cast<float>(std::max<std::uint64_t>(c.count, 1))) * 6.2831855f;
        const float sh = std::sin(theta / 2.0f), ch = std::cos(theta / 2.0f);
        // Half-angle quaternion about u, applied after the alignment rotation.
        std::array<float, 4> q = hamilton({u[0] * sh, u[1] * sh, u[2] * sh, ch}, q_align);
        const float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        // Renormalised so that float drift does not distort the Euler angles.
        for (float& v : q) v /= n;
        const Vec3 e = euler_of(q);
        // Equal lower and upper bounds pin each copy to exactly this orientation.
        s.rot_bounds = config::RotBounds{{{e[0], e[0]}, {e[1], e[1]}, {e[2], e[2]}}};
        if (auto helper = graph_packing_helper(c, cohort, morphology, box, axis, k, c.count)) {
          // Only the first misfit of the whole plan is kept. The same HeldShape is passed for
          // every copy of this component.
          if (!plan.held_misfit)
            plan.held_misfit = held_copy_misfit(c, shape, box_region(helper->first), policy_of(helper->second), k,
                                                c.count, axis_index(*axis), e, kPrecision);
          s.constraints = std::move(helper->first);
          hints.push_back(std::move(helper->second));
        }
        entries.push_back(std::move(s));
      }
    } else if (morphology == "amorphous_bulk") {
      // The copies share the periodic box: one entry of them all, which the
      // packer places together from the start. The box is their only bound:
      // no copy is held inside it, as a melt's chains cross its faces; the
      // hints keep the policy of the graph and say the region is the box.
      for (std::uint64_t k = 0; k < c.count; ++k) {
        auto helper = graph_packing_helper(c, cohort, morphology, box, std::nullopt, k, c.count);
        // Stops gathering hints at the first copy the helper declines.
        if (!helper) break;
        hints.push_back(std::move(helper->second));
      }
      if (!plan.held_misfit) {
        HeldShape shape;
        plan.held_misfit = periodic_copy_misfit(c, shape, box, kTolerance, kPrecision);
      }
      // One entry carries the full count.
      entries.push_back(base);
    } else {
      return Err(invalid("unsupported morphology mode '" + morphology + "'"));
    }
  }

  // 7. occupied volume: the solutes' own volume, not their bounding boxes
  double occupied = 0.0;
  for (const ResolvedComponent& c : components) {
    // The occupied volume uses mass, not extent. It is used only for explicit water in a box with
    // no target density.
    if (c.solute.positions.empty()) return Err(invalid("solute has no atoms"));
    occupied += static_cast<double>(c.count) * solute_volume(c.solute.mass_amu);
  }

  // 8. charge records and net charge
  std::set<std::string> kinds;
  for (const ResolvedComponent& c : components) {
    ComponentChargeResolution r;
    r.name = c.name;
    r.count = c.count;
    r.source_kind = c.source_kind;
    r.charge_manifest = c.charge_manifest;
    r.topology = c.topology;
    r.per_instance_net_charge_e = c.per_instance_net_charge_e;
    // A total is recorded only when a per-copy charge is known.
    if (c.per_instance_net_charge_e) r.total_component_charge_e = static_cast<float>(c.count) * *c.per_instance_net_charge_e;
    r.charge_source = c.charge_source;
    r.charge_source_kinds = c.charge_source_kinds;
    plan.component_resolution.push_back(std::move(r));
    if (c.charge_manifest) plan.manifest_paths.push_back(*c.charge_manifest);
    // The set removes duplicates, so source_kinds ends up sorted and unique.
    kinds.insert(c.charge_source_kinds.begin(), c.charge_source_kinds.end());
  }
  plan.source_kinds.assign(kinds.begin(), kinds.end());
  // The first component's manifest path, in request order, stands as the plan's manifest.
  if (!plan.manifest_paths.empty()) plan.charge_manifest_path = plan.manifest_paths.front();
  const IonRequest& ions = env.ions;
  const bool neutralize = neutralize_enabled(ions.neutralize);
  std::optional<float> net;
  if (!neutralize) {
    plan.neutralization_policy = "not_requested";
  } else {
    float q = 0.0f;
    for (const ResolvedComponent& c : components) {
      // Neutralising needs a charge for every component. One missing charge fails the build.
      if (!c.per_instance_net_charge_e) return Err(invalid("neutralize requires charge data for component '" + c.name + "'"));
      q += static_cast<float>(c.count) * *c.per_instance_net_charge_e;
    }
    net = q;
    // A lone single copy reports its own charge source. Otherwise the policy is "component_sum".
    plan.neutralization_policy = components.size() == 1 && components.front().count == 1
                                     ? components.front().charge_source.value_or("component_sum")
                                     : std::string("component_sum");
  }
  plan.net_charge_before_neutralization = net;

  // 9. salt
  const std::optional<NormalizedSaltSpec> salt = VORN_TRY(normalized_salt_with(ions, catalog));
  if (salt) {
    if (salt->molar)
      plan.salt_pair_count = count_from_double(static_cast<double>(*salt->molar) *
                                               (static_cast<double>(box[2]) *
                                                (static_cast<double>(box[1]) * static_cast<double>(box[0])) *
                                                kLitresPerCubicAngstrom) *
                                               kAvogadro);
    // Each species gets its stoichiometric number times the pair count. This assignment runs
    // before the counter-ions, which add to it.
    for (const auto& [species, n] : salt->species) plan.ion_counts[species] = n * plan.salt_pair_count;
  }

  // 10. counter-ions
  if (net && (*net < 0.0f || *net > 0.0f)) {
    const std::string species = VORN_TRY(counterion_for_charge_with(ions, catalog, *net < 0.0f));
    const auto info = ion_species_info_with(catalog.ions, species);
    // A species missing from the catalog is treated as charge 1.
    const std::int32_t z = info ? info->charge_e : 1;
    const std::uint64_t count = VORN_TRY(neutralizer_count(z, *net));
    plan.ion_counts[species] += count;
  }

  // 11. water
  const SolventRequest& solvent = env.solvent;
  if (solvent.mode == "explicit") {
    if (!solvent.model) return Err(invalid("explicit solvent mode requires solvent.model"));
    if (rho) {
      // Needs the final ion counts, since their mass is taken from the box.
      plan.water_count = VORN_TRY(estimate_solvent_count_for_density(box, catalog.ions, plan.ion_counts, *rho, agg.mass_amu));
    } else {
      double free_volume =
          static_cast<double>(box[2]) * (static_cast<double>(box[1]) * static_cast<double>(box[0])) - occupied;
      if (!(free_volume >= 0.0)) free_volume = 0.0;
      plan.water_count = count_from_double(free_volume * kWaterPerCubicAngstrom * kWaterFill);
    }
    // A water entry is added only when the count is non-zero.
    if (plan.water_count > 0)
      entries.push_back(base_entry(water_template_path(*solvent.model), plan.water_count, "solvent", std::nullopt));
  }

  // 12. ions
  for (const auto& [species, n] : plan.ion_counts)
    if (n > 0) entries.push_back(base_entry(ion_template_path_with(catalog.ions, species), n, species, std::nullopt));

  // 13. the packer configuration
  config::PackConfig& cfg = plan.config;
  // The fixed seed makes the same request pack the same way on every run.
  cfg.seed = 1234567;
  cfg.box.size = box;
  // A cubic request is still written as orthorhombic, with equal sides.
  cfg.box.shape = "orthorhombic";
  cfg.structures = std::move(entries);
  // Written in the length unit its format defines (nanometres for GRO).
  const std::string format = resolved_output_format(request.outputs);
  cfg.output = vorn_structure::model::OutputSpec{request.outputs.coordinates, format,
                                                 vorn_structure::io::output_length_scale(format)};
  cfg.add_box_sides = true;
  cfg.non_standard_conect = true;
  cfg.pbc = true;
  cfg.avoid_overlap = true;

  // 14, 15. summaries
  if (components.empty()) return Err(invalid("no components resolved"));
  // The packed file holds the components in request order, so a component's
  // chains follow every chain of the components before it.
  std::uint64_t chains_before = 0;
  for (const ResolvedComponent& c : components) {
    ComponentInventoryItem item = component_inventory_item(c);
    if (item.polymer_md_handoff)
      for (ChainInstanceMapping& m : item.polymer_md_handoff->chain_instance_mapping)
        for (std::uint64_t& k : m.packed_chain_indices) k += chains_before;
    plan.component_inventory.push_back(std::move(item));
    // Offsets later components' packed chain indices. Three copies of two chains shift the next
    // component's indices by 6. A component counts at least one chain per copy.
    chains_before += static_cast<std::uint64_t>(c.count) * std::max<std::uint64_t>(c.solute.chain_count, 1);
  }
  plan.warnings = collect_warnings(request, components);
  // Solute artifacts and polymer controls come from the first component only.
  const ResolvedComponent& first = components.front();
  plan.solute_source = first.source_artifact;
  plan.built_solute_artifact = first.built_solute_artifact;
  plan.polymer_build_handoff = first.polymer_build_handoff;
  plan.polymer_artifact = first.polymer_artifact;
  plan.polymer_controls = first.polymer_controls;

  vorn_json::Value cohort_value = vorn_json::Value::object();
  // Counts how many of the four architecture buckets are non-empty.
  const std::uint64_t distinct = (cohort.linear_instances ? 1 : 0) + (cohort.branched_instances ? 1 : 0) +
                                 (cohort.cyclic_instances ? 1 : 0) + (cohort.branched_cyclic_instances ? 1 : 0);
  cohort_value["typed_component_count"] = cohort.typed_component_count;
  cohort_value["typed_instance_count"] = cohort.typed_instance_count;
  cohort_value["distinct_architecture_count"] = distinct;
  cohort_value["linear_instances"] = cohort.linear_instances;
  cohort_value["branched_instances"] = cohort.branched_instances;
  cohort_value["cyclic_instances"] = cohort.cyclic_instances;
  cohort_value["branched_cyclic_instances"] = cohort.branched_cyclic_instances;
  std::uint64_t instances = 0;
  for (const ResolvedComponent& c : components) instances += c.count;
  vorn_json::Value morph = vorn_json::Value::object();
  morph["mode"] = morphology;
  morph["alignment_axis"] = axis ? triple(*axis) : vorn_json::Value();
  morph["component_instances"] = instances;
  // True when at least one hint was collected, in either bulk mode.
  morph["typed_graph_helper_applied"] = !hints.as_array().empty();
  morph["graph_architecture_cohort"] = std::move(cohort_value);
  morph["component_packing_hints"] = std::move(hints);
  morph["orientation_policy"] = morphology == "single_chain_solution"   ? "single_component_centered"
                                : morphology == "backbone_aligned_bulk" ? "principal_axis_aligned.azimuth_staggered"
                                                                        : "random_orientation";

  vorn_json::Value ion_policy = vorn_json::Value::object();
  ion_policy["neutralize"] = neutralize;
  ion_policy["neutralize_with"] = opt_text(neutralize_with(ions.neutralize));
  // The legacy pair is recorded only when a cation or an anion was requested.
  if (ions.cation || ions.anion) {
    vorn_json::Value pair = vorn_json::Value::object();
    pair["cation"] = legacy_cation(ions);
    pair["anion"] = legacy_anion(ions);
    ion_policy["legacy_pair"] = std::move(pair);
  } else {
    ion_policy["legacy_pair"] = vorn_json::Value();
  }
  vorn_json::Value stoichiometry = vorn_json::Value::object();
  if (salt) {
    vorn_json::Value s = vorn_json::Value::object();
    s["name"] = opt_text(salt->name);
    s["formula"] = opt_text(salt->formula);
    vorn_json::Value sp = vorn_json::Value::object();
    for (const auto& [k, v] : salt->species) sp[k] = v;
    s["species"] = sp;
    s["molar"] = salt->molar ? vorn_json::Value(*salt->molar) : vorn_json::Value();
    ion_policy["salt"] = std::move(s);
    // The stoichiometry repeats the salt's per-species counts. It stays an empty object with no
    // salt.
    stoichiometry = sp;
  } else {
    ion_policy["salt"] = vorn_json::Value();
  }
  ion_policy["salt_stoichiometry"] = std::move(stoichiometry);
  ion_policy["salt_pair_count"] = plan.salt_pair_count;
  ion_policy["net_charge_before_neutralization"] = net ? vorn_json::Value(*net) : vorn_json::Value();
  ion_policy["neutralization_policy"] = plan.neutralization_policy;

  vorn_json::Value kinds_value = vorn_json::Value::array();
  for (const auto& k : plan.source_kinds) kinds_value.push_back(k);

  vorn_json::Value details = vorn_json::Value::object();
  details["box_resolution"] = std::move(box_resolution);
  details["morphology_policy"] = std::move(morph);
  details["solvent_policy"] = vorn_json::to_value(env.solvent);
  details["ion_policy"] = std::move(ion_policy);
  details["output_format"] = resolved_output_format(request.outputs);
  details["write_conect"] = request.outputs.write_conect;
  details["preserve_topology_graph"] = request.outputs.preserve_topology_graph;
  // Indexing a missing key in this way creates the "charge_sources" object.
  details["charge_sources"]["source_kinds"] = std::move(kinds_value);
  put_path_details(details, plan, resolved_md_package_path(request.outputs));
  details["polymer_controls"] = plan.polymer_controls ? vorn_json::to_value(*plan.polymer_controls) : vorn_json::Value();
  plan.engine_details = std::move(details);
  return plan;
}

}  // namespace vorn_pack::agent
