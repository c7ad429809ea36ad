// The one place where native failures become Python exceptions. Every
// function returns null after one of these has set the exception.
#pragma once

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "execution/resource_failure.hpp"
#include "py/reference.hpp"

namespace velkarinth::py {

// An error value of the system: a failed check, validation, computation,
// parse or lookup. Its message reaches Python unchanged as ValueError. Here
// and in every raiser below, bytes of a message that are not UTF-8 (a file
// name quoted as the system gave it) read as "\xe9" escapes.
PyObject* raise_value_error(std::string_view message);
// Memory that ran out (a failed allocation, reported by the module it failed
// in): MemoryError with the module's message. A size that overflows before
// anything is allocated is a ValueError like any other refused input.
PyObject* raise_memory_error(std::string_view message);
// Adds a note (BaseException.add_note) to the exception being raised, for
// help that a fixed message has no room for; the exception stays as it was
// if the note cannot be added.
void add_exception_note(std::string_view note);

template <class E>
concept HasMessageMember = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string_view>;
};
template <class E>
concept HasMessageFunction = requires(const E& e) {
  { message(e) } -> std::convertible_to<std::string_view>;
};

// The one-line message of an error value, for work that runs without the
// interpreter lock and hands its failure back as text.
template <class E>
  requires HasMessageMember<E> || HasMessageFunction<E>
std::string error_message(const E& error) {
  if constexpr (HasMessageMember<E>) {
    return std::string(error.message());
  } else {
    return std::string(message(error));
  }
}

template <class E>
  requires HasMessageMember<E> || HasMessageFunction<E>
PyObject* raise_error(const E& error) {
  if (execution::reports_resource_failure(error)) return raise_memory_error(error_message(error));
  return raise_value_error(error_message(error));
}

// A failure met without the interpreter lock, raised once the lock is back:
// its message, for invalid options the rule they break as the note, and
// whether memory ran out. A message alone converts to one, so that runs
// returning text still compose.
struct Refusal {
  Refusal(std::string message_text, std::optional<std::string> note_text = std::nullopt)
      : message(std::move(message_text)), note(std::move(note_text)) {}
  Refusal(const char* message_text) : message(message_text) {}  // NOLINT(google-explicit-constructor): as a text

  // The refusal of an error value: its message, and MemoryError when it
  // reports memory running out.
  template <class E>
    requires HasMessageMember<E> || HasMessageFunction<E>
  static Refusal of(const E& error, std::optional<std::string> note_text = std::nullopt) {
    Refusal refusal(error_message(error), std::move(note_text));
    refusal.out_of_memory = execution::reports_resource_failure(error);
    return refusal;
  }

  std::string message;
  std::optional<std::string> note;
  bool out_of_memory = false;
};

// The same as the failure of a result whose error is that error value.
template <class E>
  requires HasMessageMember<E> || HasMessageFunction<E>
std::unexpected<Refusal> message_failure(const E& error) {
  return std::unexpected(Refusal::of(error));
}

// MemoryError when memory ran out, else the ValueError of the message, with
// the note when there is one.
PyObject* raise_refusal(const Refusal& refusal);

// Invalid options with the rule they break (when named), as a refusal or
// raised at once.
template <class E>
  requires HasMessageMember<E> || HasMessageFunction<E>
std::unexpected<Refusal> options_refusal(const E& error, const std::optional<std::string>& broken_rule) {
  return std::unexpected(Refusal::of(error, broken_rule));
}
template <class E>
  requires HasMessageMember<E> || HasMessageFunction<E>
PyObject* raise_options_error(const E& error, const std::optional<std::string>& broken_rule) {
  return raise_refusal(Refusal::of(error, broken_rule));
}

// The refusal of an error value that carries its own note (a Pawley error
// naming the broken rule of its controls).
template <class E>
  requires HasMessageMember<E> && requires(const E& e) {
    { e.note() } -> std::convertible_to<std::optional<std::string>>;
  }
std::unexpected<Refusal> noted_failure(const E& error) {
  return std::unexpected(Refusal::of(error, error.note()));
}

// A file-system failure inside a reader: the OSError subclass of its kind,
// created with the message as its only argument (errno, strerror and
// filename stay None). A failure the operating system reported reads
// "{description} (os error {number})".
PyObject* raise_os_error(std::error_code failure);
// A failure of the OSError family without an operating-system number, such
// as content that is not valid UTF-8.
PyObject* raise_os_error(std::errc kind, std::string_view message);

// A CIF construct of an unsupported kind met in strict mode.
PyObject* raise_not_implemented(std::string_view message);
// A conflicting use of one native object.
PyObject* raise_runtime_error(std::string_view message);

// The TypeError of an argument that has the wrong kind:
// "argument '{name}': '{type}' object cannot be cast as '{target}'".
PyObject* raise_cannot_cast(const char* parameter, PyObject* received, std::string_view target);

// The TypeError of an argument of the right type but the wrong form:
// "argument '{name}': {text}".
PyObject* raise_argument_type_error(const char* parameter, std::string_view text);

// Replaces a TypeError set by the interpreter's own conversion protocols with
// "argument '{name}': {text}" (keeping its cause); other exceptions stay.
void prefix_argument_type_error(const char* parameter);

// The exception for std::bad_alloc and other native exceptions that reach
// the binding boundary.
PyObject* raise_from_native_exception();

}  // namespace velkarinth::py
