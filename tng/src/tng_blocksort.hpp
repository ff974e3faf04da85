#pragma once
// The block-sorting stages of the TNG compression codec: the BWLZH integer
// coder (16-bit splitting, Burrows-Wheeler transform, byte-plane
// move-to-front, run-length or LZ77 reduction, canonical Huffman coding) and
// the XTC3 coordinate coder built on it. Decoding only; every count and
// offset read from a stream is checked before use.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tng/src/tng_compress.hpp"

namespace tng_codec {

// Canonical Huffman block as the codec stores it (header, coded data and
// one of three dictionary encodings). Appends the decoded values to `out`.
TngCodecStatus decode_huffman_block(const uint8_t* data, size_t size, std::vector<uint32_t>& out);

// A BWLZH stream holding exactly `n_values` unsigned values.
TngCodecStatus decode_bwlzh(const uint8_t* data, size_t size, size_t n_values, std::vector<uint32_t>& out);

// The block-sorting array coder: the most negative value (4 bytes) and a
// BWLZH stream of n_frames x n_atoms x 3 values ordered by atom, then axis,
// then frame. Writes frame-major values to `out`.
TngCodecStatus decode_blocksort_array(const uint8_t* data, size_t size, size_t n_values, size_t n_atoms, int32_t* out);

// XTC3: `n_values` values to `out`; `before` values precede `out` in the
// same buffer (the earlier frame an inter-frame reference may point into).
TngCodecStatus decode_xtc3(const uint8_t* data, size_t size, size_t n_values, size_t n_atoms, int32_t* out,
                           size_t before);

}  // namespace tng_codec
