// The application shell: parses the command line and runs the chosen mode.
#pragma once

namespace vesk::app {

// Runs the program; returns the process exit status.
int Main(int argc, char** argv);

}  // namespace vesk::app
