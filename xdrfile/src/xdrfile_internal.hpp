#pragma once
// The file handle behind XDRFILE and the byte-level helpers shared by the
// primitive, XTC and TRR calls. Not part of the public interface.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "xdrfile/src/xdrfile.hpp"

struct XDRFILE {
  std::FILE* fp = nullptr;
  bool writing = false;
  bool failed = false;     // a write failed since the last flush
  int64_t pos = 0;         // byte position, kept here so reads need no system call
  int64_t size = 0;        // file size as last seen (reading only)
  // Reused frame buffers; they grow to the largest frame seen and stay.
  std::vector<unsigned char> bytes;  // compressed data / frame assembly
  std::vector<int32_t> ints;         // scaled coordinates while compressing
  std::vector<unsigned char> scratch;  // skipped blocks
};

namespace xdrfile_detail {

inline uint32_t load_be32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline void store_be32(unsigned char* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline uint64_t load_be64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
inline void store_be64(unsigned char* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
inline float bits_to_float(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline uint32_t float_to_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
inline double bits_to_double(uint64_t u) {
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}
inline uint64_t double_to_bits(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return u;
}

// Bytes left between the position and the end of the file (re-examining the
// file's size when the last known size says too few remain).
int64_t remaining(XDRFILE* x, int64_t wanted);
// Reads exactly n bytes; false on a short read (the position moves by what was read).
bool read_bytes(XDRFILE* x, void* dst, size_t n);
// Moves the position n bytes forward without delivering them; false when
// fewer than n bytes remain (the position is then unspecified).
bool skip_bytes(XDRFILE* x, int64_t n);
bool write_bytes(XDRFILE* x, const void* src, size_t n);

// One 4-byte XDR unit.
inline bool read_u32(XDRFILE* x, uint32_t& v) {
  unsigned char b[4];
  if (!read_bytes(x, b, 4)) return false;
  v = load_be32(b);
  return true;
}
inline bool read_i32(XDRFILE* x, int32_t& v) {
  uint32_t u;
  if (!read_u32(x, u)) return false;
  v = static_cast<int32_t>(u);
  return true;
}
inline bool read_f32(XDRFILE* x, float& v) {
  uint32_t u;
  if (!read_u32(x, u)) return false;
  v = bits_to_float(u);
  return true;
}
inline bool read_f64(XDRFILE* x, double& v) {
  unsigned char b[8];
  if (!read_bytes(x, b, 8)) return false;
  v = bits_to_double(load_be64(b));
  return true;
}

// Appends XDR units to a byte vector (frames are assembled, then written at once).
inline void put_u32(std::vector<unsigned char>& out, uint32_t v) {
  size_t n = out.size();
  out.resize(n + 4);
  store_be32(out.data() + n, v);
}
inline void put_i32(std::vector<unsigned char>& out, int32_t v) { put_u32(out, static_cast<uint32_t>(v)); }
inline void put_f32(std::vector<unsigned char>& out, float v) { put_u32(out, float_to_bits(v)); }
inline void put_f64(std::vector<unsigned char>& out, double v) {
  size_t n = out.size();
  out.resize(n + 8);
  store_be64(out.data() + n, double_to_bits(v));
}

// The compressed-coordinate codec on memory buffers (xdrfile_xtc.cpp).
// Appends the body of a frame from the atom count on to `out`; false (and
// `out` unchanged) when a coordinate cannot be scaled to a 32-bit integer.
bool compress_coords(const float* xyz, int natoms, float precision, std::vector<unsigned char>& out,
                     std::vector<int32_t>& ints);
// Reads the body of a frame from the atom count on; -1 on malformed data.
int decompress_coords(XDRFILE* x, float* xyz, int capacity, float* precision);

}  // namespace xdrfile_detail
