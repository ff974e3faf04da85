/*
 * Connects the pipeline to its inputs. The request text and bundle files are read into records
 * whose errors carry pointers, and file digests are converted to pack I/O errors. Path resolution
 * and the topology transfer test each delegate to one support or contract helper.
 */
#include "vorn-build/src/contract/request_input.hpp"

#include "support/src/digest.hpp"
#include "support/src/document_path.hpp"
#include "support/src/unicode.hpp"
#include "vorn-build/src/contract/resolved_inputs.hpp"
#include "vorn-pack/src/file_text.hpp"

namespace vorn_build::contract {

using vorn_support::Err;

PlanResult<BuildRequest> parse_json(std::string_view text) {
  auto r = read_with_path<BuildRequest>(text);
  if (!r.ok()) {
    // A missing field of the request is reported where it belongs, not at
    // the record lacking it.
    ErrorDetail e = config_validation_error(r.error());
    // Replaces the path set by config_validation_error with the reader's field pointer.
    e.path = r.error().field_pointer();
    return Err(std::move(e));
  }
  return std::move(*r);
}

PlanResult<SourceBundle> load_bundle(const std::string& path, std::string_view field) {
  auto bytes = vorn_pack::file_text::read_all(path);
  std::string cause;
  if (!bytes.ok()) cause = bytes.error().text();
  else if (!vorn_support::unicode::is_valid_utf8(*bytes)) cause = "stream did not contain valid UTF-8";
  if (!cause.empty()) {
    // The file, and the field that named it (the file unless the cause names it already).
    const std::string quoted = "'" + path + "'";
    std::string named(field);
    // With field 'source_ref.bundle_path', path 'b.json' and cause 'no such file', the message is
    // "bundle read error: source_ref.bundle_path 'b.json': no such file". If the cause already
    // quotes 'b.json', only the field is prefixed.
    if (cause.find(quoted) == std::string::npos) named += (named.empty() ? "" : " ") + quoted;
    return Err(error_detail("E_SOURCE_LOAD", std::nullopt,
                            "bundle read error: " + named + (named.empty() ? "" : ": ") + cause));
  }
  auto bundle = read_with_path<SourceBundle>(*bytes);
  if (!bundle.ok()) return Err(config_validation_error(bundle.error()));
  if (auto wrong = source_bundle_version_error(*bundle))
    return Err(error_detail("E_SOURCE_SCHEMA", std::string("schema_version"), std::move(*wrong)));
  return std::move(*bundle);
}

vorn_pack::PResult<std::string> sha256_file(const std::string& path) {
  auto digest = vorn_support::digest::sha256_file_tagged(path);
  // The digest helper's error code is taken as an errno value to build the pack I/O error.
  if (!digest.ok()) return Err(vorn_pack::PackError::Io(zodi_core::IoError::from_errno(digest.error().code)));
  return std::move(*digest);
}

std::string resolve_relative(std::string_view base_file, std::string_view path) {
  return vorn_support::document_path::resolve(base_file, path);
}

bool topology_transfer_supported(const SourceBundle& bundle) { return topology_transferable(bundle.artifacts); }

}  // namespace vorn_build::contract
