// Feeds request fields (separated by NUL bytes: source, output, save_as, resize, crop,
// then a flags byte) to the recipe writer and checks that whatever it accepts keeps
// every request text inside its comment lines or string literals: the recipe has the
// fixed number of lines, its header lines are all comments, and its code lines are the
// fixed ones.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "photoshop/photoshop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> f;
  for (size_t start = 0;;) {
    size_t end = in.find('\0', start);
    f.emplace_back(in.substr(start, end == std::string_view::npos ? in.npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  f.resize(6);
  vesk::photoshop::Request r;
  r.source = f[0];
  r.output = f[1];
  r.save_as = f[2];
  r.resize = f[3];
  r.crop = f[4];
  r.root = "/w";
  uint8_t flags = f[5].empty() ? 0 : static_cast<uint8_t>(f[5][0]);
  r.grayscale = flags & 1;
  r.rotate = (flags & 2) ? -45.5 : 0;
  auto res = vesk::photoshop::Plan(r);
  if (!res) return 0;

  std::vector<std::string> lines = vesk::text::Split(res->script, "\n");
  size_t steps = res->steps.size();
  // 7 header lines, the steps, blank, #target, blank, 4 opening code lines, the edits,
  // 4 closing lines, and the empty text after the final "\n".
  if (lines.size() != 7 + steps + 3 + 4 + steps + 4 + 1) std::abort();
  for (size_t i = 0; i < 7 + steps; ++i) {
    if (!lines[i].starts_with("//")) std::abort();
  }
  if (res->script.find("\u2028") != std::string::npos) std::abort();
  if (res->script.find("\u2029") != std::string::npos) std::abort();
  for (size_t i = 7 + steps + 3; i + 1 < lines.size(); ++i) {
    if (!lines[i].starts_with("    ") && lines[i] != "(function () {" && lines[i] != "}());") {
      std::abort();
    }
  }
  return 0;
}
