// Residue distance matrix: residue runs, minimum distances with imaging,
// frame matrices, contact statistics and option checks.
#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/plans/analysis/mdmat/mdmat.hpp"

namespace {

namespace mm = zodi_engine::plans::analysis::mdmat;
using zodi_core::CellBox;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_engine::executor::Device;
using zodi_engine::executor::MdmatOutput;

// Atoms 0-1 residue ALA:1, 2 residue GLY:2, 3 residue ALA:1 again (a new
// run), 4 GLY:2 in chain B.
System make_system() {
  zodi_core::interner::StringInterner in;
  zodi_core::system::AtomTable atoms;
  const uint32_t x = in.intern_upper("X"), ala = in.intern_upper("ALA"), gly = in.intern_upper("GLY");
  const uint32_t a = in.intern_upper("A"), b = in.intern_upper("B");
  // Atoms 0 and 1 share name, number and chain and form one residue; atom 3 repeats ALA:1 after
  // atom 2 intervenes, so it starts a separate residue under the same label.
  atoms.push(x, ala, 1, a, x, 1.0f);
  atoms.push(x, ala, 1, a, x, 1.0f);
  atoms.push(x, gly, 2, a, x, 1.0f);
  atoms.push(x, ala, 1, a, x, 1.0f);
  atoms.push(x, gly, 2, b, x, 1.0f);
  return System::with_atoms(std::move(atoms), std::move(in), std::nullopt);
}

Selection sel(std::vector<uint32_t> v) { return Selection{"t", std::make_shared<std::vector<uint32_t>>(std::move(v))}; }

// The flat point list is split evenly into frames of xyz.size() / frames atoms, padded to four
// floats, and every frame gets the same cell.
FrameChunk chunk(const std::vector<std::array<float, 3>>& xyz, std::size_t frames, CellBox box) {
  FrameChunk c;
  c.n_atoms = xyz.size() / frames;
  c.n_frames = frames;
  for (const auto& p : xyz) c.coords.push_back({p[0], p[1], p[2], 1.0f});
  c.box.assign(frames, box);
  return c;
}

MdmatOutput out_of(mm::MdmatPlan& p) {
  auto r = p.finalize();
  EXPECT_TRUE(r.ok());
  return std::move(*r->get_if<MdmatOutput>());
}

TEST(Mdmat, ResiduesDistancesContactsAndFrames) {
  const System sys = make_system();
  mm::MdmatPlan plan(sel({0, 1, 2, 3, 4}), 2.0, true, true, 1.0);
  ASSERT_TRUE(plan.init(sys, Device::cpu()).ok());
  ASSERT_EQ(plan.residues.size(), 4u);
  EXPECT_EQ(plan.residues[0].label, "ALA:1");
  EXPECT_EQ(plan.residues[2].label, "ALA:1");
  EXPECT_EQ(plan.residues[0].atoms, (std::vector<uint32_t>{0, 1}));
  // Frame 0 without a cell; frame 1 in a 10 A cube where atoms 0 and 4
  // straddle the boundary.
  const std::vector<std::array<float, 3>> xyz{{0, 0, 0}, {1, 0, 0}, {3, 0, 0}, {6, 0, 0}, {9.5, 0, 0},
                                              {0, 0, 0}, {1, 0, 0}, {3, 0, 0}, {6, 0, 0}, {9.5, 0, 0}};
  FrameChunk c0 = chunk({xyz.begin(), xyz.begin() + 5}, 1, CellBox::None());
  FrameChunk c1 = chunk({xyz.begin() + 5, xyz.end()}, 1, CellBox::Orthorhombic(10, 10, 10));
  ASSERT_TRUE(plan.process_chunk(c0, sys, Device::cpu()).ok());
  // The second frame goes through the selected-chunk path with the full index list and must
  // combine with the first as one run.
  ASSERT_TRUE(plan.process_chunk_selected(c1, std::vector<uint32_t>{0, 1, 2, 3, 4}, sys, Device::cpu()).ok());
  const MdmatOutput o = out_of(plan);
  ASSERT_EQ(o.residues, 4u);
  EXPECT_EQ(o.frames, 2u);
  EXPECT_TRUE(o.used_box);
  // One 4x4 residue matrix per frame, laid out frame after frame: 2 x 16 = 32 entries.
  ASSERT_EQ(o.frame_matrices.size(), 32u);
  EXPECT_EQ(o.time, (std::vector<float>{0.0f, 1.0f}));
  // Residue 0 (atoms 0, 1) to residue 3 (atom 4): 8.5 plain, 0.5 imaged.
  EXPECT_FLOAT_EQ(o.frame_matrices[0 * 4 + 3], 8.5f);
  // The nearest pair is atom 1 at 1 to atom 4 at 9.5 without the cell, and atom 0 at 0 to 9.5
  // through the 10 A face with it; 16 + 3 * 4 + 0 is frame 1's row 3, column 0.
  EXPECT_FLOAT_EQ(o.frame_matrices[16 + 3 * 4 + 0], 0.5f);
  // The mean matrix averages the frames: (8.5 + 0.5) / 2 = 4.5; atom 2 at 3 stays 2 from atom 1 in
  // both frames.
  EXPECT_FLOAT_EQ(o.mean_matrix[3], 4.5f);
  EXPECT_FLOAT_EQ(o.mean_matrix[1 * 4 + 0], 2.0f);
  for (std::size_t g = 0; g < 4; ++g) EXPECT_EQ(o.mean_matrix[g * 4 + g], 0.0f);
  // Distance exactly 2 (atom 1 to 2) is no contact; atom 4 touches residue 0
  // in the imaged frame only.
  EXPECT_EQ(o.distinct_contact_atoms, (std::vector<uint32_t>{1, 0, 0, 2}));
  // In the counts above, residue 0 meets only atom 4, in the imaged frame; residue 3 meets atoms 0
  // (0.5) and 1 (1.5 imaged); atoms 2 and 3 touch none, as 2 is not below the cutoff and the rest
  // are farther.
  EXPECT_EQ(o.residue_atom_counts, (std::vector<uint32_t>{2, 1, 1, 1}));
  // One contact atom over 2 frames gives 0.5; divided by the residue's 2 atoms it gives 0.25.
  EXPECT_FLOAT_EQ(o.mean_contact_atoms[0], 0.5f);
  EXPECT_FLOAT_EQ(o.contact_ratio[0], 2.0f);
  EXPECT_FLOAT_EQ(o.contact_ratio[1], 1.0f);
  EXPECT_FLOAT_EQ(o.mean_contact_atoms_per_residue_atom[0], 0.25f);
}

TEST(Mdmat, OptionsAndEmptyCases) {
  const System sys = make_system();
  // Each row pairs a bad truncate or length_scale with the text the init error must contain; zero,
  // NaN and infinity are all rejected.
  for (const auto& [t, s, text] : std::vector<std::tuple<double, double, std::string>>{
           {0.0, 1.0, "mdmat truncate must be finite and > 0"},
           {NAN, 1.0, "mdmat truncate must be finite and > 0"},
           {1.0, 0.0, "mdmat length_scale must be finite and > 0"},
           {1.0, INFINITY, "mdmat length_scale must be finite and > 0"}}) {
    mm::MdmatPlan p(sel({0}), t, false, false, s);
    auto st = p.init(sys, Device::cpu());
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().to_string().find(text), std::string::npos);
  }
  // An empty selection: no residues, no frames counted.
  mm::MdmatPlan none(sel({}), 1.5, true, true, 1.0);
  ASSERT_TRUE(none.init(sys, Device::cpu()).ok());
  // An empty selection gives no preferred selection, and a chunk of 5 atoms is accepted but counts
  // no frame.
  EXPECT_FALSE(none.preferred_selection().has_value());
  ASSERT_TRUE(none.process_chunk(chunk(std::vector<std::array<float, 3>>(5), 1, CellBox::None()), sys,
                                 Device::cpu()).ok());
  MdmatOutput o = out_of(none);
  EXPECT_EQ(o.frames, 0u);
  EXPECT_TRUE(o.mean_matrix.empty());
  // Contacts off: the contact fields are empty. No frames: zeros.
  mm::MdmatPlan one(sel({2}), 1.5, false, false, 2.0);
  ASSERT_TRUE(one.init(sys, Device::cpu()).ok());
  o = out_of(one);
  // With no frames the single-residue mean matrix is one 0 rather than empty, and length_scale
  // passes through unchanged.
  EXPECT_EQ(o.mean_matrix, (std::vector<float>{0.0f}));
  EXPECT_TRUE(o.distinct_contact_atoms.empty() && o.residue_atom_counts.empty());
  EXPECT_FLOAT_EQ(o.length_scale, 2.0f);
  // A selected chunk too small for the residues is refused.
  mm::MdmatPlan two(sel({0, 4}), 1.5, false, false, 1.0);
  ASSERT_TRUE(two.init(sys, Device::cpu()).ok());
  // Selecting atom 4 needs at least 5 atoms per frame, so a 3-atom chunk is refused.
  EXPECT_FALSE(two.process_chunk(chunk(std::vector<std::array<float, 3>>(3), 1, CellBox::None()), sys,
                                 Device::cpu()).ok());
}

}  // namespace
