// Runs test code as another account for the file system: sockets made there belong to it.
#pragma once

#include <sys/fsuid.h>
#include <sys/types.h>

#include <thread>
#include <utility>

namespace vesk::testing {

// The uid of the account "nobody", whose sockets stand for another user's.
inline constexpr uid_t kNobody = 65534;

// Runs `f` on a thread of its own whose file-system uid is `uid` (the rest of the process
// keeps its own) and gives its result. A socket created by `f` is owned by `uid`. Needs root
// (CAP_SETUID); without it `f` runs as this process's own user.
template <typename F>
auto AsUser(uid_t uid, F f) {
  decltype(f()) out;
  std::thread([&] {
    const uid_t before = static_cast<uid_t>(::setfsuid(uid));
    out = f();
    ::setfsuid(before);
  }).join();
  return out;
}

}  // namespace vesk::testing
