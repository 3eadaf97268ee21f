// Errors are values. An Error carries its full user-facing text ("sentence：cause", with the
// full-width colon) and an optional kind that survives wrapping, so callers test the kind,
// never the wording.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace dovrel {

enum class ErrorKind {
  None,
  NotExist,        // the file or folder is absent
  NoText,          // a document converted to no text
  Unsupported,     // a document format we cannot convert
  QuotaExhausted,  // the model service's daily allocation is used up
  Timeout,         // a network call ran out of time
  TooLarge,        // an input passed one of our size caps
  Busy,            // another process holds the lock the work needs; nothing was done
  NoSpace,         // the disk is full, or the user's share of it, or the file outgrew what it may hold
  HostUnknown,     // a network host's name did not resolve
  NoConnection,    // a network host could not be reached, or the connection broke off
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::None)
      : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::None;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// An error result: `return Fail("…");`
inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::None) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// prefix + cause's text, keeping the cause's kind. The prefix carries its own separator,
// usually "…：".
inline Error Wrap(std::string_view prefix, const Error& cause) {
  return Error(std::string(prefix) + cause.text(), cause.kind());
}

}  // namespace dovrel
