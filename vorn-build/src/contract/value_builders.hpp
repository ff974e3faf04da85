#pragma once
// Small builders for documents assembled as value trees: an array of strings
// in the given order, and an object from key-value pairs (its keys come out
// sorted, as in every value tree).
#include <initializer_list>
#include <string_view>
#include <utility>

#include "json/src/json.hpp"

namespace vorn_build::contract {

inline vorn_json::Value string_array(std::initializer_list<std::string_view> items) {
  vorn_json::Array a;
  a.reserve(items.size());
  for (std::string_view s : items) a.emplace_back(s);
  return vorn_json::Value(std::move(a));
}

inline vorn_json::Value object_of(std::initializer_list<std::pair<std::string_view, vorn_json::Value>> members) {
  vorn_json::Value o = vorn_json::Value::object();
  for (const auto& [key, value] : members) o[key] = value;
  return o;
}

}  // namespace vorn_build::contract
