// Shared pieces of the Pawley record tests: reading a record from a text with
// its error text, a table of texts with the error each reads with, writing a
// record compact, and minimal valid texts of the records to vary one key at a
// time.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/json/json_records.hpp"
#include "persistence/json/json_writer.hpp"
#include "persistence/pawley/pawley_analyses.hpp"
#include "persistence/pawley/pawley_records.hpp"

namespace velkarinth::persistence::pawley::test {

template <class T>
std::expected<T, json::JsonError> read(std::string_view text) {
  using json::read_into;
  T value{};
  auto ok = json::read_document(text, [&](json::Reader& in) { return read_into(in, value); });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return value;
}

// The bare text of the reader's error ("missing field `x`"), or "ok".
template <class T>
std::string error_of(std::string_view text) {
  auto value = read<T>(text);
  return value ? std::string("ok") : value.error().text();
}

struct ReadCase {
  std::string text;
  std::string error;  // the reader's bare text, or "ok" when the text reads
};

// Reads each text as a T and expects its error.
template <class T>
void expect_cases(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) EXPECT_EQ(error_of<T>(c.text), c.error) << c.text;
}

template <class T>
T value_of_text(std::string_view text) {
  auto value = read<T>(text);
  EXPECT_TRUE(value) << value.error().message() << "\n" << text;
  return value ? std::move(*value) : T{};
}

template <class T>
std::string written(const T& value, json::Layout layout = json::Layout::Compact) {
  using json::write_value;
  json::Writer writer(layout);
  write_value(writer, value);
  auto text = writer.finish();
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : std::string();
}

// Replaces the first occurrence of `from` in `text` (which must hold it).
inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

inline constexpr std::string_view kOptionsText =
    R"({"support_fwhm":12.0,"use_uncertainty":true,"max_elements":1000000,"rank_tolerance":1e-10,)"
    R"("tolerance":1e-9,"damping":0.001,"max_active_iterations":500})";

inline constexpr std::string_view kCheckpointText =
    R"({"request_sha256":"00","linear_initialized":false,"free":[1.0],"chi_square_history":[3.0],"damping":0.5})";

inline constexpr std::string_view kPhaseText =
    R"({"id":"p","reflection_ids":["a"],"two_theta_deg":[30.0],"intensities":[10.0],"hkl":[[1,0,0]]})";

inline constexpr std::string_view kOperationText = R"({"rotation":[[1,0,0],[0,1,0],[0,0,1]],"translation":[[0,1],[0,1],[0,1]]})";

inline constexpr std::string_view kDomainText =
    R"({"cell":[3.0,3.0,3.0,90.0,90.0,90.0],"operations":[],"lower":[2.9],"upper":[3.1],)"
    R"("wavelength_angstrom":1.5,"visible_two_theta_deg":[20.0,60.0],"initial_intensity":100.0,)"
    R"("merge_friedel":true,"max_candidates":1000,"guard_scale":1.0})";

inline constexpr std::string_view kSpecText =
    R"({"key":["m","o","n"],"value":1.0,"unit":"u","lower":0.0,"upper":2.0,"scale":1.0,"refine":true})";

inline constexpr std::string_view kInputText =
    R"({"x_deg":[1.0,2.0],"background_y":[0.0,0.0],"instrument":[1.5,0.0,0.0,0.01,0.0,0.0],)"
    R"("phases":[],"signed_intensities":false,"constraints":[]})";

inline std::string project_text(std::string_view checkpoint_member = "") {
  return std::string(R"({"format":"velkarinth-pawley","version":2,"input":)") + std::string(kInputText) +
         R"(,"options":)" + std::string(kOptionsText) + std::string(checkpoint_member) + "}";
}

inline constexpr std::string_view kAnalysisText =
    R"({"histogram_id":"h","phases":[],"signed_intensities":false,"constraints":[],"options":)"
    R"({"support_fwhm":12.0,"use_uncertainty":true,"max_elements":1000000,"rank_tolerance":1e-10,)"
    R"("tolerance":1e-9,"damping":0.001,"max_active_iterations":500}})";

}  // namespace velkarinth::persistence::pawley::test
