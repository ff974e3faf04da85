
/* ---- block reductions: minimum pair distance, closest atom ---- */

/* Pairs of entries [a_first, a_first + a_count) of the first selection with
   every entry of the second, spread over the blocks of grid x; each block's
   least distance goes into out[frame], which starts at 1e30. A thread takes
   the pairs a stride of the launch apart, pair p being (a, b) with
   p = a × n_sel_b + b: it divides once to find its first pair and then
   steps by whole rows and a remainder, so no division is done per pair. */
__global__ void mindist_pairs(const Float4* coords, const unsigned int* sel_a, const unsigned int* sel_b,
                              int a_first, int a_count, int n_sel_b, int n_atoms, int n_frames, const Float4* boxes,
                              float* out) {
    extern __shared__ float zk_shm[];
    int frame = blockIdx.y;
    int tid = threadIdx.x;
    float best = 1.0e30f;
    if (frame < n_frames) {
        Float4 box = boxes[frame];
        unsigned int nb = (unsigned int)n_sel_b;
        unsigned int stride = gridDim.x * blockDim.x;
        unsigned int first = blockIdx.x * blockDim.x + (unsigned int)tid;
        unsigned int a = first / nb;
        unsigned int b = first - a * nb;
        unsigned int rows = stride / nb;
        unsigned int rest = stride - rows * nb;
        while (a < (unsigned int)a_count) {
            Float4 pa = coords[frame * n_atoms + (int)sel_a[a_first + (int)a]];
            Float4 pb = coords[frame * n_atoms + (int)sel_b[b]];
            float d = sqrtf(pbc_dist2(pa, pb, box));
            if (d < best) { best = d; }
            a += rows;
            b += rest;
            if (b >= nb) { b -= nb; a += 1u; }
        }
    }
    zk_shm[tid] = best;
    __syncthreads();
    for (int offset = blockDim.x / 2; offset > 0; offset >>= 1) {
        if (tid < offset) {
            if (zk_shm[tid + offset] < zk_shm[tid]) { zk_shm[tid] = zk_shm[tid + offset]; }
        }
        __syncthreads();
    }
    if (tid == 0 && frame < n_frames) { atomicMinFloat(&out[frame], zk_shm[0]); }
}

__global__ void closest_atom_point(const Float4* coords, const unsigned int* sel, int n_sel, int n_atoms,
                                   int n_frames, Float4 point, const Float4* boxes, float* out) {
    extern __shared__ float zk_shm[];
    unsigned int* sidx = (unsigned int*)&zk_shm[blockDim.x];
    int frame = blockIdx.x;
    int tid = threadIdx.x;
    if (frame >= n_frames) { return; }
    Float4 box = boxes[frame];
    float best = 1.0e30f;
    unsigned int best_atom = 0u;
    for (unsigned int i = (unsigned int)tid; i < (unsigned int)n_sel; i += blockDim.x) {
        unsigned int atom = sel[i];
        Float4 p = coords[frame * n_atoms + (int)atom];
        float d2 = pbc_dist2(point, p, box);
        if (d2 < best) { best = d2; best_atom = atom; }
    }
    zk_shm[tid] = best;
    sidx[tid] = best_atom;
    __syncthreads();
    for (int offset = blockDim.x / 2; offset > 0; offset >>= 1) {
        if (tid < offset) {
            if (zk_shm[tid + offset] < zk_shm[tid]) {
                zk_shm[tid] = zk_shm[tid + offset];
                sidx[tid] = sidx[tid + offset];
            }
        }
        __syncthreads();
    }
    if (tid == 0) { out[frame] = zk_shm[0] >= 1.0e29f ? -1.0f : (float)sidx[0]; }
}
