#pragma once
// The build documents that carry the polymer builder's quality-check and
// solver reports, instantiated with those reports.
#include "vorn-build/src/contract/summaries.hpp"
#include "vorn-build/src/polymer/qc.hpp"
#include "vorn-build/src/polymer/solver.hpp"

namespace vorn_build::contract {

using RunSummary = RunSummaryOf<polymer::BuildQcReport, polymer::BuildSolverReport>;
using PreflightSummary = PreflightSummaryOf<polymer::BuildQcReport, polymer::BuildSolverReport>;
using BuildManifestSummary = BuildManifestSummaryOf<polymer::BuildQcReport, polymer::BuildSolverReport>;
using SuccessEnvelope = SuccessEnvelopeOf<polymer::BuildQcReport, polymer::BuildSolverReport>;
using ValidateEnvelope = ValidateEnvelopeOf<polymer::BuildQcReport, polymer::BuildSolverReport>;
using ResultEnvelopeSchema = ResultEnvelopeSchemaOf<polymer::BuildQcReport, polymer::BuildSolverReport>;
using BuildManifestSchema = BuildManifestSchemaOf<polymer::BuildQcReport, polymer::BuildSolverReport>;

}  // namespace vorn_build::contract
