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

/* What nearest_image_triclinic needs of one frame's cell, worked out once
   per thread from its rows: 1 / the height across each cell vector, and the
   squared length up to which the rounded image is the nearest one (a
   quarter of the shortest lattice vector's, as |d + L| >= |L| - |d| >= |d|
   for every lattice vector L when |d| <= |L| / 2), and the squared length
   below which no image but the rounded one lies (another has a fractional
   coordinate of at least 1/2 in magnitude: half the least height). A cell
   with its vectors along the axes, or without a volume, keeps the rounded
   image at any length. In a cell too skewed for a search of at most 3
   lattice vectors along each cell vector (reduced set), also a reduced
   basis: its rows b (three of an obtuse superbase, whose Voronoi-relevant
   vectors are among b0, b1, b2 and their sums), and w, which takes the
   fractional coordinates of the cell's own basis to the reduced one's
   (s' = s w, w row-major). */
struct TriclinicReach {
    float ih0; float ih1; float ih2; float safe2; float others2;
    int reduced; float b[9]; float w[9];
};

/* A lattice vector from its integer coefficients over the cell rows. */
__device__ __forceinline__ void lattice_vector(const int* u, Float4 c0, Float4 c1, Float4 c2, float* v) {
    float i = (float)u[0]; float j = (float)u[1]; float k = (float)u[2];
    v[0] = i * c0.x + j * c1.x + k * c2.x;
    v[1] = i * c0.y + j * c1.y + k * c2.y;
    v[2] = i * c0.z + j * c1.z + k * c2.z;
}

__device__ __forceinline__ float dot3(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

/* The reduced basis of a cell for t (t.reduced = 1 where it is found):
   each vector shortened by the nearest multiple of each other one, then
   Selling's steps on the superbase b0 + b1 + b2 + b3 = 0 while two of its
   vectors make an acute angle (b_i . b_j > 0: -b_i, b_j, b_k + b_i,
   b_l + b_i is a superbase with a sum of squared lengths less by
   2 b_i . b_j); the three shortest of its four are the basis. */
__device__ __forceinline__ void reduce_cell(TriclinicReach* t, Float4 c0, Float4 c1, Float4 c2) {
    int u[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
    float v[4][3];
    for (int pass = 0; pass < 64; ++pass) {
        int changed = 0;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                if (i == j) { continue; }
                lattice_vector(u[i], c0, c1, c2, v[i]);
                lattice_vector(u[j], c0, c1, c2, v[j]);
                float q = roundf(dot3(v[i], v[j]) / dot3(v[j], v[j]));
                /* (coefficients kept below 10^6, far from overflow) */
                float most_u = (float)(abs(u[i][0]) + abs(u[i][1]) + abs(u[i][2]));
                float most_w = most_u + fabsf(q) * (float)(abs(u[j][0]) + abs(u[j][1]) + abs(u[j][2]));
                if (!(fabsf(q) >= 1.0f && most_w < 1.0e6f)) { continue; }
                int m = (int)q;
                int w[3] = {u[i][0] - m * u[j][0], u[i][1] - m * u[j][1], u[i][2] - m * u[j][2]};
                float e[3];
                lattice_vector(w, c0, c1, c2, e);
                if (!(dot3(e, e) < dot3(v[i], v[i]) * 0.99999f)) { continue; }
                u[i][0] = w[0]; u[i][1] = w[1]; u[i][2] = w[2];
                changed = 1;
            }
        }
        if (changed == 0) { break; }
    }
    for (int x = 0; x < 3; ++x) { u[3][x] = -(u[0][x] + u[1][x] + u[2][x]); }
    for (int step = 0; step < 256; ++step) {
        for (int i = 0; i < 4; ++i) { lattice_vector(u[i], c0, c1, c2, v[i]); }
        int bi = -1; int bj = -1; float most = 0.0f;
        for (int i = 0; i < 4; ++i) {
            for (int j = i + 1; j < 4; ++j) {
                float p = dot3(v[i], v[j]);
                if (p > 1.0e-5f * sqrtf(dot3(v[i], v[i]) * dot3(v[j], v[j])) && p > most) { most = p; bi = i; bj = j; }
            }
        }
        if (bi < 0) { break; }
        int fits = 1;
        for (int k = 0; k < 4; ++k) {
            if (k == bi || k == bj) { continue; }
            for (int x = 0; x < 3; ++x) { fits = fits && abs(u[k][x] + u[bi][x]) < 1000000; }
        }
        if (fits == 0) { break; }
        for (int k = 0; k < 4; ++k) {
            if (k == bi || k == bj) { continue; }
            for (int x = 0; x < 3; ++x) { u[k][x] += u[bi][x]; }
        }
        for (int x = 0; x < 3; ++x) { u[bi][x] = -u[bi][x]; }
    }
    /* Leave out the longest of the four. */
    int out = 0; float longest = -1.0f;
    for (int i = 0; i < 4; ++i) {
        lattice_vector(u[i], c0, c1, c2, v[i]);
        float l2 = dot3(v[i], v[i]);
        if (l2 > longest) { longest = l2; out = i; }
    }
    long long r[3][3]; int n = 0;
    for (int i = 0; i < 4; ++i) {
        if (i == out) { continue; }
        for (int x = 0; x < 3; ++x) { r[n][x] = u[i][x]; t->b[3 * n + x] = v[i][x]; }
        ++n;
    }
    /* w = r^-1 = adj(r) / det(r), det(r) = +-1 for a basis (64-bit: the
       coefficients are below 10^6). */
    long long det = r[0][0] * (r[1][1] * r[2][2] - r[1][2] * r[2][1]) - r[0][1] * (r[1][0] * r[2][2] - r[1][2] * r[2][0]) +
                    r[0][2] * (r[1][0] * r[2][1] - r[1][1] * r[2][0]);
    if (det != 1 && det != -1) { return; }
    float sd = (float)det;
    t->w[0] = (float)(r[1][1] * r[2][2] - r[1][2] * r[2][1]) * sd;
    t->w[1] = (float)(r[0][2] * r[2][1] - r[0][1] * r[2][2]) * sd;
    t->w[2] = (float)(r[0][1] * r[1][2] - r[0][2] * r[1][1]) * sd;
    t->w[3] = (float)(r[1][2] * r[2][0] - r[1][0] * r[2][2]) * sd;
    t->w[4] = (float)(r[0][0] * r[2][2] - r[0][2] * r[2][0]) * sd;
    t->w[5] = (float)(r[0][2] * r[1][0] - r[0][0] * r[1][2]) * sd;
    t->w[6] = (float)(r[1][0] * r[2][1] - r[1][1] * r[2][0]) * sd;
    t->w[7] = (float)(r[0][1] * r[2][0] - r[0][0] * r[2][1]) * sd;
    t->w[8] = (float)(r[0][0] * r[1][1] - r[0][1] * r[1][0]) * sd;
    t->reduced = 1;
}

__device__ __forceinline__ TriclinicReach triclinic_reach(Float4 c0, Float4 c1, Float4 c2) {
    TriclinicReach t;
    t.ih0 = 0.0f; t.ih1 = 0.0f; t.ih2 = 0.0f; t.safe2 = 3.0e38f; t.others2 = 3.0e38f; t.reduced = 0;
    for (int k = 0; k < 9; ++k) { t.b[k] = 0.0f; t.w[k] = 0.0f; }
    if (c0.y == 0.0f && c0.z == 0.0f && c1.x == 0.0f && c1.z == 0.0f && c2.x == 0.0f && c2.y == 0.0f) { return t; }
    /* Areas spanned by b and c, c and a, a and b; the volume. */
    float ux = c1.y * c2.z - c1.z * c2.y; float uy = c1.z * c2.x - c1.x * c2.z; float uz = c1.x * c2.y - c1.y * c2.x;
    float vx = c2.y * c0.z - c2.z * c0.y; float vy = c2.z * c0.x - c2.x * c0.z; float vz = c2.x * c0.y - c2.y * c0.x;
    float wx = c0.y * c1.z - c0.z * c1.y; float wy = c0.z * c1.x - c0.x * c1.z; float wz = c0.x * c1.y - c0.y * c1.x;
    float vol = fabsf(c0.x * ux + c0.y * uy + c0.z * uz);
    float h0 = vol / sqrtf(ux * ux + uy * uy + uz * uz);
    float h1 = vol / sqrtf(vx * vx + vy * vy + vz * vz);
    float h2 = vol / sqrtf(wx * wx + wy * wy + wz * wz);
    if (!(h0 > 0.0f && h1 > 0.0f && h2 > 0.0f && h0 < 3.0e38f && h1 < 3.0e38f && h2 < 3.0e38f)) { return t; }
    t.ih0 = 1.0f / h0; t.ih1 = 1.0f / h1; t.ih2 = 1.0f / h2;
    float least = fminf(h0, fminf(h1, h2));
    t.others2 = 0.25f * least * least * 0.9999f;
    /* The shortest lattice vector is no longer than the shortest cell
       vector, so it takes at most that length over each height of every
       cell vector; where that is more than 3, the least height bounds it. */
    float s2 = fminf(c0.x * c0.x + c0.y * c0.y + c0.z * c0.z,
                     fminf(c1.x * c1.x + c1.y * c1.y + c1.z * c1.z, c2.x * c2.x + c2.y * c2.y + c2.z * c2.z));
    float len = sqrtf(s2);
    float n0 = floorf(len * t.ih0); float n1 = floorf(len * t.ih1); float n2 = floorf(len * t.ih2);
    if (n0 <= 3.0f && n1 <= 3.0f && n2 <= 3.0f) {
        int m0 = (int)n0; int m1 = (int)n1; int m2 = (int)n2;
        for (int i = -m0; i <= m0; ++i) {
            for (int j = -m1; j <= m1; ++j) {
                for (int k = -m2; k <= m2; ++k) {
                    if (i == 0 && j == 0 && k == 0) { continue; }
                    float x = (float)i * c0.x + (float)j * c1.x + (float)k * c2.x;
                    float y = (float)i * c0.y + (float)j * c1.y + (float)k * c2.y;
                    float z = (float)i * c0.z + (float)j * c1.z + (float)k * c2.z;
                    s2 = fminf(s2, x * x + y * y + z * z);
                }
            }
        }
    } else {
        s2 = least * least;
    }
    t.safe2 = 0.25f * s2 * 0.9999f;
    /* The search below tries at most 3 lattice vectors along each cell
       vector, from the rounded image, no longer than half the sum of the
       cell vectors' lengths; past that reach the reduced basis instead. */
    float half_sum = 0.5f * (sqrtf(c0.x * c0.x + c0.y * c0.y + c0.z * c0.z) + sqrtf(c1.x * c1.x + c1.y * c1.y + c1.z * c1.z) +
                             sqrtf(c2.x * c2.x + c2.y * c2.y + c2.z * c2.z)) * 1.001f;
    if (!(0.501f + half_sum * t.ih0 < 4.0f && 0.501f + half_sum * t.ih1 < 4.0f && 0.501f + half_sum * t.ih2 < 4.0f)) {
        reduce_cell(&t, c0, c1, c2);
    }
    return t;
}

/* In a cell with a reduced basis: (x, y, z), an image with fractional
   coordinates sa, sb, sc, becomes its rounded image in the reduced basis
   and then descends across the planes halfway to the relevant vectors
   (b0, b1, b2, their sums by two and all three) while it lies beyond one,
   each move shortening it, into the Voronoi cell: the nearest image. */
__device__ __forceinline__ float descend_reduced(float* dx, float* dy, float* dz, float sa, float sb, float sc,
                                                 const TriclinicReach* t) {
    const float* b = t->b;
    const float* w = t->w;
    float na = roundf(sa * w[0] + sb * w[3] + sc * w[6]);
    float nb = roundf(sa * w[1] + sb * w[4] + sc * w[7]);
    float nc = roundf(sa * w[2] + sb * w[5] + sc * w[8]);
    float x = *dx - (na * b[0] + nb * b[3] + nc * b[6]);
    float y = *dy - (na * b[1] + nb * b[4] + nc * b[7]);
    float z = *dz - (na * b[2] + nb * b[5] + nc * b[8]);
    float rel[7][3];
    for (int k = 0; k < 3; ++k) {
        rel[0][k] = b[k]; rel[1][k] = b[3 + k]; rel[2][k] = b[6 + k];
        rel[3][k] = b[k] + b[3 + k]; rel[4][k] = b[k] + b[6 + k]; rel[5][k] = b[3 + k] + b[6 + k];
        rel[6][k] = b[k] + b[3 + k] + b[6 + k];
    }
    for (int moves = 0; moves < 64; ++moves) {
        int worst = -1; float most = 0.0f; float sign = 1.0f;
        for (int j = 0; j < 7; ++j) {
            float p = x * rel[j][0] + y * rel[j][1] + z * rel[j][2];
            float over = fabsf(p) - 0.5f * dot3(rel[j], rel[j]) * 1.00001f;
            if (over > most) { most = over; worst = j; sign = p > 0.0f ? 1.0f : -1.0f; }
        }
        if (worst < 0) { break; }
        x -= sign * rel[worst][0]; y -= sign * rel[worst][1]; z -= sign * rel[worst][2];
    }
    *dx = x; *dy = y; *dz = z;
    return x * x + y * y + z * z;
}

/* The nearest image of (dx, dy, dz) in a triclinic cell, updated in place;
   returns its squared length. The rounded image of wrap_triclinic first;
   longer than sqrt(reach.safe2), every lattice vector that can make it
   shorter than sqrt(within2) is tried: such an image has each fractional
   coordinate within r / (height) of 0, at most 3 cell vectors away (and
   none is shorter than the least (1 - |s_k|) h_k). In a cell where 3 may
   not be enough (reach.reduced), the descent of descend_reduced. */
__device__ __forceinline__ float nearest_image_triclinic(float* dx, float* dy, float* dz,
                                                         Float4 c0, Float4 c1, Float4 c2,
                                                         Float4 r0, Float4 r1, Float4 r2,
                                                         TriclinicReach reach, float within2) {
    wrap_triclinic(dx, dy, dz, c0, c1, c2, r0, r1, r2);
    float x = *dx; float y = *dy; float z = *dz;
    float d2 = x * x + y * y + z * z;
    float want2 = fminf(d2, within2);
    /* (nor for a difference that is not finite) */
    if (!(d2 > reach.safe2 && want2 > reach.others2 && d2 < 3.0e38f)) { return d2; }
    float sa = r0.x * x + r1.x * y + r2.x * z;
    float sb = r0.y * x + r1.y * y + r2.y * z;
    float sc = r0.z * x + r1.z * y + r2.z * z;
    float bound = fminf((1.0f - fabsf(sa)) / reach.ih0, fminf((1.0f - fabsf(sb)) / reach.ih1, (1.0f - fabsf(sc)) / reach.ih2));
    if (bound * bound * 0.9999f >= want2) { return d2; }
    if (reach.reduced != 0) { return descend_reduced(dx, dy, dz, sa, sb, sc, &reach); }
    float r = sqrtf(want2) * 1.0001f;
    float lo0 = fmaxf(ceilf(-sa - r * reach.ih0), -3.0f); float hi0 = fminf(floorf(-sa + r * reach.ih0), 3.0f);
    float lo1 = fmaxf(ceilf(-sb - r * reach.ih1), -3.0f); float hi1 = fminf(floorf(-sb + r * reach.ih1), 3.0f);
    float lo2 = fmaxf(ceilf(-sc - r * reach.ih2), -3.0f); float hi2 = fminf(floorf(-sc + r * reach.ih2), 3.0f);
    if (!(lo0 <= hi0 && lo1 <= hi1 && lo2 <= hi2)) { return d2; }
    for (int i = (int)lo0; i <= (int)hi0; ++i) {
        for (int j = (int)lo1; j <= (int)hi1; ++j) {
            for (int k = (int)lo2; k <= (int)hi2; ++k) {
                if (i == 0 && j == 0 && k == 0) { continue; }
                float ex = x + ((float)i * c0.x + (float)j * c1.x + (float)k * c2.x);
                float ey = y + ((float)i * c0.y + (float)j * c1.y + (float)k * c2.y);
                float ez = z + ((float)i * c0.z + (float)j * c1.z + (float)k * c2.z);
                float e2 = ex * ex + ey * ey + ez * ez;
                if (e2 < d2) { d2 = e2; *dx = ex; *dy = ey; *dz = ez; }
            }
        }
    }
    return d2;
}

/* Nearest image of (dx, dy, dz) in one frame's cell, given as three cell
   rows and three rows of its inverse; cell[0].w says which cell it is:
   0 none (no imaging), 1 orthorhombic (the diagonal holds the edges, an edge
   of 0 is not periodic), 2 triclinic (nearest_image_triclinic, with the
   cell's reach from triclinic_reach of its rows and within2 as there: an
   image no shorter than sqrt(within2) need not be the nearest). */
__device__ __forceinline__ void min_image_cell(float* dx, float* dy, float* dz, const Float4* cell,
                                               const Float4* inv, TriclinicReach reach, float within2) {
    Float4 c0 = cell[0];
    if (c0.w == 1.0f) {
        *dx = wrap_pbc(*dx, c0.x); *dy = wrap_pbc(*dy, cell[1].y); *dz = wrap_pbc(*dz, cell[2].z);
    } else if (c0.w == 2.0f) {
        nearest_image_triclinic(dx, dy, dz, c0, cell[1], cell[2], inv[0], inv[1], inv[2], reach, within2);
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
