#pragma once
// The Packmol-style input form of a packer configuration: a line-oriented
// text of keywords ("tolerance 2.0", "structure water.pdb" ... "end
// structure"). Paths are stored exactly as written; nothing is opened. The
// result is not validated here (the run validates it).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorn-pack/src/config.hpp"
#include "vorn-pack/src/error.hpp"
#include "zodi-core/src/constraints.hpp"

namespace vorn_pack::inp {

// Reads a whole input text. Every error is of the parse kind; the first one
// ends parsing.
PResult<config::PackConfig> parse_packmol_inp(std::string_view text);

// One constraint line: tokens[0] is the mode keyword ("inside", "outside",
// "above"/"over", "below"), tokens[1] the shape name, then its numbers.
PResult<zodi_core::constraints::ConstraintSpec> parse_shape_constraint(
    zodi_core::constraints::ConstraintMode mode, std::span<const std::string_view> tokens);

// Numbers of the input form; an absent token is "missing value".
PResult<float> parse_f32(std::optional<std::string_view> token);
PResult<std::int64_t> parse_i64(std::optional<std::string_view> token);

// An optional text argument ("chain", "segid", ...) as an owned text.
std::optional<std::string> handle_structure_kw(std::optional<std::string_view> token);

}  // namespace vorn_pack::inp
