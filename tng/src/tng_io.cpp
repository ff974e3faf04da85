// TNG container: block headers, general info, molecules, frame sets, particle
// mappings and data blocks; the reader's frame-set index and block decoding;
// the writer's frame sets and block encoding.
//
// Block layout: header_contents_size, block_contents_size, id (int64 each),
// a 16-byte MD5 of the contents (all zero: not hashed), a NUL-terminated
// name and the block version (int64); then the contents. Integers and
// floating-point numbers are in the file's byte order, which the reader takes
// from the first block header; the writer writes little-endian.
#include "tng/src/tng_io.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "support/src/digest.hpp"
#include "tng/src/tng_compress.hpp"

namespace {

// Cursor::str looks for the terminating NUL only within this many bytes plus one, so any longer
// string read through a Cursor fails and marks it not ok.
constexpr int64_t kMaxStringLength = 1024;
// Size of a block header whose name is empty: id and two sizes (24 bytes), the 16-byte hash, the
// name's NUL and the int64 version, 49 bytes in all; a name of L characters makes it 49 + L.
constexpr int64_t kMinHeaderSize = 8 + 8 + 8 + 16 + 1 + 8;
// Upper bound on header_size: read_header reads up to this many bytes at once into a stack buffer,
// and a header claiming more is refused.
constexpr int64_t kMaxHeaderSize = kMinHeaderSize + kMaxStringLength;
// Largest decoded block accepted (bytes); far above any real frame set.
constexpr uint64_t kMaxDecodedBytes = uint64_t(1) << 36;
// zlib cannot expand data by more than about 1032:1.
constexpr uint64_t kMaxZlibRatio = 1040;
// Version written into every block header by write_block; on reading, only parse_general_info
// looks at a version, needing 3 or more before it takes the distance exponent.
constexpr int64_t kBlockVersion = 8;
// Ids at or above this value are indexed as data blocks by open_for_reading; generic write specs
// must also use an id in this range.
constexpr int64_t kFirstDataBlockId = 0x10000000LL;
// Capacity of tng_trajectory::cache; decoded_block drops the entry with the smallest last_use when
// a new entry would exceed it.
constexpr size_t kCacheEntries = 8;
// Particle-count sanity bound: gzip shrinks a particle's three float64 values
// to no less than about 1/43 byte; the allowance admits topology-only files.
constexpr int64_t kMaxParticlesPerByte = 64;
// With the factor above, a 1,000,000-byte file admits at most 64,000,000 + 1,048,576 = 65,048,576
// particles.
constexpr int64_t kParticleAllowance = int64_t(1) << 20;

// Bits of a data block's dependency byte; both may be set, as for per-particle values stored per
// frame.
enum { kFrameDependent = 1, kParticleDependent = 2 };

// Reverses the eight bytes of v; Cursor applies it to every int64 and double when the trajectory's
// swap flag is set.
uint64_t bswap64(uint64_t v) { return __builtin_bswap64(v); }

// Bounds-checked reader over a byte range.
class Cursor {
 public:
  // Every read goes through take(): once one runs past the end, ok_ stays false and all later
  // reads return 0 or an empty string, so a parser may read a whole record and test ok() once.
  Cursor(const uint8_t* p, size_t n, bool swap) : p_(p), n_(n), swap_(swap) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  // Cannot wrap: take() advances pos_ only when enough bytes remain, and str() only moves past a
  // NUL found inside the range.
  size_t remaining() const { return n_ - pos_; }
  // Copies eight bytes as the host lays them out and swaps them when the file's byte order
  // differs; a short read yields 0 with ok() false.
  int64_t i64() {
    uint64_t v = 0;
    if (!take(&v, 8)) return 0;
    if (swap_) v = bswap64(v);
    return static_cast<int64_t>(v);
  }
  double f64() {
    uint64_t v = 0;
    if (!take(&v, 8)) return 0.0;
    if (swap_) v = bswap64(v);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
  }
  // One byte needs no byte-order handling; a failed read leaves v at 0.
  uint8_t u8() {
    uint8_t v = 0;
    take(&v, 1);
    return v;
  }
  // The NUL must lie within the next kMaxStringLength + 1 bytes: a 1024-character name plus its
  // NUL is read, a 1025-character one marks the cursor not ok.
  std::string str() {
    if (!ok_) return {};
    const size_t limit = std::min<size_t>(n_ - pos_, kMaxStringLength + 1);
    const void* z = std::memchr(p_ + pos_, 0, limit);
    if (!z) {
      ok_ = false;
      return {};
    }
    const size_t len = static_cast<const uint8_t*>(z) - (p_ + pos_);
    std::string s(reinterpret_cast<const char*>(p_ + pos_), len);
    // Skips the string and its NUL, so the next read starts at the following field.
    pos_ += len + 1;
    return s;
  }

 private:
  // The test is written as n_ - pos_ < k so that a large k cannot overflow pos_ + k and slip past
  // the end.
  bool take(void* out, size_t k) {
    if (!ok_ || n_ - pos_ < k) {
      ok_ = false;
      return false;
    }
    std::memcpy(out, p_ + pos_, k);
    pos_ += k;
    return true;
  }
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  bool swap_;
  bool ok_ = true;
};

// Little-endian writer into a byte vector.
struct Writer {
  // Integers are appended least significant byte first whatever the host's order, so i64(1)
  // appends 01 followed by seven zero bytes.
  std::vector<uint8_t> bytes;
  void i64(int64_t v) {
    uint64_t u = static_cast<uint64_t>(v);
    for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<uint8_t>(u >> (8 * k)));
  }
  // The double's bit pattern goes through i64, so floating-point values are little-endian like the
  // integers.
  void f64(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    i64(static_cast<int64_t>(u));
  }
  void u8(uint8_t v) { bytes.push_back(v); }
  // Appends the NUL that Cursor::str needs to find the end of the string.
  void str(const std::string& s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0);
  }
};

// Parsed block header; the contents begin header_size bytes after pos and run for contents_size
// bytes, both checked against the file size by read_header.
struct BlockHeader {
  int64_t pos = 0;  // file offset of the header
  int64_t header_size = 0;
  int64_t contents_size = 0;
  int64_t id = 0;
  // Stored MD5 of the contents; all zero means the block was not hashed and read_contents skips
  // the check.
  uint8_t md5[16] = {};
  std::string name;
  int64_t version = 0;
  int64_t contents_pos() const { return pos + header_size; }
};

// Fields parse_data_meta reads from the start of a data block's contents; ok is true only when
// every field was read and lies in range, which decode_block and decoded_block require.
struct DataMeta {
  bool ok = false;
  char type = 0;
  uint8_t dependency = 0;
  bool sparse = false;
  int64_t n_values = 0;
  int64_t codec = 0;
  double multiplier = 1.0;
  int64_t first_frame = 0;  // first frame with data (frame-dependent blocks)
  int64_t stride = 1;
  int64_t first_particle = 0;
  // Stays 1 for blocks that do not depend on particles, so size products treat them as one
  // particle.
  int64_t n_particles = 1;
  int64_t payload_offset = 0;  // from the start of the contents
  bool frame_dependent() const { return (dependency & kFrameDependent) != 0; }
  bool particle_dependent() const { return (dependency & kParticleDependent) != 0; }
};

// Index entry for one data block found while scanning the file; its values are decoded later, on
// demand, by decode_block.
struct DataBlockRef {
  BlockHeader header;
  DataMeta meta;
  int mapping = -1;        // index into the frame set's mappings, -1 when none
  int64_t n_stored = 0;    // frames holding values in this block
  int64_t max_stored = 0;  // the count a writer may have stored (at least n_stored)
};

// Frame set covering frames [first_frame, end_frame()); mappings and blocks hold the
// particle-mapping and data blocks that followed its block in the file, in file order.
struct FrameSet {
  int64_t pos = 0;
  int64_t first_frame = 0;
  int64_t n_frames = 0;
  bool has_time = false;
  double first_time = 0.0;
  // Stays -1 when the frame-set block does not carry it; tng_util_time_of_frame_get then treats
  // every frame as being at first_time.
  double time_per_frame = -1.0;
  std::vector<BlockHeader> mappings;
  std::vector<DataBlockRef> blocks;
  int64_t end_frame() const { return first_frame + n_frames; }
};

// A decoded block (all sub-blocks of one id in one frame set, put together).
struct Decoded {
  int64_t frame_set = -1;  // index, or -1 for a block outside frame sets
  int64_t id = 0;
  char type = 0;
  int64_t n_values = 0;
  int64_t n_particles = 1;
  int64_t n_stored = 0;
  int64_t first_frame = 0;
  int64_t stride = 1;
  bool frame_dependent = false;
  bool particle = false;
  std::vector<uint8_t> data;  // n_stored x n_particles x n_values values
  // Copy of use_counter at the latest lookup; the entry with the smallest value is evicted first.
  uint64_t last_use = 0;
};

// One block kind the writer was told about (or writes).
struct WriteSpec {
  int64_t id = 0;
  std::string name;
  bool particle = false;
  int64_t n_values = 0;
  // data_block_contents writes raw values only for TNG_UNCOMPRESSED and gzip for any other value.
  char codec = TNG_GZIP_COMPRESSION;
};

// Values of one block id gathered for the frame set being built: n_frames consecutive frames from
// first_frame, each of (particles x n_values) doubles.
struct PendingBlock {
  WriteSpec spec;
  int64_t first_frame = 0;
  int64_t n_frames = 0;
  std::vector<double> values;
};

// Bytes per value; 0 for any other type, which decode_block and decoded_block refuse as not
// deliverable.
size_t type_size(char type) {
  switch (type) {
    case TNG_INT_DATA:
      return 8;
    case TNG_FLOAT_DATA:
      return 4;
    case TNG_DOUBLE_DATA:
      return 8;
    default:
      return 0;
  }
}

// True when a * b overflows 64 bits; out then holds the wrapped product and must not be used.
bool mul_overflow(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }

bool hash_is_zero(const uint8_t* md5) {
  for (int k = 0; k < 16; ++k)
    if (md5[k] != 0) return false;
  return true;
}

}  // namespace

// State of one open trajectory: mode 'r' fills and uses the reader index, mode 'w' the writer
// fields; the general info fields serve both.
struct tng_trajectory {
  FILE* file = nullptr;
  char mode = 'r';
  bool swap = false;
  // Set once when reading; read_at checks every read against it.
  int64_t file_size = 0;

  // General info and molecules.
  bool var_num_atoms = false;
  // Both read from the general info and used by the writer: a frame lying this many frames or more
  // past the pending set's first frame starts a new frame set.
  int64_t frames_per_frame_set = 1;
  // Read from the general info; open_for_reading uses it only to jump over bytes after the
  // molecule records that do not form a block.
  int64_t first_frame_set_pos = -1;
  int64_t medium_stride = 100;
  int64_t long_stride = 10000;
  bool have_exponent = false;
  // Written into the general info by the writer; a reader reports it only when the file carried it
  // (have_exponent).
  int64_t distance_exponent = -9;
  int64_t n_particles = 0;
  std::vector<int64_t> molecule_atoms;  // atoms per molecule (for variable counts)
  double time_per_frame = -1.0;
  double compression_precision = 1000.0;

  // Reader index.
  std::vector<FrameSet> frame_sets;
  std::vector<DataBlockRef> global_blocks;
  // Decoded blocks, at most kCacheEntries and at most one per block id; pointers into it stay
  // valid until the cache changes.
  std::vector<Decoded> cache;
  uint64_t use_counter = 0;
  // Buffers reused across calls so large blocks are not reallocated for each read: raw contents in
  // decode_block, codec integers, and interval_get's gathered entries.
  std::vector<uint8_t> scratch;
  std::vector<int32_t> scratch_ints;
  std::vector<uint8_t> gather;

  // Writer.
  std::vector<WriteSpec> specs;
  bool headers_written = false;
  int64_t general_info_pos = 0;
  // Kept so finish_writing can rewrite the general info in place with the same size once the
  // frame-set positions are known.
  std::vector<uint8_t> general_info_contents;
  // File offset where the next block is written; each block goes directly after the previous one.
  int64_t write_pos = 0;
  // Offsets of the frame sets already written, in order; flush_frame_set indexes back from the end
  // of it to fill and patch the stride links.
  std::vector<int64_t> written_frame_sets;
  // The frame set being built: its first and last frame, the time of its first frame and its
  // blocks; written by flush_frame_set.
  bool have_pending = false;
  int64_t pending_first = 0;
  int64_t pending_last = 0;
  double pending_time = 0.0;
  std::vector<PendingBlock> pending;
  // Set when a flush fails; later writes are refused and close skips finishing the file.
  bool write_failed = false;
};

namespace {

// ---------------------------------------------------------------- file I/O

bool read_at(tng_trajectory* t, int64_t pos, void* out, size_t n) {
  // Rejects ranges past the recorded file size before seeking; comparing against file_size - pos
  // avoids overflowing pos + n.
  if (pos < 0 || pos > t->file_size || static_cast<uint64_t>(t->file_size - pos) < n) return false;
  if (fseeko(t->file, static_cast<off_t>(pos), SEEK_SET) != 0) return false;
  return std::fread(out, 1, n, t->file) == n;
}

// Performs no bounds check: writing past the end extends the file.
bool write_at(tng_trajectory* t, int64_t pos, const void* data, size_t n) {
  if (fseeko(t->file, static_cast<off_t>(pos), SEEK_SET) != 0) return false;
  return std::fwrite(data, 1, n, t->file) == n;
}

// Reads and checks the header of the block at `pos`. False when there is no
// complete, well-formed header there or the contents run past the file end.
bool read_header(tng_trajectory* t, int64_t pos, BlockHeader& h) {
  uint8_t head[kMaxHeaderSize];
  // Fewer than 49 bytes left cannot hold a header; a pos beyond the end makes the difference
  // negative and fails here too.
  if (t->file_size - pos < kMinHeaderSize) return false;
  // The name's length is not known yet, so up to the longest possible header is read, cut at the
  // file end.
  const size_t avail = static_cast<size_t>(std::min<int64_t>(kMaxHeaderSize, t->file_size - pos));
  if (!read_at(t, pos, head, avail)) return false;
  Cursor c(head, avail, t->swap);
  h.pos = pos;
  h.header_size = c.i64();
  h.contents_size = c.i64();
  h.id = c.i64();
  // header_size must also fit in the bytes actually read, so the name and version can be parsed
  // from head.
  if (!c.ok() || h.header_size < kMinHeaderSize || h.header_size > kMaxHeaderSize ||
      h.header_size > static_cast<int64_t>(avail) || h.contents_size < 0)
    return false;
  // Compared as a subtraction so a huge contents_size cannot overflow pos + header_size +
  // contents_size.
  if (h.contents_size > t->file_size - pos - h.header_size) return false;
  // The hash sits after the three int64 fields, at offset 24.
  std::memcpy(h.md5, head + 24, 16);
  // Name and version follow the hash at offset 40; limiting the cursor to header_size keeps the
  // name from running into the contents.
  Cursor rest(head + 40, static_cast<size_t>(h.header_size - 40), t->swap);
  h.name = rest.str();
  h.version = rest.i64();
  return rest.ok();
}

// The size was already bounded by the file in read_header; when verify is set and a hash is
// stored, the contents must match their MD5 or the read fails.
bool read_contents(tng_trajectory* t, const BlockHeader& h, std::vector<uint8_t>& out, bool verify) {
  out.resize(static_cast<size_t>(h.contents_size));
  if (!read_at(t, h.contents_pos(), out.data(), out.size())) return false;
  if (verify && !hash_is_zero(h.md5)) {
    const vorn_support::digest::Md5Digest digest = vorn_support::digest::md5(out.data(), out.size());
    if (std::memcmp(digest.data(), h.md5, 16) != 0) return false;
  }
  return true;
}

// ------------------------------------------------------------- parsing

bool parse_general_info(tng_trajectory* t, const BlockHeader& h, const std::vector<uint8_t>& b) {
  // Fields are read in file order and only the frame-set layout fields and, when present, the
  // distance exponent are kept.
  Cursor c(b.data(), b.size(), t->swap);
  for (int k = 0; k < 9; ++k) c.str();  // program, user, computer names, signatures, force field
  c.i64();                              // creation time
  t->var_num_atoms = c.u8() != 0;
  t->frames_per_frame_set = c.i64();
  t->first_frame_set_pos = c.i64();
  c.i64();  // last frame set position
  t->medium_stride = c.i64();
  t->long_stride = c.i64();
  // One check after the fixed fields suffices because a failed read only leaves the cursor not ok.
  if (!c.ok()) return false;
  // Older block versions, or contents ending before the field, leave the exponent unknown, so
  // tng_distance_unit_exponential_get fails in read mode.
  if (h.version >= 3 && c.remaining() >= 8) {
    t->distance_exponent = c.i64();
    t->have_exponent = true;
  } else {
    t->have_exponent = false;
  }
  return true;
}

// Atoms in residue-less and chain-less layouts: id, name, type.
bool skip_atoms(Cursor& c, int64_t n) {
  // Each atom is an id and two NUL-terminated strings; the loop stops at the first failed read.
  for (int64_t a = 0; a < n && c.ok(); ++a) {
    c.i64();
    c.str();
    c.str();
  }
  return c.ok();
}

// Skips n residue records (id, name, atom count, atoms) and adds their atom counts to atoms_seen.
bool skip_residues(Cursor& c, int64_t n, int64_t& atoms_seen) {
  for (int64_t r = 0; r < n && c.ok(); ++r) {
    c.i64();
    c.str();
    const int64_t na = c.i64();
    // Every atom takes at least ten bytes, so a count above the bytes left is corrupt; refusing it
    // also keeps the atom loop bounded.
    if (!c.ok() || na < 0 || static_cast<uint64_t>(na) > c.remaining()) return false;
    atoms_seen += na;
    if (!skip_atoms(c, na)) return false;
  }
  return c.ok();
}

// Walks the molecule records to total the particles and to find, in used, where the records end,
// which may be before the end of the contents.
bool parse_molecules(tng_trajectory* t, const std::vector<uint8_t>& b, size_t& used) {
  Cursor c(b.data(), b.size(), t->swap);
  const int64_t n_molecules = c.i64();
  // Each molecule takes well over 8 bytes: a count above the block size is corrupt.
  if (!c.ok() || n_molecules < 0 || static_cast<uint64_t>(n_molecules) > b.size()) return false;
  int64_t total = 0;
  t->molecule_atoms.clear();
  for (int64_t m = 0; m < n_molecules; ++m) {
    c.i64();  // id
    c.str();  // name
    c.i64();  // quaternary structure
    int64_t count = 1;
    // With variable atom counts the molecule count is absent here; each frame set carries the
    // counts instead.
    if (!t->var_num_atoms) count = c.i64();
    const int64_t n_chains = c.i64();
    const int64_t n_residues = c.i64();
    const int64_t n_atoms = c.i64();
    if (!c.ok() || count < 0 || n_chains < 0 || n_residues < 0 || n_atoms < 0) return false;
    // Every count above the bytes left is refused, so the nested loops stay bounded by the block's
    // size.
    if (static_cast<uint64_t>(n_chains) > c.remaining() || static_cast<uint64_t>(n_residues) > c.remaining() ||
        static_cast<uint64_t>(n_atoms) > c.remaining())
      return false;
    int64_t atoms_seen = 0;
    // Atoms sit inside chains' residues, else inside residues, else directly in the molecule; the
    // nested atom counts must add up to n_atoms.
    if (n_chains > 0) {
      for (int64_t ch = 0; ch < n_chains && c.ok(); ++ch) {
        c.i64();
        c.str();
        const int64_t nr = c.i64();
        if (!c.ok() || nr < 0 || static_cast<uint64_t>(nr) > c.remaining()) return false;
        if (!skip_residues(c, nr, atoms_seen)) return false;
      }
    } else if (n_residues > 0) {
      if (!skip_residues(c, n_residues, atoms_seen)) return false;
    } else {
      if (!skip_atoms(c, n_atoms)) return false;
      atoms_seen = n_atoms;
    }
    // A molecule declaring 3 atoms whose two residues hold 2 atoms each sums to 4 and is refused.
    if (atoms_seen != n_atoms) return false;
    const int64_t n_bonds = c.i64();
    // Each bond is two int64 values, 16 bytes.
    if (!c.ok() || n_bonds < 0 || static_cast<uint64_t>(n_bonds) > c.remaining() / 16) return false;
    for (int64_t k = 0; k < n_bonds; ++k) {
      c.i64();
      c.i64();
    }
    if (!c.ok()) return false;
    int64_t prod = 0;
    // Adds count * n_atoms, e.g. 100 copies of a 3-atom molecule add 300; an overflow in either
    // step marks the block corrupt.
    if (__builtin_mul_overflow(count, n_atoms, &prod) || __builtin_add_overflow(total, prod, &total)) return false;
    // Kept per molecule type in file order for parse_frame_set, which multiplies these by the
    // per-frame-set counts.
    t->molecule_atoms.push_back(n_atoms);
  }
  t->n_particles = total;
  used = c.pos();
  return c.ok();
}

// Reads the frame-set contents written by flush_frame_set: first frame, frame count, per-molecule
// counts when atom counts vary, six link positions, then optional times.
bool parse_frame_set(tng_trajectory* t, const BlockHeader& h, const std::vector<uint8_t>& b, FrameSet& fs) {
  Cursor c(b.data(), b.size(), t->swap);
  fs.pos = h.pos;
  fs.first_frame = c.i64();
  fs.n_frames = c.i64();
  // One count per molecule type, in molecule_atoms' order; only the first frame set's total
  // becomes the trajectory's particle count.
  if (t->var_num_atoms) {
    int64_t total = 0;
    for (int64_t na : t->molecule_atoms) {
      const int64_t cnt = c.i64();
      int64_t prod = 0;
      if (!c.ok() || cnt < 0 || __builtin_mul_overflow(cnt, na, &prod) || __builtin_add_overflow(total, prod, &total))
        return false;
    }
    if (t->frame_sets.empty()) t->n_particles = total;
  }
  for (int k = 0; k < 6; ++k) c.i64();  // next/previous, medium and long stride pointers
  // Bounding n_frames keeps end_frame() from overflowing.
  if (!c.ok() || fs.first_frame < 0 || fs.n_frames < 0 ||
      fs.n_frames > std::numeric_limits<int64_t>::max() - fs.first_frame)
    return false;
  // Trailing times are optional: without the first, has_time stays false and
  // tng_util_time_of_frame_get fails for frames of this set.
  if (c.remaining() >= 8) {
    fs.first_time = c.f64();
    fs.has_time = true;
  }
  if (c.remaining() >= 8) fs.time_per_frame = c.f64();
  return true;
}

// Layout: type, dependency, sparse flag for frame-dependent blocks only, value count, codec,
// multiplier unless uncompressed, first frame and stride only when sparse, particle range only
// when particle-dependent; the payload starts right after.
bool parse_data_meta(tng_trajectory* t, const std::vector<uint8_t>& b, DataMeta& m) {
  Cursor c(b.data(), b.size(), t->swap);
  m.type = static_cast<char>(c.u8());
  m.dependency = c.u8();
  if (m.frame_dependent()) m.sparse = c.u8() != 0;
  m.n_values = c.i64();
  m.codec = c.i64();
  if (m.codec != TNG_UNCOMPRESSED) m.multiplier = c.f64();
  m.first_frame = 0;
  m.stride = 1;
  if (m.frame_dependent() && m.sparse) {
    m.first_frame = c.i64();
    m.stride = c.i64();
  }
  m.first_particle = 0;
  m.n_particles = 1;
  if (m.particle_dependent()) {
    m.first_particle = c.i64();
    m.n_particles = c.i64();
  }
  m.payload_offset = static_cast<int64_t>(c.pos());
  // Requiring stride >= 1 keeps the divisions in stored_frames, entry_of and the next-frame search
  // away from zero.
  m.ok =
      c.ok() && m.n_values >= 1 && m.stride >= 1 && m.first_frame >= 0 && m.first_particle >= 0 && m.n_particles >= 0;
  return m.ok;
}

// Frames holding values in a block of frame set `fs`.
int64_t stored_frames(const FrameSet* fs, const DataMeta& m) {
  // Blocks outside frame sets and blocks not per frame hold a single entry.
  if (!m.frame_dependent() || fs == nullptr) return 1;
  int64_t first = m.sparse ? m.first_frame : fs->first_frame;
  int64_t span = fs->end_frame() - first;
  // A first frame at or past the set's end leaves the block with no frames.
  if (span <= 0) return 0;
  return (span + m.stride - 1) / m.stride;
}

// GROMACS 2020 (its TNG writer) records the frame of a run's last step one
// past that step when the step opens a new frame set: positions of step 500
// are stored as frame 501, beside a box, velocities and forces at 500 (the
// positions are those of step 500, as their displacement from the frame
// before shows). GROMACS' and pytng's readers give them to step 500. A block
// whose first stored frame lies exactly one frame past the stride grid that
// the same block keeps in the frame sets before it, with the grid frame
// inside its own frame set, is put back on that grid; the number of frames it
// stores is the one counted from the recorded frame.
void align_to_earlier_grid(tng_trajectory* t) {
  struct Grid {
    int64_t id;
    int64_t first;
    int64_t stride;
  };
  // Latest (id, first frame, stride) found in the frame sets already visited, one per block id.
  std::vector<Grid> grids;
  for (FrameSet& fs : t->frame_sets) {
    // Collected per frame set and merged afterwards, so blocks of the same set are never compared
    // with each other.
    std::vector<Grid> seen;
    for (DataBlockRef& b : fs.blocks) {
      DataMeta& m = b.meta;
      if (!m.ok || !m.frame_dependent() || b.n_stored <= 0) continue;
      const int64_t first = m.sparse ? m.first_frame : fs.first_frame;
      for (const Grid& g : grids) {
        // Only sparse blocks carry their own first frame; the grid must have the same id and
        // stride and start before this block.
        if (g.id != b.header.id || g.stride != m.stride || !m.sparse || first <= g.first) continue;
        // E.g. an earlier grid starting at 0 with stride 100, and a block here starting at 501:
        // 501 % 100 is 1, so if this set begins at 500 or earlier the block starts at 500.
        if ((first - g.first) % m.stride == 1 && first - 1 >= fs.first_frame) m.first_frame = first - 1;
      }
      // Records the possibly moved first frame, so later frame sets compare against the corrected
      // grid.
      seen.push_back(Grid{b.header.id, m.sparse ? m.first_frame : first, m.stride});
    }
    for (const Grid& s : seen) {
      auto g = std::find_if(grids.begin(), grids.end(), [&](const Grid& e) { return e.id == s.id; });
      if (g == grids.end()) {
        grids.push_back(s);
      } else {
        *g = s;
      }
    }
  }
}

// Scans every block header from offset 0, parses general info, molecules and frame sets, and
// indexes data blocks under the frame set they follow; values are decoded only when asked for.
tng_function_status open_for_reading(tng_trajectory* t) {
  if (fseeko(t->file, 0, SEEK_END) != 0) return TNG_CRITICAL;
  // The size bounds every later read_at and read_header.
  t->file_size = static_cast<int64_t>(ftello(t->file));
  if (t->file_size < kMinHeaderSize) return TNG_CRITICAL;
  // Byte order: the first header's own size must make sense.
  uint8_t first[8];
  if (!read_at(t, 0, first, 8)) return TNG_CRITICAL;
  uint64_t le = 0;
  // The first header's size field, assembled as little-endian.
  for (int k = 0; k < 8; ++k) le |= uint64_t(first[k]) << (8 * k);
  // A size in [49, 1073] means little-endian order; any other value turns swapping on for the
  // whole file.
  t->swap = !(le >= static_cast<uint64_t>(kMinHeaderSize) && le <= static_cast<uint64_t>(kMaxHeaderSize));

  std::vector<uint8_t> buf;
  bool have_general = false;
  bool have_molecules = false;
  int64_t pos = 0;
  while (pos < t->file_size) {
    BlockHeader h;
    if (!read_header(t, pos, h)) {
      // A bad first block means the file is not read at all; a bad header later ends the scan with
      // the blocks found so far.
      if (pos == 0) return TNG_CRITICAL;
      break;  // a truncated tail ends the trajectory
    }
    if (h.id == TNG_GENERAL_INFO) {
      // A second general info block, a failed hash check or a short block makes the file
      // unreadable.
      if (have_general || !read_contents(t, h, buf, true) || !parse_general_info(t, h, buf)) return TNG_CRITICAL;
      have_general = true;
    } else if (h.id == TNG_MOLECULES) {
      // Some writers store a contents size larger than the molecule records
      // they wrote; the records themselves (and their hash) say where the
      // block ends.
      size_t used = 0;
      // Molecules must follow the general info and appear once; the hash is checked below against
      // two spans, so it is not verified while reading.
      if (!have_general || have_molecules || !read_contents(t, h, buf, false) || !parse_molecules(t, buf, used))
        return TNG_CRITICAL;
      // The stored hash may cover only the records or the whole contents; a match with either is
      // accepted.
      if (!hash_is_zero(h.md5)) {
        const auto d_used = vorn_support::digest::md5(buf.data(), used);
        const auto d_all = vorn_support::digest::md5(buf.data(), buf.size());
        if (std::memcmp(d_used.data(), h.md5, 16) != 0 && std::memcmp(d_all.data(), h.md5, 16) != 0)
          return TNG_CRITICAL;
      }
      // No file can hold frames for vastly more particles than it has bytes;
      // the count sizes buffers, so an absurd one is refused here.
      if (t->n_particles > t->file_size * kMaxParticlesPerByte + kParticleAllowance) return TNG_CRITICAL;
      have_molecules = true;
      // The next block is looked for after the records, not after contents_size.
      pos = h.contents_pos() + static_cast<int64_t>(used);
      BlockHeader next;
      // If no header follows the records and the general info points to a first frame set further
      // on, the scan jumps there; otherwise the next pass fails to read a header at pos and ends
      // the scan.
      if (pos < t->file_size && !read_header(t, pos, next) && t->first_frame_set_pos > pos &&
          t->first_frame_set_pos < t->file_size)
        pos = t->first_frame_set_pos;
      continue;
    } else if (h.id == TNG_TRAJECTORY_FRAME_SET) {
      FrameSet fs;
      if (!read_contents(t, h, buf, true) || !parse_frame_set(t, h, buf, fs)) return TNG_CRITICAL;
      // Frame sets must come in frame order without overlap, which the binary searches in
      // frame_set_of and the next-frame search rely on.
      if (!t->frame_sets.empty() && fs.first_frame < t->frame_sets.back().end_frame()) return TNG_CRITICAL;
      t->frame_sets.push_back(std::move(fs));
    } else if (h.id == TNG_PARTICLE_MAPPING) {
      // A mapping found before any frame set has no set to belong to and is dropped.
      if (!t->frame_sets.empty()) t->frame_sets.back().mappings.push_back(h);
    } else if (h.id >= kFirstDataBlockId) {
      DataBlockRef ref;
      ref.header = h;
      BlockHeader part = h;
      // The longest metadata prefix is 3 bytes plus 7 eight-byte fields, 59 bytes, so the first 64
      // bytes are enough to parse it.
      part.contents_size = std::min<int64_t>(h.contents_size, 8 * 8);
      buf.resize(static_cast<size_t>(part.contents_size));
      if (!read_at(t, h.contents_pos(), buf.data(), buf.size())) return TNG_CRITICAL;
      parse_data_meta(t, buf, ref.meta);  // a bad header is reported when the block is read
      if (!t->frame_sets.empty()) {
        FrameSet& fs = t->frame_sets.back();
        // The latest mapping seen in this frame set, so a block uses the mapping that precedes it
        // in the file.
        ref.mapping = static_cast<int>(fs.mappings.size()) - 1;
        ref.n_stored = ref.meta.ok ? stored_frames(&fs, ref.meta) : 0;
        // Writers size a block by the frame set's frame count over the
        // stride, which can exceed the frames that fall inside the set.
        ref.max_stored = ref.n_stored;
        if (ref.meta.ok && ref.meta.frame_dependent())
          ref.max_stored = std::max(ref.n_stored, (fs.n_frames + ref.meta.stride - 1) / ref.meta.stride);
        fs.blocks.push_back(std::move(ref));
      } else {
        // Blocks before the first frame set are global and hold exactly one entry.
        ref.n_stored = 1;
        ref.max_stored = 1;
        t->global_blocks.push_back(std::move(ref));
      }
    }
    // The next block starts right after this block's contents.
    pos = h.contents_pos() + h.contents_size;
  }
  if (!have_general || !have_molecules) return TNG_CRITICAL;
  // Runs after every frame set is indexed, since a block's grid comes from earlier sets.
  align_to_earlier_grid(t);
  return TNG_SUCCESS;
}

// ------------------------------------------------------------- decoding

void swap_values(std::vector<uint8_t>& data, size_t elem) {
  // Reverses each 8- or 4-byte element in place; other sizes are left unchanged.
  if (elem == 8) {
    for (size_t k = 0; k + 8 <= data.size(); k += 8) std::reverse(data.begin() + k, data.begin() + k + 8);
  } else if (elem == 4) {
    for (size_t k = 0; k + 4 <= data.size(); k += 4) std::reverse(data.begin() + k, data.begin() + k + 4);
  }
}

// Decodes one block into n_stored x n_particles x n_values values.
tng_function_status decode_block(tng_trajectory* t, const DataBlockRef& ref, bool verify, std::vector<uint8_t>& out) {
  const DataMeta& m = ref.meta;
  if (!m.ok) return TNG_CRITICAL;
  const size_t elem = type_size(m.type);
  if (elem == 0) return TNG_FAILURE;  // character data is not delivered as values
  uint64_t count = 0;
  uint64_t bytes = 0;
  // A block with no frames inside its set has nothing to return.
  if (ref.n_stored <= 0) return TNG_FAILURE;
  // bytes = n_stored x n_particles x n_values x element size, e.g. 10 x 1000 x 3 x 4 = 120,000;
  // any overflow or more than 2^36 bytes is corrupt.
  if (mul_overflow(static_cast<uint64_t>(ref.n_stored), static_cast<uint64_t>(m.n_particles), count) ||
      mul_overflow(count, static_cast<uint64_t>(m.n_values), count) || mul_overflow(count, elem, bytes) ||
      bytes > kMaxDecodedBytes)
    return TNG_CRITICAL;
  // The shared scratch buffer is overwritten by each call, so payload is only valid until the next
  // decode_block.
  std::vector<uint8_t>& contents = t->scratch;
  if (!read_contents(t, ref.header, contents, verify)) return TNG_CRITICAL;
  // payload_offset came from the first 64 bytes only, so the full contents may turn out shorter.
  if (m.payload_offset > static_cast<int64_t>(contents.size())) return TNG_CRITICAL;
  const uint8_t* payload = contents.data() + m.payload_offset;
  const size_t payload_size = contents.size() - static_cast<size_t>(m.payload_offset);

  if (m.codec == TNG_UNCOMPRESSED) {
    // A longer payload is accepted; only the first bytes are taken.
    if (payload_size < bytes) return TNG_CRITICAL;
    out.assign(payload, payload + bytes);
    if (t->swap) swap_values(out, elem);
    return TNG_SUCCESS;
  }
  if (m.codec == TNG_GZIP_COMPRESSION) {
    // Caps the decoded size by what zlib can produce from this payload: 1000 payload bytes allow
    // at most 1,040,064.
    const uint64_t limit = static_cast<uint64_t>(payload_size) * kMaxZlibRatio + 64;
    if (bytes > limit) return TNG_CRITICAL;
    // Room for the larger frame count a writer may have stored.
    const uint64_t frame_bytes = bytes / static_cast<uint64_t>(ref.n_stored);
    uint64_t capacity = bytes;
    // With n_stored 3 and max_stored 4 the buffer holds 4 frames, unless the zlib limit allows
    // fewer, so a block sized by the larger count still inflates.
    if (ref.max_stored > ref.n_stored && frame_bytes > 0) {
      const uint64_t most = std::min<uint64_t>(static_cast<uint64_t>(ref.max_stored), limit / frame_bytes);
      capacity = std::max(bytes, most * frame_bytes);
    }
    out.resize(capacity);
    uLongf dest_len = static_cast<uLongf>(capacity);
    const int rc = uncompress(out.data(), &dest_len, payload, static_cast<uLong>(payload_size));
    // uncompress must succeed, give at least the expected frames and a whole number of frames;
    // extra frames past n_stored are cut off below.
    if (rc != Z_OK || dest_len < bytes || (frame_bytes > 0 && dest_len % frame_bytes != 0)) return TNG_CRITICAL;
    out.resize(bytes);
    if (t->swap) swap_values(out, elem);
    return TNG_SUCCESS;
  }
  if (m.codec == TNG_TNG_COMPRESSION) {
    // The integer codec is accepted only for per-particle data with three values per particle.
    if (!m.particle_dependent() || m.n_values != 3) return TNG_CRITICAL;
    std::vector<int32_t>& ints = t->scratch_ints;
    tng_codec::TngCompressedHeader header;
    // The payload's frame count must lie between the frames inside the set and the count a writer
    // may have stored.
    if (tng_codec::read_compressed_header(payload, payload_size, header) != tng_codec::TngCodecStatus::Ok ||
        header.n_frames < ref.n_stored || header.n_frames > ref.max_stored)
      return TNG_CRITICAL;
    const auto st =
        tng_codec::decode_compressed_ints(payload, payload_size, m.n_particles, header.n_frames, header, ints);
    // The codec returns header.n_frames frames; only the first count values, the n_stored frames,
    // are kept.
    if (st != tng_codec::TngCodecStatus::Ok || ints.size() < count) return TNG_CRITICAL;
    ints.resize(static_cast<size_t>(count));
    out.resize(bytes);
    // Values are the quantised integers times the precision; integer blocks receive the quantised
    // integers unchanged.
    if (m.type == TNG_FLOAT_DATA) {
      const float prec = static_cast<float>(header.precision);
      float* dst = reinterpret_cast<float*>(out.data());
      for (size_t k = 0; k < ints.size(); ++k) dst[k] = static_cast<float>(ints[k]) * prec;
    } else if (m.type == TNG_DOUBLE_DATA) {
      double* dst = reinterpret_cast<double*>(out.data());
      for (size_t k = 0; k < ints.size(); ++k) dst[k] = static_cast<double>(ints[k]) * header.precision;
    } else {
      int64_t* dst = reinterpret_cast<int64_t*>(out.data());
      for (size_t k = 0; k < ints.size(); ++k) dst[k] = ints[k];
    }
    return TNG_SUCCESS;
  }
  return TNG_CRITICAL;  // XTC codec and unknown codecs
}

// All sub-blocks of `id` in frame set `fsi` (or the global block when fsi
// is -1), put together by particle. Cached.
tng_function_status decoded_block(tng_trajectory* t, int64_t fsi, int64_t id, bool verify, Decoded*& result) {
  // A hit refreshes last_use so the entry is evicted later.
  for (Decoded& d : t->cache) {
    if (d.frame_set == fsi && d.id == id) {
      d.last_use = ++t->use_counter;
      result = &d;
      return TNG_SUCCESS;
    }
  }
  std::vector<const DataBlockRef*> parts;
  // Callers pass an index from frame_set_of or a frame-set loop, or -1 for the global blocks.
  FrameSet* fs = fsi >= 0 ? &t->frame_sets[static_cast<size_t>(fsi)] : nullptr;
  const std::vector<DataBlockRef>& blocks = fs ? fs->blocks : t->global_blocks;
  for (const DataBlockRef& b : blocks)
    if (b.header.id == id) parts.push_back(&b);
  // Failure rather than a critical error: the block simply is not in this frame set.
  if (parts.empty()) return TNG_FAILURE;

  Decoded d;
  // Reuse the storage of this block id's previous frame set.
  for (Decoded& e : t->cache) {
    if (e.id == id) {
      d.data.swap(e.data);
      break;
    }
  }
  d.frame_set = fsi;
  d.id = id;
  const DataMeta& m0 = parts[0]->meta;
  if (!m0.ok) return TNG_CRITICAL;
  d.type = m0.type;
  d.n_values = m0.n_values;
  d.n_stored = parts[0]->n_stored;
  d.frame_dependent = m0.frame_dependent();
  // Sparse blocks carry their own first frame; others start with the frame set, and global blocks
  // at 0.
  d.first_frame = m0.sparse ? m0.first_frame : (fs ? fs->first_frame : 0);
  d.stride = m0.stride;
  const bool particle = m0.particle_dependent();
  d.particle = particle;
  // Per-particle values are laid out for every particle of the trajectory, whatever the first part
  // covers.
  d.n_particles = particle ? t->n_particles : 1;
  const size_t elem = type_size(d.type);
  if (elem == 0) return TNG_FAILURE;

  // A single part covering all particles in order, with no mapping, is decoded straight into the
  // result.
  const bool whole =
      parts.size() == 1 &&
      (!particle || (m0.first_particle == 0 && m0.n_particles == t->n_particles && parts[0]->mapping < 0));
  if (whole) {
    const tng_function_status st = decode_block(t, *parts[0], verify, d.data);
    if (st != TNG_SUCCESS) return st;
  } else {
    if (!particle) return TNG_CRITICAL;  // several non-particle blocks with one id
    // Decode the parts first: their sizes are checked against their payloads,
    // and together they must cover every particle before the whole is allocated.
    std::vector<std::vector<uint8_t>> part_values(parts.size());
    uint64_t covered = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      const DataBlockRef* p = parts[i];
      const DataMeta& m = p->meta;
      // Every part must agree with the first on type, values per particle, stored frames and
      // stride, or rows could not be placed consistently.
      if (!m.ok || m.type != d.type || m.n_values != d.n_values || p->n_stored != d.n_stored ||
          !m.particle_dependent() || m.stride != d.stride)
        return TNG_CRITICAL;
      const tng_function_status st = decode_block(t, *p, verify, part_values[i]);
      if (st != TNG_SUCCESS) return st;
      // Two parts of 500 particles each cover 1000.
      covered += static_cast<uint64_t>(m.n_particles);
    }
    if (covered < static_cast<uint64_t>(d.n_particles)) return TNG_CRITICAL;
    uint64_t bytes = 0;
    if (mul_overflow(static_cast<uint64_t>(d.n_stored), static_cast<uint64_t>(d.n_particles), bytes) ||
        mul_overflow(bytes, static_cast<uint64_t>(d.n_values) * elem, bytes) || bytes > kMaxDecodedBytes)
      return TNG_CRITICAL;
    // Zero-filled first, so any row that no part writes reads as zero.
    d.data.assign(bytes, 0);
    std::vector<uint8_t> map_bytes;
    const size_t row = static_cast<size_t>(d.n_values) * elem;
    for (size_t i = 0; i < parts.size(); ++i) {
      const DataBlockRef* p = parts[i];
      const DataMeta& m = p->meta;
      std::vector<int64_t> mapping;
      // A mapping block holds the first particle number (not used here), a count, then one
      // trajectory index per local particle.
      if (p->mapping >= 0) {
        const BlockHeader& mh = fs->mappings[static_cast<size_t>(p->mapping)];
        if (!read_contents(t, mh, map_bytes, verify)) return TNG_CRITICAL;
        Cursor c(map_bytes.data(), map_bytes.size(), t->swap);
        c.i64();  // first particle number
        const int64_t n = c.i64();
        // The count must equal the part's particle count and fit in the bytes left.
        if (!c.ok() || n != m.n_particles || static_cast<uint64_t>(n) > c.remaining() / 8) return TNG_CRITICAL;
        mapping.resize(static_cast<size_t>(n));
        for (int64_t k = 0; k < n; ++k) mapping[static_cast<size_t>(k)] = c.i64();
      }
      for (int64_t f = 0; f < d.n_stored; ++f) {
        for (int64_t j = 0; j < m.n_particles; ++j) {
          // Local particle j goes to trajectory particle g: the mapped index, or first_particle +
          // j, e.g. j = 3 of a part starting at 500 goes to 503.
          const int64_t g = mapping.empty() ? m.first_particle + j : mapping[static_cast<size_t>(j)];
          if (g < 0 || g >= d.n_particles) return TNG_CRITICAL;
          // Copies one row of n_values values: source frame f, row j into destination frame f, row
          // g.
          std::memcpy(d.data.data() + (static_cast<size_t>(f * d.n_particles + g)) * row,
                      part_values[i].data() + static_cast<size_t>(f * m.n_particles + j) * row, row);
        }
      }
    }
  }
  d.last_use = ++t->use_counter;
  // Only one decoded frame set per block id is kept.
  t->cache.erase(std::remove_if(t->cache.begin(), t->cache.end(), [&](const Decoded& e) { return e.id == id; }),
                 t->cache.end());
  // Makes room after the same id's entry is gone, dropping the least recently used one.
  if (t->cache.size() >= kCacheEntries) {
    auto oldest = std::min_element(t->cache.begin(), t->cache.end(),
                                   [](const Decoded& a, const Decoded& b) { return a.last_use < b.last_use; });
    t->cache.erase(oldest);
  }
  t->cache.push_back(std::move(d));
  // The pointer into the cache stays valid until the next call that changes the cache.
  result = &t->cache.back();
  return TNG_SUCCESS;
}

// Index of the frame set containing `frame`, -1 if none.
int64_t frame_set_of(const tng_trajectory* t, int64_t frame) {
  const auto& sets = t->frame_sets;
  // Finds the first set starting after frame; the set before it is the only candidate, e.g. with
  // sets 0..99 and 100..199, frame 150 gives index 1.
  auto it = std::upper_bound(sets.begin(), sets.end(), frame,
                             [](int64_t f, const FrameSet& fs) { return f < fs.first_frame; });
  if (it == sets.begin()) return -1;
  --it;
  // Frames in a gap between sets, or past the last set, belong to none.
  if (frame >= it->end_frame()) return -1;
  return it - sets.begin();
}

bool has_block(const FrameSet& fs, int64_t id) {
  for (const DataBlockRef& b : fs.blocks)
    if (b.header.id == id) return true;
  return false;
}

// Index of the stored entry of `frame` in a decoded block, -1 if none.
int64_t entry_of(const Decoded& d, int64_t frame) {
  // Blocks not per frame have their one entry for every frame.
  if (!d.frame_dependent) return 0;
  if (frame < d.first_frame) return -1;
  const int64_t off = frame - d.first_frame;
  // Frames off the stride grid hold no value: first 100, stride 10, frame 130 gives entry 3 and
  // frame 135 gives -1.
  if (off % d.stride != 0) return -1;
  const int64_t k = off / d.stride;
  return k < d.n_stored ? k : -1;
}

// Collects the entries of frames start..end inclusive, frame set by frame set, decoding each set's
// block once; frames off the block's grid are skipped, except that the first frame must have a
// value.
tng_function_status interval_get(tng_trajectory* t, int64_t block_id, int64_t start, int64_t end, bool verify,
                                 bool particle, void** values, int64_t* n_particles, int64_t* stride_length,
                                 int64_t* n_values_per_frame, char* type) {
  if (!t || !values || t->mode != 'r' || start < 0 || end < start) return TNG_FAILURE;
  *values = nullptr;
  char out_type = 0;
  int64_t nv = 0;
  int64_t np = 0;
  int64_t stride = 1;
  bool first = true;
  size_t row = 0;
  // Entries are gathered frame set by frame set (each decoded once) into a
  // reused buffer, then handed out in one allocation.
  std::vector<uint8_t>& out = t->gather;
  out.clear();
  for (int64_t frame = start; frame <= end;) {
    // A frame outside every frame set ends the request with failure.
    const int64_t fsi = frame_set_of(t, frame);
    if (fsi < 0) return TNG_FAILURE;
    Decoded* d = nullptr;
    const tng_function_status st = decoded_block(t, fsi, block_id, verify, d);
    if (st != TNG_SUCCESS) return st;
    // The getter's particle flag must match the block's kind.
    if (d->particle != particle) return TNG_FAILURE;
    if (first) {
      out_type = d->type;
      nv = d->n_values;
      np = d->n_particles;
      stride = d->stride;
      // Bytes per frame: 1000 particles x 3 doubles x 8 = 24,000.
      row = static_cast<size_t>(np * nv) * type_size(out_type);
    } else if (d->type != out_type || d->n_values != nv || d->n_particles != np) {
      return TNG_CRITICAL;
    }
    const FrameSet& fs = t->frame_sets[static_cast<size_t>(fsi)];
    // The last requested frame that lies inside this set.
    const int64_t last = std::min(end, fs.end_frame() - 1);
    for (int64_t f = frame; f <= last; ++f) {
      const int64_t k = entry_of(*d, f);
      if (k < 0) {
        if (first) return TNG_FAILURE;  // the first requested frame holds no value
        continue;
      }
      first = false;
      out.insert(out.end(), d->data.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(k) * row),
                 d->data.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(k + 1) * row));
    }
    // Otherwise continue from the first frame of the next set.
    if (last >= end) break;
    frame = last + 1;
  }
  if (first || out.empty()) return TNG_FAILURE;
  // The caller owns the returned buffer and releases it with free().
  void* buffer = std::malloc(out.size());
  if (!buffer) return TNG_CRITICAL;
  std::memcpy(buffer, out.data(), out.size());
  *values = buffer;
  if (n_particles) *n_particles = np;
  if (stride_length) *stride_length = stride;
  if (n_values_per_frame) *n_values_per_frame = nv;
  if (type) *type = out_type;
  return TNG_SUCCESS;
}

// ------------------------------------------------------------- writing

bool write_block(tng_trajectory* t, int64_t pos, int64_t id, const std::string& name,
                 const std::vector<uint8_t>& contents) {
  // Writes the header (sizes, id, MD5 of the contents, name, version) and then the contents
  // directly after it, relying on the file position left by write_at.
  Writer h;
  // 49 + name length: "POSITIONS" gives 58.
  const int64_t header_size = kMinHeaderSize + static_cast<int64_t>(name.size());
  h.i64(header_size);
  h.i64(static_cast<int64_t>(contents.size()));
  h.i64(id);
  const vorn_support::digest::Md5Digest md5 = vorn_support::digest::md5(contents.data(), contents.size());
  h.bytes.insert(h.bytes.end(), md5.begin(), md5.end());
  h.str(name);
  h.i64(kBlockVersion);
  if (!write_at(t, pos, h.bytes.data(), h.bytes.size())) return false;
  return std::fwrite(contents.data(), 1, contents.size(), t->file) == contents.size();
}

// Same field order parse_general_info reads: nine strings, creation time, variable-count flag,
// frames per set, first and last frame-set positions, strides and exponent.
std::vector<uint8_t> general_info_contents(const tng_trajectory* t, int64_t first_fs, int64_t last_fs) {
  Writer w;
  w.str("vorn");  // first program name
  w.str("vorn");  // last program name
  for (int k = 0; k < 7; ++k) w.str("");
  w.i64(static_cast<int64_t>(std::time(nullptr)));
  // The writer always uses constant counts, so molecules_contents includes the molecule count.
  w.u8(0);  // constant particle count
  w.i64(t->frames_per_frame_set);
  w.i64(first_fs);
  w.i64(last_fs);
  w.i64(t->medium_stride);
  w.i64(t->long_stride);
  // The exponent stays last, which the offsets in finish_writing depend on.
  w.i64(t->distance_exponent);
  return w.bytes;
}

// One molecule type of one chain, one residue and one atom, repeated n_particles times, so
// parse_molecules totals exactly n_particles.
std::vector<uint8_t> molecules_contents(const tng_trajectory* t) {
  Writer w;
  // No particles: a molecule count of zero and nothing else.
  if (t->n_particles <= 0) {
    w.i64(0);
    return w.bytes;
  }
  // Number of molecule types, then the id of the one written.
  w.i64(1);
  w.i64(1);
  w.str("TNG_IMPLICIT_MOL");
  w.i64(1);               // quaternary structure
  w.i64(t->n_particles);  // molecule count
  w.i64(1);               // chains
  w.i64(1);               // residues
  w.i64(1);               // atoms
  w.i64(1);               // chain id
  w.str("");
  w.i64(1);  // residues in chain
  w.i64(0);  // residue id
  w.str("");
  w.i64(1);  // atoms in residue
  w.i64(0);  // atom id
  w.str("");
  w.str("");
  w.i64(0);  // bonds
  return w.bytes;
}

// Writes the general info at offset 0 and the molecules after it, once; it runs at the first flush
// or at close, so settings it records can change until then.
bool write_headers(tng_trajectory* t) {
  if (t->headers_written) return true;
  t->general_info_pos = 0;
  t->general_info_contents = general_info_contents(t, -1, -1);
  if (!write_block(t, 0, TNG_GENERAL_INFO, "GENERAL INFO", t->general_info_contents)) return false;
  // 49 + 12 for "GENERAL INFO" + contents size.
  t->write_pos = kMinHeaderSize + 12 + static_cast<int64_t>(t->general_info_contents.size());
  const std::vector<uint8_t> mol = molecules_contents(t);
  if (!write_block(t, t->write_pos, TNG_MOLECULES, "MOLECULES", mol)) return false;
  // 49 + 9 for "MOLECULES" + contents size.
  t->write_pos += kMinHeaderSize + 9 + static_cast<int64_t>(mol.size());
  t->headers_written = true;
  return true;
}

// Its header is 49 + 20 = 69 bytes long.
const std::string kFrameSetName = "TRAJECTORY FRAME SET";

// Sets the int64 at `offset` in the contents of the frame set at `pos`.
bool patch_frame_set(tng_trajectory* t, int64_t pos, size_t offset, int64_t value) {
  // Reads the contents size at pos + 8, rereads the contents, changes one field and rewrites the
  // whole block so the stored MD5 matches the new contents.
  const int64_t header_size = kMinHeaderSize + static_cast<int64_t>(kFrameSetName.size());
  uint8_t size_bytes[8];
  if (fseeko(t->file, static_cast<off_t>(pos + 8), SEEK_SET) != 0 || std::fread(size_bytes, 1, 8, t->file) != 8)
    return false;
  uint64_t cs = 0;
  for (int k = 0; k < 8; ++k) cs |= uint64_t(size_bytes[k]) << (8 * k);
  // The field must lie inside the contents; flush_frame_set writes 80 bytes, far below the upper
  // limit.
  if (cs < offset + 8 || cs > 4096) return false;
  std::vector<uint8_t> contents(cs);
  if (fseeko(t->file, static_cast<off_t>(pos + header_size), SEEK_SET) != 0 ||
      std::fread(contents.data(), 1, contents.size(), t->file) != contents.size())
    return false;
  // Stored little-endian, as Writer writes it.
  for (int k = 0; k < 8; ++k) contents[offset + k] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * k));
  return write_block(t, pos, TNG_TRAJECTORY_FRAME_SET, kFrameSetName, contents);
}

// Builds a block in the layout parse_data_meta reads: double values, frame-dependent and sparse,
// particle range 0..n_particles for particle blocks, then the values as little-endian doubles,
// gzip-compressed unless raw storage was asked.
std::vector<uint8_t> data_block_contents(const tng_trajectory* t, const PendingBlock& b, bool& ok) {
  Writer w;
  w.u8(TNG_DOUBLE_DATA);
  w.u8(static_cast<uint8_t>(kFrameDependent | (b.spec.particle ? kParticleDependent : 0)));
  w.u8(1);  // sparse: first frame and stride follow
  w.i64(b.spec.n_values);
  const char codec = b.spec.codec == TNG_UNCOMPRESSED ? TNG_UNCOMPRESSED : TNG_GZIP_COMPRESSION;
  w.i64(codec);
  // A multiplier of 1.0 only for compressed blocks, as the reader expects.
  if (codec != TNG_UNCOMPRESSED) w.f64(1.0);
  w.i64(b.first_frame);
  // Stride 1, because a pending block always holds consecutive frames.
  w.i64(1);
  if (b.spec.particle) {
    w.i64(0);
    w.i64(t->n_particles);
  }
  std::vector<uint8_t> raw(b.values.size() * 8);
  for (size_t k = 0; k < b.values.size(); ++k) {
    uint64_t u;
    std::memcpy(&u, &b.values[k], 8);
    for (int j = 0; j < 8; ++j) raw[k * 8 + j] = static_cast<uint8_t>(u >> (8 * j));
  }
  ok = true;
  if (codec == TNG_UNCOMPRESSED) {
    w.bytes.insert(w.bytes.end(), raw.begin(), raw.end());
  } else {
    // compressBound gives the largest possible output; compress2 shrinks len to the size actually
    // produced.
    uLongf len = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(len);
    if (compress2(packed.data(), &len, raw.data(), static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
      // Compression failure is reported through ok with empty contents.
      ok = false;
      return {};
    }
    w.bytes.insert(w.bytes.end(), packed.begin(), packed.begin() + static_cast<ptrdiff_t>(len));
  }
  return w.bytes;
}

// Writes the pending frame set and its data blocks at write_pos, then patches earlier frame sets
// to point at it; without a pending set it does nothing.
bool flush_frame_set(tng_trajectory* t) {
  if (!t->have_pending) return true;
  if (!write_headers(t)) return false;
  const int64_t pos = t->write_pos;
  const size_t index = t->written_frame_sets.size();
  // Offset of the frame set stride sets before the new one, -1 when fewer exist: with 150 written
  // and a medium stride of 100, back(100) is written_frame_sets[50].
  const auto back = [&](int64_t stride) -> int64_t {
    if (stride < 1 || index < static_cast<size_t>(stride)) return -1;
    return t->written_frame_sets[index - static_cast<size_t>(stride)];
  };
  Writer w;
  // Field order matches parse_frame_set: first frame, count, then next and previous pairs for
  // stride 1, medium and long, then the two times.
  w.i64(t->pending_first);
  // Count from the first to the last pending frame inclusive, e.g. frames 200..249 give 50.
  w.i64(t->pending_last - t->pending_first + 1);
  // Forward links start at -1 and are patched when a later frame set is written.
  w.i64(-1);
  w.i64(back(1));
  w.i64(-1);
  w.i64(back(t->medium_stride));
  w.i64(-1);
  w.i64(back(t->long_stride));
  w.f64(t->pending_time);
  w.f64(t->time_per_frame);
  if (!write_block(t, pos, TNG_TRAJECTORY_FRAME_SET, kFrameSetName, w.bytes)) return false;
  // Data blocks follow the frame-set block directly.
  int64_t end =
      pos + kMinHeaderSize + static_cast<int64_t>(kFrameSetName.size()) + static_cast<int64_t>(w.bytes.size());
  for (const PendingBlock& b : t->pending) {
    bool ok = false;
    const std::vector<uint8_t> contents = data_block_contents(t, b, ok);
    if (!ok || !write_block(t, end, b.spec.id, b.spec.name, contents)) return false;
    end += kMinHeaderSize + static_cast<int64_t>(b.spec.name.size()) + static_cast<int64_t>(contents.size());
  }
  // Link the earlier frame sets to this one (next, medium-stride next, long-stride next).
  if (back(1) >= 0 && !patch_frame_set(t, back(1), 16, pos)) return false;
  if (back(t->medium_stride) >= 0 && !patch_frame_set(t, back(t->medium_stride), 32, pos)) return false;
  if (back(t->long_stride) >= 0 && !patch_frame_set(t, back(t->long_stride), 48, pos)) return false;
  // Recorded only after the patches, since back() counts from the current size.
  t->written_frame_sets.push_back(pos);
  t->write_pos = end;
  t->have_pending = false;
  t->pending.clear();
  return true;
}

// Flushes the pending set, writes the headers even when no frame came, then fills the frame-set
// positions into the general info and flushes the stream.
bool finish_writing(tng_trajectory* t) {
  if (!flush_frame_set(t)) return false;
  if (!write_headers(t)) return false;
  if (!t->written_frame_sets.empty()) {
    // Rewrite the general info with the first and last frame set positions;
    // its size does not change.
    const size_t n = t->general_info_contents.size();
    std::vector<uint8_t> contents = t->general_info_contents;
    const auto put = [&](size_t offset, int64_t v) {
      for (int k = 0; k < 8; ++k) contents[offset + k] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * k));
    };
    // first/last positions sit before medium stride, long stride and exponent.
    put(n - 5 * 8, t->written_frame_sets.front());
    put(n - 4 * 8, t->written_frame_sets.back());
    if (!write_block(t, t->general_info_pos, TNG_GENERAL_INFO, "GENERAL INFO", contents)) return false;
  }
  return std::fflush(t->file) == 0;
}

const WriteSpec* find_spec(const tng_trajectory* t, int64_t id) {
  for (const WriteSpec& s : t->specs)
    if (s.id == id) return &s;
  return nullptr;
}

// Replaces the spec with the same id, or appends a new one.
void set_spec(tng_trajectory* t, const WriteSpec& spec) {
  for (WriteSpec& s : t->specs) {
    if (s.id == spec.id) {
      s = spec;
      return;
    }
  }
  t->specs.push_back(spec);
}

// Adds one frame of one block to the pending frame set, flushing the set first when frame_nr lies
// frames_per_frame_set or more past its first frame.
tng_function_status write_values(tng_trajectory* t, int64_t frame_nr, double time, const double* values,
                                 const WriteSpec& spec) {
  if (!t || t->mode != 'w' || t->write_failed || !values || frame_nr < 0 || spec.n_values < 1) return TNG_FAILURE;
  // Per-particle blocks need the particle count set beforehand.
  if (spec.particle && t->n_particles <= 0) return TNG_FAILURE;
  uint64_t count = 0;
  // count is the values per frame, e.g. 1000 particles x 3 = 3000 doubles read from values.
  if (mul_overflow(static_cast<uint64_t>(spec.particle ? t->n_particles : 1), static_cast<uint64_t>(spec.n_values),
                   count) ||
      count > (uint64_t(1) << 36))
    return TNG_FAILURE;
  const int64_t per_set = std::max<int64_t>(1, t->frames_per_frame_set);
  if (t->have_pending) {
    if (frame_nr < t->pending_first) return TNG_FAILURE;
    // With 100 frames per set and a set starting at 0, frame 100 flushes it and starts the next
    // set.
    if (frame_nr - t->pending_first >= per_set) {
      // A failed flush is latched, so later writes and close do not build on a partly written
      // file.
      if (!flush_frame_set(t)) {
        t->write_failed = true;
        return TNG_CRITICAL;
      }
    }
  }
  if (!t->have_pending) {
    // pending_last still holds the last frame of the flushed set, so a new set must start after
    // it.
    if (!t->written_frame_sets.empty() && frame_nr <= t->pending_last) return TNG_FAILURE;
    t->have_pending = true;
    t->pending_first = frame_nr;
    t->pending_last = frame_nr;
    t->pending_time = time;
  }
  PendingBlock* block = nullptr;
  for (PendingBlock& b : t->pending)
    if (b.spec.id == spec.id) block = &b;
  const size_t n = static_cast<size_t>(count);
  if (!block) {
    // A block starts at the frame it is first written in this set.
    t->pending.push_back(PendingBlock{spec, frame_nr, 0, {}});
    block = &t->pending.back();
  }
  if (block->spec.n_values != spec.n_values || block->spec.particle != spec.particle) return TNG_FAILURE;
  // Appends the next consecutive frame of this block.
  if (frame_nr == block->first_frame + block->n_frames) {
    block->values.insert(block->values.end(), values, values + n);
    ++block->n_frames;
  } else if (block->n_frames > 0 && frame_nr == block->first_frame + block->n_frames - 1) {
    std::copy(values, values + n, block->values.end() - static_cast<ptrdiff_t>(n));
  } else {
    return TNG_FAILURE;  // a frame set's block holds consecutive frames
  }
  t->pending_last = std::max(t->pending_last, frame_nr);
  return TNG_SUCCESS;
}

// A registered spec for the id takes precedence; otherwise a gzip spec with the given name,
// particle flag and value count.
WriteSpec standard_spec(const tng_trajectory* t, int64_t id, const char* name, bool particle, int64_t nv) {
  if (const WriteSpec* s = find_spec(t, id)) return *s;
  WriteSpec s;
  s.id = id;
  s.name = name;
  s.particle = particle;
  s.n_values = nv;
  s.codec = TNG_GZIP_COMPRESSION;
  return s;
}

// Fails for a reader or an interval below 1; otherwise records the spec, replacing any earlier one
// for the id.
tng_function_status register_standard(tng_trajectory* t, int64_t i, int64_t id, const char* name, bool particle,
                                      int64_t nv) {
  if (!t || t->mode != 'w' || i < 1) return TNG_FAILURE;
  set_spec(t, standard_spec(t, id, name, particle, nv));
  return TNG_SUCCESS;
}

}  // namespace

// ================================================================ interface

tng_function_status tng_util_trajectory_open(const char* filename, char mode, tng_trajectory_t* tng_data_p) {
  if (!tng_data_p) return TNG_CRITICAL;
  *tng_data_p = nullptr;
  if (!filename || (mode != 'r' && mode != 'w')) return TNG_CRITICAL;
  auto* t = new tng_trajectory();
  t->mode = mode;
  // Write mode creates or truncates the file; reading opens it unchanged.
  t->file = std::fopen(filename, mode == 'r' ? "rb" : "w+b");
  if (!t->file) {
    delete t;
    return TNG_CRITICAL;
  }
  if (mode == 'r') {
    // A reader indexes the whole file now; on failure the file is closed and no handle is
    // returned.
    const tng_function_status st = open_for_reading(t);
    if (st != TNG_SUCCESS) {
      std::fclose(t->file);
      delete t;
      return st;
    }
  }
  *tng_data_p = t;
  return TNG_SUCCESS;
}

tng_function_status tng_util_trajectory_close(tng_trajectory_t* tng_data_p) {
  // Closing a null handle succeeds and does nothing.
  if (!tng_data_p || !*tng_data_p) return TNG_SUCCESS;
  tng_trajectory* t = *tng_data_p;
  tng_function_status st = TNG_SUCCESS;
  // The handle is freed even when finishing or closing fails; the error is only reported.
  if (t->mode == 'w' && !t->write_failed && !finish_writing(t)) st = TNG_CRITICAL;
  if (t->file && std::fclose(t->file) != 0) st = TNG_CRITICAL;
  delete t;
  *tng_data_p = nullptr;
  return st;
}

tng_function_status tng_num_particles_get(tng_trajectory_t t, int64_t* n) {
  if (!t || !n) return TNG_FAILURE;
  *n = t->n_particles;
  return TNG_SUCCESS;
}

tng_function_status tng_num_frames_get(tng_trajectory_t t, int64_t* n) {
  if (!t || !n) return TNG_FAILURE;
  if (t->mode == 'w') {
    *n = t->have_pending ? t->pending_last + 1 : 0;
    return TNG_SUCCESS;
  }
  *n = t->frame_sets.empty() ? 0 : t->frame_sets.back().end_frame();
  return TNG_SUCCESS;
}

tng_function_status tng_distance_unit_exponential_get(tng_trajectory_t t, int64_t* exp) {
  if (!t || !exp) return TNG_FAILURE;
  // A reader fails when the file carried no exponent; a writer returns the default or the value
  // set.
  if (t->mode == 'r' && !t->have_exponent) return TNG_FAILURE;
  *exp = t->distance_exponent;
  return TNG_SUCCESS;
}

// Concatenates the decoded entries of a non-particle block over every frame set holding it,
// checking hashes; without any, it falls back to a block stored before the frame sets.
tng_function_status tng_data_vector_get(tng_trajectory_t t, int64_t block_id, void** values, int64_t* n_frames,
                                        int64_t* stride_length, int64_t* n_values_per_frame, char* type) {
  if (!t || !values || t->mode != 'r') return TNG_FAILURE;
  *values = nullptr;
  std::vector<uint8_t> out;
  int64_t frames = 0;
  int64_t nv = 0;
  int64_t stride = 1;
  char out_type = 0;
  bool found = false;
  for (size_t k = 0; k < t->frame_sets.size(); ++k) {
    if (!has_block(t->frame_sets[k], block_id)) continue;
    Decoded* d = nullptr;
    const tng_function_status st = decoded_block(t, static_cast<int64_t>(k), block_id, true, d);
    if (st != TNG_SUCCESS) return st;
    // Per-particle blocks are refused here.
    if (d->particle) return TNG_FAILURE;  // a particle block
    if (!found) {
      nv = d->n_values;
      out_type = d->type;
      stride = d->stride;
      found = true;
    } else if (d->n_values != nv || d->type != out_type) {
      return TNG_CRITICAL;
    }
    out.insert(out.end(), d->data.begin(), d->data.end());
    // n_frames is the number of stored entries, not the frame span they cover.
    frames += d->n_stored;
  }
  // A global block has exactly one entry.
  if (!found) {
    bool global = false;
    for (const DataBlockRef& b : t->global_blocks)
      if (b.header.id == block_id) global = true;
    if (!global) return TNG_FAILURE;
    Decoded* d = nullptr;
    const tng_function_status st = decoded_block(t, -1, block_id, true, d);
    if (st != TNG_SUCCESS) return st;
    nv = d->n_values;
    out_type = d->type;
    out = d->data;
    frames = 1;
  }
  if (out.empty()) return TNG_FAILURE;
  // The caller owns the returned buffer and releases it with free().
  void* buffer = std::malloc(out.size());
  if (!buffer) return TNG_CRITICAL;
  std::memcpy(buffer, out.data(), out.size());
  *values = buffer;
  if (n_frames) *n_frames = frames;
  if (stride_length) *stride_length = stride;
  if (n_values_per_frame) *n_values_per_frame = nv;
  if (type) *type = out_type;
  return TNG_SUCCESS;
}

tng_function_status tng_data_vector_interval_get(tng_trajectory_t t, int64_t block_id, int64_t start_frame_nr,
                                                 int64_t end_frame_nr, char hash_mode, void** values,
                                                 int64_t* stride_length, int64_t* n_values_per_frame, char* type) {
  // Hashes are checked only when hash_mode is TNG_USE_HASH.
  return interval_get(t, block_id, start_frame_nr, end_frame_nr, hash_mode == TNG_USE_HASH, false, values, nullptr,
                      stride_length, n_values_per_frame, type);
}

tng_function_status tng_particle_data_vector_interval_get(tng_trajectory_t t, int64_t block_id, int64_t start_frame_nr,
                                                          int64_t end_frame_nr, char hash_mode, void** values,
                                                          int64_t* n_particles, int64_t* stride_length,
                                                          int64_t* n_values_per_frame, char* type) {
  return interval_get(t, block_id, start_frame_nr, end_frame_nr, hash_mode == TNG_USE_HASH, true, values, n_particles,
                      stride_length, n_values_per_frame, type);
}

tng_function_status tng_util_time_of_frame_get(tng_trajectory_t t, int64_t frame_nr, double* time) {
  if (!t || !time || t->mode != 'r') return TNG_FAILURE;
  const int64_t fsi = frame_set_of(t, frame_nr);
  if (fsi < 0) return TNG_FAILURE;
  const FrameSet& fs = t->frame_sets[static_cast<size_t>(fsi)];
  if (!fs.has_time) return TNG_FAILURE;
  // A stored time per frame that is not positive makes every frame of the set report first_time;
  // first time 10, 0.5 per frame, frame 104 of a set starting at 100 gives 12.
  double tpf = fs.time_per_frame > 0.0 ? fs.time_per_frame : 0.0;
  *time = fs.first_time + static_cast<double>(frame_nr - fs.first_frame) * tpf;
  return TNG_SUCCESS;
}

tng_function_status tng_util_trajectory_next_frame_present_data_blocks_find(tng_trajectory_t t, int64_t current_frame,
                                                                            int64_t n_requested,
                                                                            const int64_t* requested,
                                                                            int64_t* next_frame, int64_t* n_found,
                                                                            int64_t** found_ids) {
  // Finds the earliest frame after current_frame at which any wanted block has a value, and the
  // ids present at that frame.
  if (!t || !next_frame || t->mode != 'r' || n_requested < 0 || (n_requested > 0 && !requested)) return TNG_FAILURE;
  // A negative current frame starts the search at frame 0; otherwise at the next frame.
  const int64_t from = current_frame < 0 ? 0 : current_frame + 1;
  auto wanted = [&](int64_t id) {
    // An empty request list accepts every block id.
    if (n_requested == 0) return true;
    for (int64_t k = 0; k < n_requested; ++k)
      if (requested[k] == id) return true;
    return false;
  };
  // First frame set that ends after `from`.
  auto it = std::upper_bound(t->frame_sets.begin(), t->frame_sets.end(), from,
                             [](int64_t f, const FrameSet& fs) { return f < fs.end_frame(); });
  for (; it != t->frame_sets.end(); ++it) {
    const FrameSet& fs = *it;
    int64_t best = std::numeric_limits<int64_t>::max();
    std::vector<int64_t> ids;
    // Pass 0 finds the earliest frame with a value in this set; pass 1 collects each wanted id
    // with a value at exactly that frame, without duplicates.
    for (int pass = 0; pass < 2; ++pass) {
      for (const DataBlockRef& b : fs.blocks) {
        if (!wanted(b.header.id) || !b.meta.ok || b.n_stored <= 0) continue;
        int64_t frame;
        if (!b.meta.frame_dependent()) {
          // Blocks not per frame count as present from the set's first frame.
          frame = std::max(from, fs.first_frame);
        } else {
          const int64_t first = b.meta.sparse ? b.meta.first_frame : fs.first_frame;
          int64_t k = 0;
          // Rounds up to the next grid frame: first 100, stride 10 and from 123 give k = 3, frame
          // 130.
          if (from > first) k = (from - first + b.meta.stride - 1) / b.meta.stride;
          if (k >= b.n_stored) continue;
          frame = first + k * b.meta.stride;
        }
        if (frame >= fs.end_frame()) continue;
        if (pass == 0) {
          best = std::min(best, frame);
        } else if (frame == best && std::find(ids.begin(), ids.end(), b.header.id) == ids.end()) {
          ids.push_back(b.header.id);
        }
      }
      // No candidate in this set, so pass 1 is skipped.
      if (best == std::numeric_limits<int64_t>::max()) break;
    }
    if (ids.empty()) continue;
    *next_frame = best;
    if (n_found) *n_found = static_cast<int64_t>(ids.size());
    if (found_ids) {
      *found_ids = static_cast<int64_t*>(std::malloc(ids.size() * sizeof(int64_t)));
      if (!*found_ids) return TNG_CRITICAL;
      std::memcpy(*found_ids, ids.data(), ids.size() * sizeof(int64_t));
    }
    return TNG_SUCCESS;
  }
  return TNG_FAILURE;
}

tng_function_status tng_implicit_num_particles_set(tng_trajectory_t t, int64_t n) {
  // The particle count is fixed once the headers, which record it, have been written.
  if (!t || t->mode != 'w' || n < 0 || t->headers_written) return TNG_FAILURE;
  t->n_particles = n;
  return TNG_SUCCESS;
}

tng_function_status tng_distance_unit_exponential_set(tng_trajectory_t t, int64_t exp) {
  // Must come before the headers, since the exponent is stored in the general info.
  if (!t || t->headers_written) return TNG_FAILURE;
  t->distance_exponent = exp;
  t->have_exponent = true;
  return TNG_SUCCESS;
}

tng_function_status tng_compression_precision_set(tng_trajectory_t t, double precision) {
  // Written as a negated comparison so NaN is refused along with zero and negative values.
  if (!t || !(precision > 0.0)) return TNG_FAILURE;
  t->compression_precision = precision;
  return TNG_SUCCESS;
}

tng_function_status tng_num_frames_per_frame_set_set(tng_trajectory_t t, int64_t n) {
  // Fixed after the headers, since the general info records it.
  if (!t || n < 1 || t->headers_written) return TNG_FAILURE;
  t->frames_per_frame_set = n;
  return TNG_SUCCESS;
}

tng_function_status tng_time_per_frame_set(tng_trajectory_t t, double time) {
  // Negative values and NaN are refused; the value is read when each frame set is flushed.
  if (!t || !(time >= 0.0)) return TNG_FAILURE;
  t->time_per_frame = time;
  return TNG_SUCCESS;
}

tng_function_status tng_util_pos_write_interval_double_set(tng_trajectory_t t, int64_t i) {
  // Positions, velocities and forces are three values per particle; the box shape is nine values
  // for the whole system.
  return register_standard(t, i, TNG_TRAJ_POSITIONS, "POSITIONS", true, 3);
}
tng_function_status tng_util_vel_write_interval_double_set(tng_trajectory_t t, int64_t i) {
  return register_standard(t, i, TNG_TRAJ_VELOCITIES, "VELOCITIES", true, 3);
}
tng_function_status tng_util_force_write_interval_double_set(tng_trajectory_t t, int64_t i) {
  return register_standard(t, i, TNG_TRAJ_FORCES, "FORCES", true, 3);
}
tng_function_status tng_util_box_shape_write_interval_double_set(tng_trajectory_t t, int64_t i) {
  return register_standard(t, i, TNG_TRAJ_BOX_SHAPE, "BOX SHAPE", false, 9);
}

tng_function_status tng_util_generic_write_interval_double_set(tng_trajectory_t t, int64_t i,
                                                               int64_t n_values_per_frame, int64_t block_id,
                                                               const char* block_name, char particle_dependency,
                                                               char compression) {
  // Needs a data-range id and a name of at most 1024 characters, so a reader's Cursor::str can
  // parse it back.
  if (!t || t->mode != 'w' || i < 1 || n_values_per_frame < 1 || block_id < kFirstDataBlockId || !block_name ||
      std::strlen(block_name) > static_cast<size_t>(kMaxStringLength))
    return TNG_FAILURE;
  WriteSpec s;
  s.id = block_id;
  s.name = block_name;
  // Only TNG_PARTICLE_BLOCK_DATA makes the block per particle; any other value stores one row per
  // frame.
  s.particle = particle_dependency == TNG_PARTICLE_BLOCK_DATA;
  s.n_values = n_values_per_frame;
  s.codec = compression;
  set_spec(t, s);
  return TNG_SUCCESS;
}

tng_function_status tng_util_pos_with_time_double_write(tng_trajectory_t t, int64_t frame_nr, double time,
                                                        const double* positions) {
  if (!t) return TNG_FAILURE;
  return write_values(t, frame_nr, time, positions, standard_spec(t, TNG_TRAJ_POSITIONS, "POSITIONS", true, 3));
}
tng_function_status tng_util_vel_with_time_double_write(tng_trajectory_t t, int64_t frame_nr, double time,
                                                        const double* velocities) {
  if (!t) return TNG_FAILURE;
  return write_values(t, frame_nr, time, velocities, standard_spec(t, TNG_TRAJ_VELOCITIES, "VELOCITIES", true, 3));
}
tng_function_status tng_util_force_with_time_double_write(tng_trajectory_t t, int64_t frame_nr, double time,
                                                          const double* forces) {
  if (!t) return TNG_FAILURE;
  return write_values(t, frame_nr, time, forces, standard_spec(t, TNG_TRAJ_FORCES, "FORCES", true, 3));
}
tng_function_status tng_util_box_shape_with_time_double_write(tng_trajectory_t t, int64_t frame_nr, double time,
                                                              const double* box_shape) {
  if (!t) return TNG_FAILURE;
  return write_values(t, frame_nr, time, box_shape, standard_spec(t, TNG_TRAJ_BOX_SHAPE, "BOX SHAPE", false, 9));
}

tng_function_status tng_util_generic_with_time_double_write(tng_trajectory_t t, int64_t frame_nr, double time,
                                                            const double* values, int64_t n_values_per_frame,
                                                            int64_t block_id, const char* block_name,
                                                            char particle_dependency, char compression) {
  if (!t) return TNG_FAILURE;
  // The first write of an id registers its spec with interval 1; later calls reuse it and ignore a
  // different name, particle flag or codec.
  if (!find_spec(t, block_id)) {
    const tng_function_status st = tng_util_generic_write_interval_double_set(
        t, 1, n_values_per_frame, block_id, block_name, particle_dependency, compression);
    if (st != TNG_SUCCESS) return st;
  }
  const WriteSpec* s = find_spec(t, block_id);
  // s cannot be null here: the spec existed or was just registered.
  if (s->n_values != n_values_per_frame) return TNG_FAILURE;
  return write_values(t, frame_nr, time, values, *s);
}
