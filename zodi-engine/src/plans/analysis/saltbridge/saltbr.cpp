#include "zodi-engine/src/plans/analysis/saltbridge/saltbr.hpp"

#include <cmath>
#include <limits>

namespace zodi_engine::plans::analysis::saltbr {

using zodi_core::CellBox;
using zodi_core::ZodiError;

namespace {

std::string group_label(const System& system, std::size_t atom, GroupBy by) {
  const auto& at = system.atoms;
  const std::string_view rn = system.str(at.resname_id[atom]);
  const std::string resname = rn.empty() ? std::string("RES") : std::string(rn);
  const std::string_view ch = system.str(at.chain_id[atom]);
  const std::string chain = ch.empty() ? std::to_string(at.chain_id[atom]) : std::string(ch);
  const std::string resid = std::to_string(at.resid[atom]);
  switch (by.value) {
    case GroupBy::Value::Atom:
      return resname + resid + "-" + std::to_string(atom + 1);
    case GroupBy::Value::Resid:
      return resname + resid;
    case GroupBy::Value::Chain:
      return "chain:" + chain;
    case GroupBy::Value::ResidChain:
      return resname + resid + "@" + chain;
  }
  return resname + resid;
}

}  // namespace

ZStatus SaltBridgePlan::init(const System& system, const Device& device) {
  (void)device;
  time.clear();
  distances.clear();
  frames = 0;
  if (charges.size() != system.n_atoms())
    return vorn_support::Err(ZodiError::Mismatch("charges length does not match atom count"));
  for (const double q : charges)
    if (!std::isfinite(q)) return vorn_support::Err(ZodiError::Parse("saltbr charges must contain only finite values"));
  if (truncate && (!std::isfinite(*truncate) || !(*truncate > 0.0)))
    return vorn_support::Err(ZodiError::Parse("saltbr truncate must be finite and > 0"));
  if (contact_cutoff && (!std::isfinite(*contact_cutoff) || !(*contact_cutoff > 0.0)))
    return vorn_support::Err(ZodiError::Parse("saltbr contact_cutoff must be finite and > 0"));
  if (!std::isfinite(length_scale) || !(length_scale > 0.0))
    return vorn_support::Err(ZodiError::Parse("saltbr length_scale must be finite and > 0"));
  const grouping::GroupSpec group_spec{selection, std::nullopt, group_by};
  auto map = VORN_TRY(group_spec.build(system));
  groups.clear();
  group_labels.clear();
  group_charge.clear();
  group_sign.clear();
  for (auto& g : map.groups) {
    double q = 0.0;
    for (const std::size_t a : g) {
      if (a >= charges.size())
        return vorn_support::Err(ZodiError::Mismatch("saltbr selection index out of bounds"));
      q += charges[a];
    }
    if (std::abs(q) <= 1e-5) continue;
    group_labels.push_back(g.empty() ? std::string() : group_label(system, g.front(), group_by));
    group_charge.push_back(q);
    group_sign.push_back(q > 0.0 ? int8_t{1} : int8_t{-1});
    groups.push_back(std::move(g));
  }
  if (groups.size() < 2)
    return vorn_support::Err(ZodiError::Mismatch("saltbr requires at least two non-neutral charged groups"));
  pair_group_index.clear();
  pair_labels.clear();
  pair_class.clear();
  for (std::size_t i = 0; i + 1 < groups.size(); ++i)
    for (std::size_t j = i + 1; j < groups.size(); ++j) {
      pair_group_index.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(j)});
      pair_labels.push_back(group_labels[i] + ":" + group_labels[j]);
      const bool pi = group_sign[i] > 0, pj = group_sign[j] > 0;
      pair_class.push_back(pi && pj ? 0 : (!pi && !pj ? 1 : 2));
    }
  min_distance.assign(pair_group_index.size(), std::numeric_limits<float>::infinity());
  contact_count.assign(pair_group_index.size(), 0);
  return {};
}

ZStatus SaltBridgePlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  if (chunk.coords.size() < chunk.n_frames * chunk.n_atoms)
    return vorn_support::Err(ZodiError::Mismatch("trajectory atom count does not match system"));
  for (const auto& g : groups)
    for (const std::size_t a : g)
      if (a >= chunk.n_atoms)
        return vorn_support::Err(ZodiError::Mismatch("trajectory atom count does not match system"));
  const std::size_t ng = groups.size();
  centres_.resize(ng);
  distances.reserve(distances.size() + chunk.n_frames * pair_group_index.size());
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    time.push_back(chunk.time_ps && f < chunk.time_ps->size() ? (*chunk.time_ps)[f] : static_cast<float>(frames));
    const auto* frame = chunk.coords.data() + f * chunk.n_atoms;
    for (std::size_t g = 0; g < ng; ++g) {
      double c[3] = {0.0, 0.0, 0.0};
      for (const std::size_t a : groups[g]) {
        const double q = charges[a];
        for (int k = 0; k < 3; ++k) c[k] += q * static_cast<double>(frame[a][static_cast<std::size_t>(k)]);
      }
      for (int k = 0; k < 3; ++k) centres_[g][static_cast<std::size_t>(k)] = length_scale * c[k] / group_charge[g];
    }
    std::array<double, 3> len{0.0, 0.0, 0.0};
    const bool ortho = f < chunk.box.size() && chunk.box[f].kind == CellBox::Kind::Orthorhombic;
    if (ortho)
      for (std::size_t k = 0; k < 3; ++k) len[k] = static_cast<double>(chunk.box[f].v[k]) * length_scale;
    for (std::size_t p = 0; p < pair_group_index.size(); ++p) {
      const auto& ci = centres_[pair_group_index[p][0]];
      const auto& cj = centres_[pair_group_index[p][1]];
      double d2 = 0.0;
      for (std::size_t k = 0; k < 3; ++k) {
        double d = cj[k] - ci[k];
        if (ortho && len[k] > 0.0) d -= len[k] * std::round(d / len[k]);
        d2 += d * d;
      }
      const double dist = std::sqrt(d2);
      const float v = static_cast<float>(dist);
      distances.push_back(v);
      if (v < min_distance[p]) min_distance[p] = v;
      if (contact_cutoff && dist < *contact_cutoff) ++contact_count[p];
    }
    ++frames;
  }
  return {};
}

ZResult<PlanOutput> SaltBridgePlan::finalize() {
  const std::size_t np = pair_group_index.size();
  std::vector<std::size_t> kept;
  for (std::size_t p = 0; p < np; ++p)
    if (!truncate || static_cast<double>(min_distance[p]) < *truncate) kept.push_back(p);
  std::vector<float> all = std::exchange(distances, {});
  PlanOutput::TimeSeries ts;
  ts.rows = static_cast<std::size_t>(frames);
  ts.cols = kept.size();
  ts.data.reserve(ts.rows * ts.cols);
  for (std::size_t f = 0; f < ts.rows; ++f)
    for (const std::size_t p : kept) ts.data.push_back(f * np + p < all.size() ? all[f * np + p] : 0.0f);
  auto filter = [&](auto& v) {
    std::remove_reference_t<decltype(v)> out;
    out.reserve(kept.size());
    for (const std::size_t p : kept) out.push_back(std::move(v[p]));
    v = std::move(out);
  };
  filter(pair_group_index);
  filter(pair_labels);
  filter(pair_class);
  filter(min_distance);
  filter(contact_count);
  ts.time = std::exchange(time, {});
  return PlanOutput(std::move(ts));
}

}  // namespace zodi_engine::plans::analysis::saltbr
