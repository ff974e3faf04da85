/*
 * Converts paths between the process's view and a document's view. relative_to resolves symbolic
 * links in both the target and the document's folder, then expresses one relative to the other,
 * returning `p` unchanged on any filesystem error. resolve joins the document's folder with `p`.
 * Both results pass through lossy UTF-8 conversion.
 */
#include "support/src/document_path.hpp"

#include <filesystem>
#include <system_error>

#include "support/src/path.hpp"
#include "support/src/unicode.hpp"

namespace vorn_support::document_path {

namespace fs = std::filesystem;

std::string relative_to(std::string_view document, const std::string& p) {
  if (path::is_absolute(p)) return p;
  const auto parent = path::parent(document);
  const std::string folder = parent && !parent->empty() ? std::string(*parent) : std::string(".");
  std::error_code ec;
  const fs::path target = fs::weakly_canonical(fs::path(p), ec);
  if (ec) return p;
  const fs::path base = fs::weakly_canonical(fs::path(folder), ec);
  if (ec) return p;
  // lexically_relative yields an empty path when no relative route exists; the canonical target is
  // returned in that case.
  const fs::path rel = target.lexically_relative(base);
  return unicode::from_utf8_lossy(rel.empty() ? target.string() : rel.string());
}

std::optional<std::string> relative_to(std::string_view document, const std::optional<std::string>& p) {
  return p ? std::optional<std::string>(relative_to(document, *p)) : std::nullopt;
}

std::string resolve(std::string_view document, std::string_view p) {
  return unicode::from_utf8_lossy(path::join(path::parent(document).value_or("."), p));
}

}  // namespace vorn_support::document_path
