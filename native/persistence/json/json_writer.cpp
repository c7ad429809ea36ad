/*
 * Builds JSON text in out_ one call at a time, with a stack of frames, one per open container,
 * that decides commas, indentation and the path in error messages. Every value goes through
 * begin_value, which sets the separator in an array; in an object key() has done so already. The
 * first failure is kept in error_ and turns later calls into no-ops until finish() returns it.
 * With a sink, text leaves in pieces on the way and finish() hands over the rest.
 */
#include "persistence/json/json_writer.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "crystallography/quoted_text.hpp"
#include "crystallography/unicode_text.hpp"
#include "persistence/json/json_number.hpp"

namespace velkarinth::persistence::json {
namespace {

// A threshold, not a cap: it is tested only before a value, so one long string can make a larger
// piece.
constexpr std::size_t kFlushBytes = 1 << 16;

bool is_identifier(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) return false;
  }
  return true;
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes written as themselves
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, since the bytes of a multi-byte UTF-8 character are 0x80 or more and would be
    // negative in a signed char, passing for control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // For the text a"b, the quote at i = 1 sends out a, then run = 2 leaves b for the append after
    // the loop.
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

}  // namespace

std::string Writer::path() const {
  std::string out;
  for (const Frame& frame : frames_) {
    if (!frame.object) {
      out += fmt::format("[{}]", frame.index);
    } else if (is_identifier(frame.key)) {
      if (!out.empty()) out.push_back('.');
      out += frame.key;
    } else {
      out += '[' + crystallography::quoted(frame.key) + ']';
    }
  }
  return out.empty() ? std::string("the root") : out;
}

void Writer::fail(std::string_view what) {
  error_ = JsonError::writer(fmt::format("{} at {}", what, path()));
}

void Writer::new_line(std::size_t level) {
  if (layout_ == Layout::Compact) return;
  out_.push_back('\n');
  out_.append(2 * level, ' ');
}

// Writes what precedes a value; false once the writer has failed.
bool Writer::begin_value() {
  if (error_) return false;
  flush_if_large();
  if (frames_.empty() || frames_.back().object) return true;  // root, or after its key
  Frame& frame = frames_.back();
  if (frame.empty) {
    frame.empty = false;
  } else {
    out_.push_back(',');
    ++frame.index;
  }
  new_line(frames_.size());
  return true;
}

void Writer::flush_if_large() {
  if (sink_ && out_.size() >= kFlushBytes) {
    sink_(out_);
    out_.clear();
  }
}

void Writer::key(std::string_view name) {
  if (error_) return;
  if (frames_.empty() || !frames_.back().object) return fail("cannot write a key outside an object");
  Frame& frame = frames_.back();
  if (!frame.empty) out_.push_back(',');
  frame.empty = false;
  // Stored before the UTF-8 check so that the path in its failure names this key.
  frame.key.assign(name);
  new_line(frames_.size());
  if (!crystallography::is_valid_utf8(name)) return fail("cannot write text that is not UTF-8");
  append_escaped(out_, name);
  out_.push_back(':');
  if (layout_ == Layout::Indented) out_.push_back(' ');
}

void Writer::begin_container(bool object) {
  if (!begin_value()) return;
  // 127 open containers are allowed; the 128th is refused before its bracket is written.
  if (frames_.size() == kMaxDepth) return fail("cannot write JSON nested deeper than 127 levels");
  out_.push_back(object ? '{' : '[');
  frames_.push_back(Frame{object, true, 0, {}});
}

void Writer::end_container(char close) {
  if (error_) return;
  if (frames_.empty()) return fail("cannot close a container that is not open");
  const bool empty = frames_.back().empty;
  frames_.pop_back();
  // The frame is already popped, so the bracket gets the indentation of the line that opened the
  // container; an empty one closes at once, as [] or {}.
  if (!empty) new_line(frames_.size());
  out_.push_back(close);
}

void Writer::begin_object() { begin_container(true); }
void Writer::end_object() { end_container('}'); }
void Writer::begin_array() { begin_container(false); }
void Writer::end_array() { end_container(']'); }

void Writer::number(double value) {
  if (!begin_value()) return;
  // Checked after begin_value, which has moved an array frame's index on to this element, so the
  // path points at it.
  if (!std::isfinite(value)) return fail("cannot write non-finite number");
  append_number(out_, value);
}

void Writer::signed_integer(std::int64_t value) {
  if (!begin_value()) return;
  char text[24];
  // The longest 64-bit integers take 20 characters, so 24 suffice and the result needs no error
  // check.
  out_.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void Writer::unsigned_integer(std::uint64_t value) {
  if (!begin_value()) return;
  char text[24];
  out_.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void Writer::boolean(bool value) {
  if (!begin_value()) return;
  out_.append(value ? "true" : "false");
}

void Writer::null() {
  if (!begin_value()) return;
  out_.append("null");
}

void Writer::string(std::string_view text) {
  if (!begin_value()) return;
  if (!crystallography::is_valid_utf8(text)) return fail("cannot write text that is not UTF-8");
  append_escaped(out_, text);
}

std::expected<std::string, JsonError> Writer::finish() {
  // Pieces already given to the sink are not taken back, so what it received counts only if
  // finish() succeeds.
  if (error_) return std::unexpected(*error_);
  if (sink_ && !out_.empty()) {
    sink_(out_);
    out_.clear();
  }
  return std::move(out_);
}

void write_value(Writer& out, double value) { out.number(value); }
void write_value(Writer& out, bool value) { out.boolean(value); }
void write_value(Writer& out, std::string_view value) { out.string(value); }

}  // namespace velkarinth::persistence::json
