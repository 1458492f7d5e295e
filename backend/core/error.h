#pragma once
// One error type for the whole back end: a text and an optional wrapped cause.
// wrap("configuration validation failed", err) reads "configuration validation failed: <cause>".

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace veltrano::core {

// Identity tag for errors callers must recognise through any number of wrappers.
// Compare by address: declare one `inline constexpr ErrorKind` per kind.
struct ErrorKind {
  std::string_view name;
};

class Error {
 public:
  explicit Error(std::string message, const ErrorKind* kind = nullptr)
      : message_(std::move(message)), kind_(kind) {}

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // The full text, outermost context first.
  std::string text() const;
  // This layer's own text, without the cause.
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  const ErrorKind* kind() const { return kind_; }

  // True when this error or any error it wraps carries `kind`.
  bool is(const ErrorKind& kind) const;

  friend Error wrap(std::string context, Error cause);

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

Error wrap(std::string context, Error cause);

// The system's text for an errno value, in lower case ("connection refused").
std::string errnoText(int err);

template <typename T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error::format(f, std::forward<Args>(args)...));
}
inline std::unexpected<Error> failWrap(std::string context, Error cause) {
  return std::unexpected(wrap(std::move(context), std::move(cause)));
}

}  // namespace veltrano::core

template <>
struct fmt::formatter<veltrano::core::Error> : fmt::formatter<std::string_view> {
  auto format(const veltrano::core::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
