/*
 * Renders a project error as text according to its kind: a wrapped error's own message, a fixed
 * sentence, or a sentence naming the histogram or phase concerned.
 */
#include "workflows/rietveld/rietveld_project_error.hpp"

#include <fmt/format.h>

namespace velkarinth::workflows {

std::string RietveldProjectError::message() const {
  // Only errors made by of_record carry an identifier; for the other kinds this stays empty and
  // their messages do not use it.
  const std::string id = id_ ? id_->text() : std::string();
  // Each kind returns from its own case and there is no default, so a compiler can warn when a new
  // kind lacks a message.
  switch (kind_) {
    case Kind::Domain:
    case Kind::Rietveld:
    case Kind::GeneralParameter:
    case Kind::ConstraintFailure:
    case Kind::Refinement:
    case Kind::GeneralRefinement:
      return rietveld::wrapped_message(inner_);
    case Kind::LatticeBoundsMisaligned: return "Rietveld lattice bounds must align with phase order";
    case Kind::InitialConstraintViolation: return "initial Rietveld values do not satisfy their constraints";
    case Kind::CheckpointBeyondLimit: return "Rietveld checkpoint exceeds the saved maximum iteration limit";
    case Kind::DuplicateAnalysis: return fmt::format("histogram {} has multiple Rietveld analyses", id);
    case Kind::UnknownHistogram: return fmt::format("Rietveld analysis references unknown histogram {}", id);
    case Kind::StateMismatch: return fmt::format("Rietveld analysis state differs from histogram {}", id);
    case Kind::PhaseOrderMismatch: return fmt::format("Rietveld phase order differs from histogram {} references", id);
    case Kind::ProviderRequired: return fmt::format("phase {} requires an unavailable external provider", id);
    case Kind::OpaqueContributions: return fmt::format("phase {} has opaque static sample-physics contributions", id);
    case Kind::PhaseMismatch: return fmt::format("Rietveld phase {} differs from project state", id);
  }
  // Reached only by a value outside the enumeration.
  return {};
}

}  // namespace velkarinth::workflows
