
/* ---- ion randomisation (not launched by an operation) ---- */

__global__ void randomize_ions_apply(const Float4* coords, const unsigned int* mask, const float* rand_vals,
                                     int n_atoms, int n_frames, const Float4* cell, float* out) {
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_atoms) { return; }
    int base = (frame * n_atoms + idx) * 3;
    Float4 p = coords[frame * n_atoms + idx];
    if (mask[idx] == 0u) { out[base] = p.x; out[base + 1] = p.y; out[base + 2] = p.z; return; }
    float rx = rand_vals[base]; float ry = rand_vals[base + 1]; float rz = rand_vals[base + 2];
    Float4 a = cell[frame * 3]; Float4 b = cell[frame * 3 + 1]; Float4 c = cell[frame * 3 + 2];
    out[base] = rx * a.x + ry * b.x + rz * c.x;
    out[base + 1] = rx * a.y + ry * b.y + rz * c.y;
    out[base + 2] = rx * a.z + ry * b.z + rz * c.z;
}

/* ---- packer kernels (one configuration; not launched by an operation) ---- */

__device__ __forceinline__ int wrap_index(int v, int n) {
    int r = v % n;
    if (r < 0) { r += n; }
    return r;
}

__device__ __forceinline__ void pack_fallback_dir(int i, int j, float* x, float* y, float* z) {
    unsigned long long seed = (unsigned long long)i * 6364136223846793005ull + (unsigned long long)j
                            + 1442695040888963407ull;
    float fx = (float)(seed & 0xFFull) / 255.0f * 2.0f - 1.0f;
    float fy = (float)((seed >> 8) & 0xFFull) / 255.0f * 2.0f - 1.0f;
    float fz = (float)((seed >> 16) & 0xFFull) / 255.0f * 2.0f - 1.0f;
    float len = sqrtf(fx * fx + fy * fy + fz * fz);
    if (len <= 1.0e-6f) { *x = 1.0f; *y = 0.0f; *z = 0.0f; return; }
    *x = fx / len; *y = fy / len; *z = fz / len;
}

__device__ __forceinline__ int pack_is_periodic(Float4 box_len) {
    return box_len.x > 0.0f && box_len.y > 0.0f && box_len.z > 0.0f ? 1 : 0;
}

/* Cell coordinate of a position along one axis. */
__device__ __forceinline__ int pack_cell_coord(float p, float lo, float len, float inv_cell, int n, int periodic) {
    float u = p - lo;
    /* Compared before the conversion, in a form that a not-a-number fails:
       a position far outside the grid (or not a number) lands in a border
       cell instead of overflowing the integer. */
    if (periodic != 0) {
        u -= floorf(u / len) * len;
        float f = floorf(u * inv_cell);
        if (!(f >= 0.0f && f <= (float)n)) { f = 0.0f; }
        return wrap_index((int)f, n);
    }
    float f = floorf(u * inv_cell);
    if (!(f >= 0.0f)) { f = 0.0f; }
    if (!(f <= (float)(n - 1))) { f = (float)(n - 1); }
    return (int)f;
}

/* Neighbour cell along one axis at offset k (-1, 0, 1); -1 when it is to be
   skipped: outside a non-periodic grid, or a periodic image of a cell that the
   other offsets already visit (grids of one or two cells). */
__device__ __forceinline__ int pack_neighbor(int c, int k, int n, int periodic) {
    if (periodic != 0) {
        if (n == 1 && k != 0) { return -1; }
        if (n == 2 && k == 1) { return -1; }
        return wrap_index(c + k, n);
    }
    int v = c + k;
    if (v < 0 || v >= n) { return -1; }
    return v;
}

/* A walk over the cells around a position's cell: the cell itself and its
   neighbours, z outermost and x innermost, each cell once (pack_neighbor). */
struct PackCellWalk { int cx; int cy; int cz; int nx; int ny; int nz; int periodic; int k; };

__device__ __forceinline__ PackCellWalk pack_cell_walk(Float4 p, Float4 box_min, Float4 box_len, float inv_cell,
                                                       int nx, int ny, int nz, int periodic) {
    PackCellWalk w;
    w.cx = pack_cell_coord(p.x, box_min.x, box_len.x, inv_cell, nx, periodic);
    w.cy = pack_cell_coord(p.y, box_min.y, box_len.y, inv_cell, ny, periodic);
    w.cz = pack_cell_coord(p.z, box_min.z, box_len.z, inv_cell, nz, periodic);
    w.nx = nx; w.ny = ny; w.nz = nz; w.periodic = periodic; w.k = 0;
    return w;
}

/* The next cell's index in the grid, or -1 once every cell has been visited. */
__device__ __forceinline__ int pack_next_cell(PackCellWalk* w) {
    while (w->k < 27) {
        int k = w->k;
        w->k = k + 1;
        int z = pack_neighbor(w->cz, k / 9 - 1, w->nz, w->periodic);
        if (z < 0) { continue; }
        int y = pack_neighbor(w->cy, (k / 3) % 3 - 1, w->ny, w->periodic);
        if (y < 0) { continue; }
        int x = pack_neighbor(w->cx, k % 3 - 1, w->nx, w->periodic);
        if (x < 0) { continue; }
        return (z * w->ny + y) * w->nx + x;
    }
    return -1;
}

__device__ __forceinline__ void pack_delta(Float4 pi, Float4 pj, Float4 box_len, int periodic,
                                           float* dx, float* dy, float* dz) {
    float x = pi.x - pj.x; float y = pi.y - pj.y; float z = pi.z - pj.z;
    if (periodic != 0) {
        x = wrap_pbc(x, box_len.x); y = wrap_pbc(y, box_len.y); z = wrap_pbc(z, box_len.z);
    }
    *dx = x; *dy = y; *dz = z;
}

/* Naive all-pairs per-atom maximum overlap: a baseline for parity with the
   CPU computation. */
__global__ void pack_overlap_max(const Float4* pos, const float* radius, const int* mol_id, int n_atoms,
                                 Float4 box, float* out_max) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n_atoms) { return; }
    Float4 pi = pos[i];
    float ri = radius[i];
    float best = 0.0f;
    for (int j = 0; j < n_atoms; ++j) {
        if (j == i || mol_id[j] == mol_id[i]) { continue; }
        Float4 pj = pos[j];
        float d = sqrtf(pbc_dist2(pj, pi, box));
        float t = ri + radius[j];
        if (d < t && t - d > best) { best = t - d; }
    }
    out_max[i] = best;
}

__global__ void pack_overlap_max_cells(const Float4* pos, const float* radius, const int* mol_id, int n_atoms,
                                       Float4 box_min, Float4 box_len, float cell_size, float inv_cell, int nx,
                                       int ny, int nz, const int* cell_offsets, const int* cell_atoms,
                                       float* out_max) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n_atoms) { return; }
    int per = pack_is_periodic(box_len);
    Float4 pi = pos[i];
    float ri = radius[i];
    PackCellWalk walk = pack_cell_walk(pi, box_min, box_len, inv_cell, nx, ny, nz, per);
    float best = 0.0f;
    for (int cell = pack_next_cell(&walk); cell >= 0; cell = pack_next_cell(&walk)) {
        for (int s = cell_offsets[cell]; s < cell_offsets[cell + 1]; ++s) {
            int j = cell_atoms[s];
            if (j == i || mol_id[j] == mol_id[i]) { continue; }
            float dx; float dy; float dz;
            pack_delta(pi, pos[j], box_len, per, &dx, &dy, &dz);
            float d = sqrtf(dx * dx + dy * dy + dz * dz);
            float t = ri + radius[j];
            if (d < t && t - d > best) { best = t - d; }
        }
    }
    out_max[i] = best;
}

__global__ void pack_overlap_max_cells_movable(const Float4* pos, const float* radius, const int* mol_id,
                                               const unsigned char* movable, int n_atoms, Float4 box_min,
                                               Float4 box_len, float cell_size, float inv_cell, int nx, int ny,
                                               int nz, const int* cell_offsets, const int* cell_atoms,
                                               float* out_max) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n_atoms) { return; }
    int per = pack_is_periodic(box_len);
    Float4 pi = pos[i];
    float ri = radius[i];
    PackCellWalk walk = pack_cell_walk(pi, box_min, box_len, inv_cell, nx, ny, nz, per);
    float best = 0.0f;
    for (int cell = pack_next_cell(&walk); cell >= 0; cell = pack_next_cell(&walk)) {
        for (int s = cell_offsets[cell]; s < cell_offsets[cell + 1]; ++s) {
            int j = cell_atoms[s];
            if (j == i || mol_id[j] == mol_id[i]) { continue; }
            if (movable[i] == 0 && movable[j] == 0) { continue; }
            float dx; float dy; float dz;
            pack_delta(pi, pos[j], box_len, per, &dx, &dy, &dz);
            float d = sqrtf(dx * dx + dy * dy + dz * dz);
            float t = ri + radius[j];
            if (d < t && t - d > best) { best = t - d; }
        }
    }
    out_max[i] = best;
}

__global__ void pack_overlap_penalty_cells(const Float4* pos, const float* radius, const float* fscale,
                                           const int* mol_id, const unsigned char* movable, int n_atoms,
                                           Float4 box_min, Float4 box_len, float cell_size, float inv_cell, int nx,
                                           int ny, int nz, const int* cell_offsets, const int* cell_atoms,
                                           float* out_penalty) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n_atoms) { return; }
    int per = pack_is_periodic(box_len);
    Float4 pi = pos[i];
    float ri = radius[i];
    PackCellWalk walk = pack_cell_walk(pi, box_min, box_len, inv_cell, nx, ny, nz, per);
    float sum = 0.0f;
    for (int cell = pack_next_cell(&walk); cell >= 0; cell = pack_next_cell(&walk)) {
        for (int s = cell_offsets[cell]; s < cell_offsets[cell + 1]; ++s) {
            int j = cell_atoms[s];
            if (j <= i || mol_id[j] == mol_id[i]) { continue; }
            if (movable[i] == 0 && movable[j] == 0) { continue; }
            float dx; float dy; float dz;
            pack_delta(pi, pos[j], box_len, per, &dx, &dy, &dz);
            float d2 = dx * dx + dy * dy + dz * dz;
            float t = ri + radius[j];
            float t2 = t * t;
            if (d2 < t2) {
                float e = d2 - t2;
                sum += fscale[i] * fscale[j] * e * e;
        }
        }
    }
    out_penalty[i] = sum;
}

__global__ void pack_overlap_grad_cells(const Float4* pos, const float* radius, const float* fscale,
                                        const int* mol_id, const unsigned char* movable, int n_atoms,
                                        Float4 box_min, Float4 box_len, float cell_size, float inv_cell, int nx,
                                        int ny, int nz, const int* cell_offsets, const int* cell_atoms,
                                        Float4* out_grad) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n_atoms) { return; }
    int per = pack_is_periodic(box_len);
    Float4 pi = pos[i];
    float ri = radius[i];
    PackCellWalk walk = pack_cell_walk(pi, box_min, box_len, inv_cell, nx, ny, nz, per);
    for (int cell = pack_next_cell(&walk); cell >= 0; cell = pack_next_cell(&walk)) {
        for (int s = cell_offsets[cell]; s < cell_offsets[cell + 1]; ++s) {
            int j = cell_atoms[s];
            if (j <= i || mol_id[j] == mol_id[i]) { continue; }
            if (movable[i] == 0 && movable[j] == 0) { continue; }
            float dx; float dy; float dz;
            pack_delta(pi, pos[j], box_len, per, &dx, &dy, &dz);
            float d2 = dx * dx + dy * dy + dz * dz;
            float t = ri + radius[j];
            float t2 = t * t;
            if (d2 < t2) {
                float f = 4.0f * fscale[i] * fscale[j] * (d2 - t2);
                float gx = f * dx; float gy = f * dy; float gz = f * dz;
                atomicAdd(&out_grad[i].x, gx); atomicAdd(&out_grad[i].y, gy); atomicAdd(&out_grad[i].z, gz);
                atomicAdd(&out_grad[j].x, -gx); atomicAdd(&out_grad[j].y, -gy); atomicAdd(&out_grad[j].z, -gz);
        }
        }
    }
}

__global__ void pack_short_tol_penalty_grad_cells(const Float4* pos, const float* radius, const float* short_radius,
                                                  const float* fscale, const float* short_scale,
                                                  const unsigned char* use_short, const int* mol_id,
                                                  const unsigned char* movable, int n_atoms, Float4 box_min,
                                                  Float4 box_len, float cell_size, float inv_cell, int nx, int ny,
                                                  int nz, const int* cell_offsets, const int* cell_atoms,
                                                  float* out_penalty, Float4* out_grad) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n_atoms) { return; }
    int per = pack_is_periodic(box_len);
    Float4 pi = pos[i];
    float ri = radius[i];
    PackCellWalk walk = pack_cell_walk(pi, box_min, box_len, inv_cell, nx, ny, nz, per);
    float sum = 0.0f;
    for (int cell = pack_next_cell(&walk); cell >= 0; cell = pack_next_cell(&walk)) {
        for (int s = cell_offsets[cell]; s < cell_offsets[cell + 1]; ++s) {
            int j = cell_atoms[s];
            if (j <= i || mol_id[j] == mol_id[i]) { continue; }
            if (movable[i] == 0 && movable[j] == 0) { continue; }
            if (use_short[i] == 0 && use_short[j] == 0) { continue; }
            float dx; float dy; float dz;
            pack_delta(pi, pos[j], box_len, per, &dx, &dy, &dz);
            float d2 = dx * dx + dy * dy + dz * dz;
            float t = ri + radius[j];
            if (d2 < t * t) { continue; }
            float sr = short_radius[i] + short_radius[j];
            if (sr <= 0.0f) { continue; }
            float s2 = sr * sr;
            if (d2 < s2) {
                float weight = fscale[i] * fscale[j] * sqrtf(short_scale[i] * short_scale[j]);
                float e = d2 - s2;
                sum += weight * e * e;
                float f = 4.0f * weight * e;
                float gx = f * dx; float gy = f * dy; float gz = f * dz;
                atomicAdd(&out_grad[i].x, gx); atomicAdd(&out_grad[i].y, gy); atomicAdd(&out_grad[i].z, gz);
                atomicAdd(&out_grad[j].x, -gx); atomicAdd(&out_grad[j].y, -gy); atomicAdd(&out_grad[j].z, -gz);
        }
        }
    }
    out_penalty[i] = sum;
}

/* One constraint's violation v (0 when satisfied) and the gradient of v
   with respect to the position. mode 0: inside / above; mode 1: outside /
   below. */
__device__ __forceinline__ float pack_constraint_violation(Float4 p, int type, int mode, Float4 a, Float4 b,
                                                           float* gx, float* gy, float* gz) {
    *gx = 0.0f; *gy = 0.0f; *gz = 0.0f;
    if (type == 0) {
        float lo[3]; float hi[3]; float q[3]; float g[3];
        lo[0] = a.x; lo[1] = a.y; lo[2] = a.z; hi[0] = a.w; hi[1] = b.x; hi[2] = b.y;
        q[0] = p.x; q[1] = p.y; q[2] = p.z;
        if (mode == 0) {
            float v2 = 0.0f;
            for (int k = 0; k < 3; ++k) {
                g[k] = 0.0f;
                if (q[k] < lo[k]) { float d = lo[k] - q[k]; v2 += d * d; g[k] = -d; }
                else if (q[k] > hi[k]) { float d = q[k] - hi[k]; v2 += d * d; g[k] = d; }
            }
            float v = sqrtf(v2);
            if (v > 0.0f) { *gx = g[0] / v; *gy = g[1] / v; *gz = g[2] / v; }
            return v;
        }
        float best = 1.0e30f; int axis = -1; float sign = 0.0f;
        for (int k = 0; k < 3; ++k) {
            if (q[k] <= lo[k] || q[k] >= hi[k]) { return 0.0f; }
            float dl = q[k] - lo[k]; float dh = hi[k] - q[k];
            if (dl < best) { best = dl; axis = k; sign = 1.0f; }
            if (dh < best) { best = dh; axis = k; sign = -1.0f; }
        }
        if (axis == 0) { *gx = sign; } else if (axis == 1) { *gy = sign; } else { *gz = sign; }
        return best;
    }
    if (type == 1) {
        float dx = p.x - a.x; float dy = p.y - a.y; float dz = p.z - a.z;
        float r = sqrtf(dx * dx + dy * dy + dz * dz);
        float v = mode == 0 ? r - a.w : a.w - r;
        if (v <= 0.0f) { return 0.0f; }
        if (r > 0.0f) {
            float s = mode == 0 ? 1.0f / r : -1.0f / r;
            *gx = dx * s; *gy = dy * s; *gz = dz * s;
        }
        return v;
    }
    if (type == 2) {
        float rx = a.w; float ry = b.x; float rz = b.y;
        if (rx <= 0.0f || ry <= 0.0f || rz <= 0.0f) { return 0.0f; }
        float dx = p.x - a.x; float dy = p.y - a.y; float dz = p.z - a.z;
        float f = dx * dx / (rx * rx) + dy * dy / (ry * ry) + dz * dz / (rz * rz);
        float v = mode == 0 ? f - 1.0f : 1.0f - f;
        if (v <= 0.0f) { return 0.0f; }
        float s = mode == 0 ? 2.0f : -2.0f;
        *gx = s * dx / (rx * rx); *gy = s * dy / (ry * ry); *gz = s * dz / (rz * rz);
        return v;
    }
    if (type == 3) {
        float alen = sqrtf(b.x * b.x + b.y * b.y + b.z * b.z);
        if (alen <= 0.0f) { return 0.0f; }
        float ux = b.x / alen; float uy = b.y / alen; float uz = b.z / alen;
        float dx = p.x - a.x; float dy = p.y - a.y; float dz = p.z - a.z;
        float t = dx * ux + dy * uy + dz * uz;
        float qx = dx - t * ux; float qy = dy - t * uy; float qz = dz - t * uz;
        float rad = sqrtf(qx * qx + qy * qy + qz * qz);
        float h = b.w; float r = a.w;
        if (mode == 0) {
            float vt = 0.0f; float gt = 0.0f;
            if (t < 0.0f) { vt = -t; gt = -1.0f; } else if (t > h) { vt = t - h; gt = 1.0f; }
            float vr = rad > r ? rad - r : 0.0f;
            float v = sqrtf(vt * vt + vr * vr);
            if (v <= 0.0f) { return 0.0f; }
            float hx = vt * gt * ux; float hy = vt * gt * uy; float hz = vt * gt * uz;
            if (vr > 0.0f && rad > 0.0f) { hx += vr * qx / rad; hy += vr * qy / rad; hz += vr * qz / rad; }
            *gx = hx / v; *gy = hy / v; *gz = hz / v;
            return v;
        }
        if (t <= 0.0f || t >= h || rad >= r) { return 0.0f; }
        float v = t; float hx = -ux; float hy = -uy; float hz = -uz;
        if (h - t < v) { v = h - t; hx = ux; hy = uy; hz = uz; }
        if (r - rad < v) {
            v = r - rad;
            if (rad > 0.0f) { hx = -qx / rad; hy = -qy / rad; hz = -qz / rad; }
            else { hx = 0.0f; hy = 0.0f; hz = 0.0f; }
        }
        *gx = hx; *gy = hy; *gz = hz;
        return v;
    }
    if (type == 4) {
        float nlen = sqrtf(b.x * b.x + b.y * b.y + b.z * b.z);
        if (nlen <= 0.0f) { return 0.0f; }
        float nx = b.x / nlen; float ny = b.y / nlen; float nz = b.z / nlen;
        float s = (p.x - a.x) * nx + (p.y - a.y) * ny + (p.z - a.z) * nz;
        if (mode == 0) {
            if (s >= 0.0f) { return 0.0f; }
            *gx = -nx; *gy = -ny; *gz = -nz;
            return -s;
        }
        if (s <= 0.0f) { return 0.0f; }
        *gx = nx; *gy = ny; *gz = nz;
        return s;
    }
    if (type == 5) {
        float sx = b.x; float sy = b.y;
        if (sx <= 0.0f || sy <= 0.0f) { return 0.0f; }
        float ex = (p.x - a.x) / sx; float ey = (p.y - a.y) / sy;
        float e = expf(-0.5f * (ex * ex + ey * ey));
        float zs = a.z + a.w * e;
        float dzdx = -a.w * e * ex / sx;
        float dzdy = -a.w * e * ey / sy;
        if (mode == 0) {
            if (p.z >= zs) { return 0.0f; }
            *gx = dzdx; *gy = dzdy; *gz = -1.0f;
            return zs - p.z;
        }
        if (p.z <= zs) { return 0.0f; }
        *gx = -dzdx; *gy = -dzdy; *gz = 1.0f;
        return p.z - zs;
    }
    return 0.0f;
}

__global__ void pack_constraint_penalty(const Float4* pos, const unsigned char* types, const unsigned char* modes,
                                        const Float4* data0, const Float4* data1, const int* atom_offsets,
                                        const int* atom_constraints, int n_atoms, float* out_sum, Float4* out_grad,
                                        float* out_max_val, float* out_max_violation) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n_atoms) { return; }
    Float4 p = pos[i];
    float sum = 0.0f; float gsx = 0.0f; float gsy = 0.0f; float gsz = 0.0f;
    float max_val = 0.0f; float max_violation = 0.0f;
    for (int s = atom_offsets[i]; s < atom_offsets[i + 1]; ++s) {
        int c = atom_constraints[s];
        float gx; float gy; float gz;
        float v = pack_constraint_violation(p, (int)types[c], (int)modes[c], data0[c], data1[c], &gx, &gy, &gz);
        if (v <= 0.0f) { continue; }
        float value = v * v;
        sum += value;
        gsx += 2.0f * v * gx; gsy += 2.0f * v * gy; gsz += 2.0f * v * gz;
        if (value > max_val) { max_val = value; }
        float worst = v > value ? v : value;
        if (worst > max_violation) { max_violation = worst; }
    }
    out_sum[i] = sum;
    Float4 g;
    g.x = gsx; g.y = gsy; g.z = gsz; g.w = 0.0f;
    out_grad[i] = g;
    out_max_val[i] = max_val;
    out_max_violation[i] = max_violation;
}

__global__ void pack_relax_accum(const Float4* pos, const float* radius, const int* mol_id,
                                 const unsigned char* mol_movable, int n_atoms, int n_mols, Float4 box_min,
                                 float cell_size, float inv_cell, int nx, int ny, int nz, const int* cell_offsets,
                                 const int* cell_atoms, Float4* out_disp, float* out_max) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n_atoms) { return; }
    int mi = mol_id[i] - 1;
    if (mi < 0 || mi >= n_mols) { return; }
    Float4 pi = pos[i];
    float ri = radius[i];
    Float4 no_box;
    no_box.x = 0.0f; no_box.y = 0.0f; no_box.z = 0.0f; no_box.w = 0.0f;
    PackCellWalk walk = pack_cell_walk(pi, box_min, no_box, inv_cell, nx, ny, nz, 0);
    for (int cell = pack_next_cell(&walk); cell >= 0; cell = pack_next_cell(&walk)) {
        for (int s = cell_offsets[cell]; s < cell_offsets[cell + 1]; ++s) {
            int j = cell_atoms[s];
            if (j >= i) { continue; }
            int mj = mol_id[j] - 1;
            if (mj < 0 || mj >= n_mols || mj == mi) { continue; }
            Float4 pj = pos[j];
            float dx = pi.x - pj.x; float dy = pi.y - pj.y; float dz = pi.z - pj.z;
            float d = sqrtf(dx * dx + dy * dy + dz * dz);
            float t = ri + radius[j];
            if (!(d < t)) { continue; }
            float o = t - d;
            atomicMaxFloat(out_max, o);
            float ux; float uy; float uz;
            if (d <= 1.0e-6f) { pack_fallback_dir(i, j, &ux, &uy, &uz); }
            else { ux = dx / d; uy = dy / d; uz = dz / d; }
            int move_i = mol_movable[mi] != 0 ? 1 : 0;
            int move_j = mol_movable[mj] != 0 ? 1 : 0;
            float si = 0.0f; float sj = 0.0f;
            if (move_i != 0 && move_j != 0) { si = 0.5f * o; sj = 0.5f * o; }
            else if (move_i != 0) { si = o; }
            else if (move_j != 0) { sj = o; }
            if (si != 0.0f) {
                atomicAdd(&out_disp[mi].x, ux * si); atomicAdd(&out_disp[mi].y, uy * si);
                atomicAdd(&out_disp[mi].z, uz * si);
        }
        if (sj != 0.0f) {
            atomicAdd(&out_disp[mj].x, -ux * sj); atomicAdd(&out_disp[mj].y, -uy * sj);
            atomicAdd(&out_disp[mj].z, -uz * sj);
        }
        }
    }
}

}
