
/* ---- block reductions: minimum pair distance, closest atom ---- */

__global__ void mindist_pairs(const Float4* coords, const unsigned int* sel_a, const unsigned int* sel_b,
                              int n_sel_a, int n_sel_b, int n_atoms, int n_frames, const Float4* boxes,
                              float* out) {
    extern __shared__ float zk_shm[];
    int frame = blockIdx.x;
    int tid = threadIdx.x;
    if (frame >= n_frames) { return; }
    int n_pairs = n_sel_a * n_sel_b;
    Float4 box = boxes[frame];
    float best = 1.0e30f;
    for (unsigned int next = (unsigned int)tid; next < (unsigned int)n_pairs; next += blockDim.x) {
        int pair = (int)next;
        int a = pair / n_sel_b;
        int b = pair - a * n_sel_b;
        Float4 pa = coords[frame * n_atoms + (int)sel_a[a]];
        Float4 pb = coords[frame * n_atoms + (int)sel_b[b]];
        float d = sqrtf(pbc_dist2(pa, pb, box));
        if (d < best) { best = d; }
    }
    zk_shm[tid] = best;
    __syncthreads();
    for (int offset = blockDim.x / 2; offset > 0; offset >>= 1) {
        if (tid < offset) {
            if (zk_shm[tid + offset] < zk_shm[tid]) { zk_shm[tid] = zk_shm[tid + offset]; }
        }
        __syncthreads();
    }
    if (tid == 0) { out[frame] = zk_shm[0] >= 1.0e29f ? 0.0f : zk_shm[0]; }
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
