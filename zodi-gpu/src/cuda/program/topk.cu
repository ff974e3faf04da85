
/* ---- closest top-k, atom mapping ---- */

__global__ void closest_min_dist(const Float4* coords, const unsigned int* sel_a, const unsigned int* sel_b,
                                 int n_sel_a, int n_sel_b, int n_atoms, int n_frames, const Float4* boxes,
                                 float* out) {
    int frame = blockIdx.y;
    int b = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || b >= n_sel_b) { return; }
    Float4 pb = coords[frame * n_atoms + (int)sel_b[b]];
    Float4 box = boxes[frame];
    float best = 1.0e30f;
    for (int a = 0; a < n_sel_a; ++a) {
        Float4 pa = coords[frame * n_atoms + (int)sel_a[a]];
        float d2 = pbc_dist2(pa, pb, box);
        if (d2 < best) { best = d2; }
    }
    out[frame * n_sel_b + b] = best;
}

/* Per frame, the k probe atoms nearest to the target, nearest first: k
   rounds of a block-wide minimum over the frame's row of distances, the
   pairs (value, position) compared so that the first position wins a tie;
   the chosen atom is then struck from the row (at every position that holds
   it), so no atom is chosen twice. The row is scratch and is overwritten.
   When no distance below 1.0e30f is left, the remaining ranks are -1.0f. */
__global__ void closest_topk(float* min_dists, const unsigned int* sel_b, int n_sel_b, int n_frames, int k,
                             float* out) {
    extern __shared__ float zk_shm[];
    int* spos = (int*)&zk_shm[blockDim.x];
    int frame = blockIdx.x;
    int tid = threadIdx.x;
    if (frame >= n_frames) { return; }
    float* row = min_dists + frame * n_sel_b;
    for (int r = 0; r < k; ++r) {
        float best = 1.0e30f;
        int best_pos = -1;
        for (unsigned int b = (unsigned int)tid; b < (unsigned int)n_sel_b; b += blockDim.x) {
            float v = row[b];
            if (v < best) { best = v; best_pos = (int)b; }
        }
        zk_shm[tid] = best;
        spos[tid] = best_pos;
        __syncthreads();
        for (int offset = blockDim.x / 2; offset > 0; offset >>= 1) {
            if (tid < offset) {
                float v = zk_shm[tid + offset];
                int p = spos[tid + offset];
                int q = spos[tid];
                if (p >= 0 && (q < 0 || v < zk_shm[tid] || (v == zk_shm[tid] && p < q))) {
                    zk_shm[tid] = v;
                    spos[tid] = p;
                }
            }
            __syncthreads();
        }
        int chosen = spos[0];
        if (chosen < 0) {
            for (unsigned int rest = (unsigned int)(r + tid); rest < (unsigned int)k; rest += blockDim.x) {
                out[frame * k + (int)rest] = -1.0f;
            }
            return;
        }
        unsigned int atom = sel_b[chosen];
        if (tid == 0) { out[frame * k + r] = (float)atom; }
        for (unsigned int b = (unsigned int)tid; b < (unsigned int)n_sel_b; b += blockDim.x) {
            if (sel_b[b] == atom) { row[b] = 1.0e30f; }
        }
        __syncthreads();
    }
}

__global__ void atom_map_pairs(const Float4* coords, const unsigned int* sel_a, const unsigned int* sel_b,
                               int n_sel_a, int n_sel_b, int n_atoms, int n_frames, const Float4* boxes,
                               float* out) {
    int frame = blockIdx.y;
    int a = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || a >= n_sel_a) { return; }
    Float4 pa = coords[frame * n_atoms + (int)sel_a[a]];
    Float4 box = boxes[frame];
    /* An atom that is not finite is absent: one of the first selection maps
       to none (-1), as does every atom when no atom of the second is finite
       (each distance to such an atom is not a number and never nearer). */
    float best = 1.0e30f;
    int found = 0;
    unsigned int best_index = 0u;
    if (finite_xyz(pa)) {
        for (int b = 0; b < n_sel_b; ++b) {
            Float4 pb = coords[frame * n_atoms + (int)sel_b[b]];
            float d = sqrtf(pbc_dist2(pa, pb, box));
            if (d < best || (!found && finite_xyz(pb))) { best = d; best_index = sel_b[b]; found = 1; }
        }
    }
    out[frame * n_sel_a + a] = found ? (float)best_index : -1.0f;
}
