/*
 * Parses device strings into DeviceRequest values and supplies the real GPU opener for
 * Device::from_spec. Keywords are matched ASCII case-insensitively on the trimmed text. A "cuda"
 * spec is split at its first colon: the part before it must be exactly four characters and the
 * part after a plain unsigned ordinal. Every error message quotes the trimmed text in its own
 * case.
 */
#include "zodi-engine/src/executor/device.hpp"

#include "support/src/text.hpp"

namespace zodi_engine::executor {

namespace {

// Only A to Z are folded, so any byte outside that range must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// [+]digits, fitting in 64 bits unsigned; leading zeros allowed.
std::optional<uint64_t> parse_ordinal(std::string_view tail) {
  if (!tail.empty() && tail.front() == '+') tail.remove_prefix(1);
  if (tail.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : tail) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Rejects the digit that would pass UINT64_MAX: value 1844674407370955161 with d 6 fails,
    // since (max - 6) / 10 is 1844674407370955160, while d 5 passes and gives exactly UINT64_MAX.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

ZodiError invalid_cuda_spec(std::string_view t) {
  return ZodiError::Parse("invalid cuda device spec '" + std::string(t) + "'");
}

}  // namespace

std::string invalid_cuda_ordinal_text() { return "cuda driver error: invalid device ordinal"; }

ZResult<DeviceRequest> parse_device_spec(std::string_view spec) {
  const std::string_view t = vorn_support::trim(spec);
  if (ascii_iequals(t, "auto")) return DeviceRequest{DeviceRequest::Kind::Auto, 0};
  if (ascii_iequals(t, "cpu")) return DeviceRequest{DeviceRequest::Kind::Cpu, 0};
  if (!ascii_istarts_with(t, "cuda"))
    return vorn_support::Err(ZodiError::Unsupported("unknown device spec '" + std::string(t) + "'"));
  const std::size_t colon = t.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view head = t.substr(0, colon);
    const std::string_view tail = t.substr(colon + 1);
    // The colon must follow exactly the four letters of "cuda", so "cudax:1" is a parse error
    // rather than an unknown spec.
    if (head.size() != 4) return vorn_support::Err(invalid_cuda_spec(t));
    const std::optional<uint64_t> ordinal = parse_ordinal(tail);  // a second ':' is not a digit
    if (!ordinal) return vorn_support::Err(invalid_cuda_spec(t));
    return DeviceRequest{DeviceRequest::Kind::Cuda, *ordinal};
  }
  // Without a colon only the bare keyword is accepted; "cuda0" or "cudas" fall through to the
  // parse error.
  if (t.size() == 4) return DeviceRequest{DeviceRequest::Kind::Cuda, 0};
  return vorn_support::Err(invalid_cuda_spec(t));
}

ZResult<Device> Device::from_spec(std::string_view spec) {
  // from_spec_with refuses ordinals above kMaxCudaOrdinal before calling this opener, so the cast
  // only sees values up to INT_MAX.
  return from_spec_with(spec, [](uint64_t ordinal) { return GpuContext::create(static_cast<std::size_t>(ordinal)); });
}

}  // namespace zodi_engine::executor
