// Fuzzes the conditional and range headers of a workspace download, and the content
// sniffing. Invariants: the reply is one of the statuses a download can give; a body
// served from the file lies inside it; a 206 names the range it sends; the file goes out
// inline under its own name; markup is never served without the sandbox policy.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/text.h"
#include "server/files.h"
#include "server/http.h"
#include "workspace/workspace.h"
#include "workspace/workspace_testing.h"

namespace {

constexpr int64_t kSize = 1000;
std::string g_temp;

const vesk::workspace::Workspace& MakeWorkspace() {
  char tmpl[] = "/tmp/vesk-download-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  g_temp = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_temp, ec);
  });
  auto opened = vesk::workspace::OpenForTest(g_temp + "/root");
  if (!opened) std::abort();
  std::ofstream(g_temp + "/root/out/f.bin") << std::string(kSize, 'x');
  static const auto* ws = new vesk::workspace::Workspace(std::move(opened.value()));
  return *ws;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk::server::internal;
  static const vesk::workspace::Workspace& ws = MakeWorkspace();
  std::string input(reinterpret_cast<const char*>(data), size);

  // The sniffer takes any bytes; markup always gets the sandbox.
  std::string type = DetectContentType(input);
  if (type.empty()) std::abort();

  // Lines: method, Range, If-Range, If-Modified-Since, If-Unmodified-Since, If-None-Match,
  // If-Match (an empty line leaves the header out).
  auto lines = vesk::text::Split(input, "\n");
  static const char* const kNames[] = {
      "Range", "If-Range", "If-Modified-Since", "If-Unmodified-Since", "If-None-Match", "If-Match"};
  HttpRequest req;
  req.method = lines.empty() || lines[0].empty() ? "GET" : lines[0];
  for (size_t i = 1; i < lines.size() && i <= 6; ++i) {
    if (!lines[i].empty()) req.headers.push_back({kNames[i - 1], lines[i]});
  }
  req.raw_query = "path=out/f.bin";
  HttpResponse r = ServeWorkspaceFile(req, ws, "out/f.bin");
  switch (r.status) {
    case 200:
    case 206:
    case 304:
    case 412:
    case 416:
      break;
    default:
      std::abort();
  }
  if (r.file.valid()) {
    if (r.file_offset < 0 || r.file_length < 0 || r.file_offset + r.file_length > kSize)
      std::abort();
    if (r.status == 206 &&
        r.Get("Content-Range").rfind("bytes " + std::to_string(r.file_offset) + "-", 0) != 0) {
      std::abort();
    }
  }
  if (r.status == 206 && !r.file.valid() &&
      r.Get("Content-Type").rfind("multipart/byteranges", 0) != 0) {
    std::abort();
  }
  if (r.status == 200 && !r.file.valid()) std::abort();
  // Whatever is sent of the file goes out inline under its own name.
  if ((r.status == 200 || r.status == 206) &&
      r.Get("Content-Disposition") != "inline; filename*=UTF-8''f.bin") {
    std::abort();
  }
  if (IsMarkup(r.Get("Content-Type")) && r.Get("Content-Security-Policy") != "sandbox")
    std::abort();
  return 0;
}
