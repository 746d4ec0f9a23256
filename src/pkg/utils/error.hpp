#pragma once
// Error values and Result<T>: expected failures travel as values, never as exceptions.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace mailgauge::utils {

// What kind of failure an Error is, for the few callers that must tell them apart.
enum class ErrorCode {
  kGeneric,
  kEof,               // the peer ended the stream
  kTimeout,           // an operation ran past its deadline
  kServerClosed,      // the HTTP server was shut down on purpose
  kDeadlineExceeded,  // a graceful shutdown ran out of time
  kCanceled,          // a wait was cut short because the process stops
};

// An error: a lower-case text that already holds its causes ("failed to x: cause").
// Copyable value type; thread-compatible.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorCode code = ErrorCode::kGeneric) : text_(std::move(text)), code_(code) {}

  // "prefix" + cause's text, keeping the cause's code.
  static Error Wrap(std::string_view prefix, const Error& cause) {
    return Error(std::string(prefix) + cause.text_, cause.code_);
  }

  const std::string& Text() const { return text_; }
  bool Is(ErrorCode c) const { return code_ == c; }

 private:
  std::string text_;
  ErrorCode code_ = ErrorCode::kGeneric;
};

inline Error Eof() { return Error("EOF", ErrorCode::kEof); }

// A value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;
inline Status Ok() { return {}; }

// "op path: reason" with the system's reason in lower case, so that it reads on as
// part of a longer message ("open /x: no such file or directory").
Error SysError(std::string_view op, std::string_view path, int errnum);
// The system's text for errnum, first letter lower-cased.
std::string ErrnoText(int errnum);

}  // namespace mailgauge::utils

template <>
struct fmt::formatter<mailgauge::utils::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const mailgauge::utils::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
