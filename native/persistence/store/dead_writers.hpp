// What the store's writers leave when they die, and how a later writer tells
// it from everything else: the names "{head}-{pid}-{n}.tmp" of staging
// directories and TOF Pawley files, whether their process still runs, and
// the checks made through descriptors before anything of theirs is removed.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/file_ops.hpp"

namespace velkarinth::persistence {

// An entry opened only to be looked at: never through a link (a link named
// like a writer's file is never taken for one), never waiting for a FIFO's
// writer, never becoming the controlling terminal.
inline constexpr int kOpenToInspect = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
inline constexpr int kOpenDirectoryToInspect = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A writer's name adds at most this many bytes to its head: "-", a pid of up
// to 10 digits, "-", a count of up to 20, ".tmp".
inline constexpr std::size_t kLongestWriterSuffix = 36;

// The longest stem that keeps a writer's name within the 255 bytes a file
// name may have, when the head adds `affix_bytes` to the stem.
constexpr std::size_t longest_stem(std::size_t affix_bytes) { return 255 - kLongestWriterSuffix - affix_bytes; }

// `name` when it has at most `longest` bytes; otherwise its first bytes up to
// longest - 17 (never cutting a UTF-8 character), "~" and the first 16
// hexadecimal digits of its SHA-256, so that names that differ anywhere stay
// apart.
std::string shortened_name(const std::string& name, std::size_t longest);

// A name "{head}-{pid}-{n}.tmp", read from its end since a head may hold
// dashes: a head of at least one byte, pid and n canonical decimals
// (canonical_decimal), pid within 1 ... INT_MAX (a pid_t; kill(2) takes
// anything else for a process group).
struct WriterName {
  std::string_view head;
  std::uint32_t pid = 0;
};
std::optional<WriterName> parse_writer_name(std::string_view name);

// The number `text` writes when it is a decimal as fmt writes it: digits
// only, no leading zero but in "0" itself, within 64 bits.
std::optional<std::uint64_t> canonical_decimal(std::string_view text);

std::uint32_t this_process_id();

// Whether the process of that id has ended: kill(2) with no signal finds
// none. A pid outside 1 ... INT_MAX is never taken for an ended one.
bool process_has_ended(std::uint32_t pid);

// Whether the file belongs to this process's effective user.
bool is_own(const FileStatus& status);

// The entry `name` of the directory open as `directory_fd`, opened with
// kOpenToInspect, when it is a regular file of this user; none otherwise or
// when a call fails.
std::optional<OpenFile> open_own_file_at(int directory_fd, const std::string& name, FileOps& ops);

// The first bytes of the file open as `fd`, `most` of them or fewer at its
// end; none when a read fails.
std::optional<std::string> read_start(int fd, std::size_t most, FileOps& ops);

// Whether `name` in the directory open as `directory_fd` still names the
// file open as `fd` (the same device and inode, the link not followed): what
// was checked through the descriptor is what a removal by that name removes.
bool still_names(int directory_fd, const std::string& name, int fd, FileOps& ops);

}  // namespace velkarinth::persistence
