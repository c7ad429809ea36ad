// The file forms of the powder readers: request checks before the file is
// touched, the byte limit on regular files, and the system errors.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "io/powder/powder_reader.hpp"
#include "io/powder/tof_powder_reader.hpp"
#include "scratch_directory.hpp"

namespace velkarinth::io {
namespace {

namespace fs = std::filesystem;

// Adds nothing to its base, which supplies dir_ and write(); write() puts a text under the given
// name and returns the path that the tests hand to the readers.
class PowderFile : public test::ScratchDirectory {
 protected:
};

TEST_F(PowderFile, SourcePathIsThePathAsGiven) {
  const fs::path path = write("scan.xy", "5 1\n6 2\n");
  const auto data = read_powder_file(path, PowderFormat::Auto, 1, 100, 10);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(data->source_path, path);
  EXPECT_EQ(data->format, PowderFormat::Columns);
  // Passing a string instead of a path must not change source_path.
  const auto tof = read_tof_powder_file_as(path.string(), TofPowderFormat::Auto, 1, 100, 10);
  ASSERT_TRUE(tof);
  EXPECT_EQ(tof->source_path, path);
}

TEST_F(PowderFile, FxyeExtensionWithoutBankLines) {
  // The extension alone, here in capitals, makes Auto choose the GSAS reading. The text has no
  // BANK line, so the bank list in the message is "none".
  const auto data = read_powder_file(write("scan.FXYE", "5 1 1\n"), PowderFormat::Auto, 1, 100, 10);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().message(), "GSAS bank 1 not found; available banks: none");
}

TEST_F(PowderFile, RequestIsCheckedBeforeTheFileIsTouched) {
  // This file is never created, so an Io error here would mean that the reader opened it before
  // checking the limits and the bank.
  const fs::path missing = dir_ / "missing.xy";
  EXPECT_EQ(read_powder_file(missing, PowderFormat::Auto, 1, 0, 10).error().message(),
            "powder read limits must be positive");
  EXPECT_EQ(read_powder_file(missing, PowderFormat::Columns, 0, 10, 10).error().message(),
            "bank must be a positive integer");
  EXPECT_EQ(read_tof_powder_file_as(missing, TofPowderFormat::Columns, 0, 10, 10).error().message(),
            "bank must be a positive integer");
}

TEST_F(PowderFile, SystemErrors) {
  const auto missing = read_powder_file(dir_ / "missing.xy", PowderFormat::Auto, 1, 100, 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), PowderIoError::Kind::Io);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().os_error()->code(), 2);

  // The limit of 1 << 20 is well above the size usually reported for a small directory, so the
  // refusal comes from the file type and not from the byte limit.
  const auto directory = read_tof_powder_file_as(dir_, TofPowderFormat::Auto, 1, 1 << 20, 10);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), PowderIoError::Kind::Io);
  EXPECT_EQ(directory.error().message(), "not a regular file: \"" + dir_.string() + "\"");
  EXPECT_EQ(directory.error().os_error()->code(), EISDIR);

  // 0xE9 starts a three-byte UTF-8 sequence, but a newline follows it. The text is refused
  // although the byte is in a comment.
  const auto not_utf8 = read_powder_file(write("latin1.xy", "5 1 ! caf\xE9\n"), PowderFormat::Auto, 1, 100, 10);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind(), PowderIoError::Kind::Io);
  EXPECT_EQ(not_utf8.error().message(),
            "stream did not contain valid UTF-8 at line 1 of \"" + (dir_ / "latin1.xy").string() + "\"");
  // The kind is Io and os_error() is set, but it holds no code, because no system call failed.
  EXPECT_FALSE(not_utf8.error().os_error()->code());
}

TEST_F(PowderFile, TextThatIsNotUtf8IsRefusedWithItsLine) {
  // The line of the first byte that breaks UTF-8: a cut sequence, a stray
  // continuation byte, a surrogate; CRLF ends count one line each, and a
  // file name that is not UTF-8 is shown escaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"5 1\r\n6 2\r\n\xC3", "line 3 of"},
      {"5 1\n\n\n# \xA9\n6 2 caf\xE9\n", "line 4 of"},
      {"\xEF\xBB\xBF" "5 1\n# \xED\xA0\x80\n", "line 2 of"},
      {"# caf\xC3\xA9 \xFF", "line 1 of"},
  };
  for (const auto& [text, where] : cases) {
    // The name holds the single byte 0xE9, so the file system must allow names that are not UTF-8.
    // The message shows it as \x{e9}.
    const fs::path path = write("caf\xE9.xy", text);
    const auto read = read_powder_file(path, PowderFormat::Columns, 1, 100, 10);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "stream did not contain valid UTF-8 at " + where + " \"" +
                                          dir_.string() + "/caf\\x{e9}.xy\"");
    // Both readers must give the same message for the same file.
    EXPECT_EQ(read_tof_powder_file_as(path, TofPowderFormat::Columns, 1, 100, 10).error().message(),
              read.error().message());
  }
}

TEST_F(PowderFile, ExactlyMaxBytesAcceptedOneMoreRefused) {
  // The literal is split because a hex escape takes in as many hex digits as follow, and would
  // swallow the 5. The size is 3 bytes for the mark plus two lines of 4, so 11, and the refused
  // limit is 10.
  const std::string text = "\xEF\xBB\xBF" "5 1\n6 2\n";  // the byte-order mark counts
  const fs::path path = write("bom.xy", text);
  EXPECT_TRUE(read_powder_file(path, PowderFormat::Auto, 1, text.size(), 10));
  const auto refused = read_powder_file(path, PowderFormat::Auto, 1, text.size() - 1, 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "powder input exceeds max_bytes: 11 > 10");
  EXPECT_EQ(read_tof_powder_file_as(path, TofPowderFormat::Auto, 1, text.size() - 1, 10).error().message(),
            "powder input exceeds max_bytes: 11 > 10");
}

}  // namespace
}  // namespace velkarinth::io
