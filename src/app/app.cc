/*
 * Hands the whole run to the agent and passes its exit status straight back.
 */
#include "app/app.h"

#include "app/agent.h"

namespace vesk::app {

int Main(int argc, char** argv) { return RunAgent(argc, argv); }

}  // namespace vesk::app
