
/* ---- radial distribution ---- */

__global__ void rdf_hist(const Float4* coords, const unsigned int* sel_a, const unsigned int* sel_b,
                         int n_a, int n_b, int n_atoms, int n_frames, float r_max, float bin_width, int bins,
                         int pbc, const float* box_l, unsigned long long* counts, int same_sel) {
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames) { return; }
    long long total = (long long)n_a * (long long)n_b;
    if ((long long)idx >= total) { return; }
    int ia = idx / n_b;
    int ib = idx - ia * n_b;
    if (same_sel != 0 && ia == ib) { return; }
    Float4 pa = coords[frame * n_atoms + (int)sel_a[ia]];
    Float4 pb = coords[frame * n_atoms + (int)sel_b[ib]];
    float dx = pb.x - pa.x; float dy = pb.y - pa.y; float dz = pb.z - pa.z;
    if (pbc != 0) {
        float lx = box_l[frame * 3]; float ly = box_l[frame * 3 + 1]; float lz = box_l[frame * 3 + 2];
        dx -= roundf(dx / lx) * lx;
        dy -= roundf(dy / ly) * ly;
        dz -= roundf(dz / lz) * lz;
    }
    float r = sqrtf(dx * dx + dy * dy + dz * dz);
    if (r < r_max) {
        int bin = (int)(r / bin_width);
        if (bin < bins) { atomicAdd(&counts[bin], 1ull); }
    }
}
