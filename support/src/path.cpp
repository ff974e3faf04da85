#include "support/src/path.hpp"

namespace vorn_support::path {

namespace {

enum class Kind { Root, Cur, Parent, Normal };
struct Comp {
  Kind kind;
  size_t begin, end;  // byte range in the path
};

// The last component of p (after dropping trailing empty and "." components)
// and where the components before it end. Returns false for an empty path.
struct Last {
  bool any = false;
  Comp comp{Kind::Normal, 0, 0};
  bool has_prev = false;
  size_t prev_end = 0;  // end of the component before `comp`
};

// Components are scanned from the front: "/" at the start is the root, "." as
// the first component (of a relative path) is the current directory, other
// "." and empty components vanish.
template <class F>
void for_each_comp(std::string_view p, F&& f) {
  size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    f(Comp{Kind::Root, 0, 1});
    i = 1;
  }
  bool first = i == 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view c = p.substr(i, j - i);
    if (c.empty()) {
    } else if (c == ".") {
      if (first) f(Comp{Kind::Cur, i, j});
    } else if (c == "..") {
      f(Comp{Kind::Parent, i, j});
    } else {
      f(Comp{Kind::Normal, i, j});
    }
    first = false;
    i = j + 1;
  }
}

Last last_comp(std::string_view p) {
  Last r;
  for_each_comp(p, [&](const Comp& c) {
    if (r.any) {
      r.has_prev = true;
      r.prev_end = r.comp.end;
    }
    r.any = true;
    r.comp = c;
  });
  return r;
}

// (stem, extension) of a file name.
void split_at_dot(std::string_view name, std::optional<std::string_view>& stem,
                  std::optional<std::string_view>& ext) {
  if (name == "..") { stem = name; ext.reset(); return; }
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) { stem = name; ext.reset(); return; }
  stem = name.substr(0, dot);
  ext = name.substr(dot + 1);
}

}  // namespace

bool is_absolute(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::optional<std::string_view> file_name(std::string_view p) {
  const Last l = last_comp(p);
  if (!l.any || l.comp.kind != Kind::Normal) return std::nullopt;
  return p.substr(l.comp.begin, l.comp.end - l.comp.begin);
}

std::optional<std::string_view> extension(std::string_view p) {
  const auto name = file_name(p);
  if (!name) return std::nullopt;
  std::optional<std::string_view> stem, ext;
  split_at_dot(*name, stem, ext);
  return ext;
}

std::optional<std::string_view> file_stem(std::string_view p) {
  const auto name = file_name(p);
  if (!name) return std::nullopt;
  std::optional<std::string_view> stem, ext;
  split_at_dot(*name, stem, ext);
  return stem;
}

std::optional<std::string_view> parent(std::string_view p) {
  const Last l = last_comp(p);
  if (!l.any || l.comp.kind == Kind::Root) return std::nullopt;
  return p.substr(0, l.has_prev ? l.prev_end : 0);
}

std::string with_extension(std::string_view p, std::string_view ext) {
  const auto stem = file_stem(p);
  if (!stem) return std::string(p);
  std::string r(p.substr(0, static_cast<size_t>(stem->data() + stem->size() - p.data())));
  if (!ext.empty()) {
    r.push_back('.');
    r.append(ext);
  }
  return r;
}

void push(std::string& p, std::string_view q) {
  const bool need_sep = !p.empty() && p.back() != '/';
  if (is_absolute(q)) p.clear();
  else if (need_sep) p.push_back('/');
  p.append(q);
}

std::string join(std::string_view p, std::string_view q) {
  std::string r(p);
  push(r, q);
  return r;
}

std::string with_file_name(std::string_view p, std::string_view name) {
  std::string r;
  if (file_name(p)) r.assign(*parent(p));
  else r.assign(p);
  push(r, name);
  return r;
}

}  // namespace vorn_support::path
