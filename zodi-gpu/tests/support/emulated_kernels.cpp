// The kernel program compiled as host C++ for the emulator (tests only).
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "zodi-gpu/tests/support/emu_shim.hpp"
#include "zodi-gpu/tests/support/emulator_backend.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"

namespace zodi_gpu_emu {

thread_local EmuDim3 threadIdx;
thread_local EmuDim3 blockIdx;
EmuDim3 blockDim;
EmuDim3 gridDim;
thread_local std::barrier<>* emu_block_barrier = nullptr;

// Dynamic shared memory of the block being run (blocks run one at a time).
extern "C" {
alignas(16) float zk_shm[48 * 1024 / sizeof(float)];
}

// The joined program text (generated from zodi-gpu/src/cuda/program/*.cu).
#include "kernel_program.inc"

}  // namespace zodi_gpu_emu

#pragma GCC diagnostic pop

namespace zodi_gpu::testing {

namespace {

template <class T>
T emu_arg(void* p) {
  if constexpr (std::is_pointer_v<T>) {
    std::uint64_t address;
    std::memcpy(&address, p, sizeof address);
    return reinterpret_cast<T>(static_cast<std::uintptr_t>(address));
  } else {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
}

template <class T>
constexpr char emu_code() {
  if constexpr (std::is_pointer_v<T>) return 'p';
  else if constexpr (std::is_same_v<T, int>) return 'i';
  else if constexpr (std::is_same_v<T, float>) return 'f';
  else if constexpr (std::is_same_v<T, zodi_gpu_emu::Float4>) return 'v';
  else return '?';
}

template <class... A, std::size_t... I>
void emu_call(void (*f)(A...), void** params, std::index_sequence<I...>) {
  f(emu_arg<A>(params[I])...);
}

template <auto F, class... A>
EmuKernel make_entry(const char* name, void (*)(A...)) {
  return EmuKernel{name, [](void** params) { emu_call(F, params, std::index_sequence_for<A...>{}); },
                   std::string{emu_code<A>()...}};
}

#define entry(name, fn) make_entry<fn>(name, fn)

}  // namespace

const std::vector<EmuKernel>& emulated_kernels() {
  using namespace zodi_gpu_emu;
  static const std::vector<EmuKernel> table = {
      entry("rg_accum", &rg_accum),
      entry("rg_sumsq", &rg_sumsq),
      entry("rg_finalize", &rg_finalize),
      entry("msd_accum", &msd_accum),
      entry("msd_finalize", &msd_finalize),
      entry("rmsd_centroid", &rmsd_centroid),
      entry("rmsd_cov", &rmsd_cov),
      entry("rmsd_raw_accum", &rmsd_raw_accum),
      entry("rmsd_finalize", &rmsd_finalize),
      entry("distance_to_point", &distance_to_point),
      entry("distance_to_reference", &distance_to_reference),
      entry("pairwise_distance", &pairwise_distance),
      entry("distance_from_com_min", &distance_from_com_min),
      entry("mindist_pairs", &mindist_pairs),
      entry("closest_atom_point", &closest_atom_point),
      entry("search_neighbors_count", &search_neighbors_count),
      entry("min_dist_a", &min_dist_a),
      entry("min_dist_b", &min_dist_b),
      entry("min_dist_a_triclinic", &min_dist_a_triclinic),
      entry("min_dist_b_triclinic", &min_dist_b_triclinic),
      entry("min_dist_points", &min_dist_points),
      entry("max_dist_points", &max_dist_points),
      entry("multipucker_histogram", &multipucker_histogram),
      entry("multipucker_distances", &multipucker_distances),
      entry("multipucker_histogram_from_distances", &multipucker_histogram_from_distances),
      entry("multipucker_normalize_rows", &multipucker_normalize_rows),
      entry("hausdorff_reduce", &hausdorff_reduce),
      entry("atom_map_pairs", &atom_map_pairs),
      entry("closest_min_dist", &closest_min_dist),
      entry("closest_topk", &closest_topk),
      entry("rotate_dihedral_apply", &rotate_dihedral_apply),
      entry("image_coords", &image_coords),
      entry("chirality_volume", &chirality_volume),
      entry("torsion_diffusion_counts", &torsion_diffusion_counts),
      entry("bbox_minmax", &bbox_minmax),
      entry("bbox_area", &bbox_area),
      entry("sasa_approx", &sasa_approx),
      entry("volume_orthorhombic", &volume_orthorhombic),
      entry("volume_cell", &volume_cell),
      entry("randomize_ions_apply", &randomize_ions_apply),
      entry("shift_coords", &shift_coords),
      entry("translate_coords", &translate_coords),
      entry("scale_coords", &scale_coords),
      entry("transform_coords", &transform_coords),
      entry("native_contacts_count", &native_contacts_count),
      entry("gather_selection", &gather_selection),
      entry("replicate_cell", &replicate_cell),
      entry("rmsf_accum", &rmsf_accum),
      entry("mean_structure_accum", &mean_structure_accum),
      entry("align_centroid", &align_centroid),
      entry("align_cov", &align_cov),
      entry("inertia_tensor", &inertia_tensor),
      entry("rmsd_per_res_accum", &rmsd_per_res_accum),
      entry("rdf_hist", &rdf_hist),
      entry("polymer_end_to_end", &polymer_end_to_end),
      entry("polymer_contour_length", &polymer_contour_length),
      entry("polymer_chain_rg", &polymer_chain_rg),
      entry("polymer_bond_hist", &polymer_bond_hist),
      entry("polymer_angle_hist", &polymer_angle_hist),
      entry("group_com_accum", &group_com_accum),
      entry("group_com_finalize", &group_com_finalize),
      entry("group_dipole_accum", &group_dipole_accum),
      entry("group_dipole_finalize", &group_dipole_finalize),
      entry("group_ke_accum", &group_ke_accum),
      entry("orientation_plane", &orientation_plane),
      entry("orientation_vector", &orientation_vector),
      entry("orientation_vector_pbc", &orientation_vector_pbc),
      entry("angle_from_com", &angle_from_com),
      entry("dihedral_from_com", &dihedral_from_com),
      entry("distance_from_com", &distance_from_com),
      entry("water_count", &water_count),
      entry("gist_direct_energy", &gist_direct_energy),
      entry("gist_counts_orient", &gist_counts_orient),
      entry("gist_accumulate_hist", &gist_accumulate_hist),
      entry("hbond_count", &hbond_count),
      entry("hbond_count_angle", &hbond_count_angle),
      entry("msd_time_lag", &msd_time_lag),
      entry("rotacf_time_lag", &rotacf_time_lag),
      entry("xcorr_time_lag", &xcorr_time_lag),
      entry("timecorr_series_lag", &timecorr_series_lag),
      entry("conductivity_total", &conductivity_total),
      entry("conductivity_transference", &conductivity_transference),
      entry("ion_pair_frame_cat", &ion_pair_frame_cat),
      entry("ion_pair_frame_ani", &ion_pair_frame_ani),
      entry("ion_pair_corr_cat", &ion_pair_corr_cat),
      entry("ion_pair_corr_ani", &ion_pair_corr_ani),
      entry("pack_overlap_max", &pack_overlap_max),
      entry("pack_overlap_max_cells", &pack_overlap_max_cells),
      entry("pack_overlap_max_cells_movable", &pack_overlap_max_cells_movable),
      entry("pack_overlap_penalty_cells", &pack_overlap_penalty_cells),
      entry("pack_overlap_grad_cells", &pack_overlap_grad_cells),
      entry("pack_short_tol_penalty_grad_cells", &pack_short_tol_penalty_grad_cells),
      entry("pack_constraint_penalty", &pack_constraint_penalty),
      entry("pack_relax_accum", &pack_relax_accum),
  };
  return table;
}

#undef entry

void emulate_launch(const EmuKernel& k, Dim3 grid, Dim3 block, unsigned shared_bytes, void** params) {
  using zodi_gpu_emu::EmuDim3;
  zodi_gpu_emu::gridDim = EmuDim3{grid.x, grid.y, grid.z};
  zodi_gpu_emu::blockDim = EmuDim3{block.x, block.y, block.z};
  const unsigned n_threads = block.x * block.y * block.z;
  for (unsigned bz = 0; bz < grid.z; ++bz)
    for (unsigned by = 0; by < grid.y; ++by)
      for (unsigned bx = 0; bx < grid.x; ++bx) {
        const EmuDim3 b{bx, by, bz};
        if (shared_bytes == 0) {
          zodi_gpu_emu::blockIdx = b;
          zodi_gpu_emu::emu_block_barrier = nullptr;
          for (unsigned tz = 0; tz < block.z; ++tz)
            for (unsigned ty = 0; ty < block.y; ++ty)
              for (unsigned tx = 0; tx < block.x; ++tx) {
                zodi_gpu_emu::threadIdx = EmuDim3{tx, ty, tz};
                k.invoke(params);
              }
          continue;
        }
        // Shared memory and barriers: one host thread per device thread.
        std::barrier<> bar(static_cast<std::ptrdiff_t>(n_threads));
        std::vector<std::thread> threads;
        threads.reserve(n_threads);
        for (unsigned t = 0; t < n_threads; ++t) {
          const EmuDim3 ti{t % block.x, (t / block.x) % block.y, t / (block.x * block.y)};
          threads.emplace_back([&k, &bar, b, ti, params] {
            zodi_gpu_emu::blockIdx = b;
            zodi_gpu_emu::threadIdx = ti;
            zodi_gpu_emu::emu_block_barrier = &bar;
            k.invoke(params);
            zodi_gpu_emu::emu_block_barrier = nullptr;
            bar.arrive_and_drop();
          });
        }
        for (auto& th : threads) th.join();
      }
}

}  // namespace zodi_gpu::testing
