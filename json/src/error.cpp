/*
 * Turns a read failure into text: to_string adds the position only when the failure is positioned,
 * and path_text renders path segments as keys and indices. json_pointer_of then cuts that rendered
 * text back into pieces to build a JSON pointer. So Error::json_pointer goes from path to text to
 * an unescaped pointer, and field_pointer adds the missing field's name after it.
 */
#include "json/src/error.hpp"

#include "json/src/number_format.hpp"

namespace vorn_json {

std::string Error::to_string() const {
  if (!positioned) return message;
  std::string s = message;
  s += " at line ";
  detail::append_integer(s, static_cast<std::uint64_t>(line));
  s += " column ";
  detail::append_integer(s, static_cast<std::uint64_t>(column));
  return s;
}

std::string path_text(const std::vector<PathSegment>& path) {
  // The "." produced here splits into no pieces in json_pointer_of, so the empty path has no
  // pointer.
  if (path.empty()) return ".";
  std::string s;
  bool first = true;
  for (const PathSegment& seg : path) {
    switch (seg.kind) {
      case PathSegment::Kind::Key:
        if (!first) s.push_back('.');
        s += seg.key;
        break;
      // A "?" is an ordinary character to json_pointer_of, so it becomes the piece "?" (pointer
      // "/?").
      case PathSegment::Kind::Unknown:
        if (!first) s.push_back('.');
        s.push_back('?');
        break;
      // Indices take no separator before them: segments a, 1 give "a[1]", and a leading index
      // gives "[0]".
      case PathSegment::Kind::Index:
        s.push_back('[');
        detail::append_integer(s, static_cast<std::uint64_t>(seg.index));
        s.push_back(']');
        break;
    }
    first = false;
  }
  return s;
}

std::string Error::path_text() const { return vorn_json::path_text(path); }

std::optional<std::string> json_pointer_of(const std::string& text, bool escape) {
  // Already a pointer: passed through as it is.
  if (!text.empty() && text.front() == '/') return text;
  std::vector<std::string> pieces;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) pieces.push_back(std::move(cur));
    cur.clear();
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    // Example: "a.b[2]" yields the pieces a, b and 2, giving "/a/b/2". Only the text is seen here,
    // so a key containing "." or "[" is split as well.
    if (c == '.') {
      flush();
      ++i;
    } else if (c == '[') {
      flush();
      ++i;
      while (i < text.size() && text[i] != ']') cur.push_back(text[i++]);
      // With an unclosed bracket the loop has already reached the end, and there is no "]" to step
      // over.
      if (i < text.size()) ++i;
      flush();
    } else {
      cur.push_back(c);
      ++i;
    }
  }
  flush();
  if (pieces.empty()) return std::nullopt;
  std::string p;
  for (const std::string& piece : pieces) {
    p.push_back('/');
    if (!escape) {
      p += piece;
      continue;
    }
    for (char c : piece) {
      if (c == '~') p += "~0";
      else if (c == '/') p += "~1";
      else p.push_back(c);
    }
  }
  return p;
}

std::optional<std::string> Error::json_pointer() const { return json_pointer_of(path_text()); }

std::optional<std::string> Error::field_pointer() const {
  std::optional<std::string> p = json_pointer();
  // When the path is empty, p is none and the name lands at the top: "" + "/" + "name" gives
  // "/name". The name is appended without escapes.
  if (!missing_field) return p;
  return p.value_or(std::string()) + "/" + *missing_field;
}

}  // namespace vorn_json
