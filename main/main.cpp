/*
 * Passes the command line to runEntry and returns its status.
 */
#include "run_modes.h"

int main(int argc, char** argv) { return veltrano::app::runEntry(argc, argv); }
