/*
 * Shortens and parses writers' names, asks the kernel whether a pid still runs, and looks at
 * entries through descriptors. parse_writer_name reads both of its numbers with canonical_decimal
 * and accepts just the pids that process_has_ended can probe. Failed calls lean towards keeping an
 * entry: an unanswered question comes back as none or false.
 */
#include "persistence/store/dead_writers.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <span>

#include <fmt/format.h>

#include "persistence/arrays/sha256.hpp"

namespace velkarinth::persistence {
namespace {

constexpr std::size_t kDigestDigits = 16;

}  // namespace

std::string shortened_name(const std::string& name, std::size_t longest) {
  if (name.size() <= longest) return name;
  // The kept prefix, "~" and 16 digits fill `longest` exactly: for 219, cut starts at 202 and 202
  // + 1 + 16 = 219. `longest` must be at least 17, or the unsigned subtraction wraps. The loop
  // then backs off while the byte at cut continues a UTF-8 character.
  std::size_t cut = longest - 1 - kDigestDigits;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}~{}", std::string_view(name).substr(0, cut), sha256_hex(name).substr(0, kDigestDigits));
}

std::optional<std::uint64_t> canonical_decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  // from_chars stops at the first non-digit and reports overflow, so "12a" fails on `end` and 2^64
  // on `error`.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<WriterName> parse_writer_name(std::string_view name) {
  if (!name.ends_with(".tmp")) return std::nullopt;
  name.remove_suffix(4);
  const std::size_t last = name.rfind('-');
  // "run-2-417-3.tmp" splits into head "run-2", pid 417 and n 3. Refusing last == 0 keeps last - 1
  // below from wrapping.
  if (last == std::string_view::npos || last == 0 || !canonical_decimal(name.substr(last + 1))) return std::nullopt;
  const std::size_t dash = name.rfind('-', last - 1);
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  const auto pid = canonical_decimal(name.substr(dash + 1, last - dash - 1));
  if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
  // `head` is a view into the caller's characters, which must outlive the result.
  return WriterName{name.substr(0, dash), static_cast<std::uint32_t>(*pid)};
}

std::uint32_t this_process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool process_has_ended(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  // EPERM means that a process exists but belongs to someone else, so only ESRCH counts as ended.
  // A pid reused by a new process counts as running.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool is_own(const FileStatus& status) { return status.owner == static_cast<std::uint32_t>(::geteuid()); }

std::optional<OpenFile> open_own_file_at(int directory_fd, const std::string& name, FileOps& ops) {
  auto file = OpenFile::open_at(ops, directory_fd, name, kOpenToInspect);
  if (!file) return std::nullopt;
  const auto status = ops.status_of_open(file->fd());
  if (!status || !status->is_regular || !is_own(*status)) return std::nullopt;
  return std::move(*file);
}

std::optional<std::string> read_start(int fd, std::size_t most, FileOps& ops) {
  std::string bytes(most, '\0');
  std::size_t have = 0;
  while (have < most) {
    const auto got = ops.read(fd, std::span<char>(bytes.data() + have, most - have));
    if (!got) return std::nullopt;
    // A short read is not the end of the file; only zero bytes are.
    if (*got == 0) break;
    have += *got;
  }
  bytes.resize(have);
  return bytes;
}

bool still_names(int directory_fd, const std::string& name, int fd, FileOps& ops) {
  const auto held = ops.status_of_open(fd);
  const auto named = ops.status_at(directory_fd, name);
  return held && named && same_file(*held, *named);
}

}  // namespace velkarinth::persistence
