#pragma once
// Float4: four 32-bit floats, the record that host and device code share
// (16 bytes, no padding, copied to and from the device byte for byte).

namespace zodi_gpu::cuda {

struct Float4 {
  float x;
  float y;
  float z;
  float w;
};
static_assert(sizeof(Float4) == 16, "Float4 must be four packed floats");

}  // namespace zodi_gpu::cuda
