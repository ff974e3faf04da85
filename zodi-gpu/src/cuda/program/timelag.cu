
/* ---- time-lag correlations ---- */

__device__ __forceinline__ int lag_bin(const float* times, int i, int j, int ndframe, float dt0, float eps_num,
                                       float eps_add, int frame_dec_start, int frame_dec_stride,
                                       int frame_dec_enabled, int dt_cut1, int dt_stride1, int dt_cut2,
                                       int dt_stride2, int dt_dec_enabled) {
    if (frame_dec_enabled != 0) {
        int i1 = i + 1;
        if (i1 > frame_dec_start && i1 % frame_dec_stride != 0) { return -1; }
    }
    float dt = times[j] - times[i];
    int idt = (int)floorf((dt + eps_num) / dt0 + eps_add);
    if (idt <= 0 || idt > ndframe) { return -1; }
    if (dt_dec_enabled != 0) {
        if (idt > dt_cut2 && idt % dt_stride2 != 0) { return -1; }
        if (idt > dt_cut1 && idt % dt_stride1 != 0) { return -1; }
    }
    return idt;
}

__global__ void msd_time_lag(const float* com, const float* times, const unsigned int* type_ids,
                             const unsigned int* type_counts, int n_groups, int n_types, int n_frames, int ndframe,
                             float dt0, float eps_num, float eps_add, int frame_dec_start, int frame_dec_stride,
                             int frame_dec_enabled, int dt_cut1, int dt_stride1, int dt_cut2, int dt_stride2,
                             int dt_dec_enabled, int axis_enabled, float ax, float ay, float az, float* out,
                             unsigned int* n_diff) {
    int j = blockIdx.x * blockDim.x + threadIdx.x;
    int i = blockIdx.y;
    int g = blockIdx.z;
    if (i >= n_frames || j >= n_frames || g >= n_groups || j <= i) { return; }
    int idt = lag_bin(times, i, j, ndframe, dt0, eps_num, eps_add, frame_dec_start, frame_dec_stride,
                      frame_dec_enabled, dt_cut1, dt_stride1, dt_cut2, dt_stride2, dt_dec_enabled);
    if (idt < 0) { return; }
    if (g == 0) { atomicAdd(&n_diff[idt], 1u); }
    int bi = (i * n_groups + g) * 3;
    int bj = (j * n_groups + g) * 3;
    float dx = com[bi] - com[bj]; float dy = com[bi + 1] - com[bj + 1]; float dz = com[bi + 2] - com[bj + 2];
    unsigned int t = type_ids[g];
    unsigned int tc = type_counts[t];
    float wt = tc == 0u ? 0.0f : 1.0f / (float)tc;
    float wall = 1.0f / (float)n_groups;
    int nc = axis_enabled != 0 ? 5 : 4;
    int cols = n_types + 1;
    int base = idt * nc * cols;
    float comp[5];
    comp[0] = dx * dx; comp[1] = dy * dy; comp[2] = dz * dz;
    float total = comp[0] + comp[1] + comp[2];
    if (axis_enabled != 0) {
        float p = dx * ax + dy * ay + dz * az;
        comp[3] = p * p;
        comp[4] = total;
    } else {
        comp[3] = total;
    }
    for (int c = 0; c < nc; ++c) {
        atomicAdd(&out[base + c * cols + (int)t], comp[c] * wt);
        atomicAdd(&out[base + c * cols + n_types], comp[c] * wall);
    }
}

__global__ void rotacf_time_lag(const float* orient, const float* times, const unsigned int* type_ids,
                                const unsigned int* type_counts, int n_groups, int n_types, int n_frames,
                                int ndframe, float dt0, float eps_num, float eps_add, int frame_dec_start,
                                int frame_dec_stride, int frame_dec_enabled, int dt_cut1, int dt_stride1,
                                int dt_cut2, int dt_stride2, int dt_dec_enabled, float* corr, float* corr_p2,
                                unsigned int* n_diff) {
    int j = blockIdx.x * blockDim.x + threadIdx.x;
    int i = blockIdx.y;
    int g = blockIdx.z;
    if (i >= n_frames || j >= n_frames || g >= n_groups || j <= i) { return; }
    int idt = lag_bin(times, i, j, ndframe, dt0, eps_num, eps_add, frame_dec_start, frame_dec_stride,
                      frame_dec_enabled, dt_cut1, dt_stride1, dt_cut2, dt_stride2, dt_dec_enabled);
    if (idt < 0) { return; }
    if (g == 0) { atomicAdd(&n_diff[idt], 1u); }
    int bi = (i * n_groups + g) * 3;
    int bj = (j * n_groups + g) * 3;
    float dot = orient[bi] * orient[bj] + orient[bi + 1] * orient[bj + 1] + orient[bi + 2] * orient[bj + 2];
    unsigned int t = type_ids[g];
    unsigned int tc = type_counts[t];
    float wt = tc == 0u ? 0.0f : 1.0f / (float)tc;
    float wall = 1.0f / (float)n_groups;
    int base = idt * (n_types + 1);
    atomicAdd(&corr[base + (int)t], dot * wt);
    atomicAdd(&corr[base + n_types], dot * wall);
    atomicAdd(&corr_p2[base + (int)t], dot * dot * wt);
    atomicAdd(&corr_p2[base + n_types], dot * dot * wall);
}

__global__ void xcorr_time_lag(const float* vec_a, const float* vec_b, int n_frames, int ndframe, float* out,
                               unsigned int* n_diff) {
    int j = blockIdx.x * blockDim.x + threadIdx.x;
    int i = blockIdx.y;
    if (i >= n_frames || j >= n_frames || j <= i) { return; }
    int lag = j - i;
    if (lag > ndframe) { return; }
    atomicAdd(&n_diff[lag], 1u);
    float dot = vec_a[j * 3] * vec_b[i * 3] + vec_a[j * 3 + 1] * vec_b[i * 3 + 1] + vec_a[j * 3 + 2] * vec_b[i * 3 + 2];
    atomicAdd(&out[lag], dot);
}

__global__ void timecorr_series_lag(const float* vec_a, const float* vec_b, int n_frames, int n_items, int ndframe,
                                    float* out, unsigned int* n_diff) {
    int j = blockIdx.x * blockDim.x + threadIdx.x;
    int i = blockIdx.y;
    int item = blockIdx.z;
    if (i >= n_frames || j >= n_frames || item >= n_items || j <= i) { return; }
    int lag = j - i;
    if (lag > ndframe) { return; }
    if (item == 0) { atomicAdd(&n_diff[lag], 1u); }
    int bj = (j * n_items + item) * 3;
    int bi = (i * n_items + item) * 3;
    float dot = vec_a[bj] * vec_b[bi] + vec_a[bj + 1] * vec_b[bi + 1] + vec_a[bj + 2] * vec_b[bi + 2];
    atomicAdd(&out[lag], dot);
}

__global__ void conductivity_total(const float* com, const float* times, const float* charges, int n_groups,
                                   int n_frames, int ndframe, float dt0, float eps_num, float eps_add,
                                   int frame_dec_start, int frame_dec_stride, int frame_dec_enabled, int dt_cut1,
                                   int dt_stride1, int dt_cut2, int dt_stride2, int dt_dec_enabled, int cols,
                                   float* out, unsigned int* n_diff) {
    int j = blockIdx.x * blockDim.x + threadIdx.x;
    int i = blockIdx.y;
    if (i >= n_frames || j >= n_frames || j <= i) { return; }
    int idt = lag_bin(times, i, j, ndframe, dt0, eps_num, eps_add, frame_dec_start, frame_dec_stride,
                      frame_dec_enabled, dt_cut1, dt_stride1, dt_cut2, dt_stride2, dt_dec_enabled);
    if (idt < 0) { return; }
    atomicAdd(&n_diff[idt], 1u);
    float sx = 0.0f; float sy = 0.0f; float sz = 0.0f;
    for (int g = 0; g < n_groups; ++g) {
        int bi = (i * n_groups + g) * 3;
        int bj = (j * n_groups + g) * 3;
        float q = charges[g];
        sx += (com[bi] - com[bj]) * q;
        sy += (com[bi + 1] - com[bj + 1]) * q;
        sz += (com[bi + 2] - com[bj + 2]) * q;
    }
    atomicAdd(&out[idt * cols + cols - 1], sx * sx + sy * sy + sz * sz);
}

__global__ void conductivity_transference(const float* com, const float* times, const float* charges,
                                          const unsigned int* type_ids, const float* type_charge, int n_groups,
                                          int n_types, int n_frames, int ndframe, float dt0, float eps_num,
                                          float eps_add, int frame_dec_start, int frame_dec_stride,
                                          int frame_dec_enabled, int dt_cut1, int dt_stride1, int dt_cut2,
                                          int dt_stride2, int dt_dec_enabled, int cols, float* out) {
    int pair = blockIdx.x * blockDim.x + threadIdx.x;
    int i = blockIdx.y;
    int j = blockIdx.z;
    if (i >= n_frames || j >= n_frames || pair >= n_groups * n_groups || j <= i) { return; }
    int idt = lag_bin(times, i, j, ndframe, dt0, eps_num, eps_add, frame_dec_start, frame_dec_stride,
                      frame_dec_enabled, dt_cut1, dt_stride1, dt_cut2, dt_stride2, dt_dec_enabled);
    if (idt < 0) { return; }
    int k = pair / n_groups;
    int l = pair - k * n_groups;
    if (l < k) { return; }
    unsigned int tk = type_ids[k];
    unsigned int tl = type_ids[l];
    if (type_charge[tk] == 0.0f || type_charge[tl] == 0.0f) { return; }
    int ik = (i * n_groups + k) * 3; int jk = (j * n_groups + k) * 3;
    int il = (i * n_groups + l) * 3; int jl = (j * n_groups + l) * 3;
    float qk = charges[k]; float ql = charges[l];
    float vkx = (com[ik] - com[jk]) * qk; float vky = (com[ik + 1] - com[jk + 1]) * qk;
    float vkz = (com[ik + 2] - com[jk + 2]) * qk;
    float vlx = (com[il] - com[jl]) * ql; float vly = (com[il + 1] - com[jl + 1]) * ql;
    float vlz = (com[il + 2] - com[jl + 2]) * ql;
    float f = k == l ? 1.0f : 2.0f;
    atomicAdd(&out[idt * cols + (int)tk * n_types + (int)tl], f * (vkx * vlx + vky * vly + vkz * vlz));
}

/* ---- ion-pair correlations ---- */

__device__ __forceinline__ void ion_pair_frame(const float* com, const float* box_l, const unsigned int* own,
                                               const unsigned int* other, int n_own, int n_other, int n_groups,
                                               int n_frames, int max_cluster, float rclust, unsigned int* idx_pair,
                                               unsigned int* idx_cluster, int ion, int frame) {
    int slot = frame * n_own + ion;
    idx_pair[slot] = 0xFFFFFFFFu;
    for (int k = 0; k < max_cluster; ++k) { idx_cluster[slot * max_cluster + k] = 0xFFFFFFFFu; }
    int bc = (frame * n_groups + (int)own[ion]) * 3;
    float cx = com[bc]; float cy = com[bc + 1]; float cz = com[bc + 2];
    float lx = box_l[frame * 3]; float ly = box_l[frame * 3 + 1]; float lz = box_l[frame * 3 + 2];
    float best = 1.0e30f;
    for (int a = 0; a < n_other; ++a) {
        unsigned int partner = other[a];
        int bo = (frame * n_groups + (int)partner) * 3;
        float dx = com[bo] - cx; float dy = com[bo + 1] - cy; float dz = com[bo + 2] - cz;
        if (lx > 0.0f) {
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

__global__ void ion_pair_frame_cat(const float* com, const float* box_l, const unsigned int* cat_indices,
                                   const unsigned int* ani_indices, int n_cat, int n_ani, int n_groups, int n_frames,
                                   int max_cluster, float rclust, unsigned int* idx_pair, unsigned int* idx_cluster) {
    int cat = blockIdx.x * blockDim.x + threadIdx.x;
    int frame = blockIdx.y;
    if (cat >= n_cat || frame >= n_frames) { return; }
    ion_pair_frame(com, box_l, cat_indices, ani_indices, n_cat, n_ani, n_groups, n_frames, max_cluster, rclust,
                   idx_pair, idx_cluster, cat, frame);
}

__global__ void ion_pair_frame_ani(const float* com, const float* box_l, const unsigned int* cat_indices,
                                   const unsigned int* ani_indices, int n_cat, int n_ani, int n_groups, int n_frames,
                                   int max_cluster, float rclust, unsigned int* idx_pair, unsigned int* idx_cluster) {
    int ani = blockIdx.x * blockDim.x + threadIdx.x;
    int frame = blockIdx.y;
    if (ani >= n_ani || frame >= n_frames) { return; }
    ion_pair_frame(com, box_l, ani_indices, cat_indices, n_ani, n_cat, n_groups, n_frames, max_cluster, rclust,
                   idx_pair, idx_cluster, ani, frame);
}

__device__ __forceinline__ void ion_pair_corr(const unsigned int* idx_pair, const unsigned int* idx_cluster,
                                              int n_frames, int n_ions, int max_cluster, unsigned int* ip_out,
                                              unsigned int* cp_out, int i, int j, int ion) {
    int dt = j - i;
    int si = i * n_ions + ion;
    int sj = j * n_ions + ion;
    if (idx_pair[si] == idx_pair[sj]) { atomicAdd(&ip_out[dt], 1u); }
    for (int k = 0; k < max_cluster; ++k) {
        if (idx_cluster[si * max_cluster + k] != idx_cluster[sj * max_cluster + k]) { return; }
    }
    atomicAdd(&cp_out[dt], 1u);
}

__global__ void ion_pair_corr_cat(const unsigned int* idx_pair, const unsigned int* idx_cluster, int n_frames,
                                  int n_cat, int max_cluster, unsigned int* ip_out, unsigned int* cp_out) {
    int j = blockIdx.x * blockDim.x + threadIdx.x;
    int i = blockIdx.y;
    int cat = blockIdx.z;
    if (j >= n_frames || i >= n_frames || cat >= n_cat || j < i) { return; }
    ion_pair_corr(idx_pair, idx_cluster, n_frames, n_cat, max_cluster, ip_out, cp_out, i, j, cat);
}

__global__ void ion_pair_corr_ani(const unsigned int* idx_pair, const unsigned int* idx_cluster, int n_frames,
                                  int n_ani, int max_cluster, unsigned int* ip_out, unsigned int* cp_out) {
    int j = blockIdx.x * blockDim.x + threadIdx.x;
    int i = blockIdx.y;
    int ani = blockIdx.z;
    if (j >= n_frames || i >= n_frames || ani >= n_ani || j < i) { return; }
    ion_pair_corr(idx_pair, idx_cluster, n_frames, n_ani, max_cluster, ip_out, cp_out, i, j, ani);
}
