
/* ---- torsion state counts ---- */

__global__ void torsion_diffusion_counts(const Float4* coords, const unsigned int* torsions, int n_torsions,
                                         int n_atoms, int n_frames, unsigned int* counts) {
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_torsions) { return; }
    Float4 a = coords[frame * n_atoms + (int)torsions[4 * idx]];
    Float4 b = coords[frame * n_atoms + (int)torsions[4 * idx + 1]];
    Float4 c = coords[frame * n_atoms + (int)torsions[4 * idx + 2]];
    Float4 d = coords[frame * n_atoms + (int)torsions[4 * idx + 3]];
    float phi = dihedral_from_vectors(a.x - b.x, a.y - b.y, a.z - b.z,
                                      c.x - b.x, c.y - b.y, c.z - b.z,
                                      d.x - c.x, d.y - c.y, d.z - c.z, 1, 0);
    int cls;
    if (phi > 150.0f || phi < -150.0f) { cls = 0; }
    else if (phi > -30.0f && phi < 30.0f) { cls = 1; }
    else if (phi > 0.0f) { cls = 2; }
    else { cls = 3; }
    atomicAdd(&counts[frame * 4 + cls], 1u);
}

/* ---- water count grid ---- */

__global__ void water_count(const Float4* coords, const unsigned int* sel, int n_sel, int n_atoms, int frame,
                            float center_x, float center_y, float center_z, float box_x, float box_y, float box_z,
                            float region_x, float region_y, float region_z, int dim_x, int dim_y, int dim_z,
                            float scale, unsigned int* counts) {
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (idx >= n_sel) { return; }
    Float4 p = coords[frame * n_atoms + (int)sel[idx]];
    float x = p.x * scale - center_x;
    float y = p.y * scale - center_y;
    float z = p.z * scale - center_z;
    /* Tests in a form that a not-a-number fails, before any conversion. */
    if (!(x >= 0.0f && y >= 0.0f && z >= 0.0f && x <= region_x && y <= region_y && z <= region_z)) { return; }
    float fx = floorf(x / box_x);
    float fy = floorf(y / box_y);
    float fz = floorf(z / box_z);
    if (!(fx >= 0.0f && fy >= 0.0f && fz >= 0.0f && fx < (float)dim_x && fy < (float)dim_y && fz < (float)dim_z)) {
        return;
    }
    int ix = (int)fx;
    int iy = (int)fy;
    int iz = (int)fz;
    if (ix >= dim_x || iy >= dim_y || iz >= dim_z) { return; }
    atomicAdd(&counts[ix + dim_x * (iy + dim_y * iz)], 1u);
}

/* Folds one frame's voxel counts into the per-voxel statistics of the frames
   folded so far, one thread per voxel (first_frame set for the first, which
   starts them): sum and sum of squares of the counts, smallest, largest,
   first and last. The frame's counts are zeroed for the next frame. */
__global__ void water_count_fold(unsigned int* counts, int n_cells, int first_frame, unsigned long long* sum,
                                 unsigned long long* sq_sum, unsigned int* min_count, unsigned int* max_count,
                                 unsigned int* first, unsigned int* last) {
    int v = blockIdx.x * blockDim.x + threadIdx.x;
    if (v >= n_cells) { return; }
    unsigned int c = counts[v];
    unsigned long long c64 = (unsigned long long)c;
    counts[v] = 0u;
    last[v] = c;
    if (first_frame != 0) {
        sum[v] = c64;
        sq_sum[v] = c64 * c64;
        min_count[v] = c;
        max_count[v] = c;
        first[v] = c;
        return;
    }
    sum[v] += c64;
    sq_sum[v] += c64 * c64;
    if (c < min_count[v]) { min_count[v] = c; }
    if (c > max_count[v]) { max_count[v] = c; }
}
