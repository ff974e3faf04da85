#pragma once
// The failure of a JSON read: the reader's message, where in the text the
// reader stood (line from 1, column in bytes from the start of that line), and
// the path from the top-level value down to the value the failure is pinned to.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vorn_json {

struct PathSegment {
  enum class Kind : unsigned char { Key, Index, Unknown };
  Kind kind = Kind::Key;
  std::string key;        // Key
  std::size_t index = 0;  // Index

  friend bool operator==(const PathSegment& a, const PathSegment& b) {
    return a.kind == b.kind && a.key == b.key && a.index == b.index;
  }
};

struct Error {
  std::string message;  // without the position
  // Position in the text; `positioned` is false for failures met outside text
  // (reading from a value tree), and then no position is written.
  std::size_t line = 0;
  std::size_t column = 0;
  bool positioned = false;
  std::vector<PathSegment> path;
  // For a "missing field" failure whose path is that of the record lacking
  // the field: the field's name (the field itself would stand at `path`
  // followed by it). None for every other failure, and for a field missing
  // inside a value read without its path.
  std::optional<std::string> missing_field;

  // "{message} at line {line} column {column}", or the bare message when the
  // failure has no position.
  std::string to_string() const;
  // Path text: keys joined by ".", indices as "[i]", an unreadable key as
  // "?"; the empty path is ".". Example: target.blocks[1].count
  std::string path_text() const;
  // The JSON pointer made from the path text ("/target/blocks/1/count");
  // none for the empty path. Pieces are not escaped.
  std::optional<std::string> json_pointer() const;
  // The JSON pointer of the failing field: json_pointer(), followed by the
  // missing field's name when there is one ("/" + name at the top).
  std::optional<std::string> field_pointer() const;
};

// Path text of any path (see Error::path_text).
std::string path_text(const std::vector<PathSegment>& path);
// JSON pointer of a path text; a text that already is a pointer (begins with
// "/") comes back unchanged. Otherwise "." and "[" cut pieces, "]" closes an index
// (everything up to it, "." and "[" included, is one piece; an unclosed
// bracket runs to the end), empty pieces are dropped; none when no piece
// remains. Pieces are written as they are unless `escape` asks for the
// RFC 6901 escapes ("~" as "~0", then "/" as "~1").
std::optional<std::string> json_pointer_of(const std::string& path_text, bool escape = false);

}  // namespace vorn_json
