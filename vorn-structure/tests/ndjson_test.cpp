/*
 * Checks that an enabled emitter writes one event to standard error as a single compact JSON line,
 * with keys sorted and the embedded newline escaped. A disabled emitter writes nothing. Output is
 * caught by pointing descriptor 2 at a file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include "vorn-structure/src/ndjson.hpp"
#include "vorn-structure/tests/test_util.hpp"

using vorn_json::Value;
using vorn_structure::ndjson::NdjsonEmitter;

namespace {
// Runs f with the standard error stream sent to a file; returns what was written.
template <class F>
std::string capture_stderr(F f) {
  const std::string path = vorn_structure::testing::temp_path("stderr.txt");
  // Flushing first keeps earlier buffered output out of the capture.
  std::fflush(stderr);
  const int saved = dup(2);
  FILE* file = std::fopen(path.c_str(), "w");
  dup2(fileno(file), 2);
  f();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::fclose(file);
  return vorn_structure::testing::read_all(path);
}
}  // namespace

TEST(Ndjson, SortedCompactLines) {
  Value ev = Value::object();
  ev["phase"] = Value("init\nx");
  ev["event"] = Value("phase_started");
  ev["elapsed_ms"] = Value(12.5);
  const std::string out = capture_stderr([&] {
    NdjsonEmitter{true}.emit(ev);
    NdjsonEmitter{false}.emit(ev);
  });
  EXPECT_EQ(out, "{\"elapsed_ms\":12.5,\"event\":\"phase_started\",\"phase\":\"init\\nx\"}\n");
}
