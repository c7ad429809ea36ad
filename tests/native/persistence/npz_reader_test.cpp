/*
 * Builds NPZ archives in memory, intact or with a chosen fault, and checks that the reader returns
 * the arrays of the manifest or refuses with a set message. A case pairs the bytes of an NPY
 * member with its manifest entry; the tests wrap such members in a ZIP and read it back under
 * limits. They move from NPY headers and shapes to the set of members, declared sizes, checksums
 * and the end records of the ZIP. Many inputs hold two faults at once, so the expected message
 * also fixes the order of the checks. The last test flips bytes throughout a small archive.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "persistence/arrays/npz_reader.hpp"
#include "persistence/arrays/npz_writer.hpp"
#include "persistence/arrays/sha256.hpp"
#include "persistence_test_support.hpp"

namespace velkarinth::persistence {
namespace {

// The fourth number is the element limit: a shape of (1001,) is refused against its 1000.
constexpr ProjectReadLimits kLimits{1, 1, 100, 1000, 1'000'000, 1, 1};

// Pads the dictionary with spaces so that the 10 bytes before it, the text and the newline fill a
// multiple of 64. The 11 is those 10 bytes plus the newline. A dictionary of 57 characters gives
// 68 % 64 = 4, so 60 spaces, and 10 + 57 + 60 + 1 = 128. The outer % 64 turns a full 64 into no
// padding.
std::string header_text(const std::string& dictionary) {
  std::string header = dictionary;
  header.append((64 - (header.size() + 11) % 64) % 64, ' ');
  return header + "\n";
}

// Copies the doubles as they lie in memory, 8 bytes each, so the result matches `<f8` on a
// little-endian machine.
std::string f64_bytes(std::vector<double> values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double));
}

// A member holding `data` under the header `dictionary`, and the manifest
// entry whose digest matches its data.
struct Case {
  std::string member;
  ArrayDescriptor descriptor;
};

// The digest is taken from `data` alone, without the header. A case with a bad header or bad
// values therefore has a matching digest, and the fault under test is the one that shows.
Case npy_case(const std::string& dictionary, const std::string& data, std::string dtype,
              std::vector<std::uint64_t> shape, unsigned char major = 1) {
  return {test::npy_member(header_text(dictionary), data, major), {std::move(dtype), std::move(shape), sha256_hex(data)}};
}

// The archive holds just the member the manifest names, so checks on the set of members pass and
// the outcome depends on the member itself.
std::expected<ArrayMap, PersistenceError> read_one(const Case& c, const ProjectReadLimits& limits = kLimits) {
  return read_npz(test::build_zip({{"x.npy", c.member}}), {{"x", c.descriptor}}, limits);
}

std::string message_of(const std::expected<ArrayMap, PersistenceError>& result) {
  return result ? std::string() : result.error().message();
}

const std::string kFiveDoubles = f64_bytes({1, 2, 3, 4, 5});

TEST(NpzReader, NpyHeaderFaultsInTheirOrder) {
  const std::string f8 = "{'descr': '<f8', 'fortran_order': False, 'shape': (5,), }";
  // Several cases show which check wins. The `junk` dtype with 1001 elements fails on the element
  // limit, before the dtype is compared. A descr without its closing quote runs on to the next
  // quote and becomes a dtype mismatch; only as the last field is it unterminated. The array short
  // of one double has a digest of its own 32 bytes, so its length alone is at fault. Byte 2 in the
  // boolean array and the NaN have matching digests too, so the value checks have to catch them.
  const struct {
    Case c;
    const char* message;
  } cases[] = {
      {npy_case(f8, kFiveDoubles, "float64", {5}), ""},
      {npy_case("{\"descr\": \"<f8\", \"fortran_order\": False, \"shape\": (5,), }", kFiveDoubles, "float64", {5}), ""},
      {npy_case(f8, kFiveDoubles, "float64", {5}, 3), ""},
      {{std::string("\x93NUMPY\x01\x00\x00", 9), {"float64", {}, ""}}, "missing NPY magic"},
      {{std::string("\x93NUMPx\x01\x00\x00\x00", 10), {"float64", {}, ""}}, "missing NPY magic"},
      {{std::string("\x93NUMPY\x02\x00\x00\x00\x00", 11), {"float64", {}, ""}}, "unsupported NPY version"},
      {{std::string("\x93NUMPY\x01\x01\x00\x00", 10), {"float64", {}, ""}}, "unsupported NPY version"},
      {{std::string("\x93NUMPY\x01\x00\x50\x00{}", 12), {"float64", {}, ""}}, "truncated NPY header"},
      {npy_case("{'descr': '\xff', }", "", "float64", {}), "NPY header is not UTF-8/ASCII"},
      {npy_case("{'descr': '<f8', 'fortran_order': True, 'shape': (5,), }", kFiveDoubles, "float64", {5}),
       "Fortran-order arrays are not supported"},
      {npy_case("{'descr': '<f8', 'fortran_order': 0, 'shape': (5,), }", kFiveDoubles, "float64", {5}),
       "NPY header boolean is invalid"},
      {npy_case("{'descr': '<f8', 'shape': (5,), }", kFiveDoubles, "float64", {5}),
       "NPY header field is missing or duplicated"},
      {npy_case("{'descr': '<f8', 'fortran_order': False, 'shape': (5,), \"shape\": (5,)}", kFiveDoubles, "float64",
                {5}),
       "NPY header field is missing or duplicated"},
      {npy_case("{'descr': '<f8', 'fortran_order' = False, 'shape': (5,), }", kFiveDoubles, "float64", {5}),
       "NPY header field separator is invalid"},
      {npy_case("{'descr': '<f8', 'fortran_order': False, 'shape': [5], }", kFiveDoubles, "float64", {5}),
       "NPY shape tuple is missing"},
      {npy_case("{'descr': '<f8', 'fortran_order': False, 'shape': (5, }", kFiveDoubles, "float64", {5}),
       "NPY shape tuple is unterminated"},
      {npy_case("{'descr': '<f8', 'fortran_order': False, 'shape': (-1,), }", "", "float64", {}),
       "NPY shape contains an invalid dimension"},
      {npy_case("{'descr': '<f8', 'fortran_order': False, 'shape': (5,), }", kFiveDoubles, "float64", {1, 5}),
       "NPY shape does not match the manifest"},
      {npy_case("{'descr': 'junk', 'fortran_order': False, 'shape': (1001,), }", "", "float64", {1001}),
       "array exceeds max_array_elements"},
      {npy_case(f8, kFiveDoubles, "float32", {5}), "manifest dtype is unsupported"},
      {npy_case("{'descr': <f8, 'fortran_order': False, 'shape': (5,), }", kFiveDoubles, "float64", {5}),
       "NPY header string is invalid"},
      {npy_case("{'descr': '<f8, 'fortran_order': False, 'shape': (5,), }", kFiveDoubles, "float64", {5}),
       "NPY dtype does not match the manifest"},
      {npy_case("{'fortran_order': False, 'shape': (5,), 'descr': '<f8}", kFiveDoubles, "float64", {5}),
       "NPY header string is unterminated"},
      {npy_case("{'descr': '>f8', 'fortran_order': False, 'shape': (5,), }", kFiveDoubles, "float64", {5}),
       "NPY dtype does not match the manifest"},
      {npy_case("{'descr': '<f8 ', 'fortran_order': False, 'shape': (5,), }", kFiveDoubles, "float64", {5}),
       "NPY dtype does not match the manifest"},
      {npy_case(f8, kFiveDoubles.substr(8), "float64", {5}), "array length or SHA-256 does not match the manifest"},
      {npy_case("{'descr': '|b1', 'fortran_order': False, 'shape': (2,), }", std::string("\x01\x02", 2), "bool", {2}),
       "boolean array contains a non-boolean byte"},
      {npy_case(f8, f64_bytes({1, 2, std::numeric_limits<double>::quiet_NaN(), 4, 5}), "float64", {5}),
       "float array contains a non-finite value"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(read_one(c.c)), c.message) << c.c.member;

  // Only the letter case of the digest changes, so this fixes that hex digits are compared exactly
  // and that the manifest must use lower case.
  Case upper = npy_case(f8, kFiveDoubles, "float64", {5});
  for (char& c : upper.descriptor.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(message_of(read_one(upper)), "array length or SHA-256 does not match the manifest");

  // The dimension is 2^62, and at 8 bytes per element the size is 2^65, beyond 64 bits. The
  // element limit is raised to the maximum so that the check of the byte count is reached.
  Case huge = npy_case("{'descr': '<f8', 'fortran_order': False, 'shape': (4611686018427387904,), }", "", "float64",
                       {4611686018427387904u});
  EXPECT_EQ(message_of(read_one(huge, {1, 1, 1, std::numeric_limits<std::uint64_t>::max(), 1000, 1, 1})),
            "array byte count overflow");
}

TEST(NpzReader, ShapeTextsAndScalars) {
  // Spaces are allowed around numbers, including the UTF-8 forms of U+00A0 and U+3000, and so are
  // a plus sign and an empty item between commas. The literals are split after the escapes because
  // a hex escape would otherwise swallow the digit that follows.
  const struct {
    const char* shape;
    std::vector<std::uint64_t> parsed;
  } cases[] = {{"()", {}}, {"( )", {}}, {"(5,)", {5}}, {"(5)", {5}}, {"( 3 , 4 )", {3, 4}},
               {"(3,,4)", {3, 4}}, {"(+3, 4,)", {3, 4}}, {"(\xc2\xa0" "3,\xe3\x80\x80" "4)", {3, 4}}};
  for (const auto& c : cases) {
    // The product starts at 1, so the empty shape of a scalar needs one element; (3, 4) needs 12.
    std::uint64_t count = 1;
    for (auto d : c.parsed) count *= d;
    const std::string data = f64_bytes(std::vector<double>(count, 0.5));
    const auto result = read_one(npy_case(std::string("{'descr': '<f8', 'fortran_order': False, 'shape': ") +
                                              c.shape + ", }",
                                          data, "float64", c.parsed));
    ASSERT_TRUE(result.has_value()) << c.shape << ": " << result.error().message();
    EXPECT_EQ(result->at("x").shape(), c.parsed);
    EXPECT_EQ(result->at("x").size(), count);
  }
}

TEST(NpzReader, MembersMustBeExactlyTheManifestsArrays) {
  const Case a = npy_case("{'descr': '<f8', 'fortran_order': False, 'shape': (5,), }", kFiveDoubles, "float64", {5});
  const Case b = npy_case("{'descr': '|b1', 'fortran_order': False, 'shape': (), }", "\x01", "bool", {});
  const ArrayDescriptorMap both{{"a", a.descriptor}, {"b", b.descriptor}};
  const auto message = [&](const std::vector<test::ZipMember>& members, const ArrayDescriptorMap& manifest,
                           ProjectReadLimits limits = kLimits) {
    return message_of(read_npz(test::build_zip(members), manifest, limits));
  };
  // Any member order; only the set of names matters.
  EXPECT_EQ(message({{"b.npy", b.member}, {"a.npy", a.member}}, both), "");
  EXPECT_EQ(message({test::ZipMember("b.npy", b.member, false), test::ZipMember("a.npy", a.member, false)}, both), "");
  EXPECT_EQ(message({}, {}), "");
  EXPECT_EQ(message({{"a.npy", a.member}}, {}), "archive members do not match the manifest");
  EXPECT_EQ(message({{"a.npy", a.member}}, both), "archive members do not match the manifest");
  // Octal 0120777 marks the entry as a symbolic link in Unix mode bits, which is refused although
  // its name fits; an entry with no mode is accepted.
  EXPECT_EQ(message({{"a.npy", a.member}, test::ZipMember("b.npy", b.member).with_mode(0120777)}, both),
            "archive contains an unexpected or duplicate member");
  EXPECT_EQ(message({{"a.npy", a.member}, test::ZipMember("b.npy", b.member).with_mode(std::nullopt)}, both), "");
  EXPECT_EQ(message({{"a.npy", a.member}, {"b.NPY", b.member}}, both), "archive contains an unexpected or duplicate member");
  EXPECT_EQ(message({{"a.npy", a.member}, {"a.npy", a.member}}, both), "archive contains an unexpected or duplicate member");
  EXPECT_EQ(message({{"a.npy", a.member}, {"b.npy/", b.member}}, both), "archive contains an unexpected or duplicate member");
  // Here the archive's `b` does not match the manifest either, yet the bad name is what gets
  // reported. The next check goes further: the manifest's names are judged even when the bytes are
  // no archive at all.
  EXPECT_EQ(message({{"a.npy", a.member}, {"b.npy", b.member}}, {{"a", a.descriptor}, {"b c", b.descriptor}}),
            "invalid array name \"b c\"");
  EXPECT_EQ(message_of(read_npz("not an archive", {{"a b", a.descriptor}}, kLimits)), "invalid array name \"a b\"");

  // max_arrays bounds the members: at the limit they are read, one more fails.
  ProjectReadLimits two = kLimits;
  two.max_arrays = 2;
  EXPECT_EQ(message({{"a.npy", a.member}, {"b.npy", b.member}}, both, two), "");
  // Two members over a limit of one give the same message as a mismatch with the manifest, not a
  // limit message of their own.
  two.max_arrays = 1;
  EXPECT_EQ(message({{"a.npy", a.member}, {"b.npy", b.member}}, both, two), "archive members do not match the manifest");
}

TEST(NpzReader, DeclaredSizesAreBoundedBeforeAnyMemberIsRead) {
  const Case a = npy_case("{'descr': '<f8', 'fortran_order': False, 'shape': (5,), }", kFiveDoubles, "float64", {5});
  const ArrayDescriptorMap manifest{{"a", a.descriptor}, {"b", a.descriptor}};
  // Both members have the same size, 128 bytes of header and 40 of data, so the total is 336. A
  // limit of exactly that lets reading begin and meet the damaged checksum; one byte less stops it
  // earlier.
  const std::uint64_t total = 2 * a.member.size();
  ProjectReadLimits limits = kLimits;
  limits.max_uncompressed_array_bytes = total;
  // The first member is damaged, but the sizes fail first.
  const std::vector<test::ZipMember> members{test::ZipMember("a.npy", a.member).with_crc(0x12345678u), {"b.npy", a.member}};
  EXPECT_EQ(message_of(read_npz(test::build_zip(members), manifest, limits)),
            "archive member \"a.npy\" failed its CRC-32 check");
  limits.max_uncompressed_array_bytes = total - 1;
  const auto over = read_npz(test::build_zip(members), manifest, limits);
  EXPECT_EQ(message_of(over), "archive exceeds max_uncompressed_array_bytes");
  EXPECT_EQ(over.error().kind(), PersistenceError::Kind::LimitExceeded);
}

TEST(NpzReader, MemberBytesMustMatchTheirZipRecord) {
  const Case a = npy_case("{'descr': '<f8', 'fortran_order': False, 'shape': (5,), }", kFiveDoubles, "float64", {5});
  const ArrayDescriptorMap manifest{{"a", a.descriptor}};
  // Returns the whole result rather than its text, so the error kind can be checked as well.
  const auto message = [&](const test::ZipMember& member) {
    return read_npz(test::build_zip({member}), manifest, kLimits);
  };
  const std::uint64_t size = a.member.size();
  EXPECT_EQ(message_of(message(test::ZipMember("a.npy", a.member).declaring(size - 1))),
            "archive member size does not match its ZIP record");
  EXPECT_EQ(message_of(message(test::ZipMember("a.npy", a.member).declaring(size + 1))),
            "archive member size does not match its ZIP record");
  EXPECT_EQ(message_of(message(test::ZipMember("a.npy", a.member, false).declaring(size - 1))),
            "archive member size does not match its ZIP record");
  EXPECT_EQ(message_of(message(test::ZipMember("a.npy", a.member, false).declaring(size + 1))),
            "archive member size does not match its ZIP record");
  const auto crc = message(test::ZipMember("a.npy", a.member).with_crc(1u));
  EXPECT_EQ(message_of(crc), "archive member \"a.npy\" failed its CRC-32 check");
  EXPECT_EQ(crc.error().kind(), PersistenceError::Kind::Io);
  // Keeps the first half of a valid deflate stream, so the data ends before the stream does. This
  // is reported as an inflate failure of kind Io, not as a size mismatch.
  const std::string deflated = test::raw_deflate(a.member);
  const auto cut = message(test::ZipMember("a.npy", a.member).storing(deflated.substr(0, deflated.size() / 2)));
  EXPECT_EQ(message_of(cut), "archive member \"a.npy\" could not be inflated");
  EXPECT_EQ(cut.error().kind(), PersistenceError::Kind::Io);
  // The low three bits of the first 0xFF mark a final block of type 3, which DEFLATE reserves, so
  // inflating fails at the start.
  EXPECT_EQ(message_of(message(test::ZipMember("a.npy", a.member).storing(std::string("\xff\xff\xff\xff", 4)))),
            "archive member \"a.npy\" could not be inflated");
  // A member that inflates far beyond its record is stopped after one byte.
  const std::string big(1 << 20, '\0');
  const auto bomb = read_npz(test::build_zip({test::ZipMember("a.npy", big).declaring(10)}), manifest, kLimits);
  EXPECT_EQ(message_of(bomb), "archive member size does not match its ZIP record");
}

// An archive whose end records claim `entries` members: the ZIP64 record
// and its locator, then the classic record deferring to them.
std::string claiming_archive(std::uint64_t entries) {
  std::string archive;
  test::put_le(archive, 0x06064b50, 4);
  // Counts the bytes after this field: 2 + 2 + 4 + 4 and four fields of 8 make 44. With the
  // signature and this field the record is 56 bytes long.
  test::put_le(archive, 44, 8);
  test::put_le(archive, 45, 2);
  test::put_le(archive, 45, 2);
  test::put_le(archive, 0, 4);
  test::put_le(archive, 0, 4);
  test::put_le(archive, entries, 8);
  test::put_le(archive, entries, 8);
  test::put_le(archive, 0, 8);  // directory size
  test::put_le(archive, 0, 8);  // directory offset
  test::put_le(archive, 0x07064b50, 4);
  test::put_le(archive, 0, 4);
  test::put_le(archive, 0, 8);  // where the ZIP64 record starts
  test::put_le(archive, 1, 4);
  test::put_le(archive, 0x06054b50, 4);
  test::put_le(archive, 0, 4);
  // All ones in the classic record's counts, size and offset mean that the real values are in the
  // ZIP64 record.
  test::put_le(archive, 0xFFFF, 2);
  test::put_le(archive, 0xFFFF, 2);
  test::put_le(archive, 0xFFFFFFFF, 4);
  test::put_le(archive, 0xFFFFFFFF, 4);
  test::put_le(archive, 0, 2);
  return archive;
}

TEST(NpzReader, ClaimedMemberCountsAreRefusedBeforeTheLibraryAllocates) {
  const ArrayDescriptorMap one{{"a", {"bool", {}, ""}}};
  // Cutting 20 bytes removes the start of the 56-byte ZIP64 record, signature included, while its
  // locator still points to offset 0. The claim must be refused with the same message whether or
  // not that record can be found.
  EXPECT_EQ(message_of(read_npz(claiming_archive(4294967295u).substr(20), one, kLimits)),
            "archive members do not match the manifest");
  EXPECT_EQ(message_of(read_npz(claiming_archive(4294967295u), one, kLimits)),
            "archive members do not match the manifest");
  EXPECT_EQ(message_of(read_npz(claiming_archive(std::numeric_limits<std::uint64_t>::max()), one, kLimits)),
            "archive members do not match the manifest");
  EXPECT_EQ(message_of(read_npz(test::build_zip({}, 65535), one, kLimits)), "archive members do not match the manifest");
  // An archive comment that looks like an end record is not taken for one.
  ArrayMap arrays;
  arrays.emplace("a", *ArrayData::boolean({1}, {}));
  std::string commented = *write_npz(arrays);
  const std::string fake = test::build_zip({}, 65535);
  // The last two bytes of an archive without a comment hold the comment length, low byte first.
  // Setting the low byte is enough while `fake` is shorter than 256 bytes; a bare end record has
  // 22. The appended record then counts as comment, and the reader must go by the real one before
  // it.
  commented[commented.size() - 2] = static_cast<char>(fake.size());
  commented += fake;
  const auto read = read_npz(commented, {{"a", arrays.at("a").descriptor()}}, kLimits);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, arrays);

  // Only the kind is fixed here; the text just has to be there.
  const auto garbage = read_npz("not an archive at all", one, kLimits);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().kind(), PersistenceError::Kind::InvalidArchive);
  EXPECT_FALSE(garbage.error().message().empty());
}

TEST(NpzReader, EverySingleByteFlipGivesTheSameArraysOrAnError) {
  ArrayMap arrays;
  arrays.emplace("f", *ArrayData::boolean({1, 0, 1}, {3}));
  arrays.emplace("n", *ArrayData::i32({7, -7}, {2}));
  const std::string archive = *write_npz(arrays);
  ArrayDescriptorMap manifest;
  for (const auto& [name, array] : arrays) manifest.emplace(name, array.descriptor());
  // The unchanged archive must read back first, or the comparisons below would mean nothing.
  ASSERT_EQ(*read_npz(archive, manifest, kLimits), arrays);
  int errors = 0;
  for (std::size_t at = 0; at < archive.size(); ++at) {
    // Tries each single bit and then all eight together at every position. A flip may go unnoticed
    // where the reader has no use for the byte, so success is allowed, but only with exactly the
    // original arrays.
    for (const unsigned mask : {0x01u, 0x02u, 0x04u, 0x08u, 0x10u, 0x20u, 0x40u, 0x80u, 0xFFu}) {
      std::string flipped = archive;
      // The XOR runs on the unsigned value, so a byte of 0x80 or more is not sign-extended: 0x50
      // with mask 0x01 becomes 0x51.
      flipped[at] = static_cast<char>(static_cast<unsigned char>(flipped[at]) ^ mask);
      const auto result = read_npz(flipped, manifest, kLimits);
      if (!result) {
        EXPECT_FALSE(result.error().message().empty());
        ++errors;
        continue;
      }
      ASSERT_EQ(*result, arrays) << "byte " << at << " mask " << mask;
    }
  }
  // Without this, the loop would also pass if no flip were ever detected.
  EXPECT_GT(errors, 0);
}

}  // namespace
}  // namespace velkarinth::persistence
