// The byte forms of the readers: bytes of a file already in memory, with
// its path, give what the file form gives on that file, results and
// messages alike.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gsas_tof_instrument_text.hpp"
#include "io/cif/structure_import.hpp"
#include "io/powder/powder_reader.hpp"
#include "io/powder/tof_powder_reader.hpp"
#include "io/tof_instrument/gsas_tof_instrument_reader.hpp"
#include "scratch_directory.hpp"

namespace velkarinth::io {
namespace {

namespace fs = std::filesystem;

// One input with the limit it is read under.
struct Input {
  // Names the case in the failure trace, since one test runs through several inputs.
  const char* label;
  std::string bytes;
  // Handed unchanged to both forms, so each case tests the same boundary twice.
  std::uint64_t max_bytes;
};

class ReaderBytes : public test::ScratchDirectory {
 protected:
  // Runs both forms on each input (written as `name`) and compares them with
  // `same`, which sees the file result first.
  template <class File, class Bytes, class Same>
  void expect_same(const std::string& name, const std::vector<Input>& inputs, File file_form, Bytes byte_form,
                   Same same) const {
    // Each input is written under the same file name; opening the stream for output truncates the
    // file, so nothing of the previous input remains.
    for (const Input& input : inputs) {
      SCOPED_TRACE(input.label);
      const fs::path path = write(name, input.bytes);
      const auto from_file = file_form(path, input.max_bytes);
      const auto from_bytes = byte_form(input.bytes, path, input.max_bytes);
      // This has to be an ASSERT: the code below unwraps both results on the strength of from_file
      // alone. A mismatch leaves the helper at once and skips the remaining inputs.
      ASSERT_EQ(from_file.has_value(), from_bytes.has_value());
      if (from_file) {
        // Only successes reach the callback, so a test's field comparisons say nothing about
        // inputs that both forms refuse.
        same(*from_file, *from_bytes);
      } else {
        EXPECT_EQ(from_bytes.error().message(), from_file.error().message());
        // Callers may branch on the kind, so equal wording alone would not make the two failures
        // interchangeable.
        EXPECT_EQ(from_bytes.error().kind(), from_file.error().kind());
      }
    }
  }

  fs::path dir_;
};

// Valid, valid behind a byte-order mark, one byte over the limit, exactly at
// it, not UTF-8, and a zero limit (the request check).
std::vector<Input> inputs_around(const std::string& valid) {
  // For a valid text of n bytes, the limits n - 1 and n sit on either side of the inclusive bound.
  // The byte E9 announces a three-byte UTF-8 character, but a newline follows, so the sequence is
  // broken. The helper demands only that both forms agree; it does not say which inputs must
  // succeed.
  return {{"valid", valid, 1 << 20},
          {"byte-order mark", "\xEF\xBB\xBF" + valid, 1 << 20},
          {"over the limit", valid, valid.size() - 1},
          {"at the limit", valid, valid.size()},
          {"not UTF-8", valid + "# caf\xE9\n", 1 << 20},
          {"zero limit", valid, 0}};
}

TEST_F(ReaderBytes, PowderFormsAgree) {
  // The middle row has sigma 0, so the pattern carries a real mask and the mask comparison below
  // does not merely compare two absent ones.
  const std::string fxye = "title\nBANK 1 3 3 CONS 1000 5 0 0 FXYE\n1000 10 1\n1005 12 0\n1010 9 3\n";
  expect_same(
      "scan.fxye", inputs_around(fxye),
      [](const fs::path& path, std::uint64_t max) { return read_powder_file(path, PowderFormat::Auto, 1, max, 100); },
      [](std::string_view bytes, const fs::path& path, std::uint64_t max) {
        return read_powder_bytes(bytes, path, PowderFormat::Auto, 1, max, 100);
      },
      [](const PowderData& file, const PowderData& bytes) {
        EXPECT_EQ(bytes.format, PowderFormat::GsasFxye);  // from the path's extension as well
        EXPECT_EQ(bytes.source_path, file.source_path);
        EXPECT_EQ(bytes.pattern.x_deg(), file.pattern.x_deg());
        EXPECT_EQ(bytes.pattern.observed_y(), file.pattern.observed_y());
        EXPECT_EQ(bytes.pattern.mask(), file.pattern.mask());
      });
  // Nothing in this test writes a.xy, and the byte form still reports the bank number.
  EXPECT_EQ(read_powder_bytes("5 1\n", dir_ / "a.xy", PowderFormat::Columns, 0, 10, 10).error().message(),
            "bank must be a positive integer");
}

TEST_F(ReaderBytes, TofPowderFormsAgree) {
  // The third column gives the pattern an uncertainty to compare, and with no bank header Auto
  // settles on columns.
  const std::string columns = "1000 5 1\n1010 6 1\n1020 7 2\n";
  expect_same(
      "bank.dat", inputs_around(columns),
      [](const fs::path& path, std::uint64_t max) {
        return read_tof_powder_file_as(path, TofPowderFormat::Auto, 1, max, 100);
      },
      [](std::string_view bytes, const fs::path& path, std::uint64_t max) {
        return read_tof_powder_bytes_as(bytes, path, TofPowderFormat::Auto, 1, max, 100);
      },
      [](const TofPowderData& file, const TofPowderData& bytes) {
        // The byte form does not read the path's file, but must record the path just as the file
        // form does.
        EXPECT_EQ(bytes.source_path, file.source_path);
        EXPECT_EQ(bytes.pattern.tof_us(), file.pattern.tof_us());
        EXPECT_EQ(bytes.pattern.uncertainty(), file.pattern.uncertainty());
      });
}

TEST_F(ReaderBytes, GsasTofInstrumentFormsAgree) {
  // The instrument text is shared test data, bound by reference because inputs_around makes the
  // copies it changes.
  const std::string& function_3 = test::kFunction3;
  expect_same(
      "inst.prm", inputs_around(function_3),
      [](const fs::path& path, std::uint64_t max) { return read_gsas_tof_instrument_file(path, 1, max); },
      [](std::string_view bytes, const fs::path& path, std::uint64_t max) {
        return read_gsas_tof_instrument_bytes(bytes, path, 1, max);
      },
      [](const GsasTofInstrumentData& file, const GsasTofInstrumentData& bytes) {
        EXPECT_EQ(bytes.source_path, file.source_path);
        EXPECT_EQ(bytes.instrument.values(), file.instrument.values());
        EXPECT_EQ(bytes.two_theta_deg, file.two_theta_deg);
      });
  // The byte form holds a valid text while the file form is given a file that this test never
  // writes. Their messages can agree only if bank 100 is refused before the file is opened.
  EXPECT_EQ(read_gsas_tof_instrument_bytes(function_3, dir_ / "inst.prm", 100, 1 << 16).error().message(),
            read_gsas_tof_instrument_file(dir_ / "absent.prm", 100, 1 << 16).error().message());
}

TEST_F(ReaderBytes, CifFormsAgree) {
  const std::string silicon =
      "data_si\n_cell_length_a 5.43\n_cell_length_b 5.43\n_cell_length_c 5.43\n"
      "_cell_angle_alpha 90\n_cell_angle_beta 90\n_cell_angle_gamma 90\n_space_group_IT_number 227\n"
      "loop_ _atom_site_label _atom_site_fract_x _atom_site_fract_y _atom_site_fract_z\nSi1 0 0 0\n";
  std::vector<Input> inputs = inputs_around(silicon);
  // Position 1 is the byte-order mark case in the list built by inputs_around; reordering that
  // list would drop the wrong case here.
  inputs.erase(inputs.begin() + 1);  // the CIF grammar has no byte-order mark
  expect_same(
      "si.cif", inputs,
      [](const fs::path& path, std::uint64_t max) {
        // Only the first limit, the byte count, varies with the input; the other three stay fixed,
        // so they cannot cause a difference between the forms.
        return read_cif_file(path, std::nullopt, true, CifReadLimits{max, 10, 1000, 1000});
      },
      [](std::string_view bytes, const fs::path& path, std::uint64_t max) {
        return read_cif_bytes(bytes, path, std::nullopt, true, CifReadLimits{max, 10, 1000, 1000});
      },
      [](const CifReadResult& file, const CifReadResult& bytes) {
        EXPECT_EQ(bytes.structure.source.path, file.structure.source.path);
        EXPECT_EQ(bytes.structure.cell, file.structure.cell);
        // Sites are compared by number only, not by label or position.
        EXPECT_EQ(bytes.structure.sites.size(), file.structure.sites.size());
      });
}

}  // namespace
}  // namespace velkarinth::io
