/*
 * Converts backgrounds between the workflow models and their tagged JSON records. Encoding copies
 * a model's values into the matching record; decoding moves a record's values into the create
 * function of its kind, which can refuse them. Composites recurse in both directions, and on
 * decoding the first failure ends the whole conversion.
 */
#include "persistence/rietveld_wire/background_records.hpp"

#include <string_view>
#include <type_traits>
#include <utility>

#include "persistence/rietveld_wire/rietveld_wire_error.hpp"
#include "workflows/background/background_validation.hpp"

namespace velkarinth::persistence::rietveld_wire {

// Inside a composite's components (a parsed value) the tag may also be the
// variant's position 0 to 4.
constexpr auto describe(const WireBackground*) {
  using B = WireBackground;
  // The list order fixes the positions: "amorphous" is 3 and "composite" 4, whereas the Pawley
  // document's composite is 3, so positions cannot be carried from one format to the other.
  return json::tagged<B>(
      "internally tagged enum WireBackground", {"polynomial", "chebyshev", "point", "amorphous", "composite"}, true,
      json::record<B::Polynomial>("struct variant WireBackground::Polynomial",
                                  json::field("background_id", &B::Polynomial::background_id),
                                  json::field("coefficients", &B::Polynomial::coefficients)),
      json::record<B::Chebyshev>("struct variant WireBackground::Chebyshev",
                                 json::field("background_id", &B::Chebyshev::background_id),
                                 json::field("coefficients", &B::Chebyshev::coefficients),
                                 json::field("domain_deg", &B::Chebyshev::domain_deg)),
      json::record<B::Point>("struct variant WireBackground::Point", json::field("background_id", &B::Point::background_id),
                             json::field("knot_x", &B::Point::knot_x), json::field("values", &B::Point::values)),
      json::record<B::Amorphous>("struct variant WireBackground::Amorphous",
                                 json::field("background_id", &B::Amorphous::background_id),
                                 json::field("peaks", &B::Amorphous::peaks)),
      json::record<B::Composite>("struct variant WireBackground::Composite",
                                 json::field("background_id", &B::Composite::background_id),
                                 json::field("components", &B::Composite::components)));
}

VELKARINTH_RECORD_CODEC_DEFINITIONS(WireBackground)

namespace {

using workflows::BackgroundModel;

// Shared last step of the decode overloads: a created model is wrapped as a BackgroundModel, and a
// refusal becomes a PersistenceError whose text starts with the prefix for that kind.
template <class Model>
std::expected<BackgroundModel, PersistenceError> as_model(std::expected<Model, workflows::BackgroundError> model,
                                                          std::string_view prefix) {
  if (!model) return std::unexpected(invalid_with(prefix, model.error()));
  return BackgroundModel(std::move(*model));
}

std::expected<BackgroundModel, PersistenceError> decode(WireBackground::Polynomial record) {
  return as_model(workflows::PolynomialBackground::create(std::move(record.background_id),
                                                          std::move(record.coefficients)),
                  "invalid polynomial background: ");
}

std::expected<BackgroundModel, PersistenceError> decode(WireBackground::Chebyshev record) {
  return as_model(workflows::ChebyshevBackground::create(std::move(record.background_id),
                                                         std::move(record.coefficients), record.domain_deg),
                  "invalid Chebyshev background: ");
}

std::expected<BackgroundModel, PersistenceError> decode(WireBackground::Point record) {
  return as_model(workflows::PointBackground::create(std::move(record.background_id), std::move(record.knot_x),
                                                     std::move(record.values)),
                  "invalid point background: ");
}

// Peaks are built before the background, so a bad peak is reported under its own prefix and the
// background's create never sees it.
std::expected<BackgroundModel, PersistenceError> decode(WireBackground::Amorphous record) {
  std::vector<workflows::AmorphousPeak> peaks;
  peaks.reserve(record.peaks.size());
  // The three numbers are taken by position, in the order encode_background writes them: [10, 25,
  // 2] is area 10, center 25 and FWHM 2. Swapping two would still compile.
  for (const auto& [area, center, fwhm] : record.peaks) {
    auto peak = workflows::AmorphousPeak::create(area, center, fwhm);
    if (!peak) return std::unexpected(invalid_with("invalid amorphous peak: ", peak.error()));
    peaks.push_back(*peak);
  }
  return as_model(workflows::AmorphousBackground::create(std::move(record.background_id), std::move(peaks)),
                  "invalid amorphous background: ");
}

// Rebuilds the components depth first and in stored order, then the composite around them. An
// empty list is passed on as it is; CompositeBackground::create decides about it.
std::expected<BackgroundModel, PersistenceError> decode(WireBackground::Composite record) {
  std::vector<BackgroundModel> components;
  components.reserve(record.components.size());
  for (WireBackground& component : record.components) {
    auto decoded = decode_background(std::move(component));
    // Returned without the composite prefix, so a bad point background two composites deep still
    // reads "invalid point background: ..." at the top.
    if (!decoded) return decoded;
    components.push_back(std::move(*decoded));
  }
  return as_model(workflows::CompositeBackground::create(std::move(record.background_id), std::move(components)),
                  "invalid composite background: ");
}

}  // namespace

// Out of the class because comparing the components needs the complete WireBackground, which the
// header defines only after this struct.
bool operator==(const WireCompositeBackground& a, const WireCompositeBackground& b) {
  return a.background_id == b.background_id && a.components == b.components;
}

// Picks the record type at compile time from the model's type and leaves the model unchanged.
// Cannot fail, unlike decoding, since it has no checks to make.
WireBackground encode_background(const BackgroundModel& model) {
  return std::visit(
      [](const auto& b) -> WireBackground {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, workflows::PolynomialBackground>) {
          return {WireBackground::Polynomial{b.background_id(), b.coefficients()}};
        } else if constexpr (std::is_same_v<T, workflows::ChebyshevBackground>) {
          return {WireBackground::Chebyshev{b.background_id(), b.coefficients(), b.domain_deg()}};
        } else if constexpr (std::is_same_v<T, workflows::PointBackground>) {
          // A point model gives its knot values through coefficients(); they go into "values",
          // which decode hands back as the third argument of create.
          return {WireBackground::Point{b.background_id(), b.knot_x(), b.coefficients()}};
        } else if constexpr (std::is_same_v<T, workflows::AmorphousBackground>) {
          WireBackground::Amorphous amorphous{b.background_id(), {}};
          amorphous.peaks.reserve(b.peaks().size());
          for (const workflows::AmorphousPeak& peak : b.peaks()) {
            amorphous.peaks.push_back({peak.area, peak.center_deg, peak.fwhm_deg});
          }
          return {std::move(amorphous)};
        } else {
          // The last branch takes each type not named above, so a new kind of model needs its own
          // branch before it.
          WireBackground::Composite composite{b.background_id(), {}};
          composite.components.reserve(b.components().size());
          for (const BackgroundModel& component : b.components()) {
            composite.components.push_back(encode_background(component));
          }
          return {std::move(composite)};
        }
      },
      model.record());
}

// Takes the record by value so that its strings and vectors can be moved into the model; a caller
// that still needs the record passes a copy.
std::expected<BackgroundModel, PersistenceError> decode_background(WireBackground record) {
  // The alternative's type selects the decode overload, so an alternative without one does not
  // compile. The inner std::move is needed because a named reference is an lvalue, and decode's
  // by-value parameter would otherwise be copied.
  return std::visit([](auto&& alternative) { return decode(std::move(alternative)); }, std::move(record.value));
}

}  // namespace velkarinth::persistence::rietveld_wire
