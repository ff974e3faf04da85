// Every plan that searches pairs within a cutoff gives identical results on
// the grid and by brute force: a table of cells (none, a cube with cutoffs
// near half its edge, an elongated box, skewed triclinic cells for the plans
// that image through them) over frames with atoms on the faces between grid
// cells, atoms outside the primary cell and pairs exactly half a cell apart;
// also with atoms far out of the bulk (no cell) or moved by up to ten cell
// vectors. The radial distribution is also checked against a plain scalar
// count.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/src/random.hpp"
#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/analysis/bondi_ffv/bondi_ffv.hpp"
#include "zodi-engine/src/plans/analysis/hbond/hbond.hpp"
#include "zodi-engine/src/plans/analysis/hydorder/hydorder.hpp"
#include "zodi-engine/src/plans/analysis/sorient/sorient.hpp"
#include "zodi-engine/src/plans/analysis/spol/spol.hpp"
#include "zodi-engine/src/plans/analysis/structure_factor/structure_factor.hpp"
#include "zodi-engine/src/plans/geometry/closest.hpp"
#include "zodi-engine/src/plans/geometry/contacts.hpp"
#include "zodi-engine/src/plans/geometry/neighbors.hpp"
#include "zodi-engine/src/plans/geometry/randomize_ions.hpp"
#include "zodi-engine/src/plans/rdf/rdf.hpp"
#include "zodi-engine/tests/plain_atoms.hpp"

namespace {

using namespace zodi_engine::executor;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::neighbors::PairSearch;
using zodi_core::neighbors::Strategy;
using Pos = std::array<float, 4>;
using Frame = std::vector<Pos>;
namespace geo = zodi_engine::plans::geometry;
using geo::distance::Pbc;

constexpr std::size_t kAtoms = 240;

using plain_atoms::make_system;

using plain_atoms::sel;

std::vector<uint32_t> every(uint32_t step, uint32_t from) {
  std::vector<uint32_t> out;
  for (uint32_t i = from; i < kAtoms; i += step) out.push_back(i);
  return out;
}

// Odd atoms: none; 4 % in two clusters 10^3 A out and 3 % spread 10^2 to
// 10^5 A out; a fifth moved by up to 10 cell vectors each way.
enum class Odd { None, FarOut, CellShift };

struct Box {
  std::string name;
  CellBox cell;
  double cutoff;
  Odd odd = Odd::None;
};

// Frames of random atoms: a quarter on faces between grid cells (eighths
// of the cell vectors), a fifth moved by whole cell vectors (one each way,
// or up to ten), some far out, and atom 2 exactly half the first cell
// vector away from atom 0.
std::vector<Frame> frames_for(const Box& box, uint64_t seed) {
  auto rng = vorn_support::rng::ChaCha12::from_seed(seed);
  const auto m = box.cell.is_none() ? std::array<float, 9>{18, 0, 0, 0, 18, 0, 0, 0, 18} : box.cell.as_matrix();
  std::vector<Frame> frames(3, Frame(kAtoms));
  for (auto& frame : frames) {
    for (auto& p : frame) {
      float f[3];
      for (float& v : f) {
        v = rng.next_u32() % 4 == 0 ? static_cast<float>(rng.next_u32() % 9) / 8.0f : rng.standard_f32();
        const uint32_t reach = box.odd == Odd::CellShift ? 10 : 1;
        if (!box.cell.is_none() && rng.next_u32() % 5 == 0)
          v += static_cast<float>(int(rng.next_u32() % (2 * reach + 1)) - int(reach));
      }
      for (int k = 0; k < 3; ++k) p[k] = f[0] * m[k] + f[1] * m[3 + k] + f[2] * m[6 + k];
      p[3] = 1.0f;
      const uint32_t pick = rng.next_u32() % 100;
      if (box.odd == Odd::FarOut && pick < 7) {
        // Two clusters of atoms within a cutoff of each other, or alone.
        const float d = pick < 4 ? 1e3f : std::pow(10.0f, 2.0f + 3.0f * rng.standard_f32());
        const float at[3] = {pick % 2 == 0 ? d : -d, 0.5f * d, pick < 4 ? 0.0f : -d};
        for (int k = 0; k < 3; ++k) p[k] = at[k] + float(box.cutoff) * (rng.standard_f32() - 0.5f);
      }
    }
    frame[0] = {0.25f * m[0], 0.5f * m[4], 0.5f * m[8], 1.0f};
    frame[2] = {0.75f * m[0], 0.5f * m[4], 0.5f * m[8], 1.0f};
  }
  return frames;
}

ZResult<PlanOutput> run(Plan& plan, const std::vector<Frame>& frames, const CellBox& cell) {
  std::vector<SelectedFrame> sf;
  for (std::size_t f = 0; f < frames.size(); ++f) sf.push_back(SelectedFrame{frames[f], float(f), cell});
  SelectedFramesReader reader(std::move(sf), kAtoms);
  Executor ex(make_system(kAtoms));
  ex.with_chunk_frames(2);
  return ex.run_plan(plan, reader);
}

// Every number of an output, in order.
std::vector<double> numbers(const PlanOutput& out) {
  std::vector<double> v;
  auto add = [&](const auto& list) {
    for (const auto x : list) v.push_back(static_cast<double>(x));
  };
  if (const auto* r = out.get_if<RdfOutput>()) {
    add(r->counts);
    add(r->g);
  } else if (const auto* h = out.get_if<PlanOutput::Histogram>()) {
    add(h->counts);
  } else if (const auto* s = out.get_if<PlanOutput::Series>()) {
    add(s->values);
  } else if (const auto* mx = out.get_if<PlanOutput::Matrix>()) {
    add(mx->data);
  } else if (const auto* t = out.get_if<PlanOutput::TimeSeries>()) {
    add(t->data);
  } else if (const auto* sf = out.get_if<StructureFactorOutput>()) {
    add(sf->g_r);
    add(sf->s_q);
  } else if (const auto* so = out.get_if<SOrientOutput>()) {
    add(so->cos_theta1_distribution);
    add(so->abs_cos_theta2_distribution);
    add(so->mean_cos_theta1);
    add(so->mean_p2_theta2);
    add(so->counts);
  } else if (const auto* sp = out.get_if<SpolOutput>()) {
    add(sp->shell_count);
    add(std::vector<float>{sp->average_dipole, sp->dipole_std, sp->average_radial_dipole,
                           sp->average_radial_polarization});
  } else if (const auto* ho = out.get_if<HydOrderOutput>()) {
    add(std::vector<float>{ho->sg_mean, ho->sk_mean});
    add(ho->sg_grid);
    add(ho->sk_grid);
    add(ho->counts);
  }
  return v;
}

// A plan under test: built afresh, its search forced to one strategy.
struct PlanCase {
  std::string name;
  bool triclinic;  // the plan images through triclinic cells
  std::function<std::unique_ptr<Plan>(const Box&, bool periodic, PairSearch*& search)> make;
  bool needs_cell = false;  // the plan runs only on frames with a cell
  // Sums the plan keeps in double precision after its run (the output
  // rounds them to single precision), compared bit for bit too.
  std::function<std::vector<double>(const Plan&)> sums = nullptr;
};

template <class P>
P pair_plan(std::vector<uint32_t> a, std::vector<uint32_t> b, bool periodic) {
  P p;
  p.sel_a = sel(std::move(a));
  p.sel_b = sel(std::move(b));
  p.pbc = periodic ? Pbc::Orthorhombic : Pbc::None;
  return p;
}

std::vector<PlanCase> plan_cases() {
  std::vector<PlanCase> out;
  const Selection shared = sel(every(2, 0));
  auto rdf_case = [&](std::string name, bool same, bool histogram) {
    out.push_back({name, false, [=](const Box& box, bool periodic, PairSearch*& search) -> std::unique_ptr<Plan> {
                     const Selection b = same ? shared : sel(every(3, 0));
                     const float r_max = static_cast<float>(box.cutoff);
                     if (histogram) {
                       auto p = std::make_unique<zodi_engine::plans::rdf::PairDistPlan>(shared, b, 37, r_max, periodic);
                       search = &p->scratch.search;
                       return p;
                     }
                     auto p = std::make_unique<zodi_engine::plans::rdf::RdfPlan>(shared, b, 37, r_max, periodic);
                     search = &p->scratch.search;
                     return p;
                   }});
  };
  rdf_case("rdf, one list", true, false);
  rdf_case("rdf, two lists", false, false);
  rdf_case("pair distances", true, true);
  out.push_back({"neighbour count", false, [](const Box& box, bool periodic, PairSearch*& search) -> std::unique_ptr<Plan> {
                   auto p = std::make_unique<geo::neighbors::SearchNeighborsPlan>();
                   p->target = sel(every(7, 3));
                   p->probe = sel(every(2, 1));
                   p->cutoff = box.cutoff * 0.4;
                   p->pbc = periodic ? Pbc::Orthorhombic : Pbc::None;
                   search = &p->search;
                   return p;
                 }});
  for (const bool same : {true, false})
    out.push_back({same ? "native contacts, one list" : "native contacts, two lists", false,
                   [same, shared](const Box& box, bool periodic, PairSearch*& search) -> std::unique_ptr<Plan> {
                     auto p = std::make_unique<geo::contacts::NativeContactsPlan>();
                     p->sel_a = shared;
                     p->sel_b = same ? shared : sel(every(3, 0));
                     p->cutoff = box.cutoff * 0.5;
                     p->pbc = periodic ? Pbc::Orthorhombic : Pbc::None;
                     p->reference_is_frame0 = true;
                     search = &p->search;
                     return p;
                   }});
  out.push_back({"minimum distance", false, [](const Box&, bool periodic, PairSearch*& search) -> std::unique_ptr<Plan> {
                   auto p = std::make_unique<geo::neighbors::MindistPlan>(
                       pair_plan<geo::neighbors::MindistPlan>(every(5, 0), every(5, 2), periodic));
                   search = &p->search;
                   return p;
                 }});
  out.push_back({"closest solvent", false, [](const Box&, bool periodic, PairSearch*& search) -> std::unique_ptr<Plan> {
                   auto p = std::make_unique<geo::closest::ClosestPlan>();
                   p->target = sel(every(40, 5));
                   p->probe = sel(every(2, 0));
                   p->n_solvents = 9;
                   p->pbc = periodic ? Pbc::Orthorhombic : Pbc::None;
                   search = &p->search;
                   return p;
                 }});
  for (const bool angle : {false, true})
    out.push_back({angle ? "hydrogen bonds, angle" : "hydrogen bonds, distance", true,
                   [angle](const Box& box, bool, PairSearch*& search) -> std::unique_ptr<Plan> {
                     using zodi_engine::plans::analysis::hbond::HbondPlan;
                     auto p = std::make_unique<HbondPlan>(sel(every(3, 0)), sel(every(2, 0)), -box.cutoff * 0.6);
                     if (angle) *p = std::move(*p).with_hydrogens(sel(every(3, 1)), 30.0);
                     search = &p->search;
                     return p;
                   }});
  for (const bool scaled : {false, true})
    out.push_back({scaled ? "structure factor, scaled" : "structure factor", false,
                   [scaled, shared](const Box& box, bool periodic, PairSearch*& search) -> std::unique_ptr<Plan> {
                     using zodi_engine::plans::analysis::structure_factor::StructureFactorPlan;
                     const double s = scaled ? 0.5 : 1.0;
                     auto p = std::make_unique<StructureFactorPlan>(shared, 41, 9, periodic, box.cutoff * s, 2.0);
                     p->length_scale = s;
                     search = &p->search;
                     return p;
                   }});
  // Dense atoms, and few (a search radius near half the cell, and atoms
  // whose fourth neighbour lies beyond it).
  // A radius holding about five neighbours sends many atoms to a wider search.
  for (const uint32_t step : {1u, 6u})
    out.push_back({step == 1 ? "tetrahedral order" : "tetrahedral order, sparse", true,
                   [step](const Box&, bool, PairSearch*& search) -> std::unique_ptr<Plan> {
                     using zodi_engine::plans::analysis::hydorder::HydOrderPlan;
                     auto p = std::make_unique<HydOrderPlan>();
                     p->selection = sel(every(step, 0));
                     p->search_neighbours = step == 1 ? 5.0 : 16.0;
                     p->bin = 4.0;
                     p->length_scale = step == 1 ? 1.0 : 0.1;
                     if (step != 1) p->bin = 0.4;
                     search = &p->search;
                     return p;
                   },
                   false, [](const Plan& plan) {
                     const auto& p = dynamic_cast<const zodi_engine::plans::analysis::hydorder::HydOrderPlan&>(plan);
                     return std::vector<double>{p.total_sg, p.total_sk};
                   }});
  // Spheres half the cutoff wide among many atoms, and a cutoff wide among few.
  for (const bool wide : {false, true})
    out.push_back({wide ? "free volume insertion, wide spheres" : "free volume insertion", false,
                   [wide](const Box& box, bool, PairSearch*& search) -> std::unique_ptr<Plan> {
                     using zodi_engine::plans::analysis::bondi_ffv::BondiFfvPlan;
                     auto p = std::make_unique<BondiFfvPlan>(sel(every(wide ? 40 : 4, 1)));
                     p->probe_radius = (wide ? 1.0 : 0.5) * box.cutoff - 1.7;  // 1.7: the radius of X
                     p->ninsert_per_nm3 = 5000;
                     p->seed = 17;
                     search = &p->search;
                     return p;
                   },
                   true});
  // Three-atom molecules around many reference atoms (each solute atom) or
  // one centre, out to a profile extent near the cutoff.
  for (const bool com : {false, true}) {
    out.push_back({com ? "solvent orientation, centre" : "solvent orientation", true,
                   [com](const Box& box, bool, PairSearch*& search) -> std::unique_ptr<Plan> {
                     auto p = std::make_unique<zodi_engine::plans::analysis::sorient::SOrientPlan>();
                     p->solute_selection = sel(com ? every(60, 1) : every(13, 1));
                     for (uint32_t k = 0; 3 * k + 2 < kAtoms; ++k) {
                       p->atom1_indices.push_back(3 * k);
                       p->atom2_indices.push_back(3 * k + 1);
                       p->atom3_indices.push_back(3 * k + 2);
                     }
                     p->r_max = box.cutoff * 0.6;
                     p->r_profile_max = box.cutoff;
                     p->rbin = 2.0;
                     p->cbin = 0.1;
                     p->use_com = com;
                     p->use_vector23 = com;
                     search = &p->search();
                     return p;
                   },
                   false, [](const Plan& plan) {
                     const auto& p = dynamic_cast<const zodi_engine::plans::analysis::sorient::SOrientPlan&>(plan);
                     std::vector<double> v = p.profile_cos_sum;
                     v.insert(v.end(), p.profile_p2_sum.begin(), p.profile_p2_sum.end());
                     v.push_back(p.window_cos_sum);
                     v.push_back(p.window_p2_sum);
                     return v;
                   }});
  }
  // Every atom its own residue: ions trade places with residues at least a
  // distance near the cutoff from the around group.
  out.push_back({"ion randomisation", true, [](const Box& box, bool periodic, PairSearch*& search) -> std::unique_ptr<Plan> {
                   using geo::pbc::RandomizeIonsPlan;
                   auto p = std::make_unique<RandomizeIonsPlan>(sel(every(37, 4)), 99);
                   p->with_around(sel(every(11, 2)), box.cutoff * 0.5, 0.0, !periodic);
                   search = &p->search;
                   return p;
                 }});
  return out;
}

const std::vector<Box>& boxes() {
  static const std::vector<Box> table = {
      {"no cell", CellBox::None(), 4.1},
      {"cube, cutoff near half the edge", CellBox::Orthorhombic(20, 20, 20), 9.93},
      {"cube", CellBox::Orthorhombic(20, 20, 20), 4.6},
      {"elongated", CellBox::Orthorhombic(40, 17, 13), 6.4},
      {"skewed triclinic", CellBox::Triclinic({22, 0, 0, 7, 20, 0, -5, 4, 19}), 4.8},
      {"triclinic, cutoff near half a height", CellBox::Triclinic({22, 0, 0, 7, 20, 0, -5, 4, 19}), 9.1},
      {"rhombic dodecahedron", CellBox::Triclinic({20, 0, 0, 0, 20, 0, 10, 10, 14.142136f}), 4.8},
      {"no cell, atoms far out", CellBox::None(), 4.1, Odd::FarOut},
      {"cube, moved by up to ten cell vectors", CellBox::Orthorhombic(20, 20, 20), 4.6, Odd::CellShift},
      {"skewed triclinic, moved by up to ten cell vectors", CellBox::Triclinic({22, 0, 0, 7, 20, 0, -5, 4, 19}), 4.8,
       Odd::CellShift},
      {"cube through a + b and a + b + c", CellBox::Triclinic({20, 0, 0, 20, 20, 0, 20, 20, 20}), 4.6},
      {"long triclinic", CellBox::Triclinic({20, 0, 0, 6.3f, 78.1f, 0, 9.7f, -6.6f, 6.3f}), 4.6},
  };
  return table;
}

TEST(PairSearchPlans, GridAndBruteForceAgree) {
  for (const PlanCase& pc : plan_cases()) {
    for (const Box& box : boxes()) {
      if (box.cell.is_triclinic() && !pc.triclinic) continue;
      if (box.cell.is_none() && pc.needs_cell) continue;
      // (tetrahedral order maps every atom on a grid of voxels)
      if (box.odd == Odd::FarOut && pc.name.rfind("tetrahedral", 0) == 0) continue;
      for (const bool periodic : {false, true}) {
        if (periodic && box.cell.is_none()) continue;
        SCOPED_TRACE(pc.name + " / " + box.name + (periodic ? " / imaged" : ""));
        const auto frames = frames_for(box, 11 + static_cast<uint64_t>(box.cutoff * 100));
        // Brute force, then the grid with cells a cutoff, a half and a
        // third of one wide.
        std::vector<double> results[4];
        for (int way = 0; way < 4; ++way) {
          PairSearch* search = nullptr;
          auto plan = pc.make(box, periodic, search);
          search->strategy = way == 0 ? Strategy::BruteForce : Strategy::Grid;
          search->subdivision = way;
          auto out = run(*plan, frames, box.cell);
          ASSERT_TRUE(out.ok()) << out.error().to_string();
          results[way] = numbers(*out);
          if (pc.sums) {
            const auto extra = pc.sums(*plan);
            results[way].insert(results[way].end(), extra.begin(), extra.end());
          }
          if (pc.name.rfind("tetrahedral", 0) != 0) {
            EXPECT_EQ(search->uses_grid(), way > 0);
          }
        }
        ASSERT_FALSE(results[0].empty());
        for (int way = 1; way < 4; ++way) {
          ASSERT_EQ(results[0].size(), results[way].size());
          EXPECT_EQ(std::memcmp(results[0].data(), results[way].data(), results[0].size() * sizeof(double)), 0)
              << "subdivision " << way;
        }
        double total = 0.0;
        for (const double v : results[0]) total += std::fabs(v);
        EXPECT_GT(total, 0.0);  // something was found
      }
    }
  }
}

// A cube's lattice written through a + b and a + b + c is the cube: the
// hydrogen bonds and the counts of the solvent orientation are those of
// the cube, with the cell's own vectors and with the grid cut as the search
// chooses.
TEST(PairSearchPlans, CubeThroughSkewedVectorsCountsAsTheCube) {
  const CellBox cube = CellBox::Orthorhombic(20, 20, 20);
  const CellBox skewed = CellBox::Triclinic({20, 0, 0, 20, 20, 0, 20, 20, 20});
  const Box box{"cube", cube, 4.6};
  const auto frames = frames_for(box, 23);
  for (const PlanCase& pc : plan_cases()) {
    if (pc.name.rfind("hydrogen bonds", 0) != 0 && pc.name.rfind("solvent orientation", 0) != 0) continue;
    SCOPED_TRACE(pc.name);
    std::vector<double> results[2];
    for (int k = 0; k < 2; ++k) {
      PairSearch* search = nullptr;
      auto plan = pc.make(box, true, search);
      search->strategy = Strategy::Grid;
      auto out = run(*plan, frames, k == 0 ? cube : skewed);
      ASSERT_TRUE(out.ok()) << out.error().to_string();
      if (const auto* so = out->get_if<SOrientOutput>()) {
        for (const auto c : so->counts) results[k].push_back(static_cast<double>(c));
      } else {
        results[k] = numbers(*out);
      }
      EXPECT_TRUE(search->uses_grid());
    }
    ASSERT_FALSE(results[0].empty());
    EXPECT_EQ(results[0], results[1]);
    double total = 0.0;
    for (const double v : results[0]) total += v;
    EXPECT_GT(total, 0.0);
  }
}

// Atoms with a coordinate that is not finite take part in no pair: each
// plan gives what it gives with them left out of its selections, on the
// grid and by brute force, in frames that also hold atoms far beyond the
// rest (strays of an open grid, or atoms many cells away).
TEST(PairSearchPlans, AtomsNotFiniteCountAsLeftOut) {
  const std::vector<uint32_t> bad = {6, 9, 10, 13, 24, 31};
  using Keep = std::function<std::vector<uint32_t>(std::vector<uint32_t>)>;
  struct Maker {
    std::string name;
    bool triclinic;
    std::function<std::unique_ptr<Plan>(const Box&, bool periodic, const Keep&, PairSearch*&)> make;
  };
  auto hist = [](bool same) {
    return [same](const Box& box, bool periodic, const Keep& keep, PairSearch*& search) -> std::unique_ptr<Plan> {
      const Selection a = sel(keep(every(2, 0)));
      auto p = std::make_unique<zodi_engine::plans::rdf::PairDistPlan>(
          a, same ? a : sel(keep(every(3, 1))), 37, static_cast<float>(box.cutoff), periodic);
      search = &p->scratch.search;
      return p;
    };
  };
  auto contacts = [](bool same) {
    return [same](const Box& box, bool periodic, const Keep& keep, PairSearch*& search) -> std::unique_ptr<Plan> {
      auto p = std::make_unique<geo::contacts::NativeContactsPlan>();
      p->sel_a = sel(keep(every(2, 0)));
      p->sel_b = same ? p->sel_a : sel(keep(every(3, 0)));
      p->cutoff = box.cutoff * 0.5;
      p->pbc = periodic ? Pbc::Orthorhombic : Pbc::None;
      p->reference_is_frame0 = true;
      search = &p->search;
      return p;
    };
  };
  auto hbond = [](bool angle) {
    return [angle](const Box& box, bool, const Keep& keep, PairSearch*& search) -> std::unique_ptr<Plan> {
      using zodi_engine::plans::analysis::hbond::HbondPlan;
      // Donors and their hydrogens leave together.
      std::vector<uint32_t> don, hyd;
      for (const uint32_t d : every(3, 0))
        if (keep({d, d + 1}).size() == 2) don.push_back(d), hyd.push_back(d + 1);
      auto p = std::make_unique<HbondPlan>(sel(angle ? don : keep(every(3, 0))), sel(keep(every(2, 0))),
                                           box.cutoff * 0.6);
      if (angle) *p = std::move(*p).with_hydrogens(sel(hyd), 30.0);
      search = &p->search;
      return p;
    };
  };
  const std::vector<Maker> makers = {
      {"pair distances, one list", false, hist(true)},
      {"pair distances, two lists", false, hist(false)},
      {"neighbour count", false,
       [](const Box& box, bool periodic, const Keep& keep, PairSearch*& search) -> std::unique_ptr<Plan> {
         auto p = std::make_unique<geo::neighbors::SearchNeighborsPlan>();
         p->target = sel(keep(every(7, 3)));
         p->probe = sel(keep(every(2, 0)));
         p->cutoff = box.cutoff * 0.4;
         p->pbc = periodic ? Pbc::Orthorhombic : Pbc::None;
         search = &p->search;
         return p;
       }},
      {"minimum distance", false,
       [](const Box&, bool periodic, const Keep& keep, PairSearch*& search) -> std::unique_ptr<Plan> {
         auto p = std::make_unique<geo::neighbors::MindistPlan>(
             pair_plan<geo::neighbors::MindistPlan>(keep(every(5, 0)), keep(every(5, 1)), periodic));
         search = &p->search;
         return p;
       }},
      {"closest solvent", false,
       [](const Box&, bool periodic, const Keep& keep, PairSearch*& search) -> std::unique_ptr<Plan> {
         auto p = std::make_unique<geo::closest::ClosestPlan>();
         p->target = sel(keep(every(40, 6)));
         p->probe = sel(keep(every(2, 0)));
         p->n_solvents = 9;
         p->pbc = periodic ? Pbc::Orthorhombic : Pbc::None;
         search = &p->search;
         return p;
       }},
      {"native contacts, one list", false, contacts(true)},
      {"native contacts, two lists", false, contacts(false)},
      {"hydrogen bonds, distance", true, hbond(false)},
      {"hydrogen bonds, angle", true, hbond(true)},
  };
  const Keep all = [](std::vector<uint32_t> v) { return v; };
  const Keep finite = [&](std::vector<uint32_t> v) {
    std::erase_if(v, [&](uint32_t i) { return std::find(bad.begin(), bad.end(), i) != bad.end(); });
    return v;
  };
  for (const Box& box : boxes()) {
    auto frames = frames_for(box, 23);
    for (auto& frame : frames) {
      frame[6][0] = NAN;
      frame[9][1] = HUGE_VALF;
      frame[10][2] = -HUGE_VALF;
      frame[13] = {NAN, NAN, NAN, 1.0f};
      frame[24][1] = -NAN;
      frame[31][2] = HUGE_VALF;
      // Far out, finite: two atoms close together and one alone.
      frame[40] = {1e6f, 2.0f, 3.0f, 1.0f};
      frame[42] = {1e6f + 1.0f, 2.0f, 3.0f, 1.0f};
      frame[44][1] += 1e4f;
    }
    for (const Maker& m : makers) {
      if (box.cell.is_triclinic() && !m.triclinic) continue;
      for (const bool periodic : {false, true}) {
        if (periodic && box.cell.is_none()) continue;
        SCOPED_TRACE(m.name + " / " + box.name + (periodic ? " / imaged" : ""));
        PairSearch* search = nullptr;
        auto plan = m.make(box, periodic, finite, search);
        search->strategy = Strategy::BruteForce;
        auto want = run(*plan, frames, box.cell);
        ASSERT_TRUE(want.ok()) << want.error().to_string();
        for (int way = 0; way < 4; ++way) {
          plan = m.make(box, periodic, all, search);
          search->strategy = way == 0 ? Strategy::BruteForce : way == 3 ? Strategy::Automatic : Strategy::Grid;
          search->subdivision = way == 3 ? 0 : way;
          auto got = run(*plan, frames, box.cell);
          ASSERT_TRUE(got.ok()) << got.error().to_string();
          EXPECT_EQ(numbers(*got), numbers(*want)) << "way " << way;
        }
      }
    }
  }
}

// The solvent polarisation plan finds each molecule's nearest reference point
// by the widening nearest search: the same shells, dipole sums and window as
// measuring every reference point, around many reference points (the
// search's grid) and around one centre, with molecules beyond the reach.
TEST(PairSearchPlans, SolventPolarisationSameAsEveryReferencePoint) {
  using zodi_engine::plans::analysis::spol::SpolPlan;
  std::vector<uint32_t> a1, a2, a3;
  for (uint32_t k = 0; 3 * k + 2 < kAtoms; ++k) {
    a1.push_back(3 * k);
    a2.push_back(3 * k + 1);
    a3.push_back(3 * k + 2);
  }
  std::vector<double> q(kAtoms);
  for (std::size_t i = 0; i < kAtoms; ++i) q[i] = i % 3 == 0 ? -0.8 : 0.4;
  for (const Box& box : boxes()) {
    for (const bool com : {false, true}) {
      SCOPED_TRACE(box.name + (com ? " / centre" : ""));
      const auto frames = frames_for(box, 11 + static_cast<uint64_t>(box.cutoff * 100));
      std::vector<double> results[2];
      for (const bool all_refs : {false, true}) {
        SpolPlan p(sel(com ? every(60, 1) : every(4, 1)), a1, a2, a3, q, 0.5, box.cutoff * 0.6, 0.5);
        p.use_com = com;
        p.reference_atom = com ? 1 : 0;
        p.refdip = 1.5;
        p.r_hist_max = box.cutoff;
        p.every_reference = all_refs;
        auto out = run(p, frames, box.cell);
        ASSERT_TRUE(out.ok()) << out.error().to_string();
        results[all_refs] = numbers(*out);
        for (const double v : {p.dipole_sum, p.dipole_sq_sum, p.radial_dipole_sum, p.radial_polarization_sum})
          results[all_refs].push_back(v);
        if (!all_refs && !com) {
          EXPECT_TRUE(p.search().uses_grid());
        }
      }
      ASSERT_EQ(results[0].size(), results[1].size());
      EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(double)), 0);
      double total = 0.0;
      for (const double v : results[1]) total += std::fabs(v);
      EXPECT_GT(total, 0.0);  // something was found
    }
  }
}

// The histogram counted one pair at a time in single precision, as the
// lanes must count it: d = b - a, d - round(d / L) L, r = sqrt(d.d),
// bin r / dr truncated, both orders of a shared list.
std::vector<uint64_t> scalar_counts(const std::vector<Frame>& frames, const std::vector<uint32_t>& a,
                                    const std::vector<uint32_t>& b, bool same, const CellBox& cell, float r_max,
                                    std::size_t bins) {
  std::vector<uint64_t> counts(bins, 0);
  const float dr = r_max / static_cast<float>(bins);
  for (const auto& pos : frames)
    for (const uint32_t i : a)
      for (const uint32_t j : b) {
        if (same && i == j) continue;
        float d[3];
        for (int k = 0; k < 3; ++k) {
          d[k] = pos[j][k] - pos[i][k];
          if (!cell.is_none()) d[k] = d[k] - std::round(d[k] / cell.v[k]) * cell.v[k];
        }
        const float r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (!(r < r_max)) continue;
        const auto bin = static_cast<uint64_t>(r / dr);
        if (bin < bins) ++counts[bin];
      }
  return counts;
}

TEST(PairSearchPlans, RadialCountsMatchAScalarCount) {
  for (const Box& box : boxes()) {
    if (box.cell.is_triclinic()) continue;
    SCOPED_TRACE(box.name);
    auto frames = frames_for(box, 5);
    // Coordinates far from the cell too, where the lanes divide: atom 2
    // then lies four and a half cells from atom 0.
    if (!box.cell.is_none())
      for (std::size_t i = 2; i < 8; ++i) frames[1][i][0] += 4.0f * box.cell.v[0];
    const auto a = every(2, 0), b = every(3, 1);
    for (const int way : {0, 1, 2, 3})
      for (const bool same : {true, false}) {
        zodi_engine::plans::rdf::PairDistPlan plan(sel(a), same ? sel(a) : sel(b), 50, static_cast<float>(box.cutoff),
                                                   !box.cell.is_none());
        if (same) plan.sel_b = plan.sel_a;
        plan.scratch.search.strategy = way == 0 ? Strategy::BruteForce : Strategy::Grid;
        plan.scratch.search.subdivision = way;
        auto out = run(plan, frames, box.cell);
        ASSERT_TRUE(out.ok()) << out.error().to_string();
        EXPECT_EQ(out->get_if<PlanOutput::Histogram>()->counts,
                  scalar_counts(frames, a, same ? a : b, same, box.cell, static_cast<float>(box.cutoff), 50));
      }
  }
}

// The structure factor's pair histogram against a plain loop over every
// ordered pair in double precision (difference in single precision, scaled,
// imaged with round half away from zero), on frames with atoms far outside
// the cell.
TEST(PairSearchPlans, StructureFactorCountsMatchAPlainLoop) {
  using zodi_engine::plans::analysis::structure_factor::StructureFactorPlan;
  for (const Box& box : boxes()) {
    if (box.cell.is_triclinic()) continue;
    SCOPED_TRACE(box.name);
    auto frames = frames_for(box, 7);
    if (!box.cell.is_none())
      for (std::size_t i = 2; i < 8; ++i) frames[1][i][1] -= 3.0f * box.cell.v[1];
    const auto a = every(2, 0);
    // Bins of any width, bins narrower than single precision can resolve,
    // and (in the cube) bin edges on the distances between atoms on the
    // eighths of the cell; each at a scale of 0.5 and of 1 (the unscaled
    // lanes).
    for (const int kind : {0, 1, 2})
      for (const double s : {0.5, 1.0}) {
        const bool aligned = kind == 2;
        if (aligned && box.name != "cube") continue;
        const double r_max = (aligned ? 10.0 : box.cutoff) * s;
        const std::size_t bins = aligned ? 32 : kind == 1 ? std::size_t{1} << 19 : 53;
        std::vector<uint64_t> want(bins, 0);
        for (const auto& pos : frames)
          for (const uint32_t i : a)
            for (const uint32_t j : a) {
              if (i == j) continue;
              double d[3];
              for (int k = 0; k < 3; ++k) {
                d[k] = static_cast<double>(pos[j][k] - pos[i][k]) * s;
                const double l = static_cast<double>(box.cell.v[k]) * s;
                if (!box.cell.is_none()) d[k] -= std::round(d[k] / l) * l;
              }
              const double r = std::sqrt(d[2] * d[2] + (d[1] * d[1] + d[0] * d[0]));
              const double q = std::floor(r / (r_max / static_cast<double>(bins)));
              if (r < r_max && q < static_cast<double>(bins)) ++want[static_cast<std::size_t>(q)];
            }
        for (const int way : {0, 1, 2}) {
          StructureFactorPlan plan(sel(a), bins, 5, !box.cell.is_none(), r_max, 1.0);
          plan.length_scale = s;
          plan.search.strategy = way == 0 ? Strategy::BruteForce : Strategy::Grid;
          plan.search.subdivision = way;
          auto out = run(plan, frames, box.cell);
          ASSERT_TRUE(out.ok()) << out.error().to_string();
          EXPECT_EQ(plan.pair_hist, want) << "way " << way << " scale " << s;
        }
      }
  }
}

// Free insertion points against a plain loop over every atom at its nearest
// image (wrapped into the cell, then min(|p - q|, L - |p - q|) per axis), on
// frames with atoms more than half a cell outside it.
TEST(PairSearchPlans, FreeVolumeInsertionsMatchAPlainLoop) {
  using zodi_engine::plans::analysis::bondi_ffv::BondiFfvPlan;
  const CellBox cell = CellBox::Orthorhombic(20, 17, 13);
  auto frames = frames_for(Box{"elongated", cell, 4.0}, 3);
  for (std::size_t i = 0; i < kAtoms; i += 9) frames[2][i][0] += 31.0f;
  for (std::size_t i = 4; i < kAtoms; i += 9) frames[1][i][2] -= 9.0f;
  const auto atoms = every(3, 0);
  const double reach = 2.3, n_per_nm3 = 4000;
  for (const int way : {0, 1}) {
    BondiFfvPlan plan(sel(atoms));
    plan.probe_radius = reach - 1.7;  // 1.7: the radius of X
    plan.ninsert_per_nm3 = static_cast<uint64_t>(n_per_nm3);
    plan.seed = 5;
    plan.search.strategy = way == 0 ? Strategy::BruteForce : Strategy::Grid;
    auto out = run(plan, frames, cell);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    const auto* ts = out->get_if<PlanOutput::TimeSeries>();
    ASSERT_EQ(ts->rows, frames.size());
    for (std::size_t f = 0; f < frames.size(); ++f) {
      const double l[3] = {20.0, 17.0, 13.0};
      const auto n = static_cast<uint64_t>(std::round(n_per_nm3 * l[0] * l[1] * l[2] / 1000.0));
      vorn_support::rng::SplitMix64 rng(f * vorn_support::rng::kGoldenGamma ^ 5u);
      uint64_t free = 0;
      for (uint64_t t = 0; t < n; ++t) {
        double q[3];
        for (int k = 0; k < 3; ++k) q[k] = rng.next_f64() * l[k];
        bool hit = false;
        for (const uint32_t i : atoms) {
          double r2 = 0.0;
          for (int k = 0; k < 3; ++k) {
            double p = static_cast<double>(frames[f][i][k]);
            if (!(p >= 0.0 && p < l[k])) p -= std::floor(p / l[k]) * l[k];
            const double d = std::fabs(p - q[k]);
            const double m = std::min(d, l[k] - d);
            r2 += m * m;
          }
          hit = hit || reach * reach > r2;
        }
        free += hit ? 0 : 1;
      }
      EXPECT_EQ(ts->data[f * 6 + 3], static_cast<float>(static_cast<double>(free) / static_cast<double>(n)))
          << "frame " << f << " way " << way;
    }
  }
}

}  // namespace
