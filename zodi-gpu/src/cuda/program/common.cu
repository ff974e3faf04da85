extern "C" {

/* 16-byte aligned so that a whole record is one vector load. */
struct alignas(16) Float4 { float x; float y; float z; float w; };

/* Whether x, y and z are all finite (not infinite, not a number). */
__device__ __forceinline__ int finite3(float x, float y, float z) {
    return fabsf(x) <= 3.402823466e+38f && fabsf(y) <= 3.402823466e+38f && fabsf(z) <= 3.402823466e+38f;
}

__device__ __forceinline__ int finite_xyz(Float4 p) { return finite3(p.x, p.y, p.z); }

__device__ __forceinline__ float wrap_pbc(float d, float box) {
    if (box > 0.0f) { d -= roundf(d / box) * box; }
    return d;
}

/* Squared distance from a to b, each axis wrapped into an orthorhombic box
   (an edge of 0 is not periodic). */
__device__ __forceinline__ float pbc_dist2(Float4 a, Float4 b, Float4 box) {
    float dx = wrap_pbc(b.x - a.x, box.x);
    float dy = wrap_pbc(b.y - a.y, box.y);
    float dz = wrap_pbc(b.z - a.z, box.z);
    return dx * dx + dy * dy + dz * dz;
}

__device__ __forceinline__ void wrap_triclinic(float* dx, float* dy, float* dz,
                                               Float4 c0, Float4 c1, Float4 c2,
                                               Float4 r0, Float4 r1, Float4 r2) {
    float x = *dx; float y = *dy; float z = *dz;
    float sa = r0.x * x + r1.x * y + r2.x * z;
    float sb = r0.y * x + r1.y * y + r2.y * z;
    float sc = r0.z * x + r1.z * y + r2.z * z;
    sa -= roundf(sa); sb -= roundf(sb); sc -= roundf(sc);
    *dx = sa * c0.x + sb * c1.x + sc * c2.x;
    *dy = sa * c0.y + sb * c1.y + sc * c2.y;
    *dz = sa * c0.z + sb * c1.z + sc * c2.z;
}

/* What nearest_image_triclinic needs of one frame's cell beyond its rows
   and their inverse, worked out on the host once per frame: its reach rows.
   Row 0: 1 / the height across each cell vector, and safe2, the squared
   length up to which the rounded image is the nearest one (a quarter of the
   shortest lattice vector's: |d + L| >= |L| - |d| >= |d| for every lattice
   vector L when |d| <= |L| / 2). Row 1: others2, the squared length below
   which no image but the rounded one lies (another has a fractional
   coordinate of at least 1/2 in magnitude: half the least height), whether
   the cell has a reduced basis (1 or 0), and the count of its relevant
   vectors (7 with a reduced basis, else 0). A cell with its vectors
   along the axes, or without a volume, keeps the rounded image at any
   length. In a cell too skewed for a search of at most 3 lattice vectors
   along each cell vector, also a reduced basis: rows 2..4 the matrix w,
   row by row, which takes the fractional coordinates of the cell's own
   basis to the reduced one's (s' = s w), and rows 5..11 the relevant
   vectors b0, b1, b2, b0 + b1, b0 + b2, b1 + b2, b0 + b1 + b2 of an obtuse
   superbase whose first three rows b are the reduced basis, each with half
   its squared length (a little more) in w. The image records of the
   kernels that image in a triclinic cell hold each frame's three inverse
   rows and then its 12 reach rows (15 rows a frame). */

/* In a cell with a reduced basis (its reach rows `reach`): (x, y, z), an
   image with fractional coordinates sa, sb, sc, becomes its rounded image in
   the reduced basis and then descends across the planes halfway to the
   relevant vectors while it lies beyond one, each move shortening it, into
   the Voronoi cell: the nearest image. */
__device__ __forceinline__ float descend_reduced(float* dx, float* dy, float* dz, float sa, float sb, float sc,
                                                 const Float4* reach) {
    Float4 w0 = reach[2]; Float4 w1 = reach[3]; Float4 w2 = reach[4];
    const Float4* rel = reach + 5;
    /* (a count read from the rows, not a constant: the loop over the
       vectors is not unrolled, nor the vectors held across the moves) */
    int n_rel = reach[1].z < 7.0f ? (int)reach[1].z : 7;
    float na = roundf(sa * w0.x + sb * w1.x + sc * w2.x);
    float nb = roundf(sa * w0.y + sb * w1.y + sc * w2.y);
    float nc = roundf(sa * w0.z + sb * w1.z + sc * w2.z);
    Float4 b0 = rel[0]; Float4 b1 = rel[1]; Float4 b2 = rel[2];
    float x = *dx - (na * b0.x + nb * b1.x + nc * b2.x);
    float y = *dy - (na * b0.y + nb * b1.y + nc * b2.y);
    float z = *dz - (na * b0.z + nb * b1.z + nc * b2.z);
    for (int moves = 0; moves < 64; ++moves) {
        int worst = -1; float most = 0.0f; float sign = 1.0f;
        for (int j = 0; j < n_rel; ++j) {
            Float4 v = rel[j];
            float p = x * v.x + y * v.y + z * v.z;
            float over = fabsf(p) - v.w;
            if (over > most) { most = over; worst = j; sign = p > 0.0f ? 1.0f : -1.0f; }
        }
        if (worst < 0) { break; }
        Float4 v = rel[worst];
        x -= sign * v.x; y -= sign * v.y; z -= sign * v.z;
    }
    *dx = x; *dy = y; *dz = z;
    return x * x + y * y + z * z;
}

/* Past the reach of the rounded image (x, y, z) (squared length d2, want2
   the least of d2 and within2), in the cell with rows c0, c1, c2, inverse
   rows r0, r1, r2 and reach rows `reach`: every lattice vector that can
   make it shorter than sqrt(want2) is tried: such an image has each
   fractional coordinate within r / (height) of 0, at most 3 cell vectors
   away (and none is shorter than the least (1 - |s_k|) h_k). In a cell
   where 3 may not be enough (a reduced basis), the descent of
   descend_reduced. Returns the image (x, y, z) and its squared length (w).
   The search keeps the multiples of the best image and forms it once at
   the end (as each image was formed), which holds fewer values. */
__device__ __forceinline__ Float4 nearer_image(float x, float y, float z, float d2, float want2,
                                               Float4 c0, Float4 c1, Float4 c2, Float4 r0, Float4 r1, Float4 r2,
                                               const Float4* reach) {
    Float4 out; out.x = x; out.y = y; out.z = z; out.w = d2;
    Float4 ih = reach[0];
    float sa = r0.x * x + r1.x * y + r2.x * z;
    float sb = r0.y * x + r1.y * y + r2.y * z;
    float sc = r0.z * x + r1.z * y + r2.z * z;
    float bound = fminf((1.0f - fabsf(sa)) / ih.x, fminf((1.0f - fabsf(sb)) / ih.y, (1.0f - fabsf(sc)) / ih.z));
    if (bound * bound * 0.9999f >= want2) { return out; }
    if (reach[1].y != 0.0f) {
        out.w = descend_reduced(&out.x, &out.y, &out.z, sa, sb, sc, reach);
        return out;
    }
    float r = sqrtf(want2) * 1.0001f;
    float lo0 = fmaxf(ceilf(-sa - r * ih.x), -3.0f); float hi0 = fminf(floorf(-sa + r * ih.x), 3.0f);
    float lo1 = fmaxf(ceilf(-sb - r * ih.y), -3.0f); float hi1 = fminf(floorf(-sb + r * ih.y), 3.0f);
    float lo2 = fmaxf(ceilf(-sc - r * ih.z), -3.0f); float hi2 = fminf(floorf(-sc + r * ih.z), 3.0f);
    if (!(lo0 <= hi0 && lo1 <= hi1 && lo2 <= hi2)) { return out; }
    /* (whole numbers of at most 3 in magnitude: exact as floats) */
    float bi = 0.0f; float bj = 0.0f; float bk = 0.0f;
    for (float i = lo0; i <= hi0; i += 1.0f) {
        for (float j = lo1; j <= hi1; j += 1.0f) {
            for (float k = lo2; k <= hi2; k += 1.0f) {
                if (i == 0.0f && j == 0.0f && k == 0.0f) { continue; }
                float ex = x + (i * c0.x + j * c1.x + k * c2.x);
                float ey = y + (i * c0.y + j * c1.y + k * c2.y);
                float ez = z + (i * c0.z + j * c1.z + k * c2.z);
                float e2 = ex * ex + ey * ey + ez * ez;
                if (e2 < out.w) { out.w = e2; bi = i; bj = j; bk = k; }
            }
        }
    }
    if (out.w < d2) {
        out.x = x + (bi * c0.x + bj * c1.x + bk * c2.x);
        out.y = y + (bi * c0.y + bj * c1.y + bk * c2.y);
        out.z = z + (bi * c0.z + bj * c1.z + bk * c2.z);
    }
    return out;
}

/* The nearest image of (dx, dy, dz) in a triclinic cell, updated in place;
   returns its squared length. The cell's rows c0, c1, c2, inverse rows r0,
   r1, r2 and its reach rows `reach`. The rounded image of wrap_triclinic
   first; longer than sqrt(safe2), and where another image could be shorter
   than sqrt(within2), nearer_image. */
__device__ __forceinline__ float nearest_image_triclinic(float* dx, float* dy, float* dz,
                                                         Float4 c0, Float4 c1, Float4 c2,
                                                         Float4 r0, Float4 r1, Float4 r2,
                                                         const Float4* reach, float within2) {
    wrap_triclinic(dx, dy, dz, c0, c1, c2, r0, r1, r2);
    float x = *dx; float y = *dy; float z = *dz;
    float d2 = x * x + y * y + z * z;
    float want2 = fminf(d2, within2);
    /* (nor for a difference that is not finite) */
    if (!(d2 > reach[0].w && want2 > reach[1].x && d2 < 3.0e38f)) { return d2; }
    Float4 e = nearer_image(x, y, z, d2, want2, c0, c1, c2, r0, r1, r2, reach);
    *dx = e.x; *dy = e.y; *dz = e.z;
    return e.w;
}

/* The squared length past which nearest_image_triclinic may search past
   the rounded image, for images shorter than sqrt(within2) in the cell with
   reach rows `reach`: the greater of safe2 and others2, or infinity where
   within2 is no more than others2 (every image shorter than sqrt(within2)
   is then the rounded one). A rounded image no longer than this is the one
   nearest_image_triclinic returns. */
__device__ __forceinline__ float rounded_reach2(const Float4* reach, float within2) {
    float others2 = reach[1].x;
    return within2 <= others2 ? __uint_as_float(0x7F800000u) : fmaxf(reach[0].w, others2);
}

/* wrap_triclinic in the cell whose rows and inverse rows are rows[0..2] and
   rows[3..5], read one float at a time where used: in a loop over pairs,
   four-wide loads of the six rows would hold their unused w, and all of
   them at once, in registers. The same arithmetic: the same image. */
__device__ __forceinline__ void wrap_triclinic_rows(float* dx, float* dy, float* dz, const Float4* rows) {
    const float* q = (const float*)rows;
    float x = *dx; float y = *dy; float z = *dz;
    float sa = q[12] * x + q[16] * y + q[20] * z;
    float sb = q[13] * x + q[17] * y + q[21] * z;
    float sc = q[14] * x + q[18] * y + q[22] * z;
    sa -= roundf(sa); sb -= roundf(sb); sc -= roundf(sc);
    *dx = sa * q[0] + sb * q[4] + sc * q[8];
    *dy = sa * q[1] + sb * q[5] + sc * q[9];
    *dz = sa * q[2] + sb * q[6] + sc * q[10];
}

/* Nearest image of (dx, dy, dz) in one frame's cell, given as three cell
   rows and the frame's image record (three rows of its inverse, then its
   reach rows); cell[0].w says which cell it is: 0 none (no imaging), 1
   orthorhombic (the diagonal holds the edges, an edge of 0 is not
   periodic), 2 triclinic (nearest_image_triclinic, within2 as there: an
   image no shorter than sqrt(within2) need not be the nearest). */
__device__ __forceinline__ void min_image_cell(float* dx, float* dy, float* dz, const Float4* cell,
                                               const Float4* image, float within2) {
    Float4 c0 = cell[0];
    if (c0.w == 1.0f) {
        *dx = wrap_pbc(*dx, c0.x); *dy = wrap_pbc(*dy, cell[1].y); *dz = wrap_pbc(*dz, cell[2].z);
    } else if (c0.w == 2.0f) {
        nearest_image_triclinic(dx, dy, dz, c0, cell[1], cell[2], image[0], image[1], image[2], image + 3, within2);
    }
}

__device__ __forceinline__ float atomicMinFloat(float* addr, float value) {
    unsigned int* a = (unsigned int*)addr;
    unsigned int old = *a;
    while (value < __uint_as_float(old)) {
        unsigned int assumed = old;
        old = atomicCAS(a, assumed, __float_as_uint(value));
        if (old == assumed) { break; }
    }
    return __uint_as_float(old);
}

__device__ __forceinline__ float atomicMaxFloat(float* addr, float value) {
    unsigned int* a = (unsigned int*)addr;
    unsigned int old = *a;
    while (value > __uint_as_float(old)) {
        unsigned int assumed = old;
        old = atomicCAS(a, assumed, __float_as_uint(value));
        if (old == assumed) { break; }
    }
    return __uint_as_float(old);
}

__device__ __forceinline__ float angle_from_vectors(float v1x, float v1y, float v1z,
                                                    float v2x, float v2y, float v2z, int degrees) {
    float dot = v1x * v2x + v1y * v2y + v1z * v2z;
    float n1 = sqrtf(v1x * v1x + v1y * v1y + v1z * v1z);
    float n2 = sqrtf(v2x * v2x + v2y * v2y + v2z * v2z);
    if (n1 == 0.0f || n2 == 0.0f) { return 0.0f; }
    float c = dot / (n1 * n2);
    if (c > 1.0f) { c = 1.0f; }
    if (c < -1.0f) { c = -1.0f; }
    float angle = acosf(c);
    if (degrees != 0) { angle *= 57.29577951308232f; }
    return angle;
}

__device__ __forceinline__ float dihedral_from_vectors(float b0x, float b0y, float b0z,
                                                       float b1x, float b1y, float b1z,
                                                       float b2x, float b2y, float b2z,
                                                       int degrees, int range360) {
    float n = sqrtf(b1x * b1x + b1y * b1y + b1z * b1z);
    if (n == 0.0f) { return 0.0f; }
    float ux = b1x / n; float uy = b1y / n; float uz = b1z / n;
    float d0 = b0x * ux + b0y * uy + b0z * uz;
    float vx = b0x - d0 * ux; float vy = b0y - d0 * uy; float vz = b0z - d0 * uz;
    float d2 = b2x * ux + b2y * uy + b2z * uz;
    float wx = b2x - d2 * ux; float wy = b2y - d2 * uy; float wz = b2z - d2 * uz;
    float x = vx * wx + vy * wy + vz * wz;
    float mx = uy * vz - uz * vy;
    float my = uz * vx - ux * vz;
    float mz = ux * vy - uy * vx;
    float y = mx * wx + my * wy + mz * wz;
    float angle = atan2f(y, x);
    if (degrees != 0) {
        angle *= 57.29577951308232f;
        if (range360 != 0 && angle < 0.0f) { angle += 360.0f; }
    } else {
        if (range360 != 0 && angle < 0.0f) { angle += 6.283185307179586f; }
    }
    return angle;
}

/* Compensated addition of v to the sum s with running compensation c. */
__device__ __forceinline__ void kahan_add(float* s, float* c, float v) {
    float y = v - *c;
    float t = *s + y;
    *c = (t - *s) - y;
    *s = t;
}

/* The fixed-order sum of n values of shared memory. */
__device__ __forceinline__ float block_sum(const float* values, int n) {
    float s = 0.0f;
    float c = 0.0f;
    for (int k = 0; k < n; ++k) { kahan_add(&s, &c, values[k]); }
    return s;
}

/* Grouped sums, one block per (frame, group): each thread has added its
   stride of the group's atoms into nv values; they go to shared memory
   (nv × blockDim.x floats), and thread v adds column v in thread order and
   returns it (other threads get 0). So the sums do not depend on the order
   in which threads run, and two identical groups get identical sums. */
__device__ __forceinline__ float group_block_column(float* shm, const float* mine, int nv) {
    int nt = (int)blockDim.x;
    int tid = (int)threadIdx.x;
    for (int v = 0; v < nv; ++v) { shm[v * nt + tid] = mine[v]; }
    __syncthreads();
    if (tid < nv) { return block_sum(&shm[tid * nt], nt); }
    return 0.0f;
}

/* The grouped kernels give each group a team of `team` threads (a power of
   two, at least 4, dividing the block), so that one block adds up several
   small groups: groups on grid x (blockDim.x / team of them a block),
   frames on y. A team strides over its group's atoms and adds the threads'
   sums in a fixed order (group_team_column). */

/* Each thread has added its stride of its team's group into nv values
   (nv <= 4 <= team); they go to shared memory (nv × blockDim.x floats), and
   lane v of each team adds column v over the team's lanes in lane order and
   returns it (other lanes get 0). Every thread of the block calls it. */
__device__ __forceinline__ float group_team_column(float* shm, const float* mine, int nv, int team) {
    int nt = (int)blockDim.x;
    int tid = (int)threadIdx.x;
    for (int v = 0; v < nv; ++v) { shm[v * nt + tid] = mine[v]; }
    __syncthreads();
    int lane = tid % team;
    if (lane < nv) { return block_sum(&shm[lane * nt + (tid - lane)], team); }
    return 0.0f;
}
/* The group of the calling thread's team, or -1 past the groups or frames. */
__device__ __forceinline__ int team_group(int team, int n_groups, int n_frames) {
    int group = (int)blockIdx.x * ((int)blockDim.x / team) + (int)threadIdx.x / team;
    return ((int)blockIdx.y < n_frames && group < n_groups) ? group : -1;
}

/* ---- radius of gyration ---- */

__global__ void rg_accum(const Float4* coords, const unsigned int* sel, const float* masses,
                         int n_sel, int n_atoms, int n_frames, int mass_weighted,
                         float* sum_x, float* sum_y, float* sum_z, float* mass_sum) {
    int frame = blockIdx.y;
    int k = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || k >= n_sel) { return; }
    int atom = (int)sel[k];
    Float4 p = coords[frame * n_atoms + atom];
    float m = mass_weighted != 0 ? masses[k] : 1.0f;
    atomicAdd(&sum_x[frame], p.x * m);
    atomicAdd(&sum_y[frame], p.y * m);
    atomicAdd(&sum_z[frame], p.z * m);
    atomicAdd(&mass_sum[frame], m);
}

__global__ void rg_sumsq(const Float4* coords, const unsigned int* sel, const float* masses,
                         int n_sel, int n_atoms, int n_frames, int mass_weighted,
                         const float* sum_x, const float* sum_y, const float* sum_z,
                         const float* mass_sum, float* sum_sq) {
    int frame = blockIdx.y;
    int k = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || k >= n_sel) { return; }
    float msum = mass_sum[frame];
    if (msum == 0.0f) { return; }
    float cx = sum_x[frame] / msum;
    float cy = sum_y[frame] / msum;
    float cz = sum_z[frame] / msum;
    int atom = (int)sel[k];
    Float4 p = coords[frame * n_atoms + atom];
    float dx = p.x - cx; float dy = p.y - cy; float dz = p.z - cz;
    float m = mass_weighted != 0 ? masses[k] : 1.0f;
    atomicAdd(&sum_sq[frame], m * (dx * dx + dy * dy + dz * dz));
}

__global__ void rg_finalize(const float* mass_sum, const float* sum_sq, int n_frames, float* out) {
    int frame = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames) { return; }
    float m = mass_sum[frame];
    out[frame] = m == 0.0f ? 0.0f : sqrtf(sum_sq[frame] / m);
}

/* ---- mean-square displacement (kept for completeness; not launched) ---- */

__global__ void msd_accum(const Float4* coords, const Float4* origin, const unsigned int* sel,
                          int n_sel, int n_atoms, int n_frames, float* sum_sq) {
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_sel) { return; }
    Float4 p = coords[frame * n_atoms + (int)sel[idx]];
    Float4 o = origin[idx];
    float dx = p.x - o.x; float dy = p.y - o.y; float dz = p.z - o.z;
    atomicAdd(&sum_sq[frame], dx * dx + dy * dy + dz * dz);
}

__global__ void msd_finalize(const float* sum_sq, int n_frames, int n_sel, float* out) {
    int frame = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames) { return; }
    out[frame] = n_sel == 0 ? 0.0f : sum_sq[frame] / (float)n_sel;
}
