/*
 * Tests the PDB and GRO text parsers and their column, line, box and CRYST1 helpers, using
 * in-memory and file-backed LineReader sources. The anonymous-namespace helpers build fixed-column
 * ATOM lines and wrap text in LineReader::from_text. Each test then only states its input, its
 * options and the expected atoms, bonds or exact error string. Checks that depend on the host,
 * such as opening /tmp as a file or reading /dev/zero, run only when the open succeeds.
 */
#include "zodi-core/src/pdb_gro.hpp"

#include <cerrno>
#include <cmath>
#include <limits>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

using namespace zodi_core::pdb_gro;
using zodi_core::ZodiErrorKind;
using zodi_core::ZResult;

namespace {

// An ATOM line in PDB columns.
std::string atom(int serial, const char* name, const char* resname, char chain, int resid, double x, double y,
                 double z, const char* element = "", char altloc = ' ', const char* rec = "ATOM  ") {
  // The format puts the record name in columns 0-5, serial in 6-10, name in 12-15, altloc in 16,
  // resname in 17-19, chain in 21, resid in 22-25, x/y/z in 30-53, occupancy and B in 54-65 and
  // element in 76-77. The tests' replace(6, 5) and replace(22, 4) calls rely on these offsets; 128
  // bytes holds the 79-character line.
  char buf[128];
  std::snprintf(buf, sizeof buf, "%-6s%5d %-4s%c%-3s %c%4d    %8.3f%8.3f%8.3f%6.2f%6.2f          %2s\n", rec,
                serial, name, altloc, resname, chain, resid, x, y, z, 1.0, 0.0, element);
  return buf;
}

// Default-constructed options give the permissive parse with no CONECT, TER or model limits set.
ZResult<PdbParseResult> pdb(const std::string& text, PdbParseOptions o = {}) {
  return parse_pdb_reader(LineReader::from_text(text), o);
}
ZResult<GroParseResult> gro(const std::string& text, bool strict) {
  return parse_gro_reader(LineReader::from_text(text), strict);
}
template <class T>
std::string err(const ZResult<T>& r) {
  // Returning "<ok>" on success makes an EXPECT_EQ against an error message fail with a readable
  // value instead of touching a missing error.
  return r.ok() ? "<ok>" : r.error().to_string();
}

PdbParseOptions strict_opts() {
  PdbParseOptions o;
  o.strict = true;
  return o;
}

}  // namespace

TEST(PdbParse, AtomFieldsAndDefaults) {
  // The HETATM line is written by hand so it can carry segid SEG1 in columns 72-75, element CA
  // plus charge 2+ and a CRLF ending; the third ATOM line stops right after z.
  const std::string text = "HEADER x\n" + atom(1, " N", "ALA", 'A', 7, 1.5, -2.25, 3.125, " N") +
                           "HETATM    2  CA  CA  B  12      10.000  20.000  30.000  0.50 12.50      SEG1CA2+\r\n" +
                           "ATOM      3  CB  ALA A   7       0.000   0.000   0.000\n";
  auto r = pdb(text, strict_opts());
  ASSERT_TRUE(r.ok()) << err(r);
  ASSERT_EQ(r->atoms.size(), 3u);
  const PdbAtom& a = r->atoms[0];
  // The name field " N" comes back trimmed to "N".
  EXPECT_EQ(a.name, "N");
  EXPECT_EQ(a.resname, "ALA");
  EXPECT_EQ(a.chain, U'A');
  EXPECT_EQ(a.resid, 7);
  EXPECT_EQ(a.serial, 1);
  EXPECT_FLOAT_EQ(a.y, -2.25f);
  EXPECT_EQ(a.element, "N");
  EXPECT_FALSE(a.is_hetatm);
  const PdbAtom& b = r->atoms[1];
  EXPECT_TRUE(b.is_hetatm);
  EXPECT_EQ(b.segid, "SEG1");
  // The element column "CA" is returned as "Ca", not in the file's upper case.
  EXPECT_EQ(b.element, "Ca");  // element column wins
  EXPECT_EQ(b.charge, "2+");
  EXPECT_FLOAT_EQ(b.occupancy, 0.5f);
  EXPECT_FLOAT_EQ(b.b_factor, 12.5f);
  const PdbAtom& c = r->atoms[2];  // short line: defaults, element from the name
  // Columns missing from a short line take defaults: occupancy 1.0, B 0.0, empty segid, a blank
  // insertion code and an element taken from the name, here "CB" giving "C".
  EXPECT_FLOAT_EQ(c.occupancy, 1.0f);
  EXPECT_FLOAT_EQ(c.b_factor, 0.0f);
  EXPECT_EQ(c.segid, "");
  EXPECT_EQ(c.element, "C");
  EXPECT_EQ(c.insertion_code, U' ');
}

TEST(PdbParse, AltlocModelsAndStrictness) {
  // Atoms 1 and 2 are the same CA with altlocs A and B; only the first is kept, so CA(A) and CB
  // give 2 atoms.
  const std::string alt = atom(1, " CA", "ALA", 'A', 1, 0, 0, 0, "", 'A') + atom(2, " CA", "ALA", 'A', 1, 1, 1, 1, "", 'B') +
                          atom(3, " CB", "ALA", 'A', 1, 2, 2, 2);
  auto r = pdb(alt);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->atoms.size(), 2u);
  EXPECT_EQ(r->atoms[0].altloc, U'A');
  // Resolving the name with the residue keeps "CA" in ALA from being read as calcium.
  EXPECT_EQ(r->atoms[0].element, "C");  // CA in ALA is carbon

  // The layout is one atom before MODEL 1, one atom in each of two models, then an atom and a
  // CONECT after the last ENDMDL.
  const std::string models = atom(1, " O", "HOH", ' ', 1, 0, 0, 0) + "MODEL 1\n" + atom(2, " N", "ALA", ' ', 1, 0, 0, 0) +
                             "ENDMDL\nMODEL 2\n" + atom(3, " N", "ALA", ' ', 1, 0, 0, 0) + "ENDMDL\n" +
                             atom(4, " X", "ALA", ' ', 1, 0, 0, 0) + "CONECT    1    2\n";
  PdbParseOptions first;
  first.first_model_only = true;
  first.read_conect = true;
  // first_model_only keeps the pre-MODEL atom and model 1's atom, which gives 2.
  EXPECT_EQ(pdb(models, first)->atoms.size(), 2u);
  EXPECT_TRUE(pdb(models, first)->bonds.empty());  // reading stopped before the CONECT
  PdbParseOptions all;
  all.read_conect = true;
  auto m = pdb(models, all);
  EXPECT_EQ(m->atoms.size(), 3u);  // after the last ENDMDL nothing is read
  EXPECT_TRUE(m->bonds.empty());

  // Strict needs serial and resid; permissive falls back.
  std::string blank_serial = atom(1, " N", "ALA", 'A', 5, 1, 2, 3);
  // Blanking columns 6-10 empties the serial field.
  blank_serial.replace(6, 5, "     ");
  EXPECT_EQ(err(pdb(blank_serial, strict_opts())), "parse error: missing serial field");
  auto p = pdb(blank_serial);
  ASSERT_TRUE(p.ok());
  // The permissive parse substitutes serial 1 for the blank field.
  EXPECT_EQ(p->atoms[0].serial, 1);
  std::string bad_resid = atom(1, " N", "ALA", 'A', 5, 1, 2, 3);
  // Columns 22-25 hold the resid; the error quotes the trimmed text 'x'.
  bad_resid.replace(22, 4, "   x");
  EXPECT_EQ(err(pdb(bad_resid, strict_opts())), "parse error: invalid resid 'x'");
  EXPECT_EQ(pdb(bad_resid)->atoms[0].resid, 1);
  // The line ends inside the serial columns, so the trimmed field is "12x" and it is rejected as
  // invalid, not missing.
  EXPECT_EQ(err(pdb("ATOM  12x\n", strict_opts())), "parse error: invalid serial '12x'");
  EXPECT_EQ(err(pdb("ATOM      1  N\n", strict_opts())), "parse error: missing resname field");
  // Coordinates are required in both modes.
  const std::string blank_x = "ATOM      1  N   ALA A   5               2.000   3.000\n";
  EXPECT_EQ(err(pdb(blank_x)), "parse error: invalid x ''");
  // This line ends before column 30, so x is missing rather than invalid.
  EXPECT_EQ(err(pdb("ATOM      1  N   ALA A   5   \n")), "parse error: missing x field");
  EXPECT_EQ(err(pdb("ATOM      1  N   ALA A   5       1.000   2.000   abc\n")), "parse error: invalid z 'abc'");
  EXPECT_EQ(err(pdb("REMARK nothing\nEND\n")), "parse error: no atoms found in PDB");
  // Empty input gives the same no-atoms error as input that has only non-atom records.
  EXPECT_EQ(err(pdb("")), "parse error: no atoms found in PDB");
}

TEST(PdbParse, ConectAndTer) {
  const std::string atoms = atom(1, " C1", "LIG", ' ', 1, 0, 0, 0) + atom(2, " C2", "LIG", ' ', 1, 0, 0, 0) +
                            atom(3, " C3", "LIG", ' ', 1, 0, 0, 0);
  // Serials map to 0-based atom indices. The 2-1 and 3-1 entries repeat existing bonds, 3-3 is a
  // self bond, and serials 99 and 77 match no atom. None of these adds a bond or raises an error
  // even with conect_strict, which leaves only {0,1} and {0,2}.
  const std::string conect = "CONECT    1    2    3\nCONECT    2    1\nCONECT    3    1    3   99\nCONECT   77    1\n";
  PdbParseOptions o;
  o.read_conect = true;
  o.conect_strict = true;
  auto r = pdb(atoms + conect, o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->bonds, (std::vector<Bond>{{0, 1}, {0, 2}}));
  o.conect_strict = false;
  // Non-strict CONECT here goes past the bad token "x" and still links serial 1 to serial 3.
  EXPECT_EQ(pdb(atoms + "CONECT 1 2 x 3\n", o)->bonds, (std::vector<Bond>{{0, 1}, {0, 2}}));
  o.read_conect = false;
  EXPECT_TRUE(pdb(atoms + conect, o)->bonds.empty());

  PdbParseOptions t;
  t.record_ter = true;
  std::string ten = "TER\n";
  for (int i = 1; i <= 10; ++i) ten += atom(i, " O", "HOH", ' ', i, 0, 0, 0);
  ten += "TER\nTER\n";
  // The leading TER comes before any atom and the second trailing TER repeats the first, so only
  // index 9, the last of the ten atoms, is recorded.
  EXPECT_EQ(pdb(ten, t)->ter_indices, (std::vector<uint64_t>{9}));
  t.record_ter = false;
  EXPECT_TRUE(pdb(ten, t)->ter_indices.empty());
}

TEST(PdbParse, ReaderErrorsAreIo) {
  auto missing = LineReader::open("/nonexistent/dir/x.pdb");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ZodiErrorKind::Io);
  // A failed open reports the Io kind and keeps the OS errno for callers to inspect.
  EXPECT_EQ(missing.error().io_error().os_code, ENOENT);
  EXPECT_EQ(missing.error().to_string(), "io error: No such file or directory (os error 2)");
  // The explicit length 8 keeps the embedded NUL in the path, and the reader rejects it as invalid
  // rather than as an OS error.
  auto nul = LineReader::open(std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().to_string(), "invalid: path holds a NUL byte");
  // Bytes 0xFF 0xFE are not valid UTF-8. The parse fails with an Io error even though a good atom
  // came first.
  auto bad = pdb(atom(1, " N", "ALA", ' ', 1, 0, 0, 0) + "REMARK \xff\xfe\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ZodiErrorKind::Io);
  EXPECT_EQ(bad.error().to_string(), "io error: stream did not contain valid UTF-8");
  // A directory opens but cannot be read.
  auto dir = LineReader::open("/tmp");
  // Opening a directory may already fail on some systems. When it succeeds, the first read must
  // surface EISDIR.
  if (dir.ok()) {
    auto r = parse_pdb_reader(std::move(*dir), {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ZodiErrorKind::Io);
    EXPECT_EQ(r.error().io_error().os_code, EISDIR);
  }
}

TEST(LineReader, LinesTerminatorsAndRewind) {
  const std::string path = ::testing::TempDir() + "model_line_reader.txt";
  {
    // Binary mode keeps "\r\n" byte for byte, so the file matches the text source: 5 + 4 + 4 = 13
    // bytes.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fputs("one\r\ntwo\nlast", f);
    std::fclose(f);
  }
  for (int source = 0; source < 2; ++source) {
    // Both sources run the same checks, which pins the file-backed and text-backed readers to
    // identical behaviour.
    LineReader r = source == 0 ? std::move(*LineReader::open(path)) : LineReader::from_text("one\r\ntwo\nlast");
    std::string line;
    EXPECT_EQ(r.remaining_bytes(), 13u);
    ASSERT_TRUE(*r.read_line(line));
    // read_line keeps the terminator, and strip_terminator removes both "\r" and "\n".
    EXPECT_EQ(line, "one\r\n");
    EXPECT_EQ(strip_terminator(line), "one");
    // 13 minus the 5 bytes of "one\r\n" leaves 8.
    EXPECT_EQ(r.remaining_bytes(), 8u);
    ASSERT_TRUE(*r.read_line(line));
    ASSERT_TRUE(*r.read_line(line));
    EXPECT_EQ(line, "last");
    EXPECT_FALSE(*r.read_line(line));
    // At end of input read_line returns false and clears the output string.
    EXPECT_EQ(line, "");
    ASSERT_TRUE(r.rewind().ok());
    ASSERT_TRUE(*r.read_line(line));
    // After rewind, the reader returns the first line again.
    EXPECT_EQ(line, "one\r\n");
  }
  std::remove(path.c_str());
  // A source without line breaks ends in an error, not unbounded growth.
  if (auto zero = LineReader::open("/dev/zero"); zero.ok()) {
    std::string line;
    auto r = zero->read_line(line);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "parse error: line too long");
  }
}

TEST(PdbParse, ColumnHelpers) {
  // slice_char counts characters, not bytes. In "aéb", index 2 is 'b' even though 'é' takes two
  // bytes.
  EXPECT_EQ(slice_char("abc", 2), U'c');
  EXPECT_FALSE(slice_char("abc", 3).has_value());
  EXPECT_EQ(slice_char("aéb", 2), U'b');
  // A start past the end is an error, but an end past it is clamped, as the next line shows.
  EXPECT_EQ(err(slice_trim("ab", 3, 5)), "parse error: line too short");
  EXPECT_EQ(*slice_trim("ab  cd ", 2, 100), "cd");
  EXPECT_FALSE(slice_trim_opt("ab", 3, 5).has_value());
  // A start equal to the length gives an empty field; only a start past the end gives nullopt.
  EXPECT_EQ(*slice_trim_opt("abc", 3, 5), "");
  EXPECT_EQ(err(slice_required("ab", 3, 5, "name", true)), "parse error: missing name field");
  // The last argument controls whether a field beyond the line is an error or an empty string.
  EXPECT_EQ(*slice_required("ab", 3, 5, "name", false), "");
  // A range boundary inside a multi-byte character never yields broken UTF-8.
  EXPECT_EQ(*slice_trim("xé", 2, 3), "");
  EXPECT_EQ(*slice_trim("éx", 0, 1), "");
  EXPECT_EQ(*slice_trim("aéb", 0, 3), "aé");
  // A leading '+' is accepted.
  EXPECT_EQ(**parse_int_opt(std::string_view("+12"), "serial", true), 12);
  EXPECT_EQ(err(parse_int_opt(std::string_view(""), "serial", true)), "parse error: missing serial field");
  // When the field is not required, a non-integer comes back as an empty optional instead of an
  // error.
  EXPECT_FALSE(parse_int_opt(std::string_view("1.5"), "resid", false)->has_value());
  EXPECT_EQ(err(parse_float(std::nullopt, "x")), "parse error: missing x field");
  // parse_float does not trim, so a leading space makes the text invalid; parse_float_opt below
  // trims it and treats a blank field as absent.
  EXPECT_EQ(err(parse_float(std::string_view(" 1"), "x")), "parse error: invalid x ' 1'");
  EXPECT_FLOAT_EQ(*parse_float(std::string_view("-1.5e1"), "x"), -15.0f);
  EXPECT_EQ(parse_float_opt(std::string_view(" 2.5 ")), 2.5f);
  EXPECT_FALSE(parse_float_opt(std::string_view("  ")).has_value());
}

TEST(GroParse, AtomsBoxAndErrors) {
  const std::string fixed =
      "title\n 2\n    1SOL     OW    1   0.126   1.624   1.679\n    1SOL    HW1    2   0.190   1.661   1.747\n"
      "   1.86206   1.86206   1.86206\n";
  auto r = gro(fixed, true);
  ASSERT_TRUE(r.ok()) << err(r);
  ASSERT_EQ(r->atoms.size(), 2u);
  EXPECT_EQ(r->atoms[0].resname, "SOL");
  EXPECT_EQ(r->atoms[0].name, "OW");
  EXPECT_EQ(r->atoms[0].element, "O");
  EXPECT_EQ(r->atoms[1].element, "H");
  EXPECT_FLOAT_EQ(r->atoms[1].z, 1.747f);
  // Three box values fill the diagonal of the row-major 3x3 Box9.
  EXPECT_EQ(*r->box_vectors, (Box9{1.86206f, 0, 0, 0, 1.86206f, 0, 0, 0, 1.86206f}));

  // Token form for short lines, a count with '+'.
  auto t = gro("t\n+1\n1 SOL OW 0.1 0.2 0.3\n 1 1 1\n", true);
  ASSERT_TRUE(t.ok()) << err(t);
  EXPECT_EQ(t->atoms[0].resid, 1);
  EXPECT_EQ(t->atoms[0].name, "OW");
  EXPECT_FLOAT_EQ(t->atoms[0].y, 0.2f);
  // Token-form faults use a "bad gro z" message, while fixed-column faults quote the field text,
  // as at the end of this test.
  EXPECT_EQ(err(gro("t\n1\n1 SOL OW 0.1 0.2 zz\n 1 1 1\n", true)), "parse error: bad gro z");

  // Negative, decimal, empty, bare-sign and overflowing counts are all rejected, each quoted back
  // verbatim.
  for (const char* c : {"-3", "3.0", "", "+", "99999999999999999999999"})
    EXPECT_EQ(err(gro(std::string("t\n") + c + "\n", true)), std::string("parse error: invalid atom count '") + c + "'");

  // Nine box values in GROMACS order ax by cz ay az bx bz cx cy.
  auto nine = parse_gro_box_line("1 2 3 0 0 4 5 6 7", true);
  EXPECT_EQ(**nine, (Box9{1, 0, 0, 4, 2, 5, 6, 7, 3}));
  EXPECT_EQ(err(parse_gro_box_line("1 2 3 4", true)), "parse error: GRO box line must contain 3 or 9 values");
  // Non-strict mode returns no box for a wrong value count but still errors on a non-numeric
  // value.
  EXPECT_FALSE(parse_gro_box_line("1 2 3 4", false)->has_value());
  EXPECT_EQ(err(parse_gro_box_line("  \n", true)), "parse error: GRO missing box line");
  EXPECT_FALSE(parse_gro_box_line("", false)->has_value());
  EXPECT_EQ(err(parse_gro_box_line("1 x 3", false)), "parse error: invalid GRO box value 'x'");

  // More atoms declared than present: strict reads the box line as an atom.
  const std::string short_file = "t\n3\n1 SOL OW 0.1 0.2 0.3\n 1 1 1\n";
  EXPECT_EQ(err(gro(short_file, true)), "parse error: GRO atom line too short");
  auto lax = gro(short_file, false);
  // The permissive parse keeps the single atom it read and reports no box.
  ASSERT_TRUE(lax.ok());
  EXPECT_EQ(lax->atoms.size(), 1u);
  EXPECT_FALSE(lax->box_vectors.has_value());
  EXPECT_EQ(err(gro("t\n0\n 1 1 1\n", true)), "parse error: no atoms found in GRO");
  // The box line is checked before the empty atom list, so a two-value box wins over the no-atoms
  // error.
  EXPECT_EQ(err(gro("t\n0\n 1 1\n", true)), "parse error: GRO box line must contain 3 or 9 values");
  EXPECT_EQ(err(gro("t\n1\n    1SOL     OW    1   0.126   x.624   1.679\n1 1 1\n", true)),
            "parse error: invalid y 'x.624'");
}

TEST(GroParse, HugeDeclaredCountIsBounded) {
  // A count the input cannot hold neither reserves for it nor loops over it.
  auto r = gro("t\n18000000000000000000\n1 SOL OW 0.1 0.2 0.3\n", false);
  ASSERT_TRUE(r.ok()) << err(r);
  EXPECT_EQ(r->atoms.size(), 1u);
  // Strict mode treats the absent second atom line as too short.
  EXPECT_EQ(err(gro("t\n18000000000000000000\n1 SOL OW 0.1 0.2 0.3\n", true)), "parse error: GRO atom line too short");
}

TEST(GroParse, OneLineParserForEveryLayout) {
  struct Case {
    const char* line;
    size_t width;  // found from the line
    float x, vx;   // position x; velocity x, NaN when none
    const char* name;
  };
  const float none = std::numeric_limits<float>::quiet_NaN();
  // Widths 8 and 10 come from the position columns. The last case has six bare numbers, read as
  // three positions and three velocities with no name.
  const Case cases[] = {
      // %8.3f positions, %8.4f velocities filling their columns
      {"    1SOL     OW    1   0.126   1.624   1.679-10.1227  0.0580  0.0434", 8, 0.126f, -10.1227f, "OW"},
      // five decimals in ten columns, velocities with six
      {" 1000TIP3   OH2    4  10.50000   0.00100  -2.25000-99.999900 99.999900  0.000000", 10, 10.5f, -99.9999f, "OH2"},
      // positions only; a velocity area that is partly blank gives none
      {"    1SOL    HW1    2   0.190   1.661   1.747", 8, 0.19f, none, "HW1"},
      {"    1SOL    HW1    2   0.190   1.661   1.747  1.0000", 8, 0.19f, none, "HW1"},
      // lines not in columns: six words with names, or numbers only
      {"1 SOL OW 0.1 0.2 0.3", 8, 0.1f, none, "OW"},
      {"1.0 2.0 3.0 4.0 5.0 6.0", 8, 1.0f, 4.0f, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Zero means the width is still unknown, and read_gro_atom_line sets it from the line.
    size_t width = 0;
    auto g = read_gro_atom_line(c.line, width);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(width, c.width);
    EXPECT_FLOAT_EQ(g->position[0], c.x);
    EXPECT_EQ(g->name, c.name);
    EXPECT_EQ(g->named, *c.name != '\0');
    if (std::isnan(c.vx)) EXPECT_FALSE(g->velocity.has_value());
    else EXPECT_FLOAT_EQ((*g->velocity)[0], c.vx);
  }
  // The width of a frame's first line holds for the lines after it.
  size_t width = 0;
  // This first line has no velocities but sets width 10. The next line's velocity fields are split
  // with that width.
  ASSERT_TRUE(read_gro_atom_line(" 1000TIP3   OH2    4  10.50000   0.00100  -2.25000", width).ok());
  auto second = read_gro_atom_line(" 1000TIP3    H1    5  10.56000  -0.05100  -2.32000 -1.000000-12.000000  3.000000", width);
  ASSERT_TRUE(second.ok());
  EXPECT_FLOAT_EQ((*second->velocity)[1], -12.0f);
  // Faults: a position field that is not a number, a bad velocity field, too few values.
  width = 0;
  auto bad = read_gro_atom_line("    1SOL     OW    1   0.126   x.624   1.679", width);
  ASSERT_FALSE(bad.ok());
  // Field 1 is y, counted from 0.
  EXPECT_EQ(bad.error().field, 1);
  EXPECT_EQ(bad.error().text, "x.624");
  // A bad velocity does not fail the line; the position parses and the fault is recorded alongside
  // it.
  auto vel = read_gro_atom_line("    1SOL     OW    1   0.126   1.624   1.679  0.1227  y.0580  0.0434", width);
  ASSERT_TRUE(vel.ok());
  ASSERT_TRUE(vel->velocity_fault.has_value());
  EXPECT_EQ(vel->velocity_fault->text, "y.0580");
  EXPECT_EQ(read_gro_atom_line("1 2", width).error().kind, GroLineFault::Kind::TooShort);
}

TEST(PdbParse, Cryst1Records) {
  const auto cell = [](const char* line) { return read_cryst1(line); };
  // Fields cut by the end of the line still count; absent angles are 90.
  EXPECT_EQ(**cell("CRYST1   30.000   40.000   50.000  90.00  90.00  90.0"), zodi_core::CellBox::Orthorhombic(30, 40, 50));
  EXPECT_EQ(**cell("CRYST1   30.000   40.000   50.000"), zodi_core::CellBox::Orthorhombic(30, 40, 50));
  // No cell: lengths absent or not positive, the 1 A placeholder.
  for (const char* none : {"CRYST1", "CRYST1    0.000    0.000    0.000   0.00   0.00   0.00 P 1           1",
                           "CRYST1    1.000    1.000    1.000  90.00  90.00  90.00 P 1           1"})
    EXPECT_FALSE(cell(none)->has_value()) << none;
  // Field 1 is the second length, counted from 0.
  EXPECT_EQ(cell("CRYST1   10.000   abc").error().field, 1);
  // A gamma of 0 puts the a and b vectors on one line, so no cell can be formed from them.
  EXPECT_EQ(cell("CRYST1   10.000   10.000   10.000  90.00  90.00   0.00").error().kind,
            Cryst1Fault::Kind::SingularGamma);
}
