#pragma once
// Error results shared by every module.
//
// An Error carries a Chinese message that names the failed step, and an
// optional wrapped cause. Sentinel errors are created once and compared by
// identity: Is(err, ErrX) walks the chain of causes, so a sentinel stays
// recognisable however often it was wrapped ("%w").

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  // An empty error: no message, no identity. Used only as a placeholder.
  Error() = default;

  // A new error with its own identity. Declare sentinels with this once
  // (as a function-local static or an inline constant) and compare with Is.
  static Error New(std::string message);

  // A new error whose message is `message` and whose cause is `cause`;
  // Is(result, x) holds whenever Is(cause, x) holds.
  static Error Wrap(std::string message, const Error& cause);

  // "step: cause-message", wrapping cause.
  static Error Step(std::string_view step, const Error& cause);

  const std::string& Message() const;
  const std::string& What() const { return Message(); }
  bool Empty() const { return !node_; }
  explicit operator bool() const { return static_cast<bool>(node_); }

  // The wrapped cause, or an empty error.
  Error Cause() const;

  // True when this error or one of its causes is `target` itself.
  bool Is(const Error& target) const;

  // Same identity (not the same text).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// Formats a message and wraps `cause` (a "...: %w" message). The caller
// writes the cause's message into the format itself, e.g.
//   Wrapf(cause, "读取配置失败: {}", cause.Message())
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status Ok() { return {}; }

// Common sentinels of the base layer.
const Error& ErrCanceled();          // "操作已取消"
const Error& ErrDeadlineExceeded();  // "操作超时"
const Error& ErrClosed();            // "已关闭"

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
