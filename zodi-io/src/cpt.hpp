#pragma once
// GROMACS checkpoint files (.cpt) as a one-frame trajectory.
//
// CptReader reads the whole file when it is opened: the header, the state
// (cell, coordinates, velocities, free-energy lambda and state), and every
// later section up to the footer, which is read past value by value and only
// checked for structure. The file is closed again before open returns and the
// one frame is served from memory. CptWriter writes a minimal version-20
// checkpoint holding one frame and nothing else.
//
// Every primitive goes through the xdrfile library by way of XdrHandle, whose
// calls carry a label naming the field, so that each failure (a truncated
// file included) names the field where it happened. The file stores nm, nm/ps
// and ps; the system works in Angstrom, Angstrom/ps and ps.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xdrfile/src/xdrfile.hpp"
#include "zodi-io/src/zodi_io.hpp"

namespace zodi_io::cpt {

using zodi_core::frame::Vec3f;
using zodi_core::frame::Vec4f;

inline constexpr int32_t kHeaderMagic = 171817;
inline constexpr int32_t kFooterMagic = 171819;
// Maximum length of header and output-file-name strings.
inline constexpr int kHeaderStringMax = 1024;

// Element type code of a checkpoint vector.
enum class XdrDataType : int32_t { Int = 0, Float = 1, Double = 2, Int64 = 3, Char = 4, String = 5 };
// "Int", "Float", "Double", "Int64", "Char", "String".
const char* data_type_name(XdrDataType t);

// An open xdrfile handle, owned exclusively; closed once on destruction.
class XdrHandle {
 public:
  XdrHandle() = default;
  XdrHandle(XdrHandle&& o) noexcept;
  XdrHandle& operator=(XdrHandle&& o) noexcept;
  XdrHandle(const XdrHandle&) = delete;
  XdrHandle& operator=(const XdrHandle&) = delete;
  ~XdrHandle();

  // Path checks (Invalid "{kind} path is not valid UTF-8" / "... contains
  // interior NUL"), then xdrfile_open; Io "failed to open {kind} file: {path}".
  static zodi_core::ZResult<XdrHandle> open(std::string_view path, std::string_view mode, std::string_view kind);

  // Reads; each failure is Parse "failed to read checkpoint {label} as ...".
  zodi_core::ZResult<int32_t> read_i32(std::string_view label);
  zodi_core::ZResult<float> read_f32(std::string_view label);
  zodi_core::ZResult<double> read_f64(std::string_view label);
  zodi_core::ZResult<uint8_t> read_u8(std::string_view label);
  zodi_core::ZResult<char> read_char(std::string_view label);
  // 8 opaque bytes, most significant first.
  zodi_core::ZResult<int64_t> read_i64(std::string_view label);
  // Text up to the first NUL of a zero-filled buffer of max_len bytes,
  // invalid UTF-8 replaced by U+FFFD.
  zodi_core::ZResult<std::string> read_header_string(int max_len, std::string_view label);
  // An int length n ("{label} length", n >= 1), then a string of at most n.
  zodi_core::ZResult<std::string> read_serializer_string(std::string_view label);

  // Writes; each failure is Io "failed to write checkpoint {label} as ...".
  zodi_core::ZStatus write_i32(int32_t value, std::string_view label);
  zodi_core::ZStatus write_f32(float value, std::string_view label);
  zodi_core::ZStatus write_f64(double value, std::string_view label);
  zodi_core::ZStatus write_i64(int64_t value, std::string_view label);
  zodi_core::ZStatus write_header_string(std::string_view text, std::string_view label);

  // Io "failed to flush {kind} file" when xdr_flush fails.
  zodi_core::ZStatus flush();
  // Bytes left between the read position and the end of the file (read
  // mode); bounds every allocation sized by a value from the file.
  int64_t remaining() const;

  XDRFILE* get() const { return xd_; }

 private:
  XDRFILE* xd_ = nullptr;
  std::string kind_;
  int64_t size_ = 0;
  std::array<char, kHeaderStringMax> strbuf_{};
};

// The decoded header.
struct CptHeader {
  int32_t version = 0;
  int32_t double_precision = -1;
  size_t n_atoms = 0;
  int32_t n_tc_groups = 0;
  int32_t nh_chain_length = 1;
  int32_t nh_barostat_chains = 0;
  int32_t n_lambda_states = 0;
  int32_t integrator = 0;
  int32_t simulation_part = 1;
  int64_t step = 0;
  double time = 0.0;
  int32_t n_pp_ranks = 0;
  std::array<int32_t, 3> dd_nc{};
  int32_t n_pme_ranks = 0;
  int32_t state_flags = 0;
  int32_t ekin_flags = 0;
  int32_t energy_history_flags = 0;
  int32_t df_history_flags = 0;
  int32_t n_ed_sets = 0;
  int32_t swap_state = 0;
  int32_t awh_history_flags = 0;
  int32_t pull_history_flags = 0;
  bool is_modular = false;
};

// The decoded state: Angstrom, Angstrom/ps, ps.
struct CptFrame {
  std::vector<Vec3f> coords;
  std::optional<std::vector<Vec3f>> velocities;
  std::optional<float> time;
  std::optional<float> lambda;
  std::optional<int32_t> fep_state;
  CellBox cell = CellBox::None();
  int64_t step = 0;
  int32_t simulation_part = 1;
};

// Vector helpers.
zodi_core::ZResult<std::pair<int32_t, XdrDataType>> read_checkpoint_vector_header(XdrHandle& h,
                                                                                    std::string_view label);
zodi_core::ZResult<std::vector<float>> read_checkpoint_real_vector_as_f32(XdrHandle& h, size_t expected,
                                                                          std::string_view label);
zodi_core::ZResult<std::vector<int32_t>> read_checkpoint_int_vector(XdrHandle& h, bool exactly_one,
                                                                    std::string_view label);
zodi_core::ZStatus skip_checkpoint_vector(XdrHandle& h, bool check_length, size_t expected, std::string_view label);
zodi_core::ZStatus skip_native_real_triplets(XdrHandle& h, size_t n, int32_t double_precision,
                                             std::string_view label);
zodi_core::ZStatus write_checkpoint_f32_vector(XdrHandle& h, std::span<const float> values, std::string_view label);
// Each component times the float 0.1.
std::vector<float> triplets_to_real_nm(std::span<const Vec3f> triples);

// Key-value trees (read past; nesting of any depth, without recursion).
zodi_core::ZStatus skip_kvt_value(XdrHandle& h);
zodi_core::ZStatus skip_kvt_object(XdrHandle& h);

zodi_core::ZResult<CptHeader> read_cpt_header(XdrHandle& h);
// The body after the header, footer included.
zodi_core::ZResult<CptFrame> read_cpt_frame(XdrHandle& h, const CptHeader& header);
zodi_core::ZStatus read_cpt_footer(XdrHandle& h, int32_t version);

class CptReader final : public ZodiReader {
 public:
  static zodi_core::ZResult<CptReader> open(std::string_view path);

  CptReader(CptReader&&) noexcept = default;
  CptReader& operator=(CptReader&&) noexcept = default;
  CptReader(const CptReader&) = delete;
  CptReader& operator=(const CptReader&) = delete;

  size_t n_atoms() const override { return frame_.coords.size(); }
  std::optional<size_t> n_frames_hint() const override { return size_t{1}; }
  ZResult<size_t> read_chunk(size_t max_frames, FrameChunkBuilder& out) override;

  // Reads the file again; on failure the reader keeps its frame and state.
  zodi_core::ZStatus reset();

  const CptFrame& frame() const { return frame_; }
  const std::string& path() const { return path_; }

 private:
  CptReader() = default;
  static zodi_core::ZResult<CptFrame> load(const std::string& path);

  std::string path_;
  CptFrame frame_;
  bool delivered_ = false;
};

class CptWriter {
 public:
  static zodi_core::ZResult<CptWriter> create(std::string_view path, size_t n_atoms);

  CptWriter(CptWriter&&) noexcept = default;
  CptWriter& operator=(CptWriter&&) noexcept = default;
  CptWriter(const CptWriter&) = delete;
  CptWriter& operator=(const CptWriter&) = delete;

  // coords in Angstrom, velocities in Angstrom/ps; time defaults to the step.
  zodi_core::ZStatus write_frame(std::span<const Vec3f> coords, const CellBox& cell, uint64_t step,
                                 std::optional<float> time_ps, std::optional<std::span<const Vec3f>> velocities,
                                 std::optional<float> lambda);
  zodi_core::ZStatus flush();

  size_t n_atoms() const { return n_atoms_; }
  bool written() const { return written_; }

 private:
  CptWriter() = default;
  XdrHandle handle_;
  size_t n_atoms_ = 0;
  bool written_ = false;
};

}  // namespace zodi_io::cpt
