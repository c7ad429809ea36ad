// The test double of the store's file-system calls: makes each call through
// the system, logs it (descriptors shown by the path they were opened with),
// can fail the k-th call with a chosen errno instead of making it (a
// write_all writes half of its bytes first, as a full disk does), tells an
// observer before and after each call (to stop the process there) and can
// leave out the flushes, which only matter when the machine stops.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "persistence/file_ops.hpp"

namespace velkarinth::persistence::test {

struct LoggedCall {
  FileCall call = FileCall::Open;
  std::string path;    // the path, or the path of the descriptor's open
  std::string target;  // rename and link: the new name
  int flags = 0;       // open
  mode_t mode = 0;     // open, make_directory, change_mode
  bool failed = false;

  std::string text() const;
  // What a failure of this call names: the path, or "{path} -> {target}".
  std::string subject() const { return target.empty() ? path : path + " -> " + target; }
};

class ScriptedFileOps final : public FileOps {
 public:
  using Observer = std::function<void(std::size_t index, const LoggedCall& call, bool after)>;

  explicit ScriptedFileOps(FileOps& inner = system_file_ops()) : inner_(inner) {}

  // The call numbered `index` (from 0) fails with `error`, made only in part
  // (write_all writes half of its bytes, or none for a write of 0 bytes) or
  // not at all.
  void fail_call(std::size_t index, FileError error) { fault_ = Fault{index, error}; }
  void fail_call(std::size_t index, int error) { fail_call(index, FileError::from_errno(error)); }
  void set_observer(Observer observer) { observer_ = std::move(observer); }
  void skip_syncs(bool skip) { skip_syncs_ = skip; }
  // Rewrites what fstat reports of a descriptor, given the path it was
  // opened with (a mount point's other device).
  using StatusFilter = std::function<void(const std::string& path, FileStatus&)>;
  void set_open_status_filter(StatusFilter filter) { open_status_filter_ = std::move(filter); }

  const std::vector<LoggedCall>& log() const { return log_; }
  std::size_t call_count() const { return log_.size(); }
  bool fault_was_used() const { return fault_ && fault_->index < log_.size(); }
  std::size_t open_descriptors() const { return paths_.size(); }
  void clear_log() { log_.clear(); }

  FileResult<int> open(const std::filesystem::path& path, int flags, mode_t mode) override;
  FileResult<std::size_t> read(int fd, std::span<char> buffer) override;
  FileResult<void> write_all(int fd, std::string_view bytes) override;
  FileResult<void> sync(int fd) override;
  FileResult<void> close(int fd) override;
  FileResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  FileResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) override;
  FileResult<void> link(const std::filesystem::path& existing, const std::filesystem::path& name) override;
  FileResult<void> unlink(const std::filesystem::path& path) override;
  FileResult<void> make_directory(const std::filesystem::path& path, mode_t mode) override;
  FileResult<void> remove_directory(const std::filesystem::path& path) override;
  FileResult<void> lock(int fd) override;
  FileResult<bool> try_lock(int fd) override;
  FileResult<void> set_blocking(int fd) override;
  FileResult<void> change_mode(int fd, mode_t mode) override;
  FileResult<std::vector<std::string>> list_directory(const std::filesystem::path& path) override;
  FileResult<void> unlink_at(int directory_fd, const std::string& name) override;
  FileResult<void> remove_directory_at(int directory_fd, const std::string& name) override;
  FileResult<int> open_at(int directory_fd, const std::string& name, int flags) override;
  FileResult<FileStatus> status_at(int directory_fd, const std::string& name) override;
  FileResult<std::vector<std::string>> list_open_directory(int directory_fd) override;
  FileResult<FileStatus> status(const std::filesystem::path& path) override;
  FileResult<FileStatus> status_of_open(int fd) override;
  FileResult<std::filesystem::path> current_directory() override;
  FileResult<std::filesystem::path> resolve(const std::filesystem::path& path) override;

 private:
  struct Fault {
    std::size_t index;
    FileError error;
  };

  // Logs the call and gives the injected failure when this call is the one.
  std::optional<FileError> begin(LoggedCall call);
  void end();
  std::string path_of(int fd) const;

  template <class Make>
  auto run(LoggedCall call, Make make) -> decltype(make()) {
    if (auto error = begin(std::move(call))) return std::unexpected(*error);
    auto result = make();
    end();
    return result;
  }

  FileOps& inner_;
  std::optional<Fault> fault_;
  Observer observer_;
  bool skip_syncs_ = false;
  StatusFilter open_status_filter_;
  std::vector<LoggedCall> log_;
  std::map<int, std::string> paths_;
};

}  // namespace velkarinth::persistence::test
