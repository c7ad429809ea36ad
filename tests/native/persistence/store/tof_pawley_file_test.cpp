// The TOF Pawley document file: a new file that never replaces one, its
// temporary name, the order of its calls and every failure of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <new>
#include <vector>
#include <string>

#include "persistence/store/tof_pawley_file.hpp"
#include "scripted_file_ops.hpp"
#include "special_files.hpp"
#include "store_test_support.hpp"

namespace velkarinth::persistence::test {
namespace {

namespace fs = std::filesystem;

// Other tests cut or alter this text: its first 12 bytes, {"format":"v, stand for a write stopped
// early, so the text has to go on starting the way the written documents do.
const std::string kDocument = R"({"format":"velkarinth-tof-pawley","version":1})";

// Hides the header's function of the same name, which takes the path result of a project save; a
// write of a document gives no value.
std::string message_of(const std::expected<void, PersistenceError>& result) {
  return result ? "success" : result.error().message();
}

TEST(TofPawleyFile, TemporaryName) {
  // The name carries the time as one count of nanoseconds: 1,700,000,000 s and 5 ns become
  // 1700000000000000005. The nanoseconds fill nine digits after the seconds, while a time below
  // one second is not padded, so 0 s and 12 ns give just 12.
  const EpochTime time{1'700'000'000, 5};
  struct Case {
    const char* destination;
    const char* temporary;
  };
  // Only the last extension goes (a.b.c keeps a.b), a leading dot starts a stem and not an
  // extension, and a relative destination gives a relative temporary path.
  for (const Case& c : {Case{"/d/run.json", "/d/run.tof-pawley-42-1700000000000000005.tmp"},
                        Case{"/d/run", "/d/run.tof-pawley-42-1700000000000000005.tmp"},
                        Case{"/d/a.b.c", "/d/a.b.tof-pawley-42-1700000000000000005.tmp"},
                        Case{"/d/.hidden", "/d/.hidden.tof-pawley-42-1700000000000000005.tmp"},
                        Case{"run.json", "run.tof-pawley-42-1700000000000000005.tmp"}}) {
    EXPECT_EQ(tof_pawley_temporary_path(c.destination, 42, time).string(), c.temporary);
  }
  EXPECT_EQ(tof_pawley_temporary_path("/d/x.json", 7, EpochTime{0, 12}).string(), "/d/x.tof-pawley-7-12.tmp");
  // The longest names keep within 255 bytes, and apart.
  const EpochTime latest{UINT64_MAX / 1'000'000'000 - 1, 999'999'999};
  // The longest ending is ".tof-pawley-" (12 bytes), a process id of 10 digits, a dash, a time of
  // 20 digits and ".tmp", 47 bytes together. That leaves 255 - 47 = 208 bytes for the stem, so one
  // of 250 has to be shortened.
  const std::string long_stem(250, 'r');
  const fs::path a = tof_pawley_temporary_path("/d/" + long_stem + ".json", UINT32_MAX, latest);
  const fs::path b = tof_pawley_temporary_path("/d/" + long_stem + "s.json", UINT32_MAX, latest);
  EXPECT_LE(a.filename().string().size(), 255u);
  // Both stems begin with the same 250 bytes and share process id and time, so cutting alone would
  // give one name to both; what follows the "~" must tell them apart.
  EXPECT_NE(a.filename(), b.filename());
  EXPECT_TRUE(a.filename().string().starts_with(std::string(191, 'r') + "~"));
  // A stem of exactly 208 bytes is kept whole.
  EXPECT_EQ(tof_pawley_temporary_path("/d/" + std::string(208, 'r') + ".json", 1, EpochTime{0, 1}).filename(),
            std::string(208, 'r') + ".tof-pawley-1-1.tmp");
}

// A destination of 255 bytes is written, and what a dead writer of it left
// goes with the next write.
TEST(TofPawleyFile, LongDestinationName) {
  ScratchDirectory scratch;
  const fs::path destination = scratch.path() / (std::string(250, 'r') + ".json");
  // The stem of 250 bytes is over the 208 that fit, so this name holds the shortened form and the
  // removal has to recognise that form as a writer's too.
  const fs::path left = tof_pawley_temporary_path(destination, ended_process_id(), EpochTime{0, 1});
  write_file(left, kDocument);
  ASSERT_TRUE(write_tof_pawley_file(destination, kDocument)) << "written";
  // The one entry shows that the dead writer's file and the temporary name of this write are both
  // gone.
  EXPECT_EQ(listing(scratch.path()), (std::map<std::string, std::string>{{destination.filename().string(), kDocument}}));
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
  // The document gets its name by a hard link, which fails when the name is taken, where a plain
  // rename would replace what is there.
  std::size_t link = 0;
  while (log[link].call != FileCall::Link) ++link;
  const std::string temporary = log[link].path;
  EXPECT_EQ(log[link].target, destination.string());
  std::size_t synced = 0;
  while (!(log[synced].call == FileCall::Sync && log[synced].path == temporary)) ++synced;
  // Were the name made before the flush, a machine that stops in between could leave run.json with
  // missing or partial bytes.
  EXPECT_LT(synced, link);
  // The search starts at the link, because a flush of the directory before it would say nothing
  // about the new name.
  std::size_t directory_synced = link;
  while (!(log[directory_synced].call == FileCall::Sync && log[directory_synced].path == scratch.path().string())) {
    ++directory_synced;
  }
  std::size_t unlinked = link;
  while (log[unlinked].call != FileCall::Unlink) ++unlinked;
  EXPECT_EQ(log[unlinked].path, temporary);
  // The log shows a descriptor by the path it was opened with, so this close is still found under
  // the temporary name after that name was removed.
  std::size_t closed = link;
  while (!(log[closed].call == FileCall::Close && log[closed].path == temporary)) ++closed;
  EXPECT_LT(unlinked, closed);

  const auto again = write_tof_pawley_file(destination, "other text");
  EXPECT_EQ(message_of(again), "File exists (os error 17)");
  EXPECT_EQ(listing(scratch.path()), (std::map<std::string, std::string>{{"run.json", kDocument}}));

  // A directory or a link at the destination is never replaced either.
  fs::create_directory(scratch.path() / "folder");
  EXPECT_EQ(message_of(write_tof_pawley_file(scratch.path() / "folder", kDocument)), "File exists (os error 17)");
  // The link's target does not exist, so a check that follows links would take the destination for
  // free; the name itself is taken all the same.
  fs::create_symlink(scratch.path() / "nowhere", scratch.path() / "dangling");
  EXPECT_EQ(message_of(write_tof_pawley_file(scratch.path() / "dangling", kDocument)), "File exists (os error 17)");
  // Nothing was written through the link either.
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
  // A successful run gives the list of calls to fail. Each later run also starts from an empty
  // folder, so call k there is the same step as call k here.
  ASSERT_TRUE(write_tof_pawley_file(destination, kDocument, probe));
  fs::remove(destination);
  const std::vector<LoggedCall> calls = probe.log();
  // The calls before the temporary file's open are the removal of what dead
  // writers left, which never fails the write.
  std::size_t created = 0;
  while (!(calls[created].call == FileCall::Open && (calls[created].flags & O_CREAT) != 0)) ++created;
  for (std::size_t k = 0; k < calls.size(); ++k) {
    const FileCall call = calls[k].call;
    // ENOMEM: an allocation failing as the call is made (but close, which
    // destructors make).
    std::vector<int> errors{EIO};
    if (call != FileCall::Close) errors.push_back(ENOMEM);
    // A write_all that fails has already written half of its bytes, so these runs also leave a
    // partly written temporary file to clear away.
    if (call == FileCall::WriteAll || call == FileCall::Sync) errors.push_back(ENOSPC);
    for (const int error : errors) {
      SCOPED_TRACE(calls[k].text() + " " + std::to_string(error));
      ScriptedFileOps ops;
      if (error == ENOMEM) {
        ops.set_observer([&](std::size_t index, const LoggedCall&, bool after) {
          // The exception must not leave the write: it has to come back as a result with the text
          // of ENOMEM, as checked below. Only call k is hit, so the calls that clean up afterwards
          // go through.
          if (!after && index == k) throw std::bad_alloc();
        });
      } else {
        ops.fail_call(k, error);
      }
      const auto written = write_tof_pawley_file(destination, kDocument, ops);
      EXPECT_EQ(ops.open_descriptors(), 0u);
      // Removing the temporary name and closing may fail without harm.
      if (k < created) {
        EXPECT_TRUE(written) << written.error().message();
        EXPECT_EQ(listing(scratch.path()), (std::map<std::string, std::string>{{"run.json", kDocument}}));
      } else if (call == FileCall::Unlink || call == FileCall::Close) {
        EXPECT_TRUE(written) << written.error().message();
        if (call == FileCall::Unlink) {
          // The document is in place under its own name, and the temporary name stays beside it as
          // the second entry.
          EXPECT_EQ(listing(scratch.path()).size(), 2u);
        } else {
          EXPECT_EQ(listing(scratch.path()), (std::map<std::string, std::string>{{"run.json", kDocument}}));
        }
      } else {
        EXPECT_EQ(message_of(written), io::OsError::from_errno(error).message());
        // Only memory running out reports itself so (MemoryError in Python).
        EXPECT_EQ(!written && written.error().is_resource_failure(), error == ENOMEM);
        // This covers the flush of the directory too, which comes after the link: when it fails,
        // the destination that was already made has to be taken away again.
        EXPECT_TRUE(listing(scratch.path()).empty());
      }
      // A temporary name left by a failed unlink carries the id of this running process, so the
      // next write would not remove it and the next listing would be wrong.
      for (const auto& entry : fs::directory_iterator(scratch.path())) fs::remove(entry.path());
    }
  }
}

// The temporary files that dead writers of any destination left in a folder,
// among look-alikes: the next write into that folder removes the first,
// whatever it then makes of its destination, and leaves the others as they
// were.
TEST(TofPawleyFile, NextWriteRemovesOnlyDeadWritersTemporaryFiles) {
  ScratchDirectory scratch;
  const fs::path destination = scratch.path() / "run.json";
  // This child has ended and been reaped, so its id counts as a dead writer's; the sleeping child
  // below supplies the id of a live writer other than this process.
  const std::uint32_t dead = ended_process_id();
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::pause();
    std::_Exit(0);
  }
  // Each case passes its own number as the time, so that files for the same destination and
  // process can lie side by side in one folder.
  const auto named = [&](std::uint32_t pid, std::uint64_t nanoseconds, const fs::path& of = {}) {
    return tof_pawley_temporary_path(of.empty() ? destination : of, pid, EpochTime{0, static_cast<std::uint32_t>(nanoseconds)});
  };
  struct LookAlike {
    std::string what;
    bool removed;
    // Makes the entry and gives its path. It is a function because the folder is emptied and
    // filled again for each of the two rounds.
    std::function<fs::path()> make;
  };
  const auto file = [&](const fs::path& path, const std::string& bytes) {
    write_file(path, bytes);
    return path;
  };
  // A file goes only if its name is a writer's, its process has ended, it is a regular file and
  // its bytes are a document or a beginning of one, an empty file included. The "other text"
  // agrees with a document for 22 bytes and then has "p" in place of "t". A stem may itself
  // contain ".tof-pawley-3", so the process id has to be read from the end of the name.
  const std::vector<LookAlike> cases{
      {"a whole document", true, [&] { return file(named(dead, 1), kDocument); }},
      {"a beginning of one", true, [&] { return file(named(dead, 2), kDocument.substr(0, 12)); }},
      {"an empty file", true, [&] { return file(named(dead, 3), ""); }},
      {"other text", false, [&] { return file(named(dead, 4), "{\"format\":\"velkarinth-pawley\"}"); }},
      {"a live writer's", false, [&] { return file(named(static_cast<std::uint32_t>(sleeper), 5), kDocument); }},
      {"this process's own", false, [&] { return file(named(static_cast<std::uint32_t>(::getpid()), 6), kDocument); }},
      {"another destination's", true,
       [&] { return file(named(dead, 7, scratch.path() / "other.json"), kDocument); }},
      {"another destination's, its name with dashes and dots", true,
       [&] { return file(named(dead, 13, scratch.path() / "run-2.tof-pawley-3.json"), kDocument.substr(0, 5)); }},
      {"another destination's, its stem shortened", true,
       [&] { return file(named(dead, 14, scratch.path() / (std::string(240, 'q') + ".json")), kDocument); }},
      {"another destination's, other text", false,
       [&] { return file(named(dead, 15, scratch.path() / "other.json"), "notes"); }},
      {"another destination's, a live writer's", false,
       [&] { return file(named(static_cast<std::uint32_t>(sleeper), 16, scratch.path() / "other.json"), kDocument); }},
      {"a name without a stem", false,
       [&] { return file(scratch.path() / (".tof-pawley-" + std::to_string(dead) + "-17.tmp"), kDocument); }},
      {"a staging directory's name", false,
       [&] { return file(scratch.path() / (".run-" + std::to_string(dead) + "-18.tmp"), kDocument); }},
      {"another owner's", false,
       [&] {
         const fs::path path = file(named(dead, 8), kDocument);
         if (::geteuid() == 0) {
           EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         }
         return path;
       }},
      {"a link to a document", false,
       [&] {
         const fs::path target = file(scratch.path() / "kept.json", kDocument);
         fs::create_symlink(target, named(dead, 9));
         return named(dead, 9);
       }},
      {"a directory", false,
       [&] {
         fs::create_directory(named(dead, 10));
         return named(dead, 10);
       }},
      {"a FIFO", false,
       [&] {
         EXPECT_EQ(::mkfifo(named(dead, 11).c_str(), 0600), 0);
         return named(dead, 11);
       }},
      {"a name that is no writer's", false,
       [&] { return file(scratch.path() / ("run.tof-pawley-0" + std::to_string(dead) + "-12.tmp"), kDocument); }},
  };
  // With the destination present the write fails, yet the dead writers' files must be gone all the
  // same.
  for (const bool destination_exists : {false, true}) {
    SCOPED_TRACE(destination_exists ? "the destination exists" : "a new destination");
    for (const auto& entry : fs::directory_iterator(scratch.path())) fs::remove_all(entry.path());
    if (destination_exists) write_file(destination, kDocument);
    std::vector<std::pair<const LookAlike*, fs::path>> made;
    for (const LookAlike& look_alike : cases) made.emplace_back(&look_alike, look_alike.make());
    std::map<fs::path, std::string> kept;
    for (const auto& [look_alike, path] : made) {
      // The type check follows links, so the bytes of kept.json are recorded through the link and
      // compared later. It also keeps the reading away from the FIFO and the directory.
      if (!look_alike->removed && fs::is_regular_file(path)) kept[path] = read_file(path);
    }
    // Opening a FIFO to read normally waits until someone opens it to write, so a removal that
    // opened this one plainly would hang the test.
    const auto written = special_files::without_waiting_on(named(dead, 11), [&] {
      return write_tof_pawley_file(destination, kDocument);
    });
    EXPECT_EQ(message_of(written), destination_exists ? "File exists (os error 17)" : "success");
    for (const auto& [look_alike, path] : made) {
      // The status of the entry itself is asked for, so that the link is judged by its own
      // presence and not by its target's.
      EXPECT_EQ(fs::exists(fs::symlink_status(path)), !look_alike->removed) << look_alike->what;
      if (kept.contains(path)) {
        EXPECT_EQ(read_file(path), kept[path]) << look_alike->what;
      }
    }
  }
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

TEST(TofPawleyFile, WriteOfZeroBytes) {
  ScratchDirectory scratch;
  ScriptedFileOps ops;
  ops.set_observer([&](std::size_t index, const LoggedCall& call, bool after) {
    // The fault is set from inside the observer, for the very call being announced, so the test
    // need not know the number of the write. This needs the double to tell the observer before it
    // looks for a fault.
    if (!after && call.call == FileCall::WriteAll) ops.fail_call(index, FileError::write_zero());
  });
  // This failure has no errno behind it, so its message lacks the "(os error n)" ending of the
  // others.
  EXPECT_EQ(message_of(write_tof_pawley_file(scratch.path() / "run.json", kDocument, ops)),
            "failed to write whole buffer");
  EXPECT_TRUE(listing(scratch.path()).empty());
}

}  // namespace
}  // namespace velkarinth::persistence::test
