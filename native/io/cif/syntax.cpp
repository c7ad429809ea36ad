/*
 * Parses CIF text in two passes. Tokenizer first cuts the whole text into bare, quoted and
 * text-field tokens, then parse_document walks the token vector with one index, which
 * read_block_body and read_loop receive by reference and leave just past what they consumed. The
 * token kind decides meaning throughout: tags, headings and reserved words count only when bare,
 * so quoting turns them into plain values. Token text views the input, which must therefore
 * outlive the tokens. The first error stops the parse and is returned in place of a partial
 * document.
 */
#include "io/cif/syntax.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "io/cif/text.hpp"

namespace velkarinth::io {

namespace {

// These characters end a bare token and must follow a closing quote. The set is ASCII, unlike that
// of whitespace_length_at, so a UTF-8 no-break space stays inside a token.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

CifIoError syntax_error(std::size_t line, const char* message) { return CifIoError::syntax(line, message); }

// Scanner over the text with the line counter; a line ends at LF, CR or CRLF.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}

  // The order of the branches matters: line breaks, comments, quotes and a semicolon in the first
  // column are recognised before the control-character test and the bare-token fallback. Each
  // branch moves pos_ forward or returns, which is what ends the loop.
  std::expected<std::vector<Token>, CifIoError> run() {
    std::vector<Token> tokens;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\f') {
        ++pos_;
      } else if (c == '\n' || c == '\r') {
        pos_ = end_of_line_break(pos_);
        ++line_;
        // Remembering where the line starts is what lets the semicolon branch tell a text-field
        // delimiter from a semicolon further along the line, which begins a bare token.
        line_start_ = pos_;
      } else if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n' && text_[pos_] != '\r') ++pos_;
      } else if (c == '"' || c == '\'') {
        auto token = quoted_value(c);
        if (!token) return std::unexpected(std::move(token.error()));
        tokens.push_back(*token);
      } else if (c == ';' && pos_ == line_start_) {
        auto token = text_field();
        if (!token) return std::unexpected(std::move(token.error()));
        tokens.push_back(*token);
      } else if (const auto b = static_cast<unsigned char>(c); b < 32 || b == 127) {
        return std::unexpected(syntax_error(line_, "unsupported control character"));
      } else {
        // A quote inside a bare token is ordinary text, so O5' stays one token, while # cuts it:
        // abc#def gives abc and then a comment. The first byte is neither blank nor #, so the
        // token has at least one byte.
        const std::size_t begin = pos_;
        while (pos_ < text_.size() && !is_blank(text_[pos_]) && text_[pos_] != '#') ++pos_;
        tokens.push_back({text_.substr(begin, pos_ - begin), line_, TokenKind::Bare});
      }
    }
    return tokens;
  }

 private:
  // Position after the line break starting at pos (CRLF counts as one).
  std::size_t end_of_line_break(std::size_t pos) const {
    if (text_[pos] == '\r' && pos + 1 < text_.size() && text_[pos + 1] == '\n') return pos + 2;
    return pos + 1;
  }

  std::expected<Token, CifIoError> quoted_value(char quote) {
    const std::size_t begin = pos_ + 1;
    for (std::size_t i = begin; i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == '\n' || c == '\r') return std::unexpected(syntax_error(line_, "quoted value crosses a line"));
      // A quote closes the value only before a blank or the end of the text. In 'a dog's life' the
      // second quote is followed by s and is kept, so the value is a dog's life.
      if (c == quote && (i + 1 == text_.size() || is_blank(text_[i + 1]))) {
        pos_ = i + 1;
        return Token{text_.substr(begin, i - begin), line_, TokenKind::Quoted};
      }
    }
    return std::unexpected(syntax_error(line_, "unterminated quoted value"));
  }

  std::expected<Token, CifIoError> text_field() {
    // line_ advances while the field is read, so the opening line is saved for the token and for
    // the unterminated error.
    const std::size_t opening_line = line_;
    const std::size_t begin = pos_ + 1;
    std::size_t i = begin;
    while (true) {
      while (i < text_.size() && text_[i] != '\n' && text_[i] != '\r') ++i;
      if (i >= text_.size()) break;
      // The line counters are updated here because run() never sees the breaks inside a field.
      // When the break was the last thing in the text, the next pass finds i at the end and leaves
      // the loop as unterminated.
      i = end_of_line_break(i);
      ++line_;
      line_start_ = i;
      if (i < text_.size() && text_[i] == ';') {
        // pos_ now lies one past line_start_, so a second semicolon right after the closing one
        // cannot open another field; whatever follows on that line is read as new tokens.
        pos_ = i + 1;
        return Token{trim_whitespace(text_.substr(begin, i - begin)), opening_line, TokenKind::TextField};
      }
    }
    return std::unexpected(syntax_error(opening_line, "unterminated semicolon text field"));
  }

  std::string_view text_;
  // Index of the next unread byte; quoted_value and text_field move it only when they succeed.
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  // Index of the first byte of the current line, kept in step with line_ by both run() and
  // text_field().
  std::size_t line_start_ = 0;
};

bool is_bare_word(const Token& token, std::string_view word) {
  return token.kind == TokenKind::Bare && equals_ascii_case_insensitive(token.text, word);
}

bool is_tag(const Token& token) {
  return token.kind == TokenKind::Bare && !token.text.empty() && token.text.front() == '_';
}

// Reads the loop starting at tokens[pos] (the loop_ token); pos ends on the
// token after its last value.
std::expected<CifLoop, CifIoError> read_loop(const std::vector<Token>& tokens, std::size_t& pos,
                                             const CifReadLimits& limits) {
  // Errors about the shape of the loop are reported at loop_ itself, since pos has moved on by the
  // time they are found.
  const std::size_t loop_line = tokens[pos].line;
  ++pos;
  CifLoop loop;
  while (pos < tokens.size() && is_tag(tokens[pos])) {
    // Tags are lowercased, here and for single items, so a lookup by lowercase name matches
    // whatever case the input used. A repeated tag gets a column of its own.
    loop.columns.emplace_back(ascii_lower(tokens[pos].text), std::vector<CifValue>{});
    ++pos;
  }
  if (loop.columns.empty()) return std::unexpected(syntax_error(loop_line, "loop_ has no tags"));
  const std::size_t first_value = pos;
  while (pos < tokens.size() && !starts_item(tokens[pos])) ++pos;
  const std::size_t value_count = pos - first_value;
  const std::size_t column_count = loop.columns.size();
  // Values must fill whole rows: with 3 columns, 6 values make 2 rows and 7 are refused. A loop
  // with tags but no values is refused with the same message.
  if (value_count == 0 || value_count % column_count != 0) {
    return std::unexpected(syntax_error(loop_line, "loop value count is not divisible by its column count"));
  }
  const std::size_t rows = value_count / column_count;
  // Tested before the columns are reserved, so a loop over the limit costs no column storage.
  if (rows > limits.max_loop_rows) return std::unexpected(CifIoError::limit_exceeded("CIF loop exceeds max_loop_rows"));
  for (std::size_t j = 0; j < column_count; ++j) {
    auto& values = loop.columns[j].second;
    values.reserve(rows);
    // Values are stored row by row, so column j takes each column_count-th token from first_value
    // + j. With 2 columns and 6 values, column 0 gets values 0, 2, 4 and column 1 gets 1, 3, 5.
    for (std::size_t k = first_value + j; k < pos; k += column_count) values.push_back(token_value(tokens[k]));
  }
  return loop;
}

// Reads the body of one block from tokens[pos] up to the next heading.
std::expected<void, CifIoError> read_block_body(const std::vector<Token>& tokens, std::size_t& pos,
                                                const CifReadLimits& limits, CifBlock& block) {
  // The caller must have stepped past its own heading, otherwise the body would end at once as
  // empty. On success pos is at the next heading or at the end of the tokens.
  while (pos < tokens.size() && !is_data_heading(tokens[pos])) {
    const Token& token = tokens[pos];
    if (is_bare_word(token, "loop_")) {
      auto loop = read_loop(tokens, pos, limits);
      if (!loop) return std::unexpected(std::move(loop.error()));
      block.loops.push_back(std::move(*loop));
    } else if (is_tag(token)) {
      // The end test comes first because it guards the access to tokens[pos + 1]. A bare tag or
      // reserved word cannot serve as a value, but a quoted '_x' can.
      if (pos + 1 == tokens.size() || starts_item(tokens[pos + 1])) {
        return std::unexpected(syntax_error(token.line, "tag is missing its value"));
      }
      block.items.emplace_back(ascii_lower(token.text), token_value(tokens[pos + 1]));
      pos += 2;
    } else if (is_bare_word(token, "save_") || is_bare_word(token, "stop_") || is_bare_word(token, "global_")) {
      return std::unexpected(syntax_error(token.line, "save frames, stop_, and global_ are not supported"));
    } else {
      return std::unexpected(syntax_error(token.line, "unexpected value outside a tag or loop"));
    }
  }
  return {};
}

}  // namespace

std::expected<std::vector<Token>, CifIoError> tokenize(std::string_view text) { return Tokenizer(text).run(); }

// The bare word data_ with nothing after it is also a heading; parse_document gives such a block a
// generated name.
bool is_data_heading(const Token& token) {
  return token.kind == TokenKind::Bare && token.text.size() >= 5 &&
         equals_ascii_case_insensitive(token.text.substr(0, 5), "data_");
}

bool starts_item(const Token& token) {
  if (token.kind != TokenKind::Bare) return false;
  if (!token.text.empty() && token.text.front() == '_') return true;
  return is_data_heading(token) || is_bare_word(token, "save_") || is_bare_word(token, "stop_") ||
         is_bare_word(token, "loop_") || is_bare_word(token, "global_");
}

CifValue token_value(const Token& token) {
  // The kind is tested too, so a quoted '?' or '.' stays literal text.
  if (token.kind == TokenKind::Bare && token.text == "?") return CifValue::unknown();
  if (token.kind == TokenKind::Bare && token.text == ".") return CifValue::missing();
  return CifValue::make_text(token.text);
}

std::expected<CifDocument, CifIoError> parse_document(std::string_view text, const CifReadLimits& limits) {
  auto tokens = tokenize(text);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  // Text holding just blanks and comments produces no tokens and ends here.
  if (tokens->empty()) return std::unexpected(CifIoError::invalid("CIF document contains no data blocks"));

  CifDocument document;
  std::unordered_set<std::string> names;
  std::size_t pos = 0;
  while (pos < tokens->size()) {
    const Token& heading = (*tokens)[pos];
    // Can fail only for the first token, because read_block_body succeeds only at a data heading
    // or at the end.
    if (!is_data_heading(heading)) return std::unexpected(syntax_error(heading.line, "expected a data_ block heading"));
    CifBlock block;
    block.name = std::string(trim_whitespace(heading.text.substr(5)));
    // The number is the position of the block, not a count of unnamed ones: an unnamed second
    // block becomes unnamed_2. Generated names go through the same uniqueness test, so a later
    // data_unnamed_2 would be refused.
    if (block.name.empty()) block.name = fmt::format("unnamed_{}", document.blocks.size() + 1);
    if (!names.insert(block.name).second) {
      return std::unexpected(syntax_error(heading.line, "CIF data block names must be unique"));
    }
    ++pos;
    if (auto body = read_block_body(*tokens, pos, limits, block); !body) {
      return std::unexpected(std::move(body.error()));
    }
    document.blocks.push_back(std::move(block));
    // Checked after the block is added, so exactly max_blocks blocks are accepted. The block that
    // goes over is parsed first, and a syntax error in it is reported instead of the limit.
    if (document.blocks.size() > limits.max_blocks) {
      return std::unexpected(CifIoError::limit_exceeded("CIF document exceeds max_blocks"));
    }
  }
  return document;
}

}  // namespace velkarinth::io
