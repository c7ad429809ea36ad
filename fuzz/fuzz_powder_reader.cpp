// libFuzzer target: the CW powder reader on arbitrary text. Byte 0 picks the
// format, byte 1 the bank; a result must hold a valid pattern.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "io/powder/powder_reader.hpp"

using namespace velkarinth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto format = static_cast<io::PowderFormat>(data[0] % 4);
  const std::uint64_t bank = data[1] % 4;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto result = io::parse_powder_text(text, format, bank, 1 << 16, 4096);
  if (!result) {
    if (result.error().message().empty()) std::abort();
    return 0;
  }
  if (result->format == io::PowderFormat::Auto || !result->pattern.validate()) std::abort();
  if (!result->pattern.observed_y() || result->pattern.sample_count() == 0) std::abort();
  return 0;
}
