
/* ---- native contacts ---- */

__global__ void native_contacts_count(const Float4* coords, const unsigned int* pairs, int n_pairs, int n_atoms,
                                      int n_frames, const Float4* boxes, float cutoff, unsigned int* counts) {
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_pairs) { return; }
    Float4 pa = coords[frame * n_atoms + (int)pairs[2 * idx]];
    Float4 pb = coords[frame * n_atoms + (int)pairs[2 * idx + 1]];
    Float4 box = boxes[frame];
    if (pbc_dist2(pa, pb, box) <= cutoff * cutoff) { atomicAdd(&counts[frame], 1u); }
}

/* ---- group-centre geometry ---- */

__global__ void angle_from_com(const Float4* coms, int n_frames, const Float4* boxes, int degrees, float* out) {
    int frame = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames) { return; }
    Float4 c1 = coms[frame * 3]; Float4 c2 = coms[frame * 3 + 1]; Float4 c3 = coms[frame * 3 + 2];
    Float4 box = boxes[frame];
    float e1x = wrap_pbc(c1.x - c2.x, box.x); float e1y = wrap_pbc(c1.y - c2.y, box.y);
    float e1z = wrap_pbc(c1.z - c2.z, box.z);
    float e2x = wrap_pbc(c3.x - c2.x, box.x); float e2y = wrap_pbc(c3.y - c2.y, box.y);
    float e2z = wrap_pbc(c3.z - c2.z, box.z);
    out[frame] = angle_from_vectors(e1x, e1y, e1z, e2x, e2y, e2z, degrees);
}

__global__ void dihedral_from_com(const Float4* coms, int n_frames, const Float4* boxes, int degrees, int range360,
                                  float* out) {
    int frame = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames) { return; }
    Float4 c1 = coms[frame * 4]; Float4 c2 = coms[frame * 4 + 1];
    Float4 c3 = coms[frame * 4 + 2]; Float4 c4 = coms[frame * 4 + 3];
    Float4 box = boxes[frame];
    float b0x = wrap_pbc(c1.x - c2.x, box.x); float b0y = wrap_pbc(c1.y - c2.y, box.y);
    float b0z = wrap_pbc(c1.z - c2.z, box.z);
    float b1x = wrap_pbc(c3.x - c2.x, box.x); float b1y = wrap_pbc(c3.y - c2.y, box.y);
    float b1z = wrap_pbc(c3.z - c2.z, box.z);
    float b2x = wrap_pbc(c4.x - c3.x, box.x); float b2y = wrap_pbc(c4.y - c3.y, box.y);
    float b2z = wrap_pbc(c4.z - c3.z, box.z);
    out[frame] = dihedral_from_vectors(b0x, b0y, b0z, b1x, b1y, b1z, b2x, b2y, b2z, degrees, range360);
}

__global__ void distance_from_com(const Float4* coms, int n_frames, const Float4* boxes, float* out) {
    int frame = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames) { return; }
    Float4 c1 = coms[frame * 2]; Float4 c2 = coms[frame * 2 + 1];
    Float4 box = boxes[frame];
    out[frame] = sqrtf(pbc_dist2(c1, c2, box));
}

__global__ void distance_from_com_min(const Float4* coms, int n_frames, const Float4* boxes, float* out_min) {
    int frame = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames) { return; }
    Float4 c1 = coms[frame * 2]; Float4 c2 = coms[frame * 2 + 1];
    Float4 box = boxes[frame];
    atomicMinFloat(out_min, sqrtf(pbc_dist2(c1, c2, box)));
}
