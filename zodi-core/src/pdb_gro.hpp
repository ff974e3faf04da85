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
