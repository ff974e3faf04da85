#pragma once
// Float4: four 32-bit floats, the record that host and device code share
// (16 bytes, no padding, copied to and from the device byte for byte),
// aligned to 16 bytes as on the device, where one record is one vector load.

namespace zodi_gpu::cuda {

struct alignas(16) Float4 {
  float x;
  float y;
  float z;
  float w;
};
static_assert(sizeof(Float4) == 16, "Float4 must be four packed floats");
static_assert(alignof(Float4) == 16, "Float4 must match the device record's alignment");

}  // namespace zodi_gpu::cuda
