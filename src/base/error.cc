/*
 * Builds Error values. Operating-system failures come out as "op path: cause" or "op: cause", with
 * the errno kept. Wrapped errors gain a prefix on their message but carry over the list of
 * fixed-error identities and the errno, so Is and IsNotExist still answer for the cause.
 */
#include "base/error.h"

#include <cstring>

#include "base/text.h"

namespace vesk {

std::string ErrnoText(int err) {
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);  // GNU variant
  std::string out = s ? s : "unknown error";
  // glibc capitalises its texts; Go (and this program) use them lower-cased.
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' &&
      !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    // A text whose second letter is also a capital, as in an acronym, keeps its case; "Permission
    // denied" becomes "permission denied".
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

Error Error::Os(std::string_view op, std::string_view path, int err) {
  Error e(std::string(op) + " " + text::Shown(path) + ": " + ErrnoText(err));
  e.errno_ = err;
  return e;
}

Error Error::Sys(std::string_view op, int err) {
  Error e(std::string(op) + ": " + ErrnoText(err));
  e.errno_ = err;
  return e;
}

Error Error::Wrapf(const ErrorCode& code, const Error& cause) {
  Error e = cause.Wrap(code.text);
  // The outer code goes in front of the identities copied from cause.
  e.codes_.insert(e.codes_.begin(), &code);
  return e;
}

Error Error::WithCause(std::string message, const Error& cause) {
  Error e(std::move(message));
  e.codes_ = cause.codes_;
  e.errno_ = cause.errno_;
  return e;
}

bool Error::Is(const ErrorCode& code) const {
  for (const ErrorCode* c : codes_) {
    if (c == &code) return true;
  }
  return false;
}

Error Error::Wrap(std::string_view context) const {
  Error e(std::string(context) + ": " + message_);
  e.codes_ = codes_;
  e.errno_ = errno_;
  return e;
}

}  // namespace vesk
