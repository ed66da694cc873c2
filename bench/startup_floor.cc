// The floor for bench/startup_bench.cc: a trivial program linked with the same non-desktop
// libraries as vesk (the build keeps every one of them, used or not), so that what it costs
// to start is what the dynamic loader and those libraries cost.
//
//   startup_floor -version   prints one line
//   startup_floor --mcp      answers the first line of standard input, then waits for its end
//   startup_floor --no-tray  waits for a signal
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "-version";
  if (std::strcmp(mode, "--mcp") == 0) {
    char line[4096];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 1;
    std::fputs("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n", stdout);
    std::fflush(stdout);
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    return 0;
  }
  if (std::strcmp(mode, "--no-tray") == 0) {
    while (true) pause();
  }
  std::puts("startup floor");
  return 0;
}
