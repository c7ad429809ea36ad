// libFuzzer target: the TOF powder reader on arbitrary text. Byte 0 picks the
// format, byte 1 the bank; a result must hold a valid pattern.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "io/powder/tof_powder_reader.hpp"

using namespace velkarinth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto format = static_cast<io::TofPowderFormat>(data[0] % 4);
  const std::uint64_t bank = data[1] % 4;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto result = io::parse_tof_powder_text_as(text, format, bank, 1 << 16, 4096);
  if (!result) {
    if (result.error().message().empty()) std::abort();
    return 0;
  }
  if (result->format == io::TofPowderFormat::Auto || !result->pattern.validate()) std::abort();
  if (result->from_bin_boundaries != (result->format == io::TofPowderFormat::GsasSlogFxye)) std::abort();
  return 0;
}
