#include "persistence/pawley/pawley_tagged_records.hpp"

namespace velkarinth::persistence::pawley {

VELKARINTH_RECORD_CODEC_DEFINITIONS(WireConstraint, WireBackground)

bool operator==(const WireCompositeBackground& a, const WireCompositeBackground& b) {
  return a.id == b.id && a.components == b.components;
}

json::Status TermsCodec::read(json::Reader& in, std::vector<std::pair<KeySegments, double>>& out) {
  return json::read_list(in, out, [](json::Reader& element, std::pair<KeySegments, double>& term) {
    return json::read_tuple(element, 2, "a tuple of size 2", [&](json::Reader& value, std::size_t i) {
      return i == 0 ? json::read_into(value, term.first) : json::read_into(value, term.second);
    });
  });
}

void TermsCodec::write(json::Writer& out, const std::vector<std::pair<KeySegments, double>>& terms) {
  out.begin_array();
  for (const auto& [source, coefficient] : terms) {
    out.begin_array();
    json::write_value(out, source);
    json::write_value(out, coefficient);
    out.end_array();
  }
  out.end_array();
}

}  // namespace velkarinth::persistence::pawley
