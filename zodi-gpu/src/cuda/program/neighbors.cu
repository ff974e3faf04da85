
/* ---- neighbour counts, pairwise distances, distances to references and points ---- */

__global__ void search_neighbors_count(const Float4* coords, const unsigned int* sel_a, const unsigned int* sel_b,
                                       int n_sel_a, int n_sel_b, int n_atoms, int n_frames, const Float4* boxes,
                                       float cutoff, unsigned int* counts) {
    int frame = blockIdx.y;
    int b = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || b >= n_sel_b) { return; }
    Float4 pb = coords[frame * n_atoms + (int)sel_b[b]];
    Float4 box = boxes[frame];
    float best = 1.0e30f;
    for (int a = 0; a < n_sel_a; ++a) {
        Float4 pa = coords[frame * n_atoms + (int)sel_a[a]];
        float d2 = pbc_dist2(pa, pb, box);
        if (d2 < best) { best = d2; }
    }
    if (best <= cutoff * cutoff) { atomicAdd(&counts[frame], 1u); }
}

__global__ void pairwise_distance(const Float4* coords, const unsigned int* sel_a, const unsigned int* sel_b,
                                  int n_sel_a, int n_sel_b, int n_atoms, int n_frames, const Float4* boxes,
                                  float* out) {
    int frame = blockIdx.y;
    int pair = blockIdx.x * blockDim.x + threadIdx.x;
    int n_pairs = n_sel_a * n_sel_b;
    if (frame >= n_frames || pair >= n_pairs) { return; }
    int a = pair / n_sel_b;
    int b = pair - a * n_sel_b;
    Float4 pa = coords[frame * n_atoms + (int)sel_a[a]];
    Float4 pb = coords[frame * n_atoms + (int)sel_b[b]];
    Float4 box = boxes[frame];
    out[frame * n_pairs + pair] = sqrtf(pbc_dist2(pa, pb, box));
}

__global__ void distance_to_reference(const Float4* coords, const Float4* ref, const unsigned int* sel, int n_sel,
                                      int n_atoms, int n_frames, const Float4* boxes, float* out) {
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_sel) { return; }
    Float4 p = coords[frame * n_atoms + (int)sel[idx]];
    Float4 r = ref[idx];
    Float4 box = boxes[frame];
    out[frame * n_sel + idx] = sqrtf(pbc_dist2(r, p, box));
}

/* inv: the image record of each frame (15 rows: the inverse rows, then the
   cell's reach rows). */
__global__ void min_dist_points(const Float4* coords, const unsigned int* sel, int n_sel, const Float4* points,
                                int n_points, int n_atoms, int n_frames, const Float4* cell, const Float4* inv,
                                int image, float* out) {
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_points) { return; }
    Float4 p = points[frame * n_points + idx];
    Float4 c0; Float4 c1; Float4 c2; Float4 r0; Float4 r1; Float4 r2;
    c0.x = c0.y = c0.z = c0.w = 0.0f; c1 = c0; c2 = c0; r0 = c0; r1 = c0; r2 = c0;
    if (image != 0) {
        c0 = cell[3 * frame]; c1 = cell[3 * frame + 1]; c2 = cell[3 * frame + 2];
        r0 = inv[15 * frame]; r1 = inv[15 * frame + 1]; r2 = inv[15 * frame + 2];
    }
    const Float4* reach = inv + 15 * frame + 3;
    float best = 1.0e30f;
    for (int i = 0; i < n_sel; ++i) {
        Float4 pa = coords[frame * n_atoms + (int)sel[i]];
        float dx = p.x - pa.x; float dy = p.y - pa.y; float dz = p.z - pa.z;
        float d2 = image != 0 ? nearest_image_triclinic(&dx, &dy, &dz, c0, c1, c2, r0, r1, r2, reach, best * best)
                              : dx * dx + dy * dy + dz * dz;
        float d = sqrtf(d2);
        if (d < best) { best = d; }
    }
    out[frame * n_points + idx] = best;
}
