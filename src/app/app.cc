#include "app/app.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/version.h"

namespace vesk::app {

int Main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-version" || a == "--version") {
      std::printf("Orvel Vesk %s (build %s)\n", kVersion, kBuildStamp);
      return 0;
    }
  }
  std::fprintf(stderr, "the agent is not built yet; only --version works\n");
  return 2;
}

}  // namespace vesk::app
