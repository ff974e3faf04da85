/*
 * Resolves the token that replaces one end of a linear chain from its terminus policy, checking
 * the motif library before the unit library.
 */
#include "vorn-build/src/contract/termini.hpp"

#include "support/src/text.hpp"
#include "vorn-build/src/contract/target.hpp"

namespace vorn_build::contract {

PlanResult<std::string> resolve_terminus_token(const SourceBundle& bundle, const std::string& policy,
                                               const std::string& default_token, const std::string& path) {
  using vorn_support::Err;
  if (is_default_termini_policy(policy)) return default_token;
  const std::string t(vorn_support::trim(policy));
  // The motif check comes first, so a name present in both libraries is judged as a motif: if it
  // lacks "head" or "tail" it errors even though the unit library would have accepted it.
  if (const auto motif = bundle.motif_library.find(t); motif != bundle.motif_library.end()) {
    const auto& ports = motif->second.exposed_ports;
    if (ports.count("head") != 0 && ports.count("tail") != 0) return t;
    return Err(error_detail("E_UNSUPPORTED_TERMINI", path,
                            "motif token '" + t + "' must expose head and tail ports for linear termini use"));
  }
  // Only reached when the trimmed policy is not a motif name; an unknown name errors with the
  // expected-values message.
  if (bundle.unit_library.count(t) != 0) return t;
  return Err(error_detail("E_UNSUPPORTED_TERMINI", path,
                          "unsupported termini policy '" + t +
                              "' ; expected default/source_default or a token from unit_library/motif_library"));
}

}  // namespace vorn_build::contract
