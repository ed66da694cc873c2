// The agent's start-up, wiring and shutdown: reads the command line, loads the settings
// and the device key, builds every long-lived component in a fixed order, branches into
// the one-shot modes at their steps, starts the background tasks, waits for the quit
// signal and stops in order.
#pragma once

namespace vesk::app {

// Runs the program; returns the exit status (0 orderly stop or finished mode, 1 fatal
// start-up error, 2 command-line error). The normal run never returns: it ends the process
// itself after journalling "agent.stop", without waiting for consent waits, job tasks or
// other background work.
int RunAgent(int argc, char** argv);

}  // namespace vesk::app
