
/* ---- solvation grid: direct energies and histograms ---- */

/* Exceptions are sorted by (lesser atom, greater atom), each pair stored
   in that order: a binary search finds a pair's record. */
__device__ __forceinline__ int gist_find_exception(unsigned int atom_i, unsigned int atom_j,
                                                   const unsigned int* ex_i, const unsigned int* ex_j, int n_ex) {
    unsigned int lo = atom_i < atom_j ? atom_i : atom_j;
    unsigned int hi = atom_i < atom_j ? atom_j : atom_i;
    int first = 0;
    int last = n_ex;
    while (first < last) {
        int mid = first + (last - first) / 2;
        unsigned int a = ex_i[mid];
        unsigned int b = ex_j[mid];
        if (a < lo || (a == lo && b < hi)) { first = mid + 1; } else { last = mid; }
    }
    if (first < n_ex && ex_i[first] == lo && ex_j[first] == hi) { return first; }
    return -1;
}

__device__ __forceinline__ float gist_pair_energy(const Float4* coords, int frame_base, unsigned int atom_i,
                                                  unsigned int atom_j, const float* charges, const float* sigmas,
                                                  const float* epsilons, const unsigned int* ex_i,
                                                  const unsigned int* ex_j, const float* ex_qprod,
                                                  const float* ex_sigma, const float* ex_epsilon, int n_ex,
                                                  int pbc_mode, float lx, float ly, float lz,
                                                  Float4 c0, Float4 c1, Float4 c2, Float4 r0, Float4 r1, Float4 r2,
                                                  const Float4* reach, float cutoff, float length_scale) {
    if (atom_i == atom_j) { return 0.0f; }
    Float4 pi = coords[frame_base + (int)atom_i];
    Float4 pj = coords[frame_base + (int)atom_j];
    float dx = (pi.x - pj.x) * length_scale;
    float dy = (pi.y - pj.y) * length_scale;
    float dz = (pi.z - pj.z) * length_scale;
    if (pbc_mode == 1) {
        dx = wrap_pbc(dx, lx); dy = wrap_pbc(dy, ly); dz = wrap_pbc(dz, lz);
    } else if (pbc_mode == 2) {
        nearest_image_triclinic(&dx, &dy, &dz, c0, c1, c2, r0, r1, r2, reach, cutoff * cutoff);
    }
    float r2s = dx * dx + dy * dy + dz * dz;
    /* An atom that is not finite is in no pair: a not-a-number fails. */
    if (!(r2s > 0.0f)) { return 0.0f; }
    float r = sqrtf(r2s);
    if (r > cutoff) { return 0.0f; }
    float qprod; float sigma; float eps;
    int k = gist_find_exception(atom_i, atom_j, ex_i, ex_j, n_ex);
    if (k >= 0) {
        qprod = ex_qprod[k]; sigma = ex_sigma[k]; eps = ex_epsilon[k];
    } else {
        qprod = charges[atom_i] * charges[atom_j];
        sigma = 0.5f * (sigmas[atom_i] + sigmas[atom_j]);
        eps = sqrtf(epsilons[atom_i] * epsilons[atom_j]);
    }
    float e = 0.0f;
    if (eps != 0.0f && sigma != 0.0f) {
        float sr = sigma / r;
        float sr2 = sr * sr;
        float sr6 = sr2 * sr2 * sr2;
        e += 4.0f * eps * (sr6 * sr6 - sr6);
    }
    if (qprod != 0.0f) { e += 138.935456f * qprod / r; }
    return e;
}

/* One thread per listed water: thread t computes water waters[t] (t below
   n_listed). The water atoms and the solute atoms of the frame are filed
   (host side) by cells at least the cutoff wide, periodic in an imaged
   cell (along the fractional axes of a triclinic one): entry s of cell c
   (runs from cell_start) is atom f_atom[s] of water f_owner[s], or of the
   solute when f_owner[s] is 0xFFFFFFFF; w_cell holds the cell of each
   water atom entry. reach: the reach rows of the cell (read in a triclinic
   one). A thread visits the 27 cells about each of its atoms
   (fewer on an axis of one or two cells). */
__global__ void gist_direct_energy(const Float4* coords, int n_atoms, int frame, const unsigned int* water_offsets,
                                   const unsigned int* water_atoms, const unsigned int* waters, int n_listed,
                                   const float* charges,
                                   const float* sigmas, const float* epsilons, const unsigned int* ex_i,
                                   const unsigned int* ex_j, const float* ex_qprod, const float* ex_sigma,
                                   const float* ex_epsilon, int n_ex, int pbc_mode, float lx, float ly, float lz,
                                   float c00, float c01, float c02, float c10, float c11, float c12,
                                   float c20, float c21, float c22,
                                   float r00, float r01, float r02, float r10, float r11, float r12,
                                   float r20, float r21, float r22, const Float4* reach,
                                   float cutoff, float length_scale, const unsigned int* f_atom,
                                   const unsigned int* f_owner, const unsigned int* cell_start,
                                   const unsigned int* w_cell, int nx, int ny, int nz, float* out_sw,
                                   float* out_ww) {
    int t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= n_listed) { return; }
    int wi = (int)waters[t];
    Float4 c0; Float4 c1; Float4 c2; Float4 r0; Float4 r1; Float4 r2;
    c0.x = c00; c0.y = c01; c0.z = c02; c0.w = 0.0f;
    c1.x = c10; c1.y = c11; c1.z = c12; c1.w = 0.0f;
    c2.x = c20; c2.y = c21; c2.z = c22; c2.w = 0.0f;
    r0.x = r00; r0.y = r01; r0.z = r02; r0.w = 0.0f;
    r1.x = r10; r1.y = r11; r1.z = r12; r1.w = 0.0f;
    r2.x = r20; r2.y = r21; r2.z = r22; r2.w = 0.0f;
    int frame_base = frame * n_atoms;
    unsigned int a0 = water_offsets[wi];
    unsigned int a1 = water_offsets[wi + 1];
    int periodic = (pbc_mode == 1 || pbc_mode == 2) ? 1 : 0;
    float e_sw = 0.0f;
    float e_ww = 0.0f;
    for (unsigned int ia = a0; ia < a1; ++ia) {
        unsigned int atom_i = water_atoms[ia];
        int cell = (int)w_cell[ia];
        int cx = cell % nx; int cy = (cell / nx) % ny; int cz = cell / (nx * ny);
        for (int k = 0; k < 27; ++k) {
            int c = cell_about(k, cx, cy, cz, nx, ny, nz, periodic);
            if (c < 0) { continue; }
            unsigned int end = cell_start[c + 1];
            for (unsigned int s = cell_start[c]; s < end; ++s) {
                unsigned int owner = f_owner[s];
                if (owner == (unsigned int)wi) { continue; }
                float e = gist_pair_energy(coords, frame_base, atom_i, f_atom[s], charges, sigmas, epsilons,
                                           ex_i, ex_j, ex_qprod, ex_sigma, ex_epsilon, n_ex, pbc_mode,
                                           lx, ly, lz, c0, c1, c2, r0, r1, r2, reach, cutoff, length_scale);
                if (owner == 0xFFFFFFFFu) { e_sw += e; } else { e_ww += e; }
            }
        }
    }
    out_sw[wi] = e_sw;
    out_ww[wi] = 0.5f * e_ww;
}

/* A cell index at or beyond n_cells (0xFFFFFFFF marks none) and a bin at or
   beyond orientation_bins are not counted; the orientation slot is formed in
   64 bits. */
__global__ void gist_accumulate_hist(const unsigned int* cell_idx, const unsigned int* bin_idx, int n_waters,
                                     int n_cells, int orientation_bins, unsigned int* counts,
                                     unsigned int* orient_counts) {
    int wi = blockIdx.x * blockDim.x + threadIdx.x;
    if (wi >= n_waters) { return; }
    unsigned int cell = cell_idx[wi];
    if (n_cells < 0 || cell >= (unsigned int)n_cells) { return; }
    atomicAdd(&counts[cell], 1u);
    unsigned int bin = bin_idx[wi];
    if (orientation_bins <= 0 || bin >= (unsigned int)orientation_bins) { return; }
    unsigned long long slot = (unsigned long long)cell * (unsigned long long)orientation_bins + bin;
    atomicAdd(&orient_counts[slot], 1u);
}
