
/* ---- surface estimates ---- */

__global__ void bbox_minmax(const Float4* coords, const unsigned int* sel, int n_sel, int n_atoms, int n_frames,
                            float* min_x, float* min_y, float* min_z, float* max_x, float* max_y, float* max_z) {
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_sel) { return; }
    Float4 p = coords[frame * n_atoms + (int)sel[idx]];
    atomicMinFloat(&min_x[frame], p.x);
    atomicMinFloat(&min_y[frame], p.y);
    atomicMinFloat(&min_z[frame], p.z);
    atomicMaxFloat(&max_x[frame], p.x);
    atomicMaxFloat(&max_y[frame], p.y);
    atomicMaxFloat(&max_z[frame], p.z);
}

__global__ void bbox_area(const float* min_x, const float* min_y, const float* min_z, const float* max_x,
                          const float* max_y, const float* max_z, int n_frames, float* out) {
    int frame = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames) { return; }
    float dx = max_x[frame] - min_x[frame];
    float dy = max_y[frame] - min_y[frame];
    float dz = max_z[frame] - min_z[frame];
    if (dx < 0.0f) { dx = 0.0f; }
    if (dy < 0.0f) { dy = 0.0f; }
    if (dz < 0.0f) { dz = 0.0f; }
    out[frame] = 2.0f * (dx * dy + dy * dz + dx * dz);
}

__global__ void sasa_approx(const Float4* coords, const unsigned int* sel, const float* radii,
                            const Float4* sphere_points, int n_sel, int n_points, int n_atoms, int n_frames,
                            float* out) {
    long long total = (long long)n_frames * (long long)n_sel * (long long)n_points;
    long long stride = (long long)blockDim.x * (long long)gridDim.x;
    for (long long t = (long long)blockIdx.x * (long long)blockDim.x + (long long)threadIdx.x; t < total;
         t += stride) {
        int point = (int)(t % (long long)n_points);
        long long q = t / (long long)n_points;
        int i = (int)(q % (long long)n_sel);
        int frame = (int)(q / (long long)n_sel);
        float ri = radii[i];
        if (ri <= 0.0f) { continue; }
        Float4 ci = coords[frame * n_atoms + (int)sel[i]];
        Float4 d = sphere_points[point];
        float px = ci.x + ri * d.x; float py = ci.y + ri * d.y; float pz = ci.z + ri * d.z;
        int hidden = 0;
        for (int j = 0; j < n_sel; ++j) {
            if (j == i) { continue; }
            float rj = radii[j];
            if (rj <= 0.0f) { continue; }
            Float4 cj = coords[frame * n_atoms + (int)sel[j]];
            float dx = px - cj.x; float dy = py - cj.y; float dz = pz - cj.z;
            if (dx * dx + dy * dy + dz * dz < rj * rj) { hidden = 1; break; }
        }
        if (hidden == 0) { atomicAdd(&out[frame], (12.566370614359172f * ri * ri) / (float)n_points); }
    }
}

/* ---- cell volumes, largest distance from a centre ---- */

__global__ void volume_orthorhombic(const Float4* boxes, int n_frames, float* out) {
    int frame = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames) { return; }
    Float4 b = boxes[frame];
    out[frame] = b.x * b.y * b.z;
}

__global__ void volume_cell(const Float4* cell, int n_frames, float* out) {
    int frame = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames) { return; }
    Float4 c0 = cell[3 * frame]; Float4 c1 = cell[3 * frame + 1]; Float4 c2 = cell[3 * frame + 2];
    float det = c0.x * (c1.y * c2.z - c1.z * c2.y) - c0.y * (c1.x * c2.z - c1.z * c2.x)
              + c0.z * (c1.x * c2.y - c1.y * c2.x);
    out[frame] = fabsf(det);
}

__global__ void max_dist_points(const Float4* coords, const unsigned int* sel, int n_sel, const Float4* points,
                                int n_atoms, int n_frames, float* out) {
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_sel) { return; }
    Float4 p = coords[frame * n_atoms + (int)sel[idx]];
    Float4 c = points[frame];
    float dx = p.x - c.x; float dy = p.y - c.y; float dz = p.z - c.z;
    atomicMaxFloat(&out[frame], sqrtf(dx * dx + dy * dy + dz * dz));
}
