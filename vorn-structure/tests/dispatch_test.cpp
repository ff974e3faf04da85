// Format choice by name and extension, default scales and the mmCIF fallback.
#include <gtest/gtest.h>

#include <filesystem>

#include "vorn-structure/src/io.hpp"
#include "vorn-structure/tests/test_util.hpp"

using namespace vorn_structure;
using namespace vorn_structure::testing;

TEST(Dispatch, InferOutputFormat) {
  // The result is the lower-cased last extension of the final path part, or "pdb" when there is
  // none. "x." gives an empty name, while ".hidden" and the dot inside "d.ir" count as no
  // extension.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b.GRO", "gro"}, {"noext", "pdb"}, {"x.", ""}, {".hidden", "pdb"}, {"d.ir/f", "pdb"}, {"a.tar.Cif", "cif"}};
  // Streaming the path names the failing case in the report.
  for (auto [path, fmt] : cases) EXPECT_EQ(io::infer_output_format_from_path(path), fmt) << path;
}

TEST(Dispatch, UnknownNamesAndDirections) {
  const std::string pdb = write_text("in.PDB", "ATOM      1  N   ALA A   1       1.000   2.000   3.000  1.00  0.00           N\n");
  // Capital extension reads as PDB; an explicit name wins over the extension.
  EXPECT_TRUE(io::read_molecule(pdb, std::nullopt, false, false, std::nullopt).ok());
  // An explicit name is used exactly as given, even though the file's own extension would read.
  // The leading blank of " pdb" is kept, as the doubled space in the message shows, and
  // "pdb-strict" is not an input format.
  const struct { std::optional<std::string> fmt; const char* path; const char* msg; } bad_reads[] = {
      {std::string(" pdb"), "in.PDB", "parse error: unsupported input format:  pdb"},
      {std::string("pdb-strict"), "in.PDB", "parse error: unsupported input format: pdb-strict"},
  };
  for (const auto& c : bad_reads) {
    auto r = io::read_molecule(temp_path(c.path), c.fmt, false, false, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.msg);
  }
  // Neither a name nor an extension: the message names the file.
  auto r = io::read_molecule(temp_path("noext"), std::nullopt, false, false, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "parse error: unsupported input format: no format named and '" +
                                       temp_path("noext") + "' has no file extension to tell it by");
  const PackOutput out = sample_output();
  // Writes check the name in the same way. The blank before pdb is kept, a bare trailing dot gives
  // an empty name, txyz has no writer, and AMBER appears lower-cased in the message.
  const struct { const char* path; const char* fmt; const char* msg; } bad_writes[] = {
      {"o.pdb", " pdb", "invalid structure data: unsupported output format:  pdb"},
      {"o.", "", "invalid structure data: unsupported output format: "},
      {"o.txyz", "", "invalid structure data: unsupported output format: txyz"},
      {"o.x", "AMBER", "invalid structure data: unsupported output format: amber"},
  };
  for (const auto& c : bad_writes) {
    auto w = io::write_output(out, OutputSpec{temp_path(c.path), c.fmt, std::nullopt}, false, false, false, 0.0f);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().to_string(), c.msg);
    // A refused format leaves no file behind at the target path.
    EXPECT_FALSE(std::filesystem::exists(temp_path(c.path)));
  }
  // Blanks only: the path decides.
  auto w = io::write_output(out, OutputSpec{temp_path("blank.xyz"), "  ", std::nullopt}, false, false, false, 0.0f);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->format, "xyz");
  // An explicit name beats the .out extension and is reported lower-cased.
  auto w2 = io::write_output(out, OutputSpec{temp_path("upper.out"), "ENT", std::nullopt}, false, false, false, 0.0f);
  ASSERT_TRUE(w2.ok());
  EXPECT_EQ(w2->format, "ent");
}

// With no scale given, GRO uses the 0.1 factor, so the sample coordinate 1, 2, 3 is written as
// 0.100, 0.200, 0.300. An explicit scale of 1 replaces that default.
TEST(Dispatch, GroDefaultScaleIsNanometres) {
  PackOutput out = sample_output();
  auto w = io::write_output(out, OutputSpec{temp_path("s.gro"), "", std::nullopt}, false, false, false, 0.0f);
  ASSERT_TRUE(w.ok());
  EXPECT_NE(read_all(temp_path("s.gro")).find("   0.100   0.200   0.300"), std::string::npos);
  ASSERT_TRUE(io::write_output(out, OutputSpec{temp_path("a.gro"), "", 1.0f}, false, false, false, 0.0f).ok());
  EXPECT_NE(read_all(temp_path("a.gro")).find("   1.000   2.000   3.000"), std::string::npos);
}

TEST(Dispatch, LengthScaleIsTheFormatsUnit) {
  // Names match case-insensitively, and both GROMOS96 spellings share the GRO factor. Every other
  // name listed, including the empty one, stays at 1.
  for (const char* nm : {"gro", "GRO", "g96", "Gromos96"}) EXPECT_EQ(io::output_length_scale(nm), 0.1f) << nm;
  for (const char* a : {"pdb", "pdb-strict", "mmcif", "xyz", "mol2", "crd", "rst7", "lmp", "pqr", ""})
    EXPECT_EQ(io::output_length_scale(a), 1.0f) << a;
}

TEST(Dispatch, PdbFallsBackToMmcif) {
  PackOutput big;
  // With hexadecimal off, 100000 atoms cannot be numbered in the five-column decimal serial field,
  // which holds at most 99999, so the writer switches to mmCIF.
  for (int i = 0; i < 100000; ++i) big.atoms.push_back(atom("C", "C", "MOL", 1, {0.0f, 0.0f, 0.0f}));
  const std::string path = temp_path("big.pdb");
  auto w = io::write_output(big, OutputSpec{path, "", std::nullopt}, false, false, false, 0.0f);
  ASSERT_TRUE(w.ok()) << w.error().to_string();
  EXPECT_TRUE(w->fallback_applied);
  EXPECT_EQ(w->format, "mmcif");
  // The fallback swaps the extension for .cif and never creates the .pdb path.
  EXPECT_EQ(w->path, temp_path("big.cif"));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(temp_path("big.cif")));

  PackOutput five = sample_output();
  // A five-letter residue name does not fit the PDB residue column, so even pdb-strict falls back.
  // A path with no extension gets .cif appended.
  five.atoms[0].resname = "ALAXX";
  auto s = io::write_output(five, OutputSpec{temp_path("strict"), "pdb-strict", std::nullopt}, false, false, false, 0.0f);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->path, temp_path("strict.cif"));

  // Coordinates too wide for the columns also go to mmCIF instead of a corrupt PDB.
  PackOutput far = sample_output();
  // 12345.000 needs nine characters, one more than the eight-wide coordinate field.
  far.atoms[1].position[0] = 12345.0f;
  auto f = io::write_output(far, OutputSpec{temp_path("far.pdb"), "", std::nullopt}, false, false, false, 0.0f);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->fallback_applied);

  // A missing directory is an I/O error, not a fallback.
  auto e = io::write_output(sample_output(), OutputSpec{temp_path("nodir/x.pdb"), "", std::nullopt}, false, false,
                            false, 0.0f);
  ASSERT_FALSE(e.ok());
  // The operating system's error text is passed through unchanged.
  EXPECT_EQ(e.error().to_string(), "io error: No such file or directory (os error 2)");
}

TEST(Dispatch, LongNotesBecomeRemarkLinesOfEightyColumns) {
  // Broken at blanks, the lines join back to the note; a word longer than a
  // line is cut between two characters (here two-byte ones), never inside one.
  PackOutput out = sample_output();
  std::string word;
  for (int i = 0; i < 50; ++i) word += "\xc3\xa5";  // U+00E5, 100 bytes
  out.note = "packing not converged: " + std::string(60, 'x') + " tail\n" + word + " end";
  const std::string path = temp_path("note.pdb");
  ASSERT_TRUE(io::write_output(out, OutputSpec{path, "pdb", std::nullopt}, false, false, false, 0.0f).ok());
  std::vector<std::string> remarks;
  const std::string text = read_all(path);
  // Collects every line that starts with REMARK, without its newline.
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (text.compare(at, 6, "REMARK") == 0) remarks.push_back(text.substr(at, end - at));
  }
  // Each line spends 11 columns on "REMARK" and its blanks, leaving 69 bytes. The 23-byte lead
  // plus 60 x's would be 83 bytes, so line one breaks before the x's. The x's and " tail" make 65
  // bytes on line two, and the newline forces a break. The 100-byte word fills line three with 68
  // bytes, and its last 32 bytes plus " end" make line four.
  ASSERT_EQ(remarks.size(), 4u);
  // The note's newline becomes a blank here. Blanks are removed from both sides before comparing,
  // because line breaks consume them.
  const std::string body = "packing not converged: " + std::string(60, 'x') + " tail " + word + " end";
  std::string joined;
  for (const std::string& r : remarks) {
    EXPECT_LE(r.size(), 80u) << r;
    EXPECT_EQ(r.substr(0, 11), "REMARK     ");
    joined += r.substr(11);
  }
  std::string spaced = body;
  std::erase(spaced, ' ');
  std::erase(joined, ' ');
  EXPECT_EQ(joined, spaced);
  EXPECT_EQ(remarks[1], "REMARK     " + std::string(60, 'x') + " tail");
  EXPECT_EQ(remarks[2].size(), 11u + 68u);  // 34 two-byte characters of the 69 bytes that fit
}
