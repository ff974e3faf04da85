
/* ---- ring-pucker distances and histograms ---- */

__global__ void multipucker_histogram(const Float4* coords, const unsigned int* sel, int n_sel,
                                      const Float4* centers, int n_atoms, int n_frames, int bins, float range_max,
                                      float* out) {
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_sel || bins <= 0 || range_max <= 0.0f) { return; }
    Float4 p = coords[frame * n_atoms + (int)sel[idx]];
    Float4 c = centers[frame];
    float dx = p.x - c.x; float dy = p.y - c.y; float dz = p.z - c.z;
    float dist = sqrtf(dx * dx + dy * dy + dz * dz);
    /* In a form that a not-a-number fails, before any conversion. */
    if (!(dist <= range_max)) { return; }
    float scale = (float)bins / range_max;
    float fb = floorf(dist * scale);
    if (!(fb < (float)bins)) { fb = (float)(bins - 1); }
    int bin = (int)fb;
    if (bin >= bins) { bin = bins - 1; }
    atomicAdd(&out[frame * bins + bin], 1.0f);
}

__global__ void multipucker_distances(const Float4* coords, const unsigned int* sel, int n_sel,
                                      const Float4* centers, int n_atoms, int n_frames, float* distances,
                                      float* frame_max) {
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_sel) { return; }
    Float4 p = coords[frame * n_atoms + (int)sel[idx]];
    Float4 c = centers[frame];
    float dx = p.x - c.x; float dy = p.y - c.y; float dz = p.z - c.z;
    float dist = sqrtf(dx * dx + dy * dy + dz * dz);
    distances[frame * n_sel + idx] = dist;
    atomicMaxFloat(&frame_max[frame], dist);
}

__global__ void multipucker_histogram_from_distances(const float* distances, int n_sel, int n_frames, int bins,
                                                     float range_max, float* out) {
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_sel || bins <= 0 || range_max <= 0.0f) { return; }
    float dist = distances[frame * n_sel + idx];
    /* Distances come from the caller: negative ones, not-a-number and those
       beyond the range are not counted. */
    if (!(dist >= 0.0f && dist <= range_max)) { return; }
    float scale = (float)bins / range_max;
    float fb = floorf(dist * scale);
    if (!(fb < (float)bins)) { fb = (float)(bins - 1); }
    int bin = (int)fb;
    if (bin >= bins) { bin = bins - 1; }
    atomicAdd(&out[frame * bins + bin], 1.0f);
}

__global__ void multipucker_normalize_rows(float* hist, int n_frames, int bins) {
    int frame = blockIdx.x;
    if (frame >= n_frames || bins <= 0 || threadIdx.x != 0) { return; }
    float* row = hist + frame * bins;
    float sum = 0.0f;
    for (int b = 0; b < bins; ++b) { sum += row[b]; }
    if (sum <= 0.0f) { return; }
    float inv = 1.0f / sum;
    for (int b = 0; b < bins; ++b) { row[b] *= inv; }
}

/* ---- dihedral rotation, chirality volumes ---- */

__global__ void rotate_dihedral_apply(const Float4* coords, const unsigned int* mask, int n_atoms, int n_frames,
                                      const Float4* pivots, const Float4* axes, const float* angles, float* out) {
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_atoms) { return; }
    Float4 p = coords[frame * n_atoms + idx];
    int base = (frame * n_atoms + idx) * 3;
    if (mask[idx] == 0u) { out[base] = p.x; out[base + 1] = p.y; out[base + 2] = p.z; return; }
    Float4 pivot = pivots[frame];
    Float4 axis = axes[frame];
    float norm = sqrtf(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
    if (norm == 0.0f) { out[base] = p.x; out[base + 1] = p.y; out[base + 2] = p.z; return; }
    float kx = axis.x / norm; float ky = axis.y / norm; float kz = axis.z / norm;
    float vx = p.x - pivot.x; float vy = p.y - pivot.y; float vz = p.z - pivot.z;
    float turns = angles[frame] * 0.3183098861837907f;
    float c = cospif(turns);
    float s = sinpif(turns);
    float d = kx * vx + ky * vy + kz * vz;
    float cx = ky * vz - kz * vy;
    float cy = kz * vx - kx * vz;
    float cz = kx * vy - ky * vx;
    float rx = vx * c + cx * s + kx * d * (1.0f - c);
    float ry = vy * c + cy * s + ky * d * (1.0f - c);
    float rz = vz * c + cz * s + kz * d * (1.0f - c);
    out[base] = pivot.x + rx;
    out[base + 1] = pivot.y + ry;
    out[base + 2] = pivot.z + rz;
}

__global__ void chirality_volume(const Float4* coms, int n_frames, int n_centers, float* out) {
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_centers) { return; }
    int base = frame * (n_centers * 4) + idx * 4;
    Float4 a = coms[base]; Float4 b = coms[base + 1]; Float4 c = coms[base + 2]; Float4 d = coms[base + 3];
    float abx = b.x - a.x; float aby = b.y - a.y; float abz = b.z - a.z;
    float acx = c.x - a.x; float acy = c.y - a.y; float acz = c.z - a.z;
    float adx = d.x - a.x; float ady = d.y - a.y; float adz = d.z - a.z;
    float crx = aby * acz - abz * acy;
    float cry = abz * acx - abx * acz;
    float crz = abx * acy - aby * acx;
    out[frame * n_centers + idx] = crx * adx + cry * ady + crz * adz;
}
