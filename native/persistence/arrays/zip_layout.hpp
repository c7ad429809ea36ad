// The records at the end of a ZIP archive, read without the ZIP library:
// the member count of the end-of-central-directory record (or its ZIP64
// form), checked before the library allocates for it, and the modification
// stamps of every member, which the writer fixes after the library wrote
// them through local time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace velkarinth::persistence {

struct ZipDirectory {
  std::uint64_t entries = 0;
  std::uint64_t offset = 0;  // of the central directory
  std::uint64_t size = 0;    // of the central directory, in bytes
};

// The central directory named by the last end-of-central-directory record
// of the archive (ZIP64 values where the record defers to them), or nothing
// when there is no such record.
std::optional<ZipDirectory> find_zip_directory(std::span<const unsigned char> archive);

// Sets the MS-DOS time and date of every member, in the central directory
// and in the local headers; false when the archive's layout does not allow
// it.
bool set_member_stamps(std::span<unsigned char> archive, std::uint16_t dos_time, std::uint16_t dos_date);

// The 22-byte end record of an archive without members.
inline constexpr unsigned char kEmptyZipArchive[22] = {0x50, 0x4B, 0x05, 0x06};

}  // namespace velkarinth::persistence
