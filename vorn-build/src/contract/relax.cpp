#include "vorn-build/src/contract/relax.hpp"

#include <algorithm>
#include <vector>

#include "vorn-build/src/contract/graph_spring_relax.hpp"
#include "vorn-build/src/contract/targeted_steric_relax.hpp"

namespace vorn_build::contract {

RelaxSpec fallback_relax_spec(const RelaxSpec& spec) {
  RelaxSpec f;
  f.mode = "targeted_steric";
  f.steps = spec.steps ? std::clamp<std::size_t>(*spec.steps, 24, 128) : 64;
  f.step_scale = std::clamp(spec.step_scale.value_or(0.25f), 0.2f, 0.5f);
  f.clash_scale = spec.clash_scale.value_or(0.9f);
  return f;
}

RelaxReport relax_built_output(PackOutput& structure, const CompiledBuildPlan& plan, const RelaxSpec& spec,
                               const std::optional<std::string>& raw_coordinates, float layout_spacing) {
  if (spec.mode == "targeted_steric" || spec.mode == "targeted_stearic")
    return relax_targeted_steric_output(structure, spec, raw_coordinates);
  const std::vector<Vec3f> before = positions_of(structure.atoms);
  const RelaxReport first = relax_graph_spring_output(structure, plan, spec, raw_coordinates, layout_spacing);
  if (first.final_overlap_pairs == 0) return first;
  const RelaxReport fallback = relax_targeted_steric_output(structure, fallback_relax_spec(spec), first.raw_coordinates);

  const Displacement moved = displacement_between(before, positions_of(structure.atoms));
  return combine_with_fallback(first, fallback, moved.rms, moved.largest);
}

}  // namespace vorn_build::contract
