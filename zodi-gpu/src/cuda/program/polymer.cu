
/* ---- polymer chains ---- */

__global__ void polymer_end_to_end(const Float4* coords, const unsigned int* chain_offsets,
                                   const unsigned int* chain_indices, int n_chains, int n_atoms, int n_frames,
                                   float* out) {
    int frame = blockIdx.y;
    int chain = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || chain >= n_chains) { return; }
    unsigned int start = chain_offsets[chain];
    unsigned int end = chain_offsets[chain + 1];
    float r = 0.0f;
    if (end > start) {
        Float4 a = coords[frame * n_atoms + (int)chain_indices[start]];
        Float4 b = coords[frame * n_atoms + (int)chain_indices[end - 1u]];
        float dx = b.x - a.x; float dy = b.y - a.y; float dz = b.z - a.z;
        r = sqrtf(dx * dx + dy * dy + dz * dz);
    }
    out[frame * n_chains + chain] = r;
}

__global__ void polymer_contour_length(const Float4* coords, const unsigned int* chain_offsets,
                                       const unsigned int* chain_indices, int n_chains, int n_atoms,
                                       int n_frames, float* out) {
    int frame = blockIdx.y;
    int chain = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || chain >= n_chains) { return; }
    unsigned int start = chain_offsets[chain];
    unsigned int end = chain_offsets[chain + 1];
    float sum = 0.0f;
    if (end > start + 1u) {
        for (unsigned int i = start; i + 1u < end; ++i) {
            Float4 a = coords[frame * n_atoms + (int)chain_indices[i]];
            Float4 b = coords[frame * n_atoms + (int)chain_indices[i + 1u]];
            float dx = b.x - a.x; float dy = b.y - a.y; float dz = b.z - a.z;
            sum += sqrtf(dx * dx + dy * dy + dz * dz);
        }
    }
    out[frame * n_chains + chain] = sum;
}

__global__ void polymer_chain_rg(const Float4* coords, const unsigned int* chain_offsets,
                                 const unsigned int* chain_indices, int n_chains, int n_atoms, int n_frames,
                                 float* out) {
    int frame = blockIdx.y;
    int chain = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || chain >= n_chains) { return; }
    unsigned int start = chain_offsets[chain];
    unsigned int end = chain_offsets[chain + 1];
    unsigned int n = end > start ? end - start : 0u;
    if (n == 0u) { out[frame * n_chains + chain] = 0.0f; return; }
    float sx = 0.0f; float sy = 0.0f; float sz = 0.0f;
    for (unsigned int i = start; i < end; ++i) {
        Float4 p = coords[frame * n_atoms + (int)chain_indices[i]];
        sx += p.x; sy += p.y; sz += p.z;
    }
    float inv = 1.0f / (float)n;
    float cx = sx * inv; float cy = sy * inv; float cz = sz * inv;
    float sq = 0.0f;
    for (unsigned int i = start; i < end; ++i) {
        Float4 p = coords[frame * n_atoms + (int)chain_indices[i]];
        float dx = p.x - cx; float dy = p.y - cy; float dz = p.z - cz;
        sq += dx * dx + dy * dy + dz * dz;
    }
    out[frame * n_chains + chain] = sqrtf(sq * inv);
}

/* Per-block histograms: with `shared_hist` a block counts into shared
   memory and adds its counts to the global 64-bit counters once at its end
   (else each count goes to the global counters). Every thread of the block
   calls block_hist_begin and block_hist_end. */
__device__ __forceinline__ void block_hist_begin(unsigned int* hist, int bins, int shared_hist) {
    if (shared_hist == 0) { return; }
    for (int k = threadIdx.x; k < bins; k += blockDim.x) { hist[k] = 0u; }
    __syncthreads();
}

__device__ __forceinline__ void block_hist_add(unsigned int* hist, unsigned long long* counts, int bin,
                                               int shared_hist) {
    if (shared_hist != 0) { atomicAdd(&hist[bin], 1u); }
    else { atomicAdd(&counts[bin], 1ull); }
}

__device__ __forceinline__ void block_hist_end(const unsigned int* hist, unsigned long long* counts, int bins,
                                               int shared_hist) {
    if (shared_hist == 0) { return; }
    __syncthreads();
    for (int k = threadIdx.x; k < bins; k += blockDim.x) {
        if (hist[k] != 0u) { atomicAdd(&counts[k], (unsigned long long)hist[k]); }
    }
}

__global__ void polymer_bond_hist(const Float4* coords, const unsigned int* bond_pairs, int n_bonds, int n_atoms,
                                  int n_frames, float r_max, float bin_width, int bins, int shared_hist,
                                  unsigned long long* counts) {
    extern __shared__ float zk_shm[];
    unsigned int* hist = (unsigned int*)zk_shm;
    block_hist_begin(hist, bins, shared_hist);
    int frame = blockIdx.y;
    int k = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame < n_frames && k < n_bonds) {
        Float4 a = coords[frame * n_atoms + (int)bond_pairs[2 * k]];
        Float4 b = coords[frame * n_atoms + (int)bond_pairs[2 * k + 1]];
        float dx = b.x - a.x; float dy = b.y - a.y; float dz = b.z - a.z;
        float r = sqrtf(dx * dx + dy * dy + dz * dz);
        if (r < r_max) {
            int bin = (int)(r / bin_width);
            if (bin < bins) { block_hist_add(hist, counts, bin, shared_hist); }
        }
    }
    block_hist_end(hist, counts, bins, shared_hist);
}

__global__ void polymer_angle_hist(const Float4* coords, const unsigned int* angle_triplets, int n_angles,
                                   int n_atoms, int n_frames, float max_angle, float bin_width, int bins,
                                   int degrees, int shared_hist, unsigned long long* counts) {
    extern __shared__ float zk_shm[];
    unsigned int* hist = (unsigned int*)zk_shm;
    block_hist_begin(hist, bins, shared_hist);
    int frame = blockIdx.y;
    int k = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame < n_frames && k < n_angles) {
        Float4 a = coords[frame * n_atoms + (int)angle_triplets[3 * k]];
        Float4 b = coords[frame * n_atoms + (int)angle_triplets[3 * k + 1]];
        Float4 c = coords[frame * n_atoms + (int)angle_triplets[3 * k + 2]];
        float ux = a.x - b.x; float uy = a.y - b.y; float uz = a.z - b.z;
        float wx = c.x - b.x; float wy = c.y - b.y; float wz = c.z - b.z;
        float lu = sqrtf(ux * ux + uy * uy + uz * uz);
        float lw = sqrtf(wx * wx + wy * wy + wz * wz);
        if (lu != 0.0f && lw != 0.0f) {
            float cs = (ux * wx + uy * wy + uz * wz) / (lu * lw);
            cs = fminf(1.0f, fmaxf(-1.0f, cs));
            float angle = acosf(cs);
            if (degrees != 0) { angle *= 57.29577951308232f; }
            if (angle < max_angle) {
                int bin = (int)(angle / bin_width);
                if (bin < bins) { block_hist_add(hist, counts, bin, shared_hist); }
            }
        }
    }
    block_hist_end(hist, counts, bins, shared_hist);
}
