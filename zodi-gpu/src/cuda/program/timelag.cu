
/* ---- time-lag correlations ----

   A launch sums frame pairs (i, j), i < j, per lag bin. Its blocks cover
   tiles of blockDim.x origin frames (grid x, from frame_a), lag bins (grid y,
   from bin0) and, where a kernel has them, types or type pairs (grid z, from
   z0). Origins come from the window of the series that starts at frame
   frame_a (n_a frames, in series_a); later frames from [j_lo, j_hi), inside
   the window that starts at frame frame_b (in series_b). For the time-binned
   kernels the times run monotonically over [j_lo, j_hi) in the direction of
   dt0, so the later frames of one bin form one run, found by search.

   Each thread adds its terms with compensated sums; the block then adds its
   threads' sums in a fixed order, and writes them, with its count of frame
   pairs, to its own partial slot; the host adds the slots at higher
   precision. No float is added atomically, and the sums do not depend on the
   order in which blocks or threads run. */

/* Slot of the block among the partials of its launch. */
__device__ __forceinline__ int lag_slot() {
    return ((int)blockIdx.z * (int)gridDim.y + (int)blockIdx.y) * (int)gridDim.x + (int)blockIdx.x;
}

/* The lag bin of the pair (i, j) as a float: floorf((t_j - t_i + eps_num) / dt0 + eps_add). */
__device__ __forceinline__ float lag_value(const float* times, int i, int j, float dt0, float eps_num, float eps_add) {
    float dt = times[j] - times[i];
    return floorf((dt + eps_num) / dt0 + eps_add);
}

/* Whether origin i is used under frame decimation. */
__device__ __forceinline__ int origin_kept(int i, int dec_start, int dec_stride, int dec_enabled) {
    if (dec_enabled == 0) { return 1; }
    int i1 = i + 1;
    if (i1 > dec_start && i1 % dec_stride != 0) { return 0; }
    return 1;
}

/* Whether bin b survives lag decimation. */
__device__ __forceinline__ int bin_kept(int b, int cut1, int stride1, int cut2, int stride2, int enabled) {
    if (enabled == 0) { return 1; }
    if (b > cut2 && b % stride2 != 0) { return 0; }
    if (b > cut1 && b % stride1 != 0) { return 0; }
    return 1;
}

__device__ __forceinline__ int lag_reached(const float* times, int i, int j, float fb, int strict, float dt0,
                                           float eps_num, float eps_add) {
    float q = lag_value(times, i, j, dt0, eps_num, eps_add);
    if (strict != 0) { return q > fb ? 1 : 0; }
    return q >= fb ? 1 : 0;
}

/* The first later frame j in [lo, hi) whose bin value reaches fb (exceeds
   it when strict is set), hi when none; the bin values do not decrease over
   [lo, hi), and a not-a-number value counts as not reached. The search
   gallops out from guess, where the frame lies for evenly spaced times. */
__device__ int lag_bound(const float* times, int i, int lo, int hi, int guess, float fb, int strict, float dt0,
                         float eps_num, float eps_add) {
    if (lo >= hi) { return hi; }
    if (guess < lo) { guess = lo; }
    if (guess > hi - 1) { guess = hi - 1; }
    int a = lo;
    int b = hi;
    int step = 1;
    if (lag_reached(times, i, guess, fb, strict, dt0, eps_num, eps_add) != 0) {
        b = guess;
        while (b > a) {
            int t = b - a > step ? b - step : a;
            if (lag_reached(times, i, t, fb, strict, dt0, eps_num, eps_add) != 0) {
                b = t;
                if (step < 0x40000000) { step = step * 2; }
            } else {
                a = t + 1;
                break;
            }
        }
    } else {
        a = guess + 1;
        while (a < b) {
            int t = b - a > step ? a + step - 1 : b - 1;
            if (lag_reached(times, i, t, fb, strict, dt0, eps_num, eps_add) != 0) {
                b = t;
                break;
            }
            a = t + 1;
            if (step < 0x40000000) { step = step * 2; }
        }
    }
    while (a < b) {
        int mid = a + (b - a) / 2;
        if (lag_reached(times, i, mid, fb, strict, dt0, eps_num, eps_add) != 0) { b = mid; } else { a = mid + 1; }
    }
    return a;
}

/* The run of later frames of origin i in bin b: [*lo, *hi), empty when the
   origin lies outside its window or is decimated, or the bin is decimated. */
__device__ __forceinline__ void lag_run(const float* times, int i, int frame_a, int n_a, int j_lo, int j_hi, int b,
                                        float dt0, float eps_num, float eps_add, int frame_dec_start,
                                        int frame_dec_stride, int frame_dec_enabled, int dt_cut1, int dt_stride1,
                                        int dt_cut2, int dt_stride2, int dt_dec_enabled, int* lo, int* hi) {
    *lo = 0;
    *hi = 0;
    if (i < frame_a || i - frame_a >= n_a) { return; }
    if (origin_kept(i, frame_dec_start, frame_dec_stride, frame_dec_enabled) == 0) { return; }
    if (bin_kept(b, dt_cut1, dt_stride1, dt_cut2, dt_stride2, dt_dec_enabled) == 0) { return; }
    int first = i + 1 > j_lo ? i + 1 : j_lo;
    if (first >= j_hi) { return; }
    float fb = (float)b;
    int start = lag_bound(times, i, first, j_hi, i + b, fb, 0, dt0, eps_num, eps_add);
    int end = lag_bound(times, i, start, j_hi, start + 1, fb, 1, dt0, eps_num, eps_add);
    *lo = start;
    *hi = end;
}

/* Counts the frame pairs of the block's runs (thread `who` only). */
__device__ __forceinline__ void lag_count_pairs(const int* run_lo, const int* run_hi, int n, int who,
                                                unsigned int* partial_pairs) {
    if ((int)threadIdx.x != who) { return; }
    unsigned int pairs = 0u;
    for (int k = 0; k < n; ++k) { pairs += (unsigned int)(run_hi[k] - run_lo[k]); }
    partial_pairs[(int)blockIdx.y * (int)gridDim.x + (int)blockIdx.x] = pairs;
}

/* Shared memory of the per-group kernels: nv sums per thread, then the runs
   of the block's origins (two ints per thread). */
__device__ __forceinline__ void group_lag_runs(float* shm, int nv, const float* times, int frame_a, int n_a,
                                               int j_lo, int j_hi, int b, float dt0, float eps_num, float eps_add,
                                               int frame_dec_start, int frame_dec_stride, int frame_dec_enabled,
                                               int dt_cut1, int dt_stride1, int dt_cut2, int dt_stride2,
                                               int dt_dec_enabled) {
    int nt = (int)blockDim.x;
    int* run_lo = (int*)&shm[nv * nt];
    int* run_hi = run_lo + nt;
    int i = frame_a + (int)blockIdx.x * nt + (int)threadIdx.x;
    lag_run(times, i, frame_a, n_a, j_lo, j_hi, b, dt0, eps_num, eps_add, frame_dec_start, frame_dec_stride,
            frame_dec_enabled, dt_cut1, dt_stride1, dt_cut2, dt_stride2, dt_dec_enabled,
            &run_lo[threadIdx.x], &run_hi[threadIdx.x]);
}

/* Block sums of the per-group kernels: thread v < nv adds column v. */
__device__ __forceinline__ void group_lag_finish(float* shm, int nv, float* partial, unsigned int* partial_pairs,
                                                 int z0) {
    int nt = (int)blockDim.x;
    int tid = (int)threadIdx.x;
    if (tid < nv) { partial[lag_slot() * nv + tid] = block_sum(&shm[tid * nt], nt); }
    if (z0 + (int)blockIdx.z == 0) {
        int* run_lo = (int*)&shm[nv * nt];
        lag_count_pairs(run_lo, run_lo + nt, nt, nt - 1, partial_pairs);
    }
}

/* Raw sums per group type t = z0 + blockIdx.z (groups type_groups[type_offsets[t] ..
   type_offsets[t + 1]]) of the squared displacement of group centres, per
   component x, y, z, (with an axis) the projection on it, and the total. */
__global__ void msd_time_lag(const float* com_a, const float* com_b, const float* times,
                             const unsigned int* type_groups, const unsigned int* type_offsets, int n_groups, int z0,
                             int frame_a, int n_a, int frame_b, int j_lo, int j_hi, int bin0, float dt0,
                             float eps_num, float eps_add, int frame_dec_start, int frame_dec_stride,
                             int frame_dec_enabled, int dt_cut1, int dt_stride1, int dt_cut2, int dt_stride2,
                             int dt_dec_enabled, int axis_enabled, float ax, float ay, float az, float* partial,
                             unsigned int* partial_pairs) {
    extern __shared__ float zk_shm[];
    int nt = (int)blockDim.x;
    int tid = (int)threadIdx.x;
    int nc = axis_enabled != 0 ? 5 : 4;
    int b = bin0 + (int)blockIdx.y;
    group_lag_runs(zk_shm, nc, times, frame_a, n_a, j_lo, j_hi, b, dt0, eps_num, eps_add, frame_dec_start,
                   frame_dec_stride, frame_dec_enabled, dt_cut1, dt_stride1, dt_cut2, dt_stride2, dt_dec_enabled);
    __syncthreads();
    const int* run_lo = (const int*)&zk_shm[nc * nt];
    const int* run_hi = run_lo + nt;
    int t = z0 + (int)blockIdx.z;
    int g_first = (int)type_offsets[t];
    int n_t = (int)type_offsets[t + 1] - g_first;
    float s[5];
    float c[5];
    for (int k = 0; k < 5; ++k) { s[k] = 0.0f; c[k] = 0.0f; }
    unsigned int n_items = (unsigned int)(nt * n_t);
    for (unsigned int next = (unsigned int)tid; next < n_items; next += (unsigned int)nt) {
        int item = (int)next;
        int o = item / n_t;
        int lo = run_lo[o];
        int hi = run_hi[o];
        if (lo >= hi) { continue; }
        int g = (int)type_groups[g_first + item - o * n_t];
        int bi = (((int)blockIdx.x * nt + o) * n_groups + g) * 3;
        float xi = com_a[bi]; float yi = com_a[bi + 1]; float zi = com_a[bi + 2];
        for (int j = lo; j < hi; ++j) {
            int bj = ((j - frame_b) * n_groups + g) * 3;
            float dx = xi - com_b[bj]; float dy = yi - com_b[bj + 1]; float dz = zi - com_b[bj + 2];
            float xx = dx * dx; float yy = dy * dy; float zz = dz * dz;
            float total = xx + yy + zz;
            kahan_add(&s[0], &c[0], xx);
            kahan_add(&s[1], &c[1], yy);
            kahan_add(&s[2], &c[2], zz);
            if (axis_enabled != 0) {
                float p = dx * ax + dy * ay + dz * az;
                kahan_add(&s[3], &c[3], p * p);
                kahan_add(&s[4], &c[4], total);
            } else {
                kahan_add(&s[3], &c[3], total);
            }
        }
    }
    for (int k = 0; k < nc; ++k) { zk_shm[k * nt + tid] = s[k] - c[k]; }
    __syncthreads();
    group_lag_finish(zk_shm, nc, partial, partial_pairs, z0);
}

/* Raw sums per group type of the orientation correlation u_i · u_j and its square. */
__global__ void rotacf_time_lag(const float* orient_a, const float* orient_b, const float* times,
                                const unsigned int* type_groups, const unsigned int* type_offsets, int n_groups,
                                int z0, int frame_a, int n_a, int frame_b, int j_lo, int j_hi, int bin0, float dt0,
                                float eps_num, float eps_add, int frame_dec_start, int frame_dec_stride,
                                int frame_dec_enabled, int dt_cut1, int dt_stride1, int dt_cut2, int dt_stride2,
                                int dt_dec_enabled, float* partial, unsigned int* partial_pairs) {
    extern __shared__ float zk_shm[];
    int nt = (int)blockDim.x;
    int tid = (int)threadIdx.x;
    int b = bin0 + (int)blockIdx.y;
    group_lag_runs(zk_shm, 2, times, frame_a, n_a, j_lo, j_hi, b, dt0, eps_num, eps_add, frame_dec_start,
                   frame_dec_stride, frame_dec_enabled, dt_cut1, dt_stride1, dt_cut2, dt_stride2, dt_dec_enabled);
    __syncthreads();
    const int* run_lo = (const int*)&zk_shm[2 * nt];
    const int* run_hi = run_lo + nt;
    int t = z0 + (int)blockIdx.z;
    int g_first = (int)type_offsets[t];
    int n_t = (int)type_offsets[t + 1] - g_first;
    float s1 = 0.0f; float c1 = 0.0f; float s2 = 0.0f; float c2 = 0.0f;
    unsigned int n_items = (unsigned int)(nt * n_t);
    for (unsigned int next = (unsigned int)tid; next < n_items; next += (unsigned int)nt) {
        int item = (int)next;
        int o = item / n_t;
        int lo = run_lo[o];
        int hi = run_hi[o];
        if (lo >= hi) { continue; }
        int g = (int)type_groups[g_first + item - o * n_t];
        int bi = (((int)blockIdx.x * nt + o) * n_groups + g) * 3;
        float xi = orient_a[bi]; float yi = orient_a[bi + 1]; float zi = orient_a[bi + 2];
        for (int j = lo; j < hi; ++j) {
            int bj = ((j - frame_b) * n_groups + g) * 3;
            float dot = xi * orient_b[bj] + yi * orient_b[bj + 1] + zi * orient_b[bj + 2];
            kahan_add(&s1, &c1, dot);
            kahan_add(&s2, &c2, dot * dot);
        }
    }
    zk_shm[tid] = s1 - c1;
    zk_shm[nt + tid] = s2 - c2;
    __syncthreads();
    group_lag_finish(zk_shm, 2, partial, partial_pairs, z0);
}

/* Pair sums of frame vectors: thread = origin; per frame six floats, a
   vector as high and low parts (x, y, z, then the three remainders), so
   that differences of large sums keep their precision. The term of a pair
   is the dot product of the two vectors' differences between the frames. */
__device__ __forceinline__ void frame_vector_pairs(const float* va_a, const float* vb_a, const float* va_b,
                                                   const float* vb_b, int stride, const float* times, int frame_a,
                                                   int n_a, int frame_b, int j_lo, int j_hi, int b, float dt0,
                                                   float eps_num, float eps_add, int frame_dec_start,
                                                   int frame_dec_stride, int frame_dec_enabled, int dt_cut1,
                                                   int dt_stride1, int dt_cut2, int dt_stride2, int dt_dec_enabled,
                                                   float* shm, int* lo_out, int* hi_out) {
    int tid = (int)threadIdx.x;
    int i = frame_a + (int)blockIdx.x * (int)blockDim.x + tid;
    int lo = 0;
    int hi = 0;
    lag_run(times, i, frame_a, n_a, j_lo, j_hi, b, dt0, eps_num, eps_add, frame_dec_start, frame_dec_stride,
            frame_dec_enabled, dt_cut1, dt_stride1, dt_cut2, dt_stride2, dt_dec_enabled, &lo, &hi);
    float s = 0.0f;
    float c = 0.0f;
    if (lo < hi) {
        int bi = (i - frame_a) * stride;
        for (int j = lo; j < hi; ++j) {
            int bj = (j - frame_b) * stride;
            float p0 = (va_a[bi] - va_b[bj]) + (va_a[bi + 3] - va_b[bj + 3]);
            float p1 = (va_a[bi + 1] - va_b[bj + 1]) + (va_a[bi + 4] - va_b[bj + 4]);
            float p2 = (va_a[bi + 2] - va_b[bj + 2]) + (va_a[bi + 5] - va_b[bj + 5]);
            float q0 = (vb_a[bi] - vb_b[bj]) + (vb_a[bi + 3] - vb_b[bj + 3]);
            float q1 = (vb_a[bi + 1] - vb_b[bj + 1]) + (vb_a[bi + 4] - vb_b[bj + 4]);
            float q2 = (vb_a[bi + 2] - vb_b[bj + 2]) + (vb_a[bi + 5] - vb_b[bj + 5]);
            kahan_add(&s, &c, p0 * q0 + p1 * q1 + p2 * q2);
        }
    }
    shm[tid] = s - c;
    *lo_out = lo;
    *hi_out = hi;
}

/* The total charge displacement: m holds per frame the charge-weighted sum
   of all group centres (six floats, high and low parts); the term of a pair
   is the squared norm of its change. */
__global__ void conductivity_total(const float* m_a, const float* m_b, const float* times, int frame_a, int n_a,
                                   int frame_b, int j_lo, int j_hi, int bin0, float dt0, float eps_num, float eps_add,
                                   int frame_dec_start, int frame_dec_stride, int frame_dec_enabled, int dt_cut1,
                                   int dt_stride1, int dt_cut2, int dt_stride2, int dt_dec_enabled, float* partial,
                                   unsigned int* partial_pairs) {
    extern __shared__ float zk_shm[];
    int nt = (int)blockDim.x;
    int tid = (int)threadIdx.x;
    int* run_lo = (int*)&zk_shm[nt];
    int* run_hi = run_lo + nt;
    frame_vector_pairs(m_a, m_a, m_b, m_b, 6, times, frame_a, n_a, frame_b, j_lo, j_hi, bin0 + (int)blockIdx.y,
                       dt0, eps_num, eps_add, frame_dec_start, frame_dec_stride, frame_dec_enabled, dt_cut1,
                       dt_stride1, dt_cut2, dt_stride2, dt_dec_enabled, zk_shm, &run_lo[tid], &run_hi[tid]);
    __syncthreads();
    if (tid == 0) { partial[lag_slot()] = block_sum(zk_shm, nt); }
    lag_count_pairs(run_lo, run_hi, nt, nt - 1, partial_pairs);
}

/* The split by pairs of group types: p holds per frame and type the
   charge-weighted sum of that type's group centres (six floats each); block
   z0 + blockIdx.z takes the type pair pair_types[2z], pair_types[2z + 1] and
   sums the dot products of the two types' changes. */
__global__ void conductivity_transference(const float* p_a, const float* p_b, const float* times,
                                          const unsigned int* pair_types, int n_types, int z0, int frame_a, int n_a,
                                          int frame_b, int j_lo, int j_hi, int bin0, float dt0, float eps_num,
                                          float eps_add, int frame_dec_start, int frame_dec_stride,
                                          int frame_dec_enabled, int dt_cut1, int dt_stride1, int dt_cut2,
                                          int dt_stride2, int dt_dec_enabled, float* partial) {
    extern __shared__ float zk_shm[];
    int nt = (int)blockDim.x;
    int z = z0 + (int)blockIdx.z;
    int ta = (int)pair_types[2 * z] * 6;
    int tb = (int)pair_types[2 * z + 1] * 6;
    int stride = n_types * 6;
    int lo = 0;
    int hi = 0;
    frame_vector_pairs(p_a + ta, p_a + tb, p_b + ta, p_b + tb, stride, times, frame_a, n_a, frame_b, j_lo, j_hi,
                       bin0 + (int)blockIdx.y, dt0, eps_num, eps_add, frame_dec_start, frame_dec_stride,
                       frame_dec_enabled, dt_cut1, dt_stride1, dt_cut2, dt_stride2, dt_dec_enabled, zk_shm, &lo, &hi);
    __syncthreads();
    if (threadIdx.x == 0) { partial[lag_slot()] = block_sum(zk_shm, nt); }
}

/* Frame-lag sums: lag d = bin0 + blockIdx.y, pairs (i, i + d) with i + d in
   [j_lo, j_hi); the term sums later(i + d, item) · origin(i, item) over the
   items. */
__device__ __forceinline__ void series_lag(const float* later, const float* origin, int n_items, int frame_a,
                                           int n_a, int frame_b, int j_lo, int j_hi, int bin0, float* partial,
                                           unsigned int* partial_pairs) {
    extern __shared__ float zk_shm[];
    int nt = (int)blockDim.x;
    int tid = (int)threadIdx.x;
    int* valid = (int*)&zk_shm[nt];
    int d = bin0 + (int)blockIdx.y;
    int i = frame_a + (int)blockIdx.x * nt + tid;
    int j = i + d;
    valid[tid] = (i - frame_a < n_a && j >= j_lo && j < j_hi) ? 1 : 0;
    __syncthreads();
    int i_first = frame_a + (int)blockIdx.x * nt;
    float s = 0.0f;
    float c = 0.0f;
    unsigned int n_work = (unsigned int)(nt * n_items);
    for (unsigned int next = (unsigned int)tid; next < n_work; next += (unsigned int)nt) {
        int item = (int)next;
        int o = item / n_items;
        if (valid[o] == 0) { continue; }
        int k = item - o * n_items;
        int bi = ((i_first + o - frame_a) * n_items + k) * 3;
        int bj = ((i_first + o + d - frame_b) * n_items + k) * 3;
        kahan_add(&s, &c, later[bj] * origin[bi] + later[bj + 1] * origin[bi + 1] + later[bj + 2] * origin[bi + 2]);
    }
    zk_shm[tid] = s - c;
    __syncthreads();
    if (tid == 0) { partial[lag_slot()] = block_sum(zk_shm, nt); }
    if (tid == nt - 1) {
        unsigned int pairs = 0u;
        for (int k = 0; k < nt; ++k) { pairs += (unsigned int)valid[k]; }
        partial_pairs[(int)blockIdx.y * (int)gridDim.x + (int)blockIdx.x] = pairs;
    }
}

__global__ void xcorr_time_lag(const float* later, const float* origin, int frame_a, int n_a, int frame_b, int j_lo,
                               int j_hi, int bin0, float* partial, unsigned int* partial_pairs) {
    series_lag(later, origin, 1, frame_a, n_a, frame_b, j_lo, j_hi, bin0, partial, partial_pairs);
}

__global__ void timecorr_series_lag(const float* later, const float* origin, int n_items, int frame_a, int n_a,
                                    int frame_b, int j_lo, int j_hi, int bin0, float* partial,
                                    unsigned int* partial_pairs) {
    series_lag(later, origin, n_items, frame_a, n_a, frame_b, j_lo, j_hi, bin0, partial, partial_pairs);
}

/* ---- ion-pair correlations ---- */

/* The partner word of an ion absent from a frame (its centre not finite):
   its combinations with that frame are not measured. An absent counter-ion
   is at a distance that is not a number, within no cutoff. */
__device__ __forceinline__ unsigned int ion_absent() { return 0xFFFFFFFEu; }

/* The partner word of an ion set aside by ion_pair_frame_cat/ani for
   ion_pair_frame_cat/ani_search, which leave none in the tables. */
__device__ __forceinline__ unsigned int ion_searched() { return 0xFFFFFFFDu; }

/* A frame's cell: edges box_l (an edge of 0 or less: no cell), or where
   cells[0].w is 2 a triclinic cell (18 rows a frame: rows cells[0..2],
   inverse rows cells[3..5], then the cell's reach rows), whose differences
   take their nearest image.

   In a triclinic cell the pairs of an ion take their nearest image in two
   kernels, so that the one that sees every ion holds no more than the
   rounded image needs. ion_pair_frame_cat/ani (search 0) take the rounded
   image, and set an ion aside (ion_searched) at its first counter-ion
   whose rounded image lies past rounded_reach2, where it may not be the
   nearest: this happens only where the cutoff passes half the cell's least
   height. ion_pair_frame_cat/ani_search (search 1) then make the tables of
   those ions alone anew with nearest_image_triclinic. Either way an ion's
   tables are those of nearest_image_triclinic. */
__device__ __forceinline__ void ion_pair_frame(const float* com, const float* box_l, const Float4* cells,
                                               const unsigned int* own,
                                               const unsigned int* other, int n_own, int n_other, int n_groups,
                                               int n_frames, int max_cluster, float rclust, unsigned int* idx_pair,
                                               unsigned int* idx_cluster, int ion, int frame, int search) {
    int slot = frame * n_own + ion;
    if (search != 0 && idx_pair[slot] != ion_searched()) { return; }
    idx_pair[slot] = 0xFFFFFFFFu;
    for (int k = 0; k < max_cluster; ++k) { idx_cluster[slot * max_cluster + k] = 0xFFFFFFFFu; }
    int bc = (frame * n_groups + (int)own[ion]) * 3;
    float cx = com[bc]; float cy = com[bc + 1]; float cz = com[bc + 2];
    if (!finite3(cx, cy, cz)) {
        idx_pair[slot] = ion_absent();
        return;
    }
    float lx = box_l[frame * 3]; float ly = box_l[frame * 3 + 1]; float lz = box_l[frame * 3 + 2];
    const Float4* fc = cells + frame * 18;
    int skewed = fc[0].w == 2.0f ? 1 : 0;
    float reach2 = skewed != 0 ? rounded_reach2(fc + 6, rclust * rclust) : 0.0f;
    float best = 1.0e30f;
    for (int a = 0; a < n_other; ++a) {
        unsigned int partner = other[a];
        int bo = (frame * n_groups + (int)partner) * 3;
        float dx = com[bo] - cx; float dy = com[bo + 1] - cy; float dz = com[bo + 2] - cz;
        if (skewed != 0) {
            if (search != 0) {
                nearest_image_triclinic(&dx, &dy, &dz, fc[0], fc[1], fc[2], fc[3], fc[4], fc[5], fc + 6,
                                        rclust * rclust);
            } else {
                wrap_triclinic_rows(&dx, &dy, &dz, fc);
                if (dx * dx + dy * dy + dz * dz > reach2) {
                    idx_pair[slot] = ion_searched();
                    return;
                }
            }
        } else if (lx > 0.0f) {
            dx -= roundf(dx / lx) * lx;
            dy -= roundf(dy / ly) * ly;
            dz -= roundf(dz / lz) * lz;
        }
        float r = sqrtf(dx * dx + dy * dy + dz * dz);
        if (r < rclust) {
            for (int k = 0; k < max_cluster; ++k) {
                if (idx_cluster[slot * max_cluster + k] == 0xFFFFFFFFu) {
                    idx_cluster[slot * max_cluster + k] = partner;
                    break;
                }
            }
            if (r < best) { best = r; idx_pair[slot] = partner; }
        }
    }
}

__global__ void ion_pair_frame_cat(const float* com, const float* box_l, const Float4* cells,
                                   const unsigned int* cat_indices,
                                   const unsigned int* ani_indices, int n_cat, int n_ani, int n_groups, int n_frames,
                                   int max_cluster, float rclust, unsigned int* idx_pair, unsigned int* idx_cluster) {
    int cat = blockIdx.x * blockDim.x + threadIdx.x;
    int frame = blockIdx.y;
    if (cat >= n_cat || frame >= n_frames) { return; }
    ion_pair_frame(com, box_l, cells, cat_indices, ani_indices, n_cat, n_ani, n_groups, n_frames, max_cluster, rclust,
                   idx_pair, idx_cluster, cat, frame, 0);
}

__global__ void ion_pair_frame_ani(const float* com, const float* box_l, const Float4* cells,
                                   const unsigned int* cat_indices,
                                   const unsigned int* ani_indices, int n_cat, int n_ani, int n_groups, int n_frames,
                                   int max_cluster, float rclust, unsigned int* idx_pair, unsigned int* idx_cluster) {
    int ani = blockIdx.x * blockDim.x + threadIdx.x;
    int frame = blockIdx.y;
    if (ani >= n_ani || frame >= n_frames) { return; }
    ion_pair_frame(com, box_l, cells, ani_indices, cat_indices, n_ani, n_cat, n_groups, n_frames, max_cluster, rclust,
                   idx_pair, idx_cluster, ani, frame, 0);
}

/* The same launches after ion_pair_frame_cat/ani, where a frame's cell may
   need the search past the rounded image within rclust. */
__global__ void ion_pair_frame_cat_search(const float* com, const float* box_l, const Float4* cells,
                                          const unsigned int* cat_indices, const unsigned int* ani_indices, int n_cat,
                                          int n_ani, int n_groups, int n_frames, int max_cluster, float rclust,
                                          unsigned int* idx_pair, unsigned int* idx_cluster) {
    int cat = blockIdx.x * blockDim.x + threadIdx.x;
    int frame = blockIdx.y;
    if (cat >= n_cat || frame >= n_frames) { return; }
    ion_pair_frame(com, box_l, cells, cat_indices, ani_indices, n_cat, n_ani, n_groups, n_frames, max_cluster, rclust,
                   idx_pair, idx_cluster, cat, frame, 1);
}

__global__ void ion_pair_frame_ani_search(const float* com, const float* box_l, const Float4* cells,
                                          const unsigned int* cat_indices, const unsigned int* ani_indices, int n_cat,
                                          int n_ani, int n_groups, int n_frames, int max_cluster, float rclust,
                                          unsigned int* idx_pair, unsigned int* idx_cluster) {
    int ani = blockIdx.x * blockDim.x + threadIdx.x;
    int frame = blockIdx.y;
    if (ani >= n_ani || frame >= n_frames) { return; }
    ion_pair_frame(com, box_l, cells, ani_indices, cat_indices, n_ani, n_cat, n_groups, n_frames, max_cluster, rclust,
                   idx_pair, idx_cluster, ani, frame, 1);
}

/* Frame pairs (i, j) of one ion: origin i from window a (tables pair_a,
   cluster_a), later frame j from window b, which starts lag0 frames after
   window a (the same window when lag0 is 0); the lag is lag0 + j - i. The
   lag counts are 64-bit: lag 0 alone counts every frame of every ion, which
   a long run of many ions takes past 32 bits. */
__device__ __forceinline__ void ion_pair_corr(const unsigned int* pair_a, const unsigned int* cluster_a,
                                              const unsigned int* pair_b, const unsigned int* cluster_b,
                                              int n_ions, int max_cluster, unsigned long long* ip_out,
                                              unsigned long long* cp_out, int i, int j, int lag, int ion) {
    int si = i * n_ions + ion;
    int sj = j * n_ions + ion;
    if (pair_a[si] == ion_absent() || pair_b[sj] == ion_absent()) { return; }
    if (pair_a[si] == pair_b[sj]) { atomicAdd(&ip_out[lag], 1ull); }
    for (int k = 0; k < max_cluster; ++k) {
        if (cluster_a[si * max_cluster + k] != cluster_b[sj * max_cluster + k]) { return; }
    }
    atomicAdd(&cp_out[lag], 1ull);
}

/* Origins origin0 + blockIdx.y of window a (n_a frames), later frames on
   grid x of window b (n_b frames), ions ion0 + blockIdx.z. */
__device__ __forceinline__ void ion_pair_corr_window(const unsigned int* pair_a, const unsigned int* cluster_a,
                                                     const unsigned int* pair_b, const unsigned int* cluster_b,
                                                     int n_a, int n_b, int lag0, int n_ions, int max_cluster,
                                                     int origin0, int ion0, unsigned long long* ip_out,
                                                     unsigned long long* cp_out) {
    int j = blockIdx.x * blockDim.x + threadIdx.x;
    int i = origin0 + (int)blockIdx.y;
    int ion = ion0 + (int)blockIdx.z;
    if (j >= n_b || i >= n_a || ion >= n_ions) { return; }
    int lag = lag0 + j - i;
    if (lag < 0) { return; }
    ion_pair_corr(pair_a, cluster_a, pair_b, cluster_b, n_ions, max_cluster, ip_out, cp_out, i, j, lag, ion);
}

__global__ void ion_pair_corr_cat(const unsigned int* pair_a, const unsigned int* cluster_a,
                                  const unsigned int* pair_b, const unsigned int* cluster_b, int n_a, int n_b,
                                  int lag0, int n_cat, int max_cluster, int origin0, int ion0,
                                  unsigned long long* ip_out, unsigned long long* cp_out) {
    ion_pair_corr_window(pair_a, cluster_a, pair_b, cluster_b, n_a, n_b, lag0, n_cat, max_cluster, origin0, ion0,
                         ip_out, cp_out);
}

__global__ void ion_pair_corr_ani(const unsigned int* pair_a, const unsigned int* cluster_a,
                                  const unsigned int* pair_b, const unsigned int* cluster_b, int n_a, int n_b,
                                  int lag0, int n_ani, int max_cluster, int origin0, int ion0,
                                  unsigned long long* ip_out, unsigned long long* cp_out) {
    ion_pair_corr_window(pair_a, cluster_a, pair_b, cluster_b, n_a, n_b, lag0, n_ani, max_cluster, origin0, ion0,
                         ip_out, cp_out);
}
