#pragma once
// Atom grouping of the group-based analysis plans: a selection turned into
// groups by atom, residue number, chain or (chain, residue) pair, optional
// per-group type ids, the flattened (CSR) form for the GPU and the group
// centres of mass of a block of frames on the CPU.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "zodi-core/src/error.hpp"
#include "zodi-core/src/frame.hpp"
#include "zodi-core/src/neighbors/periodic_cell.hpp"
#include "zodi-core/src/selection.hpp"
#include "zodi-core/src/system.hpp"

namespace zodi_engine::plans::analysis::grouping {

using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;

struct GroupBy {
  enum class Value : uint8_t { Atom = 0, Resid = 1, Chain = 2, ResidChain = 3 };
  Value value = Value::Atom;

  static constexpr GroupBy atom() { return {Value::Atom}; }
  static constexpr GroupBy resid() { return {Value::Resid}; }
  static constexpr GroupBy chain() { return {Value::Chain}; }
  static constexpr GroupBy resid_chain() { return {Value::ResidChain}; }
  // Exact, case-sensitive: "atom", "resid", "chain", "resid_chain" or
  // "chain_resid"; anything else is a parse error.
  static ZResult<GroupBy> parse(std::string_view text);
  friend bool operator==(GroupBy, GroupBy) = default;
};

struct GroupMap {
  std::vector<std::vector<std::size_t>> groups;
  std::optional<std::vector<std::size_t>> group_types;

  // One type id per group (zeros without a type list).
  std::vector<std::size_t> type_ids() const;
  // Groups per type id: [n_groups] without a type list, else
  // (largest id + 1) counts.
  std::vector<std::size_t> type_counts() const;
};

struct GroupSpec {
  Selection selection;
  std::optional<std::vector<std::size_t>> group_types;
  GroupBy group_by;

  ZResult<GroupMap> build(const System& system) const;
};

// (offsets, indices, max_len) of the groups, in order.
std::tuple<std::vector<uint32_t>, std::vector<uint32_t>, std::size_t> groups_to_csr(
    const std::vector<std::vector<std::size_t>>& groups);
std::vector<uint32_t> anchors_to_u32(const std::vector<std::array<std::size_t, 3>>& anchors);

// Mass-weighted centres of every group in every frame of `coords`
// (frame-major, n_atoms per frame), times `scale`; entry f * n_groups + g.
// Fails when n_atoms is 0 or an index is beyond n_atoms or the masses.
ZResult<std::vector<std::array<double, 3>>> compute_group_com(std::span<const std::array<float, 4>> coords,
                                                              std::size_t n_atoms,
                                                              const std::vector<std::vector<std::size_t>>& groups,
                                                              std::span<const double> masses, double scale);

// What a run keeps of its groups' cuts from frame to frame, one for each
// group by its number (FrameImage::whole_group): grown to the groups where
// first used, cleared by its owner when a run starts, freed with it.
using WholeKeeps = std::vector<zodi_core::neighbors::WholeKeep>;

// Group g's keep, or none without keeps (sized to n_groups on first use).
inline zodi_core::neighbors::WholeKeep* keep_of(WholeKeeps* keeps, std::size_t g, std::size_t n_groups) {
  if (!keeps) return nullptr;
  if (keeps->size() < n_groups) keeps->resize(n_groups);
  return &(*keeps)[g];
}

// Mass-weighted centres of the groups in one frame, times `scale`, each
// group made whole in the frame's cell (`image`, unscaled) and centred over
// its atoms present (centres::whole_weighted_sum): a group not split by the
// cell gets the plain centre to the bit. The origin for a group whose
// masses present do not sum to a positive value; not a number for one with
// no atom present. Atom indices must be below masses.size(). `keeps`, one
// for each group where given, are the run's.
void whole_group_centres(const std::array<float, 4>* frame, const std::vector<std::vector<std::size_t>>& groups,
                         std::span<const double> masses, const zodi_core::neighbors::FrameImage& image, double scale,
                         std::array<double, 3>* out, WholeKeeps* keeps = nullptr);

// A chunk's coordinates into `out`, for a device that takes plain weighted
// centres, such that those are the centres whole_group_centres gives: in
// each frame every group made whole in the frame's cell (no imaging in a
// singular one), and each absent atom of a group with atoms present put at
// the weighted centre of those. Atom indices must be below masses.size()
// and the chunk's atom count.
void whole_centre_coords(const zodi_core::FrameChunk& chunk, const std::vector<std::vector<std::size_t>>& groups,
                         std::span<const double> masses, std::vector<std::array<float, 4>>& out,
                         WholeKeeps* keeps = nullptr);

// A group of n atoms made whole from its first atom, each atom handed to
// place(k, d) with d its displacement from the first: the first with its
// zero step taken through the image, the rest as FrameImage::whole_group
// places them (diff(k, out) the raw difference atom k - first atom).
template <class Diff, class Place>
void place_group_whole(std::size_t n, const zodi_core::neighbors::FrameImage& image, Diff&& diff, Place&& place,
                       zodi_core::neighbors::WholeKeep* keep = nullptr) {
  double d0[3];
  diff(0, d0);
  image.apply(d0);
  place(std::size_t{0}, d0);
  image.whole_group(n, diff, place, nullptr, keep);
}

// Whether whole-making can change anything: some group has several atoms.
bool has_multi_atom_group(const std::vector<std::vector<std::size_t>>& groups);

// The atoms of a set of groups followed through a run and unwrapped in time,
// for the analyses that difference group centres over time (displacements,
// currents). The first frame starts every atom where it is read; each later
// frame adds each atom's displacement from the frame before, taken at the
// nearest image of the later frame's cell (orthorhombic or triclinic; no
// cell or a singular one adds it as it is). The centres are then plain
// mass-weighted centres of the unwrapped atoms, so a group of any extent
// keeps its shape, and a group broken by the cell in the first frame only
// shifts its centre by a constant, which every displacement cancels.
// An atom with a coordinate that is not finite is absent from that frame,
// and so is its group (its centre not a number); the atom unwraps from
// where it last was present, and starts where it is first present.
// Storage is sized once by reset; frames allocate nothing.
class AtomUnwrap {
 public:
  // Follows the atoms of `groups` with the masses (indexed by atom); a group
  // whose masses do not sum to a positive value is centred at the origin.
  // Atom indices must be below masses.size().
  void reset(const std::vector<std::vector<std::size_t>>& groups, std::span<const double> masses);
  // One frame of positions (x, y, z, w per atom, in input units). With
  // `selected`, the frame holds only the atoms of single-atom groups, group
  // g's atom at entry g.
  void advance(const std::array<float, 4>* frame, const zodi_core::CellBox& box, bool selected);
  // The group centres of the last frame advanced, times `scale`, into out
  // (one entry per group; not a number for a group absent from it).
  void centres(double scale, std::vector<std::array<double, 3>>& out) const;
  // Every frame of a chunk advanced in turn, each written to `out` (the
  // chunk's coordinates with the followed atoms at their unwrapped
  // positions, in single precision, an absent atom as read), for a device
  // that takes plain centres; `absent` gets one flag per frame and group
  // (frame-major), set for a group absent from the frame.
  void advance_chunk(const zodi_core::FrameChunk& chunk, bool selected, std::vector<std::array<float, 4>>& out,
                     std::vector<uint8_t>& absent);

 private:
  bool group_present(std::size_t g) const;

  std::vector<std::size_t> atoms_;     // the groups' atoms, group after group
  std::vector<std::size_t> offsets_;   // group g holds entries offsets_[g] .. offsets_[g + 1]
  std::vector<double> weights_;        // mass / group mass per entry (0 for a massless group)
  std::vector<std::array<double, 3>> previous_, unwrapped_;
  std::vector<uint8_t> seen_;     // per entry: present in some frame so far
  std::vector<uint8_t> present_;  // per entry: present in the last frame
  std::size_t absent_ = 0;        // entries absent from the last frame
  bool started_ = false;
};

// Group centres as displacements from where each group stood in the first frame
// given (in the first it was present in, for a group absent from the frames
// before, its centre not finite there): what the lag correlators store is
// single precision, which resolves a centre 10,000 A from the origin only to
// about 1e-3 A, while its displacement, taken here in double, keeps the
// resolution of the motion itself. A constant per group changes no displacement
// between two frames. A group of one atom at unit length scale keeps its
// coordinate as it is along an axis where it starts within kOneAtomReach of the
// origin (resolved to 2e-6 A or better, as runs near the origin always had it).
// Farther off, its unwrapped positions (which need not be single-precision
// numbers) and the multi-tau levels' means of its positions would be rounded at
// the resolution of its distance from the origin (6e-5 A at 1,000 A): it is
// moved by the whole number nearest its first coordinate. Such a move is exact
// for every single-precision position out there (each a multiple of its own
// resolution, 2^-18 or coarser), so a position as read keeps every digit while
// the atom stays that far out.
class CentreOrigin {
 public:
  static constexpr double kOneAtomReach = 32.0;

  // Every group shifted by its first centre.
  void reset(std::size_t n_groups) {
    origin_.assign(n_groups, {0.0, 0.0, 0.0});
    one_atom_.assign(n_groups, 0);
    set_.assign(n_groups, 0);
    pending_ = n_groups;
  }
  // Groups of several atoms, or of one at a length scale other than 1,
  // shifted by their first centre; groups of one atom at unit scale by the
  // whole number nearest it, along the axes where they start kOneAtomReach
  // or more from the origin.
  void reset(const std::vector<std::vector<std::size_t>>& groups, double scale) {
    reset(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) one_atom_[g] = groups[g].size() == 1 && scale == 1.0;
  }
  // Subtracts the origins taken from the first finite centres given since
  // reset (one entry per group); a centre not finite stays so.
  void shift(std::span<std::array<double, 3>> centres) {
    for (std::size_t g = 0; pending_ > 0 && g < origin_.size(); ++g) {
      const auto& c = centres[g];
      if (set_[g] || !(std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]))) continue;
      for (std::size_t k = 0; k < 3; ++k) {
        const bool far = std::fabs(c[k]) >= kOneAtomReach;
        origin_[g][k] = !one_atom_[g] ? c[k] : far ? std::round(c[k]) : 0.0;
      }
      set_[g] = 1;
      --pending_;
    }
    for (std::size_t g = 0; g < origin_.size(); ++g)
      for (std::size_t k = 0; k < 3; ++k) centres[g][k] -= origin_[g][k];
  }

 private:
  std::vector<std::array<double, 3>> origin_;
  std::vector<uint8_t> one_atom_;
  std::vector<uint8_t> set_;  // per group: origin taken
  std::size_t pending_ = 0;   // groups whose origin is still to be taken
};

}  // namespace zodi_engine::plans::analysis::grouping
