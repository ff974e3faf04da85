/*
 * Implements the XDR calls over a stdio stream wrapped in an XDRFILE that also tracks the byte
 * position, the last known file size, the read or write mode and a write-failure flag. Element
 * reads and writes go through read_units and write_units, which move up to 64 four-byte big-endian
 * units at a time through a stack block. Strings, opaque data and doubles use the same byte
 * helpers directly. remaining and skip_bytes check requests against the cached size and refresh it
 * from fstat when it falls short. The failure flag set by write_bytes or a failed flush is
 * reported later by xdr_flush or xdrfile_close.
 */
#include "xdrfile/src/xdrfile.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "xdrfile/src/xdrfile_internal.hpp"

namespace {

constexpr size_t kStdioBuffer = 1 << 16;

// Indexed by status code, so the order must match the enum from exdrOK through exdrNR.
const char* const kStatusNames[] = {"ExdrOk",    "ExdrHeader",    "ExdrString",       "ExdrDouble", "ExdrInt",
                                    "ExdrFloat", "ExdrUint",      "Exdr3dx",          "ExdrClose",  "ExdrMagic",
                                    "ExdrNoMem", "ExdrEndOfFile", "ExdrFileNotFound", "ExdrNr"};

int64_t file_size(std::FILE* fp) {
  struct stat st;
  if (fstat(fileno(fp), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Element transfer through a fixed stack block, so no call allocates.
template <class T, class Decode>
int read_units(XDRFILE* x, T* ptr, int ndata, Decode decode) {
  // Rejects a null handle, a handle opened for writing, a negative count or a missing buffer by
  // returning 0.
  if (x == nullptr || x->writing || ndata < 0 || (ndata > 0 && ptr == nullptr)) return 0;
  // 256 bytes hold 64 units of 4 bytes; for example, ndata 150 runs as blocks of 64, 64 and 22.
  unsigned char block[256];
  int done = 0;
  while (done < ndata) {
    int n = ndata - done;
    if (n > 64) n = 64;
    // On a short read, the count stored so far is returned and the elements of the failing block
    // are not stored.
    if (!xdrfile_detail::read_bytes(x, block, static_cast<size_t>(n) * 4)) return done;
    for (int i = 0; i < n; ++i) ptr[done + i] = decode(xdrfile_detail::load_be32(block + 4 * i));
    done += n;
  }
  return done;
}

template <class T, class Encode>
int write_units(XDRFILE* x, const T* ptr, int ndata, Encode encode) {
  if (x == nullptr || !x->writing || ndata < 0 || (ndata > 0 && ptr == nullptr)) return 0;
  unsigned char block[256];
  int done = 0;
  while (done < ndata) {
    int n = ndata - done;
    if (n > 64) n = 64;
    for (int i = 0; i < n; ++i) xdrfile_detail::store_be32(block + 4 * i, encode(ptr[done + i]));
    if (!xdrfile_detail::write_bytes(x, block, static_cast<size_t>(n) * 4)) return done;
    done += n;
  }
  return done;
}

}  // namespace

namespace xdrfile_detail {

// Returns the bytes between pos and the cached size, never negative. When fewer than wanted
// remain, the size is first re-read with fstat, so data added to the file since the last check is
// counted.
int64_t remaining(XDRFILE* x, int64_t wanted) {
  int64_t left = x->size - x->pos;
  if (left < wanted) {
    int64_t s = file_size(x->fp);
    if (s >= 0) x->size = s;
    left = x->size - x->pos;
  }
  return left < 0 ? 0 : left;
}

// pos advances by whatever fread delivered, even on a short read, so xdr_tell stays in step with
// the stream.
bool read_bytes(XDRFILE* x, void* dst, size_t n) {
  if (n == 0) return true;
  size_t got = std::fread(dst, 1, n, x->fp);
  x->pos += static_cast<int64_t>(got);
  return got == n;
}

bool skip_bytes(XDRFILE* x, int64_t n) {
  // A negative skip fails, and a zero skip succeeds without touching the stream.
  if (n <= 0) return n == 0;
  // fseeko accepts a target past the end, so the request is checked against the file size first.
  if (remaining(x, n) < n) return false;
  if (fseeko(x->fp, static_cast<off_t>(n), SEEK_CUR) != 0) return false;
  x->pos += n;
  return true;
}

// A short write sets the failed flag, which xdr_flush and xdrfile_close report later.
bool write_bytes(XDRFILE* x, const void* src, size_t n) {
  if (n == 0) return true;
  size_t put = std::fwrite(src, 1, n, x->fp);
  x->pos += static_cast<int64_t>(put);
  if (put != n) {
    x->failed = true;
    return false;
  }
  return true;
}

}  // namespace xdrfile_detail

using namespace xdrfile_detail;

const char* xdrfile_status_name(int status) {
  if (status < 0 || status > exdrNR) return nullptr;
  return kStatusNames[status];
}

XDRFILE* xdrfile_open(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  const char* fmode = nullptr;
  bool writing = false;
  // Only the first character of mode is examined; for example, "rb" and "read" both open for
  // reading.
  switch (mode[0]) {
    case 'r':
    case 'R':
      fmode = "rb";
      break;
    case 'w':
    case 'W':
      fmode = "wb";
      writing = true;
      break;
    case 'a':
    case 'A':
      fmode = "ab";
      writing = true;
      break;
    default:
      return nullptr;
  }
  XDRFILE* x = new (std::nothrow) XDRFILE();
  if (x == nullptr) return nullptr;
  x->fp = std::fopen(path, fmode);
  if (x->fp == nullptr) {
    delete x;
    return nullptr;
  }
  // setvbuf must run before any other operation on the stream, so it comes right after fopen.
  std::setvbuf(x->fp, nullptr, _IOFBF, kStdioBuffer);
  x->writing = writing;
  int64_t size = file_size(x->fp);
  if (size < 0) {
    std::fclose(x->fp);
    delete x;
    return nullptr;
  }
  // A directory opens with fopen on Linux but reads fail; refuse it here.
  struct stat st;
  if (fstat(fileno(x->fp), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(x->fp);
    delete x;
    return nullptr;
  }
  x->size = size;
  // In append mode writes land at the end, so the tracked position starts at the current size.
  x->pos = (mode[0] == 'a' || mode[0] == 'A') ? size : 0;
  return x;
}

int xdrfile_close(XDRFILE* xfp) {
  if (xfp == nullptr) return exdrCLOSE;
  // A write failure recorded earlier makes close return exdrCLOSE even when fclose succeeds; a
  // failing fclose is reported the same way.
  bool ok = !xfp->failed;
  if (xfp->fp != nullptr && std::fclose(xfp->fp) != 0) ok = false;
  delete xfp;
  return ok ? exdrOK : exdrCLOSE;
}

int xdrfile_read_int(int* ptr, int ndata, XDRFILE* xfp) {
  return read_units(xfp, ptr, ndata, [](uint32_t u) { return static_cast<int>(u); });
}
int xdrfile_write_int(const int* ptr, int ndata, XDRFILE* xfp) {
  return write_units(xfp, ptr, ndata, [](int v) { return static_cast<uint32_t>(v); });
}
int xdrfile_read_uint(unsigned int* ptr, int ndata, XDRFILE* xfp) {
  return read_units(xfp, ptr, ndata, [](uint32_t u) { return u; });
}
int xdrfile_write_uint(const unsigned int* ptr, int ndata, XDRFILE* xfp) {
  return write_units(xfp, ptr, ndata, [](unsigned int v) { return static_cast<uint32_t>(v); });
}
int xdrfile_read_char(char* ptr, int ndata, XDRFILE* xfp) {
  return read_units(xfp, ptr, ndata, [](uint32_t u) { return static_cast<char>(u & 0xffu); });
}
int xdrfile_write_char(const char* ptr, int ndata, XDRFILE* xfp) {
  return write_units(xfp, ptr, ndata,
                     [](char c) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c))); });
}
int xdrfile_read_uchar(unsigned char* ptr, int ndata, XDRFILE* xfp) {
  return read_units(xfp, ptr, ndata, [](uint32_t u) { return static_cast<unsigned char>(u & 0xffu); });
}
int xdrfile_write_uchar(const unsigned char* ptr, int ndata, XDRFILE* xfp) {
  return write_units(xfp, ptr, ndata, [](unsigned char c) { return static_cast<uint32_t>(c); });
}
int xdrfile_read_short(short* ptr, int ndata, XDRFILE* xfp) {
  // Reads the unit as a signed 32-bit value and narrows it; for example, 0xFFFFFFFE reads as -2.
  return read_units(xfp, ptr, ndata, [](uint32_t u) { return static_cast<short>(static_cast<int32_t>(u)); });
}
int xdrfile_write_short(const short* ptr, int ndata, XDRFILE* xfp) {
  return write_units(xfp, ptr, ndata, [](short v) { return static_cast<uint32_t>(static_cast<int32_t>(v)); });
}
int xdrfile_read_ushort(unsigned short* ptr, int ndata, XDRFILE* xfp) {
  return read_units(xfp, ptr, ndata, [](uint32_t u) { return static_cast<unsigned short>(u & 0xffffu); });
}
int xdrfile_write_ushort(const unsigned short* ptr, int ndata, XDRFILE* xfp) {
  return write_units(xfp, ptr, ndata, [](unsigned short v) { return static_cast<uint32_t>(v); });
}
int xdrfile_read_float(float* ptr, int ndata, XDRFILE* xfp) {
  return read_units(xfp, ptr, ndata, [](uint32_t u) { return bits_to_float(u); });
}
int xdrfile_write_float(const float* ptr, int ndata, XDRFILE* xfp) {
  return write_units(xfp, ptr, ndata, [](float v) { return float_to_bits(v); });
}

// Doubles take 8 bytes each and are read one at a time through read_f64; the return value counts
// those read in full.
int xdrfile_read_double(double* ptr, int ndata, XDRFILE* xfp) {
  if (xfp == nullptr || xfp->writing || ndata < 0 || (ndata > 0 && ptr == nullptr)) return 0;
  for (int i = 0; i < ndata; ++i) {
    if (!read_f64(xfp, ptr[i])) return i;
  }
  return ndata;
}

int xdrfile_write_double(const double* ptr, int ndata, XDRFILE* xfp) {
  if (xfp == nullptr || !xfp->writing || ndata < 0 || (ndata > 0 && ptr == nullptr)) return 0;
  for (int i = 0; i < ndata; ++i) {
    unsigned char b[8];
    store_be64(b, double_to_bits(ptr[i]));
    if (!write_bytes(xfp, b, 8)) return i;
  }
  return ndata;
}

int xdrfile_read_string(char* ptr, int maxlen, XDRFILE* xfp) {
  if (xfp == nullptr || xfp->writing || ptr == nullptr || maxlen <= 0) return 0;
  uint32_t len;
  if (!read_u32(xfp, len)) return 0;
  // The stored length is checked against the buffer before any bytes are read into it.
  if (len > static_cast<uint32_t>(maxlen)) return 0;
  if (!read_bytes(xfp, ptr, len)) return 0;
  unsigned char pad[4];
  // Pads the total to a multiple of 4: a length of 5 needs 3 pad bytes, and a length of 8 needs
  // none.
  uint32_t npad = (4 - (len & 3u)) & 3u;
  if (!read_bytes(xfp, pad, npad)) return 0;
  // When len equals maxlen there is no room for a terminator, and the scan below returns maxlen
  // unless the data itself holds a NUL.
  if (len < static_cast<uint32_t>(maxlen)) ptr[len] = '\0';
  for (int i = 0; i < maxlen; ++i) {
    if (ptr[i] == '\0') return i + 1;
  }
  return maxlen;
}

int xdrfile_write_string(const char* ptr, XDRFILE* xfp) {
  if (xfp == nullptr || !xfp->writing || ptr == nullptr) return 0;
  size_t len = std::strlen(ptr);
  // Lengths of INT_MAX or more are refused, because the return value len + 1 must fit in an int.
  if (len >= static_cast<size_t>(INT_MAX)) return 0;
  if (!write_units(xfp, &len, 1, [](size_t v) { return static_cast<uint32_t>(v); })) return 0;
  if (!write_bytes(xfp, ptr, len)) return 0;
  static const unsigned char zeros[4] = {0, 0, 0, 0};
  if (!write_bytes(xfp, zeros, (4 - (len & 3u)) & 3u)) return 0;
  return static_cast<int>(len) + 1;
}

int xdrfile_read_opaque(char* ptr, int cnt, XDRFILE* xfp) {
  if (xfp == nullptr || xfp->writing || cnt < 0 || (cnt > 0 && ptr == nullptr)) return 0;
  if (!read_bytes(xfp, ptr, static_cast<size_t>(cnt))) return 0;
  unsigned char pad[4];
  if (!read_bytes(xfp, pad, (4 - (static_cast<unsigned>(cnt) & 3u)) & 3u)) return 0;
  return cnt;
}

int xdrfile_write_opaque(const char* ptr, int cnt, XDRFILE* xfp) {
  if (xfp == nullptr || !xfp->writing || cnt < 0 || (cnt > 0 && ptr == nullptr)) return 0;
  if (!write_bytes(xfp, ptr, static_cast<size_t>(cnt))) return 0;
  static const unsigned char zeros[4] = {0, 0, 0, 0};
  if (!write_bytes(xfp, zeros, (4 - (static_cast<unsigned>(cnt) & 3u)) & 3u)) return 0;
  return cnt;
}

int xdrfile_compress_coord_float(const float* ptr, int ncoord, float precision, XDRFILE* xfp) {
  if (xfp == nullptr || !xfp->writing || ncoord < 0 || (ncoord > 0 && ptr == nullptr)) return -1;
  // The whole coordinate block is built in xfp->bytes and written in one call, so a failed
  // compression writes nothing.
  xfp->bytes.clear();
  if (!compress_coords(ptr, ncoord, precision, xfp->bytes, xfp->ints)) return -1;
  if (!write_bytes(xfp, xfp->bytes.data(), xfp->bytes.size())) return -1;
  return ncoord;
}

int xdrfile_decompress_coord_float(float* ptr, int* ncoord, float* precision, XDRFILE* xfp) {
  if (xfp == nullptr || xfp->writing || ncoord == nullptr || *ncoord < 0 || precision == nullptr) return -1;
  if (*ncoord > 0 && ptr == nullptr) return -1;
  // *ncoord comes in as the capacity in atoms and goes out as the decoded count; on failure it is
  // left unchanged.
  int n = decompress_coords(xfp, ptr, *ncoord, precision);
  if (n < 0) return -1;
  *ncoord = n;
  return n;
}

int64_t xdr_tell(XDRFILE* xfp) {
  if (xfp == nullptr) return -1;
  return xfp->pos;
}

int xdr_seek(XDRFILE* xfp, int64_t pos, int whence) {
  if (xfp == nullptr) return exdrNR;
  // Pending output is flushed before the move; a flush failure is recorded in failed instead of
  // stopping the seek.
  if (xfp->writing && std::fflush(xfp->fp) != 0) xfp->failed = true;
  if (fseeko(xfp->fp, static_cast<off_t>(pos), whence) != 0) return exdrNR;
  off_t now = ftello(xfp->fp);
  if (now < 0) return exdrNR;
  // pos is taken from ftello after the seek, because SEEK_CUR and SEEK_END targets are relative.
  xfp->pos = static_cast<int64_t>(now);
  if (!xfp->writing) {
    int64_t s = file_size(xfp->fp);
    if (s >= 0) xfp->size = s;
  }
  return exdrOK;
}

int xdr_flush(XDRFILE* xfp) {
  if (xfp == nullptr) return exdrNR;
  // Reports a failed flush or any earlier write failure, then clears the flag, so a later
  // xdrfile_close returns exdrOK unless another write fails.
  if (std::fflush(xfp->fp) != 0 || xfp->failed) {
    xfp->failed = false;
    return exdrNR;
  }
  return exdrOK;
}
