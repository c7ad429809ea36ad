/*
 * Turns powder diffraction text into columns of doubles, or into a PowderIoError that names the
 * line when the fault lies in one. Plain rows go straight to numeric_rows; GSAS text is split by
 * gsas_banks, one bank is picked by selected_bank, and its lines go to fxye_rows or
 * packed_std_bank. Banks and their lines are views into the caller's text, which has to stay alive
 * while they are used, whereas the numeric results own their data. Line numbers reported for a
 * bank's data count from the line after its header, not from the top of the text.
 */
#include "io/powder/powder_text.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "io/text_scan.hpp"

namespace velkarinth::io {
namespace {

// Used both to cut the fields and to estimate the capacity in packed_std_values, so the two stay
// in step.
constexpr std::size_t kRecordWidth = 8;

bool is_comment_start(char c) { return c == ';' || c == '!' || c == '#'; }

// The header words when `line` is a "BANK " line (ASCII case ignored).
bool is_bank_header(std::string_view trimmed) {
  // The blank after the word is required: a bare "BANK" or "BANK1" is no header and is kept as a
  // data line of the bank before it, if there is one.
  return trimmed.size() >= 5 && starts_with_ignoring_ascii_case(trimmed, "BANK ");
}

// The error gives the actual size, and the limit comes from the caller. std::get throws on an
// alternative that is neither of these two, so a new one in BoundedReadError needs its own branch
// here.
PowderIoError source_error(const BoundedReadError& error, std::uint64_t max_bytes) {
  if (const auto* large = std::get_if<InputTooLarge>(&error)) return PowderIoError::input_too_large(large->size, max_bytes);
  return PowderIoError::io(std::get<OsError>(error));
}

}  // namespace

std::expected<void, PowderIoError> check_powder_request(std::uint64_t bank, std::uint64_t max_bytes,
                                                        std::uint64_t max_rows) {
  if (max_bytes == 0 || max_rows == 0) return std::unexpected(PowderIoError::invalid_limits());
  if (bank == 0) return std::unexpected(PowderIoError::invalid_bank());
  return {};
}

std::expected<std::string_view, PowderIoError> bounded_powder_text(std::string_view text, std::uint64_t bank,
                                                                   std::uint64_t max_bytes,
                                                                   std::uint64_t max_rows) {
  if (auto ok = check_powder_request(bank, max_bytes, max_rows); !ok) return std::unexpected(ok.error());
  // A text of exactly max_bytes is accepted. The view returned below still points into the
  // caller's buffer.
  if (text.size() > max_bytes) return std::unexpected(PowderIoError::input_too_large(text.size(), max_bytes));
  text = without_byte_order_mark(text);
  return text;
}

std::expected<std::string, PowderIoError> read_powder_source(const std::filesystem::path& path, std::uint64_t bank,
                                                             std::uint64_t max_bytes, std::uint64_t max_rows) {
  // Checked before the file is opened, so a bad request is reported as such even when the path is
  // unreadable too.
  if (auto ok = check_powder_request(bank, max_bytes, max_rows); !ok) return std::unexpected(ok.error());
  auto text = read_bounded_text_file(path, max_bytes);
  if (!text) return std::unexpected(source_error(text.error(), max_bytes));
  return std::move(*text);
}

std::expected<void, PowderIoError> check_powder_source(std::string_view bytes, const std::filesystem::path& path,
                                                       std::uint64_t bank, std::uint64_t max_bytes,
                                                       std::uint64_t max_rows) {
  if (auto ok = check_powder_request(bank, max_bytes, max_rows); !ok) return std::unexpected(ok.error());
  if (auto checked = check_bounded_text(bytes, path, max_bytes); !checked) {
    return std::unexpected(source_error(checked.error(), max_bytes));
  }
  return {};
}

std::expected<NumericColumns, PowderIoError> numeric_rows(const std::vector<std::string_view>& lines,
                                                          bool three_columns, std::uint64_t max_rows) {
  NumericColumns columns;
  // A column_count of 0 means "not known yet" and lets the first data row settle it. Presetting 3
  // sends that first row through the strict comparison as well.
  if (three_columns) columns.column_count = 3;
  std::array<std::string_view, 3> fields;
  std::string cleaned;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::uint64_t line_number = index + 1;
    std::string_view line = trim(lines[index]);
    if (line.empty() || is_comment_start(line[0])) continue;
    // Without a marker find_first_of returns npos and substr keeps the whole line. The second trim
    // drops the blanks left between the numbers and a trailing comment.
    line = trim(line.substr(0, line.find_first_of("!#")));
    if (line.empty()) continue;

    std::string_view row = line;
    // Commas are replaced in a buffer reused from row to row, since the input is a read-only view.
    // The fields then point into that buffer and hold until the next row overwrites it, so they
    // must be parsed within this iteration. Runs of separators collapse: "1,,2" has two fields.
    if (line.find(',') != std::string_view::npos) {
      cleaned.assign(line);
      for (char& c : cleaned) {
        if (c == ',') c = ' ';
      }
      row = cleaned;
    }
    std::size_t count = 0;
    for (std::string_view rest = trim_start(row); !rest.empty();) {
      std::size_t i = 0;
      while (i < rest.size() && white_space_length(rest.substr(i)) == 0) ++i;
      // Fields past the third are counted but not stored, so the array is not overrun and the
      // message can give the true count: "1 2 3 4 5" in a two-column text reports "expected 2
      // columns, got 5".
      if (count < fields.size()) fields[count] = rest.substr(0, i);
      ++count;
      rest = trim_start(rest.substr(i));
    }
    if (columns.column_count == 0) {
      if (count != 2 && count != 3) return std::unexpected(PowderIoError::parse("expected two or three columns", line_number));
      columns.column_count = count;
    } else if (count != columns.column_count) {
      return std::unexpected(PowderIoError::parse(
          fmt::format("expected {} columns, got {}", columns.column_count, count), line_number));
    }
    std::array<double, 3> values{};
    for (std::size_t f = 0; f < count; ++f) {
      const auto value = parse_decimal(fields[f], true);
      if (!value) return std::unexpected(PowderIoError::parse("non-numeric powder value", line_number));
      values[f] = *value;
    }
    // Every row has passed the column check, so the third column ends up either empty or as long
    // as the first.
    columns.first.push_back(values[0]);
    columns.second.push_back(values[1]);
    if (count == 3) columns.third.push_back(values[2]);
    // Tested after the append: exactly max_rows rows pass, and the next one stops the loop before
    // the remaining lines are parsed.
    if (columns.row_count() > max_rows) return std::unexpected(PowderIoError::limit_exceeded(max_rows));
  }
  if (columns.row_count() == 0) return std::unexpected(PowderIoError::parse("powder data contains no numeric rows"));
  return columns;
}

std::expected<NumericColumns, PowderIoError> numeric_rows(std::string_view text, bool three_columns,
                                                          std::uint64_t max_rows) {
  return numeric_rows(split_lines(text), three_columns, max_rows);
}

std::expected<GsasBanks, PowderIoError> gsas_banks(std::string_view text) {
  GsasBanks banks;
  // Points into a std::map, whose elements stay in place when others are inserted. A container
  // that relocates its elements would leave it dangling. While it is null, before the first
  // header, lines such as titles are dropped.
  GsasBank* current = nullptr;
  const std::vector<std::string_view> lines = split_lines(text);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::string_view line = lines[index];
    if (is_bank_header(trim(line))) {
      std::vector<std::string_view> words = split_words(line);
      const auto number = words.size() >= 2 ? parse_unsigned(words[1]) : std::nullopt;
      if (!number) return std::unexpected(PowderIoError::parse("invalid GSAS bank header", index + 1));
      // try_emplace leaves an existing bank untouched, so a repeated number is reported instead of
      // merging or replacing data.
      const auto [it, inserted] = banks.try_emplace(*number);
      if (!inserted) {
        return std::unexpected(PowderIoError::parse(fmt::format("duplicate GSAS bank {}", *number), index + 1));
      }
      it->second.header_words = std::move(words);
      current = &it->second;
    } else if (current != nullptr) {
      // Stored untrimmed, because packed_std_values finds its fields by byte position and leading
      // blanks are part of the first one.
      current->data_lines.push_back(line);
    }
  }
  return banks;
}

// The pointer returned refers into `banks`, which must outlive it. If the number is absent, the
// error lists the banks present in ascending order, the order of the map.
std::expected<const GsasBank*, PowderIoError> selected_bank(const GsasBanks& banks, std::uint64_t bank) {
  if (const auto it = banks.find(bank); it != banks.end()) return &it->second;
  std::vector<std::uint64_t> available;
  available.reserve(banks.size());
  for (const auto& [number, unused] : banks) available.push_back(number);
  return std::unexpected(PowderIoError::bank_not_found(bank, std::move(available)));
}

std::expected<NumericColumns, PowderIoError> fxye_rows(const GsasBank& bank, std::uint64_t max_rows,
                                                       std::string_view name) {
  const std::vector<std::string_view>& words = bank.header_words;
  // The size test comes first so that a short header gives an error and not a read past the end of
  // the words.
  const auto declared = words.size() > 2 ? parse_unsigned(words[2]) : std::nullopt;
  if (!declared) return std::unexpected(PowderIoError::parse(fmt::format("invalid {} dimensions", name)));
  auto rows = numeric_rows(bank.data_lines, true, max_rows);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // max_rows has been applied by now, so a bank over the limit fails with the limit error and not
  // with this mismatch.
  if (rows->row_count() != *declared) {
    return std::unexpected(
        PowderIoError::parse(fmt::format("{} contains {} rows; expected {}", name, rows->row_count(), *declared)));
  }
  return rows;
}

// Finiteness is not tested here; packed_std_bank tests it after scaling.
std::expected<double, PowderIoError> parse_header_f64(std::string_view word) {
  if (const auto value = parse_decimal(word, true)) return *value;
  return std::unexpected(PowderIoError::parse("invalid packed GSAS STD bank dimensions"));
}

std::expected<PackedValues, PowderIoError> packed_std_values(const std::vector<std::string_view>& data_lines,
                                                             std::uint64_t channel_count) {
  // Reserve no more than the lines can hold, whatever the header claims.
  std::uint64_t capacity = 0;
  // Rounds up, because a short tail still makes a field: a 20-byte line gives (20 + 7) / 8 = 3,
  // matching the starts 0, 8 and 16.
  for (const std::string_view line : data_lines) capacity += (line.size() + kRecordWidth - 1) / kRecordWidth;
  PackedValues values;
  values.intensity.reserve(std::min(capacity, channel_count));
  values.sigma.reserve(std::min(capacity, channel_count));
  // Both loops stop once channel_count values are stored, so whatever follows the last channel is
  // neither read nor validated.
  for (std::size_t index = 0; index < data_lines.size() && values.intensity.size() < channel_count; ++index) {
    const std::uint64_t line_number = index + 1;
    const std::string_view line = data_lines[index];
    for (std::size_t start = 0; start < line.size() && values.intensity.size() < channel_count;
         start += kRecordWidth) {
      const std::string_view field = line.substr(start, kRecordWidth);
      // Fields are cut by bytes, which can split a multi-byte character even in text that is valid
      // as a whole.
      if (!is_valid_utf8(field)) {
        return std::unexpected(PowderIoError::parse("invalid UTF-8 fixed-width record", line_number));
      }
      // A blank field is padding: it adds no channel and does not shift the numbering of later
      // ones.
      if (trim(field).empty()) continue;
      const auto invalid = [&] { return PowderIoError::parse("invalid fixed-width record", line_number); };
      // A non-blank tail of one or two bytes has counter columns but no value.
      if (field.size() <= 2) return std::unexpected(invalid());
      // Columns 1-2: how many counters were summed (blank: one); 3-8: the value.
      const std::string_view counter_text = trim(field.substr(0, 2));
      std::uint64_t counters = 1;
      if (!counter_text.empty()) {
        const auto parsed = parse_unsigned(counter_text, UINT32_MAX);
        if (!parsed) return std::unexpected(invalid());
        // A written 0 counts as one counter, which keeps the division for sigma defined.
        counters = std::max<std::uint64_t>(*parsed, 1);
      }
      const auto value = parse_decimal(trim(field.substr(2)), true);
      if (!value || !std::isfinite(*value)) return std::unexpected(invalid());
      const double intensity = *value > 0.0 ? *value : 0.0;
      values.intensity.push_back(intensity);
      // A field " 4   100" has 4 counters and the value 100, so sigma is √(100 / 4) = 5. A value
      // of zero or below gives intensity 0 and sigma 1.
      values.sigma.push_back(intensity > 0.0 ? std::sqrt(intensity / static_cast<double>(counters)) : 1.0);
    }
  }
  if (values.intensity.size() < channel_count) {
    return std::unexpected(PowderIoError::parse(
        fmt::format("packed GSAS STD bank contains {} records; expected {}", values.intensity.size(), channel_count)));
  }
  return values;
}

std::expected<PackedStdBank, PowderIoError> packed_std_bank(const GsasBank& bank, std::uint64_t max_rows, double unit,
                                                            std::string_view kind, std::string_view unsupported) {
  const std::vector<std::string_view>& words = bank.header_words;
  // The size test guards the indexed words after it. The closing type word is checked from ten
  // words up; headers of seven to nine words pass without it.
  if (words.size() < 7 || (words.size() >= 10 && !equals_ignoring_ascii_case(words.back(), "STD")) ||
      !equals_ignoring_ascii_case(words[4], "CONST")) {
    return std::unexpected(PowderIoError::parse(std::string(unsupported)));
  }
  const auto count = parse_unsigned(words[2]);
  if (!count) return std::unexpected(PowderIoError::parse(fmt::format("invalid packed GSAS {} bank dimensions", kind)));
  const auto start = parse_header_f64(words[5]);
  if (!start) return std::unexpected(std::move(start.error()));
  const auto step = parse_header_f64(words[6]);
  if (!step) return std::unexpected(std::move(step.error()));
  PackedStdBank out;
  out.channel_count = *count;
  out.start = *start / unit;
  out.step = *step / unit;
  // Tested after the division, which can itself overflow. The count is bounded here, before
  // packed_std_values uses it to reserve memory and read records.
  if (!std::isfinite(out.start) || !std::isfinite(out.step) || *count < 1 || *count > max_rows) {
    return std::unexpected(
        PowderIoError::parse(fmt::format("packed GSAS {} bank dimensions exceed limits or are non-finite", kind)));
  }
  // Relies on the finiteness test above, since NaN would pass this comparison.
  if (out.step <= 0.0) {
    return std::unexpected(PowderIoError::parse(fmt::format("packed GSAS {} step must be positive", kind)));
  }
  auto values = packed_std_values(bank.data_lines, *count);
  if (!values) return std::unexpected(std::move(values.error()));
  out.values = std::move(*values);
  return out;
}

}  // namespace velkarinth::io
