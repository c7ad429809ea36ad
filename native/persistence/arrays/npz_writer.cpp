/*
 * Builds the archive wholly in memory and returns its bytes. write_npz answers an empty map
 * itself; otherwise write_members opens a libzip archive over a buffer source, queues the arrays
 * through add_member, and lets zip_close pull their bytes through member_callback and compress
 * them. The arrays are read only at that point, so the map must stay alive and unchanged until the
 * archive is closed or discarded. The finished buffer is then copied into a string and its time
 * stamps are overwritten in place.
 */
#include "persistence/arrays/npz_writer.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "crystallography/quoted_text.hpp"
#include "persistence/arrays/npy_format.hpp"
#include "persistence/arrays/zip_failure.hpp"
#include "persistence/arrays/zip_layout.hpp"
#include "persistence/guard_allocation.hpp"

namespace velkarinth::persistence {
namespace {

constexpr std::uint16_t kDosTime = 0x0000;
// The day fills the low five bits, the month the next four and the years since 1980 the rest: (0
// << 9) | (1 << 5) | 1 = 0x21. A zero date would name no valid day or month.
constexpr std::uint16_t kDosDate = 0x0021;  // 1980-01-01
// Octal. The Unix mode belongs in the upper 16 bits of an entry's external attributes, so
// add_member shifts it: 0100644 is 0x81A4, which becomes 0x81A40000.
constexpr std::uint32_t kRegularFileMode = 0100644;
constexpr std::uint32_t kDeflateLevel = 6;

// The bytes of one member, produced while the library compresses it: the
// NPY preamble, then the array's bytes read in place, so that no member is
// copied whole and only the array map holds the data.
struct MemberSource {
  std::string preamble;
  // Borrowed from the array map, not owned.
  std::span<const unsigned char> data;
  // Counts across preamble and data as if they were one run of bytes.
  std::uint64_t position = 0;
  zip_error_t error{};

  std::uint64_t size() const { return preamble.size() + data.size(); }
};

// libzip's single entry point for a member: `command` selects the operation and `user` is the
// MemberSource that add_member handed over.
zip_int64_t member_callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* member = static_cast<MemberSource*>(user);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      // Rewinds, so that a source opened again delivers the member from its first byte.
      member->position = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      auto* out = static_cast<unsigned char*>(data);
      // Clamped to what is left, so at the end the count is 0, which libzip takes as the end of
      // the data.
      const std::uint64_t count = std::min<std::uint64_t>(length, member->size() - member->position);
      // A read may straddle the preamble and the data, hence up to two pieces. With a 128-byte
      // preamble, 100 data bytes and length 200, the first call copies 128 and then 72; the next
      // copies the last 28 from data offset 72.
      for (std::uint64_t written = 0; written < count;) {
        const std::uint64_t at = member->position + written;
        std::uint64_t piece = 0;
        if (at < member->preamble.size()) {
          piece = std::min<std::uint64_t>(count - written, member->preamble.size() - at);
          std::memcpy(out + written, member->preamble.data() + at, piece);
        } else {
          piece = count - written;
          std::memcpy(out + written, member->data.data() + (at - member->preamble.size()), piece);
        }
        written += piece;
      }
      member->position += count;
      return static_cast<zip_int64_t>(count);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &member->error);
      if (stat == nullptr) return -1;
      // Only the size is declared as known in advance.
      stat->size = member->size();
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&member->error, data, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&member->error);
      // Ends the ownership that add_member gave up with release().
      delete member;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // Covers sequential reading only; seeking is not offered.
      return ZIP_SOURCE_SUPPORTS_READABLE;
    default:
      zip_error_set(&member->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Drops one reference; libzip destroys the source when the last one goes.
struct SourceReference {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using SourceHandle = std::unique_ptr<zip_source_t, SourceReference>;

// Adds one member; the archive owns its source from then on.
std::expected<void, PersistenceError> add_member(zip_t* archive, const std::string& name, const ArrayData& array) {
  if (!is_valid_array_name(name)) {
    return std::unexpected(PersistenceError::invalid_array(fmt::format("invalid array name {}", crystallography::quoted(name))));
  }
  // Arrays built by ArrayData always agree with their shape; the check
  // stays in case that ever changes.
  auto count = shape_element_count(array.shape());
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count != array.size()) {
    return std::unexpected(PersistenceError::invalid_array("array shape does not match its element count"));
  }
  auto preamble = npy_preamble(array.dtype(), array.shape());
  if (!preamble) return std::unexpected(std::move(preamble.error()));

  // Owned here until libzip has accepted the source, so the early return below does not leak it.
  auto member = std::make_unique<MemberSource>();
  member->preamble = std::move(*preamble);
  member->data = array.raw_view();
  zip_error_init(&member->error);
  errno = 0;  // read by zip_failure
  zip_source_t* source = zip_source_function(archive, member_callback, member.get());
  if (source == nullptr) {
    // Without a source the callback's ZIP_SOURCE_FREE never runs, so the error is finalised here
    // and the unique_ptr deletes the member.
    zip_error_fini(&member->error);
    return std::unexpected(zip_failure(archive));
  }
  member.release();  // freed through the source
  const std::string member_name = name + ".npy";
  errno = 0;
  const zip_int64_t index = zip_file_add(archive, member_name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // The archive takes the source only on success. Freeing it here runs the callback's
    // ZIP_SOURCE_FREE, which deletes the member.
    zip_source_free(source);
    return std::unexpected(zip_failure(archive));
  }
  const auto at = static_cast<zip_uint64_t>(index);
  errno = 0;
  // These calls only record settings for zip_close to apply. On failure the member stays queued,
  // and write_members discards the whole archive.
  if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, kRegularFileMode << 16) != 0 ||
      zip_file_set_dostime(archive, at, kDosTime, kDosDate, 0) != 0) {
    return std::unexpected(zip_failure(archive));
  }
  return {};
}

std::expected<std::string, PersistenceError> write_members(const ArrayMap& arrays) {
  zip_error_t error;
  zip_error_init(&error);
  errno = 0;  // read by zip_failure
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) {
    auto failure = zip_failure(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    auto failure = zip_failure(&error);
    zip_error_fini(&error);
    // A failed open leaves the buffer with the caller; after a successful one the archive owns
    // that reference.
    zip_source_free(buffer);
    return std::unexpected(std::move(failure));
  }
  zip_error_fini(&error);
  // zip_close gives up the archive's reference, and without a second one the buffer would vanish
  // before it is read back.
  zip_source_keep(buffer);  // our reference outlives the archive's
  const SourceHandle output(buffer);

  for (const auto& [name, array] : arrays) {
    if (auto added = add_member(archive, name, array); !added) {
      zip_discard(archive);
      return std::unexpected(std::move(added.error()));
    }
  }
  errno = 0;
  // A failed close leaves the archive open, so its error is read first and the archive discarded
  // afterwards.
  if (zip_close(archive) != 0) {
    auto failure = zip_failure(archive);
    zip_discard(archive);
    return std::unexpected(std::move(failure));
  }

  zip_stat_t stat;
  errno = 0;
  if (zip_source_stat(buffer, &stat) != 0 || zip_source_open(buffer) != 0) {
    return std::unexpected(zip_failure(zip_source_error(buffer)));
  }
  std::string bytes(stat.size, '\0');
  errno = 0;
  const zip_int64_t read = zip_source_read(buffer, bytes.data(), bytes.size());
  zip_source_close(buffer);
  // A short read is refused like a failed one, since the string was sized for the full archive.
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) {
    return std::unexpected(zip_failure(zip_source_error(buffer)));
  }
  // The library converts the stamp through local time; set it in the bytes
  // so that the archive is the same in every time zone.
  auto* data = reinterpret_cast<unsigned char*>(bytes.data());
  if (!set_member_stamps({data, bytes.size()}, kDosTime, kDosDate)) {
    return std::unexpected(PersistenceError::invalid_archive("archive directory could not be read back"));
  }
  return bytes;
}

}  // namespace

std::expected<std::string, PersistenceError> write_npz(const ArrayMap& arrays) {
  return guard_allocation([&]() -> std::expected<std::string, PersistenceError> {
    // The library writes nothing for an archive without members.
    if (arrays.empty()) return std::string(reinterpret_cast<const char*>(kEmptyZipArchive), sizeof kEmptyZipArchive);
    return write_members(arrays);
  });
}

}  // namespace velkarinth::persistence
