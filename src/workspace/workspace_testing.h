// For tests, benchmarks and fuzzers only: a workspace in a folder of the test's own.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "workspace/workspace.h"

namespace vesk::workspace {

// The workspace at `root`, made (0700, with its parents) when missing and held as opened here.
// The agent's own is held only as the walk that judged it opened it (config::HoldFolder).
inline Result<Workspace> OpenForTest(std::string_view root) {
  auto abs = AbsPath(root);
  if (!abs) return Fail(abs.error());
  if (auto made = MkdirAll(*abs, 0700); !made) return Fail(made.error());
  UniqueFd fd(::open(abs->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(Error::Os("open", *abs, errno));
  return Workspace::Adopt(*abs, std::move(fd));
}

}  // namespace vesk::workspace
