/*
 * Finds and patches ZIP records directly in the archive's bytes. find_zip_directory scans
 * backwards for an end record and works out where the central directory lies; set_member_stamps
 * starts from that answer and walks the entries, following each to its local header. Positions
 * come from the archive itself, so they are compared with the remaining length by subtraction,
 * because an addition could wrap.
 */
#include "persistence/arrays/zip_layout.hpp"

#include <algorithm>
#include <utility>

namespace velkarinth::persistence {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;

// Starts at the highest byte and shifts down, so bytes 34 12 give 0x1234. There is no bounds
// check: the caller must know that at + width lies inside, with a width of at most 8.
std::uint64_t read_le(std::span<const unsigned char> bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | bytes[at + i];
  return value;
}

void write_le16(std::span<unsigned char> bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<unsigned char>(value & 0xFF);
  bytes[at + 1] = static_cast<unsigned char>(value >> 8);
}

}  // namespace

std::optional<ZipDirectory> find_zip_directory(std::span<const unsigned char> archive) {
  if (archive.size() < kEndSize) return std::nullopt;
  // The directory named by the record at `at`, and whether it fits: inside
  // the archive before the record, with room for every entry it claims.
  const auto directory_at = [&](std::size_t at) -> std::pair<ZipDirectory, bool> {
    ZipDirectory directory{read_le(archive, at + 10, 2), read_le(archive, at + 16, 4), read_le(archive, at + 12, 4)};
    std::uint64_t directory_end = at;
    // A field of all ones defers to the ZIP64 record. If no locator stands right before the end
    // record, the values are kept as read, so exactly 65535 entries still count.
    const bool deferred = directory.entries == 0xFFFF || directory.offset == 0xFFFFFFFF || directory.size == 0xFFFFFFFF;
    if (deferred && at >= kZip64LocatorSize && read_le(archive, at - kZip64LocatorSize, 4) == kZip64LocatorSignature) {
      const std::uint64_t end64 = read_le(archive, at - kZip64LocatorSize + 8, 8);
      if (archive.size() >= kZip64EndSize && end64 <= archive.size() - kZip64EndSize &&
          read_le(archive, end64, 4) == kZip64EndSignature) {
        directory = {read_le(archive, end64 + 32, 8), read_le(archive, end64 + 48, 8), read_le(archive, end64 + 40, 8)};
        // The directory must now end before the ZIP64 record, which itself precedes the end
        // record.
        directory_end = end64;
      }
    }
    // The first test keeps the subtraction from wrapping. With offset 100, size 92 and the record
    // at 192, the directory just fits and may claim at most 92 / 46 = 2 entries.
    const bool fits = directory.offset <= directory_end && directory.size <= directory_end - directory.offset &&
                      directory.entries <= directory.size / kCentralSize;
    return {directory, fits};
  };
  // The record ends the archive, followed only by its comment (< 64 KiB),
  // which may itself hold bytes that look like a record: the last record
  // whose directory fits wins, else the last record found.
  const std::size_t lowest = archive.size() - kEndSize - std::min<std::size_t>(archive.size() - kEndSize, 0xFFFF);
  std::optional<ZipDirectory> last;
  // The test runs before the decrement, so the first position tried is size - 22 and the last is
  // `lowest`, even when that is 0.
  for (std::size_t at = archive.size() - kEndSize + 1; at-- > lowest;) {
    if (read_le(archive, at, 4) != kEndSignature) continue;
    const auto [directory, fits] = directory_at(at);
    if (fits) return directory;
    if (!last) last = directory;
  }
  return last;
}

// Entries are patched as they are reached, so on false the earlier ones may already carry the new
// stamp.
bool set_member_stamps(std::span<unsigned char> archive, std::uint16_t dos_time, std::uint16_t dos_date) {
  const auto directory = find_zip_directory(archive);
  if (!directory || directory->offset > archive.size()) return false;
  std::size_t at = directory->offset;
  for (std::uint64_t entry = 0; entry < directory->entries; ++entry) {
    if (at > archive.size() || archive.size() - at < kCentralSize || read_le(archive, at, 4) != kCentralSignature) {
      return false;
    }
    const std::uint64_t local = read_le(archive, at + 42, 4);
    if (local > archive.size() || archive.size() - local < kLocalSize || read_le(archive, local, 4) != kLocalSignature) {
      return false;
    }
    write_le16(archive, at + 12, dos_time);
    write_le16(archive, at + 14, dos_date);
    write_le16(archive, local + 10, dos_time);
    write_le16(archive, local + 12, dos_date);
    // Name, extra field and comment follow the fixed part: a five-byte name alone gives 46 + 5 =
    // 51.
    at += kCentralSize + read_le(archive, at + 28, 2) + read_le(archive, at + 30, 2) + read_le(archive, at + 32, 2);
  }
  return true;
}

}  // namespace velkarinth::persistence
