#pragma once
// XDR file access: big-endian External Data Representation units (RFC 4506)
// over a buffered file, with the C-style call names of the classic xdrfile
// library. XTC and TRR frames are in xdrfile_xtc.hpp and xdrfile_trr.hpp.
//
// Every call is safe on malformed input: reads past the end of the file fail
// with a status (or a short count), and no buffer is sized by a value read
// from the file before that value has been checked against the file size.
#include <cstdint>

// Status codes returned by the frame calls.
enum {
  exdrOK = 0,
  exdrHEADER = 1,
  exdrSTRING = 2,
  exdrDOUBLE = 3,
  exdrINT = 4,
  exdrFLOAT = 5,
  exdrUINT = 6,
  exdr3DX = 7,
  exdrCLOSE = 8,
  exdrMAGIC = 9,
  exdrNOMEM = 10,
  exdrENDOFFILE = 11,
  exdrFILENOTFOUND = 12,
  exdrNR = 13
};

// "ExdrOk", "ExdrHeader", ... "ExdrNr" for 0..13; nullptr for any other value.
const char* xdrfile_status_name(int status);

typedef float xdr_rvec[3];
typedef float xdr_matrix[3][3];
typedef double xdr_drvec[3];
typedef double xdr_dmatrix[3][3];

struct XDRFILE;

// Opens `path` with mode "r" (read), "w" (create or truncate, write) or "a"
// (append, write). Null when the mode is unknown or the file cannot be opened.
XDRFILE* xdrfile_open(const char* path, const char* mode);
// Writes out buffered output and closes; exdrOK, or exdrCLOSE when the file
// could not be written or closed. Null is accepted (exdrCLOSE).
int xdrfile_close(XDRFILE* xfp);

// Element reads and writes. Each returns the number of elements transferred;
// fewer than ndata means the end of the file or a failure. char, uchar, short
// and ushort take one 4-byte XDR unit each, as XDR prescribes.
int xdrfile_read_int(int* ptr, int ndata, XDRFILE* xfp);
int xdrfile_write_int(const int* ptr, int ndata, XDRFILE* xfp);
int xdrfile_read_uint(unsigned int* ptr, int ndata, XDRFILE* xfp);
int xdrfile_write_uint(const unsigned int* ptr, int ndata, XDRFILE* xfp);
int xdrfile_read_char(char* ptr, int ndata, XDRFILE* xfp);
int xdrfile_write_char(const char* ptr, int ndata, XDRFILE* xfp);
int xdrfile_read_uchar(unsigned char* ptr, int ndata, XDRFILE* xfp);
int xdrfile_write_uchar(const unsigned char* ptr, int ndata, XDRFILE* xfp);
int xdrfile_read_short(short* ptr, int ndata, XDRFILE* xfp);
int xdrfile_write_short(const short* ptr, int ndata, XDRFILE* xfp);
int xdrfile_read_ushort(unsigned short* ptr, int ndata, XDRFILE* xfp);
int xdrfile_write_ushort(const unsigned short* ptr, int ndata, XDRFILE* xfp);
int xdrfile_read_float(float* ptr, int ndata, XDRFILE* xfp);
int xdrfile_write_float(const float* ptr, int ndata, XDRFILE* xfp);
int xdrfile_read_double(double* ptr, int ndata, XDRFILE* xfp);
int xdrfile_write_double(const double* ptr, int ndata, XDRFILE* xfp);

// XDR string: a 4-byte length, the bytes, zero padding to 4. Reads into a
// buffer of `maxlen` bytes: a stored length above maxlen fails (0) and
// touches nothing past the buffer; a shorter text is NUL-terminated, one of
// exactly maxlen bytes fills the buffer without a terminator. Returns the
// position of the first NUL + 1, or maxlen when the buffer holds none.
int xdrfile_read_string(char* ptr, int maxlen, XDRFILE* xfp);
// Writes the NUL-terminated text; returns its length + 1, 0 on failure.
int xdrfile_write_string(const char* ptr, XDRFILE* xfp);

// Fixed-length opaque data: cnt bytes, zero padding to 4. Returns cnt, or 0.
int xdrfile_read_opaque(char* ptr, int cnt, XDRFILE* xfp);
int xdrfile_write_opaque(const char* ptr, int cnt, XDRFILE* xfp);

// GROMACS compressed coordinates (the body of an XTC frame, from the atom
// count on). `ptr` holds 3 * natoms floats. Compress returns natoms on
// success, -1 when a scaled coordinate is not finite or does not fit a
// 32-bit integer (nothing is written then), or on a write failure.
// Decompress takes the capacity in atoms in *ncoord, sets it to the atom
// count stored, and returns that count, or -1 on malformed or truncated data.
int xdrfile_compress_coord_float(const float* ptr, int ncoord, float precision, XDRFILE* xfp);
int xdrfile_decompress_coord_float(float* ptr, int* ncoord, float* precision, XDRFILE* xfp);

// Byte position, seek (whence: SEEK_SET, SEEK_CUR or SEEK_END) and flush.
int64_t xdr_tell(XDRFILE* xfp);
int xdr_seek(XDRFILE* xfp, int64_t pos, int whence);  // exdrOK or exdrNR
int xdr_flush(XDRFILE* xfp);                           // exdrOK or exdrNR
