// CIF syntax: text to tokens to a document of data blocks. A strict subset
// of CIF 1.1; no numbers are parsed and no tag is interpreted here.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>
#include <vector>

#include "io/cif/document.hpp"
#include "io/cif/io_error.hpp"
#include "io/cif/read_limits.hpp"

namespace velkarinth::io {

enum class TokenKind { Bare, Quoted, TextField };

// One lexical token. The text views the input: for a quoted value the
// content between the quotes, for a text field the content trimmed of
// white space.
struct Token {
  std::string_view text;
  std::size_t line = 0;  // 1-based line where the token begins
  TokenKind kind = TokenKind::Bare;
};

// Splits the whole text into tokens; the first lexical error ends it.
std::expected<std::vector<Token>, CifIoError> tokenize(std::string_view text);

// A bare token whose first five bytes are data_ in any case.
bool is_data_heading(const Token& token);
// A bare token that starts a tag, a block, a loop or one of save_, stop_,
// global_: where a loop's values end.
bool starts_item(const Token& token);
// Bare ? is unknown, bare . missing, everything else text.
CifValue token_value(const Token& token);

// Parses CIF text into its blocks under limits.max_blocks and
// limits.max_loop_rows.
std::expected<CifDocument, CifIoError> parse_document(std::string_view text, const CifReadLimits& limits);

}  // namespace velkarinth::io
