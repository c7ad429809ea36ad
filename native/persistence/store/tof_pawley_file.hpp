// The file of a saved TOF Pawley document: written whole and flushed under a
// temporary name beside the destination, then published by a hard link,
// which the file system refuses when the destination exists, so that no
// file is ever replaced, truncated or left partly written.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "persistence/file_ops.hpp"
#include "persistence/persistence_error.hpp"

namespace velkarinth::persistence {

// A wall-clock time after the Unix epoch.
struct EpochTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 1,000,000,000
};

// The destination with its extension replaced by
// "tof-pawley-{pid}-{nanoseconds since the Unix epoch}.tmp" (appended after
// a dot when its final component has no extension); the count is
// seconds × 10⁹ + nanoseconds, exact in decimal. A final component whose
// stem has more than 208 bytes (longest_stem of ".tof-pawley") keeps its
// first 191, "~" and 16 hexadecimal digits of the stem's SHA-256, so that
// the name stays within 255 bytes.
std::filesystem::path tof_pawley_temporary_path(const std::filesystem::path& destination, std::uint32_t pid,
                                                EpochTime time);

// Writes `text` to a new file at `destination`: first the temporary files
// that writers no longer running left in its folder, for any destination
// there, are removed (each named as tof_pawley_temporary_path names them,
// with another process's id, a regular file of this user holding a document
// of the format or a beginning of one, checked through its descriptor and
// unlinked while its name still names it; anything else stays), then the
// temporary file is created exclusively (0666 before the umask), every byte
// written ("failed to write whole buffer" for a write of 0 bytes), data and
// metadata flushed, the hard link made, the temporary name removed (a
// failure there is ignored), the containing directory flushed (when that
// fails the new link is removed again), and the file closed. Every failure
// is the system's (an Io error with its text, "File exists (os error 17)";
// a failed allocation is ENOMEM, "Cannot allocate memory (os error 12)",
// which reports itself as memory running out) or "system clock is before
// the Unix epoch"; on every failure both names this write made are gone
// again, and nothing that existed at the destination is touched.
std::expected<void, PersistenceError> write_tof_pawley_file(const std::filesystem::path& destination,
                                                            std::string_view text, FileOps& ops = system_file_ops());

}  // namespace velkarinth::persistence
