/*
 * Implements XTC frames and the compressed-coordinate codec. A frame is a 16-byte header (magic,
 * atom count, step, time), nine box floats, then the coordinate body. Up to nine atoms are stored
 * as plain floats. More atoms are scaled by the precision to integers, offset by per-axis minima
 * and bit-packed; runs of nearby atoms are stored as small differences whose range, selected by
 * smallidx into kMagicInts, is adjusted after each group. compress_coords and decompress_coords
 * must mirror each other exactly: the same size tables, triple packing, run flags and smallidx
 * updates.
 */
#include "xdrfile/src/xdrfile_xtc.hpp"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "xdrfile/src/xdrfile_internal.hpp"

using namespace xdrfile_detail;

namespace {

constexpr int32_t kXtcMagic = 1995;

// Sizes of the small-difference ranges: roughly 2^(i/3), so that three
// values below magic_ints[i] fit in i bits.
constexpr uint32_t kMagicInts[] = {
    0,       0,       0,       0,       0,       0,       0,        0,        0,        8,        10,
    12,      16,      20,      25,      32,      40,      50,       64,       80,       101,      128,
    161,     203,     256,     322,     406,     512,     645,      812,      1024,     1290,     1625,
    2048,    2580,    3250,    4096,    5060,    6501,    8192,     10321,    13003,    16384,    20642,
    26007,   32768,   41285,   52015,   65536,   82570,   104031,   131072,   165140,   208063,   262144,
    330280,  416127,  524287,  660561,  832255,  1048576, 1321122,  1664510,  2097152,  2642245,  3329021,
    4194304, 5284491, 6658042, 8388607, 10568983, 13316085, 16777216};
// Indices below kFirstIdx hold zero and are never used. kLastIdx equals the number of entries, so
// every valid smallidx lies in [kFirstIdx, kLastIdx).
constexpr int kFirstIdx = 9;
constexpr int kLastIdx = static_cast<int>(sizeof(kMagicInts) / sizeof(kMagicInts[0]));  // one past the end

// Padding after the compressed bytes: the reader loads 8 bytes at a time and
// checks its position once per atom group, which reads at most ~110 bytes.
constexpr size_t kReadSlack = 192;

using u128 = unsigned __int128;

// Bits needed for values 0 .. size-1 ... as the format counts them: the
// smallest b with 2^b > size (at most 32).
int bits_for_size(uint64_t size) {
  int b = 0;
  while (b < 32 && (uint64_t{1} << b) <= size) ++b;
  return b;
}

// Bit length of the product of three sizes (the width of a packed triple).
int bits_for_product(uint32_t a, uint32_t b, uint32_t c) {
  u128 p = static_cast<u128>(a) * b * c;
  int n = 0;
  while (p != 0) {
    ++n;
    p >>= 1;
  }
  return n;
}

inline int64_t iabs64(int64_t v) { return v < 0 ? -v : v; }

// ---------------------------------------------------------------- writing

class BitWriter {
 public:
  // Writes without bounds checks, so the caller must size the buffer. Fewer than 8 bits stay
  // pending between calls, so with n <= 32 the accumulator never holds more than 39 live bits.
  // Stale higher bits are dropped by the byte cast.
  explicit BitWriter(unsigned char* out) : out_(out) {}
  // Appends the n low bits of v (v < 2^n, n <= 32), most significant first.
  void put(int n, uint32_t v) {
    acc_ = (acc_ << n) | v;
    nacc_ += n;
    while (nacc_ >= 8) {
      nacc_ -= 8;
      out_[cnt_++] = static_cast<unsigned char>(acc_ >> nacc_);
    }
  }
  // Bytes written once the last partial byte is padded with zero bits.
  size_t finish() {
    if (nacc_ > 0) {
      out_[cnt_++] = static_cast<unsigned char>(acc_ << (8 - nacc_));
      nacc_ = 0;
    }
    return cnt_;
  }
  // A packed triple: the mixed-radix value (n0 * s1 + n1) * s2 + n2, sent in
  // 8-bit groups starting from its least significant byte, nbits in total.
  void put_triple(int nbits, uint32_t s1, uint32_t s2, const uint32_t n[3]) {
    u128 v = (static_cast<u128>(n[0]) * s1 + n[1]) * s2 + n[2];
    while (nbits > 8) {
      put(8, static_cast<uint32_t>(v & 0xffu));
      v >>= 8;
      nbits -= 8;
    }
    if (nbits > 0) put(nbits, static_cast<uint32_t>(v) & ((1u << nbits) - 1u));
  }

 private:
  unsigned char* out_;
  size_t cnt_ = 0;
  uint64_t acc_ = 0;
  int nacc_ = 0;
};

// ---------------------------------------------------------------- reading

class BitReader {
 public:
  // pos_ counts bits from the start of buf_. get() loads the 8 big-endian bytes starting at the
  // current byte, shifts out the bits already consumed (at most 7) and returns the top n bits.
  // That is why n is limited to 57 and why the buffer needs readable bytes past the data.
  BitReader(const unsigned char* buf) : buf_(buf) {}
  // n in 1..57.
  inline uint64_t get(int n) {
    uint64_t w = load_be64(buf_ + (pos_ >> 3)) << (pos_ & 7);
    pos_ += static_cast<uint64_t>(n);
    return w >> (64 - n);
  }
  uint64_t pos() const { return pos_; }

  // A packed value of nbits <= 64 bits: 8-bit groups, least significant first.
  inline uint64_t get_packed64(int nbits) {
    int full = (nbits - 1) >> 3;
    int rem = nbits - 8 * full;
    if (full == 0) return get(rem);
    uint64_t x = get(8 * full);
    uint64_t low = __builtin_bswap64(x << (64 - 8 * full));
    return low | (get(rem) << (8 * full));
  }
  // Used only for triples wider than 64 bits (up to 72), one byte group at a time.
  u128 get_packed128(int nbits) {
    u128 v = 0;
    int shift = 0;
    while (nbits > 8) {
      v |= static_cast<u128>(get(8)) << shift;
      shift += 8;
      nbits -= 8;
    }
    v |= static_cast<u128>(get(nbits)) << shift;
    return v;
  }
  // Unpacks a triple of sizes (s0, s1, s2) stored in nbits bits.
  inline void get_triple(int nbits, uint32_t s1, uint32_t s2, uint32_t out[3]) {
    if (nbits <= 32) {
      uint32_t v = static_cast<uint32_t>(get_packed64(nbits));
      out[2] = v % s2;
      v /= s2;
      out[1] = v % s1;
      out[0] = v / s1;
    } else if (nbits <= 64) {
      uint64_t v = get_packed64(nbits);
      out[2] = static_cast<uint32_t>(v % s2);
      v /= s2;
      out[1] = static_cast<uint32_t>(v % s1);
      out[0] = static_cast<uint32_t>(v / s1);
    } else {
      u128 v = get_packed128(nbits);
      out[2] = static_cast<uint32_t>(v % s2);
      v /= s2;
      out[1] = static_cast<uint32_t>(v % s1);
      out[0] = static_cast<uint32_t>(v / s1);
    }
  }

 private:
  const unsigned char* buf_;
  uint64_t pos_ = 0;
};

// Adding in unsigned arithmetic makes out-of-range results wrap, which is defined, instead of
// overflowing a signed int.
inline int32_t wrap_add(uint32_t a, int32_t b) { return static_cast<int32_t>(a + static_cast<uint32_t>(b)); }

// Magic, atom count, step and time are read as one 16-byte block. A file that ends inside it
// yields exdrINT, while no bytes at all yields exdrENDOFFILE.
int xtc_header(XDRFILE* xd, int* natoms, int* step, float* time) {
  unsigned char h[16];
  if (remaining(xd, 1) == 0) {
    return exdrENDOFFILE;
  }
  if (!read_bytes(xd, h, 16)) return exdrINT;
  if (static_cast<int32_t>(load_be32(h)) != kXtcMagic) return exdrMAGIC;
  *natoms = static_cast<int32_t>(load_be32(h + 4));
  *step = static_cast<int32_t>(load_be32(h + 8));
  *time = bits_to_float(load_be32(h + 12));
  return exdrOK;
}

}  // namespace

namespace xdrfile_detail {

bool compress_coords(const float* xyz, int natoms, float precision, std::vector<unsigned char>& out,
                     std::vector<int32_t>& ints) {
  // Up to nine atoms: the count, then 3 * natoms raw floats, with no precision stored.
  // decompress_coords takes the same branch at lsize <= 9.
  if (natoms <= 9) {
    // Stored as plain floats; a non-finite value is refused here too, so
    // that every size gives the same answer.
    for (int i = 0; i < 3 * natoms; ++i) {
      if (!std::isfinite(xyz[i])) return false;
    }
    put_i32(out, natoms);
    for (int i = 0; i < 3 * natoms; ++i) put_f32(out, xyz[i]);
    return true;
  }
  if (!(precision > 0.0f) || !std::isfinite(precision)) return false;
  const size_t n3 = static_cast<size_t>(natoms) * 3;
  ints.resize(n3);
  int32_t minint[3] = {INT_MAX, INT_MAX, INT_MAX};
  int32_t maxint[3] = {INT_MIN, INT_MIN, INT_MIN};
  // Consecutive atoms are compared by L1 distance. The first atom is left out because old starts
  // at the origin.
  int64_t mindiff = INT_MAX;
  int32_t old[3] = {0, 0, 0};
  for (int i = 0; i < natoms; ++i) {
    int32_t l[3];
    for (int k = 0; k < 3; ++k) {
      float x = xyz[3 * i + k];
      float scaled = x * precision;
      // Nearest integer, rounding as the reference encoder does: the half
      // is added in double precision and the sum stored as a float.
      float lf = x >= 0.0f ? static_cast<float>(static_cast<double>(scaled) + 0.5)
                           : static_cast<float>(static_cast<double>(scaled) - 0.5);
      if (!(std::fabs(lf) < 2147483648.0f)) return false;  // also rejects NaN
      l[k] = static_cast<int32_t>(lf);
      if (l[k] < minint[k]) minint[k] = l[k];
      if (l[k] > maxint[k]) maxint[k] = l[k];
      ints[3 * static_cast<size_t>(i) + k] = l[k];
    }
    // For example, old (10, 20, 30) and l (12, 18, 30) give 2 + 2 + 0 = 4.
    int64_t diff = iabs64(int64_t{old[0]} - l[0]) + iabs64(int64_t{old[1]} - l[1]) + iabs64(int64_t{old[2]} - l[2]);
    if (i > 0 && diff < mindiff) mindiff = diff;
    old[0] = l[0];
    old[1] = l[1];
    old[2] = l[2];
  }
  uint32_t sizeint[3];
  for (int k = 0; k < 3; ++k) {
    int64_t range = int64_t{maxint[k]} - minint[k] + 1;
    // The offset from the minimum must fit in a uint32. A minimum of INT_MIN and a maximum of
    // INT_MAX give a range of 2^32 and are refused.
    if (range > int64_t{UINT32_MAX}) return false;
    sizeint[k] = static_cast<uint32_t>(range);
  }
  int bitsizeint[3] = {0, 0, 0};
  int bitsize = 0;
  // If any range exceeds 2^24, each axis gets its own field. Otherwise the three offsets are
  // packed as one mixed-radix triple of bits_for_product bits.
  if ((sizeint[0] | sizeint[1] | sizeint[2]) > 0xffffffu) {
    for (int k = 0; k < 3; ++k) bitsizeint[k] = bits_for_size(sizeint[k]);
  } else {
    bitsize = bits_for_product(sizeint[0], sizeint[1], sizeint[2]);
  }

  // Starts at the first table entry not below mindiff. smallidx may later move only within
  // [minidx, maxidx], a window of 8 steps fixed for the frame. With mindiff 30: smallidx 15,
  // sizesmall 32, smallnum 16, smaller 12, maxidx 23, larger 101.
  int smallidx = kFirstIdx;
  while (smallidx < kLastIdx - 1 && int64_t{kMagicInts[smallidx]} < mindiff) ++smallidx;
  const int maxidx = smallidx + 8 < kLastIdx ? smallidx + 8 : kLastIdx;
  const int minidx = maxidx - 8;
  int64_t smaller = kMagicInts[smallidx - 1 > kFirstIdx ? smallidx - 1 : kFirstIdx] / 2;
  int64_t smallnum = kMagicInts[smallidx] / 2;
  uint32_t sizesmall = kMagicInts[smallidx];
  const int64_t larger = kMagicInts[maxidx < kLastIdx ? maxidx : kLastIdx - 1] / 2;

  put_i32(out, natoms);
  put_f32(out, precision);
  for (int k = 0; k < 3; ++k) put_i32(out, minint[k]);
  for (int k = 0; k < 3; ++k) put_i32(out, maxint[k]);
  put_i32(out, smallidx);
  // The byte count is known only after packing, so a 0 is written as a placeholder here and
  // overwritten in place at the end.
  const size_t count_at = out.size();
  put_i32(out, 0);  // byte count, filled in below
  const size_t data_at = out.size();
  // Each atom takes at most 96 bits plus a 6-bit run flag; a packed small
  // triple at most 72 bits.
  out.resize(data_at + 13 * static_cast<size_t>(natoms) + 16);
  BitWriter bw(out.data() + data_at);

  int32_t* c = ints.data();
  // prev is the last atom emitted, whether full or small; runs and the range tests are measured
  // from it.
  int32_t prev[3] = {0, 0, 0};
  uint32_t tmp[3 * 8];
  int prevrun = -1;
  int i = 0;
  while (i < natoms) {
    int32_t* t = c + 3 * static_cast<size_t>(i);
    int is_small = 0;
    int is_smaller;
    // is_smaller +1 raises smallidx after this group and -1 lowers it. +1 is chosen when this atom
    // is within larger of prev on every axis and the window allows it; otherwise -1 if the index
    // can still go down.
    if (smallidx < maxidx && i >= 1 && iabs64(int64_t{t[0]} - prev[0]) < larger &&
        iabs64(int64_t{t[1]} - prev[1]) < larger && iabs64(int64_t{t[2]} - prev[2]) < larger) {
      is_smaller = 1;
    } else if (smallidx > minidx) {
      is_smaller = -1;
    } else {
      is_smaller = 0;
    }
    // A pair qualifies for a run when the next atom is within smallnum of this one on every axis.
    if (i + 1 < natoms) {
      if (iabs64(int64_t{t[0]} - t[3]) < smallnum && iabs64(int64_t{t[1]} - t[4]) < smallnum &&
          iabs64(int64_t{t[2]} - t[5]) < smallnum) {
        // Exchange the first two atoms of a close pair (water: O and H1), so
        // that the run starts from the atom nearer to the following ones.
        for (int k = 0; k < 3; ++k) {
          int32_t s = t[k];
          t[k] = t[k + 3];
          t[k + 3] = s;
        }
        is_small = 1;
      }
    }
    uint32_t big[3];
    // Offsets are taken in unsigned arithmetic, so each lies in 0 .. sizeint[k] - 1.
    for (int k = 0; k < 3; ++k) big[k] = static_cast<uint32_t>(t[k]) - static_cast<uint32_t>(minint[k]);
    if (bitsize == 0) {
      for (int k = 0; k < 3; ++k) bw.put(bitsizeint[k], big[k]);
    } else {
      bw.put_triple(bitsize, sizeint[1], sizeint[2], big);
    }
    prev[0] = t[0];
    prev[1] = t[1];
    prev[2] = t[2];
    t += 3;
    ++i;

    int run = 0;
    // A lone atom with no run never lowers smallidx.
    if (is_small == 0 && is_smaller == -1) is_smaller = 0;
    // Collects at most 8 atoms. Each difference is shifted by smallnum into 0 .. sizesmall - 1:
    // with smallnum 16, a difference of -5 is stored as 11. Any step whose squared length reaches
    // smaller squared cancels a pending decrease.
    while (is_small && run < 8 * 3) {
      int64_t d0 = int64_t{t[0]} - prev[0], d1 = int64_t{t[1]} - prev[1], d2 = int64_t{t[2]} - prev[2];
      if (is_smaller == -1 && d0 * d0 + d1 * d1 + d2 * d2 >= smaller * smaller) is_smaller = 0;
      tmp[run++] = static_cast<uint32_t>(d0 + smallnum);
      tmp[run++] = static_cast<uint32_t>(d1 + smallnum);
      tmp[run++] = static_cast<uint32_t>(d2 + smallnum);
      prev[0] = t[0];
      prev[1] = t[1];
      prev[2] = t[2];
      ++i;
      t += 3;
      is_small = 0;
      if (i < natoms && iabs64(int64_t{t[0]} - prev[0]) < smallnum && iabs64(int64_t{t[1]} - prev[1]) < smallnum &&
          iabs64(int64_t{t[2]} - prev[2]) < smallnum) {
        is_small = 1;
      }
    }
    // A set bit, then the 5-bit code run + is_smaller + 1, whenever the run length changes or
    // smallidx will move. run is a multiple of 3 up to 24, so the decoder recovers both parts from
    // code % 3: code 8 means run 6 and +1. A clear bit reuses the previous run with no change.
    if (run != prevrun || is_smaller != 0) {
      prevrun = run;
      bw.put(1, 1);
      bw.put(5, static_cast<uint32_t>(run + is_smaller + 1));
    } else {
      bw.put(1, 0);
    }
    // Each small triple takes smallidx bits, with both radices equal to sizesmall.
    for (int k = 0; k < run; k += 3) bw.put_triple(smallidx, sizesmall, sizesmall, &tmp[k]);
    // smallnum and smaller shift one table step in the chosen direction. decompress_coords repeats
    // exactly this update.
    if (is_smaller != 0) {
      smallidx += is_smaller;
      if (is_smaller < 0) {
        smallnum = smaller;
        smaller = smallidx > kFirstIdx ? kMagicInts[smallidx - 1] / 2 : 0;
      } else {
        smaller = smallnum;
        smallnum = kMagicInts[smallidx] / 2;
      }
      sizesmall = kMagicInts[smallidx];
    }
  }
  // The stored count excludes the zero padding to a 4-byte multiple that follows the data.
  const size_t nbytes = bw.finish();
  store_be32(out.data() + count_at, static_cast<uint32_t>(nbytes));
  const size_t padded = (nbytes + 3) & ~size_t{3};
  out.resize(data_at + padded);
  for (size_t k = nbytes; k < padded; ++k) out[data_at + k] = 0;
  return true;
}

// Mirrors compress_coords. The frame's count must not exceed capacity, and the plain-float branch
// reports a precision of -1. Otherwise a 36-byte header (precision, minima, maxima, smallidx, byte
// count) precedes the packed data. The data is read whole into the handle's buffer, with zeroed
// slack after it for BitReader.
int decompress_coords(XDRFILE* xd, float* xyz, int capacity, float* precision) {
  int32_t lsize;
  if (!read_i32(xd, lsize)) return -1;
  if (lsize < 0 || lsize > capacity) return -1;
  if (lsize <= 9) {
    *precision = -1.0f;
    for (int i = 0; i < 3 * lsize; ++i) {
      if (!read_f32(xd, xyz[i])) return -1;
    }
    return lsize;
  }
  unsigned char h[36];
  if (!read_bytes(xd, h, sizeof h)) return -1;
  const float prec = bits_to_float(load_be32(h));
  int32_t minint[3], maxint[3];
  for (int k = 0; k < 3; ++k) {
    minint[k] = static_cast<int32_t>(load_be32(h + 4 + 4 * k));
    maxint[k] = static_cast<int32_t>(load_be32(h + 16 + 4 * k));
  }
  int smallidx = static_cast<int32_t>(load_be32(h + 28));
  // Sign-extended from int32, so a count with its top bit set is seen as negative and refused
  // below.
  const int64_t nbytes = static_cast<int32_t>(load_be32(h + 32));
  // smallidx is checked before it is used to index the table.
  if (smallidx < kFirstIdx || smallidx >= kLastIdx) return -1;
  uint32_t sizeint[3];
  for (int k = 0; k < 3; ++k) {
    int64_t range = int64_t{maxint[k]} - minint[k] + 1;
    // A maximum below its minimum gives a range below 1 and is refused, which also keeps the
    // divisors in get_triple nonzero.
    if (range < 1 || range > int64_t{UINT32_MAX}) return -1;
    sizeint[k] = static_cast<uint32_t>(range);
  }
  int bitsizeint[3] = {0, 0, 0};
  int bitsize = 0;
  if ((sizeint[0] | sizeint[1] | sizeint[2]) > 0xffffffu) {
    for (int k = 0; k < 3; ++k) bitsizeint[k] = bits_for_size(sizeint[k]);
  } else {
    bitsize = bits_for_product(sizeint[0], sizeint[1], sizeint[2]);
  }
  // The byte count must fit in what is left of the file before anything is
  // allocated for it.
  const int64_t padded = (nbytes + 3) & ~int64_t{3};
  if (nbytes < 0 || remaining(xd, padded) < padded) return -1;
  std::vector<unsigned char>& buf = xd->bytes;
  const size_t need = static_cast<size_t>(padded) + kReadSlack;
  if (buf.size() < need) buf.resize(need);
  if (!read_bytes(xd, buf.data(), static_cast<size_t>(padded))) return -1;
  std::memset(buf.data() + padded, 0, kReadSlack);
  // The declared size in bits. Reads past it land in padding or slack and are caught by the
  // position checks below.
  const uint64_t limit = static_cast<uint64_t>(nbytes) * 8;

  int64_t smaller = kMagicInts[smallidx - 1 > kFirstIdx ? smallidx - 1 : kFirstIdx] / 2;
  int32_t smallnum = static_cast<int32_t>(kMagicInts[smallidx] / 2);
  uint32_t sizesmall = kMagicInts[smallidx];
  // The reciprocal is formed once in double and rounded to float, and each coordinate is then an
  // integer times inv.
  const float inv = static_cast<float>(1.0 / static_cast<double>(prec));

  BitReader br(buf.data());
  float* out = xyz;
  int i = 0;
  int run = 0;
  while (i < lsize) {
    // Checked once per group; the slack covers however far one group can read past the limit.
    if (br.pos() > limit) return -1;
    uint32_t v[3];
    if (bitsize == 0) {
      v[0] = static_cast<uint32_t>(br.get(bitsizeint[0]));
      v[1] = static_cast<uint32_t>(br.get(bitsizeint[1]));
      v[2] = static_cast<uint32_t>(br.get(bitsizeint[2]));
    } else {
      br.get_triple(bitsize, sizeint[1], sizeint[2], v);
    }
    int32_t p0 = wrap_add(v[0], minint[0]);
    int32_t p1 = wrap_add(v[1], minint[1]);
    int32_t p2 = wrap_add(v[2], minint[2]);
    ++i;
    int is_smaller = 0;
    // Decodes the run code written by compress_coords: code % 3 - 1 is the smallidx step, and the
    // rest is the run length. A clear bit keeps the previous run and makes no step.
    if (br.get(1)) {
      run = static_cast<int>(br.get(5));
      is_smaller = run % 3;
      run -= is_smaller;
      --is_smaller;
    }
    if (run > 0) {
      // The run's atoms must fit in lsize, so out never writes past lsize atoms.
      if (i + run / 3 > lsize) return -1;
      for (int k = 0; k < run; k += 3) {
        uint32_t s[3];
        br.get_triple(smallidx, sizesmall, sizesmall, s);
        ++i;
        // Each small value minus smallnum, added to the previous atom in unsigned arithmetic.
        int32_t c0 = static_cast<int32_t>(s[0] + static_cast<uint32_t>(p0) - static_cast<uint32_t>(smallnum));
        int32_t c1 = static_cast<int32_t>(s[1] + static_cast<uint32_t>(p1) - static_cast<uint32_t>(smallnum));
        int32_t c2 = static_cast<int32_t>(s[2] + static_cast<uint32_t>(p2) - static_cast<uint32_t>(smallnum));
        if (k == 0) {
          // The first atom of a run was stored after the second; restore the order.
          out[0] = static_cast<float>(c0) * inv;
          out[1] = static_cast<float>(c1) * inv;
          out[2] = static_cast<float>(c2) * inv;
          out[3] = static_cast<float>(p0) * inv;
          out[4] = static_cast<float>(p1) * inv;
          out[5] = static_cast<float>(p2) * inv;
          out += 6;
          p0 = c0;
          p1 = c1;
          p2 = c2;
        } else {
          p0 = c0;
          p1 = c1;
          p2 = c2;
          out[0] = static_cast<float>(c0) * inv;
          out[1] = static_cast<float>(c1) * inv;
          out[2] = static_cast<float>(c2) * inv;
          out += 3;
        }
      }
    } else {
      out[0] = static_cast<float>(p0) * inv;
      out[1] = static_cast<float>(p1) * inv;
      out[2] = static_cast<float>(p2) * inv;
      out += 3;
    }
    if (is_smaller != 0) {
      smallidx += is_smaller;
      // Corrupt run codes could step outside the table, so the index is checked before the next
      // lookup.
      if (smallidx < kFirstIdx || smallidx >= kLastIdx) return -1;
      if (is_smaller < 0) {
        smallnum = static_cast<int32_t>(smaller);
        smaller = smallidx > kFirstIdx ? kMagicInts[smallidx - 1] / 2 : 0;
      } else {
        smaller = smallnum;
        smallnum = static_cast<int32_t>(kMagicInts[smallidx] / 2);
      }
      sizesmall = kMagicInts[smallidx];
    }
  }
  // The last group must also end within the declared bytes.
  if (br.pos() > limit) return -1;
  *precision = prec;
  return lsize;
}

}  // namespace xdrfile_detail

// Opens the file and reads only the first header. As in read_trr_natoms, pos plus the remaining
// bytes is the file's size.
int read_xtc_natoms(const char* fn, int* natoms) {
  if (natoms == nullptr) return exdrHEADER;
  XDRFILE* xd = xdrfile_open(fn, "r");
  if (xd == nullptr) return exdrFILENOTFOUND;
  int step;
  float time;
  int n = 0;
  int status = xtc_header(xd, &n, &step, &time);
  // Every atom takes at least one byte of a frame: a larger count cannot be
  // real, and callers size their buffers by it. (A negative count is passed
  // on for the caller to refuse.)
  if (status == exdrOK && n > 0 && int64_t{n} > remaining(xd, INT64_MAX) + xd->pos) status = exdrHEADER;
  xdrfile_close(xd);
  if (status == exdrOK) *natoms = n;
  return status;
}

// Every output pointer except x (when natoms is 0) is required, and the header's atom count must
// equal natoms. The box is decoded from 36 bytes. The coordinate body is handed to
// xdrfile_decompress_coord_float with a capacity of natoms, and any result other than natoms is
// reported as exdr3DX.
int read_xtc(XDRFILE* xd, int natoms, int* step, float* time, xdr_matrix box, xdr_rvec* x, float* prec) {
  if (xd == nullptr || xd->writing || step == nullptr || time == nullptr || box == nullptr || prec == nullptr ||
      natoms < 0 || (natoms > 0 && x == nullptr)) {
    return exdrHEADER;
  }
  int n = 0;
  int status = xtc_header(xd, &n, step, time);
  if (status != exdrOK) return status;
  if (n != natoms) return exdrHEADER;
  unsigned char b[36];
  if (!read_bytes(xd, b, sizeof b)) return exdrFLOAT;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) box[r][c] = bits_to_float(load_be32(b + 12 * r + 4 * c));
  }
  int capacity = natoms;
  if (xdrfile_decompress_coord_float(natoms > 0 ? &x[0][0] : nullptr, &capacity, prec, xd) != natoms) {
    return exdr3DX;
  }
  return exdrOK;
}

// Magic, count, step, time and box are assembled first, then compress_coords appends the body. If
// compression refuses the coordinates, nothing is written and exdr3DX is returned.
int write_xtc(XDRFILE* xd, int natoms, int step, float time, const xdr_matrix box, const xdr_rvec* x, float prec) {
  if (xd == nullptr || !xd->writing || box == nullptr || natoms < 0 || (natoms > 0 && x == nullptr)) return exdrHEADER;
  std::vector<unsigned char>& out = xd->bytes;
  out.clear();
  put_i32(out, kXtcMagic);
  put_i32(out, natoms);
  put_i32(out, step);
  put_f32(out, time);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) put_f32(out, box[r][c]);
  }
  if (!compress_coords(natoms > 0 ? &x[0][0] : nullptr, natoms, prec, out, xd->ints)) return exdr3DX;
  if (!write_bytes(xd, out.data(), out.size())) return exdrINT;
  return exdrOK;
}

// Skips frames by their declared sizes: 16 header bytes, 40 bytes of box and repeated atom count,
// then either 12 bytes per atom (up to nine atoms) or a 36-byte header plus its byte count padded
// to 4. A short read at any point ends the count quietly without counting that frame.
int read_xtc_nframes(const char* fn, unsigned long* nframes) {
  if (nframes == nullptr) return exdrHEADER;
  XDRFILE* xd = xdrfile_open(fn, "r");
  if (xd == nullptr) return exdrFILENOTFOUND;
  unsigned long count = 0;
  int status = exdrOK;
  for (;;) {
    int n, step;
    float time;
    int s = xtc_header(xd, &n, &step, &time);
    if (s == exdrENDOFFILE) break;
    if (s != exdrOK) {
      // A header cut short by the end of the file ends the count quietly.
      if (s != exdrINT) status = s;
      break;
    }
    // box (36 bytes) and the atom count again (4)
    unsigned char b[40];
    if (!read_bytes(xd, b, sizeof b)) break;
    // The count repeated at the start of the body must match the header's.
    if (n < 0 || static_cast<int32_t>(load_be32(b + 36)) != n) {
      status = exdrHEADER;
      break;
    }
    if (n <= 9) {
      if (!skip_bytes(xd, int64_t{12} * n)) break;
    } else {
      unsigned char h[36];
      if (!read_bytes(xd, h, sizeof h)) break;
      int64_t nbytes = static_cast<int32_t>(load_be32(h + 32));
      if (nbytes < 0) {
        status = exdr3DX;
        break;
      }
      if (!skip_bytes(xd, (nbytes + 3) & ~int64_t{3})) break;
    }
    ++count;
  }
  xdrfile_close(xd);
  *nframes = count;
  return status;
}
