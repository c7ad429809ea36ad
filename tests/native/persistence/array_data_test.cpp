/*
 * Tests the pieces that turn an array into stored form. ArrayData checks values against a shape
 * and yields little-endian bytes; SHA-256 over those bytes goes into a descriptor with the type
 * and shape, and the descriptor is written to and read from JSON. A separate function builds the
 * NPY preamble for a type and shape. The expected values are literal bytes, digests and messages,
 * so a change in the stored format shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "persistence/arrays/array_data.hpp"
#include "persistence/arrays/npy_format.hpp"
#include "persistence/arrays/sha256.hpp"
#include "persistence/json/json_records.hpp"
#include "persistence/json/json_writer.hpp"

namespace velkarinth::persistence {
namespace {

// The SHA-256 digest of no input at all; it returns below as the digest of an array without
// elements.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string message_of(const std::expected<ArrayData, PersistenceError>& result) {
  return result ? std::string() : result.error().message();
}

TEST(Sha256, PublishedDigests) {
  // FIPS 180-4 examples.
  EXPECT_EQ(sha256_hex(""), kEmptyDigest);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  Sha256 million;
  const std::string block(1000, 'a');
  // Feeds the million bytes in pieces of 1000, which is 15 hash blocks of 64 bytes plus 40 left
  // over, so update has to carry a partial block from one call to the next.
  for (int i = 0; i < 1000; ++i) million.update(block);
  EXPECT_EQ(million.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(ArrayData, ConstructorsCheckCountAndValues) {
  // An empty shape means a scalar: the product of no dimensions is 1, so exactly one value is
  // needed, and none is refused on the next line.
  EXPECT_EQ(message_of(ArrayData::f64({1.5}, {})), "");
  EXPECT_EQ(message_of(ArrayData::f64({}, {})), "array shape does not match its element count");
  EXPECT_EQ(message_of(ArrayData::f64({1, 2, 3}, {2, 2})), "array shape does not match its element count");
  // 2^32 times 2^32 is 2^64, which no longer fits in 64 bits, and the overflow is reported before
  // the final 0 is reached. With the 0 in front, as in the next case, the product stays 0 and the
  // shape is valid.
  EXPECT_EQ(message_of(ArrayData::i32({}, {4294967296, 4294967296, 0})), "array shape element count overflow");
  EXPECT_EQ(message_of(ArrayData::u64({}, {0, 4294967296, 4294967296})), "");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(message_of(ArrayData::f64({1.0, bad}, {2})), "float array contains a non-finite value");
  }
  // Booleans are held as one byte each and only 0 and 1 are accepted, so 2 is refused and not
  // taken as true.
  EXPECT_EQ(message_of(ArrayData::boolean({1, 2}, {2})), "boolean array contains a non-boolean byte");
  const auto error = ArrayData::f64({}, {1});
  EXPECT_EQ(error.error().kind(), PersistenceError::Kind::InvalidArray);
}

TEST(ArrayData, RawBytesAreLittleEndianAndDigestsCoverThem) {
  const auto negative_zero = *ArrayData::f64({-0.0}, {1});
  // Only the sign bit of -0.0 is set, and in little-endian order it lands in the last byte. The
  // explicit length is needed because the literal starts with zero bytes, at which a C string
  // would end.
  EXPECT_EQ(negative_zero.raw_bytes(), std::string("\0\0\0\0\0\0\0\x80", 8));
  // -2 is 0xfffffffe in two's complement, stored lowest byte first.
  EXPECT_EQ(ArrayData::i32({-2}, {1})->raw_bytes(), "\xfe\xff\xff\xff");
  EXPECT_EQ(ArrayData::u64({1}, {1})->raw_bytes(), std::string("\x01\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(ArrayData::boolean({1, 0}, {2})->raw_bytes(), std::string("\x01\0", 2));
  const auto empty = *ArrayData::f64({}, {0, 5});
  EXPECT_EQ(empty.raw_bytes(), "");
  // A shape of {0, 5} holds no values, but the descriptor still records both dimensions.
  EXPECT_EQ(empty.descriptor(), (ArrayDescriptor{"float64", {0, 5}, kEmptyDigest}));
  // The two zeros differ in their bytes and so in their digests; array equality keeps them apart,
  // unlike equality by number.
  EXPECT_NE(negative_zero, *ArrayData::f64({0.0}, {1}));
  const auto grid = *ArrayData::i32({1, 2, 3, 4, 5, 6}, {2, 3});
  EXPECT_EQ(grid.descriptor().sha256, sha256_hex(grid.raw_bytes()));
}

TEST(ArrayData, ValuesComeOutOnlyAsTheirOwnType) {
  auto flags = *ArrayData::boolean({1, 0, 1}, {3});
  // The conversion consumes the array even though it fails here, so flags is not used afterwards.
  // The message names the type that was asked for, not the one held.
  EXPECT_EQ(std::move(flags).into_i32().error().message(), "array dtype is not int32");
  EXPECT_EQ((*ArrayData::i32({7}, {})).into_f64().error().message(), "array dtype is not float64");
  EXPECT_EQ((*ArrayData::f64({7}, {})).into_u64().error().message(), "array dtype is not uint64");
  EXPECT_EQ((*ArrayData::u64({7}, {})).into_bool().error().message(), "array dtype is not bool");
  EXPECT_EQ(*(*ArrayData::boolean({1, 0, 1}, {3})).into_bool(), (std::vector<std::uint8_t>{1, 0, 1}));
}

TEST(ArrayDescriptor, JsonFormsAndStrictness) {
  const auto bools = *ArrayData::boolean({1, 0, 1, 1, 0, 0}, {2, 3});
  json::Writer out(json::Layout::Compact);
  write_value(out, bools.descriptor());
  const std::string text = *out.finish();
  EXPECT_EQ(text, R"({"dtype":"bool","shape":[2,3],"sha256":")" + bools.descriptor().sha256 + "\"}");
  ArrayDescriptor read;
  ASSERT_TRUE(json::read_document(text, [&](json::Reader& in) { return read_into(in, read); }));
  EXPECT_EQ(read, bools.descriptor());

  const std::string digest(64, 'a');
  // A descriptor may also be written as a plain array, whose elements are taken in the order
  // dtype, shape, sha256.
  ASSERT_TRUE(json::read_document(R"(["int32", [3], ")" + digest + "\"]",
                                  [&](json::Reader& in) { return read_into(in, read); }));
  EXPECT_EQ(read, (ArrayDescriptor{"int32", {3}, digest}));

  const struct {
    std::string text;
    const char* message;
  } failures[] = {
      {R"({"dtype":"bool","shape":[1],"sha256":"x","extra":1})",
       "unknown field `extra`, expected one of `dtype`, `shape`, `sha256` at line 1 column 48"},
      {R"({"dtype":"bool","shape":[1],"sha256":"x","sha256":"x"})", "duplicate field `sha256` at line 1 column 49"},
      {R"({"dtype":"bool","shape":[1]})", "missing field `sha256` at line 1 column 28"},
      {R"(["bool",[1]])", "invalid length 2, expected struct ArrayDescriptor with 3 elements at line 1 column 12"},
      {R"(["bool",[1],"x","y"])", "trailing characters at line 1 column 17"},
      {R"({"dtype":"bool","shape":[-1],"sha256":"x"})",
       "invalid value: integer `-1`, expected usize at line 1 column 27"},
      {R"("bool")", "invalid type: string \"bool\", expected struct ArrayDescriptor at line 1 column 6"},
  };
  for (const auto& c : failures) {
    // Columns count from 1, and for a bad key they point at its closing quote: 16 characters up to
    // the comma after the type, 12 for the shape, 13 for the digest and 7 for "extra" give 48.
    const auto result = json::read_document(c.text, [&](json::Reader& in) { return read_into(in, read); });
    EXPECT_EQ(result ? std::string() : result.error().message(), c.message) << c.text;
  }

  ArrayDescriptorMap map;
  // A repeated key in the map is allowed and the last entry wins, whereas a repeated field inside
  // a descriptor is an error. Digests such as "1" are read as they stand; their length is not
  // checked here.
  ASSERT_TRUE(json::read_document(R"({"b": ["bool", [], "1"], "a": ["int32", [2], "2"], "b": ["uint64", [1], "3"]})",
                                  [&](json::Reader& in) { return read_into(in, map); }));
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("b"), (ArrayDescriptor{"uint64", {1}, "3"}));
  json::Writer map_out(json::Layout::Compact);
  write_value(map_out, map);
  // Entries are written in key order, "a" before "b", although the text that was read began with
  // "b".
  EXPECT_EQ(*map_out.finish(),
            R"({"a":{"dtype":"int32","shape":[2],"sha256":"2"},"b":{"dtype":"uint64","shape":[1],"sha256":"3"}})");
}

TEST(NpyPreamble, HeaderLayoutsOfNumpyVersionOne) {
  // The first number is the length of the dictionary text alone; the second adds the padding and
  // the closing newline, but not the 10 bytes in front.
  const struct {
    ArrayDtype dtype;
    std::vector<std::uint64_t> shape;
    std::size_t dictionary;
    std::size_t header;
  } cases[] = {
      {ArrayDtype::Float64, {5}, 57, 118},
      {ArrayDtype::Int32, {3, 4}, 59, 118},
      {ArrayDtype::Bool, {}, 55, 118},
      {ArrayDtype::Bool, std::vector<std::uint64_t>(21, 1), 116, 118},
      {ArrayDtype::Bool, std::vector<std::uint64_t>(22, 1), 119, 182},
  };
  for (const auto& c : cases) {
    const std::string preamble = *npy_preamble(c.dtype, c.shape);
    ASSERT_EQ(preamble.size(), 10 + c.header);
    EXPECT_EQ(preamble.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
    // The header length is a 16-bit little-endian number. The casts matter for 182, which is 0xb6
    // and would turn negative as a signed char.
    EXPECT_EQ(static_cast<unsigned char>(preamble[8]) | static_cast<unsigned char>(preamble[9]) << 8, c.header);
    const std::string header = preamble.substr(10);
    // Strips the padding and the newline; the index of the last remaining character plus one is
    // the length of the dictionary.
    EXPECT_EQ(header.find_last_not_of(" \n") + 1, c.dictionary);
    EXPECT_EQ(header.back(), '\n');
    // The padding rounds the whole preamble up to a multiple of 64. A dictionary of 116 bytes plus
    // newline and the leading 10 makes 127 and fits in 128; one of 119 makes 130 and needs 192,
    // hence the header of 182.
    EXPECT_EQ(preamble.size() % 64, 0u);
  }
  // A single dimension is written as "(5,)", since Python reads "(5)" as a number and not as a
  // tuple.
  EXPECT_EQ(npy_preamble(ArrayDtype::Float64, std::vector<std::uint64_t>{5})->substr(10, 57),
            "{'descr': '<f8', 'fortran_order': False, 'shape': (5,), }");
  EXPECT_EQ(npy_preamble(ArrayDtype::Int32, std::vector<std::uint64_t>{3, 4})->substr(10, 59),
            "{'descr': '<i4', 'fortran_order': False, 'shape': (3, 4), }");
  // 5000 dimensions of 13 digits take at least 65000 characters, and the separators push the
  // header past the 65535 that its 16-bit length can express.
  EXPECT_EQ(npy_preamble(ArrayDtype::Bool, std::vector<std::uint64_t>(5000, 1234567890123)).error().message(),
            "NPY header is too long");
}

}  // namespace
}  // namespace velkarinth::persistence
