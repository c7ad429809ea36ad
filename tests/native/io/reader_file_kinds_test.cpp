// What the file forms of the readers open: only regular files. A FIFO
// without a writer, a directory or a character device in place of the file
// is refused at once with "not a regular file: {path}" (the path quoted), as
// an Io failure whose code tells a directory apart; a symbolic link to a
// regular file reads as the file does. Files that report no size (those
// of /proc) are still read only to max_bytes + 1 bytes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "crystallography/quoted_text.hpp"
#include "io/bounded_file.hpp"
#include "io/cif/structure_import.hpp"
#include "io/powder/powder_reader.hpp"
#include "io/powder/tof_powder_reader.hpp"
#include "io/tof_instrument/gsas_tof_instrument_reader.hpp"
#include "scratch_directory.hpp"
#include "special_files.hpp"

namespace velkarinth::io {
namespace {

namespace fs = std::filesystem;
using special_files::FileKind;

// One reader's file form: its valid input, and the outcome of a read as the
// message, the errno the failure carries (none: no code) and whether the
// read succeeded.
struct Outcome {
  bool ok = false;
  std::string message;
  std::optional<int> code;
};

struct Reader {
  const char* name;
  std::string valid_text;
  std::function<Outcome(const fs::path&, std::uint64_t max_bytes)> read;
};

template <class Result>
Outcome outcome_of(const Result& result) {
  if (result) return {true, {}, {}};
  const OsError* os = result.error().os_error();
  return {false, result.error().message(), os != nullptr ? os->code() : std::nullopt};
}

const std::vector<Reader>& readers() {
  static const std::vector<Reader> all{
      {"CW powder", "5 1\n6 2\n",
       [](const fs::path& path, std::uint64_t max_bytes) {
         return outcome_of(read_powder_file(path, PowderFormat::Columns, 1, max_bytes, 100));
       }},
      {"TOF powder", "1000 5\n1010 6\n",
       [](const fs::path& path, std::uint64_t max_bytes) {
         return outcome_of(read_tof_powder_file_as(path, TofPowderFormat::Columns, 1, max_bytes, 100));
       }},
      {"GSAS TOF instrument",
       "INS   BANK      1\n"
       "INS  1 ICONS  22581.63  -1.25  4.41  0.0\n"
       "INS  1PRCF1     3   21   0.00200\n"
       "INS  1PRCF11   0.25  0.09  0.017  0.0\n"
       "INS  1PRCF12   10.0  203.5  0.0  10.6\n",
       [](const fs::path& path, std::uint64_t max_bytes) {
         return outcome_of(read_gsas_tof_instrument_file(path, 1, max_bytes));
       }},
      {"CIF",
       "data_si\n_cell_length_a 5.43\n_cell_length_b 5.43\n_cell_length_c 5.43\n"
       "_cell_angle_alpha 90\n_cell_angle_beta 90\n_cell_angle_gamma 90\n_space_group_IT_number 227\n"
       "loop_ _atom_site_label _atom_site_fract_x _atom_site_fract_y _atom_site_fract_z\nSi1 0 0 0\n",
       [](const fs::path& path, std::uint64_t max_bytes) {
         const auto result = read_cif_file(path, std::nullopt, true, {max_bytes, 10, 1000, 1000});
         if (result) return Outcome{true, {}, {}};
         if (result.error().kind() != CifIoError::Kind::Io) return Outcome{false, result.error().message(), {}};
         return Outcome{false, result.error().message(), result.error().io_code().value()};
       }},
  };
  return all;
}

class ReaderFileKinds : public test::ScratchDirectory {};

TEST_F(ReaderFileKinds, OnlyRegularFilesAreRead) {
  for (const Reader& reader : readers()) {
    const fs::path target = dir_ / (std::string(reader.name) + " target");
    std::ofstream(target, std::ios::binary) << reader.valid_text;
    for (const FileKind kind : special_files::kFileKinds) {
      SCOPED_TRACE(fmt::format("{}: {}", reader.name, special_files::kind_name(kind)));
      const fs::path path = dir_ / fmt::format("{} {}", reader.name, static_cast<int>(kind));
      special_files::make_file_kind(path, kind, target);
      const Outcome outcome = special_files::without_waiting_on(path, [&] { return reader.read(path, 1 << 20); });
      if (kind == FileKind::LinkToRegularFile) {
        EXPECT_TRUE(outcome.ok) << outcome.message;
        continue;
      }
      ASSERT_FALSE(outcome.ok);
      EXPECT_EQ(outcome.message, "not a regular file: " + crystallography::quoted(path.string()));
      // A directory is told apart as the system tells it; the CIF reader
      // gives the other kinds EINVAL, the others no code at all.
      const std::optional<int> other = std::string_view(reader.name) == "CIF" ? std::optional(EINVAL) : std::nullopt;
      EXPECT_EQ(outcome.code, kind == FileKind::Directory ? std::optional(EISDIR) : other);
    }
  }
}

// A path that is not UTF-8 or holds a control character is shown escaped,
// on one line.
TEST_F(ReaderFileKinds, PathInTheMessageIsQuoted) {
  const fs::path path = dir_ / "a\"b\n\xff";
  fs::create_directory(path);
  const auto refused = read_powder_file(path, PowderFormat::Columns, 1, 100, 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not a regular file: \"" + dir_.string() + "/a\\\"b\\n\\x{ff}\"");
}

// /proc's files are regular and report size 0: the size check passes, and
// the read stops one byte past the limit.
TEST_F(ReaderFileKinds, FileReportingNoSizeIsReadOnlyPastTheLimit) {
  const fs::path status = "/proc/self/status";
  std::error_code error;
  if (!fs::is_regular_file(status, error) || fs::file_size(status, error) != 0) {
    GTEST_SKIP() << "no /proc file that reports size 0";
  }
  EXPECT_EQ(read_powder_file(status, PowderFormat::Columns, 1, 100, 10).error().message(),
            "powder input exceeds max_bytes: 101 > 100");
  EXPECT_EQ(read_tof_powder_file_as(status, TofPowderFormat::Columns, 1, 100, 10).error().message(),
            "powder input exceeds max_bytes: 101 > 100");
  EXPECT_EQ(read_gsas_tof_instrument_file(status, 1, 100).error().message(),
            "GSAS TOF instrument input exceeds max_bytes: 101 > 100");
  EXPECT_EQ(read_cif_file(status, std::nullopt, true, {100, 10, 1000, 1000}).error().message(),
            "CIF input exceeds max_bytes: 101 > 100");
}

// A terminal in place of a file is refused without becoming the controlling
// terminal of a process that has none.
TEST_F(ReaderFileKinds, TerminalIsRefusedWithoutBecomingTheControllingTerminal) {
  const auto untaken = special_files::takes_no_controlling_terminal([](const fs::path& terminal) {
    const auto opened = open_regular_file(terminal);
    if (opened || !opened.error().is_not_regular_file()) std::_Exit(2);
  });
  if (!untaken) GTEST_SKIP() << "no pseudo-terminal";
  EXPECT_TRUE(*untaken);
}

// The shared opening itself: the descriptor it keeps is blocking again, and
// the status is that of the file the link leads to.
TEST_F(ReaderFileKinds, OpenedRegularFileIsBlockingWithItsStatus) {
  const fs::path file = dir_ / "data.xy";
  std::ofstream(file, std::ios::binary) << "12345";
  fs::create_symlink(file, dir_ / "link.xy");
  const auto opened = open_regular_file(dir_ / "link.xy");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->status.st_size, 5);
  EXPECT_EQ(::fcntl(opened->descriptor.get(), F_GETFL) & O_NONBLOCK, 0);
  const auto missing = open_regular_file(dir_ / "missing.xy");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(missing.error().is_not_regular_file());
}

}  // namespace
}  // namespace velkarinth::io
