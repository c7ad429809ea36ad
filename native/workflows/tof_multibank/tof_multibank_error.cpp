/*
 * Produces the display text of a multi-bank error: bank problems get a sentence built here, while
 * wrapped errors and stored texts pass through unchanged.
 */
#include "workflows/tof_multibank/tof_multibank_error.hpp"

#include <fmt/format.h>

namespace velkarinth::workflows {

std::string TofMultiBankError::message() const {
  // std::get throws if inner_ does not match kind_; the factory functions set both together.
  switch (kind_) {
    case Kind::TooFewBanks: return "multi-bank TOF requires at least two banks";
    case Kind::DuplicateBank: return fmt::format("duplicate TOF bank {}", std::get<model::RecordId>(inner_).text());
    case Kind::TopologyMismatch:
      return fmt::format("TOF bank {} differs from shared phase/reflection geometry",
                         std::get<model::RecordId>(inner_).text());
    case Kind::LeBail: return std::get<TofLeBailError>(inner_).message();
    case Kind::Message: return std::get<std::string>(inner_);
    case Kind::Runtime: return std::get<RuntimeError>(inner_).message();
  }
  return {};
}

}  // namespace velkarinth::workflows
