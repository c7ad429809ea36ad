/*
 * Checks the CIF tokenizer and document parser beneath the structure import: which texts are
 * refused and at which line, how values are unquoted, and how blocks store and find them. Text
 * goes through parse_document, which yields blocks holding single items and loop columns, and the
 * tests then query these with first_raw, first_column and all_tags. Refusals compare the whole
 * message, line included, so they also fix which of two errors is reported first.
 */
#include <gtest/gtest.h>

#include <string>

#include "io/cif/syntax.hpp"

namespace velkarinth::io {
namespace {

constexpr CifReadLimits kLimits{1 << 20, 10, 100, 100};

// Uses EXPECT_TRUE because the ASSERT_ macros return without a value and cannot be used in a
// function that returns one. A refused text is reported as a failure and yields an empty document.
CifDocument parse_ok(std::string_view text, const CifReadLimits& limits = kLimits) {
  auto document = parse_document(text, limits);
  EXPECT_TRUE(document) << (document ? "" : document.error().message());
  return document ? *document : CifDocument{};
}

// Wraps one tag in the candidate list that first_raw takes, and returns a reference to the stored
// value, so the block must outlive its use.
const CifValue& item(const CifBlock& block, std::string_view tag) {
  const std::string_view tags[] = {tag};
  const auto found = block.first_raw(tags);
  EXPECT_TRUE(found) << tag;
  // Static, so the returned reference stays valid after the call. The text differs from the values
  // expected below, so an absent tag also fails the comparison that follows.
  static const CifValue none = CifValue::make_text("<absent>");
  return found ? *found->value : none;
}

// One refused text; name only labels the case in the failure trace.
struct Refusal {
  const char* name;
  std::string text;
  CifIoError::Kind kind;
  std::string message;
};

TEST(CifSyntax, RefusalsNameTheLine) {
  using K = CifIoError::Kind;
  // Lines count from 1, and LF, CR and CRLF each end one line. An error names the line where the
  // unfinished construct began: the opening quote or semicolon, the loop_ word or the tag without
  // a value. A loop with tags but no values is refused too, although 0 is divisible by the column
  // count. Only the bare word save_ gets the save frame message; save_frame counts as a stray
  // value.
  const Refusal cases[] = {
      {"empty", "", K::Invalid, "CIF document contains no data blocks"},
      {"comments only", "# one\n  # two\n", K::Invalid, "CIF document contains no data blocks"},
      {"tag before heading", "\n_cell_length_a 5\ndata_x\n", K::Syntax,
       "invalid CIF syntax at line 2: expected a data_ block heading"},
      {"duplicate block", "data_a\n_x 1\ndata_b\n_x 1\ndata_a\n_x 2\n", K::Syntax,
       "invalid CIF syntax at line 5: CIF data block names must be unique"},
      {"quote at end", "data_a\n_x '", K::Syntax, "invalid CIF syntax at line 2: unterminated quoted value"},
      {"quote never closed", "data_a\n_x 'abc", K::Syntax, "invalid CIF syntax at line 2: unterminated quoted value"},
      {"quote before word", "data_a\n_x 'abc'def", K::Syntax, "invalid CIF syntax at line 2: unterminated quoted value"},
      {"quote crosses line", "data_a\n_x 'ab\nc'\n", K::Syntax, "invalid CIF syntax at line 2: quoted value crosses a line"},
      {"quote crosses CR", "data_a\r_x \"ab\rc\"\r", K::Syntax,
       "invalid CIF syntax at line 2: quoted value crosses a line"},
      {"text field open", "data_a\n_x\n;abc\n\n", K::Syntax,
       "invalid CIF syntax at line 3: unterminated semicolon text field"},
      {"control character", "data_a\n_x 1\n\x01", K::Syntax, "invalid CIF syntax at line 3: unsupported control character"},
      {"vertical tab", "data_a\n\x0b_x 1\n", K::Syntax, "invalid CIF syntax at line 2: unsupported control character"},
      {"delete", "data_a\r\n\r\n\x7f", K::Syntax, "invalid CIF syntax at line 3: unsupported control character"},
      {"loop without tags", "data_a\nloop_\n1 2\n", K::Syntax, "invalid CIF syntax at line 2: loop_ has no tags"},
      {"loop 2 tags 3 values", "data_a\nloop_ _a _b\n1 2 3\n", K::Syntax,
       "invalid CIF syntax at line 2: loop value count is not divisible by its column count"},
      {"loop then loop", "data_a\nloop_ _a _b\nloop_ _c\n1\n", K::Syntax,
       "invalid CIF syntax at line 2: loop value count is not divisible by its column count"},
      {"loop at end", "data_a\n_x 1\nloop_ _a\n", K::Syntax,
       "invalid CIF syntax at line 3: loop value count is not divisible by its column count"},
      {"tag then tag", "data_a\n_x\n_y 1\n", K::Syntax, "invalid CIF syntax at line 2: tag is missing its value"},
      {"tag then loop", "data_a\n_x\nloop_ _y 1\n", K::Syntax, "invalid CIF syntax at line 2: tag is missing its value"},
      {"tag at end", "data_a\n_x 1\n_y", K::Syntax, "invalid CIF syntax at line 3: tag is missing its value"},
      {"tag then heading", "data_a\n_x\ndata_b\n", K::Syntax, "invalid CIF syntax at line 2: tag is missing its value"},
      {"save frame", "data_a\nsave_\n", K::Syntax,
       "invalid CIF syntax at line 2: save frames, stop_, and global_ are not supported"},
      {"global", "data_a\n_x 1\nGLOBAL_\n", K::Syntax,
       "invalid CIF syntax at line 3: save frames, stop_, and global_ are not supported"},
      {"named save frame", "data_a\nsave_frame\n", K::Syntax,
       "invalid CIF syntax at line 2: unexpected value outside a tag or loop"},
      {"stray value", "data_a\n_x 1 2\n", K::Syntax, "invalid CIF syntax at line 2: unexpected value outside a tag or loop"},
      {"stray quoted", "data_a\n'_x' 1\n", K::Syntax, "invalid CIF syntax at line 2: unexpected value outside a tag or loop"},
      // The whole text is tokenised first: a lexical error after a block error wins.
      {"lexical error first", "_x 1\ndata_a\n_y 'open", K::Syntax,
       "invalid CIF syntax at line 3: unterminated quoted value"},
      {"CRLF lines", "data_a\r\n_x 1\r\n\r\n_y\r\n", K::Syntax, "invalid CIF syntax at line 4: tag is missing its value"},
      {"CR lines", "data_a\r_x 1\r\r_y\r", K::Syntax, "invalid CIF syntax at line 4: tag is missing its value"},
      {"lines after text field", "data_a\n_x\n;\nline\nline\n;\n_y\n", K::Syntax,
       "invalid CIF syntax at line 7: tag is missing its value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto document = parse_document(c.text, kLimits);
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error().kind(), c.kind);
    EXPECT_EQ(document.error().message(), c.message);
  }
}

TEST(CifSyntax, QuotesCloseOnlyBeforeABlank) {
  const auto document = parse_ok(
      "data_a\n"
      "_a 'it''s'\n"       // a doubled quote followed by letters is content
      "_b 'O'Neil' \n"     // a quote followed by a letter is content
      "_c \"say 'hi'\"\n"  // the other quote character is content
      "_d 'x'\t_e y\n"     // closed by a tab; the next token follows
      "_f ''\n"            // empty
      "_g don't\n"         // a quote inside a bare word
      "_h 'end'");         // closed by the end of the text
  const auto& block = document.blocks[0];
  EXPECT_EQ(item(block, "_a").text, "it''s");
  EXPECT_EQ(item(block, "_b").text, "O'Neil");
  EXPECT_EQ(item(block, "_c").text, "say 'hi'");
  EXPECT_EQ(item(block, "_d").text, "x");
  EXPECT_EQ(item(block, "_e").text, "y");
  // Compares the whole value, not just its text, so an empty quoted string must be text and not an
  // unknown or missing value.
  EXPECT_EQ(item(block, "_f"), CifValue::make_text(""));
  EXPECT_EQ(item(block, "_g").text, "don't");
  EXPECT_EQ(item(block, "_h").text, "end");
}

TEST(CifSyntax, UnknownAndMissingOnlyWhenBare) {
  // Quotes or a text field turn ? and . into ordinary text, and so does any further character in
  // the word, as in ?x.
  const auto document = parse_ok("data_a\n_a ?\n_b .\n_c '?'\n_d \".\"\n_e\n;\n?\n;\n_f ?x\n");
  const auto& block = document.blocks[0];
  EXPECT_EQ(item(block, "_a"), CifValue::unknown());
  EXPECT_EQ(item(block, "_b"), CifValue::missing());
  EXPECT_EQ(item(block, "_c"), CifValue::make_text("?"));
  EXPECT_EQ(item(block, "_d"), CifValue::make_text("."));
  EXPECT_EQ(item(block, "_e"), CifValue::make_text("?"));
  EXPECT_EQ(item(block, "_f"), CifValue::make_text("?x"));
}

TEST(CifSyntax, TextFields) {
  const auto document = parse_ok(
      "data_a\n"
      "_a\n;\n  first line\n  second # not a comment\n;\n"
      "_b\n;\n\n   \n;\n"
      "_c\n;inline start\n; _d after\n"
      "_e x;y\n");
  const auto& block = document.blocks[0];
  // Blank space around the whole field is trimmed, but the indent of the second line stays, and #
  // starts no comment inside a field.
  EXPECT_EQ(item(block, "_a").text, "first line\n  second # not a comment");
  EXPECT_EQ(item(block, "_b"), CifValue::make_text(""));
  EXPECT_EQ(item(block, "_c").text, "inline start");
  // The closing semicolon ends the field at once, so a tag may follow on the same line.
  EXPECT_EQ(item(block, "_d").text, "after");
  // A semicolon opens a text field only at the start of a line.
  EXPECT_EQ(item(block, "_e").text, "x;y");
  // The token starts at the opening ';' line.
  const auto tokens = tokenize("data_a\n_a\n;\nx\n;\n");
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->size(), 3u);
  EXPECT_EQ((*tokens)[2].line, 3u);
  EXPECT_EQ((*tokens)[2].kind, TokenKind::TextField);
}

TEST(CifSyntax, CommentsEndWords) {
  // A # ends a bare word or heading even with no blank before it, but inside quotes it is content.
  const auto document = parse_ok("data_a#comment\n_x abc#def\n_y 'a#b'\n");
  EXPECT_EQ(document.blocks[0].name, "a");
  EXPECT_EQ(item(document.blocks[0], "_x").text, "abc");
  EXPECT_EQ(item(document.blocks[0], "_y").text, "a#b");
}

TEST(CifSyntax, BlocksAndCase) {
  // Keywords match in any case and tags are stored in lower case, but block names keep their case,
  // so Alpha and alpha are two blocks and not a duplicate. A heading without a name is numbered by
  // its position, here the third.
  const auto document = parse_ok("DATA_Alpha\n_Cell_Length_A 5\ndata_alpha\nLoop_ _X _Y\n1 2 3 4\ndata_\n_z 1\n");
  ASSERT_EQ(document.blocks.size(), 3u);
  EXPECT_EQ(document.blocks[0].name, "Alpha");
  EXPECT_EQ(document.blocks[1].name, "alpha");
  EXPECT_EQ(document.blocks[2].name, "unnamed_3");
  EXPECT_EQ(document.blocks[0].items[0].first, "_cell_length_a");
  EXPECT_EQ(item(document.blocks[0], "_CELL_LENGTH_A").text, "5");
  const auto& loop = document.blocks[1].loops.at(0);
  EXPECT_EQ(loop.columns[0].first, "_x");
  // Values are written row by row but stored by column: 1 2 3 4 under two tags gives {1, 3} and
  // {2, 4}.
  EXPECT_EQ(loop.columns[0].second, (std::vector{CifValue::make_text("1"), CifValue::make_text("3")}));
  EXPECT_EQ(loop.columns[1].second, (std::vector{CifValue::make_text("2"), CifValue::make_text("4")}));
  EXPECT_EQ(parse_ok("data_\n").blocks[0].name, "unnamed_1");
}

TEST(CifSyntax, Lookups) {
  // Each value says where it was written, so the checks show which source a lookup chose. Words
  // such as loop_a1 are plain values, as only loop_ alone is the keyword. The tags _a and _b occur
  // both as items and as loop columns.
  const auto document = parse_ok(
      "data_a\n_b item_b\nloop_ _a _c\nloop_a1 c1 loop_a2 c2\nloop_ _b _d\nloop_b d\n_a item_a\n_a item_a_again\n");
  const auto& block = document.blocks[0];
  const std::string_view a_b[] = {"_a", "_b"};
  const auto raw = block.first_raw(a_b);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->tag, "_a");
  EXPECT_EQ(raw->value->text, "item_a");  // items before loops for one candidate
  const std::string_view c_b[] = {"_c", "_b"};
  EXPECT_EQ(block.first_raw(c_b)->value->text, "c1");  // an earlier candidate in a loop wins
  const std::string_view b_only[] = {"_B"};
  const auto column = block.first_column(b_only);
  ASSERT_TRUE(column);
  EXPECT_EQ(column->values.size(), 1u);
  // first_column looks at loops alone, so the item _b is passed over although first_raw would
  // prefer it.
  EXPECT_EQ(column->values[0].text, "loop_b");
  const std::string_view none[] = {"_zz"};
  EXPECT_FALSE(block.first_raw(none));
  EXPECT_FALSE(block.first_column(none));
  // Items come first and loop columns after them, each in text order. Repeats are kept, so _a
  // appears three times: twice as an item and once as a column.
  EXPECT_EQ(block.all_tags(), (std::vector<std::string_view>{"_b", "_a", "_a", "_a", "_c", "_b", "_d"}));
}

TEST(CifSyntax, LoopRowAndBlockLimits) {
  const std::string three_rows = "data_a\nloop_ _x _y\n1 2\n3 4\n5 6\n";
  CifReadLimits limits = kLimits;
  // The limit counts rows, not values, and is inclusive: six values in two columns make three
  // rows.
  limits.max_loop_rows = 3;
  EXPECT_TRUE(parse_document(three_rows, limits));
  limits.max_loop_rows = 2;
  const auto over = parse_document(three_rows, limits);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), CifIoError::Kind::LimitExceeded);
  EXPECT_EQ(over.error().message(), "CIF loop exceeds max_loop_rows");

  limits = kLimits;
  limits.max_blocks = 1;
  const auto blocks = parse_document("data_a\n_x 1\ndata_b\n_x 1\n", limits);
  ASSERT_FALSE(blocks);
  EXPECT_EQ(blocks.error().kind(), CifIoError::Kind::LimitExceeded);
  EXPECT_EQ(blocks.error().message(), "CIF document exceeds max_blocks");
  // A syntax error inside the block past the limit is reported first.
  const auto inner = parse_document("data_a\n_x 1\ndata_b\n_x\n", limits);
  // The second block is parsed in full before the block count is checked, so its tag without a
  // value is reported and not the limit.
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().message(), "invalid CIF syntax at line 4: tag is missing its value");
}

TEST(CifSyntax, EveryUnderscoreWordAfterLoopIsATag) {
  // Five tags need five values for one row. The quotes around _quoted make it a value; bare, it
  // would be read as a tag and leave _f without a value.
  const auto document = parse_ok("data_a\nloop_ _a _b _c _d _e\n1 2 3 4 5\n_f '_quoted' \n");
  EXPECT_EQ(document.blocks[0].loops[0].columns.size(), 5u);
  EXPECT_EQ(item(document.blocks[0], "_f").text, "_quoted");
}

}  // namespace
}  // namespace velkarinth::io
