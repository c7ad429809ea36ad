/*
 * Writes the header that precedes an array's bytes in an NPY member, and reads a whole member back
 * into an ArrayData. Writing composes a small Python dictionary and pads it; reading searches that
 * dictionary for its three fields as text rather than parsing it in full. The manifest's
 * descriptor decides the type, shape and hash, and the member has to agree with it. No value is
 * decoded until the header, the limits, the length and the hash have passed.
 */
#include "persistence/arrays/npy_format.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "crystallography/unicode_text.hpp"
#include "io/text_scan.hpp"
#include "persistence/arrays/sha256.hpp"

namespace velkarinth::persistence {
namespace {

constexpr unsigned char kMagic[] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
// Indexed by ArrayDtype, so the order must follow the enum. '<' marks little-endian data, and '|'
// marks a type for which byte order has no meaning.
constexpr std::array<std::string_view, 4> kTypeCodes = {"<f8", "<i4", "<u8", "|b1"};

PersistenceError invalid_npy(std::string text) { return PersistenceError::invalid_archive(std::move(text)); }

// Python writes a one-element tuple with a trailing comma: {5} gives "(5,)", {2, 3} gives "(2, 3)"
// and an empty shape "()".
std::string shape_text(std::span<const std::uint64_t> shape) {
  if (shape.size() == 1) return fmt::format("({},)", shape[0]);
  return fmt::format("({})", fmt::join(shape, ", "));
}

// Goes from the last byte to the first, so 76 00 gives 0x0076, which is 118. The result holds at
// most four bytes.
std::uint32_t little_endian(std::span<const unsigned char> bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

// Occurrences of `needle` in `text`, without overlaps.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// The header from the value of `key` to its end: the key must occur once in
// all, between single or double quotes, followed (after white space) by ':'.
std::expected<std::string_view, PersistenceError> header_field_value(std::string_view header, std::string_view key) {
  const std::string single = fmt::format("'{}'", key);
  const std::string double_quoted = fmt::format("\"{}\"", key);
  // Both quoting styles are counted together, so a key given once in each is a duplicate too. The
  // count is over plain text, so a quoted key name inside a value also counts.
  if (count_occurrences(header, single) + count_occurrences(header, double_quoted) != 1) {
    return std::unexpected(invalid_npy("NPY header field is missing or duplicated"));
  }
  std::size_t at = header.find(single);
  if (at == std::string_view::npos) at = header.find(double_quoted);
  // Both quoted forms are two characters longer than the key, so the size of the single-quoted one
  // serves for either.
  std::string_view rest = io::trim_start(header.substr(at + single.size()));
  if (!rest.starts_with(':')) return std::unexpected(invalid_npy("NPY header field separator is invalid"));
  return io::trim_start(rest.substr(1));
}

// Splits the text between the parentheses at commas and skips empty pieces. The trailing comma in
// "(5,)" therefore adds nothing and the result is {5}, while "()" gives an empty shape, which
// stands for one element.
std::expected<std::vector<std::uint64_t>, PersistenceError> parse_shape(std::string_view value) {
  const std::size_t open = value.find('(');
  if (open == std::string_view::npos) return std::unexpected(invalid_npy("NPY shape tuple is missing"));
  const std::size_t close = value.find(')', open + 1);
  if (close == std::string_view::npos) return std::unexpected(invalid_npy("NPY shape tuple is unterminated"));
  std::vector<std::uint64_t> shape;
  std::string_view inside = value.substr(open + 1, close - open - 1);
  for (;;) {
    const std::size_t comma = inside.find(',');
    const std::string_view piece = io::trim(inside.substr(0, comma));
    if (!piece.empty()) {
      const auto dimension = io::parse_unsigned(piece);
      if (!dimension) return std::unexpected(invalid_npy("NPY shape contains an invalid dimension"));
      shape.push_back(*dimension);
    }
    if (comma == std::string_view::npos) break;
    inside.remove_prefix(comma + 1);
  }
  return shape;
}

// The quoted string at the start of `value` ('...' or "...", no escapes).
std::expected<std::string_view, PersistenceError> header_string(std::string_view value) {
  if (value.empty() || (value[0] != '\'' && value[0] != '"')) {
    return std::unexpected(invalid_npy("NPY header string is invalid"));
  }
  const std::size_t end = value.find(value[0], 1);
  if (end == std::string_view::npos) return std::unexpected(invalid_npy("NPY header string is unterminated"));
  return value.substr(1, end - 1);
}

// The size of `data` must be a multiple of sizeof(T), since the vector is sized by division but
// all bytes are copied. Copying also avoids reading T through a pointer that may not be aligned
// for it.
template <class T>
std::vector<T> decode_values(std::span<const unsigned char> data) {
  std::vector<T> values(data.size() / sizeof(T));
  if (!values.empty()) std::memcpy(values.data(), data.data(), data.size());
  return values;
}

}  // namespace

std::expected<std::string, PersistenceError> npy_preamble(ArrayDtype dtype, std::span<const std::uint64_t> shape) {
  const std::string dictionary =
      fmt::format("{{'descr': '{}', 'fortran_order': False, 'shape': {}, }}",
                  kTypeCodes[static_cast<std::size_t>(dtype)], shape_text(shape));
  // (53 - L) mod 64 spaces and the line feed end the header at a multiple of 64.
  const std::size_t padding = (64 - (dictionary.size() + 11) % 64) % 64;
  // For float64 and shape {3} the dictionary has 57 characters: (57 + 11) mod 64 is 4, so 60
  // spaces follow and the header length is 57 + 60 + 1 = 118. With the 10 bytes before it, the
  // data start at 128.
  const std::size_t header_length = dictionary.size() + padding + 1;
  // The length field of version 1.0 has two bytes, so 65535 is the largest value it can hold.
  if (header_length > 0xFFFF) return std::unexpected(PersistenceError::invalid_array("NPY header is too long"));
  std::string preamble(reinterpret_cast<const char*>(kMagic), sizeof kMagic);
  preamble.push_back('\x01');
  preamble.push_back('\x00');
  // Low byte first, as little_endian reads it back.
  preamble.push_back(static_cast<char>(header_length & 0xFF));
  preamble.push_back(static_cast<char>(header_length >> 8));
  preamble += dictionary;
  preamble.append(padding, ' ');
  preamble.push_back('\n');
  return preamble;
}

std::expected<ArrayData, PersistenceError> read_npy(std::span<const unsigned char> member,
                                                    const ArrayDescriptor& descriptor,
                                                    std::uint64_t max_array_elements) {
  // Ten bytes are the magic, the version and the shorter length field, so the reads at offsets 6
  // to 9 below stay inside the member.
  if (member.size() < 10 || !std::equal(std::begin(kMagic), std::end(kMagic), member.begin())) {
    return std::unexpected(invalid_npy("missing NPY magic"));
  }
  std::size_t header_start = 0;
  std::uint64_t header_length = 0;
  // Version 1.0 has a two-byte length and its header starts at 10; versions 2.0 and 3.0 have four
  // bytes and start at 12. A later-version member under 12 bytes is reported as unsupported.
  if (member[6] == 1 && member[7] == 0) {
    header_start = 10;
    header_length = little_endian(member.subspan(8, 2));
  } else if ((member[6] == 2 || member[6] == 3) && member[7] == 0 && member.size() >= 12) {
    header_start = 12;
    header_length = little_endian(member.subspan(8, 4));
  } else {
    return std::unexpected(invalid_npy("unsupported NPY version"));
  }
  // Both branches ensure that the member is at least header_start long, so the subtraction cannot
  // wrap.
  if (header_length > member.size() - header_start) return std::unexpected(invalid_npy("truncated NPY header"));
  const std::size_t data_start = header_start + header_length;
  const std::string_view header(reinterpret_cast<const char*>(member.data()) + header_start, header_length);
  if (!crystallography::is_valid_utf8(header)) return std::unexpected(invalid_npy("NPY header is not UTF-8/ASCII"));

  auto fortran_order = header_field_value(header, "fortran_order");
  if (!fortran_order) return std::unexpected(std::move(fortran_order.error()));
  if (fortran_order->starts_with("True")) {
    return std::unexpected(invalid_npy("Fortran-order arrays are not supported"));
  }
  if (!fortran_order->starts_with("False")) return std::unexpected(invalid_npy("NPY header boolean is invalid"));

  auto shape_value = header_field_value(header, "shape");
  if (!shape_value) return std::unexpected(std::move(shape_value.error()));
  auto shape = parse_shape(*shape_value);
  if (!shape) return std::unexpected(std::move(shape.error()));
  if (*shape != descriptor.shape) return std::unexpected(invalid_npy("NPY shape does not match the manifest"));
  auto count = shape_element_count(*shape);
  if (!count) return std::unexpected(std::move(count.error()));
  // The limit is applied before any vector for the values is allocated.
  if (*count > max_array_elements) {
    return std::unexpected(PersistenceError::limit_exceeded("array exceeds max_array_elements"));
  }

  const auto dtype = dtype_from_name(descriptor.dtype);
  if (!dtype) return std::unexpected(invalid_npy("manifest dtype is unsupported"));
  auto descr_value = header_field_value(header, "descr");
  if (!descr_value) return std::unexpected(std::move(descr_value.error()));
  auto type_code = header_string(*descr_value);
  if (!type_code) return std::unexpected(std::move(type_code.error()));
  if (*type_code != kTypeCodes[static_cast<std::size_t>(*dtype)]) {
    return std::unexpected(invalid_npy("NPY dtype does not match the manifest"));
  }

  std::uint64_t byte_count = 0;
  // Three float64 values need 3 * 8 = 24 bytes.
  if (__builtin_mul_overflow(*count, item_size(*dtype), &byte_count)) {
    return std::unexpected(invalid_npy("array byte count overflow"));
  }
  const auto data = member.subspan(data_start);
  // The length must match exactly, so extra bytes after the data are refused as well. It is
  // compared first, and the hash is computed only when it fits.
  if (data.size() != byte_count || sha256_hex(data.data(), data.size()) != descriptor.sha256) {
    return std::unexpected(invalid_npy("array length or SHA-256 does not match the manifest"));
  }

  // The data length now equals count times item size, which is what decode_values needs. The
  // factories check count and values again, so a non-finite float is refused there.
  switch (*dtype) {
    case ArrayDtype::Float64:
      return ArrayData::f64(decode_values<double>(data), std::move(*shape));
    case ArrayDtype::Int32:
      return ArrayData::i32(decode_values<std::int32_t>(data), std::move(*shape));
    case ArrayDtype::Uint64:
      return ArrayData::u64(decode_values<std::uint64_t>(data), std::move(*shape));
    case ArrayDtype::Bool:
      break;
  }
  // Checked ahead of the same test in ArrayData::boolean, so that the failure is reported as an
  // invalid archive rather than an invalid array.
  if (!std::all_of(data.begin(), data.end(), [](unsigned char byte) { return byte <= 1; })) {
    return std::unexpected(invalid_npy("boolean array contains a non-boolean byte"));
  }
  return ArrayData::boolean(decode_values<std::uint8_t>(data), std::move(*shape));
}

}  // namespace velkarinth::persistence
