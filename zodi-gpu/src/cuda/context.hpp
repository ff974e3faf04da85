#pragma once
// GpuContext: the one door to the GPU. `create` opens a CUDA device through
// the driver library loaded at run time, compiles the embedded kernel
// program with NVRTC, loads it and looks up every kernel. The handle is a
// cheap-to-copy shared reference: copies name the same device state, and the
// last holder releases it.
//
// This header is kept light: device records and counters are declared in
// buffers.hpp, the backend seam in backend.hpp.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zodi-core/src/error.hpp"
#include "zodi-gpu/src/cuda/float4.hpp"
#include "zodi-gpu/src/cuda/host_cells.hpp"
#include "zodi-gpu/src/cuda/results.hpp"

namespace zodi_gpu::cuda {

using zodi_core::ZodiError;
using zodi_core::ZResult;
using zodi_core::ZStatus;

class Backend;
struct GpuContextInner;
template <class T>
class DeviceArray;
struct GpuCoords;
struct GpuSelection;
struct GpuReference;
struct GpuGroups;
struct GpuPairList;
struct GpuAnchors;
struct GpuPolymer;
struct GpuGridStats;
using GpuCounts = DeviceArray<std::uint64_t>;
using GpuCountsU32 = DeviceArray<std::uint32_t>;

// Number of kernels of the embedded program (slots of the kernel table).
inline constexpr std::size_t kKernelCount = 97;

// Host storage the solvation-grid energies file a frame's atoms in: kept by
// the caller from frame to frame, it allocates nothing once sized.
struct GistFiling {
  HostCells grid;
  std::vector<Float4> scaled, sorted;
  std::vector<std::uint32_t> every, owner, atom, entries, starts, ids, w_cell, f_atom, f_owner;
};

// What the solvation-grid energies file by cell on the host: one frame's
// positions (n_atoms, unscaled) and the water and solute atom lists as
// uploaded; and, when set, the waters whose energies are wanted (the
// others get 0), else every water. `filing`: the storage to file them in
// (none: made for the call).
struct GistHostFrame {
  std::span<const Float4> positions;
  std::span<const std::uint32_t> water_offsets, water_atoms, solute_atoms;
  std::optional<std::span<const std::uint32_t>> waters;
  GistFiling* filing = nullptr;
};

class GpuContext {
 public:
  // Opens device `ordinal` with the real CUDA driver. On a machine without
  // the driver library this is an unsupported-kind error naming it. The
  // ordinal reaches the driver as a 32-bit signed value.
  static ZResult<GpuContext> create(std::size_t ordinal);
  // The same steps on another backend (test doubles: recording fake,
  // host emulator). Not reachable from device strings.
  static ZResult<GpuContext> create_with_backend(std::shared_ptr<Backend> backend, std::size_t ordinal);

  GpuContext(const GpuContext&) = default;
  GpuContext& operator=(const GpuContext&) = default;
  GpuContext(GpuContext&&) noexcept = default;
  GpuContext& operator=(GpuContext&&) noexcept = default;
  ~GpuContext();

  // Whether the device supports stream-ordered memory pools.
  bool memory_pools_supported() const;
  const std::shared_ptr<GpuContextInner>& inner() const { return inner_; }

  // ---- device buffers -------------------------------------------------
  ZResult<DeviceArray<float>> upload_f32(std::span<const float> data) const;
  ZResult<DeviceArray<std::uint32_t>> upload_u32(std::span<const std::uint32_t> data) const;
  ZResult<std::vector<std::uint32_t>> download_u32(const DeviceArray<std::uint32_t>& array, std::size_t len) const;
  ZResult<std::vector<float>> download_f32(const DeviceArray<float>& array, std::size_t len) const;
  ZResult<GpuCoords> upload_coords(std::span<const Float4> coords) const;
  ZResult<GpuSelection> selection(std::span<const std::uint32_t> indices,
                                  std::optional<std::span<const float>> weights) const;
  ZResult<GpuReference> reference(std::span<const Float4> coords) const;
  ZResult<GpuGroups> groups(std::span<const std::uint32_t> offsets, std::span<const std::uint32_t> indices,
                            std::size_t max_len) const;
  ZResult<GpuPairList> pairs(std::span<const std::uint32_t> pairs) const;
  ZResult<GpuAnchors> anchors(std::span<const std::uint32_t> anchors) const;
  ZResult<GpuPolymer> polymer_data(std::span<const std::uint32_t> chain_offsets,
                                   std::span<const std::uint32_t> chain_indices,
                                   std::optional<std::span<const std::uint32_t>> bond_pairs,
                                   std::optional<std::span<const std::uint32_t>> angle_triplets) const;

  // ---- device counters ------------------------------------------------
  ZResult<GpuCounts> alloc_counts(std::size_t n) const;
  ZStatus reset_counts(GpuCounts& counts) const;
  ZResult<std::vector<std::uint64_t>> read_counts(const GpuCounts& counts) const;
  ZResult<GpuCountsU32> alloc_counts_u32(std::size_t n) const;
  ZStatus reset_counts_u32(GpuCountsU32& counts) const;
  ZResult<std::vector<std::uint32_t>> read_counts_u32(const GpuCountsU32& counts) const;

  // ---- superposition covariances, RMSD, per-atom sums -------------------
  ZResult<RmsdCovariance> rmsd_covariance(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                          const GpuSelection& sel, const GpuReference& ref) const;
  ZResult<AlignCovariance> align_covariance(std::span<const Float4> coords, std::size_t n_atoms,
                                            std::size_t n_frames, const GpuSelection& sel,
                                            const GpuReference& ref) const;
  ZResult<std::vector<float>> rmsd_raw(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                       const GpuSelection& sel, const GpuReference& ref) const;
  ZResult<std::vector<float>> rmsd_per_res_accum(std::span<const Float4> coords, std::size_t n_atoms,
                                                 std::size_t n_frames, const GpuGroups& groups,
                                                 const GpuReference& ref, std::span<const float> rotations,
                                                 std::span<const float> cx, std::span<const float> cy) const;
  ZResult<RmsfAccum> rmsf_accum(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                const GpuSelection& sel) const;
  ZResult<MeanStructureAccum> mean_structure_accum(std::span<const Float4> coords, std::size_t n_atoms,
                                                   std::size_t n_frames, const GpuSelection& sel) const;

  // ---- group centres, kinetic energies, dipoles, orientations ----------
  ZResult<std::vector<Float4>> group_com(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                         const GpuGroups& groups, const DeviceArray<float>& masses,
                                         float scale) const;
  ZResult<std::vector<float>> group_ke(std::span<const Float4> velocities, std::size_t n_atoms,
                                       std::size_t n_frames, const GpuGroups& groups,
                                       const DeviceArray<float>& masses, float vel_scale) const;
  ZResult<std::vector<Float4>> group_dipole(std::span<const Float4> coords, std::size_t n_atoms,
                                            std::size_t n_frames, float scale, const GpuGroups& groups,
                                            const DeviceArray<float>& charges) const;
  // Both of the above over one upload of each slab of frames: (centres, dipoles).
  ZResult<std::pair<std::vector<Float4>, std::vector<Float4>>> group_com_and_dipole(
      std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames, float scale, const GpuGroups& groups,
      const DeviceArray<float>& masses, const DeviceArray<float>& charges) const;
  // The group centres (as group_com, scale 1) and the inertia tensor of
  // `sel` about each frame's first centre (as inertia_tensor), over one
  // upload of each slab of frames: (centres, tensors).
  ZResult<std::pair<std::vector<Float4>, std::vector<std::array<float, 6>>>> com_and_inertia(
      std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames, const GpuGroups& groups,
      const DeviceArray<float>& masses, const GpuSelection& sel) const;
  // Every frame moved so that its first group centre (as group_com, scale
  // 1) lands on the frame's target: shifted by target − centre, taken in
  // double and applied in single precision (as shift_coords), over one
  // upload of each slab of frames. Packed x, y, z per atom.
  ZResult<std::vector<float>> center_coords(std::span<const Float4> coords, std::size_t n_atoms,
                                            std::size_t n_frames, const GpuGroups& groups,
                                            const DeviceArray<float>& masses,
                                            std::span<const std::array<double, 3>> targets) const;
  ZResult<std::vector<Float4>> orientation_plane(std::span<const Float4> coords, std::size_t n_atoms,
                                                 std::size_t n_frames, float scale,
                                                 const GpuAnchors& anchors) const;
  ZResult<std::vector<Float4>> orientation_vector(std::span<const Float4> coords, std::size_t n_atoms,
                                                  std::size_t n_frames, float scale,
                                                  const GpuAnchors& anchors) const;
  ZResult<std::vector<Float4>> orientation_vector_pbc(std::span<const Float4> coords, std::size_t n_atoms,
                                                      std::size_t n_frames, float scale, const GpuAnchors& anchors,
                                                      std::span<const Float4> boxes) const;

  // ---- geometry of group centres (K centres per frame, frame-major) -----
  ZResult<std::vector<float>> angle_from_coms(std::span<const Float4> coms, std::size_t n_frames,
                                              std::span<const Float4> boxes, bool degrees) const;
  ZResult<std::vector<float>> dihedral_from_coms(std::span<const Float4> coms, std::size_t n_frames,
                                                 std::span<const Float4> boxes, bool degrees, bool range360) const;
  ZResult<std::vector<float>> distance_from_coms(std::span<const Float4> coms, std::size_t n_frames,
                                                 std::span<const Float4> boxes) const;
  ZResult<float> distance_from_coms_min(std::span<const Float4> coms, std::size_t n_frames,
                                        std::span<const Float4> boxes) const;

  // ---- closest atom, minimum distances, Hausdorff, neighbours ----------
  ZResult<std::vector<float>> closest_atom(std::span<const Float4> coords, std::size_t n_atoms,
                                           std::size_t n_frames, const GpuSelection& sel,
                                           std::array<float, 3> point, std::span<const Float4> boxes) const;
  ZResult<std::vector<float>> mindist_pairs(std::span<const Float4> coords, std::size_t n_atoms,
                                            std::size_t n_frames, const GpuSelection& sel_a,
                                            const GpuSelection& sel_b, std::span<const Float4> boxes) const;
  ZResult<std::vector<float>> hausdorff_pairs(std::span<const Float4> coords, std::size_t n_atoms,
                                              std::size_t n_frames, const GpuSelection& sel_a,
                                              const GpuSelection& sel_b, std::span<const Float4> boxes) const;
  ZResult<std::vector<float>> hausdorff_pairs_triclinic(std::span<const Float4> coords, std::size_t n_atoms,
                                                        std::size_t n_frames, const GpuSelection& sel_a,
                                                        const GpuSelection& sel_b, std::span<const Float4> cell,
                                                        std::span<const Float4> inv) const;
  ZResult<std::vector<std::uint32_t>> search_neighbors(std::span<const Float4> coords, std::size_t n_atoms,
                                                       std::size_t n_frames, float cutoff,
                                                       const GpuSelection& target, const GpuSelection& probe,
                                                       std::span<const Float4> boxes) const;
  ZResult<std::vector<float>> pairwise_distance(std::span<const Float4> coords, std::size_t n_atoms,
                                                std::size_t n_frames, const GpuSelection& sel_a,
                                                const GpuSelection& sel_b, std::span<const Float4> boxes) const;
  ZResult<std::vector<float>> distance_to_reference(std::span<const Float4> coords, std::size_t n_atoms,
                                                    std::size_t n_frames, const GpuSelection& sel,
                                                    const GpuReference& ref, std::span<const Float4> boxes) const;
  ZResult<std::vector<float>> min_distance_points(std::span<const Float4> coords, std::size_t n_atoms,
                                                  std::size_t n_frames, const GpuSelection& sel,
                                                  std::span<const Float4> points, std::span<const Float4> cell,
                                                  std::span<const Float4> inv, bool image) const;

  // ---- polymer chains, radial distribution -----------------------------
  ZResult<std::vector<float>> polymer_chain_rg(std::span<const Float4> coords, std::size_t n_atoms,
                                               std::size_t n_frames, const GpuPolymer& polymer) const;
  ZResult<std::vector<float>> polymer_end_to_end(std::span<const Float4> coords, std::size_t n_atoms,
                                                 std::size_t n_frames, const GpuPolymer& polymer) const;
  ZResult<std::vector<float>> polymer_contour_length(std::span<const Float4> coords, std::size_t n_atoms,
                                                     std::size_t n_frames, const GpuPolymer& polymer) const;
  ZStatus polymer_bond_hist(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames, float r_max,
                            const GpuPolymer& polymer, std::size_t bins, GpuCounts& counts) const;
  ZStatus polymer_angle_hist(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                             float max_angle, const GpuPolymer& polymer, std::size_t bins, bool degrees,
                             GpuCounts& counts) const;
  ZStatus rdf_accum(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames, float r_max,
                    const GpuSelection& sel_a, const GpuSelection& sel_b, std::size_t bins, bool pbc,
                    std::optional<std::span<const float>> box_l, bool same_sel, GpuCounts& counts) const;

  // ---- surfaces, volumes, largest distance from a centre ----------------
  ZResult<std::vector<float>> sasa_approx(std::span<const Float4> coords, std::size_t n_atoms,
                                          std::size_t n_frames, const GpuSelection& sel,
                                          std::span<const float> radii,
                                          std::span<const Float4> sphere_points) const;
  ZResult<std::vector<float>> bbox_area(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                        const GpuSelection& sel) const;
  ZResult<std::vector<float>> volume_orthorhombic(std::span<const Float4> boxes, std::size_t n_frames) const;
  ZResult<std::vector<float>> volume_cell(std::span<const Float4> cell, std::size_t n_frames) const;
  ZResult<std::vector<float>> max_dist_points(std::span<const Float4> coords, std::size_t n_atoms,
                                              std::size_t n_frames, const GpuSelection& sel,
                                              std::span<const Float4> points) const;

  // ---- top-k, atom mapping, rotation, chirality, ring pucker, torsions --
  ZResult<std::vector<float>> closest_topk(std::span<const Float4> coords, std::size_t n_atoms,
                                           std::size_t n_frames, const GpuSelection& sel_a,
                                           const GpuSelection& sel_b, std::span<const Float4> boxes,
                                           std::size_t k) const;
  ZResult<std::vector<float>> atom_map_pairs(std::span<const Float4> coords, std::size_t n_atoms,
                                             std::size_t n_frames, const GpuSelection& sel_a,
                                             const GpuSelection& sel_b, std::span<const Float4> boxes) const;
  ZResult<std::vector<float>> rotate_dihedral(std::span<const Float4> coords, std::size_t n_atoms,
                                              std::size_t n_frames, const DeviceArray<std::uint32_t>& mask,
                                              std::span<const Float4> pivots, std::span<const Float4> axes,
                                              std::span<const float> angles) const;
  ZResult<std::vector<float>> chirality_volume(std::span<const Float4> coms, std::size_t n_frames,
                                               std::size_t n_centers) const;
  // (distances, frame_max)
  ZResult<std::pair<std::vector<float>, std::vector<float>>> multipucker_distances(
      std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames, const GpuSelection& sel,
      std::span<const Float4> centers) const;
  ZResult<std::vector<float>> multipucker_histogram(std::span<const Float4> coords, std::size_t n_atoms,
                                                    std::size_t n_frames, const GpuSelection& sel,
                                                    std::span<const Float4> centers, std::size_t bins,
                                                    float range_max, bool normalize) const;
  ZResult<std::vector<float>> multipucker_histogram_from_distances(std::span<const float> distances,
                                                                   std::size_t n_sel, std::size_t n_frames,
                                                                   std::size_t bins, float range_max,
                                                                   bool normalize) const;
  ZResult<std::vector<std::uint32_t>> torsion_diffusion_counts(std::span<const Float4> coords, std::size_t n_atoms,
                                                               std::size_t n_frames,
                                                               const DeviceArray<std::uint32_t>& torsions,
                                                               std::size_t n_torsions) const;

  // ---- water grids, solvation-grid histograms and energies --------------
  ZStatus water_count_frame(const GpuCoords& coords, std::size_t n_atoms, std::size_t frame, const GpuSelection& sel,
                            std::array<float, 3> center, std::array<float, 3> box, std::array<float, 3> region,
                            std::array<int, 3> dims, float scale, GpuCountsU32& counts) const;
  // Statistics of n_cells voxels; fold_grid_counts adds one frame's counts
  // (and zeroes them), the first frame of a run starting them afresh;
  // read_grid_stats copies them to the host.
  ZResult<GpuGridStats> alloc_grid_stats(std::size_t n_cells) const;
  ZStatus fold_grid_counts(GpuCountsU32& counts, GpuGridStats& stats, bool first_frame) const;
  ZResult<GridStatsHost> read_grid_stats(const GpuGridStats& stats) const;
  // Counts cell_idx[cell_first, cell_first + n_waters) with bin_idx[0, n_waters).
  ZStatus gist_accumulate_hist(const DeviceArray<std::uint32_t>& cell_idx, const DeviceArray<std::uint32_t>& bin_idx,
                               std::size_t n_waters, std::size_t orientation_bins, DeviceArray<std::uint32_t>& counts,
                               DeviceArray<std::uint32_t>& orient_counts, std::size_t cell_first = 0) const;
  // Writes e_sw and e_ww, one value per water, to out[first, first + n_waters)
  // and out[first + n_waters, first + 2 n_waters): a chunk's frames fill one
  // buffer that is read back once. `host` holds the frame's positions and
  // the water and solute lists on the host, to file the atoms by cells of
  // the cutoff (in fractional coordinates in a triclinic cell), and the
  // waters to compute; the exceptions are sorted by (lesser, greater) atom.
  // The waters are spread over launches of bounded work.
  ZStatus gist_direct_energy_frame(
      const GpuCoords& coords, std::size_t n_atoms, std::size_t frame, const DeviceArray<std::uint32_t>& water_offsets,
      const DeviceArray<std::uint32_t>& water_atoms, std::size_t n_waters,
      const DeviceArray<std::uint32_t>& solute_atoms, std::size_t n_solute, const GistHostFrame& host,
      const DeviceArray<float>& charges,
      const DeviceArray<float>& sigmas, const DeviceArray<float>& epsilons, const DeviceArray<std::uint32_t>& ex_i,
      const DeviceArray<std::uint32_t>& ex_j, const DeviceArray<float>& ex_qprod, const DeviceArray<float>& ex_sigma,
      const DeviceArray<float>& ex_epsilon, std::size_t n_exceptions, int pbc_mode, std::array<float, 3> box_lengths,
      std::array<float, 9> cell, std::array<float, 9> cell_inverse, float cutoff, float length_scale,
      DeviceArray<float>& out, std::size_t first) const;
  // (cells, bins), left on the device. With `cells_into`, the cells go to
  // cells_into[into_first, into_first + n_waters) and the first array
  // returned is empty.
  ZResult<std::pair<DeviceArray<std::uint32_t>, DeviceArray<std::uint32_t>>> gist_counts_orient_frame_device(
      const GpuCoords& coords, std::size_t n_atoms, std::size_t frame, const DeviceArray<std::uint32_t>& oxy_idx,
      float spacing, float length_scale, const DeviceArray<std::uint32_t>& h1_idx,
      const DeviceArray<std::uint32_t>& h2_idx, const DeviceArray<std::uint32_t>& orient_valid, std::size_t n_waters,
      std::array<float, 3> center, std::array<float, 3> origin, std::array<std::size_t, 3> dims,
      std::size_t orientation_bins, DeviceArray<std::uint32_t>* cells_into = nullptr,
      std::size_t into_first = 0) const;

  // ---- coordinate transforms (packed x, y, z per atom) -------------------
  ZResult<std::vector<float>> scale_coords(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                           float scale) const;
  ZResult<std::vector<float>> translate_coords(std::span<const Float4> coords, std::size_t n_atoms,
                                               std::size_t n_frames, std::array<float, 3> delta) const;
  ZResult<std::vector<float>> shift_coords(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                           std::span<const Float4> shifts) const;
  ZResult<std::vector<float>> transform_coords(std::span<const Float4> coords, std::size_t n_atoms,
                                               std::size_t n_frames, std::array<float, 9> rot,
                                               std::array<float, 3> trans) const;
  ZResult<std::vector<float>> gather_selection(std::span<const Float4> coords, std::size_t n_atoms,
                                               std::size_t n_frames, const GpuSelection& sel) const;
  ZResult<std::vector<float>> replicate_cell(std::span<const Float4> coords, std::size_t n_atoms,
                                             std::size_t n_frames, const GpuSelection& sel,
                                             std::span<const Float4> cell, std::size_t rx, std::size_t ry,
                                             std::size_t rz) const;
  ZResult<std::vector<float>> image_coords(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                           std::span<const Float4> cell, std::span<const Float4> inv,
                                           const DeviceArray<std::uint32_t>& mask) const;

  // ---- native contacts, hydrogen bonds ----------------------------------
  ZResult<std::vector<std::uint32_t>> native_contacts_counts(std::span<const Float4> coords, std::size_t n_atoms,
                                                             std::size_t n_frames, float cutoff,
                                                             const GpuPairList& pairs,
                                                             std::span<const Float4> boxes) const;
  // cell and inv: three rows each per frame, the first row's w saying which
  // cell it is (0 none, 1 orthorhombic, 2 triclinic); differences are taken
  // at their minimum image. Both empty: no imaging in any frame.
  ZResult<std::vector<std::uint32_t>> hbond_counts(std::span<const Float4> coords, std::size_t n_atoms,
                                                   std::size_t n_frames, std::span<const Float4> cell,
                                                   std::span<const Float4> inv, float dist2,
                                                   const GpuSelection& donors, const GpuSelection& acceptors) const;
  // A pair within the distance counts when the cosine of the angle at the
  // hydrogen is at most cos_cutoff (the angle at least the cutoff).
  ZResult<std::vector<std::uint32_t>> hbond_counts_angle(std::span<const Float4> coords, std::size_t n_atoms,
                                                         std::size_t n_frames, std::span<const Float4> cell,
                                                         std::span<const Float4> inv, float dist2, float cos_cutoff,
                                                         const GpuSelection& donors, const GpuSelection& hydrogens,
                                                         const GpuSelection& acceptors) const;

  // ---- whole-series correlators (called once in finalize) -------------
  // Optional decimations: frame (start, stride), lag (cut1, stride1, cut2, stride2).
  using FrameDecimation = std::optional<std::array<std::size_t, 2>>;
  using LagDecimation = std::optional<std::array<std::size_t, 4>>;
  ZResult<MsdTimeLag> msd_time_lag(std::span<const float> com, std::span<const float> times, float eps_num,
                                   float eps_add, std::span<const std::uint32_t> type_ids,
                                   std::span<const std::uint32_t> type_counts, std::size_t n_groups,
                                   std::size_t n_types, std::size_t ndframe,
                                   std::optional<std::array<float, 3>> axis, FrameDecimation frame_decimation,
                                   LagDecimation lag_decimation) const;
  ZResult<RotacfTimeLag> rotacf_time_lag(std::span<const float> orient, std::span<const float> times, float eps_num,
                                         float eps_add, std::span<const std::uint32_t> type_ids,
                                         std::span<const std::uint32_t> type_counts, std::size_t n_groups,
                                         std::size_t n_types, std::size_t ndframe, FrameDecimation frame_decimation,
                                         LagDecimation lag_decimation) const;
  ZResult<LagSums> xcorr_time_lag(std::span<const float> vec_a, std::span<const float> vec_b, std::size_t n_frames,
                                  std::size_t ndframe) const;
  ZResult<LagSums> timecorr_series_lag(std::span<const float> vec_a, std::span<const float> vec_b,
                                       std::size_t n_frames, std::size_t n_items, std::size_t ndframe) const;
  ZResult<ConductivityTimeLag> conductivity_time_lag(std::span<const float> com, std::span<const float> times,
                                                     float eps_num, float eps_add, std::span<const float> charges,
                                                     std::span<const std::uint32_t> type_ids,
                                                     std::span<const float> type_charge, std::size_t n_groups,
                                                     std::size_t n_types, std::size_t ndframe, bool transference,
                                                     FrameDecimation frame_decimation,
                                                     LagDecimation lag_decimation) const;
  // Each frame's cell: its three edges in box_l (zeros: none), or, where
  // `cells` is given, its six rows there (the cell's three and its
  // inverse's three, the first row's w 2 for a triclinic cell, whose
  // differences then take the nearest image; 0 to use the edges).
  ZResult<IonPairCorrelations> ion_pair_correlations(std::span<const float> com, std::span<const float> box_l,
                                                     float cation_radius, float anion_radius,
                                                     std::span<const std::uint32_t> cat_indices,
                                                     std::span<const std::uint32_t> ani_indices,
                                                     std::size_t n_groups, std::size_t n_frames,
                                                     std::size_t max_cluster,
                                                     std::span<const Float4> cells = {}) const;

  // ---- radius of gyration, inertia tensor, distance to a point ---------
  ZResult<std::vector<float>> rg(std::span<const Float4> coords, std::size_t n_atoms, std::size_t n_frames,
                                 const GpuSelection& sel, bool mass_weighted) const;
  ZResult<std::vector<float>> rg_f32x4(std::span<const std::array<float, 4>> coords, std::size_t n_atoms,
                                       std::size_t n_frames, const GpuSelection& sel, bool mass_weighted) const;
  ZResult<std::vector<std::array<float, 6>>> inertia_tensor(std::span<const Float4> coords, std::size_t n_atoms,
                                                            std::size_t n_frames, const GpuSelection& sel,
                                                            std::span<const Float4> centers) const;
  ZResult<std::vector<float>> distance_to_point(std::span<const Float4> coords, std::size_t n_atoms,
                                                std::size_t n_frames, const GpuSelection& sel,
                                                std::array<float, 3> point, std::span<const Float4> boxes) const;

 private:
  explicit GpuContext(std::shared_ptr<GpuContextInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<GpuContextInner> inner_;
};

// Frames of one window of the ion-pair series (see ion_pair_correlations):
// as many as the windows' 32-bit table indices allow, at most n_frames, and
// when there is more than one frame, as many as a quarter of `free_bytes`
// holds (the tables of two windows are on the device at a time), but at
// least one; 0 when not even one frame's tables fit those indices, which no
// window can hold.
std::size_t ion_pair_window_frames(std::size_t n_frames, std::size_t n_groups, std::size_t n_cat,
                                   std::size_t n_ani, std::size_t max_cluster, std::size_t free_bytes);

// The chunk's positions (four floats per atom) as Float4 records.
std::vector<Float4> convert_coords(std::span<const std::array<float, 4>> coords);

}  // namespace zodi_gpu::cuda
