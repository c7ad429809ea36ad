// What a test puts in place of a file that a reader, a load or a validation
// opens: a FIFO without a writer, a directory, a link to the character
// device /dev/null, or a link to a regular file; and a guard that keeps a
// call waiting on such a FIFO from holding the suite.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velkarinth::special_files {

enum class FileKind { Fifo, Directory, Device, LinkToRegularFile };

inline const std::vector<FileKind> kNotRegularKinds{FileKind::Fifo, FileKind::Directory, FileKind::Device};

inline std::string kind_name(FileKind kind) {
  switch (kind) {
    case FileKind::Fifo: return "FIFO";
    case FileKind::Directory: return "directory";
    case FileKind::Device: return "link to /dev/null";
    case FileKind::LinkToRegularFile: return "link to a regular file";
  }
  return "?";
}

// Puts `kind` at `path`, which must not exist; the link to a regular file
// points at `target`, a file the caller wrote.
inline void make_file_kind(const std::filesystem::path& path, FileKind kind, const std::filesystem::path& target = {}) {
  switch (kind) {
    case FileKind::Fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
      break;
    case FileKind::Directory:
      std::filesystem::create_directory(path);
      break;
    case FileKind::Device:
      std::filesystem::create_symlink("/dev/null", path);
      break;
    case FileKind::LinkToRegularFile:
      std::filesystem::create_symlink(target, path);
      break;
  }
}

// Runs `call`, which may open `path`. Opening a FIFO without a writer waits
// for one: when the call has not returned within seconds, the test fails and
// writers come and go on the FIFO until it has, so that a reader that waits
// gets its end of file and the suite goes on.
template <class Call>
auto without_waiting_on(const std::filesystem::path& path, Call&& call) -> decltype(call()) {
  auto result = std::async(std::launch::async, std::forward<Call>(call));
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the call waited on " << path;
    while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
  }
  return result.get();
}

}  // namespace velkarinth::special_files
