// Device strings: the grammar, the texts and kinds of its refusals, and what
// each accepted form asks of the GPU context opener.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zodi-engine/src/executor/device.hpp"

using zodi_core::ZodiError;
using zodi_core::ZodiErrorKind;
using zodi_core::ZResult;
using zodi_engine::executor::Device;
using zodi_engine::executor::DeviceRequest;
using zodi_engine::executor::GpuContext;
using zodi_engine::executor::parse_device_spec;

namespace {

struct DeviceCase {
  std::string spec;
  // Accepted: the request. Refused: the full error text.
  std::optional<DeviceRequest> request;
  std::string error;
};

// Makes gtest name each case by its spec text instead of dumping the struct's bytes.
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << "'" << c.spec << "'"; }

DeviceRequest cpu() { return {DeviceRequest::Kind::Cpu, 0}; }
DeviceRequest autod() { return {DeviceRequest::Kind::Auto, 0}; }
DeviceRequest cuda(uint64_t n) { return {DeviceRequest::Kind::Cuda, n}; }
// Exactly one of request and error is set: ok cases carry no error and err cases carry no request.
DeviceCase ok(std::string s, DeviceRequest r) { return {std::move(s), r, {}}; }
DeviceCase err(std::string s, std::string e) { return {std::move(s), std::nullopt, std::move(e)}; }

class DeviceSpecTable : public ::testing::TestWithParam<DeviceCase> {};

// No GPU is opened here: the opener records the ordinals it is asked for and
// fails the way a machine without a usable GPU does.
struct FailingOpener {
  std::vector<uint64_t>* asked;
  // Records every ordinal it is asked for before failing, so tests can tell whether a GPU was
  // tried and which one.
  ZResult<GpuContext> operator()(uint64_t ordinal) const {
    asked->push_back(ordinal);
    return vorn_support::Err(ZodiError::Unsupported("cuda driver error: no CUDA-capable device is detected"));
  }
};

}  // namespace

TEST_P(DeviceSpecTable, ParsesAndOpens) {
  const DeviceCase& c = GetParam();
  // The spec goes through both the parser and the device factory; a refused spec must give the
  // same error text from both.
  const auto req = parse_device_spec(c.spec);
  std::vector<uint64_t> asked;
  const auto dev = Device::from_spec_with(c.spec, FailingOpener{&asked});
  if (!c.request) {
    ASSERT_FALSE(req.ok());
    EXPECT_EQ(req.error().to_string(), c.error);
    ASSERT_FALSE(dev.ok());
    EXPECT_EQ(dev.error().to_string(), c.error);
    EXPECT_TRUE(asked.empty());  // malformed specs never touch a GPU library
    return;
  }
  ASSERT_TRUE(req.ok()) << req.error().to_string();
  EXPECT_EQ(*req, *c.request);
  // On success the kind decides what the opener should have seen: cpu never calls it, auto tries
  // ordinal 0 and falls back, and cuda passes its error on.
  switch (c.request->kind) {
    case DeviceRequest::Kind::Cpu:
      ASSERT_TRUE(dev.ok());
      EXPECT_TRUE(dev->is_cpu());
      EXPECT_TRUE(asked.empty());
      break;
    case DeviceRequest::Kind::Auto:  // falls back to the CPU, silently
      ASSERT_TRUE(dev.ok());
      EXPECT_TRUE(dev->is_cpu());
      EXPECT_EQ(asked, (std::vector<uint64_t>{0}));
      break;
    case DeviceRequest::Kind::Cuda:
      ASSERT_FALSE(dev.ok());
      EXPECT_EQ(dev.error().kind(), ZodiErrorKind::Unsupported);
      // Ordinals up to kMaxCudaOrdinal reach the opener. Larger ones are refused before it is
      // called, with their own error text.
      if (c.request->ordinal <= zodi_engine::executor::kMaxCudaOrdinal) {
        EXPECT_EQ(asked, (std::vector<uint64_t>{c.request->ordinal}));
        EXPECT_EQ(dev.error().to_string(), "unsupported: cuda driver error: no CUDA-capable device is detected");
      } else {  // beyond the driver's int: refused, never truncated
        EXPECT_TRUE(asked.empty());
        EXPECT_EQ(dev.error().to_string(), "unsupported: cuda driver error: invalid device ordinal");
      }
      break;
  }
}

// Surrounding whitespace, including no-break and ideographic spaces, is trimmed, and keywords are
// case-insensitive. A bare "cuda" means ordinal 0, and the ordinal accepts one leading '+',
// leading zeros and the full uint64 range. Unknown words give an unsupported error, while bad
// forms starting with "cuda" give a parse error. Both quote the trimmed spec.
INSTANTIATE_TEST_SUITE_P(
    Grammar, DeviceSpecTable,
    ::testing::Values(
        ok("cpu", cpu()), ok("  CPU\t", cpu()), ok("Cpu", cpu()), ok("\u00a0cpu\u3000", cpu()),
        ok("auto", autod()), ok("Auto", autod()), ok("AUTO", autod()), ok("auto\n", autod()),
        ok("cuda", cuda(0)), ok("CUDA", cuda(0)), ok("cuda:0", cuda(0)), ok("CUDA:2", cuda(2)),
        ok("cuda:+3", cuda(3)), ok("cuda:007", cuda(7)), ok(" cuda:1 ", cuda(1)),
        ok("cuda:2147483647", cuda(2147483647)), ok("cuda:2147483648", cuda(2147483648ull)),
        ok("cuda:18446744073709551615", cuda(UINT64_MAX)),
        err("cuda:18446744073709551616", "parse error: invalid cuda device spec 'cuda:18446744073709551616'"),
        err("", "unsupported: unknown device spec ''"), err("   ", "unsupported: unknown device spec ''"),
        err("gpu", "unsupported: unknown device spec 'gpu'"), err("Cud", "unsupported: unknown device spec 'Cud'"),
        err("cpu0", "unsupported: unknown device spec 'cpu0'"),
        err(" Auto x", "unsupported: unknown device spec 'Auto x'"),
        err("cuda:x", "parse error: invalid cuda device spec 'cuda:x'"),
        err("cuda:", "parse error: invalid cuda device spec 'cuda:'"),
        err("cuda:+", "parse error: invalid cuda device spec 'cuda:+'"),
        err("cuda:-1", "parse error: invalid cuda device spec 'cuda:-1'"),
        err("cuda: 1", "parse error: invalid cuda device spec 'cuda: 1'"),
        err("cuda:1:2", "parse error: invalid cuda device spec 'cuda:1:2'"),
        err("cuda:++1", "parse error: invalid cuda device spec 'cuda:++1'"),
        err("cuda0", "parse error: invalid cuda device spec 'cuda0'"),
        err("Cuda0 ", "parse error: invalid cuda device spec 'Cuda0'"),
        err("cudax:1", "parse error: invalid cuda device spec 'cudax:1'"),
        err("cuda 1", "parse error: invalid cuda device spec 'cuda 1'")));

// The real opener: "auto" always succeeds; "cuda" gives a GPU where one
// opens and otherwise an unsupported-kind error.
TEST(DeviceFromSpec, RealContextOpener) {
  // "auto" must succeed whether or not a GPU opens.
  const auto a = Device::from_spec("auto");
  ASSERT_TRUE(a.ok());
  const auto c = Device::from_spec("cuda");
  if (c.ok()) {
    EXPECT_TRUE(c->is_cuda());
    EXPECT_NE(c->cuda_context(), nullptr);
  } else {
    EXPECT_EQ(c.error().kind(), ZodiErrorKind::Unsupported);
    // When no GPU opens, "auto" must have fallen back to the CPU.
    EXPECT_TRUE(a->is_cpu());
  }
  // A CPU device never carries a CUDA context.
  EXPECT_EQ(Device::cpu().cuda_context(), nullptr);
}
