#include "vorn-pack/src/pack_ops.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "support/src/unicode.hpp"
#include "vorn-structure/src/io.hpp"
#include "zodi-core/src/constraints.hpp"

namespace vorn_pack::pack_ops {

using zodi_core::constraints::ConstraintMode;
using zodi_core::constraints::ConstraintSpec;
using zodi_core::constraints::ShapeSpec;

void measure_template(MoleculeTemplate& t) {
  float r2 = 0.0f, d2 = 0.0f;
  const std::size_t n = t.atoms.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3& p = t.atoms[i].position;
    r2 = std::fmax(r2, p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    for (std::size_t j = i + 1; j < n; ++j) {
      const Vec3& q = t.atoms[j].position;
      const float dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
      d2 = std::fmax(d2, dx * dx + dy * dy + dz * dz);
    }
  }
  t.radius = std::sqrt(r2);
  const float d = std::sqrt(d2);
  t.diameter = d == 0.0f ? 1.0f : d;
  std::set<std::int32_t> resids;
  for (const AtomRecord& a : t.atoms) resids.insert(a.resid);
  t.first_resid = resids.empty() ? 1 : *resids.begin();
  t.residue_count = std::max<std::int32_t>(static_cast<std::int32_t>(resids.size()), 1);
}

PResult<Vec3> random_center(Rng& rng, const Vec3& size, float radius) {
  // Only a molecule longer than the box diagonal fits in no orientation; one
  // wider than an edge fits once turned, so its centre may lie anywhere on
  // that axis and the orientation and constraints decide.
  const float d = 2.0f * radius;
  if (!(d * d < size[0] * size[0] + size[1] * size[1] + size[2] * size[2]))
    return Err(PackError::InvalidConfig("structure radius exceeds box size"));
  Vec3 v;
  for (int k = 0; k < 3; ++k)
    v[k] = d < size[k] ? rng.uniform_f32(radius, size[k] - radius) : rng.uniform_f32(0.0f, size[k]);
  return v;
}

void transform_positions_into(const MoleculeTemplate& t, const Quaternion& q, const Vec3& centre,
                              std::vector<Vec3>& out) {
  out.clear();
  out.reserve(t.atoms.size());
  const float ux = q.x, uy = q.y, uz = q.z, w = q.w;
  const float uu = ux * ux + uy * uy + uz * uz;
  const float ww = w * w - uu;
  for (const AtomRecord& a : t.atoms) {
    const Vec3& p = a.position;
    const float up = ux * p[0] + uy * p[1] + uz * p[2];
    const float cx = uy * p[2] - uz * p[1], cy = uz * p[0] - ux * p[2], cz = ux * p[1] - uy * p[0];
    out.push_back({2.0f * up * ux + ww * p[0] + 2.0f * w * cx + centre[0],
                   2.0f * up * uy + ww * p[1] + 2.0f * w * cy + centre[1],
                   2.0f * up * uz + ww * p[2] + 2.0f * w * cz + centre[2]});
  }
}

namespace {

bool is_inside_box(const ConstraintSpec& c) {
  return c.mode == ConstraintMode::Inside && std::holds_alternative<ShapeSpec::Box>(c.shape.variant());
}

}  // namespace

bool satisfies_structure_constraints(std::span<const Vec3> positions, const config::StructureSpec& s,
                                     const std::optional<PbcBox>& pbc) {
  namespace zc = zodi_core::constraints;
  if (s.constraints.empty() && s.atom_constraints.empty()) return true;
  if (s.atom_constraints.empty()) {
    if (std::all_of(s.constraints.begin(), s.constraints.end(), is_inside_box)) {
      for (const Vec3& raw : positions) {
        const Vec3 p = pbc ? pbc->wrap(raw) : raw;
        for (const ConstraintSpec& c : s.constraints) {
          const auto& b = std::get<ShapeSpec::Box>(c.shape.variant());
          for (int k = 0; k < 3; ++k)
            if (!(b.min[k] <= p[k] && p[k] <= b.max[k])) return false;
        }
      }
      return true;
    }
    return zc::satisfies_constraints(positions, s.constraints, pbc);
  }
  if (!zc::satisfies_constraints(positions, s.constraints, pbc)) return false;
  for (const config::AtomConstraintSpec& ac : s.atom_constraints) {
    for (const std::uint64_t k : ac.indices) {
      if (k == 0 || k > positions.size()) return false;
      if (!zc::satisfies_constraints(positions.subspan(static_cast<std::size_t>(k - 1), 1),
                                     std::span<const ConstraintSpec>(&ac.constraint, 1), pbc))
        return false;
    }
  }
  return true;
}

void apply_chain(std::span<AtomRecord> atoms, const config::StructureSpec& s, std::int32_t molecule_number) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
  char32_t c;
  if (s.chain) {
    if (s.chain->empty()) return;
    c = vorn_support::unicode::to_u32(*s.chain).front();
  } else if (s.changechains) {
    const std::int32_t m = std::max(molecule_number, 1);
    c = m > 36 ? U'#' : static_cast<char32_t>(kAlphabet[m - 1]);
  } else {
    return;
  }
  for (AtomRecord& a : atoms) a.chain = c;
}

float SnapshotClock::seconds() const {
  const auto d = std::chrono::steady_clock::now() - start_;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return static_cast<float>(ns / 1000000000) + static_cast<float>(ns % 1000000000) / 1e9f;
}

PStatus write_snapshot(const config::PackConfig& config, std::span<const AtomRecord> atoms,
                       std::span<const Bond> bonds, std::span<const std::uint64_t> ter, const Vec3& box_size) {
  if (!config.output) return {};
  vorn_structure::model::PackOutput out;
  out.atoms.assign(atoms.begin(), atoms.end());
  out.bonds.assign(bonds.begin(), bonds.end());
  out.ter_after.assign(ter.begin(), ter.end());
  out.box_lengths = box_size;
  auto written = vorn_structure::io::write_output(out, *config.output, config.pbc || config.add_box_sides,
                                                  !config.ignore_conect, config.hexadecimal_indices,
                                                  config.add_box_sides_fix.value_or(0.0f));
  if (!written.ok()) return Err(PackError::from(written.error()));
  return {};
}

PStatus maybe_write_snapshot(const config::PackConfig& config, std::span<const AtomRecord> atoms,
                             std::span<const Bond> bonds, std::span<const std::uint64_t> ter, const Vec3& box_size,
                             SnapshotClock& clock) {
  if (!config.writeout || !(*config.writeout > 0.0f) || !config.output) return {};
  if (!(clock.seconds() >= *config.writeout)) return {};
  VORN_TRY(write_snapshot(config, atoms, bonds, ter, box_size));
  clock.restart();
  return {};
}

PStatus write_bad_snapshot(const config::PackConfig& config, std::span<const AtomRecord> atoms,
                           std::span<const Bond> bonds, std::span<const std::uint64_t> ter, const Vec3& box_size) {
  return write_snapshot(config, atoms, bonds, ter, box_size);
}

}  // namespace vorn_pack::pack_ops
