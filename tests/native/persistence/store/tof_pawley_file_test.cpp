// The TOF Pawley document file: a new file that never replaces one, its
// temporary name, the order of its calls and every failure of them.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "persistence/store/tof_pawley_file.hpp"
#include "scripted_file_ops.hpp"
#include "store_test_support.hpp"

namespace velkarinth::persistence::test {
namespace {

namespace fs = std::filesystem;

const std::string kDocument = R"({"format":"velkarinth-tof-pawley","version":1})";

std::string message_of(const std::expected<void, std::string>& result) { return result ? "success" : result.error(); }

TEST(TofPawleyFile, TemporaryName) {
  const EpochTime time{1'700'000'000, 5};
  struct Case {
    const char* destination;
    const char* temporary;
  };
  for (const Case& c : {Case{"/d/run.json", "/d/run.tof-pawley-42-1700000000000000005.tmp"},
                        Case{"/d/run", "/d/run.tof-pawley-42-1700000000000000005.tmp"},
                        Case{"/d/a.b.c", "/d/a.b.tof-pawley-42-1700000000000000005.tmp"},
                        Case{"/d/.hidden", "/d/.hidden.tof-pawley-42-1700000000000000005.tmp"},
                        Case{"run.json", "run.tof-pawley-42-1700000000000000005.tmp"}}) {
    EXPECT_EQ(tof_pawley_temporary_path(c.destination, 42, time).string(), c.temporary);
  }
  EXPECT_EQ(tof_pawley_temporary_path("/d/x.json", 7, EpochTime{0, 12}).string(), "/d/x.tof-pawley-7-12.tmp");
}

TEST(TofPawleyFile, WritesANewFileOnce) {
  ScratchDirectory scratch;
  const fs::path destination = scratch.path() / "run.json";
  ScriptedFileOps ops;
  ASSERT_TRUE(write_tof_pawley_file(destination, kDocument, ops));
  EXPECT_EQ(listing(scratch.path()), (std::map<std::string, std::string>{{"run.json", kDocument}}));
  EXPECT_EQ(ops.open_descriptors(), 0u);

  // Data on disk before the name, the name on disk before success.
  const auto& log = ops.log();
  std::size_t link = 0;
  while (log[link].call != FileCall::Link) ++link;
  const std::string temporary = log[link].path;
  EXPECT_EQ(log[link].target, destination.string());
  std::size_t synced = 0;
  while (!(log[synced].call == FileCall::Sync && log[synced].path == temporary)) ++synced;
  EXPECT_LT(synced, link);
  std::size_t directory_synced = link;
  while (!(log[directory_synced].call == FileCall::Sync && log[directory_synced].path == scratch.path().string())) {
    ++directory_synced;
  }
  std::size_t unlinked = link;
  while (log[unlinked].call != FileCall::Unlink) ++unlinked;
  EXPECT_EQ(log[unlinked].path, temporary);
  std::size_t closed = link;
  while (!(log[closed].call == FileCall::Close && log[closed].path == temporary)) ++closed;
  EXPECT_LT(unlinked, closed);

  const auto again = write_tof_pawley_file(destination, "other text");
  EXPECT_EQ(message_of(again), "File exists (os error 17)");
  EXPECT_EQ(listing(scratch.path()), (std::map<std::string, std::string>{{"run.json", kDocument}}));

  // A directory or a link at the destination is never replaced either.
  fs::create_directory(scratch.path() / "folder");
  EXPECT_EQ(message_of(write_tof_pawley_file(scratch.path() / "folder", kDocument)), "File exists (os error 17)");
  fs::create_symlink(scratch.path() / "nowhere", scratch.path() / "dangling");
  EXPECT_EQ(message_of(write_tof_pawley_file(scratch.path() / "dangling", kDocument)), "File exists (os error 17)");
  EXPECT_FALSE(fs::exists(scratch.path() / "nowhere"));
}

TEST(TofPawleyFile, MissingDirectoryCreatesNothing) {
  ScratchDirectory scratch;
  EXPECT_EQ(message_of(write_tof_pawley_file(scratch.path() / "missing" / "run.json", kDocument)),
            "No such file or directory (os error 2)");
  EXPECT_TRUE(listing(scratch.path()).empty());
}

// Every call failing in turn: the error is the system's text, the
// destination is absent afterwards and no temporary file is left.
TEST(TofPawleyFile, EveryCallFailingInTurn) {
  ScratchDirectory scratch;
  const fs::path destination = scratch.path() / "run.json";
  ScriptedFileOps probe;
  ASSERT_TRUE(write_tof_pawley_file(destination, kDocument, probe));
  fs::remove(destination);
  const std::vector<LoggedCall> calls = probe.log();
  for (std::size_t k = 0; k < calls.size(); ++k) {
    const FileCall call = calls[k].call;
    std::vector<int> errors{EIO};
    if (call == FileCall::WriteAll || call == FileCall::Sync) errors.push_back(ENOSPC);
    for (const int error : errors) {
      SCOPED_TRACE(calls[k].text() + " " + std::to_string(error));
      ScriptedFileOps ops;
      ops.fail_call(k, error);
      const auto written = write_tof_pawley_file(destination, kDocument, ops);
      EXPECT_EQ(ops.open_descriptors(), 0u);
      // Removing the temporary name and closing may fail without harm.
      if (call == FileCall::Unlink || call == FileCall::Close) {
        EXPECT_TRUE(written) << written.error();
        if (call == FileCall::Unlink) {
          EXPECT_EQ(listing(scratch.path()).size(), 2u);
        } else {
          EXPECT_EQ(listing(scratch.path()), (std::map<std::string, std::string>{{"run.json", kDocument}}));
        }
      } else {
        EXPECT_EQ(message_of(written), io::OsError::from_errno(error).message());
        EXPECT_TRUE(listing(scratch.path()).empty());
      }
      for (const auto& entry : fs::directory_iterator(scratch.path())) fs::remove(entry.path());
    }
  }
}

TEST(TofPawleyFile, WriteOfZeroBytes) {
  ScratchDirectory scratch;
  ScriptedFileOps ops;
  ops.set_observer([&](std::size_t index, const LoggedCall& call, bool after) {
    if (!after && call.call == FileCall::WriteAll) ops.fail_call(index, FileError::write_zero());
  });
  EXPECT_EQ(message_of(write_tof_pawley_file(scratch.path() / "run.json", kDocument, ops)),
            "failed to write whole buffer");
  EXPECT_TRUE(listing(scratch.path()).empty());
}

}  // namespace
}  // namespace velkarinth::persistence::test
