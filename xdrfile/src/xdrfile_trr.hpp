#pragma once
// TRR frames: magic 1993, the version string "GMX_trn_file", the sizes of
// the blocks present, atom count, step, time and lambda, then box, virial,
// pressure, coordinates, velocities and forces as stored (single or double
// precision, decided per frame from the block sizes).
#include "xdrfile/src/xdrfile.hpp"

// Atom count of the first frame. exdrOK, exdrFILENOTFOUND, exdrENDOFFILE for
// an empty file, or the status of a bad first header.
int read_trr_natoms(const char* fn, int* natoms);

// Number of complete frames (a frame cut short by the end of the file is not
// counted). exdrOK, exdrFILENOTFOUND, or the status of the first malformed header.
int read_trr_nframes(const char* fn, unsigned long* nframes);

// Reads the next frame. Blocks the frame does not store leave the matching
// buffer untouched; a null buffer skips its block. Double-precision frames
// are converted to single precision. exdrOK; exdrENDOFFILE when no further
// frame begins; exdrMAGIC, exdrSTRING, exdrINT or exdrHEADER for a bad header
// (exdrHEADER also when the frame's atom count is not natoms); exdrFLOAT or
// exdrDOUBLE when the frame's data is cut short.
int read_trr(XDRFILE* xd, int natoms, int* step, float* t, float* lambda, xdr_matrix box, xdr_rvec* x, xdr_rvec* v,
             xdr_rvec* f);
// read_trr that also reports which blocks the frame stores: the bits of
// kTrrHasBox, kTrrHasX, kTrrHasV and kTrrHasF in *present (may be null).
enum : int { kTrrHasBox = 1, kTrrHasX = 2, kTrrHasV = 4, kTrrHasF = 8 };
int read_trr_blocks(XDRFILE* xd, int natoms, int* step, float* t, float* lambda, xdr_matrix box, xdr_rvec* x,
                    xdr_rvec* v, xdr_rvec* f, int* present);
// The same into double-precision buffers (single-precision frames are widened).
int read_trr_double(XDRFILE* xd, int natoms, int* step, double* t, double* lambda, xdr_dmatrix box, xdr_drvec* x,
                    xdr_drvec* v, xdr_drvec* f);

// Appends one single-precision (write_trr) or double-precision
// (write_trr_double) frame; null box, x, v or f leave that block out.
// exdrOK; exdrHEADER for arguments the format cannot hold; exdrINT when the
// file cannot be written.
int write_trr(XDRFILE* xd, int natoms, int step, float t, float lambda, const xdr_matrix box, const xdr_rvec* x,
              const xdr_rvec* v, const xdr_rvec* f);
int write_trr_double(XDRFILE* xd, int natoms, int step, double t, double lambda, const xdr_dmatrix box,
                     const xdr_drvec* x, const xdr_drvec* v, const xdr_drvec* f);
