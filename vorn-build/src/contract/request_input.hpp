#pragma once
// The build pipeline's contact with its inputs: the request text read into
// its record, the source bundle loaded and its tag checked, file digests,
// paths written inside a file placed relative to it, and whether a bundle's
// source topology can be transferred. None of them throws; every failure is
// a value.
#include <string>
#include <string_view>

#include "vorn-build/src/contract/compiled_plan.hpp"
#include "vorn-build/src/contract/request.hpp"
#include "vorn-build/src/contract/source_bundle.hpp"
#include "vorn-pack/src/error.hpp"

namespace vorn_build::contract {

// The request read from `text` (only its first JSON value counts), or
// E_CONFIG_VALIDATION at the failing value's pointer (none for the top-level
// value) with the reader's "{} at line {} column {}".
PlanResult<BuildRequest> parse_json(std::string_view text);

// The bundle at `path`, used as written: E_SOURCE_LOAD "bundle read error: {}"
// when the file cannot be read as UTF-8 text, E_CONFIG_VALIDATION with a
// pointer into the bundle document when it is no bundle record, and
// E_SOURCE_SCHEMA at /schema_version for a tag other than
// "polymer-param-source.bundle.v1".
// The message names the file and `field`, the request's field that gave it.
PlanResult<SourceBundle> load_bundle(const std::string& path, std::string_view field = {});

// "sha256:" and the 64 lower-case hexadecimal digits of the file's current
// bytes, or the I/O error of reading it.
vorn_pack::PResult<std::string> sha256_file(const std::string& path);

// `path` as seen from the folder of `base_file` (the file it was written in):
// an absolute path unchanged, else joined to the base file's folder ("." when
// the base has no folder part, nothing for a bare file name). Bytes that are
// not UTF-8 are replaced.
std::string resolve_relative(std::string_view base_file, std::string_view path);

// True when the bundle names a source topology whose file extension is
// "prmtop" in any ASCII case; the file system is not consulted.
bool topology_transfer_supported(const SourceBundle& bundle);

}  // namespace vorn_build::contract
