#pragma once
// The one place where this component turns numbers into text; everything
// goes through the system's shared number text.
#include <cstdint>
#include <string>

#include "support/src/number_text.hpp"

namespace vorn_json::detail {

inline void append_integer(std::string& out, std::uint64_t v) { vorn_support::num::append_integer(out, v); }
inline void append_integer(std::string& out, std::int64_t v) { vorn_support::num::append_integer(out, v); }
// JSON layout; not finite -> "null".
inline void append_json_number(std::string& out, double v, bool exp_plus) {
  vorn_support::num::append_json(out, v, exp_plus);
}
inline void append_json_number(std::string& out, float v, bool exp_plus) {
  vorn_support::num::append_json(out, v, exp_plus);
}
// The reader's description of a floating-point value in messages: shortest
// digits, always plain notation ("100", "1.5", "0.0000001").
inline void append_display(std::string& out, double v) { vorn_support::num::append_display(out, v); }

}  // namespace vorn_json::detail
