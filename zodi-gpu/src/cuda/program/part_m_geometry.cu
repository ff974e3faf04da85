
/* ---- native contacts ---- */

__global__ void native_contacts_count(const Float4* coords, const unsigned int* pairs, int n_pairs, int n_atoms,
                                      int n_frames, const Float4* boxes, float cutoff, unsigned int* counts) {
    int frame = blockIdx.y;
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames || idx >= n_pairs) { return; }
    Float4 pa = coords[frame * n_atoms + (int)pairs[2 * idx]];
    Float4 pb = coords[frame * n_atoms + (int)pairs[2 * idx + 1]];
    Float4 box = boxes[frame];
    float dx = wrap_pbc(pb.x - pa.x, box.x);
    float dy = wrap_pbc(pb.y - pa.y, box.y);
    float dz = wrap_pbc(pb.z - pa.z, box.z);
    if (dx * dx + dy * dy + dz * dz <= cutoff * cutoff) { atomicAdd(&counts[frame], 1u); }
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
    float dx = wrap_pbc(c2.x - c1.x, box.x);
    float dy = wrap_pbc(c2.y - c1.y, box.y);
    float dz = wrap_pbc(c2.z - c1.z, box.z);
    out[frame] = sqrtf(dx * dx + dy * dy + dz * dz);
}

__global__ void distance_from_com_min(const Float4* coms, int n_frames, const Float4* boxes, float* out_min) {
    int frame = blockIdx.x * blockDim.x + threadIdx.x;
    if (frame >= n_frames) { return; }
    Float4 c1 = coms[frame * 2]; Float4 c2 = coms[frame * 2 + 1];
    Float4 box = boxes[frame];
    float dx = wrap_pbc(c2.x - c1.x, box.x);
    float dy = wrap_pbc(c2.y - c1.y, box.y);
    float dz = wrap_pbc(c2.z - c1.z, box.z);
    atomicMinFloat(out_min, sqrtf(dx * dx + dy * dy + dz * dz));
}

/* ---- group orientations ---- */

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
    float norm = sqrtf(nx * nx + ny * ny + nz * nz);
    Float4 r;
    r.x = 0.0f; r.y = 0.0f; r.z = 0.0f; r.w = 0.0f;
    if (norm != 0.0f) { r.x = nx / norm; r.y = ny / norm; r.z = nz / norm; }
    out[frame * n_groups + group] = r;
}

__global__ void orientation_vector(const Float4* coords, const unsigned int* anchors, int n_groups, int n_atoms,
                                   int n_frames, float scale, Float4* out) {
    int group = blockIdx.x * blockDim.x + threadIdx.x;
    int frame = blockIdx.y;
    if (frame >= n_frames || group >= n_groups) { return; }
    Float4 pa = coords[frame * n_atoms + (int)anchors[3 * group]];
    Float4 pb = coords[frame * n_atoms + (int)anchors[3 * group + 1]];
    float vx = (pb.x - pa.x) * scale; float vy = (pb.y - pa.y) * scale; float vz = (pb.z - pa.z) * scale;
    float norm = sqrtf(vx * vx + vy * vy + vz * vz);
    Float4 r;
    r.x = 0.0f; r.y = 0.0f; r.z = 0.0f; r.w = 0.0f;
    if (norm != 0.0f) { r.x = vx / norm; r.y = vy / norm; r.z = vz / norm; }
    out[frame * n_groups + group] = r;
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
    float norm = sqrtf(vx * vx + vy * vy + vz * vz);
    Float4 r;
    r.x = 0.0f; r.y = 0.0f; r.z = 0.0f; r.w = 0.0f;
    if (norm != 0.0f) { r.x = vx / norm; r.y = vy / norm; r.z = vz / norm; }
    out[frame * n_groups + group] = r;
}

/* ---- hydrogen-bond counts (distance criterion) ---- */

__global__ void hbond_count(const Float4* coords, const unsigned int* donors, const unsigned int* acceptors,
                            int n_donors, int n_acceptors, int n_atoms, int n_frames, float dist2,
                            unsigned int* counts) {
    int pair = blockIdx.x * blockDim.x + threadIdx.x;
    int frame = blockIdx.y;
    if (frame >= n_frames || pair >= n_donors * n_acceptors) { return; }
    int d = pair / n_acceptors;
    int a = pair - d * n_acceptors;
    unsigned int donor = donors[d];
    unsigned int acceptor = acceptors[a];
    if (donor == acceptor) { return; }
    Float4 pd = coords[frame * n_atoms + (int)donor];
    Float4 pa = coords[frame * n_atoms + (int)acceptor];
    float dx = pa.x - pd.x; float dy = pa.y - pd.y; float dz = pa.z - pd.z;
    if (dx * dx + dy * dy + dz * dz <= dist2) { atomicAdd(&counts[frame], 1u); }
}
