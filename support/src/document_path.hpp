#pragma once
// Paths inside a written document (a manifest, a package) name files relative
// to that document's own folder, so that the document and its files can move
// together and be read from any working folder. These convert between a path
// as this process uses it (absolute, or relative to the working folder) and
// the same file as a document names it. Absolute paths stay absolute both ways.
#include <optional>
#include <string>
#include <string_view>

namespace vorn_support::document_path {

// `p`, as the process uses it, named from the folder of the document at
// `document` (itself as the process uses it). Folders are compared with their
// symbolic links resolved, so "../" steps are real ones.
std::string relative_to(std::string_view document, const std::string& p);
std::optional<std::string> relative_to(std::string_view document, const std::optional<std::string>& p);

// `p`, as the document at `document` names it, as the process uses it.
std::string resolve(std::string_view document, std::string_view p);

}  // namespace vorn_support::document_path
