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
#include <vector>

#include "zodi-core/src/error.hpp"
#include "zodi-gpu/src/cuda/float4.hpp"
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
using GpuCounts = DeviceArray<std::uint64_t>;
using GpuCountsU32 = DeviceArray<std::uint32_t>;

// Number of kernels of the embedded program (slots of the kernel table).
inline constexpr std::size_t kKernelCount = 94;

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

// The chunk's positions (four floats per atom) as Float4 records.
std::vector<Float4> convert_coords(std::span<const std::array<float, 4>> coords);

}  // namespace zodi_gpu::cuda
