
/* ---- superposition covariances ---- */

/* Unweighted superposition sums, one thread per selection position and
   frame (grid y). Each block writes its sums, added in thread order, to its
   own slot partial[(frame * gridDim.x + blockIdx.x) * nv + v]; the host adds
   the slots at higher precision. No float is added atomically: the sums do
   not depend on the order in which blocks run and keep their precision at
   millions of atoms, where the RMSD after fitting is a small difference of
   large sums. Every thread of a block reaches the barrier, those past the
   selection with zeros. */

/* The plain sums of p and of r (six values). */
__global__ void rmsd_centroid(const Float4* coords, const Float4* ref, const unsigned int* sel,
                              int n_sel, int n_atoms, int n_frames, float* partial_x, float* partial_y) {
    extern __shared__ float zk_shm[];
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    float v[6];
    for (int k = 0; k < 6; ++k) { v[k] = 0.0f; }
    if (frame < n_frames && idx < n_sel) {
        Float4 p = coords[frame * n_atoms + (int)sel[idx]];
        Float4 r = ref[idx];
        v[0] = p.x; v[1] = p.y; v[2] = p.z;
        v[3] = r.x; v[4] = r.y; v[5] = r.z;
    }
    float total = group_block_column(zk_shm, v, 6);
    int slot = frame * (int)gridDim.x + (int)blockIdx.x;
    int tid = (int)threadIdx.x;
    if (tid < 3) { partial_x[slot * 3 + tid] = total; }
    else if (tid < 6) { partial_y[slot * 3 + tid - 3] = total; }
}

/* With anchors near the centroids of the frame (anchor_x) and of the
   reference (anchor_y), three floats per frame: the nine sums x_a y_b, then
   |x|^2 and |y|^2, for x = p - anchor_x and y = r - anchor_y (eleven values
   per slot of `partial`); the host moves the sums to the centroids. The
   anchors are whole numbers: a subtraction's rounding then depends on the
   position's low bits alone and averages out, where the fixed low bits of
   an exact centroid would bias every atom of a binade the same way. */
__global__ void rmsd_cov(const Float4* coords, const Float4* ref, const unsigned int* sel,
                         int n_sel, int n_atoms, int n_frames, const float* anchor_x, const float* anchor_y,
                         float* partial) {
    extern __shared__ float zk_shm[];
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    float v[11];
    for (int k = 0; k < 11; ++k) { v[k] = 0.0f; }
    if (frame < n_frames && idx < n_sel) {
        Float4 p = coords[frame * n_atoms + (int)sel[idx]];
        Float4 r = ref[idx];
        float x[3]; float y[3];
        x[0] = p.x - anchor_x[3 * frame]; x[1] = p.y - anchor_x[3 * frame + 1]; x[2] = p.z - anchor_x[3 * frame + 2];
        y[0] = r.x - anchor_y[3 * frame]; y[1] = r.y - anchor_y[3 * frame + 1]; y[2] = r.z - anchor_y[3 * frame + 2];
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) { v[3 * a + b] = x[a] * y[b]; }
        }
        v[9] = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
        v[10] = y[0] * y[0] + y[1] * y[1] + y[2] * y[2];
    }
    float total = group_block_column(zk_shm, v, 11);
    int tid = (int)threadIdx.x;
    if (tid < 11) { partial[(frame * (int)gridDim.x + (int)blockIdx.x) * 11 + tid] = total; }
}

__global__ void align_centroid(const Float4* coords, const Float4* ref, const unsigned int* sel,
                               const float* weights, int n_sel, int n_atoms, int n_frames,
                               float* sum_x, float* sum_y, float* sum_w) {
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_sel) { return; }
    float w = weights[idx];
    Float4 p = coords[frame * n_atoms + (int)sel[idx]];
    Float4 r = ref[idx];
    atomicAdd(&sum_x[3 * frame], p.x * w);
    atomicAdd(&sum_x[3 * frame + 1], p.y * w);
    atomicAdd(&sum_x[3 * frame + 2], p.z * w);
    atomicAdd(&sum_y[3 * frame], r.x * w);
    atomicAdd(&sum_y[3 * frame + 1], r.y * w);
    atomicAdd(&sum_y[3 * frame + 2], r.z * w);
    atomicAdd(&sum_w[frame], w);
}

__global__ void align_cov(const Float4* coords, const Float4* ref, const unsigned int* sel,
                          const float* weights, int n_sel, int n_atoms, int n_frames,
                          const float* sum_x, const float* sum_y, const float* sum_w, float* cov) {
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_sel) { return; }
    float wsum = sum_w[frame];
    if (wsum == 0.0f) { return; }
    float cx = sum_x[3 * frame] / wsum; float cy = sum_x[3 * frame + 1] / wsum; float cz = sum_x[3 * frame + 2] / wsum;
    float rx = sum_y[3 * frame] / wsum; float ry = sum_y[3 * frame + 1] / wsum; float rz = sum_y[3 * frame + 2] / wsum;
    float w = weights[idx];
    Float4 p = coords[frame * n_atoms + (int)sel[idx]];
    Float4 r = ref[idx];
    float x[3]; float y[3];
    x[0] = p.x - cx; x[1] = p.y - cy; x[2] = p.z - cz;
    y[0] = r.x - rx; y[1] = r.y - ry; y[2] = r.z - rz;
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) { atomicAdd(&cov[9 * frame + 3 * a + b], (w * x[a]) * y[b]); }
    }
}

/* ---- RMSD without fitting, per-residue sums ---- */

/* Squared deviations from the reference as they stand, one thread per
   selection position and frame (grid y). Like the superposition sums, each
   block writes its sum, added in thread order, to its own slot
   partial[frame * gridDim.x + blockIdx.x]; the host adds a frame's slots at
   higher precision and takes the root. */
__global__ void rmsd_raw_accum(const Float4* coords, const Float4* ref, const unsigned int* sel,
                               int n_sel, int n_atoms, int n_frames, float* partial) {
    extern __shared__ float zk_shm[];
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    float sq[1];
    sq[0] = 0.0f;
    if (frame < n_frames && idx < n_sel) {
        Float4 p = coords[frame * n_atoms + (int)sel[idx]];
        Float4 r = ref[idx];
        float dx = p.x - r.x; float dy = p.y - r.y; float dz = p.z - r.z;
        sq[0] = dx * dx + dy * dy + dz * dz;
    }
    float total = group_block_column(zk_shm, sq, 1);
    if (threadIdx.x == 0 && frame < n_frames) { partial[frame * (int)gridDim.x + (int)blockIdx.x] = total; }
}

/* Kept for completeness; not launched. */
__global__ void rmsd_finalize(const float* sum_sq, int n_frames, int n_sel, float* out) {
    int frame = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames) { return; }
    out[frame] = n_sel == 0 ? 0.0f : sqrtf(sum_sq[frame] / (float)n_sel);
}

/* Squared deviations per (frame, group) after the frame's superposition,
   a team of `team` threads per group, several teams a block (see
   team_group). */
__global__ void rmsd_per_res_accum(const Float4* coords, const Float4* ref, const unsigned int* group_offsets,
                                   const unsigned int* group_indices, int n_groups, int n_atoms, int n_frames,
                                   int team, const float* rotations, const float* cx, const float* cy,
                                   float* out) {
    extern __shared__ float zk_shm[];
    int frame = blockIdx.y;
    int lane = (int)threadIdx.x % team;
    int group = team_group(team, n_groups, n_frames);
    float sq[1];
    sq[0] = 0.0f;
    if (group >= 0) {
        unsigned int start = group_offsets[group];
        unsigned int len = group_offsets[group + 1] - start;
        const float* m = rotations + 9 * frame;
        for (unsigned int k = (unsigned int)lane; k < len; k += (unsigned int)team) {
            int atom = (int)group_indices[start + k];
            Float4 p = coords[frame * n_atoms + atom];
            Float4 r = ref[atom];
            float x0 = p.x - cx[3 * frame]; float x1 = p.y - cx[3 * frame + 1]; float x2 = p.z - cx[3 * frame + 2];
            float ax = m[0] * x0 + m[1] * x1 + m[2] * x2;
            float ay = m[3] * x0 + m[4] * x1 + m[5] * x2;
            float az = m[6] * x0 + m[7] * x1 + m[8] * x2;
            float dx = ax - (r.x - cy[3 * frame]);
            float dy = ay - (r.y - cy[3 * frame + 1]);
            float dz = az - (r.z - cy[3 * frame + 2]);
            sq[0] += dx * dx + dy * dy + dz * dz;
        }
    }
    float total = group_team_column(zk_shm, sq, 1, team);
    if (group >= 0 && lane == 0) { out[frame * n_groups + group] = total; }
}

/* ---- per-atom coordinate sums ---- */

/* Per-atom moments over the launch's frames, one thread per selection
   position: deviations d = p - p0 from the position p0 in the first frame
   (stored to origin, three floats), summed with their squares per axis
   (sums: six floats, d_x, d_y, d_z, d_x^2, d_y^2, d_z^2) in compensated
   sums. Deviations stay the size of the fluctuations wherever the atom
   sits, so nothing large is squared; the host turns the sums into centred
   moments at higher precision. */
__global__ void rmsf_accum(const Float4* coords, const unsigned int* sel, int n_sel, int n_atoms, int n_frames,
                           float* origin, float* sums) {
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (idx >= n_sel || n_frames <= 0) { return; }
    int atom = (int)sel[idx];
    Float4 p0 = coords[atom];
    float s[6];
    float c[6];
    for (int k = 0; k < 6; ++k) { s[k] = 0.0f; c[k] = 0.0f; }
    for (int f = 1; f < n_frames; ++f) {
        Float4 p = coords[f * n_atoms + atom];
        float dx = p.x - p0.x; float dy = p.y - p0.y; float dz = p.z - p0.z;
        kahan_add(&s[0], &c[0], dx);
        kahan_add(&s[1], &c[1], dy);
        kahan_add(&s[2], &c[2], dz);
        kahan_add(&s[3], &c[3], dx * dx);
        kahan_add(&s[4], &c[4], dy * dy);
        kahan_add(&s[5], &c[5], dz * dz);
    }
    origin[3 * idx] = p0.x;
    origin[3 * idx + 1] = p0.y;
    origin[3 * idx + 2] = p0.z;
    for (int k = 0; k < 6; ++k) { sums[6 * idx + k] = s[k] - c[k]; }
}

__global__ void mean_structure_accum(const Float4* coords, const unsigned int* sel, int n_sel, int n_atoms,
                                     int n_frames, float* sum_x, float* sum_y, float* sum_z) {
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_sel) { return; }
    Float4 p = coords[frame * n_atoms + (int)sel[idx]];
    atomicAdd(&sum_x[idx], p.x);
    atomicAdd(&sum_y[idx], p.y);
    atomicAdd(&sum_z[idx], p.z);
}

/* ---- inertia tensor, distance to a point ---- */

__global__ void inertia_tensor(const Float4* coords, const unsigned int* sel, const float* weights,
                               int n_sel, int n_atoms, int n_frames, const Float4* centers, float* out) {
    int frame = blockIdx.y;
    int k = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || k >= n_sel) { return; }
    float w = weights[k];
    Float4 p = coords[frame * n_atoms + (int)sel[k]];
    Float4 c = centers[frame];
    float x = p.x - c.x; float y = p.y - c.y; float z = p.z - c.z;
    int base = frame * 6;
    atomicAdd(&out[base], w * (y * y + z * z));
    atomicAdd(&out[base + 1], w * (x * x + z * z));
    atomicAdd(&out[base + 2], w * (x * x + y * y));
    atomicAdd(&out[base + 3], -w * x * y);
    atomicAdd(&out[base + 4], -w * x * z);
    atomicAdd(&out[base + 5], -w * y * z);
}

__global__ void distance_to_point(const Float4* coords, const unsigned int* sel, int n_sel, int n_atoms,
                                  int n_frames, Float4 point, const Float4* boxes, float* out) {
    int frame = blockIdx.y;
    int k = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || k >= n_sel) { return; }
    Float4 p = coords[frame * n_atoms + (int)sel[k]];
    Float4 b = boxes[frame];
    out[frame * n_sel + k] = sqrtf(pbc_dist2(point, p, b));
}
