// PyStructureWriter: single frames as PDB or GRO structure files with the
// atom records of a topology; the two text writers behind it.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "support/src/number_text.hpp"
#include "support/src/pad.hpp"
#include "support/src/path.hpp"
#include "support/src/text.hpp"
#include "support/src/unicode.hpp"
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/structure_output.hpp"
#include "vorn-py/src/values.hpp"
#include "zodi-core/src/pdb_gro.hpp"

namespace vorn_py {

using zodi_core::CellBox;
using zodi_core::ZodiError;
using zodi_core::ZResult;
using zodi_core::ZStatus;
using zodi_core::frame::Vec3f;
namespace pg = zodi_core::pdb_gro;
namespace pad = vorn_support::pad;
namespace unicode = vorn_support::unicode;

// An extension whose bytes are not valid UTF-8 counts as no extension at all.
std::optional<std::string> path_extension(std::string_view path) {
  auto ext = vorn_support::path::extension(path);
  if (!ext || !unicode::is_valid_utf8(*ext)) return std::nullopt;
  return std::string(*ext);
}

// A blank format falls back to the extension. For example, format "  " with path "a/b.PDB" gives
// "pdb". The result is empty when neither source yields text.
std::string infer_topology_format(std::string_view path, std::optional<std::string_view> format) {
  if (format) {
    std::string_view t = vorn_support::trim(*format);
    if (!t.empty()) return vorn_support::to_ascii_lower(t);
  }
  if (auto ext = path_extension(path)) return vorn_support::to_ascii_lower(*ext);
  return {};
}

ZResult<std::vector<StructureAtom>> load_structure_atoms(const std::string& path,
                                                         std::optional<std::string_view> format, size_t n_atoms) {
  // The file is opened before the format is checked. So a file that cannot be opened is reported
  // as an Io error even when the format is unsupported.
  pg::LineReader reader = VORN_TRY(pg::LineReader::open(path));
  const std::string fmt = infer_topology_format(path, format);
  std::vector<StructureAtom> atoms;
  if (fmt == "pdb") {
    pg::PdbParseOptions opt;
    // The PDB is parsed tolerantly and only its first model is kept. That model's atoms alone are
    // compared with n_atoms.
    opt.strict = false;
    opt.first_model_only = true;
    pg::PdbParseResult parsed = VORN_TRY(pg::parse_pdb_reader(std::move(reader), opt));
    atoms.reserve(parsed.atoms.size());
    for (auto& a : parsed.atoms) {
      StructureAtom s;
      s.name = std::move(a.name);
      s.resname = std::move(a.resname);
      s.segid = std::move(a.segid);
      s.element = std::move(a.element);
      s.charge = std::move(a.charge);
      s.chain = a.chain;
      s.altloc = a.altloc;
      s.icode = a.insertion_code;
      s.resid = a.resid;
      s.occupancy = a.occupancy;
      s.b_factor = a.b_factor;
      s.hetatm = a.is_hetatm;
      atoms.push_back(std::move(s));
    }
  } else if (fmt == "gro") {
    pg::GroParseResult parsed = VORN_TRY(pg::parse_gro_reader(std::move(reader), false));
    atoms.reserve(parsed.atoms.size());
    for (auto& a : parsed.atoms) {
      StructureAtom s;
      s.name = std::move(a.name);
      s.resname = std::move(a.resname);
      s.element = std::move(a.element);
      s.resid = a.resid;
      // GRO has no chain, alternate location, insertion code, segid, charge, occupancy or
      // b-factor. These atoms therefore keep the StructureAtom defaults: chain A, blank codes,
      // occupancy 1, b-factor 0.
      s.chain = U'A';
      s.altloc = U' ';
      s.icode = U' ';
      atoms.push_back(std::move(s));
    }
  } else {
    return vorn_support::Err(ZodiError::Invalid("unsupported topology format: " + fmt));
  }
  // Any difference in count is rejected; the topology is never truncated or padded to fit.
  if (atoms.size() != n_atoms)
    return vorn_support::Err(ZodiError::Mismatch("topology atom count " + std::to_string(atoms.size()) +
                                                 " does not match trajectory atom count " + std::to_string(n_atoms)));
  return atoms;
}

namespace {

// A file written through an 8 KiB buffer; every failure is an Io error.
class TextFile {
 public:
  // The file is opened in binary mode so text is written byte for byte. The 8 KiB full buffer is
  // set before any write, which setvbuf requires.
  static ZResult<TextFile> create(const std::string& path) {
    std::FILE* fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr) return vorn_support::Err(ZodiError::Io(zodi_core::IoError::last_os_error()));
    TextFile f;
    f.fp_.reset(fp);
    std::setvbuf(fp, nullptr, _IOFBF, 8192);
    return f;
  }
  ZStatus write(std::string_view s) {
    // An empty string skips fwrite. A short write is reported with the current OS error.
    if (!s.empty() && std::fwrite(s.data(), 1, s.size(), fp_.get()) != s.size())
      return vorn_support::Err(ZodiError::Io(zodi_core::IoError::last_os_error()));
    return {};
  }
  // Ownership is released first so the Closer cannot close the file a second time. The flush errno
  // is saved before fclose can overwrite it, and a flush failure is reported ahead of a close
  // failure. The object holds no file afterwards, so nothing may follow close.
  ZStatus close() {
    std::FILE* fp = fp_.release();
    const bool flush_failed = std::fflush(fp) != 0;
    const int err = errno;
    const bool close_failed = std::fclose(fp) != 0;
    if (flush_failed) return vorn_support::Err(ZodiError::Io(zodi_core::IoError::from_errno(err)));
    if (close_failed) return vorn_support::Err(ZodiError::Io(zodi_core::IoError::last_os_error()));
    return {};
  }

 private:
  struct Closer {
    void operator()(std::FILE* f) const {
      if (f != nullptr) std::fclose(f);
    }
  };
  // A TextFile dropped without close, for example on an early error return, is still closed, but
  // any error from that close is ignored.
  std::unique_ptr<std::FILE, Closer> fp_;
};

// The bounds fit the eight-column coordinate fields. lo sits half a thousandth below -999.999, so
// a value like -999.9993, which prints as -999.999, is accepted.
bool in_range(float v) {
  const float lo = -999.9995f, hi = 9999.999f;
  return !(v < lo || v > hi);  // a NaN passes
}

// The title is the prefix and frame index, then the time to six decimals with trailing zeros
// removed. For example, 12.5f gives "12.500000" and then "12.5", and 3.0f gives "3.000000" and
// then "3".
std::string frame_title(const char* prefix, uint64_t frame_index, std::optional<float> time_ps) {
  std::string t = prefix + std::to_string(frame_index);
  if (time_ps) {
    std::string num = vorn_support::num::fixed(static_cast<double>(*time_ps), 6);
    // Zeros are stripped only when a decimal point is present, so text without one is left whole.
    if (num.find('.') != std::string::npos) {
      while (!num.empty() && num.back() == '0') num.pop_back();
      if (!num.empty() && num.back() == '.') num.pop_back();
    }
    t += " time_ps=" + num;
  }
  return t;
}

// Writes v right-aligned at the given number of decimals in a field of the given width.
void put_fixed(std::string& out, float v, int precision, size_t width) {
  pad::append_right(out, vorn_support::num::fixed(static_cast<double>(v), precision), width);
}

// Counts characters as code points, not bytes, so a multibyte character is never split.
std::string first_chars(std::string_view s, size_t n) { return std::string(unicode::take_chars(s, n)); }

// NUL marks an absent altloc or insertion code, and is written as a space.
std::string char_text(char32_t c) {
  std::string s;
  unicode::append_utf8(s, c == U'\0' ? U' ' : c);
  return s;
}

bool is_ascii_alnum(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

// Uses the trimmed element if present. Otherwise it takes the name's first letter upper-cased,
// plus the second letter when that is lowercase: " Ca1" gives "Ca", "CA" gives "C", and a blank
// name gives "X". The result is capped at two characters.
std::string pdb_element(const StructureAtom& a) {
  std::string_view e = vorn_support::trim(a.element);
  std::string out;
  if (!e.empty()) {
    out = std::string(e);
  } else {
    std::u32string n = unicode::to_u32(vorn_support::trim(a.name));
    auto up = [](char32_t c) { return c >= U'a' && c <= U'z' ? c - 32 : c; };
    if (n.empty()) {
      out = "X";
    } else if (n.size() >= 2 && n[1] >= U'a' && n[1] <= U'z') {
      unicode::append_utf8(out, up(n[0]));
      unicode::append_utf8(out, n[1]);
    } else {
      unicode::append_utf8(out, up(n[0]));
    }
  }
  return first_chars(out, 2);
}

// Returns a two-column charge. None gives blanks, one or two characters are right-aligned, and
// longer text keeps its last two, e.g. "12+" gives "2+".
std::string pdb_charge(const StructureAtom& a) {
  std::string_view c = vorn_support::trim(a.charge);
  const size_t n = unicode::char_count(c);
  if (n == 0) return "  ";
  std::string out;
  if (n <= 2) {
    pad::append_right(out, c, 2);
    return out;
  }
  return std::string(unicode::skip_chars(c, n - 2));
}

// The factor 57.29578 is 180/pi. A zero-length or NaN vector gives 90. The cosine is clamped to
// [-1, 1] so rounding cannot push acos outside its domain.
float angle_deg(const float* u, const float* v) {
  const float dot = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
  const float nu = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
  const float nv = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  const float denom = nu * nv;
  if (!(denom > 0.0f)) return 90.0f;
  float c = dot / denom;
  c = std::fmin(1.0f, std::fmax(-1.0f, c));
  return std::acos(c) * 57.29578f;
}

}  // namespace

ZStatus write_pdb_structure(const std::string& path, std::span<const StructureAtom> atoms,
                            std::span<const Vec3f> coords, const CellBox& cell, uint64_t frame_index,
                            std::optional<float> time_ps) {
  // Every coordinate is checked before the file is opened, so a rejected frame neither creates nor
  // truncates the file.
  for (const auto& c : coords)
    if (!in_range(c[0]) || !in_range(c[1]) || !in_range(c[2]))
      return vorn_support::Err(ZodiError::Invalid("PDB files require coordinates between -999.999 and 9999.999 A"));
  TextFile f = VORN_TRY(TextFile::create(path));
  std::string out;
  out += "HEADER    GENERATED BY VORN-MD FRAMES\n";
  out += "TITLE     " + frame_title("vorn-md frame ", frame_index, time_ps) + "\n";
  out += "REMARK     Generated by vorn-md frames\n";
  out += "REMARK     Native writer path\n";
  bool have_cell = false;
  float len[3] = {0, 0, 0}, ang[3] = {90.0f, 90.0f, 90.0f};
  // An orthorhombic box counts only if all three lengths are positive, and its angles stay at 90.
  if (cell.is_orthorhombic() && cell.v[0] > 0 && cell.v[1] > 0 && cell.v[2] > 0) {
    have_cell = true;
    len[0] = cell.v[0], len[1] = cell.v[1], len[2] = cell.v[2];
  } else if (cell.is_triclinic()) {
    const float* a = &cell.v[0];
    const float* b = &cell.v[3];
    const float* c = &cell.v[6];
    auto sq = [](const float* r) { return r[0] * r[0] + r[1] * r[1] + r[2] * r[2]; };
    if (sq(a) != 0.0f && sq(b) != 0.0f && sq(c) != 0.0f) {
      have_cell = true;
      len[0] = std::sqrt(sq(a)), len[1] = std::sqrt(sq(b)), len[2] = std::sqrt(sq(c));
      ang[0] = angle_deg(b, c), ang[1] = angle_deg(a, c), ang[2] = angle_deg(a, b);
    }
  }
  if (have_cell) {
    out += "CRYST1";
    for (float l : len) put_fixed(out, l, 3, 9);
    for (float a : ang) put_fixed(out, a, 2, 7);
    out += " P 1           1\n";
  } else {
    // Without a usable cell, a unit placeholder CRYST1 is written and noted in a remark.
    out += "CRYST1    1.000    1.000    1.000  90.00  90.00  90.00 P 1           1\n";
    out += "REMARK     Unit cell missing; CRYST1 set to unitary values\n";
  }
  // Only as many atom lines are written as both the atoms and the coordinates cover.
  const size_t n = std::min(atoms.size(), coords.size());
  for (size_t i = 0; i < n; ++i) {
    const StructureAtom& a = atoms[i];
    pad::append_left(out, a.hetatm ? "HETATM" : "ATOM", 6);
    // Serial numbers start at 1.
    pad::append_right(out, std::to_string(i + 1), 5);
    out += ' ';
    pad::append_left(out, first_chars(a.name, 4), 4);
    out += char_text(a.altloc);
    pad::append_left(out, first_chars(a.resname, 4), 4);
    // A chain that is not an ASCII letter or digit is written as X.
    out += is_ascii_alnum(a.chain) ? char_text(a.chain) : std::string("X");
    pad::append_right(out, std::to_string(a.resid), 4);
    out += char_text(a.icode);
    out += "   ";
    put_fixed(out, coords[i][0], 3, 8);
    put_fixed(out, coords[i][1], 3, 8);
    put_fixed(out, coords[i][2], 3, 8);
    put_fixed(out, a.occupancy, 2, 6);
    put_fixed(out, a.b_factor, 2, 6);
    out += "      ";
    pad::append_left(out, first_chars(a.segid, 4), 4);
    pad::append_right(out, pdb_element(a), 2);
    out += pdb_charge(a);
    out += '\n';
    // The buffer goes to the file once it reaches 8 KiB, so memory stays bounded on large systems.
    // Whatever remains is written together with END.
    if (out.size() >= 8192) {
      VORN_TRY(f.write(out));
      out.clear();
    }
  }
  out += "END\n";
  VORN_TRY(f.write(out));
  return f.close();
}

ZStatus write_gro_structure(const std::string& path, std::span<const StructureAtom> atoms,
                            std::span<const Vec3f> coords, const CellBox& cell, uint64_t frame_index,
                            std::optional<float> time_ps) {
  // Coordinates are in Å and GRO uses nm, so each value is scaled by 0.1 before the same range
  // check. For example, 12000 Å becomes 1200 nm and passes.
  for (const auto& c : coords)
    if (!in_range(c[0] * 0.1f) || !in_range(c[1] * 0.1f) || !in_range(c[2] * 0.1f))
      return vorn_support::Err(ZodiError::Invalid("GRO files require coordinates between -999.999 and 9999.999 nm"));
  TextFile f = VORN_TRY(TextFile::create(path));
  // The title line is cut to 79 characters.
  std::string out = first_chars(frame_title("Generated by vorn-md frame ", frame_index, time_ps), 79);
  out += '\n';
  pad::append_right(out, std::to_string(atoms.size()), 5);
  out += '\n';
  const size_t n = std::min(atoms.size(), coords.size());
  for (size_t i = 0; i < n; ++i) {
    const StructureAtom& a = atoms[i];
    // Residue numbers wrap into 0..99999 to fit five columns, negatives included. For example,
    // 100001 gives 1 and -1 gives 99999.
    const int64_t r = ((static_cast<int64_t>(a.resid) % 100000) + 100000) % 100000;
    pad::append_right(out, std::to_string(r), 5);
    pad::append_left(out, first_chars(a.resname, 5), 5);
    pad::append_right(out, first_chars(a.name, 5), 5);
    // Atom numbers wrap the same way, so atom 100000 is written as 0.
    pad::append_right(out, std::to_string((i + 1) % 100000), 5);
    for (int k = 0; k < 3; ++k) put_fixed(out, coords[i][k] * 0.1f, 3, 8);
    out += '\n';
    if (out.size() >= 8192) {
      VORN_TRY(f.write(out));
      out.clear();
    }
  }
  auto num = [](float v) { return vorn_support::num::fixed(static_cast<double>(v), 5); };
  // The box line is in nm with five decimals. It is zeros when there is no box, and three lengths
  // for an orthorhombic box.
  if (cell.is_none()) {
    out += "0.00000 0.00000 0.00000";
  } else if (cell.is_orthorhombic()) {
    out += num(cell.v[0] * 0.1f) + " " + num(cell.v[1] * 0.1f) + " " + num(cell.v[2] * 0.1f);
  } else {
    // Any other box writes the diagonal first. The six off-diagonal terms follow only when one
    // exceeds 1e-6 nm in size or is NaN.
    float m[9];
    for (int k = 0; k < 9; ++k) m[k] = cell.v[static_cast<size_t>(k)] * 0.1f;
    bool diag = true;
    for (int k : {1, 2, 3, 5, 6, 7})
      if (!(std::fabs(m[k]) <= 1e-6f)) diag = false;
    out += num(m[0]) + " " + num(m[4]) + " " + num(m[8]);
    if (!diag)
      out += " " + num(m[1]) + " " + num(m[2]) + " " + num(m[3]) + " " + num(m[5]) + " " + num(m[6]) + " " + num(m[7]);
  }
  out += '\n';
  VORN_TRY(f.write(out));
  return f.close();
}

// ---- PyStructureWriter ---------------------------------------------------------

struct StructureWriterObject {
  // The topology atoms are loaded once by open and reused for every frame written.
  std::vector<StructureAtom> atoms;
  // This count is passed to coords_to_vec with each coords array.
  size_t n_atoms = 0;
};

namespace core_members {
struct StructOpen;
struct StructWrite;
}  // namespace core_members

struct PyStructureWriterClass {
  using Value = StructureWriterObject;
  static constexpr const char* name = "PyStructureWriter";
  static constexpr bool thread_bound = true;
  using members = bind::Members<core_members::StructOpen, core_members::StructWrite>;
};

namespace core_members {

using namespace bind;

struct StructOpen {
  static constexpr MemberKind kind = MemberKind::Static;
  static constexpr const char* name = "open";
  static constexpr const char* signature = "(topology_path, n_atoms, topology_format=None)";
  static const auto& params() {
    static const Params p{Required<std::string>{"topology_path"}, Required<uint64_t>{"n_atoms"},
                          DefaultNone<std::string>{"topology_format"}};
    return p;
  }
  static PyResult<PyRef> call(std::string& path, uint64_t& n_atoms, std::optional<std::string>& format) {
    // Zero atoms are refused before any file is read.
    if (n_atoms == 0) return raise(PyExc_RuntimeError, "n_atoms must be > 0");
    std::optional<std::string_view> fmt;
    if (format) fmt = *format;
    auto atoms = load_structure_atoms(path, fmt, static_cast<size_t>(n_atoms));
    if (!atoms) return to_py_err(std::move(atoms.error()));
    return wrap<PyStructureWriterClass>(StructureWriterObject{std::move(*atoms), static_cast<size_t>(n_atoms)});
  }
};

struct StructWrite {
  static constexpr const char* name = "write_structure";
  static constexpr const char* signature =
      "($self, path, coords, box_lengths=None, box_matrix=None, frame_index=0, time_ps=None)";
  static const auto& params() {
    static const Params p{Required<std::string>{"path"},          Required<ArrayView<float, 2>>{"coords"},
                          DefaultNone<ArrayView<float, 1>>{"box_lengths"}, DefaultNone<ArrayView<float, 2>>{"box_matrix"},
                          Default<uint64_t>{"frame_index", 0},     DefaultNone<float>{"time_ps"}};
    return p;
  }
  static PyResult<PyRef> call(StructureWriterObject& self, std::string& path, ArrayView<float, 2>& coords,
                              std::optional<ArrayView<float, 1>>& box_lengths,
                              std::optional<ArrayView<float, 2>>& box_matrix, uint64_t& frame_index,
                              std::optional<float>& time_ps) {
    // Both conversions run before any file is touched, so a bad coords or box argument writes
    // nothing.
    Vec3Rows rows = VORN_TRY(coords_to_vec(coords, self.n_atoms));
    CellBox cell = VORN_TRY(py_box_to_box3(box_lengths, box_matrix));
    std::string ext;
    // The output format comes only from the path's extension, matched without regard to case:
    // "frame.PDB" writes PDB. With no extension, the error message ends in a bare ".".
    if (auto e = path_extension(path)) ext = vorn_support::to_ascii_lower(vorn_support::trim(*e));
    ZStatus r;
    if (ext == "pdb") r = write_pdb_structure(path, self.atoms, rows, cell, frame_index, time_ps);
    else if (ext == "gro") r = write_gro_structure(path, self.atoms, rows, cell, frame_index, time_ps);
    else r = vorn_support::Err(ZodiError::Invalid("unsupported structure output extension: ." + ext));
    if (!r) return to_py_err(std::move(r.error()));
    return none();
  }
};

}  // namespace core_members

VORN_PY_REGISTER_CLASS(PyStructureWriterClass)

}  // namespace vorn_py
