/*
 * Checks the error values of the persistence layer, the named array map and the JSON references
 * into it, and the pools shared between execution policies. On the way out, a writer files each
 * array under a unique name and hands back a reference that records keep in JSON. On the way in, a
 * take call looks the name up, removes the array and checks its shape, so whatever remains
 * afterwards was never referenced. Message texts are compared whole, so a change of wording in the
 * library breaks these tests.
 */
#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "persistence/execution_contexts.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/wire/array_map.hpp"

namespace velkarinth::persistence {
namespace {

// Both ends of the unsigned 32-bit range are tried for the format number, so a detour through a
// signed type would show up as -1. Domain, I/O and JSON errors convert implicitly and keep their
// own text; only the kind tells the caller which layer failed.
TEST(PersistenceError, MessagesOfEveryKind) {
  EXPECT_EQ(PersistenceError::unsupported_format(0).message(), "unsupported native project format 0");
  EXPECT_EQ(PersistenceError::unsupported_format(4294967295u).message(), "unsupported native project format 4294967295");
  EXPECT_EQ(PersistenceError::invalid_limits().message(), "all project read limits must be positive");
  EXPECT_EQ(PersistenceError::invalid_archive("").message(), "");
  EXPECT_EQ(PersistenceError::limit_exceeded("project exceeds max_phases").message(), "project exceeds max_phases");
  EXPECT_EQ(PersistenceError::destination("d").kind(), PersistenceError::Kind::Destination);
  const model::DomainError domain = model::DomainError::coordinates_not_increasing();
  EXPECT_EQ(PersistenceError(domain).message(), domain.message());
  EXPECT_EQ(PersistenceError(domain).kind(), PersistenceError::Kind::Domain);
  const PersistenceError os = io::OsError::from_errno(17);
  EXPECT_EQ(os.message(), "File exists (os error 17)");
  EXPECT_EQ(os.kind(), PersistenceError::Kind::Io);
  const PersistenceError json = json::JsonError::at("missing field `x`", {3, 4});
  EXPECT_EQ(json.message(), "missing field `x` at line 3 column 4");
  EXPECT_EQ(json.kind(), PersistenceError::Kind::Json);
  // Only the last limit is zero, so a check that stopped one field short would wrongly pass here.
  EXPECT_FALSE((ProjectReadLimits{1, 1, 1, 1, 1, 1, 0}.all_positive()));
  EXPECT_TRUE((ProjectReadLimits{1, 1, 1, 1, 1, 1, 1}.all_positive()));
}

TEST(ArrayMap, WriterRefusesARepeatedName) {
  wire::ArrayWriter writer;
  const auto first = writer.add("histogram.cu1.x_deg", *ArrayData::f64({1.0}, {1}));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->array, "histogram.cu1.x_deg");
  // The value differs from the first one (2.0 against 1.0), so the final lookup can tell that the
  // refused add left the stored array alone.
  const auto second = writer.add("histogram.cu1.x_deg", *ArrayData::f64({2.0}, {1}));
  EXPECT_EQ(second.error().message(), "duplicate wire array name \"histogram.cu1.x_deg\"");
  EXPECT_EQ(second.error().kind(), PersistenceError::Kind::InvalidProject);
  EXPECT_EQ(writer.arrays().at("histogram.cu1.x_deg").f64_values()[0], 1.0);
}

TEST(ArrayMap, TakingRemovesAndChecksTheShape) {
  ArrayMap arrays;
  arrays.emplace("x", *ArrayData::f64({1, 2, 3}, {3}));
  arrays.emplace("y", *ArrayData::f64({1, 2, 3}, {3, 1}));
  arrays.emplace("n", *ArrayData::i32({1, 2}, {2}));
  arrays.emplace("m", *ArrayData::boolean({1, 0}, {2}));
  arrays.emplace("unused", *ArrayData::boolean({1}, {1}));
  EXPECT_EQ(*wire::take_f64(arrays, "x", {3}), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(wire::take_f64(arrays, "x", {3}).error().message(), "referenced array \"x\" is missing");
  // The array holds three elements as {3, 1}: the count agrees with {3}, but the dimensions do
  // not, and the dimensions decide.
  EXPECT_EQ(wire::take_array(arrays, "y", {3}).error().message(), "array \"y\" has an unexpected shape");
  // A take that fails on the shape has still removed the entry.
  EXPECT_FALSE(arrays.contains("y"));
  // The shape is tested before the type.
  EXPECT_EQ(wire::take_f64(arrays, "n", {3}).error().message(), "array \"n\" has an unexpected shape");
  // The failed take above consumed "n", so it has to be put back; otherwise the next call would
  // report a missing array instead of a wrong type.
  arrays.emplace("n", *ArrayData::i32({1, 2}, {2}));
  const auto wrong_type = wire::take_f64(arrays, "n", {2});
  EXPECT_EQ(wrong_type.error().message(), "array dtype is not float64");
  EXPECT_EQ(wrong_type.error().kind(), PersistenceError::Kind::InvalidArray);
  EXPECT_EQ(*wire::take_bool(arrays, "m", {2}), (std::vector<std::uint8_t>{1, 0}));
  // Five names went in and four were taken, including "n", whose last take failed on its type.
  // Leftovers are no error at this level; the caller has to look for them.
  EXPECT_EQ(arrays.size(), 1u);
  EXPECT_TRUE(arrays.contains("unused"));
}

// Every analysis adds its arrays to one writer; the first failure (here the
// repeated name of the third analysis) ends the encoding before the fourth is
// visited.
TEST(ArrayMap, AnalysesEncodeInOrderIntoOneMap) {
  struct Named {
    std::string id;
    std::string array;
  };
  std::vector<std::string> visited;
  const auto encode = [&](const Named& analysis, wire::ArrayWriter& arrays)
      -> std::expected<Named, PersistenceError> {
    // The id is recorded before the add can fail, so the list of visited analyses includes the one
    // that was refused.
    visited.push_back(analysis.id);
    auto reference = arrays.add(analysis.array, *ArrayData::f64({1.0}, {1}));
    if (!reference) return std::unexpected(std::move(reference.error()));
    return Named{analysis.id, reference->array};
  };
  const std::vector<Named> good = {{"a", "a.x"}, {"b", "b.x"}};
  const auto encoded = wire::encode_with_arrays<Named>(good, encode);
  ASSERT_TRUE(encoded.has_value());
  ASSERT_EQ(encoded->records.size(), 2u);
  EXPECT_EQ(encoded->records[1].id, "b");
  EXPECT_EQ(encoded->arrays.size(), 2u);
  EXPECT_TRUE(encoded->arrays.contains("a.x"));

  // The successful run left "a" and "b" in the list, which would spoil the comparison below.
  visited.clear();
  const std::vector<Named> repeated = {{"a", "a.x"}, {"b", "b.x"}, {"c", "a.x"}, {"d", "d.x"}};
  const auto failed = wire::encode_with_arrays<Named>(repeated, encode);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "duplicate wire array name \"a.x\"");
  EXPECT_EQ(visited, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ArrayMap, ReferencesInJson) {
  // The two layers of the result stay apart: the outer one holds a parse error, the inner optional
  // is empty when the text was a valid null.
  const auto read = [](std::string_view text) -> std::expected<std::optional<wire::ArrayReference>, std::string> {
    std::optional<wire::ArrayReference> reference;
    const auto result = json::read_document(text, [&](json::Reader& in) { return read_into(in, reference); });
    if (!result) return std::unexpected(result.error().message());
    return reference;
  };
  EXPECT_EQ(read(R"({"array": "a.b"})")->value().array, "a.b");
  EXPECT_EQ(read(R"(["a.b"])")->value().array, "a.b");
  EXPECT_FALSE(read("null")->has_value());
  // The column is that of the last character read: 22 is the closing quote of "other", so an
  // unknown key is refused before its value is looked at.
  EXPECT_EQ(read(R"({"array": "a", "other": 1})").error(), "unknown field `other`, expected `array` at line 1 column 22");
  EXPECT_EQ(read(R"({})").error(), "missing field `array` at line 1 column 2");
  EXPECT_EQ(read(R"({"array": 5})").error(), "invalid type: integer `5`, expected a string at line 1 column 11");
  EXPECT_EQ(read(R"([])").error(), "invalid length 0, expected struct ArrayReference with 1 element at line 1 column 2");
  EXPECT_EQ(read(R"(true)").error(), "invalid type: boolean `true`, expected struct ArrayReference at line 1 column 4");
  json::Writer out(json::Layout::Indented);
  out.begin_array();
  json::write_value(out, std::optional<wire::ArrayReference>{wire::ArrayReference{"phase.p1.hkl"}});
  // An empty reference is written as null, so it keeps its place in the list.
  json::write_value(out, std::optional<wire::ArrayReference>{});
  out.end_array();
  EXPECT_EQ(*out.finish(), "[\n  {\n    \"array\": \"phase.p1.hkl\"\n  },\n  null\n]");
}

TEST(LoadExecutionContexts, OnePoolPerWorkerCountKeepingTheRequestedThreads) {
  LoadExecutionContexts contexts;
  const auto first = contexts.policy(2, 1);
  // Only the minimum task count differs from the first policy. It belongs to the policy and not to
  // the pool, so both can share one pool.
  const auto second = contexts.policy(2, 8);
  // The worker count is capped at the available processors, while threads() still reports the
  // number asked for.
  const auto huge = contexts.policy(1000000, 1);
  ASSERT_TRUE(first && second && huge);
  EXPECT_EQ(first->threads(), std::optional<std::size_t>(2));
  EXPECT_EQ(second->minimum_parallel_tasks(), 8u);
  EXPECT_EQ(huge->threads(), std::optional<std::size_t>(1000000));
  EXPECT_EQ(huge->workers(), execution::available_processors());
  // On a single processor the request for two threads is capped to one worker, and there is no
  // pool to compare.
  if (execution::available_processors() >= 2) {
    EXPECT_EQ(first->context().pool(), second->context().pool());
    EXPECT_NE(first->context().pool(), nullptr);
  }
  const auto automatic = contexts.policy(std::nullopt, 1);
  ASSERT_TRUE(automatic.has_value());
  // The automatic choice and the oversized request end at the same worker count. With 4 processors
  // the pools have 2 and 4 workers, so two contexts; with 2 processors all four policies share
  // one.
  EXPECT_EQ(automatic->context().pool(), huge->context().pool());
  // Two pools unless the automatic worker count is also 2 (or 1, without a pool).
  EXPECT_EQ(contexts.context_count(), execution::available_processors() > 2 ? 2u : 1u);
  EXPECT_EQ(contexts.policy(0, 1).error().message(), "threads must be automatic or a positive integer");
  EXPECT_EQ(contexts.policy(1, 0).error().message(), "minimum_parallel_tasks must be a positive integer");
}

}  // namespace
}  // namespace velkarinth::persistence
