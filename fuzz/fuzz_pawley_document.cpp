// libFuzzer target: the Pawley document reader. A document that reads must
// write, the text written must read back to a document that writes the same
// text again, and a refusal must carry a message. Phases generated from their
// domains stay within a candidate box of 2^16, as during a project load.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "persistence/pawley/pawley_document_reader.hpp"
#include "persistence/pawley/pawley_document_writer.hpp"

using namespace velkarinth::persistence;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = pawley::parse_document(text);
  if (!parsed) {
    if (parsed.error().text().empty()) std::abort();
    return 0;
  }
  auto project = pawley::decode_pawley_records(std::move(*parsed), 1u << 16);
  if (!project) {
    if (project.error().message().empty()) std::abort();
    return 0;
  }
  const auto written = pawley::encode_pawley_project(*project);
  if (!written) std::abort();  // a document that reads must write
  const auto again = pawley::decode_pawley_project(*written, written->size());
  if (!again || !(again->input == project->input) || !(again->options == project->options)) std::abort();
  const auto rewritten = pawley::encode_pawley_project(*again);
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
