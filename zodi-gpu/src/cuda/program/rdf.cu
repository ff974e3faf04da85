
/* ---- radial distribution ---- */

/* The kernels that visit the cells about a point (here and in the files
   after this one): the index along one axis of the cell at offset d from
   cell c of n, wrapped on a periodic grid, -1 beyond an open grid's edge. */
__device__ __forceinline__ int cell_step(int c, int d, int n, int periodic) {
    int x = c + d;
    if (periodic != 0) { return x < 0 ? x + n : (x >= n ? x - n : x); }
    return (x < 0 || x >= n) ? -1 : x;
}

/* The k-th (k from 0 to 26; z slowest, then y, then x) of the cells at
   offsets -1, 0, 1 along each axis from cell (cx, cy, cz) of a grid of
   nx x ny x nz cells (x fastest), or -1 when it lies beyond an open grid's
   edge, or off the cell itself along an axis of one cell (so that no cell
   comes twice). */
__device__ __forceinline__ int cell_about(int k, int cx, int cy, int cz, int nx, int ny, int nz, int periodic) {
    int dx = k % 3 - 1; int dy = (k / 3) % 3 - 1; int dz = k / 9 - 1;
    if ((nx == 1 && dx != 0) || (ny == 1 && dy != 0) || (nz == 1 && dz != 0)) { return -1; }
    int x = cell_step(cx, dx, nx, periodic);
    int y = cell_step(cy, dy, ny, periodic);
    int z = cell_step(cz, dz, nz, periodic);
    if (x < 0 || y < 0 || z < 0) { return -1; }
    return (z * ny + y) * nx + x;
}

/* One thread per atom of the first selection: the atoms of the second
   selection are filed by cell (host side, cells at least r_max wide), so a
   thread visits only the 3 x 3 x 3 cells around its atom's cell (fewer when
   an axis has one or two cells). Per frame: `a_cell` holds the cell of
   every first-selection entry, `b_pos`/`b_ids` the second selection sorted
   by cell (its positions and entry numbers), `cell_start` (from
   `cell_base[frame]`) where each cell's run starts, `dims` the cells per
   axis. Counts go into a per-block histogram (see block_hist_begin). */
__global__ void rdf_hist(const Float4* coords, const unsigned int* sel_a, const unsigned int* a_cell, int n_a,
                         int a_first, int a_count, int n_atoms, int n_frames, const Float4* b_pos,
                         const unsigned int* b_ids, int n_b, const unsigned int* cell_start,
                         const unsigned int* cell_base, const unsigned int* dims, const float* box_l, float r_max,
                         float bin_width, int bins, int pbc, int same_sel, int shared_hist,
                         unsigned long long* counts) {
    extern __shared__ float zk_shm[];
    unsigned int* hist = (unsigned int*)zk_shm;
    block_hist_begin(hist, bins, shared_hist);
    int frame = blockIdx.y;
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame < n_frames && i < a_count) {
        int ia = a_first + i;
        Float4 pa = coords[frame * n_atoms + (int)sel_a[ia]];
        int cell = (int)a_cell[frame * n_a + ia];
        int nx = (int)dims[3 * frame]; int ny = (int)dims[3 * frame + 1]; int nz = (int)dims[3 * frame + 2];
        int cx = cell % nx; int cy = (cell / nx) % ny; int cz = cell / (nx * ny);
        float lx = 0.0f; float ly = 0.0f; float lz = 0.0f;
        if (pbc != 0) { lx = box_l[frame * 3]; ly = box_l[frame * 3 + 1]; lz = box_l[frame * 3 + 2]; }
        const unsigned int* starts = cell_start + cell_base[frame];
        const Float4* pos = b_pos + frame * n_b;
        const unsigned int* ids = b_ids + frame * n_b;
        for (int k = 0; k < 27; ++k) {
            int c = cell_about(k, cx, cy, cz, nx, ny, nz, pbc);
            if (c < 0) { continue; }
            unsigned int end = starts[c + 1];
            for (unsigned int s = starts[c]; s < end; ++s) {
                if (same_sel != 0 && ids[s] == (unsigned int)ia) { continue; }
                Float4 pb = pos[s];
                float ddx = pb.x - pa.x; float ddy = pb.y - pa.y; float ddz = pb.z - pa.z;
                if (pbc != 0) {
                    ddx -= roundf(ddx / lx) * lx;
                    ddy -= roundf(ddy / ly) * ly;
                    ddz -= roundf(ddz / lz) * lz;
                }
                float r = sqrtf(ddx * ddx + ddy * ddy + ddz * ddz);
                /* A distance that is not a number fails the test; the
                   quotient is tested before it becomes an integer (a zero
                   width from a vanishing r_max makes it infinite or not a
                   number). */
                if (r < r_max) {
                    float q = r / bin_width;
                    if (q < 2147483648.0f) {
                        int bin = (int)q;
                        if (bin < bins) { block_hist_add(hist, counts, bin, shared_hist); }
                    }
                }
            }
        }
    }
    block_hist_end(hist, counts, bins, shared_hist);
}
