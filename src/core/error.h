// Error values: a message plus an optional typed payload and a chain of causes.
// Wrapping prepends a short step prefix; typed causes are found by walking the
// chain, never by matching text.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace ravo {

// Canonical classes of failure that callers branch on.
enum class ErrorCode {
  kUnknown,
  kCanceled,          // the context was cancelled
  kDeadlineExceeded,  // a context deadline or client time-out expired
  kTransport,         // no HTTP response was obtained
  kNotExist,          // a file or directory does not exist
};

class [[nodiscard]] Error {
 public:
  Error() = delete;
  explicit Error(std::string message, ErrorCode code = ErrorCode::kUnknown);

  // A new error whose text is "<prefix>: <cause text>" and whose cause is `cause`.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // Like Wrap, but the text is given whole (for messages that embed the cause).
  static Error WrapText(std::string text, const Error& cause);
  // Joins several errors; the text is each text on its own line.
  static Error Join(const std::vector<Error>& errors);
  // An error carrying a typed payload that callers can find with As<T>().
  template <class T>
  static Error WithPayload(std::string message, T payload, ErrorCode code = ErrorCode::kUnknown) {
    Error e(std::move(message), code);
    e.impl_->payload = std::move(payload);
    return e;
  }

  // A wrapping error that also carries a typed payload.
  template <class T>
  static Error WrapWithPayload(std::string text, T payload, const Error& cause) {
    Error e = WrapText(std::move(text), cause);
    e.impl_->payload = std::move(payload);
    return e;
  }

  static Error Canceled();
  static Error DeadlineExceeded(std::string detail = {});

  const std::string& Message() const { return impl_->text; }
  ErrorCode Code() const { return impl_->code; }

  // True when this error or any cause in the chain has `code`.
  bool Is(ErrorCode code) const;
  // First payload of type T in the chain, or nullptr.
  template <class T>
  const T* As() const {
    if (const T* p = std::any_cast<T>(&impl_->payload)) return p;
    for (const auto& c : impl_->causes)
      if (const T* p = c.As<T>()) return p;
    return nullptr;
  }
  const std::vector<Error>& Causes() const { return impl_->causes; }

 private:
  struct Impl {
    std::string text;
    ErrorCode code = ErrorCode::kUnknown;
    std::any payload;
    std::vector<Error> causes;
  };
  std::shared_ptr<Impl> impl_;
};

// The outcome of a fallible call. Must be used: a dropped error is a
// compile error (-Werror=unused-result), so no failure is lost quietly.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> Wrapped(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(prefix, cause));
}
inline std::unexpected<Error> Unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }

// Early returns that keep handlers short:
//   RAVO_TRY(SaveProfile(name, p));                // returns the error as is
//   RAVO_ASSIGN_OR_RETURN(auto file, config::Load());
#define RAVO_TRY(expr)                                                  \
  do {                                                                  \
    if (auto ravo_try_result_ = (expr); !ravo_try_result_)              \
      return ::std::unexpected<::ravo::Error>(ravo_try_result_.error()); \
  } while (0)

#define RAVO_CONCAT_INNER_(a, b) a##b
#define RAVO_CONCAT_(a, b) RAVO_CONCAT_INNER_(a, b)
#define RAVO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                   \
  auto tmp = (expr);                                                  \
  if (!tmp) return ::std::unexpected<::ravo::Error>(tmp.error());     \
  lhs = std::move(*tmp)
#define RAVO_ASSIGN_OR_RETURN(lhs, expr) \
  RAVO_ASSIGN_OR_RETURN_IMPL_(RAVO_CONCAT_(ravo_assign_result_, __LINE__), lhs, expr)

}  // namespace ravo
