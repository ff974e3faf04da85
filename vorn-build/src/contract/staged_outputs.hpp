#pragma once
// The files of one build run, held back until the run has succeeded. Every
// output is written to a temporary file beside its target; `commit` renames
// them all onto their targets at the end of a successful run. Whatever is
// still staged when the run ends (any failure) is removed, and so are the
// builder's scratch files (its "<stem>_built_solute.pdb"), success included.
// Files a failed run keeps on purpose for debugging are promoted with `keep`.
#include <string>
#include <utility>
#include <vector>

#include "support/src/result.hpp"

namespace vorn_build::contract {

class StagedOutputs {
 public:
  StagedOutputs() = default;
  StagedOutputs(const StagedOutputs&) = delete;
  StagedOutputs& operator=(const StagedOutputs&) = delete;
  ~StagedOutputs();

  // The temporary path that stands for `target` until the commit; the same
  // path for every call with the same target. A target no file can replace
  // (an existing folder) is refused at once with the system's error text.
  vorn_support::Result<std::string, std::string> stage(const std::string& target);
  // The file that holds `target`'s bytes now: its staged path when staged,
  // else `target` itself.
  const std::string& current(const std::string& target) const;
  bool staged(const std::string& target) const;
  // A file removed when the run ends, whatever the outcome.
  void scratch(const std::string& path);
  // Keeps `path` after the run: a scratch file stays, a staged target is
  // renamed onto it. True when the file is there afterwards; false for a
  // path this run neither staged nor marked as scratch.
  bool keep(const std::string& path);
  // Renames every staged file onto its target in staging order; the target
  // and the system's error text of the first failure.
  vorn_support::Status<std::pair<std::string, std::string>> commit();

 private:
  std::vector<std::pair<std::string, std::string>> staged_;  // (target, temporary)
  std::vector<std::string> scratch_;
};

}  // namespace vorn_build::contract
