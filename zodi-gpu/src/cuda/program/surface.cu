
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

/* One thread per (atom, sample point) of atoms [i_first, i_first + i_count):
   the point is accessible unless it lies inside another atom's sphere, and
   only atoms filed in the 27 cells about the atom's cell (cells at least
   twice the largest radius wide) can hold it. Accessible points are counted
   per atom. An atom with a coordinate that is not finite has no surface
   and hides no point (the hiding test fails on a not-a-number or an
   infinite distance). */
__global__ void sasa_approx(const Float4* coords, const unsigned int* sel, const float* radii,
                            const Float4* sphere_points, const unsigned int* a_cell, const Float4* b_pos,
                            const unsigned int* b_ids, const unsigned int* cell_start, const unsigned int* cell_base,
                            const unsigned int* dims, int n_sel, int i_first, int i_count, int n_points, int n_atoms,
                            int n_frames, unsigned int* accessible) {
    int frame = blockIdx.y;
    int t = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || t >= i_count * n_points) { return; }
    int q = t / n_points;
    int point = t - q * n_points;
    int i = i_first + q;
    float ri = radii[i];
    if (!(ri > 0.0f)) { return; }
    Float4 ci = coords[frame * n_atoms + (int)sel[i]];
    if (!finite_xyz(ci)) { return; }
    Float4 d = sphere_points[point];
    float px = ci.x + ri * d.x; float py = ci.y + ri * d.y; float pz = ci.z + ri * d.z;
    int cell = (int)a_cell[frame * n_sel + i];
    int nx = (int)dims[3 * frame]; int ny = (int)dims[3 * frame + 1]; int nz = (int)dims[3 * frame + 2];
    int cx = cell % nx; int cy = (cell / nx) % ny; int cz = cell / (nx * ny);
    const unsigned int* starts = cell_start + cell_base[frame];
    const Float4* pos = b_pos + frame * n_sel;
    const unsigned int* ids = b_ids + frame * n_sel;
    int hidden = 0;
    for (int z = cz - 1; z <= cz + 1 && hidden == 0; ++z) {
        if (z < 0 || z >= nz) { continue; }
        for (int y = cy - 1; y <= cy + 1 && hidden == 0; ++y) {
            if (y < 0 || y >= ny) { continue; }
            for (int x = cx - 1; x <= cx + 1 && hidden == 0; ++x) {
                if (x < 0 || x >= nx) { continue; }
                int c = (z * ny + y) * nx + x;
                unsigned int end = starts[c + 1];
                for (unsigned int s = starts[c]; s < end; ++s) {
                    int j = (int)ids[s];
                    if (j == i) { continue; }
                    float rj = radii[j];
                    if (!(rj > 0.0f)) { continue; }
                    Float4 cj = pos[s];
                    float dx = px - cj.x; float dy = py - cj.y; float dz = pz - cj.z;
                    if (dx * dx + dy * dy + dz * dz < rj * rj) { hidden = 1; break; }
                }
            }
        }
    }
    if (hidden == 0) { atomicAdd(&accessible[frame * n_sel + i], 1u); }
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
