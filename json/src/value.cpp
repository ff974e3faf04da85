/*
 * Builds and queries Value variants: a double that is not finite leaves the default null, any
 * numeric kind reads as a double, and object or array access first turns a null value into an
 * empty container.
 */
#include "json/src/value.hpp"

#include <cmath>

namespace vorn_json {

Value::Value(double d) {
  if (std::isfinite(d)) v_ = d;
}

double Value::number() const {
  switch (kind()) {
    case Kind::UInt: return static_cast<double>(as_u64());
    case Kind::Int: return static_cast<double>(as_i64());
    case Kind::Float: return as_f64();
    default: return 0.0;
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
  if (is_null()) v_ = Object{};
  // std::get throws std::bad_variant_access when the value is neither null nor an object.
  Object& o = std::get<Object>(v_);
  auto it = o.find(key);
  if (it == o.end()) it = o.emplace(std::string(key), Value()).first;
  return it->second;
}

Value& Value::push_back(Value v) {
  if (is_null()) v_ = Array{};
  Array& a = std::get<Array>(v_);
  a.push_back(std::move(v));
  return a.back();
}

}  // namespace vorn_json
