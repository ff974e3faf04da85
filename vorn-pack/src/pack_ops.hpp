#pragma once
// What a packing run works with per molecule: the prepared template of each
// structure, the pose of each copy, and the small operations that place one
// copy (random centre, rigid transform, constraint test, chain letter) and
// write the partly packed system while the run goes on.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/src/random.hpp"
#include "vorn-pack/src/atom_params.hpp"
#include "vorn-pack/src/config.hpp"
#include "vorn-pack/src/error.hpp"
#include "vorn-structure/src/model.hpp"
#include "zodi-core/src/geom.hpp"
#include "zodi-core/src/pbc.hpp"

namespace vorn_pack::pack_ops {

using Vec3 = std::array<float, 3>;
using Rng = vorn_support::rng::ChaCha12;
using vorn_structure::model::AtomRecord;
using vorn_structure::model::Bond;
using zodi_core::geom::Quaternion;
using zodi_core::pbc::PbcBox;

// Placement of one molecule copy: the centre of its template frame and its
// three Euler angles (radians, Packmol convention).
struct Pose {
  Vec3 centre{};
  Vec3 euler{};
  bool operator==(const Pose&) const = default;
};

// The turn of one try: none when the structure does not rotate, angles
// within its rotation bounds, or a uniformly random rotation, whose angles
// are worked out only for a pose that is kept.
struct Turn {
  Quaternion q = Quaternion::identity();
  Vec3 angles{0.0f, 0.0f, 0.0f};
  bool random = false;
  Vec3 euler() const { return random ? q.to_packmol_euler() : angles; }
};
Turn draw_turn(const config::StructureSpec& spec, Rng& rng);

// One structure's molecule, read once per run and prepared for placement.
struct MoleculeTemplate {
  std::vector<AtomRecord> atoms;         // positions in the molecule's own frame
  std::vector<Bond> bonds;               // 0-based, within the template
  std::vector<std::uint64_t> ter_indices;  // chain ends of the structure file
  float radius = 0.0f;                   // largest distance of an atom from the frame origin
  float diameter = 1.0f;                 // largest atom-atom distance (1 when that is 0)
  std::int32_t first_resid = 1;
  std::int32_t residue_count = 1;
};

struct TemplateEntry {
  MoleculeTemplate templ;
  std::vector<atom_params::AtomParams> atom_params;  // one per template atom, unscaled
  std::uint64_t maxmove = 1;
  std::int32_t resnumbers = 1;
  bool keep_bonds = true;
};

// Sets radius, diameter, first_resid and residue_count from the atoms.
void measure_template(MoleculeTemplate& t);

// The atom positions of a template, in template order.
std::vector<Vec3> template_positions(const MoleculeTemplate& t);
// The extents of a set of points along its principal axes, largest first.
std::array<float, 3> principal_extents(std::span<const Vec3> points);
// The width of the thinnest slab that holds every point, over all
// directions: no orientation of a rigid copy lies between two planes closer
// than this. Found by a search over directions (an upper bound, tight to
// well under 0.01 A for molecules); 0 for fewer than two points.
float thinnest_width(std::span<const Vec3> points);
// The extents along x, y and z of the points turned by q (R(q) p).
Vec3 turned_extents(std::span<const Vec3> points, const Quaternion& q);
// The largest distance between two of the points (0 for fewer than two).
float largest_distance(std::span<const Vec3> points);
// Whether the thinnest width of a set of points is at most `limit` by its
// principal extents alone (`principal`, as principal_extents gives them):
// the search of thinnest_width starts from the principal axes and only
// narrows, so the width never exceeds the narrowest of them. False when
// only the search can tell.
bool thinnest_within(const std::array<float, 3>& principal, float limit);

// ------------------------------------------- why a copy misses its region
// How far a copy may reach across its region past the region's width when
// the packer stops: each atom sqrt(precision) past a face, on either side.
float fit_slack(float precision);
// A length as messages give it: one decimal.
std::string one_decimal(float v);
// Three lengths as messages give them: "a x b x c A", one decimal.
std::string extent_figures(const std::array<float, 3>& e);
// A box region as messages give it: "a x b x c A (x lo to hi, y lo to hi,
// z lo to hi)", one decimal.
std::string box_figures(const Vec3& lo, const Vec3& hi);
// The axes along which `extent` is more than `room` and `slack`: their
// letters ("y", "x and z"; empty when none) and which they are.
struct AxesOver {
  std::string letters;
  std::array<bool, 3> over{};
};
AxesOver axes_over(const Vec3& extent, const Vec3& room, float slack);
// "the molecule spans a x b x c A along its principal axes"
std::string principal_spans(const std::array<float, 3>& principal);
// " and is t A thick at its thinnest, more than the w A across the {what}"
std::string thicker_than(float thinnest, float across, std::string_view what);
// " spans a x b x c A along x, y and z, more than the {what} along {axes}"
std::string turned_spans(const Vec3& extent, std::string_view what, std::string_view axes);

// A centre with every coordinate in [radius, size - radius) (relative to the
// box origin), or in [0, size) on an axis shorter than the molecule's
// diameter. InvalidConfig "structure radius exceeds box size" when the
// diameter reaches the box diagonal (no orientation fits).
PResult<Vec3> random_center(Rng& rng, const Vec3& size, float radius);

// out = R(q) p + centre for every template atom p, in template order.
void transform_positions_into(const MoleculeTemplate& t, const Quaternion& q, const Vec3& centre,
                              std::vector<Vec3>& out);

// Whether a constraint holds atoms inside a box.
bool is_inside_box(const zodi_core::constraints::ConstraintSpec& c);

// Whether the positions of one copy (template order) satisfy the structure's
// constraints and atom constraints; with a periodic box positions are judged
// by their image inside it.
bool satisfies_structure_constraints(std::span<const Vec3> positions, const config::StructureSpec& s,
                                     const std::optional<PbcBox>& pbc);

// The sum of the positive constraint penalties of atom k (1-based within its
// molecule) at p: the structure's constraints and those of its atom
// constraints that name k.
float constraint_violation(const config::StructureSpec& s, std::size_t k, const Vec3& p);

// transform_positions_into and then satisfies_structure_constraints for a
// structure whose constraints are all inside boxes and that has no atom
// constraints, stopping at the first atom outside them: the same positions
// (up to that atom) and the same verdict.
bool place_inside_boxes(const MoleculeTemplate& t, const Quaternion& q, const Vec3& centre,
                        const config::StructureSpec& s, const std::optional<PbcBox>& pbc, std::vector<Vec3>& out);

// The structure's chain letter, or with changechains the letter of the
// molecule number (A-Z, 1-9, 0, then '#').
void apply_chain(std::span<AtomRecord> atoms, const config::StructureSpec& s, std::int32_t molecule_number);

// A restartable stopwatch for the snapshot intervals.
class SnapshotClock {
 public:
  SnapshotClock() : start_(std::chrono::steady_clock::now()) {}
  float seconds() const;
  void restart() { start_ = std::chrono::steady_clock::now(); }

 private:
  std::chrono::steady_clock::time_point start_;
};

// The current system written to the configured output (box sides when the
// run is periodic or asks for them), noted in the file as a snapshot taken
// before the run ended.
PStatus write_snapshot(const config::PackConfig& config, std::span<const AtomRecord> atoms,
                       std::span<const Bond> bonds, std::span<const std::uint64_t> ter, const Vec3& box_size);
// A snapshot once the clock shows `writeout` seconds (restarting it).
PStatus maybe_write_snapshot(const config::PackConfig& config, std::span<const AtomRecord> atoms,
                             std::span<const Bond> bonds, std::span<const std::uint64_t> ter, const Vec3& box_size,
                             SnapshotClock& clock);
// A snapshot at once, when an output is configured.
PStatus write_bad_snapshot(const config::PackConfig& config, std::span<const AtomRecord> atoms,
                           std::span<const Bond> bonds, std::span<const std::uint64_t> ter, const Vec3& box_size);

}  // namespace vorn_pack::pack_ops
