
/* ---- coordinate transforms ---- */

__global__ void shift_coords(const Float4* coords, int n_atoms, int n_frames, const Float4* shifts, float* out) {
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_atoms) { return; }
    Float4 p = coords[frame * n_atoms + idx];
    Float4 s = shifts[frame];
    int base = (frame * n_atoms + idx) * 3;
    out[base] = p.x + s.x; out[base + 1] = p.y + s.y; out[base + 2] = p.z + s.z;
}

__global__ void translate_coords(const Float4* coords, int n_atoms, int n_frames, float dx, float dy, float dz,
                                 float* out) {
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_atoms) { return; }
    Float4 p = coords[frame * n_atoms + idx];
    int base = (frame * n_atoms + idx) * 3;
    out[base] = p.x + dx; out[base + 1] = p.y + dy; out[base + 2] = p.z + dz;
}

__global__ void scale_coords(const Float4* coords, int n_atoms, int n_frames, float scale, float* out) {
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_atoms) { return; }
    Float4 p = coords[frame * n_atoms + idx];
    int base = (frame * n_atoms + idx) * 3;
    out[base] = p.x * scale; out[base + 1] = p.y * scale; out[base + 2] = p.z * scale;
}

__global__ void transform_coords(const Float4* coords, int n_atoms, int n_frames, const float* rot,
                                 const float* trans, float* out) {
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_atoms) { return; }
    Float4 p = coords[frame * n_atoms + idx];
    float x = p.x; float y = p.y; float z = p.z;
    int base = (frame * n_atoms + idx) * 3;
    out[base] = rot[0] * x + rot[1] * y + rot[2] * z + trans[0];
    out[base + 1] = rot[3] * x + rot[4] * y + rot[5] * z + trans[1];
    out[base + 2] = rot[6] * x + rot[7] * y + rot[8] * z + trans[2];
}

/* ---- selection gathering, cell replication, imaging ---- */

__global__ void gather_selection(const Float4* coords, const unsigned int* sel, int n_sel, int n_atoms,
                                 int n_frames, float* out) {
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_sel) { return; }
    Float4 p = coords[frame * n_atoms + (int)sel[idx]];
    int base = (frame * n_sel + idx) * 3;
    out[base] = p.x; out[base + 1] = p.y; out[base + 2] = p.z;
}

__global__ void replicate_cell(const Float4* coords, const unsigned int* sel, int n_sel, int n_atoms,
                               int n_frames, const Float4* cell, int rx, int ry, int rz, float* out) {
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames) { return; }
    int reps = rx * ry * rz;
    int total = n_sel * reps;
    if (idx >= total) { return; }
    int rep = idx / n_sel;
    int k = idx - rep * n_sel;
    int iz = rep % rz;
    int iy = (rep / rz) % ry;
    int ix = rep / (ry * rz);
    Float4 a = cell[3 * frame]; Float4 b = cell[3 * frame + 1]; Float4 c = cell[3 * frame + 2];
    float fx = (float)ix; float fy = (float)iy; float fz = (float)iz;
    float sx = fx * a.x + fy * b.x + fz * c.x;
    float sy = fx * a.y + fy * b.y + fz * c.y;
    float sz = fx * a.z + fy * b.z + fz * c.z;
    Float4 p = coords[frame * n_atoms + (int)sel[k]];
    int base = (frame * total + idx) * 3;
    out[base] = p.x + sx; out[base + 1] = p.y + sy; out[base + 2] = p.z + sz;
}

__global__ void image_coords(const Float4* coords, int n_atoms, int n_frames, const Float4* cell, const Float4* inv,
                             const unsigned int* mask, float* out) {
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_atoms) { return; }
    Float4 p = coords[frame * n_atoms + idx];
    float x = p.x; float y = p.y; float z = p.z;
    int base = (frame * n_atoms + idx) * 3;
    if (mask[idx] == 0u) { out[base] = x; out[base + 1] = y; out[base + 2] = z; return; }
    Float4 c0 = cell[3 * frame]; Float4 c1 = cell[3 * frame + 1]; Float4 c2 = cell[3 * frame + 2];
    Float4 r0 = inv[3 * frame]; Float4 r1 = inv[3 * frame + 1]; Float4 r2 = inv[3 * frame + 2];
    float fa = r0.x * x + r1.x * y + r2.x * z;
    float fb = r0.y * x + r1.y * y + r2.y * z;
    float fc = r0.z * x + r1.z * y + r2.z * z;
    fa -= floorf(fa); fb -= floorf(fb); fc -= floorf(fc);
    out[base] = fa * c0.x + fb * c1.x + fc * c2.x;
    out[base + 1] = fa * c0.y + fb * c1.y + fc * c2.y;
    out[base + 2] = fa * c0.z + fb * c1.z + fc * c2.z;
}
