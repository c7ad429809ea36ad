// libFuzzer target: the GSAS TOF instrument reader on arbitrary text. Byte 0
// picks the bank (0 to 100, so the refused banks are reached too); a result
// must hold a valid instrument.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "io/tof_instrument/gsas_tof_instrument_reader.hpp"

using namespace velkarinth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint64_t bank = data[0] % 101;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto result = io::parse_gsas_tof_instrument_text(text, bank, 1 << 16);
  if (!result) {
    if (result.error().message().empty()) std::abort();
    return 0;
  }
  if (!result->instrument.validate()) std::abort();
  if (result->profile_function != 1 && result->profile_function != 3) std::abort();
  if (result->two_theta_deg && !(*result->two_theta_deg > 0.0 && *result->two_theta_deg < 180.0)) std::abort();
  return 0;
}
