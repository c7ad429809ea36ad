/*
 * Forwards file operations to inner_ while keeping a numbered log of them, so that a test can
 * watch a save and fail a chosen call. begin() logs the call, tells the observer and decides
 * whether to inject an error; end() tells the observer again once the real operation has returned.
 * Most operations hand run() a log entry and a callable that does the real work, while write_all()
 * and close() call begin() and end() themselves because their injected failures still act on the
 * file. paths_ ties the descriptors from open() and open_at() to paths, so calls that take only a
 * descriptor are logged by path.
 */
#include "scripted_file_ops.hpp"

#include <fmt/format.h>

namespace velkarinth::persistence::test {

// A failed call with path "a" and target "b" ends in "a -> b (failed)"; with an empty target the
// arrow is left out.
std::string LoggedCall::text() const {
  std::string out = fmt::format("{} {}", file_call_name(call), path);
  if (!target.empty()) out += " -> " + target;
  if (failed) out += " (failed)";
  return out;
}

namespace {

// Operations without flags or a mode leave them 0, so a 0 in the log may mean either that value or
// no such argument.
LoggedCall logged(FileCall call, std::string path, std::string target = {}, int flags = 0, mode_t mode = 0) {
  LoggedCall out;
  out.call = call;
  out.path = std::move(path);
  out.target = std::move(target);
  out.flags = flags;
  out.mode = mode;
  return out;
}

}  // namespace

std::optional<FileError> ScriptedFileOps::begin(LoggedCall call) {
  // Taken before the push, so the first call has index 0. The entry is in the log before the
  // observer runs: if the observer throws, the call stays logged but the real operation is not
  // reached.
  const std::size_t index = log_.size();
  log_.push_back(std::move(call));
  // The observer may still choose this call's failure.
  if (observer_) observer_(index, log_.back(), false);
  // An empty result means go ahead. With three calls logged the next has index 3, and only a fault
  // set for 3 stops it.
  if (!fault_ || fault_->index != index) return std::nullopt;
  log_.back().failed = true;
  return fault_->error;
}

// Reports the newest log entry, so no other call may begin between a call's begin() and its end().
// An error from the real operation still gets here, without the failed mark that begin() sets.
void ScriptedFileOps::end() {
  if (observer_) observer_(log_.size() - 1, log_.back(), true);
}

// A descriptor that is not in paths_, such as one already closed, gives a text like "fd 7" instead
// of an error.
std::string ScriptedFileOps::path_of(int fd) const {
  const auto found = paths_.find(fd);
  return found == paths_.end() ? fmt::format("fd {}", fd) : found->second;
}

FileResult<int> ScriptedFileOps::open(const std::filesystem::path& path, int flags, mode_t mode) {
  auto fd = run(logged(FileCall::Open, path.string(), {}, flags, mode),
                [&] { return inner_.open(path, flags, mode); });
  // Recorded only on success. Assignment replaces an older entry, since the system reuses
  // descriptor numbers.
  if (fd) paths_[*fd] = path.string();
  return fd;
}

FileResult<std::size_t> ScriptedFileOps::read(int fd, std::span<char> buffer) {
  return run(logged(FileCall::Read, path_of(fd)), [&] { return inner_.read(fd, buffer); });
}

FileResult<void> ScriptedFileOps::write_all(int fd, std::string_view bytes) {
  if (auto error = begin(logged(FileCall::WriteAll, path_of(fd)))) {
    // Leaves a torn file, as an interrupted write can: of 9 bytes the first 4 are written. An
    // error whose code tests false writes nothing.
    if (error->code()) (void)inner_.write_all(fd, bytes.substr(0, bytes.size() / 2));
    return std::unexpected(*error);
  }
  auto result = inner_.write_all(fd, bytes);
  end();
  return result;
}

FileResult<void> ScriptedFileOps::sync(int fd) {
  // With skip_syncs_ the flush reports success without reaching inner_, but its log entry is still
  // made out.
  return run(logged(FileCall::Sync, path_of(fd)),
             [&] { return skip_syncs_ ? FileResult<void>() : inner_.sync(fd); });
}

FileResult<void> ScriptedFileOps::close(int fd) {
  // Looked up before the entry is erased, or the log would show only the descriptor number.
  const std::string path = path_of(fd);
  // An injected failure of close still closes, as the system's does.
  paths_.erase(fd);
  if (auto error = begin(logged(FileCall::Close, path))) {
    (void)inner_.close(fd);
    return std::unexpected(*error);
  }
  auto result = inner_.close(fd);
  end();
  return result;
}

FileResult<void> ScriptedFileOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return run(logged(FileCall::Rename, from.string(), to.string()),
             [&] { return inner_.rename(from, to); });
}

FileResult<void> ScriptedFileOps::rename_no_replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
  return run(logged(FileCall::RenameNoReplace, from.string(), to.string()),
             [&] { return inner_.rename_no_replace(from, to); });
}

// Logged in the same order as a rename: the existing path first, the new name as target.
FileResult<void> ScriptedFileOps::link(const std::filesystem::path& existing, const std::filesystem::path& name) {
  return run(logged(FileCall::Link, existing.string(), name.string()),
             [&] { return inner_.link(existing, name); });
}

FileResult<void> ScriptedFileOps::unlink(const std::filesystem::path& path) {
  return run(logged(FileCall::Unlink, path.string()), [&] { return inner_.unlink(path); });
}

FileResult<void> ScriptedFileOps::make_directory(const std::filesystem::path& path, mode_t mode) {
  return run(logged(FileCall::MakeDirectory, path.string(), {}, 0, mode),
             [&] { return inner_.make_directory(path, mode); });
}

FileResult<void> ScriptedFileOps::remove_directory(const std::filesystem::path& path) {
  return run(logged(FileCall::RemoveDirectory, path.string()),
             [&] { return inner_.remove_directory(path); });
}

FileResult<void> ScriptedFileOps::lock(int fd) {
  return run(logged(FileCall::Lock, path_of(fd)), [&] { return inner_.lock(fd); });
}

FileResult<bool> ScriptedFileOps::try_lock(int fd) {
  return run(logged(FileCall::TryLock, path_of(fd)), [&] { return inner_.try_lock(fd); });
}

FileResult<void> ScriptedFileOps::set_blocking(int fd) {
  return run(logged(FileCall::SetBlocking, path_of(fd)), [&] { return inner_.set_blocking(fd); });
}

FileResult<void> ScriptedFileOps::change_mode(int fd, mode_t mode) {
  return run(logged(FileCall::ChangeMode, path_of(fd), {}, 0, mode), [&] { return inner_.change_mode(fd, mode); });
}

FileResult<std::vector<std::string>> ScriptedFileOps::list_directory(const std::filesystem::path& path) {
  return run(logged(FileCall::ListDirectory, path.string()), [&] { return inner_.list_directory(path); });
}

FileResult<void> ScriptedFileOps::unlink_at(int directory_fd, const std::string& name) {
  // Joined to the directory's recorded path so that the log reads like a call by full path: "c" in
  // a directory opened as "/a/b" is "/a/b/c".
  return run(logged(FileCall::UnlinkAt, (std::filesystem::path(path_of(directory_fd)) / name).string()),
             [&] { return inner_.unlink_at(directory_fd, name); });
}

FileResult<void> ScriptedFileOps::remove_directory_at(int directory_fd, const std::string& name) {
  return run(logged(FileCall::RemoveDirectoryAt, (std::filesystem::path(path_of(directory_fd)) / name).string()),
             [&] { return inner_.remove_directory_at(directory_fd, name); });
}

FileResult<int> ScriptedFileOps::open_at(int directory_fd, const std::string& name, int flags) {
  const std::string path = (std::filesystem::path(path_of(directory_fd)) / name).string();
  auto fd = run(logged(FileCall::OpenAt, path, {}, flags), [&] { return inner_.open_at(directory_fd, name, flags); });
  // Lets paths build up through nested directories: a later call on "d" inside this descriptor is
  // logged below this path.
  if (fd) paths_[*fd] = path;
  return fd;
}

FileResult<FileStatus> ScriptedFileOps::status_at(int directory_fd, const std::string& name) {
  return run(logged(FileCall::StatusAt, (std::filesystem::path(path_of(directory_fd)) / name).string()),
             [&] { return inner_.status_at(directory_fd, name); });
}

FileResult<std::vector<std::string>> ScriptedFileOps::list_open_directory(int directory_fd) {
  return run(logged(FileCall::ListOpenDirectory, path_of(directory_fd)),
             [&] { return inner_.list_open_directory(directory_fd); });
}

FileResult<FileStatus> ScriptedFileOps::status(const std::filesystem::path& path) {
  return run(logged(FileCall::Status, path.string()), [&] { return inner_.status(path); });
}

FileResult<FileStatus> ScriptedFileOps::status_of_open(int fd) {
  return run(logged(FileCall::StatusOfOpen, path_of(fd)), [&] {
    auto status = inner_.status_of_open(fd);
    // Runs only when the real call succeeded, and before the status is returned, so a filter
    // taking it by reference can change what the caller sees.
    if (status && open_status_filter_) open_status_filter_(path_of(fd), *status);
    return status;
  });
}

FileResult<std::filesystem::path> ScriptedFileOps::current_directory() {
  // There is no path argument, so the entry's path is empty.
  return run(logged(FileCall::CurrentDirectory, {}), [&] { return inner_.current_directory(); });
}

FileResult<std::filesystem::path> ScriptedFileOps::resolve(const std::filesystem::path& path) {
  // The log keeps the path as it was passed in, not the resolved one.
  return run(logged(FileCall::Resolve, path.string()), [&] { return inner_.resolve(path); });
}

}  // namespace velkarinth::persistence::test
