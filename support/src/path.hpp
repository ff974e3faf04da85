#pragma once
// Path text semantics of this system (POSIX paths, "/" separators). They differ
// from std::filesystem's on purpose and are relied on across the system:
//
//   file_name("dir/a.txt/") == "a.txt"     trailing "/" and "." components ignored
//   file_name("/") , file_name("..") , file_name("") : none
//   extension("name.") == ""                a final dot gives an empty extension
//   extension(".hidden") : none             a leading dot does not start one
//   extension("a.tar.gz") == "gz"           file_stem("a.tar.gz") == "a.tar"
//   parent("a.txt") == ""                   a bare name has the empty parent
//   parent("/") , parent("") : none         parent("/a") == "/"
//   with_extension("a/b.txt", "gro") == "a/b.gro"; an empty extension removes it
//   with_file_name("a/b.txt", "c") == "a/c"
//
// Functions that can give "none" return std::optional; the views point into
// the argument.
#include <optional>
#include <string>
#include <string_view>

namespace vorn_support::path {

bool is_absolute(std::string_view p);

// The last component when it is a normal name (not "/", ".", "..").
std::optional<std::string_view> file_name(std::string_view p);
// The text after the last dot of the file name; none without a dot, when the
// only dot is the first character, or for "..".
std::optional<std::string_view> extension(std::string_view p);
// The file name without its extension and the dot before it.
std::optional<std::string_view> file_stem(std::string_view p);
// The path without its last component (and the separators and "." components
// before it); none for "/", "" and a path made of a root only.
std::optional<std::string_view> parent(std::string_view p);

// Replaces the extension (the text from the stem's end on, trailing
// separators included, is dropped; a non-empty `ext` is appended after a dot).
// A path without a file name is returned unchanged.
std::string with_extension(std::string_view p, std::string_view ext);
// Replaces the file name (when there is one) by `name`, as parent + "/" + name.
std::string with_file_name(std::string_view p, std::string_view name);
// Appends `q` with a separator; an absolute `q` replaces `p`.
std::string join(std::string_view p, std::string_view q);
void push(std::string& p, std::string_view q);

}  // namespace vorn_support::path
