// What a test puts in place of a file that a reader, a load or a validation
// opens: a FIFO without a writer, a directory, a link to the character
// device /dev/null, a Unix socket, or a link to a regular file; and a guard
// that keeps a call waiting on such a FIFO from holding the suite.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velkarinth::special_files {

enum class FileKind { Fifo, Directory, Device, Socket, LinkToRegularFile };

inline const std::vector<FileKind> kNotRegularKinds{FileKind::Fifo, FileKind::Directory, FileKind::Device,
                                                    FileKind::Socket};
inline const std::vector<FileKind> kFileKinds{FileKind::Fifo, FileKind::Directory, FileKind::Device,
                                              FileKind::Socket, FileKind::LinkToRegularFile};

inline std::string kind_name(FileKind kind) {
  switch (kind) {
    case FileKind::Fifo: return "FIFO";
    case FileKind::Directory: return "directory";
    case FileKind::Device: return "link to /dev/null";
    case FileKind::Socket: return "Unix socket";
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
    case FileKind::Socket: {
      // A socket file stays once bound, its descriptor closed.
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      ASSERT_LT(path.native().size(), sizeof address.sun_path) << path;
      std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
      const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(socket, 0);
      const int bound = ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      ::close(socket);
      ASSERT_EQ(bound, 0) << path;
      break;
    }
    case FileKind::LinkToRegularFile:
      std::filesystem::create_symlink(target, path);
      break;
  }
}

// Whether `open` (which opens the path it is given, expected to refuse it)
// leaves a process without a controlling terminal without one when the path
// is a terminal: run in a child that starts a session of its own and makes a
// pseudo-terminal, whose other end it passes. None where no pseudo-terminal
// can be made.
template <class Open>
std::optional<bool> takes_no_controlling_terminal(Open&& open) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setsid() < 0) std::_Exit(3);
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::_Exit(4);
    const char* name = ::ptsname(master);
    if (name == nullptr) std::_Exit(4);
    open(std::filesystem::path(name));
    const int terminal = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    std::_Exit(terminal < 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 4) return std::nullopt;
  return WEXITSTATUS(status) == 0;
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
