// Error values. Every fallible operation returns Result<T>; no exception crosses
// a component boundary.
//
// An Error carries its message and the identities of the fixed errors and the
// operating-system error number in its chain, so that wrapping ("context: cause")
// keeps the cause testable:
//
//   inline const vesk::ErrorCode kErrEscapes{"path escapes workspace"};
//   return vesk::Fail(kErrEscapes);
//   ...
//   if (r.error().Is(kErrEscapes)) ...
//   return vesk::Fail(r.error().Wrap("read config"));     // "read config: path escapes workspace"
//   return vesk::Fail(vesk::Error::Wrapf(kErrOutside, r.error()));  // "<fixed>: <cause>", both testable
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace vesk {

// The identity of a fixed error. Compared by address: declare each one once, as an
// inline constant in the owning component's header.
struct ErrorCode {
  const char* text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(const ErrorCode& code) : message_(code.text), codes_{&code} {}  // NOLINT: implicit on purpose

  // An operating-system error in Go's *PathError form: "open /abs/path: no such file or directory".
  static Error Os(std::string_view op, std::string_view path, int err);
  // A system-call error without a path: "op: cause".
  static Error Sys(std::string_view op, int err);
  // The fixed error's text, ": " and the cause, keeping both identities.
  static Error Wrapf(const ErrorCode& code, const Error& cause);
  // A formatted message that keeps the identities of `cause`.
  static Error WithCause(std::string message, const Error& cause);

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }

  // True when this error, or any error it wraps, is `code`.
  bool Is(const ErrorCode& code) const;
  // The errno of an operating-system error in the chain, or 0.
  int sys_errno() const { return errno_; }
  bool IsNotExist() const { return errno_ == ENOENT; }
  bool IsExist() const { return errno_ == EEXIST; }

  // "context: message", keeping every identity.
  Error Wrap(std::string_view context) const;

  bool operator==(const Error& o) const { return message_ == o.message_; }

 private:
  std::string message_;
  std::vector<const ErrorCode*> codes_;
  int errno_ = 0;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(const ErrorCode& code) { return tl::unexpected<Error>(Error(code)); }
inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> Fail(const char* message) {
  return tl::unexpected<Error>(Error(std::string(message)));
}
inline Status Ok() { return {}; }

// The text the operating system gives for an errno, in Go's lower-case wording
// ("no such file or directory", "permission denied", "file exists").
std::string ErrnoText(int err);

}  // namespace vesk
