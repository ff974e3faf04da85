// Block-sorting coder (BWLZH) and the XTC3 coordinate coder: decoding.
//
// A BWLZH stream: the total value count, then blocks. Each block gives its
// value count, its count of 16-bit units (values above 0x7FFF take two or
// three units with the high bit as continuation), and the Burrows-Wheeler
// row index; then three byte planes of the move-to-front ranks, each reduced
// by run-length coding or LZ77 and stored as canonical Huffman blocks.
#include "tng/src/tng_blocksort.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tng_codec {
namespace {

// Decodes the block-sorting integer streams: canonical Huffman blocks whose code-length dictionary
// is stored raw, Huffman-coded, or run-length coded and then Huffman-coded; BWLZH streams, which
// rebuild each block's 16-bit units from three move-to-front byte planes and an inverse
// Burrows-Wheeler transform and then join units into values; and XTC3 payloads, which read six
// such streams and replay an instruction list over them. Bytes and Bits read fields and bits with
// bounds checks and report failure instead of reading past the end. Every decoder returns Corrupt
// at the first inconsistency it detects.
constexpr size_t kMaxSymbols = 0x20005;  // Huffman dictionary limit
constexpr size_t kMaxBaseValues = 1024;  // values per mixed-radix group in base blocks
// Instruction 1 rejects any run length above 12 * 8 = 96 triplets.
constexpr int32_t kXtc3MaxSmallRun = 12;

// Assembles n bytes, least significant first; callers pass 1 to 4, so no shift reaches 32.
uint32_t le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int k = 0; k < n; ++k) v |= uint32_t(p[k]) << (8 * k);
  return v;
}

// Bounds-checked little-endian field reader.
class Bytes {
 public:
  Bytes(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool u32(uint32_t& v) { return get(4, v); }
  bool u8(uint32_t& v) { return get(1, v); }
  // pos_ never exceeds n_, so n_ - pos_ cannot wrap, and comparing the room left against k (rather
  // than pos_ + k against n_) also holds for huge k; on failure the position stays put.
  bool skip(size_t k, const uint8_t*& at) {
    if (n_ - pos_ < k) return false;
    at = p_ + pos_;
    pos_ += k;
    return true;
  }
  size_t remaining() const { return n_ - pos_; }

 private:
  // Same room-left test as skip; the position advances only when the whole field is present.
  bool get(int k, uint32_t& v) {
    if (n_ - pos_ < static_cast<size_t>(k)) return false;
    v = le(p_ + pos_, k);
    pos_ += static_cast<size_t>(k);
    return true;
  }
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// Most-significant-bit-first bit reader.
class Bits {
 public:
  Bits(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  // pos_ counts bits and is 64-bit so that n_ * 8 cannot overflow; bit 0 of the stream is the top
  // bit of byte 0.
  bool bit(uint32_t& b) {
    if (pos_ >= uint64_t(n_) * 8) return false;
    b = (p_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1U;
    ++pos_;
    return true;
  }
  // Builds v most significant bit first; on failure v holds the bits read so far and those bits
  // stay consumed.
  bool read(int nbits, uint32_t& v) {
    v = 0;
    for (int k = 0; k < nbits; ++k) {
      uint32_t b = 0;
      if (!bit(b)) return false;
      v = (v << 1) | b;
    }
    return true;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  uint64_t pos_ = 0;
};

// Code lengths by symbol (0 = unused) to a canonical decoder.
struct Canonical {
  // Code of the first symbol of each length, with lengths as the index (1 to 32).
  std::array<uint32_t, 33> first_code{};
  // Position in symbols of that first symbol, so a code's offset from first_code gives its entry.
  std::array<uint32_t, 33> first_index{};
  // Number of symbols with each length; zero means the length has no codes.
  std::array<uint32_t, 33> count{};
  std::vector<uint32_t> symbols;  // sorted by (length, symbol)

  // expected must equal the number of symbols with a nonzero length. Example: lengths A=1, B=2,
  // C=2 sort to (1,A),(2,B),(2,C); codes are 0, then (0+1)<<1 = 2 (binary 10), then (2+1)<<0 = 3
  // (binary 11).
  bool build(const std::vector<uint8_t>& lengths, size_t expected) {
    std::vector<std::pair<uint8_t, uint32_t>> used;
    for (size_t s = 0; s < lengths.size(); ++s)
      if (lengths[s]) used.emplace_back(lengths[s], static_cast<uint32_t>(s));
    if (used.empty() || used.size() != expected) return false;
    std::sort(used.begin(), used.end());
    symbols.clear();
    count.fill(0);
    uint64_t code = 0;
    for (size_t i = 0; i < used.size(); ++i) {
      const uint8_t len = used[i].first;
      if (len > 32) return false;
      // Each code is the previous one plus one, shifted left by the growth in length, which keeps
      // codes of one length consecutive.
      if (i > 0) code = (code + 1) << (len - used[i - 1].first);
      // A code that no longer fits in len bits means the lengths are over-subscribed; for example,
      // three symbols of length 1 reach code 2 at length 1.
      if (code >> len) return false;  // not a prefix code
      if (count[len] == 0) {
        first_code[len] = static_cast<uint32_t>(code);
        first_index[len] = static_cast<uint32_t>(i);
      }
      ++count[len];
      symbols.push_back(used[i].second);
    }
    return true;
  }

  // Reads one bit at a time and, after each bit, tests whether the code so far lies in the
  // consecutive range of that length. It fails after 32 bits without a match or at the end of the
  // data.
  bool decode(Bits& bits, uint32_t& symbol) const {
    uint64_t code = 0;
    for (int len = 1; len <= 32; ++len) {
      uint32_t b = 0;
      if (!bits.bit(b)) return false;
      code = (code << 1) | b;
      if (count[len] && code >= first_code[len] && code - first_code[len] < count[len]) {
        symbol = symbols[first_index[len] + static_cast<uint32_t>(code - first_code[len])];
        return true;
      }
    }
    return false;
  }
};

// Run-length expansion: symbols below 2 are binary digits of a run length
// (least significant first, the leading one implied) for the next value + 2.
bool expand_rle(const std::vector<uint32_t>& rle, size_t n_values, std::vector<uint32_t>& out) {
  // out is cleared, so this expansion replaces rather than appends.
  out.clear();
  out.reserve(n_values);
  size_t j = 0;
  while (out.size() < n_values) {
    uint64_t len = 0;
    uint64_t mask = 1;
    bool run = false;
    if (j >= rle.size()) return false;
    uint32_t v = rle[j++];
    // Example: 1, 0, 7 sets len to 1 (mask 1), leaves mask-2 clear, then stops at 7; with the
    // implied leading one at mask 4, len = 5, giving five copies of 5.
    while (v < 2) {
      // Caps the digit count near 41 so len stays far below the 64-bit limit.
      if (mask > (uint64_t(1) << 40)) return false;
      if (v) len |= mask;
      mask <<= 1;
      run = true;
      if (j >= rle.size()) return false;
      v = rle[j++];
    }
    // A value with no digits before it stands for itself once.
    len = run ? (len | mask) : 1;
    // A run must not go past n_values; n_values - out.size() cannot wrap because the loop runs
    // only while out is short.
    if (len > n_values - out.size()) return false;
    out.insert(out.end(), static_cast<size_t>(len), v - 2);
  }
  return true;
}

// Layout: a 3-byte highest symbol, then per symbol from 0 to it a presence bit and, when set, a
// 5-bit length that must be nonzero, so lengths are 1 to 31.
TngCodecStatus dictionary_from_raw(const uint8_t* p, size_t n, std::vector<uint8_t>& lengths) {
  if (n < 3) return TngCodecStatus::Corrupt;
  const uint32_t maxdict = le(p, 3);
  if (maxdict >= kMaxSymbols) return TngCodecStatus::Corrupt;
  Bits bits(p + 3, n - 3);
  lengths.assign(maxdict + 1, 0);
  for (uint32_t i = 0; i <= maxdict; ++i) {
    uint32_t present = 0, len = 0;
    if (!bits.bit(present)) return TngCodecStatus::Corrupt;
    if (present) {
      if (!bits.read(5, len) || len == 0) return TngCodecStatus::Corrupt;
      lengths[i] = static_cast<uint8_t>(len);
    }
  }
  return TngCodecStatus::Ok;
}

// The first three values give the low, middle and high bytes of the highest symbol; the next
// maxdict + 1 values are the code lengths, and any values after those are ignored.
TngCodecStatus dictionary_from_unpacked(const std::vector<uint32_t>& u, std::vector<uint8_t>& lengths) {
  if (u.size() < 3) return TngCodecStatus::Corrupt;
  const uint32_t maxdict = (u[0] & 0xFF) | ((u[1] & 0xFF) << 8) | ((u[2] & 0xFF) << 16);
  if (maxdict >= kMaxSymbols || u.size() < 3 + size_t(maxdict) + 1) return TngCodecStatus::Corrupt;
  lengths.assign(maxdict + 1, 0);
  for (uint32_t i = 0; i <= maxdict; ++i) {
    if (u[3 + i] > 32) return TngCodecStatus::Corrupt;
    lengths[i] = static_cast<uint8_t>(u[3 + i]);
  }
  return TngCodecStatus::Ok;
}

// Decodes `n` symbols of Huffman data with the given code lengths.
TngCodecStatus huffman_symbols(const uint8_t* p, size_t size, size_t n, size_t ndict,
                               const std::vector<uint8_t>& lengths, std::vector<uint32_t>& out) {
  // Rejects before decoding counts that the data could not hold.
  if (n > uint64_t(size) * 8) return TngCodecStatus::Corrupt;  // at least one bit per symbol
  Canonical c;
  // build fails unless exactly ndict symbols have a nonzero length.
  if (!c.build(lengths, ndict)) return TngCodecStatus::Corrupt;
  Bits bits(p, size);
  out.clear();
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t s = 0;
    if (!c.decode(bits, s)) return TngCodecStatus::Corrupt;
    out.push_back(s);
  }
  return TngCodecStatus::Ok;
}

// 16-bit units back to 32-bit values.
bool from_units(const std::vector<uint32_t>& units, std::vector<uint32_t>& out) {
  out.clear();
  size_t i = 0;
  while (i < units.size()) {
    const uint32_t a = units[i++];
    if (!(a & 0x8000U)) {
      out.push_back(a);
      continue;
    }
    // A continuation unit at the very end leaves the value incomplete.
    if (i >= units.size()) return false;
    const uint32_t b = units[i++];
    if (!(b & 0x8000U)) {
      out.push_back((a & 0x7FFFU) | (b << 15));
      continue;
    }
    if (i >= units.size()) return false;
    const uint32_t c = units[i++];
    // The third unit supplies bits 30 and up; its higher bits fall off in 32-bit arithmetic.
    out.push_back((a & 0x7FFFU) | ((b & 0x7FFFU) << 15) | (c << 30));
  }
  return true;
}

// 3-byte little-endian size or count field.
uint32_t field3(const uint8_t* p) { return le(p, 3); }

}  // namespace

// Header: a flag byte, the algorithm byte, 4-byte unit and value counts and the 4-byte length of
// the coded data. Then come the coded data and a tail whose first two 3-byte fields are a size and
// ndict, followed by the dictionary in the form the algorithm byte selects. The decoded values are
// appended to out.
TngCodecStatus decode_huffman_block(const uint8_t* data, size_t size, std::vector<uint32_t>& out) {
  if (size < 14) return TngCodecStatus::Corrupt;
  // When the flag is nonzero, n_values symbols are decoded and used directly; when it is zero,
  // n_units symbols are decoded and joined by from_units, which must yield n_values values.
  const bool is_units = data[0] != 0;
  const uint32_t algo = data[1];
  const uint32_t n_units = le(data + 2, 4);
  const uint32_t n_values = le(data + 6, 4);
  const uint32_t nhuff = le(data + 10, 4);
  // Checked by subtraction, because size >= 14 is already known and 14 + nhuff could overflow.
  if (size - 14 < nhuff || size - 14 - nhuff < 6) return TngCodecStatus::Corrupt;
  const uint8_t* coded = data + 14;
  const uint8_t* tail = data + 14 + nhuff;
  const size_t tail_size = size - 14 - nhuff;
  const uint32_t ndict = field3(tail + 3);
  std::vector<uint8_t> lengths;
  TngCodecStatus st;
  // Algorithm 0: the raw bit-packed dictionary of nhuffdict bytes starts six bytes into the tail.
  if (algo == 0) {
    const uint32_t nhuffdict = field3(tail);
    if (tail_size - 6 < nhuffdict) return TngCodecStatus::Corrupt;
    st = dictionary_from_raw(tail + 6, nhuffdict, lengths);
  } else if (algo == 1 || algo == 2) {
    // Algorithms 1 and 2 store the dictionary as a list of values (see dictionary_from_unpacked),
    // coded by an inner Huffman block whose own dictionary is raw; algorithm 2 run-length codes
    // the list first.
    const uint32_t n_unpacked = field3(tail);
    std::vector<uint32_t> unpacked;
    if (algo == 1) {
      // Algorithm 1 layout: inner coded size, dictionary size and symbol count at tail offsets 6,
      // 9 and 12, inner coded data at 15, and the inner raw dictionary right after that data.
      if (tail_size < 15) return TngCodecStatus::Corrupt;
      const uint32_t nhuff1 = field3(tail + 6), nhuffdict1 = field3(tail + 9), ndict1 = field3(tail + 12);
      if (tail_size - 15 < uint64_t(nhuff1) + nhuffdict1) return TngCodecStatus::Corrupt;
      std::vector<uint8_t> inner;
      st = dictionary_from_raw(tail + 15 + nhuff1, nhuffdict1, inner);
      if (st != TngCodecStatus::Ok) return st;
      st = huffman_symbols(tail + 15, nhuff1, n_unpacked, ndict1, inner, unpacked);
    } else {
      // Algorithm 2 adds the run-length symbol count at offset 6, which moves the other fields
      // down by three bytes.
      if (tail_size < 18) return TngCodecStatus::Corrupt;
      const uint32_t nrle = field3(tail + 6), nhuff2 = field3(tail + 9), nhuffdict2 = field3(tail + 12),
                     ndict2 = field3(tail + 15);
      if (tail_size - 18 < uint64_t(nhuff2) + nhuffdict2) return TngCodecStatus::Corrupt;
      std::vector<uint8_t> inner;
      st = dictionary_from_raw(tail + 18 + nhuff2, nhuffdict2, inner);
      if (st != TngCodecStatus::Ok) return st;
      std::vector<uint32_t> rle;
      st = huffman_symbols(tail + 18, nhuff2, nrle, ndict2, inner, rle);
      if (st != TngCodecStatus::Ok) return st;
      // A valid list has at most 3 + kMaxSymbols entries (three size bytes plus one length per
      // symbol), so longer lists are rejected before expansion.
      if (n_unpacked > kMaxSymbols + 3 || !expand_rle(rle, n_unpacked, unpacked)) return TngCodecStatus::Corrupt;
    }
    // Catches a failure from the algorithm 1 branch, which does not return on its own.
    if (st != TngCodecStatus::Ok) return st;
    st = dictionary_from_unpacked(unpacked, lengths);
  } else {
    return TngCodecStatus::Corrupt;
  }
  if (st != TngCodecStatus::Ok) return st;
  // Which count is used depends on the flag byte read at the top.
  const size_t n_symbols = is_units ? n_values : n_units;
  std::vector<uint32_t> symbols;
  st = huffman_symbols(coded, nhuff, n_symbols, ndict, lengths, symbols);
  if (st != TngCodecStatus::Ok) return st;
  if (is_units) {
    out.insert(out.end(), symbols.begin(), symbols.end());
    return TngCodecStatus::Ok;
  }
  std::vector<uint32_t> values;
  if (!from_units(symbols, values) || values.size() != n_values) return TngCodecStatus::Corrupt;
  out.insert(out.end(), values.begin(), values.end());
  return TngCodecStatus::Ok;
}

namespace {

// Reads a 4-byte length and a Huffman block of that size. out is cleared first because
// decode_huffman_block appends, and the result must hold exactly expected values.
TngCodecStatus huffman_exact(Bytes& in, size_t expected, std::vector<uint32_t>& out) {
  uint32_t len = 0;
  const uint8_t* at = nullptr;
  if (!in.u32(len) || !in.skip(len, at)) return TngCodecStatus::Corrupt;
  out.clear();
  const TngCodecStatus st = decode_huffman_block(at, len, out);
  if (st != TngCodecStatus::Ok) return st;
  return out.size() == expected ? TngCodecStatus::Ok : TngCodecStatus::Corrupt;
}

// Move-to-front ranks of one byte plane back to bytes.
void undo_mtf(const uint32_t* ranks, size_t n, uint8_t* out) {
  // Each plane starts from the identity order.
  std::array<uint8_t, 256> order;
  for (int i = 0; i < 256; ++i) order[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < n; ++i) {
    // Each rank picks an entry of order, and that entry then moves to the front. Example: ranks 1,
    // 1 give 1, then with order 1, 0, 2, ... give 0. The mask keeps every rank inside the table.
    const size_t r = ranks[i] & 0xFF;
    const uint8_t v = order[r];
    std::memmove(order.data() + 1, order.data(), r);
    order[0] = v;
    out[i] = v;
  }
}

}  // namespace

// The stream's total must equal the caller's count. Blocks are decoded until that many values
// exist, and each block must add at least one value without passing the total.
TngCodecStatus decode_bwlzh(const uint8_t* data, size_t size, size_t n_values, std::vector<uint32_t>& out) {
  Bytes in(data, size);
  uint32_t total = 0;
  if (!in.u32(total) || total != n_values) return TngCodecStatus::Corrupt;
  out.clear();
  out.reserve(n_values);
  std::vector<uint32_t> reduced, lens, offsets, ranks, units, bwt, values;
  std::vector<uint8_t> planes;
  while (out.size() < n_values) {
    uint32_t block_values = 0, n_units = 0, row = 0;
    if (!in.u32(block_values) || !in.u32(n_units) || !in.u32(row)) return TngCodecStatus::Corrupt;
    // A zero block count would never advance the loop.
    if (block_values == 0 || block_values > n_values - out.size()) return TngCodecStatus::Corrupt;
    // Each value takes one to three units.
    if (n_units < block_values || n_units > uint64_t(block_values) * 3 || (n_units > 0 && row >= n_units))
      return TngCodecStatus::Corrupt;
    // Three byte planes of n_units bytes each; out of range bytes are never read because each
    // plane is filled by exactly n_units ranks.
    planes.assign(size_t(n_units) * 3, 0);
    for (int plane = 0; plane < 3; ++plane) {
      uint32_t algo = 0, n_reduced = 0;
      // Each plane starts with a reduction byte (0 run-length, 1 LZ77) and the count of reduced
      // symbols, then their Huffman block.
      if (!in.u8(algo) || !in.u32(n_reduced)) return TngCodecStatus::Corrupt;
      TngCodecStatus st = huffman_exact(in, n_reduced, reduced);
      if (st != TngCodecStatus::Ok) return st;
      // LZ77 also reads a count of explicit offsets, stored as a Huffman block (how 0) or as raw
      // 2-byte fields (any other how), and a Huffman block of copy lengths.
      if (algo == 1) {
        uint32_t n_offsets = 0;
        if (!in.u32(n_offsets)) return TngCodecStatus::Corrupt;
        offsets.clear();
        if (n_offsets > 0) {
          uint32_t how = 0;
          if (!in.u8(how)) return TngCodecStatus::Corrupt;
          if (how == 0) {
            st = huffman_exact(in, n_offsets, offsets);
            if (st != TngCodecStatus::Ok) return st;
          } else {
            const uint8_t* at = nullptr;
            if (!in.skip(size_t(n_offsets) * 2, at)) return TngCodecStatus::Corrupt;
            for (uint32_t k = 0; k < n_offsets; ++k) offsets.push_back(le(at + 2 * k, 2));
          }
        }
        uint32_t n_lens = 0;
        if (!in.u32(n_lens)) return TngCodecStatus::Corrupt;
        st = huffman_exact(in, n_lens, lens);
        if (st != TngCodecStatus::Ok) return st;
        // LZ77: symbols 0 (copy from one back) and 1 (copy from an
        // explicit offset) take the next length; others are literal + 2.
        ranks.clear();
        size_t jl = 0, jo = 0;
        // Decoding stops once n_units ranks exist; any reduced symbols left after that are
        // ignored.
        for (size_t j = 0; j < reduced.size() && ranks.size() < n_units; ++j) {
          const uint32_t v = reduced[j];
          if (v >= 2) {
            ranks.push_back(v - 2);
            continue;
          }
          if (jl >= lens.size()) return TngCodecStatus::Corrupt;
          const uint32_t length = lens[jl++];
          uint32_t offset = 1;
          if (v == 1) {
            if (jo >= offsets.size()) return TngCodecStatus::Corrupt;
            offset = offsets[jo++];
          }
          // The offset counts back from the current end and must land on a rank already produced;
          // the length must not overrun the plane.
          if (offset == 0 || offset > ranks.size() || length > n_units - ranks.size()) return TngCodecStatus::Corrupt;
          // Copies one rank at a time, so a length above the offset repeats a pattern; for
          // example, offset 1 with length 4 repeats the last rank four times.
          for (uint32_t k = 0; k < length; ++k) ranks.push_back(ranks[ranks.size() - offset]);
        }
        if (ranks.size() != n_units) return TngCodecStatus::Corrupt;
      } else if (algo == 0) {
        if (!expand_rle(reduced, n_units, ranks)) return TngCodecStatus::Corrupt;
      } else {
        return TngCodecStatus::Corrupt;
      }
      // Every plane has its own move-to-front history starting from the identity order.
      undo_mtf(ranks.data(), n_units, planes.data() + size_t(plane) * n_units);
    }
    // Byte planes back to the transformed units.
    bwt.resize(n_units);
    // Plane 0 gives bits 0-7, plane 1 bits 8-15 and plane 2 bits 16-23 of each unit.
    for (size_t i = 0; i < n_units; ++i)
      bwt[i] = uint32_t(planes[i]) | (uint32_t(planes[n_units + i]) << 8) |
               (uint32_t(planes[2 * size_t(n_units) + i]) << 16);
    // Inverse Burrows-Wheeler transform over 16-bit symbols.
    std::vector<uint32_t> counts(0x10000, 0), rank(n_units);
    // rank[i] counts earlier occurrences of the same unit; a unit above 0xFFFF, meaning a nonzero
    // third plane, is rejected, which also keeps counts within its 0x10000 entries.
    for (size_t i = 0; i < n_units; ++i) {
      if (bwt[i] > 0xFFFF) return TngCodecStatus::Corrupt;
      rank[i] = counts[bwt[i]]++;
    }
    // An exclusive prefix sum: counts[s] becomes the number of units smaller than s, which is
    // where s first appears in the sorted column.
    uint32_t sum = 0;
    for (uint32_t& c : counts) {
      const uint32_t here = c;
      c = sum;
      sum += here;
    }
    units.resize(n_units);
    // row is the sorted position of the original sequence, whose last unit is bwt[row]; each step
    // of the last-to-first mapping moves one unit earlier, so units fill from the end.
    size_t index = row;
    for (size_t i = n_units; i-- > 0;) {
      units[i] = bwt[index];
      index = rank[index] + counts[bwt[index]];
    }
    // from_units clears values, so the vector is reused across blocks.
    if (!from_units(units, values) || values.size() != block_values) return TngCodecStatus::Corrupt;
    out.insert(out.end(), values.begin(), values.end());
  }
  return TngCodecStatus::Ok;
}

TngCodecStatus decode_blocksort_array(const uint8_t* data, size_t size, size_t n_values, size_t n_atoms, int32_t* out) {
  // The value count must be a whole number of frames of n_atoms triplets.
  if (size < 4 || n_atoms == 0 || n_values % (n_atoms * 3) != 0) return TngCodecStatus::Corrupt;
  // The stored offset is subtracted with unsigned wrapping and then read back as signed.
  const uint32_t most_negative = le(data, 4);
  std::vector<uint32_t> v;
  const TngCodecStatus st = decode_bwlzh(data + 4, size - 4, n_values, v);
  if (st != TngCodecStatus::Ok) return st;
  const size_t n_frames = n_values / (n_atoms * 3);
  size_t k = 0;
  // The stream runs atom by atom, then axis, then frame. Example: with 2 atoms and 2 frames, the
  // first two values are atom 0's x for frames 0 and 1, written to out[0] and out[6].
  for (size_t i = 0; i < n_atoms; ++i)
    for (size_t j = 0; j < 3; ++j)
      for (size_t f = 0; f < n_frames; ++f)
        out[f * n_atoms * 3 + i * 3 + j] = static_cast<int32_t>(v[k++] - most_negative);
  return TngCodecStatus::Ok;
}

namespace {

// Inverse of the zig-zag mapping: 0, 1, 2, 3, 4 give 0, 1, -1, 2, -2.
int32_t from_zigzag(uint32_t v) {
  int64_t s = (int64_t(v) + 1) / 2;
  if (v % 2 == 0) s = -s;
  return static_cast<int32_t>(s);
}

// Bytes needed for the number base^n - 1.
bool group_bytes(uint32_t base, size_t n, size_t& bytes) {
  // Little-endian number in 32-bit words; base < 2^32, so base^n needs at most n words, plus the
  // starting word.
  std::vector<uint32_t> big(n + 1, 0);
  big[0] = 1;
  size_t used = 1;
  for (size_t i = 0; i < n; ++i) {
    uint64_t carry = 0;
    for (size_t w = 0; w < used; ++w) {
      const uint64_t x = uint64_t(big[w]) * base + carry;
      big[w] = static_cast<uint32_t>(x);
      carry = x >> 32;
    }
    if (carry) {
      if (used >= big.size()) return false;
      big[used++] = static_cast<uint32_t>(carry);
    }
  }
  // minus one
  for (size_t w = 0; w < used; ++w) {
    if (big[w]-- != 0) break;
  }
  // The count is the position of the highest nonzero byte plus one. Example: base 10, n 3 gives
  // 999 = 0x3E7, which is 2 bytes; n 0 gives 0 bytes.
  bytes = 0;
  for (size_t w = 0; w < used; ++w)
    for (int b = 0; b < 4; ++b)
      if ((big[w] >> (8 * b)) & 0xFF) bytes = w * 4 + static_cast<size_t>(b) + 1;
  return true;
}

// Mixed-radix "base" block: per axis, groups of up to maxbasevals values in
// one little-endian number, with a base given every baseinterval groups.
TngCodecStatus decode_base_block(const uint8_t* p, size_t size, size_t n, std::vector<uint32_t>& out) {
  if (size < 3 || n % 3 != 0) return TngCodecStatus::Corrupt;
  const size_t maxbasevals = le(p, 2);
  const int baseinterval = p[2];
  if (maxbasevals == 0 || maxbasevals > kMaxBaseValues) return TngCodecStatus::Corrupt;
  Bytes in(p + 3, size - 3);
  out.assign(n, 0);
  std::vector<uint32_t> big(maxbasevals + 1);
  for (size_t axis = 0; axis < 3; ++axis) {
    size_t left = n / 3;
    // Values of one axis sit three apart in out, starting at the axis index.
    size_t at = axis;
    int given = 0;
    uint32_t base = 0;
    size_t full_bytes = 0;
    while (left > 0) {
      if (given == 0) {
        if (!in.u32(base) || base == 0) return TngCodecStatus::Corrupt;
        // With an interval of zero, given goes negative after the decrement, so the one base read
        // then serves the rest of the axis.
        given = baseinterval;
        // Full groups use the byte count for maxbasevals digits of this base.
        if (!group_bytes(base, maxbasevals, full_bytes)) return TngCodecStatus::Corrupt;
      }
      --given;
      size_t nbytes = full_bytes;
      // A short final group uses the byte count for its own digit count.
      if (left < maxbasevals && !group_bytes(base, left, nbytes)) return TngCodecStatus::Corrupt;
      const uint8_t* bytes = nullptr;
      if (!in.skip(nbytes, bytes)) return TngCodecStatus::Corrupt;
      std::fill(big.begin(), big.end(), 0U);
      if (nbytes / 4 < big.size())
        for (size_t j = 0; j < nbytes; ++j) big[j / 4] |= uint32_t(bytes[j]) << (8 * (j % 4));
      const size_t count = std::min(maxbasevals, left);
      // Repeated division by base peels digits from the least significant end, which belongs to
      // the group's last value. Example: base 10 and the number 123 over three values give 1, 2,
      // 3.
      for (size_t i = count; i-- > 0;) {
        uint64_t rem = 0;
        // Long division from the most significant word, with the remainder carried down.
        for (size_t w = big.size(); w-- > 0;) {
          const uint64_t cur = (rem << 32) | big[w];
          big[w] = static_cast<uint32_t>(cur / base);
          rem = cur % base;
        }
        out[at + i * 3] = static_cast<uint32_t>(rem);
      }
      at += count * 3;
      left -= count;
    }
  }
  return TngCodecStatus::Ok;
}

// Reads the entry count (zero gives an empty stream with nothing more read), an optional kind
// byte, and the length of a coded block. Kind 1 is BWLZH and any other kind is a base block;
// without allow_base the kind stays 1.
TngCodecStatus xtc3_stream(Bytes& in, bool allow_base, size_t limit, std::vector<uint32_t>& out) {
  uint32_t n = 0;
  if (!in.u32(n)) return TngCodecStatus::Corrupt;
  out.clear();
  if (n == 0) return TngCodecStatus::Ok;
  if (n > limit) return TngCodecStatus::Corrupt;
  uint32_t kind = 1;
  if (allow_base && !in.u8(kind)) return TngCodecStatus::Corrupt;
  uint32_t len = 0;
  const uint8_t* at = nullptr;
  if (!in.u32(len) || !in.skip(len, at)) return TngCodecStatus::Corrupt;
  if (kind == 1) return decode_bwlzh(at, len, n, out);
  return decode_base_block(at, len, n, out);
}

}  // namespace

// Reads three zig-zag minima and six streams in fixed order: instructions, run lengths, direct,
// intra and inter large triplets, and small deltas. The instructions are then replayed, each one
// consuming entries from its stream through its own cursor, until n_values values are written.
TngCodecStatus decode_xtc3(const uint8_t* data, size_t size, size_t n_values, size_t n_atoms, int32_t* out,
                           size_t before) {
  if (n_values % 3 != 0 || n_atoms == 0) return TngCodecStatus::Corrupt;
  Bytes in(data, size);
  int32_t minint[3];
  for (int k = 0; k < 3; ++k) {
    uint32_t v = 0;
    if (!in.u32(v)) return TngCodecStatus::Corrupt;
    minint[k] = from_zigzag(v);
  }
  std::vector<uint32_t> instr, rle, large_direct, large_intra, large_inter, small;
  // No stream of a valid payload holds more entries than there are values
  // (instructions: one per triplet, plus state changes).
  const size_t limit = 2 * n_values + 64;
  TngCodecStatus st;
  // The streams follow one another in the payload, so this order is required.
  if ((st = xtc3_stream(in, false, limit, instr)) != TngCodecStatus::Ok) return st;
  if ((st = xtc3_stream(in, false, limit, rle)) != TngCodecStatus::Ok) return st;
  if ((st = xtc3_stream(in, true, limit, large_direct)) != TngCodecStatus::Ok) return st;
  if ((st = xtc3_stream(in, true, limit, large_intra)) != TngCodecStatus::Ok) return st;
  if ((st = xtc3_stream(in, true, limit, large_inter)) != TngCodecStatus::Ok) return st;
  if ((st = xtc3_stream(in, true, limit, small)) != TngCodecStatus::Ok) return st;

  // Arithmetic wraps: a damaged stream gives wrong numbers, never undefined behaviour.
  uint32_t prev[3] = {static_cast<uint32_t>(minint[0]), static_cast<uint32_t>(minint[1]),
                      static_cast<uint32_t>(minint[2])};
  // prev starts at the minima and always holds the last triplet written, including small-run
  // values.
  size_t done = 0;  // values written
  size_t iinstr = 0, irle = 0, idir = 0, iintra = 0, iinter = 0, ismall = 0;
  size_t runlength = 0;
  bool swap = false;
  // Selects the stream for large triplets: 0 direct, 1 intra, 2 inter; instructions 6, 7 and 8
  // change it.
  int large_type = 0;
  const size_t frame_values = n_atoms * 3;

  // Decodes one large triplet. Direct adds the minima to stored values; intra adds zig-zag deltas
  // to prev; inter adds them to the same position one frame back, counted across the earlier
  // values before out.
  auto one_large = [&](bool swapped) -> bool {
    if (n_values - done < 3) return false;
    uint32_t v[3];
    if (large_type == 0) {
      if (idir > large_direct.size() || large_direct.size() - idir < 3) return false;
      for (int k = 0; k < 3; ++k) v[k] = large_direct[idir + k] + static_cast<uint32_t>(minint[k]);
      idir += 3;
    } else if (large_type == 1) {
      if (iintra > large_intra.size() || large_intra.size() - iintra < 3) return false;
      for (int k = 0; k < 3; ++k) v[k] = static_cast<uint32_t>(from_zigzag(large_intra[iintra + k])) + prev[k];
      iintra += 3;
    } else {
      if (iinter > large_inter.size() || large_inter.size() - iinter < 3) return false;
      // The same atom one frame earlier (the next atom when the pair was swapped).
      const size_t back = before + done + (swapped ? 3 : 0);
      // back indexes the whole buffer including the before values. Example: 2 atoms, before 6,
      // done 0: back 6, so ref is out - 6, atom 0 of the preceding frame.
      if (back < frame_values) return false;
      const int32_t* ref = out - before + (back - frame_values);
      if (back - frame_values + 3 > before + n_values) return false;
      for (int k = 0; k < 3; ++k)
        v[k] = static_cast<uint32_t>(from_zigzag(large_inter[iinter + k])) + static_cast<uint32_t>(ref[k]);
      iinter += 3;
    }
    // Updating prev makes a following small run relative to this triplet.
    for (int k = 0; k < 3; ++k) {
      prev[k] = v[k];
      out[done + static_cast<size_t>(k)] = static_cast<int32_t>(v[k]);
    }
    done += 3;
    return true;
  };

  while (done < n_values) {
    if (iinstr >= instr.size()) return TngCodecStatus::Corrupt;
    const uint32_t op = instr[iinstr++];
    switch (op) {
      case 0:    // large + small run
      case 2:    // large only
      case 3: {  // small run only
        // The swap state affects only instruction 0.
        const bool swapped = op == 0 && swap;
        if (op != 3 && !one_large(swapped)) return TngCodecStatus::Corrupt;
        if (op != 2) {
          // The run must fit in the remaining values and in the small stream; checked by
          // subtraction to avoid overflow.
          if (runlength * 3 > n_values - done || ismall > small.size() || small.size() - ismall < runlength * 3)
            return TngCodecStatus::Corrupt;
          for (size_t i = 0; i < runlength; ++i) {
            for (int k = 0; k < 3; ++k) {
              // Each small value is a zig-zag delta added to the previous triplet.
              prev[k] += static_cast<uint32_t>(from_zigzag(small[ismall++]));
              out[done + i * 3 + static_cast<size_t>(k)] = static_cast<int32_t>(prev[k]);
            }
          }
          // With swap on, the large triplet and the first small triplet trade places in out, while
          // prev keeps the last small triplet; a run of zero has nothing to trade with.
          if (swapped) {
            if (runlength == 0) return TngCodecStatus::Corrupt;
            for (size_t k = 0; k < 3; ++k) std::swap(out[done - 3 + k], out[done + k]);
          }
          done += runlength * 3;
        }
        break;
      }
      case 1:  // small run length
        // Sets the small run length for the following instructions 0 and 3; it starts at 0.
        if (irle >= rle.size() || rle[irle] > static_cast<uint32_t>(kXtc3MaxSmallRun) * 8)
          return TngCodecStatus::Corrupt;
        runlength = rle[irle++];
        break;
      case 4:
        swap = !swap;
        break;
      case 5: {  // run of large triplets
        if (irle >= rle.size()) return TngCodecStatus::Corrupt;
        // Takes its triplet count from the same run-length stream as instruction 1.
        const uint32_t n = rle[irle++];
        for (uint32_t i = 0; i < n; ++i)
          if (!one_large(false)) return TngCodecStatus::Corrupt;
        break;
      }
      case 6:
        large_type = 0;
        break;
      case 7:
        large_type = 1;
        break;
      case 8:
        large_type = 2;
        break;
      // Any other instruction value stops decoding.
      default:
        return TngCodecStatus::Corrupt;
    }
  }
  return TngCodecStatus::Ok;
}

}  // namespace tng_codec
