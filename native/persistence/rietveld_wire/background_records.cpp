#include "persistence/rietveld_wire/background_records.hpp"

#include <string_view>
#include <type_traits>
#include <utility>

#include "persistence/rietveld_wire/rietveld_wire_error.hpp"
#include "workflows/background/background_validation.hpp"

namespace velkarinth::persistence::rietveld_wire {
namespace {

using workflows::BackgroundModel;

constexpr std::string_view kTags[] = {"polynomial", "chebyshev", "point", "amorphous", "composite"};
constexpr json::VariantTable kVariants{"internally tagged enum WireBackground", kTags};
constexpr json::Field kPolynomialFields[] = {{"background_id"}, {"coefficients"}};
constexpr json::Field kChebyshevFields[] = {{"background_id"}, {"coefficients"}, {"domain_deg"}};
constexpr json::Field kPointFields[] = {{"background_id"}, {"knot_x"}, {"values"}};
constexpr json::Field kAmorphousFields[] = {{"background_id"}, {"peaks"}};
constexpr json::Field kCompositeFields[] = {{"background_id"}, {"components"}};
constexpr json::RecordTable kPolynomialTable{"struct variant WireBackground::Polynomial", kPolynomialFields};
constexpr json::RecordTable kChebyshevTable{"struct variant WireBackground::Chebyshev", kChebyshevFields};
constexpr json::RecordTable kPointTable{"struct variant WireBackground::Point", kPointFields};
constexpr json::RecordTable kAmorphousTable{"struct variant WireBackground::Amorphous", kAmorphousFields};
constexpr json::RecordTable kCompositeTable{"struct variant WireBackground::Composite", kCompositeFields};

template <class Record>
json::Status read_body(json::Reader& in, const json::TaggedBody& body, const json::RecordTable& table, Record& out) {
  return json::read_variant(in, body, table, [&](json::Reader& value, std::size_t field) -> json::Status {
    if (field == 0) return json::read_into(value, out.background_id);
    if constexpr (std::is_same_v<Record, WireBackground::Polynomial>) {
      return json::read_into(value, out.coefficients);
    } else if constexpr (std::is_same_v<Record, WireBackground::Chebyshev>) {
      return field == 1 ? json::read_into(value, out.coefficients) : json::read_into(value, out.domain_deg);
    } else if constexpr (std::is_same_v<Record, WireBackground::Point>) {
      return field == 1 ? json::read_into(value, out.knot_x) : json::read_into(value, out.values);
    } else if constexpr (std::is_same_v<Record, WireBackground::Amorphous>) {
      return json::read_into(value, out.peaks);
    } else {
      return json::read_into(value, out.components);
    }
  });
}

const json::RecordTable& table_of(std::size_t variant) {
  static constexpr const json::RecordTable* kTables[] = {&kPolynomialTable, &kChebyshevTable, &kPointTable,
                                                         &kAmorphousTable, &kCompositeTable};
  return *kTables[variant];
}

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

std::expected<BackgroundModel, PersistenceError> decode(WireBackground::Amorphous record) {
  std::vector<workflows::AmorphousPeak> peaks;
  peaks.reserve(record.peaks.size());
  for (const auto& [area, center, fwhm] : record.peaks) {
    auto peak = workflows::AmorphousPeak::create(area, center, fwhm);
    if (!peak) return std::unexpected(invalid_with("invalid amorphous peak: ", peak.error()));
    peaks.push_back(*peak);
  }
  return as_model(workflows::AmorphousBackground::create(std::move(record.background_id), std::move(peaks)),
                  "invalid amorphous background: ");
}

std::expected<BackgroundModel, PersistenceError> decode(WireBackground::Composite record) {
  std::vector<BackgroundModel> components;
  components.reserve(record.components.size());
  for (WireBackground& component : record.components) {
    auto decoded = decode_background(std::move(component));
    if (!decoded) return decoded;
    components.push_back(std::move(*decoded));
  }
  return as_model(workflows::CompositeBackground::create(std::move(record.background_id), std::move(components)),
                  "invalid composite background: ");
}

}  // namespace

bool operator==(const WireCompositeBackground& a, const WireCompositeBackground& b) {
  return a.background_id == b.background_id && a.components == b.components;
}

WireBackground encode_background(const BackgroundModel& model) {
  return std::visit(
      [](const auto& b) -> WireBackground {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, workflows::PolynomialBackground>) {
          return {WireBackground::Polynomial{b.background_id(), b.coefficients()}};
        } else if constexpr (std::is_same_v<T, workflows::ChebyshevBackground>) {
          return {WireBackground::Chebyshev{b.background_id(), b.coefficients(), b.domain_deg()}};
        } else if constexpr (std::is_same_v<T, workflows::PointBackground>) {
          return {WireBackground::Point{b.background_id(), b.knot_x(), b.coefficients()}};
        } else if constexpr (std::is_same_v<T, workflows::AmorphousBackground>) {
          WireBackground::Amorphous amorphous{b.background_id(), {}};
          amorphous.peaks.reserve(b.peaks().size());
          for (const workflows::AmorphousPeak& peak : b.peaks()) {
            amorphous.peaks.push_back({peak.area, peak.center_deg, peak.fwhm_deg});
          }
          return {std::move(amorphous)};
        } else {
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

std::expected<BackgroundModel, PersistenceError> decode_background(WireBackground record) {
  return std::visit([](auto&& alternative) { return decode(std::move(alternative)); }, std::move(record.value));
}

json::Status read_into(json::Reader& in, WireBackground& out) {
  auto tagged = json::read_tagged(in, kVariants, in.is_buffered());
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return json::read_alternative(tagged->variant, out.value, [&](auto& alternative) {
    return read_body(in, tagged->body, table_of(tagged->variant), alternative);
  });
}

void write_value(json::Writer& out, const WireBackground& background) {
  out.begin_object();
  json::write_member(out, "type", kTags[background.value.index()]);
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        json::write_member(out, "background_id", b.background_id);
        if constexpr (std::is_same_v<T, WireBackground::Polynomial>) {
          json::write_member(out, "coefficients", b.coefficients);
        } else if constexpr (std::is_same_v<T, WireBackground::Chebyshev>) {
          json::write_member(out, "coefficients", b.coefficients);
          json::write_member(out, "domain_deg", b.domain_deg);
        } else if constexpr (std::is_same_v<T, WireBackground::Point>) {
          json::write_member(out, "knot_x", b.knot_x);
          json::write_member(out, "values", b.values);
        } else if constexpr (std::is_same_v<T, WireBackground::Amorphous>) {
          json::write_member(out, "peaks", b.peaks);
        } else {
          json::write_member(out, "components", b.components);
        }
      },
      background.value);
  out.end_object();
}

}  // namespace velkarinth::persistence::rietveld_wire
