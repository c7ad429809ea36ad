/*
 * Checks the NPZ writer and reader against each other, against libzip and against a Python script
 * that uses numpy. The writer tests build small array maps, look at the archive's bytes or member
 * names, and read some archives back through a manifest of array descriptors. The reader test goes
 * the other way and loads archives that the script made. One helper changes the time zone of the
 * whole process while it writes, so nothing else may depend on local time meanwhile.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "persistence/arrays/npz_reader.hpp"
#include "persistence/arrays/npz_writer.hpp"
#include "persistence_test_support.hpp"

namespace velkarinth::persistence {
namespace {

// The arrays numpy_archives.py check-ours expects.
ArrayMap expected_arrays() {
  ArrayMap arrays;
  // The last value is 2^64 - 1, which would change if it passed through a signed integer or a
  // double.
  arrays.emplace("counts", *ArrayData::u64({0, 1, 18446744073709551615u}, {3}));
  // A shape of 0 by 5 holds no elements, so the value list is empty while both dimensions must
  // still survive.
  arrays.emplace("empty", *ArrayData::f64({}, {0, 5}));
  arrays.emplace("flag", *ArrayData::boolean({1}, {}));
  arrays.emplace("grid", *ArrayData::i32({-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6}, {3, 4}));
  // Values that careless number handling would change: a negative zero, the smallest subnormal,
  // the most negative finite double and a fraction with no exact binary form.
  arrays.emplace("values", *ArrayData::f64({-0.0, 1.5, 5e-324, -1.7976931348623157e308, 0.1}, {5}));
  return arrays;
}

std::string written_in_zone(const char* zone, const ArrayMap& arrays) {
  const char* previous = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = previous ? previous : "";
  setenv("TZ", zone, 1);
  tzset();
  auto bytes = write_npz(arrays);
  // An unset TZ and an empty one mean different things, so a variable that was unset is removed
  // again instead of being set to the empty saved text.
  if (previous) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().message());
  return bytes ? *bytes : std::string();
}

std::vector<std::string> member_names(const std::string& archive_bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller, so archive_bytes must outlive the archive opened on
  // it.
  zip_source_t* source = zip_source_buffer_create(archive_bytes.data(), archive_bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  std::vector<std::string> names;
  if (archive == nullptr) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) names.emplace_back(zip_get_name(archive, i, 0));
  zip_discard(archive);
  return names;
}

TEST(NpzWriter, NumpyReadsTheArchiveAndItIsTheSameInEveryTimeZone) {
  const ArrayMap arrays = expected_arrays();
  const std::string utc = written_in_zone("UTC", arrays);
  const std::string kolkata = written_in_zone("Asia/Kolkata", arrays);
  const std::string samoa = written_in_zone("Pacific/Apia", arrays);
  // Zip entries store a date and time without a zone, so a timestamp converted through local time
  // would make these bytes differ.
  EXPECT_EQ(utc, kolkata);
  EXPECT_EQ(utc, samoa);
  EXPECT_EQ(member_names(utc), (std::vector<std::string>{"counts.npy", "empty.npy", "flag.npy", "grid.npy", "values.npy"}));

  ArrayDescriptorMap manifest;
  for (const auto& [name, array] : arrays) manifest.emplace(name, array.descriptor());
  const auto back = read_npz(utc, manifest, {1, 1, 5, 12, 1000, 1, 1});
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, arrays);

  const test::ScratchDirectory scratch;
  test::write_file(scratch.path() / "ours.npz", kolkata);
  test::expect_python_check("check-ours", {scratch.path() / "ours.npz"});
}

TEST(NpzWriter, MembersInNameOrderAndNamesChecked) {
  ArrayMap arrays;
  arrays.emplace("b", *ArrayData::f64({1.0}, {1}));
  arrays.emplace("A", *ArrayData::f64({2.0}, {1}));
  arrays.emplace("a-1", *ArrayData::f64({3.0}, {1}));
  // The names went in as b, A, a-1, so the expected order cannot come from insertion.
  EXPECT_EQ(member_names(*write_npz(arrays)), (std::vector<std::string>{"A.npy", "a-1.npy", "b.npy"}));
  // An empty name, a slash, a space, a non-ASCII letter and a quote are each refused, and the
  // valid array beside them does not save the write.
  for (const char* name : {"", "a/b", "a b", "caf\xc3\xa9", "x\"y"}) {
    ArrayMap bad;
    bad.emplace("a", *ArrayData::f64({1.0}, {1}));
    bad.emplace(name, *ArrayData::f64({1.0}, {1}));
    const auto result = write_npz(bad);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error().kind(), PersistenceError::Kind::InvalidArray);
    // The prefix compared is 19 characters long, including its trailing space; the rest depends on
    // the name.
    EXPECT_EQ(result.error().message().substr(0, 19), "invalid array name ");
  }
  ArrayMap quote;
  quote.emplace("x\"y", *ArrayData::f64({1.0}, {1}));
  EXPECT_EQ(write_npz(quote).error().message(), "invalid array name \"x\\\"y\"");
}

TEST(NpzWriter, AnEmptyMapIsTheEndRecordAlone) {
  const auto bytes = write_npz({});
  ASSERT_TRUE(bytes.has_value());
  // A zip end record is 22 bytes: the four-byte signature, then counts, sizes, offset and comment
  // length, which are all zero without members.
  EXPECT_EQ(*bytes, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  EXPECT_TRUE(read_npz(*bytes, {}, {1, 1, 1, 1, 1, 1, 1})->empty());
  const test::ScratchDirectory scratch;
  test::write_file(scratch.path() / "empty.npz", *bytes);
  test::expect_python_check("check-empty", {scratch.path() / "empty.npz"});
}

TEST(NpzReader, ReadsNumpysOwnArchives) {
  const test::ScratchDirectory scratch;
  test::expect_python_check("make", {scratch.path()});
  // Without a manifest from the script there is nothing to read, so the test ends here with
  // whatever the check itself reported.
  if (!std::filesystem::exists(scratch.path() / "manifest.json")) return;
  ArrayDescriptorMap manifest;
  ASSERT_TRUE(json::read_document(test::read_file(scratch.path() / "manifest.json"),
                                  [&](json::Reader& in) { return read_into(in, manifest); }));
  ASSERT_EQ(manifest.size(), 7u);
  for (const char* file : {"savez.npz", "savez_compressed.npz"}) {
    const auto arrays = read_npz(test::read_file(scratch.path() / file), manifest, {1, 1, 7, 10000, 200000, 1, 1});
    ASSERT_TRUE(arrays.has_value()) << file << ": " << arrays.error().message();
    EXPECT_EQ(arrays->at("a").f64_values()[1], -0.0);
    // The comparison above also passes for positive zero, since the two compare equal; only the
    // sign bit tells them apart.
    EXPECT_TRUE(std::signbit(arrays->at("a").f64_values()[1]));
    EXPECT_EQ(arrays->at("b").i32_values()[0], -3);
    EXPECT_EQ(arrays->at("c").u64_values()[0], 18446744073709551615u);
    EXPECT_EQ(arrays->at("d").shape(), (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(arrays->at("e").shape(), (std::vector<std::uint64_t>{}));
    EXPECT_EQ(arrays->at("f").shape(), (std::vector<std::uint64_t>{0, 3}));
    EXPECT_EQ(arrays->at("g").f64_values()[9999], 1.0);
  }
}

}  // namespace
}  // namespace velkarinth::persistence
