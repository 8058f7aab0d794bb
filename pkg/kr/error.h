#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kr {

// The outcome of an operation that can fail: success, or a one-line message
// naming what failed ("open data.json: No such file or directory").
// Converts to true when it carries a failure, so that a call and its check
// fit on one line: `if (auto err = f()) return err;`.
// A failure that came from the system keeps its error number, so that code
// can branch on the cause (code() == ENOENT) instead of on the words.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0)
      : message_(std::move(message)), code_(code), failed_(true) {}

  // "op path: strerror(err)"; op or path may be empty. code() is err.
  static Error FromErrno(const std::string& op, const std::string& path, int err);

  bool ok() const { return !failed_; }
  explicit operator bool() const { return failed_; }
  const std::string& message() const { return message_; }
  // The system error number behind the failure, or 0 when there is none.
  int code() const { return code_; }

  // Prefixes the message ("unable to insert event: " + message), keeping
  // the cause; success stays success.
  Error Wrap(const std::string& prefix) const {
    return failed_ ? Error(prefix + message_, code_) : Error();
  }

 private:
  std::string message_;
  int code_ = 0;
  bool failed_ = false;
};

// A value or the Error explaining its absence.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : v_(std::move(err)) {}  // NOLINT: implicit on purpose

  bool ok() const { return std::holds_alternative<T>(v_); }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &std::get<T>(v_); }
  const T* operator->() const { return &std::get<T>(v_); }
  T& operator*() & { return std::get<T>(v_); }
  const T& operator*() const& { return std::get<T>(v_); }

  // The failure; a success yields an empty Error.
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

// s as a double-quoted string the way Go's %q writes it, so that a user's
// text stays on one line of a message and sends nothing to a terminal:
// printable characters stay as they are; '"' and '\\' get a backslash;
// \a \b \f \n \r \t \v are written so; other controls as \xHH; other
// non-printable characters as \uHHHH or \UHHHHHHHH; each byte that is not
// part of valid UTF-8 as \xHH.
std::string Quote(std::string_view s);

}  // namespace kr
