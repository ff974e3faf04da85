#pragma once
// XTC frames: magic 1995, atom count, step, time, a 3x3 box (nm) and the
// coordinates in the GROMACS compressed form (nm, lossy to 1/precision).
#include "xdrfile/src/xdrfile.hpp"

// Atom count of the first frame of the file at `fn`. exdrOK, exdrFILENOTFOUND
// when it cannot be opened, exdrENDOFFILE when it is empty, exdrMAGIC/exdrINT
// for a bad or short header.
int read_xtc_natoms(const char* fn, int* natoms);

// Reads the next frame into x (natoms triples). exdrOK; exdrENDOFFILE when no
// further frame begins (the file ends exactly at the position); exdrMAGIC for
// a wrong magic number; exdrHEADER when the frame's atom count is not natoms;
// exdrINT/exdrFLOAT for a short header or box; exdr3DX for malformed or
// truncated coordinates. *prec is the frame's precision, -1 when the frame
// stores its (at most 9) atoms uncompressed.
int read_xtc(XDRFILE* xd, int natoms, int* step, float* time, xdr_matrix box, xdr_rvec* x, float* prec);

// Appends one frame. exdr3DX when a coordinate is not finite, or (more than
// 9 atoms) when a coordinate scaled by prec does not fit a 32-bit integer or
// prec is not a positive finite value; nothing is written then. exdrINT when
// the file cannot be written. Frames of at most 9 atoms are stored
// uncompressed, as GROMACS does.
int write_xtc(XDRFILE* xd, int natoms, int step, float time, const xdr_matrix box, const xdr_rvec* x, float prec);

// Counts the frames of the file at `fn` by walking the frame headers (no
// decompression). Only complete frames count. exdrOK, or the status of the
// first malformed header.
int read_xtc_nframes(const char* fn, unsigned long* nframes);
