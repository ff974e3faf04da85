#include "vorn-structure/src/ndjson.hpp"

#include <cstdio>
#include <string>

#include "json/src/writer.hpp"

namespace vorn_structure::ndjson {

void NdjsonEmitter::emit(const vorn_json::Value& value) const {
  if (!enabled) return;
  std::string line = vorn_json::to_compact(value);
  line += '\n';
  // One write under the stream's lock keeps the line and its line feed together.
  ::flockfile(stderr);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  ::funlockfile(stderr);
}

}  // namespace vorn_structure::ndjson
