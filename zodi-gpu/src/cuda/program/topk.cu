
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

__global__ void closest_topk(const float* min_dists, const unsigned int* sel_b, int n_sel_b, int n_frames, int k,
                             float* out) {
    int frame = blockIdx.x;
    if (frame >= n_frames || threadIdx.x != 0) { return; }
    int base = frame * n_sel_b;
    int out_base = frame * k;
    for (int r = 0; r < k; ++r) {
        float best = 1.0e30f;
        int best_index = -1;
        for (int b = 0; b < n_sel_b; ++b) {
            int atom = (int)sel_b[b];
            int taken = 0;
            for (int p = 0; p < r; ++p) {
                if ((int)out[out_base + p] == atom) { taken = 1; break; }
            }
            if (taken != 0) { continue; }
            float v = min_dists[base + b];
            if (v < best) { best = v; best_index = atom; }
        }
        out[out_base + r] = best_index == -1 ? -1.0f : (float)best_index;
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
    float best = 1.0e30f;
    unsigned int best_index = 0u;
    for (int b = 0; b < n_sel_b; ++b) {
        Float4 pb = coords[frame * n_atoms + (int)sel_b[b]];
        float d = sqrtf(pbc_dist2(pa, pb, box));
        if (d < best) { best = d; best_index = sel_b[b]; }
    }
    out[frame * n_sel_a + a] = n_sel_b == 0 ? -1.0f : (float)best_index;
}
