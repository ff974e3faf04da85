#pragma once
// Decoding of the TNG compression codec (block codec 2): the integer stream
// that GROMACS writes for positions ("TNGP" payloads). A payload holds a
// small header (atom and frame counts, the algorithms for the first frame
// and for the remaining frames, the quantisation precision as a 32.32
// fixed-point number) and one or two coded integer arrays.
//
// Supported coders: XTC2, XTC3, triplet, stop-bit and the block-sorting
// coder (BWLZH), in their one-to-one, intra-frame and inter-frame uses, for
// positions and velocities. Unknown algorithm codes report
// TngCodecStatus::Unsupported; malformed payloads report Corrupt. Nothing
// here reads outside the given buffer or sizes a buffer by an unchecked
// header value.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tng_codec {

enum class TngCodecStatus { Ok = 0, Corrupt, Unsupported };

struct TngCompressedHeader {
  bool velocities = false;  // "TNGV" rather than "TNGP"
  int32_t n_atoms = 0;
  int32_t n_frames = 0;
  int32_t initial_coding = 0;
  int32_t initial_parameter = 0;
  int32_t coding = 0;
  int32_t parameter = 0;
  double precision = 0.0;  // quantisation step, in the data's unit
};

// Reads the header of a payload.
TngCodecStatus read_compressed_header(const uint8_t* data, size_t size, TngCompressedHeader& out);

// Decodes a payload into n_frames x n_atoms x 3 quantised integers.
// `expected_atoms` / `expected_frames` must match the header.
TngCodecStatus decode_compressed_ints(const uint8_t* data, size_t size, int64_t expected_atoms, int64_t expected_frames,
                                      TngCompressedHeader& header, std::vector<int32_t>& out);

// Decode one coded array of `n_values` integers (a multiple of 3 for the
// triplet-based coders).
TngCodecStatus decode_xtc2(const uint8_t* data, size_t size, size_t n_values, int32_t* out);
TngCodecStatus decode_triplet(const uint8_t* data, size_t size, size_t n_values, int32_t parameter, int32_t* out);
TngCodecStatus decode_stopbit(const uint8_t* data, size_t size, size_t n_values, int32_t parameter, int32_t* out);

}  // namespace tng_codec
