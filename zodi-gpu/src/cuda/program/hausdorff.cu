
/* ---- Hausdorff distance ----
   An atom that is not finite is absent: its own least distance is 0, which
   raises no maximum, and as the other atom of a pair its distance is not a
   number, never less than the least. An atom with no finite atom in the
   other selection keeps 1.0e30f, and the frame's distance is then 0, as for
   an empty selection. */

__global__ void min_dist_a(const Float4* coords, const unsigned int* sel_a, const unsigned int* sel_b,
                           int n_sel_a, int n_sel_b, int n_atoms, int n_frames, const Float4* boxes, float* out) {
    int frame = blockIdx.y;
    int a = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || a >= n_sel_a) { return; }
    Float4 pa = coords[frame * n_atoms + (int)sel_a[a]];
    if (!finite_xyz(pa)) {
        out[frame * n_sel_a + a] = 0.0f;
        return;
    }
    Float4 box = boxes[frame];
    float best = 1.0e30f;
    for (int b = 0; b < n_sel_b; ++b) {
        Float4 pb = coords[frame * n_atoms + (int)sel_b[b]];
        float d = sqrtf(pbc_dist2(pa, pb, box));
        if (d < best) { best = d; }
    }
    out[frame * n_sel_a + a] = best;
}

__global__ void min_dist_b(const Float4* coords, const unsigned int* sel_a, const unsigned int* sel_b,
                           int n_sel_a, int n_sel_b, int n_atoms, int n_frames, const Float4* boxes, float* out) {
    int frame = blockIdx.y;
    int b = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || b >= n_sel_b) { return; }
    Float4 pb = coords[frame * n_atoms + (int)sel_b[b]];
    if (!finite_xyz(pb)) {
        out[frame * n_sel_b + b] = 0.0f;
        return;
    }
    Float4 box = boxes[frame];
    float best = 1.0e30f;
    for (int a = 0; a < n_sel_a; ++a) {
        Float4 pa = coords[frame * n_atoms + (int)sel_a[a]];
        float d = sqrtf(pbc_dist2(pa, pb, box));
        if (d < best) { best = d; }
    }
    out[frame * n_sel_b + b] = best;
}

/* In a triclinic cell: cell three rows a frame, inv the image record of each
   frame (15 rows: the inverse rows, then the cell's reach rows). */
__global__ void min_dist_a_triclinic(const Float4* coords, const unsigned int* sel_a, const unsigned int* sel_b,
                                     int n_sel_a, int n_sel_b, int n_atoms, int n_frames, const Float4* cell,
                                     const Float4* inv, float* out) {
    int frame = blockIdx.y;
    int a = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || a >= n_sel_a) { return; }
    Float4 pa = coords[frame * n_atoms + (int)sel_a[a]];
    if (!finite_xyz(pa)) {
        out[frame * n_sel_a + a] = 0.0f;
        return;
    }
    Float4 c0 = cell[3 * frame]; Float4 c1 = cell[3 * frame + 1]; Float4 c2 = cell[3 * frame + 2];
    Float4 r0 = inv[15 * frame]; Float4 r1 = inv[15 * frame + 1]; Float4 r2 = inv[15 * frame + 2];
    const Float4* reach = inv + 15 * frame + 3;
    float best = 1.0e30f;
    for (int b = 0; b < n_sel_b; ++b) {
        Float4 pb = coords[frame * n_atoms + (int)sel_b[b]];
        float dx = pb.x - pa.x; float dy = pb.y - pa.y; float dz = pb.z - pa.z;
        float d = sqrtf(nearest_image_triclinic(&dx, &dy, &dz, c0, c1, c2, r0, r1, r2, reach, best * best));
        if (d < best) { best = d; }
    }
    out[frame * n_sel_a + a] = best;
}

__global__ void min_dist_b_triclinic(const Float4* coords, const unsigned int* sel_a, const unsigned int* sel_b,
                                     int n_sel_a, int n_sel_b, int n_atoms, int n_frames, const Float4* cell,
                                     const Float4* inv, float* out) {
    int frame = blockIdx.y;
    int b = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || b >= n_sel_b) { return; }
    Float4 pb = coords[frame * n_atoms + (int)sel_b[b]];
    if (!finite_xyz(pb)) {
        out[frame * n_sel_b + b] = 0.0f;
        return;
    }
    Float4 c0 = cell[3 * frame]; Float4 c1 = cell[3 * frame + 1]; Float4 c2 = cell[3 * frame + 2];
    Float4 r0 = inv[15 * frame]; Float4 r1 = inv[15 * frame + 1]; Float4 r2 = inv[15 * frame + 2];
    const Float4* reach = inv + 15 * frame + 3;
    float best = 1.0e30f;
    for (int a = 0; a < n_sel_a; ++a) {
        Float4 pa = coords[frame * n_atoms + (int)sel_a[a]];
        float dx = pb.x - pa.x; float dy = pb.y - pa.y; float dz = pb.z - pa.z;
        float d = sqrtf(nearest_image_triclinic(&dx, &dy, &dz, c0, c1, c2, r0, r1, r2, reach, best * best));
        if (d < best) { best = d; }
    }
    out[frame * n_sel_b + b] = best;
}

__global__ void hausdorff_reduce(const float* min_a, const float* min_b, int n_sel_a, int n_sel_b, int n_frames,
                                 float* out) {
    extern __shared__ float zk_shm[];
    int frame = blockIdx.x;
    int tid = threadIdx.x;
    if (frame >= n_frames) { return; }
    float best = 0.0f;
    for (unsigned int i = (unsigned int)tid; i < (unsigned int)n_sel_a; i += blockDim.x) {
        float v = min_a[frame * n_sel_a + (int)i];
        if (v > best) { best = v; }
    }
    for (unsigned int j = (unsigned int)tid; j < (unsigned int)n_sel_b; j += blockDim.x) {
        float v = min_b[frame * n_sel_b + (int)j];
        if (v > best) { best = v; }
    }
    zk_shm[tid] = best;
    __syncthreads();
    for (int offset = blockDim.x / 2; offset > 0; offset >>= 1) {
        if (tid < offset) {
            if (zk_shm[tid + offset] > zk_shm[tid]) { zk_shm[tid] = zk_shm[tid + offset]; }
        }
        __syncthreads();
    }
    if (tid == 0) { out[frame] = zk_shm[0] >= 1.0e30f ? 0.0f : zk_shm[0]; }
}
