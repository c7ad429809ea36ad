// The process the crash harness kills: saves or loads a project directory,
// or writes a TOF Pawley file, through the scripted file calls. With
// --announce it writes each call to a pipe before and after making it and
// waits for one byte back, so that the harness can SIGKILL it right there.
//
//   crash_child save DEST OVERWRITE MANIFEST_FILE ARCHIVE_FILE [options]
//   crash_child save-loop DEST COUNT MANIFEST_A ARCHIVE_A MANIFEST_B ARCHIVE_B [options]
//   crash_child tof-pawley DEST TEXT_FILE [options]
//   crash_child load DEST OUT_DIR [options]
//
// Options: --announce WRITE_FD READ_FD, --skip-syncs. Exit status 0 on
// success, 1 on a failure (its message on standard error, or in
// OUT_DIR/error for a load), 2 for a wrong command line.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "persistence/store/project_store.hpp"
#include "persistence/store/tof_pawley_file.hpp"
#include "persistence_test_support.hpp"
#include "scripted_file_ops.hpp"

namespace {

using namespace velkarinth::persistence;
namespace fs = std::filesystem;

constexpr ProjectReadLimits kLimits{1u << 24, 1u << 30, 1000, 50'000'000, 1u << 30, 100, 100};

void announce(int write_fd, int read_fd, std::size_t index, const test::LoggedCall& call, bool after) {
  const std::string line = fmt::format("{} {} {}\n", after ? 'A' : 'B', index, call.text());
  if (::write(write_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(3);
  char ack = 0;
  if (::read(read_fd, &ack, 1) != 1) std::_Exit(3);
}

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

std::expected<fs::path, PersistenceError> save(const fs::path& destination, bool overwrite, const ProjectFiles& files,
                                               FileOps& ops) {
  return save_project_files(
      destination, overwrite, [&]() -> std::expected<ProjectFiles, PersistenceError> { return files; }, ops);
}

int run(std::vector<std::string> args) {
  test::ScriptedFileOps ops;
  for (std::size_t i = 0; i < args.size();) {
    if (args[i] == "--skip-syncs") {
      ops.skip_syncs(true);
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (args[i] == "--announce" && i + 2 < args.size()) {
      const int write_fd = std::stoi(args[i + 1]);
      const int read_fd = std::stoi(args[i + 2]);
      ops.set_observer([=](std::size_t index, const test::LoggedCall& call, bool after) {
        announce(write_fd, read_fd, index, call, after);
      });
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 3);
    } else {
      ++i;
    }
  }
  if (args.empty()) return 2;
  const std::string_view command = args[0];
  if (command == "save" && args.size() == 5) {
    const ProjectFiles files{test::read_file(args[3]), test::read_file(args[4])};
    const auto saved = save(args[1], args[2] == "1", files, ops);
    return saved ? 0 : fail(saved.error().message());
  }
  if (command == "save-loop" && args.size() == 7) {
    const ProjectFiles projects[] = {{test::read_file(args[3]), test::read_file(args[4])},
                                     {test::read_file(args[5]), test::read_file(args[6])}};
    const int count = std::stoi(args[2]);
    for (int i = 0; i < count; ++i) {
      const auto saved = save(args[1], true, projects[i % 2], ops);
      if (!saved) return fail(fmt::format("save {}: {}", i, saved.error().message()));
      ops.clear_log();
    }
    return 0;
  }
  if (command == "tof-pawley" && args.size() == 3) {
    const auto written = write_tof_pawley_file(args[1], test::read_file(args[2]), ops);
    return written ? 0 : fail(written.error());
  }
  if (command == "load" && args.size() == 3) {
    const fs::path out = args[2];
    const auto loaded = load_project_files(
        args[1], kLimits, [](std::string_view) -> std::expected<void, PersistenceError> { return {}; }, ops);
    if (!loaded) {
      test::write_file(out / "error", loaded.error().message());
      return 1;
    }
    test::write_file(out / "manifest", loaded->manifest);
    test::write_file(out / "archive", loaded->archive);
    return 0;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
