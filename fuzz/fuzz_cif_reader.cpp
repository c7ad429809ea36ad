// libFuzzer target over the CIF reader: the tokenizer alone, then the whole
// import in strict and lenient mode under small limits. Any crash, sanitizer
// report or hang is a fault; refusals are expected results.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "io/cif/structure_import.hpp"
#include "io/cif/syntax.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkarinth::io;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tokenize(text);
  const CifReadLimits limits{1 << 16, 8, 512, 256};
  for (const bool strict : {true, false}) {
    const auto result = parse_cif_text(text, std::nullopt, strict, limits);
    if (result) {
      // Touch what a caller reads.
      volatile std::size_t sink = result->structure.sites.size() + result->diagnostics.size() +
                                  result->structure.space_group.operations().size();
      (void)sink;
    } else {
      (void)result.error().message();
    }
  }
  return 0;
}
