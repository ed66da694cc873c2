// Fuzzes the folding of workspace-relative paths. Invariant: whatever the input, the
// path Resolve returns is the root or lies below it, with no "." or ".." part left, and it
// is the root joined with Fold's result.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "workspace/workspace.h"
#include "workspace/workspace_testing.h"

namespace {

std::string g_temp;

[[gnu::noinline]] vesk::workspace::Workspace MakeWorkspace() {
  char tmpl[] = "/tmp/vesk-fold-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  g_temp = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_temp, ec);
  });
  auto opened = vesk::workspace::OpenForTest(g_temp + "/root");
  if (!opened) std::abort();
  return std::move(*opened);
}

const vesk::workspace::Workspace& TestWorkspace() {
  static const vesk::workspace::Workspace ws = MakeWorkspace();
  return ws;
}

bool CleanBelow(const std::string& rel) {
  if (rel.empty()) return true;
  if (rel.front() == '/' || rel.back() == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string part =
        rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string rel(reinterpret_cast<const char*>(data), size);
  const auto& ws = TestWorkspace();
  const std::string folded = vesk::workspace::Workspace::Fold(rel);
  if (!CleanBelow(folded)) std::abort();
  auto resolved = ws.Resolve(rel);
  if (!resolved) {
    // Nothing below a fresh root is a link, so only a NUL byte may be refused.
    if (rel.find('\0') == std::string::npos) std::abort();
    return 0;
  }
  const std::string& root = ws.Root();
  const std::string want = folded.empty() ? root : root + "/" + folded;
  if (*resolved != want) std::abort();
  return 0;
}
