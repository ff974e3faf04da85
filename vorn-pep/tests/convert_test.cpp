/*
 * Tests conversion between the peptide model and record-level molecule data. It covers format
 * guessing from paths, records to chains and residues, the model back to records with TER
 * positions and disulfide bonds, PDB round trips with CONECT lines, error texts, and printing to
 * standard output through a temporary directory.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vorn-pep/src/builder.hpp"
#include "vorn-pep/src/convert.hpp"
#include "vorn-pep/src/disulfide.hpp"
#include "vorn-pep/src/mutation.hpp"

namespace vorn_pep {
namespace {

using namespace convert;
namespace fs = std::filesystem;

// The file is read in binary so the bytes compare exactly with captured standard output.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process id in the name keeps parallel runs of the test binary from sharing files.
std::string temp_path(const std::string& name) {
  return (fs::path(testing::TempDir()) / ("vorn_pep_" + std::to_string(::getpid()) + "_" + name)).string();
}

int count_lines(const std::string& text, const std::string& prefix) {
  int n = 0;
  std::istringstream in(text);
  // rfind with position 0 matches the prefix only at the start of a line.
  for (std::string line; std::getline(in, line);) n += line.rfind(prefix, 0) == 0;
  return n;
}

// Extensions match case-insensitively. An unknown extension, no extension or an empty path falls
// back to pdb.
TEST(Convert, InferFormat) {
  const std::pair<const char*, const char*> cases[] = {
      {"out.PDB", "pdb"},   {"a/b.brk", "pdb"},    {"x.ent", "pdb"},       {"x.pqr", "pqr"},
      {"model.MMCIF", "pdbx"}, {"m.cif", "pdbx"},  {"x.xyz", "xyz"},       {"x.gro", "gro"},
      {"x.G96", "g96"},     {"x.mol2", "mol2"},    {"x.inpcrd", "inpcrd"}, {"x.rst", "inpcrd"},
      {"x.rst7", "inpcrd"}, {"x.crd", "crd"},      {"x.lmp", "lammps"},    {"x.LAMMPS", "lammps"},
      {"a.b", "pdb"},       {"pdb", "pdb"},        {"", "pdb"},            {"x.dcd", "pdb"},
  };
  for (auto [path, fmt] : cases) EXPECT_EQ(infer_format(path), fmt) << path;
}

// The element is the name's first letter. Only x varies, so each record can be recognised by its x
// value.
vorn_structure::AtomRecord rec(const char* name, const char* resname, char32_t chain, int32_t resid, float x) {
  vorn_structure::AtomRecord r;
  r.name = name;
  r.element = std::string(name).substr(0, 1);
  r.resname = resname;
  r.chain = chain;
  r.resid = resid;
  r.position = {x, 0.5f, -1.25f};
  return r;
}

// Records group into residues by chain and resid, not by adjacency: chain A's residue 6 SG (x = 5)
// arrives after a chain B atom and still joins that residue. Chains appear in order of first
// appearance, and names match in any case.
TEST(Convert, RecordsToModel) {
  vorn_structure::io::MoleculeData m;
  m.atoms = {rec("N", "ala", U'A', 5, 1), rec("CA", "GLY", U'A', 5, 2), rec("N", "CYX", U'A', 6, 3),
             rec("N", "mse", U'B', 1, 4),  rec("SG", "CYS", U'A', 6, 5), rec("N", "Pca", U'B', 2, 6)};
  auto s = molecule_data_to_structure(m);
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_EQ(s->chains.size(), 2u);
  const Chain& a = s->chains[0];
  EXPECT_EQ(a.id, U'A');
  ASSERT_EQ(a.residues.size(), 2u);
  EXPECT_EQ(a.residues[0].name, ResName::ALA);  // the residue name of its first record
  EXPECT_EQ(a.residues[0].atoms.size(), 2u);
  EXPECT_EQ(a.residues[1].variant, ResidueVariant::CYX);
  EXPECT_EQ(a.residues[1].atoms.size(), 2u);  // chain A's residue 6 continues after chain B's atom
  EXPECT_EQ(a.residues[1].atoms[1].coord, (Vec3{5.0, 0.5, -1.25}));
  const Chain& b = s->chains[1];
  EXPECT_EQ(b.residues[0].name, ResName::MET);
  EXPECT_EQ(b.residues[0].non_standard, NonStandardKind::MSE);
  EXPECT_EQ(b.residues[1].name, ResName::GLU);
  EXPECT_EQ(b.residues[1].non_standard, NonStandardKind::PCA);
  EXPECT_TRUE(s->disulfides.empty());

  // One unknown name fails the whole conversion. The message quotes the name as written together
  // with its resid.
  m.atoms.push_back(rec("O", "hoh", U'A', 7, 0));
  EXPECT_EQ(molecule_data_to_structure(m).error(), "unknown residue name 'hoh' at resid 7");
  EXPECT_EQ(molecule_data_to_structure({}).error(), "no atoms in input file");
}

// Residue numbers run on across chains, so chain B's cysteine is res_seq 5 and the bond links A2
// to B5.
Structure two_chain_disulfide() {
  auto specs = *builder::parse_three_letter_sequence("GLY-CYS-ALA");
  Structure s = *builder::make_multi_chain_structure({builder::ChainSpec{specs, U'A', {}},
                                                      builder::ChainSpec{specs, U'B', {}}});
  s.disulfides.push_back(DisulfideBond{U'A', U'B', 2, 5});
  return s;
}

TEST(Convert, ModelToRecords) {
  Structure s = two_chain_disulfide();
  s.chains[0].residues[1].variant = ResidueVariant::CYX;
  Chain empty;
  empty.id = U'C';
  s.chains.push_back(empty);
  auto out = structure_to_pack_output(s);
  ASSERT_EQ(out.atoms.size(), 30u);  // GLY 4 + CYS 6 + ALA 5 per chain
  // Each entry is the index of a chain's last atom. Chain A's 15 atoms end at index 14 and chain
  // B's at 29, and the empty chain C repeats 29.
  EXPECT_EQ(out.ter_after, (std::vector<uint64_t>{14, 29, 29}));
  ASSERT_EQ(out.bonds.size(), 1u);
  EXPECT_EQ(out.atoms[out.bonds[0].first].name, "SG");
  EXPECT_EQ(out.atoms[out.bonds[0].first].chain, U'A');
  EXPECT_EQ(out.atoms[out.bonds[0].second].resid, 5);
  EXPECT_EQ(out.atoms[out.bonds[0].second].chain, U'B');
  const auto& r = out.atoms[4];
  EXPECT_EQ(r.resname, "CYX");
  EXPECT_EQ(r.resid, 2);
  EXPECT_EQ(r.mol_id, 0);
  EXPECT_EQ(r.charge, 0.0f);
  EXPECT_TRUE(r.segid.empty());
  EXPECT_EQ(r.record_kind, vorn_structure::RecordKind::Atom);
  EXPECT_FALSE(r.extras);
  EXPECT_FALSE(out.box_matrix);
  // A bond whose SG is gone is skipped.
  s.disulfides.push_back(DisulfideBond{U'A', U'A', 1, 2});
  EXPECT_EQ(structure_to_pack_output(s).bonds.size(), 1u);
}

TEST(Convert, WriteReadRoundTripAndConect) {
  Structure s = two_chain_disulfide();
  const std::string path = temp_path("ss.pdb");
  ASSERT_TRUE(write_structure(s, path, std::nullopt).ok());
  std::string text = slurp(path);
  // The single disulfide gives two CONECT lines, and TER lines come one per chain.
  EXPECT_EQ(count_lines(text, "CONECT"), 2);
  EXPECT_EQ(count_lines(text, "TER"), 2);
  EXPECT_EQ(count_lines(text, "HETATM"), 0);

  auto back = read_structure(path);
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->chains.size(), 2u);
  for (std::size_t c = 0; c < 2; ++c) {
    ASSERT_EQ(back->chains[c].residues.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      const Residue &x = s.chains[c].residues[i], &y = back->chains[c].residues[i];
      EXPECT_EQ(x.res_seq, y.res_seq);
      EXPECT_EQ(x.name, y.name);
      ASSERT_EQ(x.atoms.size(), y.atoms.size());
      for (std::size_t k = 0; k < x.atoms.size(); ++k) {
        EXPECT_EQ(x.atoms[k].name, y.atoms[k].name);
        EXPECT_EQ(x.atoms[k].element, y.atoms[k].element);
        // PDB stores coordinates with three decimals, so a round trip can move each coordinate by
        // up to 5e-4.
        for (int d = 0; d < 3; ++d) EXPECT_NEAR(x.atoms[k].coord[d], y.atoms[k].coord[d], 6e-4);
      }
    }
  }
  // After mutating a cysteine away, the bond is skipped and no CONECT is written.
  ASSERT_TRUE(mutation::mutate_residue_checked(s, ResName::CYS, 5, ResName::SER).ok());
  const std::string gro = temp_path("ss.gro");
  ASSERT_TRUE(write_structure(s, path, std::string("pdb")).ok());
  EXPECT_EQ(count_lines(slurp(path), "CONECT"), 0);
  // The format by name wins over the path.
  ASSERT_TRUE(write_structure(s, gro, std::string("pdb")).ok());
  // Thirty ATOM lines show PDB was written despite the .gro path.
  EXPECT_EQ(count_lines(slurp(gro), "ATOM"), 30);
  fs::remove(path);
  fs::remove(gro);
}

// Error texts wrap the operating system's message together with the path.
TEST(Convert, Errors) {
  Structure s = *builder::make_extended_structure("A");
  EXPECT_EQ(write_structure(s, "/nonexistent-dir/x.pdb", std::nullopt).error(),
            "failed to write '/nonexistent-dir/x.pdb': io error: No such file or directory (os error 2)");
  EXPECT_EQ(read_structure("/nonexistent-dir/x.pdb").error(),
            "failed to read '/nonexistent-dir/x.pdb': io error: No such file or directory (os error 2)");
  const std::string water = temp_path("water.pdb");
  {
    std::ofstream out(water);
    out << "ATOM      1  O   HOH A   1       0.000   0.000   0.000  1.00  0.00           O\nEND\n";
  }
  EXPECT_EQ(read_structure(water).error(), "unknown residue name 'HOH' at resid 1");
  fs::remove(water);
}

// Printing must match, byte for byte, the file written for the same format. TMPDIR is then pointed
// first at a private directory, to show the temporary file is cleaned up, and then at a missing
// directory, to see the failure.
TEST(Convert, StdoutMatchesFileAndRemovesTemp) {
  Structure s = two_chain_disulfide();
  disulfide::detect_disulfides(s);
  for (const char* fmt : {"pdb", "gro"}) {
    const std::string path = temp_path(std::string("ref.") + fmt);
    ASSERT_TRUE(write_structure(s, path, std::string(fmt)).ok());
    testing::internal::CaptureStdout();
    auto st = write_structure_stdout(s, fmt);
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(printed, slurp(path)) << fmt;
    fs::remove(path);
  }
  // The original TMPDIR is saved so it can be restored, or removed if it was unset.
  const char* env = std::getenv("TMPDIR");
  const bool had_env = env != nullptr;
  const std::string saved = had_env ? env : "";
  // The text passes through a directory made for the call and removed after
  // it; nothing is left in the temporary folder.
  const fs::path private_tmp = fs::path(temp_path("tmpdir"));
  fs::create_directories(private_tmp);
  ::setenv("TMPDIR", private_tmp.c_str(), 1);
  testing::internal::CaptureStdout();
  auto in_private = write_structure_stdout(s, "pdb");
  EXPECT_NE(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(in_private.ok());
  EXPECT_TRUE(fs::is_empty(private_tmp));
  fs::remove(private_tmp);
  // An unusable temporary directory fails the write; nothing is printed.
  ::setenv("TMPDIR", "/nonexistent-dir", 1);
  testing::internal::CaptureStdout();
  auto no_dir = write_structure_stdout(s, "pdb");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // TMPDIR is restored before any ASSERT can return early, so later tests never inherit the
  // missing directory.
  if (had_env) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error(),
            "write failed: cannot create a temporary directory: No such file or directory (os error 2)");
  auto bad = write_structure_stdout(s, "nosuchformat");
  ASSERT_FALSE(bad.ok());
  // Only the prefix of an unknown format's message is checked.
  EXPECT_EQ(bad.error().rfind("write failed: ", 0), 0u) << bad.error();
}

}  // namespace
}  // namespace vorn_pep
