// Kernel names and parameter lists in slot order.
#include "zodi-gpu/src/cuda/kernel_table.hpp"

#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_gpu::cuda {

namespace {

// One table row: a kernel's name and a string with one letter per launch argument, in argument
// order. The letters match the launches in the distance code. closest_atom_point is launched with
// two device pointers, three ints, the point as a Float4, then two more pointers, and its string
// is "ppiiivpp". search_neighbors_count passes its cutoff as a float where "pppiiiipfp" has its
// "f".
struct Entry {
  const char* name;
  const char* signature;
};

// A kernel's slot is its index in this array, and rows are found only by position. Inserting a row
// therefore shifts every later slot onto another kernel's name and signature. Each signature must
// also keep step, letter for letter, with the arguments its launch passes.
constexpr Entry kTable[] = {
    {"rg_accum", "pppiiiipppp"},
    {"rg_sumsq", "pppiiiippppp"},
    {"rg_finalize", "ppip"},
    {"msd_accum", "pppiiip"},
    {"msd_finalize", "piip"},
    {"rmsd_centroid", "pppiiipp"},
    {"rmsd_cov", "pppiiippp"},
    {"rmsd_raw_accum", "pppiiip"},
    {"rmsd_finalize", "piip"},
    {"distance_to_point", "ppiiivpp"},
    {"distance_to_reference", "pppiiipp"},
    {"pairwise_distance", "pppiiiipp"},
    {"distance_from_com_min", "pipp"},
    {"mindist_pairs", "pppiiiiipp"},
    {"closest_atom_point", "ppiiivpp"},
    {"search_neighbors_count", "pppiiiipfp"},
    {"min_dist_a", "pppiiiipp"},
    {"min_dist_b", "pppiiiipp"},
    {"min_dist_a_triclinic", "pppiiiippp"},
    {"min_dist_b_triclinic", "pppiiiippp"},
    {"min_dist_points", "ppipiiippip"},
    {"max_dist_points", "ppipiip"},
    {"multipucker_histogram", "ppipiiifp"},
    {"multipucker_distances", "ppipiipp"},
    {"multipucker_histogram_from_distances", "piiifp"},
    {"multipucker_normalize_rows", "pii"},
    {"hausdorff_reduce", "ppiiip"},
    {"atom_map_pairs", "pppiiiipp"},
    {"closest_min_dist", "pppiiiipp"},
    {"closest_topk", "ppiiip"},
    {"rotate_dihedral_apply", "ppiipppp"},
    {"image_coords", "piipppp"},
    {"chirality_volume", "piip"},
    {"torsion_diffusion_counts", "ppiiip"},
    {"bbox_minmax", "ppiiipppppp"},
    {"bbox_area", "ppppppip"},
    {"sasa_approx", "ppppppppppiiiiiip"},
    {"volume_orthorhombic", "pip"},
    {"volume_cell", "pip"},
    {"randomize_ions_apply", "pppiipp"},
    {"shift_coords", "piipp"},
    {"translate_coords", "piifffp"},
    {"scale_coords", "piifp"},
    {"transform_coords", "piippp"},
    {"native_contacts_count", "ppiiipfp"},
    {"gather_selection", "ppiiip"},
    {"replicate_cell", "ppiiipiiip"},
    {"rmsf_accum", "ppiiipp"},
    {"mean_structure_accum", "ppiiippp"},
    {"align_centroid", "ppppiiippp"},
    {"align_cov", "ppppiiipppp"},
    {"inertia_tensor", "pppiiipp"},
    {"rmsd_per_res_accum", "ppppiiiipppp"},
    {"rdf_hist", "pppiiiiippippppffiiiip"},
    {"polymer_end_to_end", "pppiiip"},
    {"polymer_contour_length", "pppiiip"},
    {"polymer_chain_rg", "pppiiip"},
    {"polymer_bond_hist", "ppiiiffiip"},
    {"polymer_angle_hist", "ppiiiffiiip"},
    {"group_com_accum", "ppppiiiipppp"},
    {"group_com_finalize", "ppppiifp"},
    {"group_dipole_accum", "ppppiiiippp"},
    {"group_dipole_finalize", "pppiifp"},
    {"group_ke_accum", "ppppiiiifp"},
    {"orientation_plane", "ppiiifp"},
    {"orientation_vector", "ppiiifp"},
    {"orientation_vector_pbc", "ppiiipfp"},
    {"angle_from_com", "pipip"},
    {"dihedral_from_com", "pipiip"},
    {"distance_from_com", "pipp"},
    {"water_count", "ppiiifffffffffiiifp"},
    {"gist_direct_energy", "piipppippppppppiifffffffffffffffffffffpffppppiiipp"},
    {"gist_counts_orient", "piippppifffffffiiiifpp"},
    {"gist_accumulate_hist", "ppiiipp"},
    {"hbond_count", "pppiiiiipppipppppfp"},
    {"hbond_count_angle", "ppppiiiiipppipppppffp"},
    {"msd_time_lag", "pppppiiiiiiiifffiiiiiiiiifffpp"},
    {"rotacf_time_lag", "pppppiiiiiiiifffiiiiiiiipp"},
    {"xcorr_time_lag", "ppiiiiiipp"},
    {"timecorr_series_lag", "ppiiiiiiipp"},
    {"conductivity_total", "pppiiiiiifffiiiiiiiipp"},
    {"conductivity_transference", "ppppiiiiiiiifffiiiiiiiip"},
    {"ion_pair_frame_cat", "pppppiiiiifpp"},
    {"ion_pair_frame_ani", "pppppiiiiifpp"},
    {"ion_pair_corr_cat", "ppppiiiiiiipp"},
    {"ion_pair_corr_ani", "ppppiiiiiiipp"},
    {"pack_overlap_max", "pppivp"},
    {"pack_overlap_max_cells", "pppivvffiiippp"},
    {"pack_overlap_max_cells_movable", "ppppivvffiiippp"},
    {"pack_overlap_penalty_cells", "pppppivvffiiippp"},
    {"pack_overlap_grad_cells", "pppppivvffiiippp"},
    {"pack_short_tol_penalty_grad_cells", "ppppppppivvffiiipppp"},
    {"pack_constraint_penalty", "pppppppipppp"},
    {"pack_relax_accum", "ppppiivffiiipppp"},
    {"water_count_fold", "piipppppp"},
    {"ion_pair_frame_cat_search", "pppppiiiiifpp"},
    {"ion_pair_frame_ani_search", "pppppiiiiifpp"},
};
// The build fails when the row count differs from kKernelCount, so a slot added without a row, or
// a row without a slot, is caught at compile time. A row that is merely out of order is not
// caught.
static_assert(sizeof(kTable) / sizeof(kTable[0]) == kKernelCount, "one entry per kernel slot");

}  // namespace

// A slot at or past kKernelCount gives an empty string instead of reading past the table. The
// result is therefore always a valid C string, and a miss shows up as an empty name.
const char* kernel_name(std::size_t slot) { return slot < kKernelCount ? kTable[slot].name : ""; }

// Uses the same bound as kernel_name and returns the same empty string for a slot out of range.
const char* kernel_signature(std::size_t slot) { return slot < kKernelCount ? kTable[slot].signature : ""; }

}  // namespace zodi_gpu::cuda
