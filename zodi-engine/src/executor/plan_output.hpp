#pragma once
// PlanOutput: the one result type of every plan's finalize. A variant either
// carries its values directly or one record named after it; the records are
// filled in by the plans that make them. The alternatives keep their order
// (kind() is the index), and the executor hands the output to the caller
// unchanged.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zodi_engine::executor {

// Records of the plan-specific variants. Each plan that makes one defines
// its fields here.
// A radial distribution: bin centres, g(r) and the raw pair counts of each
// bin summed over all frames (one entry per bin in each).
struct RdfOutput {
  std::vector<float> r;
  std::vector<float> g;
  std::vector<uint64_t> counts;
};
// Total-dipole fluctuation: per frame |D|^2, |J|^2 and D . J of the
// rotational (D) and translational (J) dipole parts, the dielectric constants
// from D alone and from D + J, and the mean group dipole in debye.
struct DielectricOutput {
  std::vector<float> time;
  std::vector<float> rot_sq;
  std::vector<float> trans_sq;
  std::vector<float> rot_trans;
  float dielectric_rot = 0.0f;
  float dielectric_total = 0.0f;
  float mu_avg = 0.0f;
};
// A conductivity curve (rows x cols, one time per row) beside the
// dipole-fluctuation quantities of the same frames.
struct CurrentOutput {
  std::vector<float> conductivity_time;
  std::vector<float> conductivity;
  std::vector<float> time;
  std::vector<float> md_sq;
  std::vector<float> mj_sq;
  std::vector<float> md_mj;
  std::optional<float> conductivity_static;
  std::size_t conductivity_rows = 0;
  std::size_t conductivity_cols = 0;
  float dielectric_rot = 0.0f;
  float dielectric_total = 0.0f;
  float mu_avg = 0.0f;
};
// A bundle of helices followed frame by frame: per frame the bundle axis,
// per frame and helix (frame-major, points x, y, z) the end points, midpoint
// and direction in the reference frame, the length, distance from the bundle
// centre, shift along the axis and tilts; the kink columns are empty without
// a kink selection.
struct BundleOutput {
  std::vector<std::string> labels;
  std::vector<float> time;
  std::vector<float> reference_axis;
  std::vector<float> top;
  std::vector<float> bottom;
  std::vector<float> mid;
  std::vector<float> direction;
  std::vector<float> length;
  std::vector<float> distance;
  std::vector<float> z_shift;
  std::vector<float> tilt;
  std::vector<float> radial_tilt;
  std::vector<float> lateral_tilt;
  std::vector<float> kink;
  std::vector<float> kink_angle;
  std::vector<float> kink_radial;
  std::vector<float> kink_lateral;
  uint64_t frames = 0;
  uint64_t axes = 0;
  float length_scale = 1.0f;
  bool has_kink = false;
  bool use_z_reference = false;
  bool mass_weighted = true;
  bool used_box = false;
};
// Water orientation along one axis: per slice its centre, the mean cosine
// between water dipole and axis, the mean dipole (debye, slice by slice, x y z)
// and the number of waters binned.
struct H2OrderOutput {
  std::vector<float> coordinate;
  std::vector<float> order;
  std::vector<float> dipole;
  std::vector<uint64_t> counts;
  std::array<std::size_t, 2> dipole_shape{0, 3};
  std::size_t axis = 2;
  std::array<float, 2> bounds{0.0f, 0.0f};
  float slice_width = 0.0f;
  uint64_t n_frames = 0;
  bool used_box = false;
  float length_scale = 1.0f;
  std::string dipole_unit = "debye";
};
// One helical fragment followed through a trajectory: per frame the
// fragment bounds and its geometry, per frame and residue the fragment mask
// and the distance from the ideal helix (frames x residues, frame-major), per
// residue the helicity fraction and the mean Calpha-Halpha coupling.
struct HelixOutput {
  std::vector<std::string> labels;
  std::vector<float> time;
  std::vector<int32_t> fragment_start;
  std::vector<int32_t> fragment_end;
  std::vector<float> radius;
  std::vector<float> twist;
  std::vector<float> rise;
  std::vector<float> length;
  std::vector<float> dipole;
  std::vector<float> rmsd;
  std::vector<float> ca_phi;
  std::vector<float> phi;
  std::vector<float> psi;
  std::vector<float> hb3;
  std::vector<float> hb4;
  std::vector<float> hb5;
  std::vector<float> ellipticity;
  std::vector<uint8_t> fragment_mask;
  std::vector<float> residue_rmsd;
  std::vector<float> helicity_fraction;
  std::vector<float> jca_ha;
  uint64_t frames = 0;
  uint64_t residues = 0;
  float length_scale = 1.0f;
  bool fit = true;
  bool check_each_frame = false;
  bool used_box = false;
};
// Local helix geometry per frame and residue: vector columns hold
// (frame * residues + residue) * 3 + component, scalar columns
// frame * residues + residue.
struct HelixOrientOutput {
  std::vector<std::string> labels;
  std::vector<float> time;
  std::vector<float> axis;
  std::vector<float> center;
  std::vector<float> residue_vector;
  std::vector<float> normal;
  std::vector<float> rise;
  std::vector<float> radius;
  std::vector<float> twist;
  std::vector<float> bending;
  std::vector<float> tilt;
  std::vector<float> rotation;
  std::vector<float> theta1;
  std::vector<float> theta2;
  std::vector<float> theta3;
  uint64_t frames = 0;
  uint64_t residues = 0;
  float length_scale = 1.0f;
  bool use_sidechain = false;
  bool incremental = false;
  bool used_box = false;
};
// Tetrahedral order on a voxel grid (voxel (ix, iy, iz) at iz + nz * (iy +
// ny * ix), x slowest), with optional per-block interface maps.
struct HydOrderOutput {
  float sg_mean = 0.0f;
  float sk_mean = 0.0f;
  std::vector<float> sg_grid;
  std::vector<float> sk_grid;
  std::vector<uint64_t> counts;
  std::array<std::size_t, 3> dims{0, 0, 0};
  std::array<std::array<float, 2>, 3> bounds{};
  float bin_width = 0.0f;
  std::size_t axis = 2;
  std::array<std::size_t, 2> plane_axes{0, 1};
  uint64_t n_frames = 0;
  bool used_box = false;
  float length_scale = 1.0f;
  std::vector<float> interface_lower;
  std::vector<float> interface_upper;
  uint64_t interface_blocks = 0;
  std::array<std::size_t, 2> interface_shape{0, 0};
  std::optional<float> interface_threshold;
  std::size_t block_size = 1;
};
// Solvent orientation around a solute: window histograms of cos(theta1) and
// |cos(theta2)|, radial profiles and their running sums.
struct SOrientOutput {
  std::vector<float> cos_theta1;
  std::vector<float> cos_theta1_distribution;
  std::vector<float> abs_cos_theta2;
  std::vector<float> abs_cos_theta2_distribution;
  std::vector<float> r;
  std::vector<float> mean_cos_theta1;
  std::vector<float> mean_p2_theta2;
  std::vector<float> cumulative_r;
  std::vector<float> cumulative_cos_theta1;
  std::vector<float> cumulative_p2_theta2;
  std::vector<float> count_density;
  std::vector<uint64_t> counts;
  uint64_t window_count = 0;
  std::array<float, 2> r_window{0.0f, 0.0f};
  uint64_t n_frames = 0;
  std::size_t n_reference_positions = 0;
  float average_shell_size = 0.0f;
  float window_mean_cos_theta1 = 0.0f;
  float window_mean_p2_theta2 = 0.0f;
  float cbin = 0.0f;
  float rbin = 0.0f;
  float r_profile_max = 0.0f;
  float length_scale = 1.0f;
  bool use_vector23 = false;
  bool use_com = false;
  bool used_box = false;
};
// Solvent polarisation around a solute: the shell histogram and the dipole
// statistics (debye) of the molecules in the distance window.
struct SpolOutput {
  std::vector<float> r;
  std::vector<float> cumulative_count;
  std::vector<uint64_t> shell_count;
  std::vector<float> shell_count_per_frame;
  float average_shell_size = 0.0f;
  float average_dipole = 0.0f;
  float dipole_std = 0.0f;
  float average_radial_dipole = 0.0f;
  float average_radial_polarization = 0.0f;
  uint64_t window_count = 0;
  std::array<float, 2> r_window{0.0f, 0.0f};
  float bin_width = 0.0f;
  float r_hist_max = 0.0f;
  bool use_com = false;
  std::size_t reference_atom = 0;
  float refdip = 0.0f;
  uint64_t n_frames = 0;
  bool used_box = false;
  float length_scale = 1.0f;
  std::string dipole_unit = "debye";
};
// Charge density along one axis and its first and second integrals (field
// and electrostatic potential).
struct PotentialOutput {
  std::vector<float> coordinate;
  std::vector<float> charge_density;
  std::vector<float> field;
  std::vector<float> potential;
  std::size_t axis = 2;
  std::array<float, 2> bounds{0.0f, 0.0f};
  float slice_width = 0.0f;
  uint64_t n_frames = 0;
  bool used_box = false;
  bool centered = false;
  bool symmetrized = false;
  bool corrected = false;
  float length_scale = 1.0f;
  std::size_t discard_start = 0;
  std::size_t discard_end = 0;
};
// g(r) of one selection with itself and its sine transform S(q).
struct StructureFactorOutput {
  std::vector<float> r;
  std::vector<float> g_r;
  std::vector<float> q;
  std::vector<float> s_q;
};
// Self van Hove correlation: one row per lag bin (its time and square root
// of time, and the frame pairs behind it), one column per distance bin (its
// lower edge); each row a probability density per unit distance.
struct VanHoveOutput {
  std::vector<float> time;
  std::vector<float> time_sqrt;
  std::vector<float> r;
  std::vector<float> matrix;
  std::vector<uint64_t> counts;
  std::size_t n_lag_bins = 0;
  std::size_t n_r_bins = 0;
  float r_bin = 0.0f;
  float r_max = 0.0f;
};
// Residue-residue minimum distances: labels, the mean R x R matrix
// (row-major), optionally every frame's matrix with its time, and optional
// per-residue contact statistics (empty when contacts were not counted).
struct MdmatOutput {
  std::vector<std::string> labels;
  std::vector<float> mean_matrix;
  std::vector<float> time;
  std::vector<float> frame_matrices;
  std::vector<uint32_t> distinct_contact_atoms;
  std::vector<float> mean_contact_atoms;
  std::vector<float> contact_ratio;
  std::vector<uint32_t> residue_atom_counts;
  std::vector<float> mean_contact_atoms_per_residue_atom;
  uint64_t frames = 0;
  uint64_t residues = 0;
  float truncate = 0.0f;
  float length_scale = 0.0f;
  bool used_box = false;
};
// A two-dimensional density map: cell centres on the two plane axes and the
// per-frame mean of the cell weights (bins1 x bins2, first plane axis major).
struct DensityMapOutput {
  std::vector<float> axis1;
  std::vector<float> axis2;
  std::vector<float> matrix;
  std::size_t n1 = 0;
  std::size_t n2 = 0;
  std::array<std::size_t, 2> plane_axes{0, 1};
  std::size_t average_axis = 2;
  std::string unit = "nm-3";
  uint64_t n_frames = 0;
  std::array<float, 4> bounds{0.0f, 0.0f, 0.0f, 0.0f};
  std::array<float, 2> bin_width{0.0f, 0.0f};
  bool used_box = false;
  float length_scale = 1.0f;
};
// A rectangular voxel grid: per-voxel statistics of a per-frame value, x
// fastest and z slowest (voxel (ix, iy, iz) at ix + nx * (iy + ny * iz)).
struct GridOutput {
  std::array<std::size_t, 3> dims{0, 0, 0};
  std::vector<float> mean;
  std::vector<float> std;
  std::vector<uint32_t> first;
  std::vector<uint32_t> last;
  std::vector<uint32_t> min;
  std::vector<uint32_t> max;
};
// Kept principal components: one eigenvalue per component and one row of
// `cols` eigenvector entries per component (row-major, `rows` rows).
struct PcaOutput {
  std::vector<float> eigenvalues;
  std::vector<float> eigenvectors;
  std::size_t rows = 0;
  std::size_t cols = 0;
};
// Frame clusters: one label per frame (-1 for noise), and per cluster its
// representative frame and its size; the method name and the frame count.
struct ClusteringOutput {
  std::vector<int32_t> labels;
  std::vector<uint32_t> centroids;
  std::vector<uint32_t> sizes;
  std::string method;
  std::size_t n_frames = 0;
};

class PlanOutput {
 public:
  // One value per frame, or per atom, as the plan defines.
  struct Series {
    std::vector<float> values;
  };
  // Row-major rows x cols values.
  struct Matrix {
    std::vector<float> data;
    std::size_t rows = 0;
    std::size_t cols = 0;
  };
  struct Histogram {
    std::vector<float> centers;
    std::vector<uint64_t> counts;
  };
  struct Persistence {
    std::vector<float> bond_autocorrelation;
    std::vector<float> fit;
    float lb = 0.0f;
    float lp = 0.0f;
    float kuhn_length = 0.0f;
  };
  // Row-major rows x cols values with one time per row.
  struct TimeSeries {
    std::vector<float> time;
    std::vector<float> data;
    std::size_t rows = 0;
    std::size_t cols = 0;
  };

  enum class Kind : uint8_t {
    Series = 0,
    Matrix,
    Histogram,
    Rdf,
    Persistence,
    TimeSeries,
    Dielectric,
    Current,
    Bundle,
    H2Order,
    Helix,
    HelixOrient,
    HydOrder,
    SOrient,
    Spol,
    Potential,
    StructureFactor,
    VanHove,
    Mdmat,
    DensityMap,
    Grid,
    Pca,
    Clustering,
  };

  using Value = std::variant<Series, Matrix, Histogram, RdfOutput, Persistence, TimeSeries, DielectricOutput,
                             CurrentOutput, BundleOutput, H2OrderOutput, HelixOutput, HelixOrientOutput,
                             HydOrderOutput, SOrientOutput, SpolOutput, PotentialOutput, StructureFactorOutput,
                             VanHoveOutput, MdmatOutput, DensityMapOutput, GridOutput, PcaOutput, ClusteringOutput>;
  static_assert(std::variant_size_v<Value> == 23);

  PlanOutput() = default;  // an empty Series
  template <class T, std::enable_if_t<std::is_constructible_v<Value, T&&> &&
                                          !std::is_same_v<std::decay_t<T>, PlanOutput>,
                                      int> = 0>
  PlanOutput(T&& v) : value_(std::forward<T>(v)) {}

  // A Series or Matrix of the values a plan collected; the plan's vector is
  // moved out and left empty.
  static PlanOutput take_series(std::vector<float>& values) { return PlanOutput(Series{std::exchange(values, {})}); }
  static PlanOutput take_matrix(std::vector<float>& data, std::size_t rows, std::size_t cols) {
    return PlanOutput(Matrix{std::exchange(data, {}), rows, cols});
  }

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }

  // The carried alternative, or nullptr when the output is another variant.
  template <class T>
  T* get_if() noexcept { return std::get_if<T>(&value_); }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&value_); }

  Value& value() & noexcept { return value_; }
  const Value& value() const& noexcept { return value_; }
  Value&& value() && noexcept { return std::move(value_); }

 private:
  Value value_;
};

}  // namespace zodi_engine::executor
