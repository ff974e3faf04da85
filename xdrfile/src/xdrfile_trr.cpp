/*
 * Reads and writes TRR trajectory frames on an XDRFILE handle. trr_header parses and checks one
 * frame header and works out the frame's precision (4 or 8 bytes per real) from the sizes of the
 * blocks it declares. read_trr_impl then reads or skips the box, virial, pressure, x, v and f
 * blocks in file order, converting between float and double when the caller's buffers differ from
 * the frame. write_trr_impl assembles a whole frame in the handle's reused byte buffer and writes
 * it in one call. read_trr_natoms and read_trr_nframes open the file by name themselves and walk
 * the headers, skipping each body by its declared size.
 */
#include "xdrfile/src/xdrfile_trr.hpp"

#include <climits>
#include <cstdint>
#include <cstring>

#include "xdrfile/src/xdrfile_internal.hpp"

using namespace xdrfile_detail;

namespace {

constexpr int32_t kTrrMagic = 1993;
// Stored as an XDR string: a length of 12, then the 12 characters, which fill three whole units
// and so need no padding. The count written before it is one more, 13.
constexpr char kVersion[] = "GMX_trn_file";
constexpr int32_t kVersionLen = 12;

// Block sizes are byte counts as stored in the file. dbl is not stored; trr_header derives it.
// body() is the number of bytes after t and lambda: for example, single precision with 10 atoms,
// box and x gives 36 + 120 = 156.
struct TrrHeader {
  bool dbl = false;
  int64_t box_size = 0, vir_size = 0, pres_size = 0, x_size = 0, v_size = 0, f_size = 0;
  int32_t natoms = 0, step = 0;
  double t = 0, lambda = 0;
  int64_t body() const { return box_size + vir_size + pres_size + x_size + v_size + f_size; }
};

// Reads and checks one frame header; the data blocks follow.
int trr_header(XDRFILE* xd, TrrHeader& h) {
  // Nothing at all left is a clean end of file. A file that ends partway through a header fails a
  // read below instead and returns exdrINT.
  if (remaining(xd, 1) == 0) return exdrENDOFFILE;
  int32_t magic, slen;
  if (!read_i32(xd, magic)) return exdrINT;
  if (magic != kTrrMagic) return exdrMAGIC;
  if (!read_i32(xd, slen)) return exdrINT;
  if (slen != kVersionLen + 1) return exdrSTRING;
  uint32_t len;
  char version[kVersionLen];
  // The string's own length must be exactly 12, matching the 13 read just before it.
  if (!read_u32(xd, len) || len != static_cast<uint32_t>(kVersionLen) || !read_bytes(xd, version, kVersionLen)) {
    return exdrSTRING;
  }
  // The thirteen size and count ints are read in one block and then decoded.
  unsigned char b[13 * 4];
  if (!read_bytes(xd, b, sizeof b)) return exdrINT;
  int32_t v[13];
  for (int i = 0; i < 13; ++i) v[i] = static_cast<int32_t>(load_be32(b + 4 * i));
  // ir, e, box, vir, pres, top, sym, x, v, f, natoms, step, nre; the ir, e,
  // top and sym blocks are never stored with a frame.
  h.box_size = v[2];
  h.vir_size = v[3];
  h.pres_size = v[4];
  h.x_size = v[7];
  h.v_size = v[8];
  h.f_size = v[9];
  h.natoms = v[10];
  h.step = v[11];
  // Negative sizes are refused here, so the sums in body() and the divisions below only ever see
  // non-negative values.
  if (h.natoms < 0 || h.box_size < 0 || h.vir_size < 0 || h.pres_size < 0 || h.x_size < 0 || h.v_size < 0 ||
      h.f_size < 0) {
    return exdrHEADER;
  }
  // Computed in 64 bits because natoms can be up to INT_MAX, and three times that does not fit in
  // an int32.
  const int64_t n3 = int64_t{h.natoms} * 3;
  int64_t real_size;
  // Whichever block is present first (box, then x, v, f) sets the width of a real: box_size 72 / 9
  // = 8 means double, x_size 120 with 10 atoms means 120 / 30 = 4, single. Virial or pressure
  // alone, or x/v/f with zero atoms, leave nothing to divide by and are refused.
  if (h.box_size != 0) {
    real_size = h.box_size / 9;
  } else if (h.x_size != 0 && n3 > 0) {
    real_size = h.x_size / n3;
  } else if (h.v_size != 0 && n3 > 0) {
    real_size = h.v_size / n3;
  } else if (h.f_size != 0 && n3 > 0) {
    real_size = h.f_size / n3;
  } else if (h.body() == 0) {
    real_size = 4;  // nothing stored: the precision does not matter for the data
  } else {
    return exdrHEADER;
  }
  // The division truncates, so a box_size of 40 still gives 4 here. The fits checks below catch
  // that case, because 40 is not 9 * 4.
  if (real_size != 4 && real_size != 8) return exdrHEADER;
  h.dbl = real_size == 8;
  // Every present block must be exactly its element count times the chosen width. This also keeps
  // body() equal to the bytes that read_trr_impl will consume.
  auto fits = [&](int64_t size, int64_t count) { return size == 0 || size == count * real_size; };
  if (!fits(h.box_size, 9) || !fits(h.vir_size, 9) || !fits(h.pres_size, 9) || !fits(h.x_size, n3) ||
      !fits(h.v_size, n3) || !fits(h.f_size, n3)) {
    return exdrHEADER;
  }
  // Time and lambda always follow the 13 ints and are stored at the frame's own precision.
  if (h.dbl) {
    if (!read_f64(xd, h.t) || !read_f64(xd, h.lambda)) return exdrDOUBLE;
  } else {
    float t, l;
    if (!read_f32(xd, t) || !read_f32(xd, l)) return exdrFLOAT;
    h.t = t;
    h.lambda = l;
  }
  return exdrOK;
}

// Reads `count` reals of the frame's precision into dst (converted to T), or
// skips them when dst is null.
template <class T>
bool read_reals(XDRFILE* xd, bool dbl, T* dst, int64_t count) {
  // count is at most 3 * INT_MAX, so the byte total is formed in 64 bits.
  const int64_t bytes = count * (dbl ? 8 : 4);
  if (dst == nullptr) return skip_bytes(xd, bytes);
  // Checked up front, so a frame that is cut short fails before any of its bytes are read into
  // dst.
  if (remaining(xd, bytes) < bytes) return false;
  // Same width on both sides: the block is read straight into dst and each element is byte-swapped
  // in place from its big-endian form.
  if (!dbl && sizeof(T) == 4) {
    if (!read_bytes(xd, dst, static_cast<size_t>(bytes))) return false;
    uint32_t* u = reinterpret_cast<uint32_t*>(static_cast<void*>(dst));
    for (int64_t i = 0; i < count; ++i) u[i] = __builtin_bswap32(u[i]);
    return true;
  }
  if (dbl && sizeof(T) == 8) {
    if (!read_bytes(xd, dst, static_cast<size_t>(bytes))) return false;
    uint64_t* u = reinterpret_cast<uint64_t*>(static_cast<void*>(dst));
    for (int64_t i = 0; i < count; ++i) u[i] = __builtin_bswap64(u[i]);
    return true;
  }
  // Mixed precision: convert through a bounded block.
  unsigned char block[4096];
  const int width = dbl ? 8 : 4;
  const int64_t per = static_cast<int64_t>(sizeof block) / width;
  for (int64_t done = 0; done < count;) {
    int64_t n = count - done < per ? count - done : per;
    if (!read_bytes(xd, block, static_cast<size_t>(n * width))) return false;
    for (int64_t i = 0; i < n; ++i) {
      dst[done + i] = dbl ? static_cast<T>(bits_to_double(load_be64(block + 8 * i)))
                          : static_cast<T>(bits_to_float(load_be32(block + 4 * i)));
    }
    done += n;
  }
  return true;
}

// The header's atom count must equal natoms. The whole body is checked against the bytes remaining
// before any block is read, so a truncated frame returns without touching the caller's buffers.
// Virial and pressure are always skipped. step, present, t and lambda are written only after every
// block has been read.
template <class T>
int read_trr_impl(XDRFILE* xd, int natoms, int* step, T* t, T* lambda, T* box, T* x, T* v, T* f,
                  int* present = nullptr) {
  if (xd == nullptr || xd->writing || natoms < 0) return exdrHEADER;
  TrrHeader h;
  int status = trr_header(xd, h);
  if (status != exdrOK) return status;
  if (h.natoms != natoms) return exdrHEADER;
  // The failure code follows the frame's stored precision, not the caller's type T.
  const int fail = h.dbl ? exdrDOUBLE : exdrFLOAT;
  const int64_t n3 = int64_t{natoms} * 3;
  if (remaining(xd, h.body()) < h.body()) return fail;
  if (h.box_size != 0 && !read_reals<T>(xd, h.dbl, box, 9)) return fail;
  if (h.vir_size != 0 && !read_reals<T>(xd, h.dbl, nullptr, 9)) return fail;
  if (h.pres_size != 0 && !read_reals<T>(xd, h.dbl, nullptr, 9)) return fail;
  if (h.x_size != 0 && !read_reals<T>(xd, h.dbl, x, n3)) return fail;
  if (h.v_size != 0 && !read_reals<T>(xd, h.dbl, v, n3)) return fail;
  if (h.f_size != 0 && !read_reals<T>(xd, h.dbl, f, n3)) return fail;
  if (step != nullptr) *step = h.step;
  if (present != nullptr)
    *present = (h.box_size != 0 ? kTrrHasBox : 0) | (h.x_size != 0 ? kTrrHasX : 0) |
               (h.v_size != 0 ? kTrrHasV : 0) | (h.f_size != 0 ? kTrrHasF : 0);
  if (t != nullptr) *t = static_cast<T>(h.t);
  if (lambda != nullptr) *lambda = static_cast<T>(h.lambda);
  return exdrOK;
}

// The width of T alone decides whether a real is written as 4 or 8 bytes, so the frame's precision
// is the caller's.
template <class T>
void put_real(std::vector<unsigned char>& out, T v) {
  if constexpr (sizeof(T) == 8) {
    put_f64(out, v);
  } else {
    put_f32(out, v);
  }
}

// block is the byte size of one x, v or f block. It is stored as an int32, so it must not exceed
// INT_MAX: with doubles, 89478485 atoms give 2147483640 bytes and are accepted, while 89478486
// atoms give 2147483664 and are refused.
template <class T>
int write_trr_impl(XDRFILE* xd, int natoms, int step, T t, T lambda, const T* box, const T* x, const T* v,
                   const T* f) {
  if (xd == nullptr || !xd->writing || natoms < 0) return exdrHEADER;
  const int64_t n3 = int64_t{natoms} * 3;
  const int64_t block = n3 * static_cast<int64_t>(sizeof(T));
  if (block > INT_MAX) return exdrHEADER;
  // With atoms present but no box, x, v or f, every size would be 0, and trr_header could not
  // derive the precision from the frame.
  if (natoms > 0 && x == nullptr && v == nullptr && f == nullptr && box == nullptr) {
    // a frame must store something from which its precision can be told
    return exdrHEADER;
  }
  // The frame is built entirely in the handle's reused buffer, so one write_bytes call either
  // stores the whole frame or reports failure.
  std::vector<unsigned char>& out = xd->bytes;
  out.clear();
  put_i32(out, kTrrMagic);
  put_i32(out, kVersionLen + 1);
  put_u32(out, kVersionLen);
  out.insert(out.end(), kVersion, kVersion + kVersionLen);
  const int32_t rs = static_cast<int32_t>(sizeof(T));
  // The 13 ints in the order trr_header reads them. The ir, e, vir, pres, top, sym and nre slots
  // are always 0, so virial and pressure are never written.
  const int32_t sizes[13] = {0,
                             0,
                             box != nullptr ? 9 * rs : 0,
                             0,
                             0,
                             0,
                             0,
                             x != nullptr ? static_cast<int32_t>(block) : 0,
                             v != nullptr ? static_cast<int32_t>(block) : 0,
                             f != nullptr ? static_cast<int32_t>(block) : 0,
                             natoms,
                             step,
                             0};
  for (int32_t s : sizes) put_i32(out, s);
  put_real(out, t);
  put_real(out, lambda);
  // An upper bound on the remaining bytes, reserved so the per-element appends below do not
  // reallocate.
  out.reserve(out.size() + static_cast<size_t>(9 * rs + 3 * block));
  if (box != nullptr) {
    for (int i = 0; i < 9; ++i) put_real(out, box[i]);
  }
  // Written in x, v, f order, the same order read_trr_impl reads them.
  for (const T* a : {x, v, f}) {
    if (a == nullptr) continue;
    for (int64_t i = 0; i < n3; ++i) put_real(out, a[i]);
  }
  if (!write_bytes(xd, out.data(), out.size())) return exdrINT;
  return exdrOK;
}

// Opens the file, reads only its first header and closes it again. pos plus the remaining bytes is
// the file's size: a header claiming, say, a billion atoms in a 100-byte file is reported as
// exdrHEADER.
int first_header(const char* fn, TrrHeader& h) {
  XDRFILE* xd = xdrfile_open(fn, "r");
  if (xd == nullptr) return exdrFILENOTFOUND;
  int status = trr_header(xd, h);
  // Callers size buffers by the atom count: one larger than the file cannot be real.
  if (status == exdrOK && int64_t{h.natoms} > remaining(xd, INT64_MAX) + xd->pos) status = exdrHEADER;
  xdrfile_close(xd);
  return status;
}

}  // namespace

int read_trr_natoms(const char* fn, int* natoms) {
  if (natoms == nullptr) return exdrHEADER;
  TrrHeader h;
  int status = first_header(fn, h);
  if (status == exdrOK) *natoms = h.natoms;
  return status;
}

int read_trr_nframes(const char* fn, unsigned long* nframes) {
  if (nframes == nullptr) return exdrHEADER;
  XDRFILE* xd = xdrfile_open(fn, "r");
  if (xd == nullptr) return exdrFILENOTFOUND;
  unsigned long count = 0;
  int status = exdrOK;
  for (;;) {
    // The position is remembered so a failed header can be told apart from one that consumed
    // nothing.
    const int64_t start = xd->pos;
    TrrHeader h;
    int s = trr_header(xd, h);
    if (s == exdrENDOFFILE) break;
    // A failure with bytes still left, or one that read nothing, is a real error. A failure that
    // used up the rest of the file is a truncated last header and ends the count quietly with
    // exdrOK.
    if (s != exdrOK) {
      // A header cut short by the end of the file ends the count quietly;
      // anything else is a malformed file.
      if (remaining(xd, 1) > 0 || xd->pos == start) status = s;
      break;
    }
    // A body cut short by the end of the file stops the loop without counting that frame, and the
    // status stays exdrOK.
    if (!skip_bytes(xd, h.body())) break;
    ++count;
  }
  xdrfile_close(xd);
  *nframes = count;
  return status;
}

// The wrappers pass each array as a pointer to its first real. A null array stays null, so that
// block is skipped on reading or left out on writing.
int read_trr(XDRFILE* xd, int natoms, int* step, float* t, float* lambda, xdr_matrix box, xdr_rvec* x, xdr_rvec* v,
             xdr_rvec* f) {
  return read_trr_impl<float>(xd, natoms, step, t, lambda, box != nullptr ? &box[0][0] : nullptr,
                              x != nullptr ? &x[0][0] : nullptr, v != nullptr ? &v[0][0] : nullptr,
                              f != nullptr ? &f[0][0] : nullptr);
}

// The same as read_trr, except that present receives the bit mask of the blocks the frame holds.
int read_trr_blocks(XDRFILE* xd, int natoms, int* step, float* t, float* lambda, xdr_matrix box, xdr_rvec* x,
                    xdr_rvec* v, xdr_rvec* f, int* present) {
  return read_trr_impl<float>(xd, natoms, step, t, lambda, box != nullptr ? &box[0][0] : nullptr,
                              x != nullptr ? &x[0][0] : nullptr, v != nullptr ? &v[0][0] : nullptr,
                              f != nullptr ? &f[0][0] : nullptr, present);
}

int read_trr_double(XDRFILE* xd, int natoms, int* step, double* t, double* lambda, xdr_dmatrix box, xdr_drvec* x,
                    xdr_drvec* v, xdr_drvec* f) {
  return read_trr_impl<double>(xd, natoms, step, t, lambda, box != nullptr ? &box[0][0] : nullptr,
                               x != nullptr ? &x[0][0] : nullptr, v != nullptr ? &v[0][0] : nullptr,
                               f != nullptr ? &f[0][0] : nullptr);
}

// The float instantiation writes a single-precision frame; write_trr_double writes doubles.
int write_trr(XDRFILE* xd, int natoms, int step, float t, float lambda, const xdr_matrix box, const xdr_rvec* x,
              const xdr_rvec* v, const xdr_rvec* f) {
  return write_trr_impl<float>(xd, natoms, step, t, lambda, box != nullptr ? &box[0][0] : nullptr,
                               x != nullptr ? &x[0][0] : nullptr, v != nullptr ? &v[0][0] : nullptr,
                               f != nullptr ? &f[0][0] : nullptr);
}

int write_trr_double(XDRFILE* xd, int natoms, int step, double t, double lambda, const xdr_dmatrix box,
                     const xdr_drvec* x, const xdr_drvec* v, const xdr_drvec* f) {
  return write_trr_impl<double>(xd, natoms, step, t, lambda, box != nullptr ? &box[0][0] : nullptr,
                                x != nullptr ? &x[0][0] : nullptr, v != nullptr ? &v[0][0] : nullptr,
                                f != nullptr ? &f[0][0] : nullptr);
}
