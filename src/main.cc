/*
 * Hands the command line to vesk::app::Main and exits with its result.
 */
#include "app/app.h"

int main(int argc, char** argv) { return vesk::app::Main(argc, argv); }
