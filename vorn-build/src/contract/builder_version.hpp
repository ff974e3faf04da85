#pragma once
// The polymer builder's release version, reported by its capabilities
// document and recorded in the manifests it writes.
#include <string_view>

namespace vorn_build::contract {

inline constexpr std::string_view kBuilderVersion = "0.3.9";

}  // namespace vorn_build::contract
