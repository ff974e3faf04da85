/*
 * Reads and writes H5MD trajectories through the HDF5 C library. H5Id owns one HDF5 handle and
 * closes it by kind, and failures become ZodiError values built from the library's error stack.
 * Printing of that stack is turned off first, so silence_hdf5_diagnostics runs before the reader
 * or writer touches a file. The reader finds a particle group, checks the shapes of its position,
 * time, box, velocity and force datasets, reads each "unit" attribute into a scale factor, and
 * then copies frame ranges into a FrameChunkBuilder. The writer builds the H5MD tree with
 * extendible datasets in nm, ps and kJ mol-1 nm-1, and appends one row per frame.
 */
#include "zodi-io/src/h5md.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "support/src/text.hpp"
#include "support/src/unicode.hpp"

namespace zodi_io::h5md {

using vorn_support::Err;
using zodi_core::ZResult;
using zodi_core::ZStatus;

namespace {

// Paths inside a particle group ("/particles/{group}").
constexpr const char* kPositionPath = "/position/value";
constexpr const char* kTimePath = "/position/time";
constexpr const char* kBoxPath = "/box/edges/value";
constexpr const char* kVelocityPath = "/velocity/value";
constexpr const char* kForcePath = "/force/value";

// Largest atom count accepted from a dataset shape: one frame of positions
// must stay addressable as 32-bit floats without overflow anywhere.
constexpr hsize_t kMaxAtoms = hsize_t{1} << 31;

}  // namespace

// ---------------------------------------------------------------------------
// Identifiers and errors

H5Id& H5Id::operator=(H5Id&& o) noexcept {
  // Self-move guard: without it, close() would release the very handle about to be taken over.
  if (this != &o) {
    // The handle held now is released before the other one is taken, so it is not leaked.
    close();
    id_ = o.id_;
    // The source is left invalid, so its own close() returns at once and the handle is closed only
    // once.
    o.id_ = H5I_INVALID_HID;
  }
  return *this;
}

// Each HDF5 object kind has its own close call, so the id's runtime type picks it. Other kinds
// just drop one reference. The id is reset afterwards, so calling close() again does nothing.
void H5Id::close() {
  // Negative ids, including H5I_INVALID_HID, hold nothing to release.
  if (id_ < 0) return;
  switch (H5Iget_type(id_)) {
    case H5I_FILE: H5Fclose(id_); break;
    case H5I_GROUP: H5Gclose(id_); break;
    case H5I_DATASET: H5Dclose(id_); break;
    case H5I_DATASPACE: H5Sclose(id_); break;
    case H5I_DATATYPE: H5Tclose(id_); break;
    case H5I_ATTR: H5Aclose(id_); break;
    case H5I_GENPROP_LST: H5Pclose(id_); break;
    default: H5Idec_ref(id_); break;
  }
  id_ = H5I_INVALID_HID;
}

// Runs once per process, even when several threads open files at the same time. H5open initialises
// the library, then a null auto handler stops the error stack from printing to stderr. The records
// stay on the stack for hdf5_error_text to read.
void silence_hdf5_diagnostics() {
  static std::once_flag once;
  std::call_once(once, [] {
    H5open();
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  });
}

namespace {

// Collects parts of the error stack during one walk. func and outer_desc come from the outermost
// (API) record; outer joins them; inner is overwritten on every record, so it ends as the
// innermost description. count is the number of records seen.
struct StackTexts {
  std::string func;
  std::string outer_desc;
  std::string outer;
  std::string inner;
  int count = 0;
};

// Callback for H5Ewalk2. Under a downward walk, record 0 is the API call the caller made.
// Returning 0 lets the walk go on to every deeper record.
herr_t collect_error(unsigned n, const H5E_error2_t* e, void* data) {
  auto* t = static_cast<StackTexts*>(data);
  const std::string desc = (e->desc != nullptr && e->desc[0] != '\0') ? e->desc : "unknown failure";
  if (n == 0) {
    if (e->func_name != nullptr && e->func_name[0] != '\0') t->func = std::string(e->func_name) + "(): ";
    t->outer_desc = desc;
    t->outer = t->func + desc;
  }
  t->inner = desc;
  ++t->count;
  return 0;
}

}  // namespace

// Builds one message from the current error stack. Example: outer "H5Fopen(): unable to open file"
// with inner "file signature not found" gives "H5Fopen(): unable to open file: file signature not
// found". An inner text already inside outer gives outer alone. A single record gives outer. An
// empty stack gives a fixed placeholder.
std::string hdf5_error_text() {
  StackTexts t;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collect_error, &t);
  if (t.count == 0) return "unknown HDF5 error";
  if (t.count > 1 && !t.inner.empty() && t.outer.find(t.inner) == std::string::npos) {
    // The innermost text often repeats the outermost one and adds detail.
    if (!t.outer_desc.empty() && t.inner.rfind(t.outer_desc, 0) == 0) return t.func + t.inner;
    return t.outer + ": " + t.inner;
  }
  return t.outer;
}

// Every library failure is reported as a Parse error with a common prefix, whichever call failed.
ZodiError map_h5_err(std::string_view library_text) {
  return ZodiError::Parse("H5MD error: " + std::string(library_text));
}

// Reads the stack as it is now, so it belongs right after the failing call, before other HDF5
// calls.
ZodiError h5_error() { return map_h5_err(hdf5_error_text()); }

// ---------------------------------------------------------------------------
// Units

std::string normalize_unit(std::string_view text) {
  // ASCII letters are lowered first. The bytes of U+00C5 are not ASCII, so they are left alone
  // here and folded by the loop below. Example: "Å ps-1" becomes "a ps-1".
  std::string s = vorn_support::to_ascii_lower(text);
  // U+00C5 (Latin capital A with ring) is the two bytes C3 85.
  std::string t;
  t.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) == 0xC3 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      t += 'a';
      ++i;
    } else {
      t += s[i];
    }
  }
  static constexpr std::string_view kLongForm = "\xC3\xA5ngstr\xC3\xB6m";  // ångström
  // Only the lowercase long form is matched here, and it is written out as plain "angstrom".
  std::string u;
  u.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    if (std::string_view(t).substr(i, kLongForm.size()) == kLongForm) {
      u += "angstrom";
      i += kLongForm.size();
    } else {
      u += t[i++];
    }
  }
  // Splitting and rejoining collapses runs of whitespace into one space and trims the ends.
  // Example: "  nm   ps-1 " becomes "nm ps-1".
  std::string out;
  for (std::string_view piece : vorn_support::unicode::split_whitespace(u)) {
    if (piece.empty()) continue;
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

namespace {

// One accepted unit spelling, in normalized form. scale multiplies stored values to give the
// reader's native units: Å, ps, Å/ps and kJ mol-1 nm-1.
struct UnitEntry {
  std::string_view text;
  float scale;
};

// Normalizes the text, then needs an exact match against the table entries. No match gives
// nullopt, which read_dataset_scale turns into an Unsupported error.
std::optional<float> lookup(std::string_view text, std::span<const UnitEntry> table) {
  const std::string n = normalize_unit(text);
  for (const auto& e : table)
    if (n == e.text) return e.scale;
  return std::nullopt;
}

// Lengths to Å. "a" covers Å once it has been folded by normalize_unit. Example: a value of 1.5 in
// "nm" reads as 15 Å.
constexpr UnitEntry kLengthUnits[] = {{"a", 1.0f},         {"nm", 10.0f},        {"pm", 0.01f},
                                      {"angstrom", 1.0f},  {"nanometer", 10.0f}, {"angstroms", 1.0f},
                                      {"nanometers", 10.0f}};
// Times to ps. Example: 2500 "fs" becomes 2.5 ps.
constexpr UnitEntry kTimeUnits[] = {{"ps", 1.0f}, {"fs", 0.001f}, {"ns", 1000.0f}};
// Velocities to Å/ps, in both slash and exponent notation. Example: 0.3 "nm ps-1" becomes 3 Å/ps.
constexpr UnitEntry kVelocityUnits[] = {{"a/ps", 1.0f},          {"nm/ps", 10.0f},        {"a ps-1", 1.0f},
                                        {"nm ps-1", 10.0f},      {"angstrom/ps", 1.0f},   {"angstrom ps-1", 1.0f},
                                        {"angstroms ps-1", 1.0f}};
// kJ mol-1 nm-1 is the native force unit. 1 kJ mol-1 Å-1 equals 10 kJ mol-1 nm-1, hence the factor
// 10.
constexpr UnitEntry kForceUnits[] = {
    {"kj mol-1 nm-1", 1.0f}, {"kj mol-1 a-1", 10.0f}, {"kj mol-1 angstrom-1", 10.0f}};

}  // namespace

std::optional<float> parse_length_scale_to_angstrom(std::string_view text) { return lookup(text, kLengthUnits); }
std::optional<float> parse_time_scale_to_ps(std::string_view text) { return lookup(text, kTimeUnits); }
std::optional<float> parse_velocity_scale_to_angstrom_per_ps(std::string_view text) {
  return lookup(text, kVelocityUnits);
}
std::optional<float> parse_force_scale_to_native(std::string_view text) { return lookup(text, kForceUnits); }

// ---------------------------------------------------------------------------
// Reading helpers

namespace {

// The first call asks only for the name length. The buffer gets one more byte for the terminating
// NUL, and the string is then cut back to the name. Objects without a name give a placeholder for
// error messages.
std::string object_name(hid_t obj) {
  const ssize_t n = H5Iget_name(obj, nullptr, 0);
  if (n <= 0) return "<unnamed>";
  std::string s(static_cast<size_t>(n) + 1, '\0');
  H5Iget_name(obj, s.data(), s.size());
  s.resize(static_cast<size_t>(n));
  return s;
}

// The unit attribute as a scalar variable-length string.
std::optional<std::string> read_vlen_string_attr(hid_t attr) {
  H5Id type(H5Aget_type(attr));
  // Only variable-length strings are read here. Fixed-length strings and byte data fall through to
  // read_raw_bytes_attr.
  if (!type.valid() || H5Tget_class(type.get()) != H5T_STRING || H5Tis_variable_str(type.get()) <= 0)
    return std::nullopt;
  H5Id space(H5Aget_space(attr));
  // The attribute must hold exactly one element, as a scalar or a one-element array.
  if (!space.valid() || H5Sget_simple_extent_npoints(space.get()) != 1) return std::nullopt;
  H5Id mem(H5Tcopy(H5T_C_S1));
  if (!mem.valid() || H5Tset_size(mem.get(), H5T_VARIABLE) < 0) return std::nullopt;
  // The memory type copies the stored character set, so no ASCII/UTF-8 conversion takes place
  // during the read.
  H5Tset_cset(mem.get(), H5Tget_cset(type.get()));
  char* value = nullptr;
  // The library allocates the string. A null result reads as an empty string, and the buffer is
  // freed with H5free_memory, which also takes null.
  if (H5Aread(attr, mem.get(), &value) < 0) return std::nullopt;
  std::optional<std::string> out;
  if (value != nullptr) out = std::string(value);
  else out = std::string();
  H5free_memory(value);
  return out;
}

// The unit attribute's raw bytes (fixed-length strings, byte arrays, opaque
// data), cut at the first NUL and decoded as UTF-8.
std::optional<std::string> read_raw_bytes_attr(hid_t attr) {
  H5Id type(H5Aget_type(attr));
  if (!type.valid()) return std::nullopt;
  const H5T_class_t cls = H5Tget_class(type.get());
  const size_t tsize = H5Tget_size(type.get());
  // Accepted as raw bytes: fixed-length strings, opaque data, and arrays of one-byte integers.
  const bool bytes_like = (cls == H5T_STRING && H5Tis_variable_str(type.get()) == 0) || cls == H5T_OPAQUE ||
                          (cls == H5T_INTEGER && tsize == 1);
  if (!bytes_like) return std::nullopt;
  const hsize_t storage = H5Aget_storage_size(attr);
  H5Id space(H5Aget_space(attr));
  if (!space.valid()) return std::nullopt;
  const hssize_t npoints = H5Sget_simple_extent_npoints(space.get());
  if (npoints < 0 || tsize == 0) return std::nullopt;
  // Bytes the read will need. Example: a scalar fixed-length string of size 8 needs 8 bytes.
  const hsize_t need = static_cast<hsize_t>(npoints) * tsize;
  // Attributes live in object headers (at most 64 KiB) or dense storage;
  // the stored size bounds what we allocate.
  if (need != storage || need > (hsize_t{1} << 26)) return std::nullopt;
  // Memory is only allocated after the product has been checked to equal the stored size and to
  // stay within 64 MiB (1 << 26).
  std::string buf(static_cast<size_t>(need), '\0');
  // A zero-sized attribute skips the read and decodes as an empty string.
  if (need > 0 && H5Aread(attr, type.get(), buf.data()) < 0) return std::nullopt;
  // Padded fixed-length text stops at its first NUL. Example: "nm\0\0\0\0" becomes "nm".
  const size_t nul = buf.find('\0');
  if (nul != std::string::npos) buf.resize(nul);
  if (!vorn_support::unicode::is_valid_utf8(buf)) return std::nullopt;
  return buf;
}

// Returns the extent of each dimension. A scalar dataset has rank 0 and yields an empty vector.
ZResult<std::vector<hsize_t>> dataset_shape(hid_t dataset) {
  H5Id space(H5Dget_space(dataset));
  if (!space.valid()) return Err(h5_error());
  const int rank = H5Sget_simple_extent_ndims(space.get());
  if (rank < 0) return Err(h5_error());
  std::vector<hsize_t> dims(static_cast<size_t>(rank));
  if (rank > 0 && H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr) < 0) return Err(h5_error());
  return dims;
}

ZResult<H5Id> open_dataset(hid_t file, const std::string& path) {
  H5Id d(H5Dopen2(file, path.c_str(), H5P_DEFAULT));
  // A failed open is reported with the library's error text rather than as a missing link.
  if (!d.valid()) return Err(h5_error());
  return d;
}

// Reads the hyperslab [start, start + count) of the first dimension (all of
// the inner dimensions) converted to `mem_type` into `out`.
template <class T>
ZStatus read_rows(hid_t dataset, std::span<const hsize_t> dims, hsize_t start, hsize_t count, hid_t mem_type,
                  T* out) {
  // With no rows, or an inner dimension of zero, there is nothing to transfer, so the call
  // succeeds without touching `out`.
  if (count == 0) return {};
  for (hsize_t d : dims.subspan(1))
    if (d == 0) return {};
  H5Id fspace(H5Dget_space(dataset));
  if (!fspace.valid()) return Err(h5_error());
  // `dims` comes from the caller's cached shape, not from the file. The selection covers every
  // inner element of the chosen rows. Example: dims [100, 50, 3], start 10, count 4 selects rows
  // 10 to 13, and `out` must hold 4*50*3 = 600 values.
  std::vector<hsize_t> offset(dims.size(), 0), extent(dims.begin(), dims.end());
  offset[0] = start;
  extent[0] = count;
  if (H5Sselect_hyperslab(fspace.get(), H5S_SELECT_SET, offset.data(), nullptr, extent.data(), nullptr) < 0)
    return Err(h5_error());
  // The memory space has the same shape as the selection, so the rows land packed one after
  // another in `out`.
  H5Id mspace(H5Screate_simple(static_cast<int>(extent.size()), extent.data(), nullptr));
  if (!mspace.valid()) return Err(h5_error());
  // HDF5 converts the stored type to `mem_type`, so double time values can be read as any
  // requested numeric type.
  if (H5Dread(dataset, mem_type, mspace.get(), fspace.get(), H5P_DEFAULT, out) < 0) return Err(h5_error());
  return {};
}

template <class T>
ZStatus read_whole(hid_t dataset, hid_t mem_type, T* out) {
  // Reads every element of the dataset, so `out` must already be sized to its full element count.
  if (H5Dread(dataset, mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, out) < 0) return Err(h5_error());
  return {};
}

}  // namespace

// Renders dimensions for error messages. Example: {3, 3} gives "[3, 3]", and an empty shape gives
// "[]".
std::string format_shape(std::span<const hsize_t> dims) {
  std::string s = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(dims[i]);
  }
  s += ']';
  return s;
}

// A missing or unopenable "unit" attribute means the dataset is read in `default_scale`. A
// variable-length string is tried first, then raw bytes. Unreadable text is a Parse error and an
// unknown unit is Unsupported. Example: "nm" with the length parser returns 10.
ZResult<float> read_dataset_scale(hid_t dataset, UnitParser parser, float default_scale) {
  const htri_t exists = H5Aexists(dataset, "unit");
  if (exists <= 0) return default_scale;
  H5Id attr(H5Aopen(dataset, "unit", H5P_DEFAULT));
  if (!attr.valid()) return default_scale;
  std::optional<std::string> text = read_vlen_string_attr(attr.get());
  if (!text) text = read_raw_bytes_attr(attr.get());
  if (!text)
    return Err(ZodiError::Parse("unsupported H5MD unit attribute representation on " + object_name(dataset)));
  const std::optional<float> scale = parser(*text);
  if (!scale)
    return Err(ZodiError::Unsupported("unsupported H5MD unit '" + *text + "' for dataset " + object_name(dataset)));
  return *scale;
}

ZResult<bool> link_exists(hid_t file, const std::string& path) {
  // Walk the path one component at a time, so that a missing group on the
  // way reads as "absent" rather than as a library failure.
  size_t pos = 0;
  while (pos < path.size() && path[pos] == '/') ++pos;
  // A path that is empty or made only of slashes names nothing.
  if (pos >= path.size()) return false;
  // Example for "/particles/system/position/value": first "/particles" is checked and must be a
  // group, then "/particles/system", then "/particles/system/position", and finally the full path.
  // The last check answers the question.
  for (;;) {
    size_t next = path.find('/', pos);
    const std::string prefix = path.substr(0, next);
    const htri_t e = H5Lexists(file, prefix.c_str(), H5P_DEFAULT);
    if (e < 0) return Err(h5_error());
    if (e == 0) return false;
    // The last component exists, so the whole path does.
    if (next == std::string::npos) return true;
    while (next < path.size() && path[next] == '/') ++next;
    // Only slashes trail the component just checked, so the path ends there and exists.
    if (next >= path.size()) return true;
    // The object on the way must be a group to hold the rest of the path.
    H5O_info_t info;
    // If the object's info cannot be read, the path is reported as absent rather than as an error.
    if (H5Oget_info_by_name2(file, prefix.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0) return false;
    if (info.type != H5O_TYPE_GROUP) return false;
    pos = next;
  }
}

// A dataset that is missing, or has zero frames, gives nullopt. Otherwise it must be shaped
// [frames, atoms, 3], with atoms below kMaxAtoms. An `expected_atoms` of 0 skips the atom-count
// check. `frame_limit` allows fewer frames than positions, never more. Example: 12 velocity frames
// against 10 position frames is a Mismatch, while 4 frames are accepted.
ZResult<std::optional<ParticleFrameDataset>> open_optional_particle_dataset(
    hid_t file, const std::string& path, std::string_view label, float default_scale, size_t expected_atoms,
    std::optional<size_t> frame_limit, UnitParser parser) {
  if (!VORN_TRY(link_exists(file, path))) return std::optional<ParticleFrameDataset>();
  H5Id d = VORN_TRY(open_dataset(file, path));
  const std::vector<hsize_t> dims = VORN_TRY(dataset_shape(d.get()));
  if (dims.size() != 3 || dims[2] != 3 || dims[1] >= kMaxAtoms)
    return Err(ZodiError::Parse("unexpected H5MD " + std::string(label) + " dataset shape: " + format_shape(dims)));
  if (expected_atoms != 0 && dims[1] != expected_atoms)
    return Err(ZodiError::Mismatch("H5MD " + std::string(label) + " atom count " + std::to_string(dims[1]) +
                                   " does not match expected " + std::to_string(expected_atoms)));
  if (frame_limit && dims[0] != 0 && dims[0] > *frame_limit)
    return Err(ZodiError::Mismatch("H5MD " + std::string(label) + " frame count " + std::to_string(dims[0]) +
                                   " exceeds position frames " + std::to_string(*frame_limit)));
  // An empty dataset counts as absent, and its unit attribute is never read.
  if (dims[0] == 0) return std::optional<ParticleFrameDataset>();
  // The unit is read only after the shape checks, so a shape error is reported ahead of a bad
  // unit.
  const float scale = VORN_TRY(read_dataset_scale(d.get(), parser, default_scale));
  ParticleFrameDataset p;
  p.dataset = std::move(d);
  p.n_frames = static_cast<size_t>(dims[0]);
  p.atoms = static_cast<size_t>(dims[1]);
  p.scale = scale;
  return std::optional<ParticleFrameDataset>(std::move(p));
}

// Positions are required, and a missing dataset here is an error naming the full path. Lengths use
// the length-unit table, so with no unit attribute the data is taken as nm (scale 10).
ZResult<ParticleFrameDataset> open_particle_dataset(hid_t file, const std::string& path, std::string_view label,
                                                    float default_scale) {
  std::optional<ParticleFrameDataset> p = VORN_TRY(open_optional_particle_dataset(
      file, path, label, default_scale, 0, std::nullopt, parse_length_scale_to_angstrom));
  if (!p) return Err(ZodiError::Parse("missing H5MD " + std::string(label) + " dataset: " + path));
  return std::move(*p);
}

// One-dimensional series such as frame times. Missing or empty gives nullopt, and any other rank
// is a Parse error.
ZResult<std::optional<ScalarFrameDataset>> open_scalar_dataset(hid_t file, const std::string& path,
                                                               std::string_view label, float default_scale,
                                                               UnitParser parser) {
  if (!VORN_TRY(link_exists(file, path))) return std::optional<ScalarFrameDataset>();
  H5Id d = VORN_TRY(open_dataset(file, path));
  const std::vector<hsize_t> dims = VORN_TRY(dataset_shape(d.get()));
  if (dims.size() != 1)
    return Err(ZodiError::Parse("unexpected H5MD " + std::string(label) + " dataset shape: " + format_shape(dims)));
  if (dims[0] == 0) return std::optional<ScalarFrameDataset>();
  const float scale = VORN_TRY(read_dataset_scale(d.get(), parser, default_scale));
  ScalarFrameDataset s;
  s.dataset = std::move(d);
  s.length = static_cast<size_t>(dims[0]);
  s.scale = scale;
  return std::optional<ScalarFrameDataset>(std::move(s));
}

namespace {

// Names of the links directly under a group.
ZResult<std::vector<std::string>> link_names(hid_t file, const char* group) {
  // The names come back in increasing name order, so later error messages list groups
  // alphabetically.
  H5Id g(H5Gopen2(file, group, H5P_DEFAULT));
  if (!g.valid()) return Err(h5_error());
  H5G_info_t info;
  if (H5Gget_info(g.get(), &info) < 0) return Err(h5_error());
  std::vector<std::string> names;
  for (hsize_t i = 0; i < info.nlinks; ++i) {
    // Two-call pattern: the length is queried first, then the name is filled into a buffer with
    // one byte spare for the NUL.
    const ssize_t n = H5Lget_name_by_idx(g.get(), ".", H5_INDEX_NAME, H5_ITER_INC, i, nullptr, 0, H5P_DEFAULT);
    if (n < 0) return Err(h5_error());
    std::string name(static_cast<size_t>(n) + 1, '\0');
    if (H5Lget_name_by_idx(g.get(), ".", H5_INDEX_NAME, H5_ITER_INC, i, name.data(), name.size(), H5P_DEFAULT) < 0)
      return Err(h5_error());
    name.resize(static_cast<size_t>(n));
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

// "/particles/system" wins whenever it has positions. Otherwise exactly one group under /particles
// may have them. Example: groups "a" and "b" both holding positions give an error listing "a, b".
// No candidate gives an error naming the preferred path.
ZResult<std::string> find_particle_group(hid_t file) {
  const std::string preferred = "/particles/system";
  if (VORN_TRY(link_exists(file, preferred + kPositionPath))) return preferred;
  std::vector<std::string> found;
  if (VORN_TRY(link_exists(file, "/particles"))) {
    for (const std::string& name : VORN_TRY(link_names(file, "/particles")))
      if (VORN_TRY(link_exists(file, "/particles/" + name + kPositionPath))) found.push_back(name);
  }
  if (found.size() == 1) return "/particles/" + found.front();
  if (found.empty()) return Err(ZodiError::Parse("missing H5MD position dataset: " + preferred + kPositionPath));
  std::string names;
  for (const std::string& n : found) names += (names.empty() ? "" : ", ") + n;
  return Err(ZodiError::Parse("H5MD file holds several particle groups with positions (" + names +
                              ") and none is named system"));
}

// The layout is chosen from the shape: [3] is fixed edge lengths, [3, 3] a fixed matrix, [N, 3]
// lengths per frame, [N, 3, 3] matrices per frame. Without a unit attribute the data is taken as
// nm.
ZResult<std::optional<BoxEdgesDataset>> open_box_dataset(hid_t file, const std::string& group) {
  const std::string path = group + kBoxPath;
  if (!VORN_TRY(link_exists(file, path))) return std::optional<BoxEdgesDataset>();
  H5Id d = VORN_TRY(open_dataset(file, path));
  const float scale = VORN_TRY(read_dataset_scale(d.get(), parse_length_scale_to_angstrom, 10.0f));
  const std::vector<hsize_t> dims = VORN_TRY(dataset_shape(d.get()));
  BoxEdgesDataset b;
  b.scale = scale;
  if (dims.size() == 1 && dims[0] == 3) {
    b.layout = H5mdBoxLayout::StaticLengths;
    b.rows = 1;
  } else if (dims.size() == 2 && dims[0] == 3 && dims[1] == 3) {
    b.layout = H5mdBoxLayout::StaticMatrix;
    b.rows = 3;
  } else if (dims.size() == 2 && dims[1] == 3) {
    // A per-frame box with no rows is treated as no box at all.
    if (dims[0] == 0) return std::optional<BoxEdgesDataset>();
    b.layout = H5mdBoxLayout::FrameLengths;
    b.rows = static_cast<size_t>(dims[0]);
  } else if (dims.size() == 3 && dims[1] == 3 && dims[2] == 3) {
    if (dims[0] == 0) return std::optional<BoxEdgesDataset>();
    b.layout = H5mdBoxLayout::FrameMatrices;
    b.rows = static_cast<size_t>(dims[0]);
  } else {
    return Err(ZodiError::Parse("unexpected H5MD box dataset shape: " + format_shape(dims)));
  }
  b.dataset = std::move(d);
  return std::optional<BoxEdgesDataset>(std::move(b));
}

// `matrix` is a row-major 3×3 matrix, scaled to Å before testing. If every off-diagonal term is
// below 1e-5 Å, an orthorhombic box is built from the diagonal. Example: diag(2, 3, 4) nm with
// scale 10 gives Orthorhombic(20, 30, 40).
ZResult<CellBox> box_from_matrix(std::span<const float> matrix, std::span<const size_t> dims, float scale) {
  if (dims.size() != 2 || dims[0] != 3 || dims[1] != 3 || matrix.size() != 9) {
    std::string s = "[";
    for (size_t i = 0; i < dims.size(); ++i) {
      if (i > 0) s += ", ";
      s += std::to_string(dims[i]);
    }
    s += ']';
    return Err(ZodiError::Parse("unexpected H5MD box matrix shape: " + s));
  }
  std::array<float, 9> m{};
  for (size_t i = 0; i < 9; ++i) m[i] = matrix[i] * scale;
  const float tol = 1e-5f;
  const bool ortho = std::fabs(m[1]) < tol && std::fabs(m[2]) < tol && std::fabs(m[3]) < tol &&
                     std::fabs(m[5]) < tol && std::fabs(m[6]) < tol && std::fabs(m[7]) < tol;
  if (ortho) return CellBox::Orthorhombic(m[0], m[4], m[8]);
  return CellBox::Triclinic(m);
}

ZStatus ParticleFrameDataset::read_frames(size_t start, size_t end, std::vector<Vec3f>& out) const {
  out.clear();
  // An empty or inverted range, or a start past the last frame, leaves `out` empty.
  if (start >= n_frames || start >= end) return {};
  const size_t stop = std::min(n_frames, end);
  const size_t count = stop - start;
  // `out` is sized to count*atoms entries, and its storage is filled as count*atoms*3 floats in
  // file order.
  out.resize(count * atoms);
  // The shape is rebuilt from the counts cached when the dataset was opened.
  const hsize_t dims[3] = {static_cast<hsize_t>(n_frames), static_cast<hsize_t>(atoms), 3};
  auto st = read_rows(dataset.get(), std::span<const hsize_t>(dims, 3), start, count, H5T_NATIVE_FLOAT,
                      reinterpret_cast<float*>(out.data()));
  if (!st) {
    // On failure `out` is cleared, so callers never see part of a read.
    out.clear();
    return st;
  }
  // Scaling happens in place after the read. Example: 0.15 nm with scale 10 becomes 1.5 Å.
  if (scale != 1.0f) {
    float* p = reinterpret_cast<float*>(out.data());
    const size_t n = out.size() * 3;
    for (size_t i = 0; i < n; ++i) p[i] *= scale;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Reader

ZResult<H5mdReader> H5mdReader::open(std::string_view path) {
  // The path is checked for valid UTF-8 and interior NULs. c_str() would silently cut the name at
  // an interior NUL.
  if (!vorn_support::unicode::is_valid_utf8(path)) return Err(ZodiError::Invalid("H5MD path is not valid UTF-8"));
  if (path.find('\0') != std::string_view::npos) return Err(ZodiError::Invalid("H5MD path contains interior NUL"));
  silence_hdf5_diagnostics();
  const std::string p(path);
  H5mdReader r;
  // Read-only. If a later step fails, `r` is destroyed and its H5Id members release whatever was
  // opened.
  r.file_ = H5Id(H5Fopen(p.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
  if (!r.file_.valid()) return Err(h5_error());
  const hid_t f = r.file_.get();
  const std::string group = VORN_TRY(find_particle_group(f));
  // Order matters: the position dataset fixes the atom and frame counts that the velocity and
  // force datasets are checked against below.
  r.position_ = VORN_TRY(open_particle_dataset(f, group + kPositionPath, "position", 10.0f));
  r.time_ = VORN_TRY(open_scalar_dataset(f, group + kTimePath, "position/time", 1.0f, parse_time_scale_to_ps));
  r.box_ = VORN_TRY(open_box_dataset(f, group));
  r.n_atoms_ = r.position_.n_atoms();
  r.n_frames_ = r.position_.n_frames;
  r.velocity_ = VORN_TRY(open_optional_particle_dataset(f, group + kVelocityPath, "velocity", 10.0f, r.n_atoms_,
                                                        r.n_frames_, parse_velocity_scale_to_angstrom_per_ps));
  r.force_ = VORN_TRY(open_optional_particle_dataset(f, group + kForcePath, "force", 1.0f, r.n_atoms_,
                                                     r.n_frames_, parse_force_scale_to_native));
  r.path_ = p;
  r.cursor_ = 0;
  return r;
}

ZResult<size_t> H5mdReader::skip_frames(size_t n) {
  // The min() keeps `left` at zero even if the cursor is past the end. Example: 10 frames, cursor
  // 8, n 5 skips 2 and leaves the cursor at 10.
  const size_t left = n_frames_ - std::min(cursor_, n_frames_);
  const size_t k = std::min(n, left);
  cursor_ += k;
  return k;
}

// Fills `cells_` for frames [start, end) and needs `box_` to be set. Fixed layouts repeat one cell
// `count` times. Per-frame layouts give cells only for rows that exist. Example: 5 rows with start
// 3 and end 8 give 2 cells, and read_chunk gives the other frames no box. `box_raw_` is scratch
// reused between calls.
ZStatus H5mdReader::read_cells(size_t start, size_t end, size_t count) {
  cells_.clear();
  const BoxEdgesDataset& b = *box_;
  const hid_t d = b.dataset.get();
  const size_t dims33[2] = {3, 3};
  switch (b.layout) {
    case H5mdBoxLayout::StaticLengths: {
      box_raw_.assign(3, 0.0f);
      VORN_TRY(read_whole(d, H5T_NATIVE_FLOAT, box_raw_.data()));
      const CellBox c = CellBox::Orthorhombic(box_raw_[0] * b.scale, box_raw_[1] * b.scale, box_raw_[2] * b.scale);
      cells_.assign(count, c);
      break;
    }
    case H5mdBoxLayout::StaticMatrix: {
      box_raw_.assign(9, 0.0f);
      VORN_TRY(read_whole(d, H5T_NATIVE_FLOAT, box_raw_.data()));
      const CellBox c = VORN_TRY(box_from_matrix(box_raw_, dims33, b.scale));
      cells_.assign(count, c);
      break;
    }
    case H5mdBoxLayout::FrameLengths: {
      // The box series ended before this range, so these frames get no cell.
      if (start >= b.rows) break;
      const size_t stop = std::min(end, b.rows);
      box_raw_.assign((stop - start) * 3, 0.0f);
      const hsize_t dims[2] = {b.rows, 3};
      VORN_TRY(read_rows(d, std::span<const hsize_t>(dims, 2), start, stop - start, H5T_NATIVE_FLOAT,
                         box_raw_.data()));
      for (size_t k = 0; k < stop - start; ++k)
        cells_.push_back(CellBox::Orthorhombic(box_raw_[3 * k] * b.scale, box_raw_[3 * k + 1] * b.scale,
                                               box_raw_[3 * k + 2] * b.scale));
      break;
    }
    case H5mdBoxLayout::FrameMatrices: {
      if (start >= b.rows) break;
      const size_t stop = std::min(end, b.rows);
      box_raw_.assign((stop - start) * 9, 0.0f);
      const hsize_t dims[3] = {b.rows, 3, 3};
      VORN_TRY(read_rows(d, std::span<const hsize_t>(dims, 3), start, stop - start, H5T_NATIVE_FLOAT,
                         box_raw_.data()));
      // Each frame's matrix is the 9-float slice at offset 9*k of the scratch buffer.
      for (size_t k = 0; k < stop - start; ++k) {
        const CellBox c =
            VORN_TRY(box_from_matrix(std::span<const float>(box_raw_).subspan(9 * k, 9), dims33, b.scale));
        cells_.push_back(c);
      }
      break;
    }
  }
  return {};
}

ZResult<size_t> H5mdReader::read_chunk(size_t max_frames, FrameChunkBuilder& out) {
  // The builder is reset even when no frames remain, so a call at the end hands back an empty
  // chunk.
  out.reset(n_atoms_, max_frames);
  if (cursor_ >= n_frames_) return size_t{0};
  // A `max_frames` of 0 still reads one frame. Example: 10 frames, cursor 8, max_frames 5 gives
  // count 2 and end 10.
  const size_t count = std::min(std::max<size_t>(max_frames, 1), n_frames_ - cursor_);
  const size_t end = cursor_ + count;
  const size_t A = n_atoms_;

  // Positions are always read. Time, box, velocity and force are read only when the builder asks
  // for them and the dataset exists.
  VORN_TRY(position_.read_frames(cursor_, end, pos_buf_));

  times_.clear();
  if (out.collect_time && time_) {
    const ScalarFrameDataset& t = *time_;
    // A time series shorter than the positions leaves the later frames without a time.
    if (cursor_ < t.length) {
      const size_t stop = std::min(end, t.length);
      time_raw_.assign(stop - cursor_, 0.0);
      const hsize_t dims[1] = {t.length};
      VORN_TRY(read_rows(t.dataset.get(), std::span<const hsize_t>(dims, 1), cursor_, stop - cursor_,
                         H5T_NATIVE_DOUBLE, time_raw_.data()));
      // Times are read as double, then cast to float and scaled to ps.
      for (double v : time_raw_) times_.push_back(static_cast<float>(v) * t.scale);
    }
  }

  cells_.clear();
  if (out.collect_box && box_) VORN_TRY(read_cells(cursor_, end, count));

  vel_buf_.clear();
  frc_buf_.clear();
  if (out.collect_velocities && velocity_) VORN_TRY(velocity_->read_frames(cursor_, end, vel_buf_));
  if (out.collect_forces && force_) VORN_TRY(force_->read_frames(cursor_, end, frc_buf_));

  for (size_t i = 0; i < count; ++i) {
    const CellBox cell = i < cells_.size() ? cells_[i] : CellBox::None();
    const std::optional<float> time = i < times_.size() ? std::optional<float>(times_[i]) : std::nullopt;
    std::span<Vec4f> slot = out.start_frame(cell, time);
    // No more atoms are copied than the builder's slot holds. The fourth component is set to 1.
    const size_t n = std::min(A, slot.size());
    const Vec3f* src = pos_buf_.data() + i * A;
    for (size_t j = 0; j < n; ++j) slot[j] = Vec4f{src[j][0], src[j][1], src[j][2], 1.0f};
    std::optional<std::span<const Vec3f>> v, f;
    // Velocity and force datasets may have fewer frames than positions, so a frame gets them only
    // if the buffer covers all of its atoms. Example: 3 velocity frames in a chunk starting at 0
    // attach velocities to frames 0 to 2 only.
    if (vel_buf_.size() >= (i + 1) * A) v = std::span<const Vec3f>(vel_buf_).subspan(i * A, A);
    if (frc_buf_.size() >= (i + 1) * A) f = std::span<const Vec3f>(frc_buf_).subspan(i * A, A);
    VORN_TRY(out.set_frame_extras(v, f, std::nullopt));
  }
  // The cursor moves only after every frame was delivered. An earlier failure leaves it where it
  // was.
  cursor_ = end;
  return count;
}

// ---------------------------------------------------------------------------
// Writer helpers

namespace {

// Variable-length UTF-8 C-string type, used for every string attribute the writer creates.
ZResult<H5Id> vlen_utf8_type() {
  H5Id t(H5Tcopy(H5T_C_S1));
  if (!t.valid()) return Err(h5_error());
  if (H5Tset_size(t.get(), H5T_VARIABLE) < 0 || H5Tset_cset(t.get(), H5T_CSET_UTF8) < 0) return Err(h5_error());
  return t;
}

// Writes a scalar string attribute. A variable-length write takes a pointer to the char pointer.
// The copy into `s` gives a NUL-terminated buffer, which a string_view need not have.
ZStatus write_string_attr(hid_t obj, const char* name, std::string_view text) {
  H5Id type = VORN_TRY(vlen_utf8_type());
  H5Id space(H5Screate(H5S_SCALAR));
  if (!space.valid()) return Err(h5_error());
  H5Id attr(H5Acreate2(obj, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT));
  if (!attr.valid()) return Err(h5_error());
  const std::string s(text);
  const char* p = s.c_str();
  if (H5Awrite(attr.get(), type.get(), &p) < 0) return Err(h5_error());
  return {};
}

// Stored as little-endian 32-bit integers on disk and converted from native int32 when written.
ZStatus write_int_array_attr(hid_t obj, const char* name, std::span<const int32_t> values) {
  const hsize_t n = values.size();
  H5Id space(H5Screate_simple(1, &n, nullptr));
  if (!space.valid()) return Err(h5_error());
  H5Id attr(H5Acreate2(obj, name, H5T_STD_I32LE, space.get(), H5P_DEFAULT, H5P_DEFAULT));
  if (!attr.valid()) return Err(h5_error());
  if (H5Awrite(attr.get(), H5T_NATIVE_INT32, values.data()) < 0) return Err(h5_error());
  return {};
}

// Missing intermediate groups are created too, so a deep path such as "/particles/system/position"
// needs one call. Parents that already exist are reused.
ZResult<H5Id> create_group(hid_t parent, const char* name) {
  H5Id lcpl(H5Pcreate(H5P_LINK_CREATE));
  if (!lcpl.valid()) return Err(h5_error());
  if (H5Pset_create_intermediate_group(lcpl.get(), 1) < 0) return Err(h5_error());
  H5Id g(H5Gcreate2(parent, name, lcpl.get(), H5P_DEFAULT, H5P_DEFAULT));
  if (!g.valid()) return Err(h5_error());
  return g;
}

// Gives a dataset with zero rows, an unlimited first dimension and one row per chunk; HDF5 needs
// chunked storage for extendible datasets. Example: inner {n, 3} gives dims [0, n, 3], max
// [unlimited, n, 3], chunk [1, n, 3]. An empty `inner` makes a one-dimensional series.
ZResult<H5Id> create_chunked(hid_t group, const char* name, hid_t type, std::span<const hsize_t> inner) {
  std::vector<hsize_t> dims{0}, maxdims{H5S_UNLIMITED}, chunk{1};
  for (hsize_t d : inner) {
    dims.push_back(d);
    maxdims.push_back(d);
    chunk.push_back(d);
  }
  H5Id space(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), maxdims.data()));
  if (!space.valid()) return Err(h5_error());
  H5Id dcpl(H5Pcreate(H5P_DATASET_CREATE));
  if (!dcpl.valid()) return Err(h5_error());
  if (H5Pset_chunk(dcpl.get(), static_cast<int>(chunk.size()), chunk.data()) < 0) return Err(h5_error());
  H5Id d(H5Dcreate2(group, name, type, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT));
  if (!d.valid()) return Err(h5_error());
  return d;
}

// Grows the first dimension to row + 1 and writes the one-row selection.
ZStatus append_row(hid_t dataset, size_t row, hid_t mem_type, const void* values) {
  const std::vector<hsize_t> dims = VORN_TRY(dataset_shape(dataset));
  if (dims.empty()) return Err(map_h5_err("dataset has no dimensions"));
  std::vector<hsize_t> grown = dims;
  // The extent never shrinks, so writing an existing row again overwrites it. Example: dims [5, n,
  // 3] with row 5 becomes [6, n, 3].
  grown[0] = std::max<hsize_t>(dims[0], static_cast<hsize_t>(row) + 1);
  if (H5Dset_extent(dataset, grown.data()) < 0) return Err(h5_error());
  // The file space is fetched again after the resize, so the selection sees the new extent.
  H5Id fspace(H5Dget_space(dataset));
  if (!fspace.valid()) return Err(h5_error());
  // The selection and memory shape are one row of the grown shape, including all inner elements.
  std::vector<hsize_t> offset(dims.size(), 0), count(grown);
  offset[0] = row;
  count[0] = 1;
  if (H5Sselect_hyperslab(fspace.get(), H5S_SELECT_SET, offset.data(), nullptr, count.data(), nullptr) < 0)
    return Err(h5_error());
  H5Id mspace(H5Screate_simple(static_cast<int>(count.size()), count.data(), nullptr));
  if (!mspace.valid()) return Err(h5_error());
  if (H5Dwrite(dataset, mem_type, mspace.get(), fspace.get(), H5P_DEFAULT, values) < 0) return Err(h5_error());
  return {};
}

}  // namespace

// Group attributes and dataset units both use the scalar variable-length UTF-8 string form.
ZStatus set_group_string_attr(hid_t group, const char* name, std::string_view text) {
  return write_string_attr(group, name, text);
}

// A dataset's unit is always stored under the attribute name "unit", the one read_dataset_scale
// looks for.
ZStatus set_dataset_string_attr(hid_t dataset, std::string_view text) {
  return write_string_attr(dataset, "unit", text);
}

// Builds the /h5md metadata: a version [1, 1] attribute, author and creator names, a creator
// version, and a units module with version [1, 0] and system "SI".
ZStatus setup_h5md_metadata(hid_t file) {
  H5Id h5md = VORN_TRY(create_group(file, "/h5md"));
  H5Id author = VORN_TRY(create_group(h5md.get(), "author"));
  H5Id creator = VORN_TRY(create_group(h5md.get(), "creator"));
  H5Id modules = VORN_TRY(create_group(h5md.get(), "modules"));
  H5Id units = VORN_TRY(create_group(modules.get(), "units"));
  const int32_t v11[2] = {1, 1};
  VORN_TRY(write_int_array_attr(h5md.get(), "version", v11));
  VORN_TRY(set_group_string_attr(author.get(), "name", "vorn-md"));
  VORN_TRY(set_group_string_attr(creator.get(), "name", "vorn-md"));
  VORN_TRY(set_group_string_attr(creator.get(), "version", kCreatorVersion));
  const int32_t v10[2] = {1, 0};
  VORN_TRY(write_int_array_attr(units.get(), "version", v10));
  VORN_TRY(set_group_string_attr(units.get(), "system", "SI"));
  return {};
}

// The box group gets a three-element string array "boundary", with every entry "periodic", and a
// scalar "dimension" of 3. `values` is passed directly because each element is already a char
// pointer, the form variable-length strings take.
ZStatus setup_box_group_attributes(hid_t box_group) {
  H5Id type = VORN_TRY(vlen_utf8_type());
  const hsize_t n = 3;
  H5Id space(H5Screate_simple(1, &n, nullptr));
  if (!space.valid()) return Err(h5_error());
  H5Id attr(H5Acreate2(box_group, "boundary", type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT));
  if (!attr.valid()) return Err(h5_error());
  const char* values[3] = {"periodic", "periodic", "periodic"};
  if (H5Awrite(attr.get(), type.get(), values) < 0) return Err(h5_error());
  H5Id sspace(H5Screate(H5S_SCALAR));
  if (!sspace.valid()) return Err(h5_error());
  H5Id dim(H5Acreate2(box_group, "dimension", H5T_STD_I32LE, sspace.get(), H5P_DEFAULT, H5P_DEFAULT));
  if (!dim.valid()) return Err(h5_error());
  const int32_t three = 3;
  if (H5Awrite(dim.get(), H5T_NATIVE_INT32, &three) < 0) return Err(h5_error());
  return {};
}

// Extendible [frames, n_atoms, 3] little-endian f32 dataset with its unit attribute.
ZResult<H5Id> create_particle_dataset(hid_t group, const char* name, size_t n_atoms, std::string_view unit) {
  const hsize_t inner[2] = {static_cast<hsize_t>(n_atoms), 3};
  H5Id d = VORN_TRY(create_chunked(group, name, H5T_IEEE_F32LE, inner));
  VORN_TRY(set_dataset_string_attr(d.get(), unit));
  return d;
}

// The unit is optional, so a series can be created without any unit attribute.
ZResult<H5Id> create_scalar_f64_dataset(hid_t group, const char* name, std::optional<std::string_view> unit) {
  H5Id d = VORN_TRY(create_chunked(group, name, H5T_IEEE_F64LE, {}));
  if (unit) VORN_TRY(set_dataset_string_attr(d.get(), *unit));
  return d;
}

ZResult<H5Id> create_scalar_i64_dataset(hid_t group, const char* name) {
  return create_chunked(group, name, H5T_STD_I64LE, {});
}

// One 3×3 matrix per frame, used for orthorhombic boxes as well.
ZResult<H5Id> create_box_dataset(hid_t group, const char* name, std::string_view unit) {
  const hsize_t inner[2] = {3, 3};
  H5Id d = VORN_TRY(create_chunked(group, name, H5T_IEEE_F32LE, inner));
  VORN_TRY(set_dataset_string_attr(d.get(), unit));
  return d;
}

// Converts the rows to a flat float buffer with `scale` applied, then appends them as row `row`.
// `scratch` is reused from call to call. Example: 12.0 Å with scale 0.1 is stored as 1.2 nm.
ZStatus append_particle_values(hid_t dataset, size_t row, std::span<const Vec3f> rows, float scale,
                               std::vector<float>& scratch) {
  scratch.resize(rows.size() * 3);
  for (size_t i = 0; i < rows.size(); ++i) {
    scratch[3 * i] = rows[i][0] * scale;
    scratch[3 * i + 1] = rows[i][1] * scale;
    scratch[3 * i + 2] = rows[i][2] * scale;
  }
  return append_row(dataset, row, H5T_NATIVE_FLOAT, scratch.data());
}

ZStatus append_scalar_i64(hid_t dataset, size_t row, int64_t value) {
  return append_row(dataset, row, H5T_NATIVE_INT64, &value);
}

ZStatus append_scalar_f64(hid_t dataset, size_t row, double value) {
  return append_row(dataset, row, H5T_NATIVE_DOUBLE, &value);
}

// The nine values are a row-major 3×3 matrix already in file units.
ZStatus append_box_values(hid_t dataset, size_t row, const std::array<float, 9>& values) {
  return append_row(dataset, row, H5T_NATIVE_FLOAT, values.data());
}

// ---------------------------------------------------------------------------
// Writer

ZResult<H5mdWriter> H5mdWriter::create(std::string_view path, size_t n_atoms) {
  // The atom count has to be non-zero, because it fixes the inner extent of every particle
  // dataset.
  if (n_atoms == 0) return Err(ZodiError::Invalid("H5MD writer requires at least one atom"));
  if (!vorn_support::unicode::is_valid_utf8(path)) return Err(ZodiError::Invalid("H5MD path is not valid UTF-8"));
  if (path.find('\0') != std::string_view::npos) return Err(ZodiError::Invalid("H5MD path contains interior NUL"));
  silence_hdf5_diagnostics();
  const std::string p(path);
  H5mdWriter w;
  // H5F_ACC_TRUNC overwrites any existing file at `path`.
  w.file_ = H5Id(H5Fcreate(p.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
  if (!w.file_.valid()) return Err(h5_error());
  const hid_t f = w.file_.get();
  VORN_TRY(setup_h5md_metadata(f));
  H5Id position = VORN_TRY(create_group(f, "/particles/system/position"));
  H5Id velocity = VORN_TRY(create_group(f, "/particles/system/velocity"));
  H5Id force = VORN_TRY(create_group(f, "/particles/system/force"));
  H5Id box = VORN_TRY(create_group(f, "/particles/system/box"));
  H5Id edges = VORN_TRY(create_group(box.get(), "edges"));

  // Every dataset is created here, before any frame, so write_frame only appends.
  w.edges_step_ = VORN_TRY(create_scalar_i64_dataset(edges.get(), "step"));
  w.edges_time_ = VORN_TRY(create_scalar_f64_dataset(edges.get(), "time", "ps"));
  w.position_value_ = VORN_TRY(create_particle_dataset(position.get(), "value", n_atoms, "nm"));
  w.edges_value_ = VORN_TRY(create_box_dataset(edges.get(), "value", "nm"));
  // position/step and position/time are hard links to the box edge datasets, so each frame's step
  // and time are appended once and serve both groups.
  if (H5Lcreate_hard(f, "/particles/system/box/edges/step", f, "/particles/system/position/step", H5P_DEFAULT,
                     H5P_DEFAULT) < 0)
    return Err(h5_error());
  if (H5Lcreate_hard(f, "/particles/system/box/edges/time", f, "/particles/system/position/time", H5P_DEFAULT,
                     H5P_DEFAULT) < 0)
    return Err(h5_error());
  // Velocity and force keep their own step and time series, written only for frames that carry
  // those values.
  w.velocity_step_ = VORN_TRY(create_scalar_i64_dataset(velocity.get(), "step"));
  w.velocity_time_ = VORN_TRY(create_scalar_f64_dataset(velocity.get(), "time", "ps"));
  w.velocity_value_ = VORN_TRY(create_particle_dataset(velocity.get(), "value", n_atoms, "nm ps-1"));
  w.force_step_ = VORN_TRY(create_scalar_i64_dataset(force.get(), "step"));
  w.force_time_ = VORN_TRY(create_scalar_f64_dataset(force.get(), "time", "ps"));
  w.force_value_ = VORN_TRY(create_particle_dataset(force.get(), "value", n_atoms, "kJ mol-1 nm-1"));
  VORN_TRY(setup_box_group_attributes(box.get()));
  w.n_atoms_ = n_atoms;
  w.frames_written_ = 0;
  return w;
}

ZStatus H5mdWriter::write_frame(std::span<const Vec3f> coords, const CellBox& cell, uint64_t step,
                                std::optional<float> time, std::optional<std::span<const Vec3f>> velocities,
                                std::optional<std::span<const Vec3f>> forces) {
  auto mismatch = [&](const char* label, size_t given) {
    return ZodiError::Mismatch(std::string(label) + " atom count " + std::to_string(given) +
                               " does not match writer atom count " + std::to_string(n_atoms_));
  };
  // Every given array has to match the writer's atom count exactly.
  if (coords.size() != n_atoms_) return Err(mismatch("coordinate", coords.size()));
  if (velocities && velocities->size() != n_atoms_) return Err(mismatch("velocity", velocities->size()));
  if (forces && forces->size() != n_atoms_) return Err(mismatch("force", forces->size()));
  // Steps are stored as signed 64-bit integers, so larger values are refused.
  if (step > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return Err(ZodiError::Invalid("H5MD step does not fit in i64"));
  // Without a time, the step number is used as the time. Example: step 250 is stored with time
  // 250.0.
  const float t = time ? *time : static_cast<float>(step);
  const double td = static_cast<double>(t);
  const int64_t s = static_cast<int64_t>(step);
  // `k` is the row index shared by every dataset touched for this frame.
  const size_t k = frames_written_;

  VORN_TRY(append_scalar_i64(edges_step_.get(), k, s));
  VORN_TRY(append_scalar_f64(edges_time_.get(), k, td));
  VORN_TRY(append_particle_values(position_value_.get(), k, coords, 0.1f, row_buf_));
  // A frame without a cell appends no box row.
  if (!cell.is_none()) {
    std::array<float, 9> m{};
    if (cell.is_orthorhombic()) {
      // For orthorhombic cells v[0..2] are the edge lengths in Å. They become the matrix diagonal
      // in nm.
      m[0] = cell.v[0] * 0.1f;
      m[4] = cell.v[1] * 0.1f;
      m[8] = cell.v[2] * 0.1f;
    } else {
      // All nine values are taken as they stand, scaled from Å to nm.
      for (size_t i = 0; i < 9; ++i) m[i] = cell.v[i] * 0.1f;
    }
    VORN_TRY(append_box_values(edges_value_.get(), k, m));
  }
  if (velocities) {
    wrote_velocities_ = true;
    VORN_TRY(append_scalar_i64(velocity_step_.get(), k, s));
    VORN_TRY(append_scalar_f64(velocity_time_.get(), k, td));
    VORN_TRY(append_particle_values(velocity_value_.get(), k, *velocities, 0.1f, row_buf_));
  }
  if (forces) {
    wrote_forces_ = true;
    VORN_TRY(append_scalar_i64(force_step_.get(), k, s));
    VORN_TRY(append_scalar_f64(force_time_.get(), k, td));
    // Forces are stored without scaling, since kJ mol-1 nm-1 is both the native and the file unit.
    VORN_TRY(append_particle_values(force_value_.get(), k, *forces, 1.0f, row_buf_));
  }
  // The frame count advances only after every append succeeded. A retry after a failure writes row
  // k again, and append_row then overwrites it.
  frames_written_ = k + 1;
  return {};
}

// Returns early when `file_` holds no valid handle. Velocity or force groups that never received a
// frame are unlinked, so the file holds no empty series. Their dataset handles are closed before
// the unlink.
H5mdWriter::~H5mdWriter() {
  if (!file_.valid()) return;
  if (!wrote_velocities_) {
    velocity_step_.close();
    velocity_time_.close();
    velocity_value_.close();
    H5Ldelete(file_.get(), "/particles/system/velocity", H5P_DEFAULT);
  }
  if (!wrote_forces_) {
    force_step_.close();
    force_time_.close();
    force_value_.close();
    H5Ldelete(file_.get(), "/particles/system/force", H5P_DEFAULT);
  }
}

// H5F_SCOPE_GLOBAL pushes buffered data for the file, and any file mounted on it, to storage.
ZStatus H5mdWriter::flush() {
  if (H5Fflush(file_.get(), H5F_SCOPE_GLOBAL) < 0) return Err(h5_error());
  return {};
}

}  // namespace zodi_io::h5md
