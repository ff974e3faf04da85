#pragma once
// PDB / PDBQT and GRO structure text to plain atom records. Coordinates stay
// as written (PDB Angstrom, GRO nm); callers scale.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zodi-core/src/error.hpp"
#include "zodi-core/src/pbc_utils.hpp"

namespace zodi_core::pdb_gro {

// A text source read line by line: an open file (8 KiB buffered, closed when
// the reader is destroyed) or an in-memory text. Every line must be valid
// UTF-8.
class LineReader {
 public:
  // Opens `path` for reading; a failing open is an Io error with the
  // operating system's error; a path holding a NUL byte is Invalid.
  static ZResult<LineReader> open(const std::string& path);
  // Reads from a copy of `text` (tests, in-memory structures).
  static LineReader from_text(std::string text);

  LineReader(LineReader&&) noexcept;
  LineReader& operator=(LineReader&&) noexcept;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader();

  // Reads the next line into `line`, terminator ("\n") kept. Returns false at
  // the end of the input (then `line` is empty). A read failure is an Io
  // error with the system's error; a line that is not valid UTF-8 is an Io
  // error "stream did not contain valid UTF-8".
  ZResult<bool> read_line(std::string& line);
  // Bytes not yet read, when known (file size minus position); an upper
  // bound for what the rest of the input can hold.
  std::optional<uint64_t> remaining_bytes() const;
  // Back to the first line (Io error when the file cannot seek).
  ZStatus rewind();
  // Closes the file now (also done by the destructor).
  void close();

 private:
  LineReader() = default;
  static constexpr size_t kBufferBytes = 8192;
  int fd_ = -1;                  // the open file, or -1 for text input
  std::unique_ptr<char[]> buf_;  // read buffer of the file
  size_t buf_pos_ = 0;
  size_t buf_len_ = 0;
  bool eof_ = false;
  std::string text_;
  size_t text_pos_ = 0;
  uint64_t size_ = 0;
  uint64_t consumed_ = 0;
  bool has_size_ = false;
};

// The line without its terminator ("\n" or "\r\n").
std::string_view strip_terminator(std::string_view line);

struct PdbAtom {
  std::string name;
  std::string resname;
  std::string element;  // empty when none was found
  std::string segid;
  std::string charge;
  char32_t chain = U' ';
  char32_t altloc = U' ';
  char32_t insertion_code = U' ';
  int32_t serial = 0;
  int32_t resid = 0;
  float x = 0.0f, y = 0.0f, z = 0.0f;
  float occupancy = 1.0f;
  float b_factor = 0.0f;
  bool is_hetatm = false;
};

struct GroAtom {
  std::string resname;
  std::string name;
  std::string element;  // empty when none was inferred
  int32_t resid = 0;
  float x = 0.0f, y = 0.0f, z = 0.0f;  // nm as written
};

struct PdbParseOptions {
  bool read_conect = false;       // collect CONECT lines into bonds
  bool conect_strict = false;     // fixed columns (true) or whitespace tokens
  bool record_ter = false;        // index of the last atom before each TER
  bool strict = false;            // serial, name, resname, resid required
  bool first_model_only = false;  // stop at the end of the first MODEL block
};

using Bond = std::pair<uint64_t, uint64_t>;  // (i, j), i < j, 0-based atom indices

struct PdbParseResult {
  std::vector<PdbAtom> atoms;
  std::vector<Bond> bonds;            // ascending, no duplicates
  std::vector<uint64_t> ter_indices;  // ascending, no duplicates
};

using Box9 = std::array<float, 9>;  // row-major, rows are the box vectors a, b, c

struct GroParseResult {
  std::vector<GroAtom> atoms;
  std::optional<Box9> box_vectors;  // nm as written
};

// ------------------------------------------------------------ GRO atom lines
//
// GROMACS writes an atom line as "%5d%-5s%5s%5d" (residue number, residue
// name, atom name, atom number) followed by x, y, z and optionally vx, vy,
// vz, all in fields of one width: n + 5 columns for positions with n
// decimals and velocities with n + 1 decimals (n = 3 by default, "%8.3f").
// The width is the distance between the first two decimal points after
// byte 20 of a frame's first atom line; a field may be filled to its edge
// ("1.679-10.1227" is z = 1.679 and vx = -10.1227).
//
// Lines too short to reach the z field are not laid out in columns; they are
// read by words: a line of numbers only gives the position (words 1-3) and
// the velocity (words 4-6); a line of at least six words gives the residue
// number, residue name, atom name and x, y, z (and vx, vy, vz when nine).

struct GroLineFault {
  enum class Kind : uint8_t { TooShort, BadNumber };
  Kind kind = Kind::TooShort;
  int field = 0;           // BadNumber: 0, 1, 2 for x, y, z; 3, 4, 5 for vx, vy, vz
  std::string_view text;   // BadNumber: the field (trimmed) or the word
  bool from_words = false;  // BadNumber: found by the word rule
};

struct GroLine {
  int32_t resid = 1;                    // 1 when absent or not an integer
  std::string_view resname, name;       // trimmed, views into the line
  std::array<float, 3> position{};      // as written (nm)
  std::optional<std::array<float, 3>> velocity;  // as written (nm/ps)
  bool named = true;                    // false for a line of numbers only
  // Velocity fields that hold text that is not a number (velocity absent).
  std::optional<GroLineFault> velocity_fault;
};

// The field width of a frame, found from its first atom line (8 when the
// line does not show two decimal points after byte 20).
size_t gro_field_width(std::string_view line);
// One atom line (terminator removed). `width` 0 means "find it from this
// line" and is set for the lines that follow.
vorn_support::Result<GroLine, GroLineFault> read_gro_atom_line(std::string_view line, size_t& width);

// ------------------------------------------------------------ CRYST1 records
//
// a, b, c (bytes 6..15, 15..24, 24..33) and alpha, beta, gamma (33..40,
// 40..47, 47..54), each cut at the end of the line, so a record without
// space group or with short fields reads the same. Absent angles are 90
// degrees. No cell for absent lengths, for lengths that are not all
// positive (an all-zero record), and for the 1 x 1 x 1 A, 90 degree
// placeholder of NMR and electron-microscopy entries.

struct Cryst1Fault {
  enum class Kind : uint8_t { BadField, SingularGamma, NegativeZ };
  Kind kind = Kind::BadField;
  int field = 0;          // BadField: 0..5 for a, b, c, alpha, beta, gamma
  std::string_view text;  // BadField: the trimmed field
  std::array<float, 3> lengths{};  // SingularGamma, NegativeZ: a, b, c
};
inline constexpr const char* kCryst1FieldNames[6] = {"a", "b", "c", "alpha", "beta", "gamma"};

// Angles within 0.001 degrees of 90 give an orthorhombic cell; otherwise the
// rows a = (a, 0, 0), b = (b cos g, b sin g, 0), c = (cx, cy, cz) computed in
// double precision. |sin gamma| < 1e-8 and cz^2 < -1e-6 are faults.
vorn_support::Result<std::optional<CellBox>, Cryst1Fault> read_cryst1(std::string_view line);
// The same from lengths (Angstrom) and angles (degrees): no cell for lengths
// that are not all positive or for the 1 A placeholder.
vorn_support::Result<std::optional<CellBox>, Cryst1Fault> cell_from_lengths_angles(double a, double b, double c,
                                                                                   double alpha, double beta,
                                                                                   double gamma);

// The ATOM / HETATM records of a PDB or PDBQT text (see PdbParseOptions).
// The reader is consumed and closed. Errors: Io (read failure, invalid
// UTF-8), Parse ("missing {} field", "invalid {} '{}'", "no atoms found in
// PDB").
ZResult<PdbParseResult> parse_pdb_reader(LineReader reader, const PdbParseOptions& options);

// A GRO structure: title, atom count, atom lines, box line. The reader is
// consumed and closed. Errors: Io, Parse ("invalid atom count '{}'", "GRO
// atom line too short", "bad gro x|y|z", "invalid {} '{}'", "GRO missing box
// line", "invalid GRO box value '{}'", "GRO box line must contain 3 or 9
// values", "no atoms found in GRO").
ZResult<GroParseResult> parse_gro_reader(LineReader reader, bool strict);

// Column helpers. Byte ranges are 0-based with an exclusive end and are cut
// at the end of the line; a boundary inside a multi-byte character moves
// inward to the nearest character boundary (the partial character is not
// part of the field), so fields are always valid UTF-8.
//
// The n-th character (0-based), or nothing when the line is shorter.
std::optional<char32_t> slice_char(std::string_view line, size_t n);
// Parse "line too short" when the line has fewer than `start` bytes; else
// the trimmed bytes start..min(len, end).
ZResult<std::string> slice_trim(std::string_view line, size_t start, size_t end);
// Nothing when the line has fewer than `start` bytes; else the trimmed view.
std::optional<std::string_view> slice_trim_opt(std::string_view line, size_t start, size_t end);
// The trimmed range; when the line has fewer than `start` bytes: Parse
// "missing {field} field" if required, else the empty text.
ZResult<std::string> slice_required(std::string_view line, size_t start, size_t end, std::string_view field,
                                    bool required);
// Signed 32-bit decimal. Absent/empty: Parse "missing {} field" if
// required, else nothing. Not an integer: Parse "invalid {} '{}'" if
// required, else nothing.
ZResult<std::optional<int32_t>> parse_int_opt(std::optional<std::string_view> text, std::string_view field,
                                              bool required);
// 32-bit float, no blanks allowed. Absent: "missing {} field"; not a number
// (the empty text included): "invalid {} '{}'".
ZResult<float> parse_float(std::optional<std::string_view> text, std::string_view field);
// The value when present, non-empty after trimming and a float; else nothing.
std::optional<float> parse_float_opt(std::optional<std::string_view> text);
// Bonds from CONECT lines: pairs (min, max) of atom indices through the
// serial map, sorted, without duplicates or self-bonds.
std::vector<Bond> parse_conect(const std::vector<std::string>& lines,
                               const std::unordered_map<int32_t, uint64_t>& serial_to_index, bool strict);
// A GRO box line: 3 values give the diagonal box, 9 values (ax by cz ay az
// bx bz cx cy) the full matrix; blank or another count: error when strict,
// nothing otherwise. A value that is not a number is always an error.
ZResult<std::optional<Box9>> parse_gro_box_line(std::string_view line, bool strict);

}  // namespace zodi_core::pdb_gro
