
}

extern "C" {

/* ---- group centres and kinetic energies ---- */

__global__ void group_com_accum(const Float4* coords, const unsigned int* group_offsets,
                                const unsigned int* group_indices, const float* masses, int n_groups, int n_atoms,
                                int n_frames, int team, float* sum_x, float* sum_y, float* sum_z,
                                float* mass_sum) {
    extern __shared__ float zk_shm[];
    int frame = blockIdx.y;
    int lane = (int)threadIdx.x % team;
    int group = team_group(team, n_groups, n_frames);
    int live = group >= 0;
    float v[4];
    v[0] = 0.0f; v[1] = 0.0f; v[2] = 0.0f; v[3] = 0.0f;
    if (live) {
        unsigned int start = group_offsets[group];
        unsigned int len = group_offsets[group + 1] - start;
        for (unsigned int k = (unsigned int)lane; k < len; k += (unsigned int)team) {
            unsigned int atom = group_indices[start + k];
            Float4 p = coords[frame * n_atoms + (int)atom];
            float m = masses[atom];
            v[0] += p.x * m; v[1] += p.y * m; v[2] += p.z * m; v[3] += m;
        }
    }
    float total = group_team_column(zk_shm, v, 4, team);
    if (!live) { return; }
    int idx = frame * n_groups + group;
    if (lane == 0) { sum_x[idx] = total; }
    if (lane == 1) { sum_y[idx] = total; }
    if (lane == 2) { sum_z[idx] = total; }
    if (lane == 3) { mass_sum[idx] = total; }
}

__global__ void group_com_finalize(const float* sum_x, const float* sum_y, const float* sum_z, const float* mass_sum,
                                   int n_groups, int n_frames, float scale, Float4* out) {
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (idx >= n_groups * n_frames) { return; }
    float m = mass_sum[idx];
    Float4 r;
    r.w = 1.0f;
    if (m == 0.0f) {
        r.x = 0.0f; r.y = 0.0f; r.z = 0.0f;
    } else {
        r.x = sum_x[idx] / m * scale; r.y = sum_y[idx] / m * scale; r.z = sum_z[idx] / m * scale;
    }
    out[idx] = r;
}

__global__ void group_dipole_accum(const Float4* coords, const unsigned int* group_offsets,
                                   const unsigned int* group_indices, const float* charges, int n_groups,
                                   int n_atoms, int n_frames, int team, float* sum_x, float* sum_y,
                                   float* sum_z) {
    extern __shared__ float zk_shm[];
    int frame = blockIdx.y;
    int lane = (int)threadIdx.x % team;
    int group = team_group(team, n_groups, n_frames);
    int live = group >= 0;
    float v[3];
    v[0] = 0.0f; v[1] = 0.0f; v[2] = 0.0f;
    if (live) {
        unsigned int start = group_offsets[group];
        unsigned int len = group_offsets[group + 1] - start;
        for (unsigned int k = (unsigned int)lane; k < len; k += (unsigned int)team) {
            unsigned int atom = group_indices[start + k];
            Float4 p = coords[frame * n_atoms + (int)atom];
            float q = charges[atom];
            v[0] += p.x * q; v[1] += p.y * q; v[2] += p.z * q;
        }
    }
    float total = group_team_column(zk_shm, v, 3, team);
    if (!live) { return; }
    int idx = frame * n_groups + group;
    if (lane == 0) { sum_x[idx] = total; }
    if (lane == 1) { sum_y[idx] = total; }
    if (lane == 2) { sum_z[idx] = total; }
}

__global__ void group_dipole_finalize(const float* sum_x, const float* sum_y, const float* sum_z, int n_groups,
                                      int n_frames, float scale, Float4* out) {
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (idx >= n_groups * n_frames) { return; }
    Float4 r;
    r.x = sum_x[idx] * scale; r.y = sum_y[idx] * scale; r.z = sum_z[idx] * scale; r.w = 0.0f;
    out[idx] = r;
}

__global__ void group_ke_accum(const Float4* coords, const unsigned int* group_offsets,
                               const unsigned int* group_indices, const float* masses, int n_groups, int n_atoms,
                               int n_frames, int team, float vel_scale, float* sum_ke) {
    extern __shared__ float zk_shm[];
    int frame = blockIdx.y;
    int lane = (int)threadIdx.x % team;
    int group = team_group(team, n_groups, n_frames);
    int live = group >= 0;
    float ke[1];
    ke[0] = 0.0f;
    if (live) {
        unsigned int start = group_offsets[group];
        unsigned int len = group_offsets[group + 1] - start;
        for (unsigned int k = (unsigned int)lane; k < len; k += (unsigned int)team) {
            unsigned int atom = group_indices[start + k];
            Float4 v = coords[frame * n_atoms + (int)atom];
            float m = masses[atom];
            float vx = v.x * vel_scale; float vy = v.y * vel_scale; float vz = v.z * vel_scale;
            ke[0] += 0.5f * m * (vx * vx + vy * vy + vz * vz);
        }
    }
    float total = group_team_column(zk_shm, ke, 1, team);
    if (live && lane == 0) { sum_ke[frame * n_groups + group] = total; }
}

/* ---- group orientations ---- */

/* (x, y, z) scaled to unit length (w 0); all zeros for the zero vector. */
__device__ __forceinline__ Float4 unit_or_zero(float x, float y, float z) {
    float norm = sqrtf(x * x + y * y + z * z);
    Float4 r;
    r.x = 0.0f; r.y = 0.0f; r.z = 0.0f; r.w = 0.0f;
    if (norm != 0.0f) { r.x = x / norm; r.y = y / norm; r.z = z / norm; }
    return r;
}

__global__ void orientation_plane(const Float4* coords, const unsigned int* anchors, int n_groups, int n_atoms,
                                  int n_frames, float scale, Float4* out) {
    int group = blockIdx.x * blockDim.x + threadIdx.x;
    int frame = blockIdx.y;
    if (frame >= n_frames || group >= n_groups) { return; }
    Float4 pa = coords[frame * n_atoms + (int)anchors[3 * group]];
    Float4 pb = coords[frame * n_atoms + (int)anchors[3 * group + 1]];
    Float4 pc = coords[frame * n_atoms + (int)anchors[3 * group + 2]];
    float e1x = (pa.x - pb.x) * scale; float e1y = (pa.y - pb.y) * scale; float e1z = (pa.z - pb.z) * scale;
    float e2x = (pa.x - pc.x) * scale; float e2y = (pa.y - pc.y) * scale; float e2z = (pa.z - pc.z) * scale;
    float nx = e1y * e2z - e1z * e2y;
    float ny = e1z * e2x - e1x * e2z;
    float nz = e1x * e2y - e1y * e2x;
    out[frame * n_groups + group] = unit_or_zero(nx, ny, nz);
}

__global__ void orientation_vector(const Float4* coords, const unsigned int* anchors, int n_groups, int n_atoms,
                                   int n_frames, float scale, Float4* out) {
    int group = blockIdx.x * blockDim.x + threadIdx.x;
    int frame = blockIdx.y;
    if (frame >= n_frames || group >= n_groups) { return; }
    Float4 pa = coords[frame * n_atoms + (int)anchors[3 * group]];
    Float4 pb = coords[frame * n_atoms + (int)anchors[3 * group + 1]];
    float vx = (pb.x - pa.x) * scale; float vy = (pb.y - pa.y) * scale; float vz = (pb.z - pa.z) * scale;
    out[frame * n_groups + group] = unit_or_zero(vx, vy, vz);
}

__global__ void orientation_vector_pbc(const Float4* coords, const unsigned int* anchors, int n_groups,
                                       int n_atoms, int n_frames, const Float4* boxes, float scale, Float4* out) {
    int group = blockIdx.x * blockDim.x + threadIdx.x;
    int frame = blockIdx.y;
    if (frame >= n_frames || group >= n_groups) { return; }
    Float4 pa = coords[frame * n_atoms + (int)anchors[3 * group]];
    Float4 pb = coords[frame * n_atoms + (int)anchors[3 * group + 1]];
    Float4 box = boxes[frame];
    float vx = wrap_pbc((pb.x - pa.x) * scale, box.x);
    float vy = wrap_pbc((pb.y - pa.y) * scale, box.y);
    float vz = wrap_pbc((pb.z - pa.z) * scale, box.z);
    out[frame * n_groups + group] = unit_or_zero(vx, vy, vz);
}

/* ---- hydrogen-bond counts ---- */

/* The hydrogen bonds of one donor in one frame. The frame's acceptors are
   filed by cell (host side, cells at least the distance cutoff wide): `pos`
   and `ids` hold them in cell order (positions and acceptor entry numbers),
   `starts` where each cell's run begins, `dims` the cells per axis; the
   donor visits the 3 x 3 x 3 cells about its own (fewer on an axis of one
   or two cells). fc and fi: the frame's cell rows and image record
   (min_image_cell), whose kind also says whether the grid wraps. With a hydrogen (has_h != 0) a
   pair also needs the donor-hydrogen-acceptor angle to be at least the
   cutoff: the cosine between hydrogen->donor and hydrogen->acceptor at most
   cos_cutoff (180 degrees is a straight bond). The acceptor is placed at its
   nearest image from the donor, the hydrogen at its nearest image from the
   donor as well. A donor, hydrogen or acceptor with a coordinate that is
   not finite is in no bond: its distances and cosines are not numbers, and
   every test is written so that a not-a-number fails it. */
__device__ __forceinline__ unsigned int hbond_donor_count(Float4 pd, Float4 ph, int has_h, unsigned int donor,
                                                          int cell, const unsigned int* dims,
                                                          const unsigned int* starts, const Float4* pos,
                                                          const unsigned int* ids, const unsigned int* acceptors,
                                                          const Float4* fc, const Float4* fi, float dist2,
                                                          float cos_cutoff) {
    float ux = 0.0f; float uy = 0.0f; float uz = 0.0f; float uu = 0.0f;
    if (has_h != 0) {
        ux = pd.x - ph.x; uy = pd.y - ph.y; uz = pd.z - ph.z;
        min_image_cell(&ux, &uy, &uz, fc, fi, 3.0e38f);
        uu = ux * ux + uy * uy + uz * uz;
        if (uu == 0.0f) { return 0u; }
    }
    int periodic = (fc[0].w == 1.0f || fc[0].w == 2.0f) ? 1 : 0;
    int nx = (int)dims[0]; int ny = (int)dims[1]; int nz = (int)dims[2];
    int cx = cell % nx; int cy = (cell / nx) % ny; int cz = cell / (nx * ny);
    unsigned int n = 0u;
    for (int k = 0; k < 27; ++k) {
        int c = cell_about(k, cx, cy, cz, nx, ny, nz, periodic);
        if (c < 0) { continue; }
        unsigned int end = starts[c + 1];
        for (unsigned int s = starts[c]; s < end; ++s) {
            Float4 pa = pos[s];
            float ax = pa.x - pd.x; float ay = pa.y - pd.y; float az = pa.z - pd.z;
            min_image_cell(&ax, &ay, &az, fc, fi, dist2);
            if (!(ax * ax + ay * ay + az * az <= dist2)) { continue; }
            if (acceptors[ids[s]] == donor) { continue; }
            if (has_h != 0) {
                float wx = ax + ux; float wy = ay + uy; float wz = az + uz;
                float ww = wx * wx + wy * wy + wz * wz;
                if (ww == 0.0f) { continue; }
                float cs = (ux * wx + uy * wy + uz * wz) / sqrtf(uu * ww);
                if (!(cs <= cos_cutoff)) { continue; }
            }
            ++n;
        }
    }
    return n;
}

/* One thread per donor entry d_first + i (i < d_count), frames on grid y:
   d_cell holds each donor entry's cell per frame (n_d a frame), pos and ids
   the acceptors in cell order (n_acc a frame), cell_start (from
   cell_base[frame]) the runs and dims the cells per axis of each frame;
   cell three rows per frame, inv the image record of each frame (15 rows:
   the inverse rows, then the cell's reach rows). A thread adds its count to
   the frame's counter. */
__global__ void hbond_count(const Float4* coords, const unsigned int* donors, const unsigned int* d_cell, int n_d,
                            int d_first, int d_count, int n_atoms, int n_frames, const unsigned int* acceptors,
                            const Float4* pos, const unsigned int* ids, int n_acc, const unsigned int* cell_start,
                            const unsigned int* cell_base, const unsigned int* dims, const Float4* cell,
                            const Float4* inv, float dist2, unsigned int* counts) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    int frame = blockIdx.y;
    if (frame >= n_frames || i >= d_count) { return; }
    int d = d_first + i;
    unsigned int donor = donors[d];
    Float4 pd = coords[frame * n_atoms + (int)donor];
    unsigned int n = hbond_donor_count(pd, pd, 0, donor, (int)d_cell[frame * n_d + d], dims + 3 * frame,
                                       cell_start + cell_base[frame], pos + frame * n_acc, ids + frame * n_acc,
                                       acceptors, cell + 3 * frame, inv + 15 * frame, dist2, 0.0f);
    if (n > 0u) { atomicAdd(&counts[frame], n); }
}

/* ---- solvation-grid placement ---- */

__global__ void gist_counts_orient(const Float4* coords, int n_atoms, int frame, const unsigned int* oxy_idx,
                                   const unsigned int* h1_idx, const unsigned int* h2_idx,
                                   const unsigned int* orient_valid, int n_waters,
                                   float center_x, float center_y, float center_z,
                                   float origin_x, float origin_y, float origin_z, float spacing,
                                   int dim_x, int dim_y, int dim_z, int orientation_bins, float length_scale,
                                   unsigned int* out_cell, unsigned int* out_bin) {
    int wi = blockIdx.x * blockDim.x + threadIdx.x;
    if (wi >= n_waters) { return; }
    out_cell[wi] = 0xFFFFFFFFu;
    out_bin[wi] = 0xFFFFFFFFu;
    int oi = (int)oxy_idx[wi];
    if (oi < 0 || oi >= n_atoms) { return; }
    Float4 po = coords[frame * n_atoms + oi];
    float ox = po.x * length_scale; float oy = po.y * length_scale; float oz = po.z * length_scale;
    float fx = (ox - origin_x) / spacing;
    float fy = (oy - origin_y) / spacing;
    float fz = (oz - origin_z) / spacing;
    /* Tests in a form that a not-a-number fails, before any conversion. */
    float cx = floorf(fx); float cy = floorf(fy); float cz = floorf(fz);
    if (!(cx >= 0.0f && cy >= 0.0f && cz >= 0.0f && cx < (float)dim_x && cy < (float)dim_y && cz < (float)dim_z)) {
        return;
    }
    int ix = (int)cx; int iy = (int)cy; int iz = (int)cz;
    if (ix >= dim_x || iy >= dim_y || iz >= dim_z) { return; }
    out_cell[wi] = (unsigned int)ix + (unsigned int)dim_x * ((unsigned int)iy + (unsigned int)dim_y * (unsigned int)iz);
    if (orient_valid[wi] == 0u) { return; }
    int h1 = (int)h1_idx[wi];
    int h2 = (int)h2_idx[wi];
    if (h1 < 0 || h2 < 0 || h1 >= n_atoms || h2 >= n_atoms) { return; }
    Float4 p1 = coords[frame * n_atoms + h1];
    Float4 p2 = coords[frame * n_atoms + h2];
    float mx = 0.5f * ((p1.x + p2.x) * length_scale);
    float my = 0.5f * ((p1.y + p2.y) * length_scale);
    float mz = 0.5f * ((p1.z + p2.z) * length_scale);
    float hx = mx - ox; float hy = my - oy; float hz = mz - oz;
    float rx = ox - center_x; float ry = oy - center_y; float rz = oz - center_z;
    float lh = sqrtf(hx * hx + hy * hy + hz * hz);
    float lr = sqrtf(rx * rx + ry * ry + rz * rz);
    if (!(lh > 0.0f) || !(lr > 0.0f)) { return; }
    float cs = (hx * rx + hy * ry + hz * rz) / (lh * lr);
    if (cs != cs) { return; } /* not a number (an infinite vector): no bin */
    cs = fminf(1.0f, fmaxf(-1.0f, cs));
    float fb = floorf(((cs + 1.0f) * 0.5f) * (float)orientation_bins);
    if (!(fb >= 0.0f)) { fb = 0.0f; }
    if (!(fb < (float)orientation_bins)) { fb = (float)(orientation_bins - 1); }
    int bin = (int)fb;
    if (bin >= orientation_bins) { bin = orientation_bins - 1; }
    out_bin[wi] = (unsigned int)bin;
}

/* ---- hydrogen-bond counts (distance and angle criteria) ---- */

/* As hbond_count, with the hydrogen of each donor entry (hydrogens[d]) and
   the angle test of hbond_donor_count. */
__global__ void hbond_count_angle(const Float4* coords, const unsigned int* donors, const unsigned int* hydrogens,
                                  const unsigned int* d_cell, int n_d, int d_first, int d_count, int n_atoms,
                                  int n_frames, const unsigned int* acceptors, const Float4* pos,
                                  const unsigned int* ids, int n_acc, const unsigned int* cell_start,
                                  const unsigned int* cell_base, const unsigned int* dims, const Float4* cell,
                                  const Float4* inv, float dist2, float cos_cutoff, unsigned int* counts) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    int frame = blockIdx.y;
    if (frame >= n_frames || i >= d_count) { return; }
    int d = d_first + i;
    unsigned int donor = donors[d];
    Float4 pd = coords[frame * n_atoms + (int)donor];
    Float4 ph = coords[frame * n_atoms + (int)hydrogens[d]];
    unsigned int n = hbond_donor_count(pd, ph, 1, donor, (int)d_cell[frame * n_d + d], dims + 3 * frame,
                                       cell_start + cell_base[frame], pos + frame * n_acc, ids + frame * n_acc,
                                       acceptors, cell + 3 * frame, inv + 15 * frame, dist2, cos_cutoff);
    if (n > 0u) { atomicAdd(&counts[frame], n); }
}
