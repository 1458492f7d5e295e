#pragma once
// The process entry's run modes: the desktop client and the two headless modes.

#include <string>

namespace veltrano::app {

// An empty or absolute path comes back unchanged; any other path is made absolute against the
// working directory (unchanged when that fails).
std::string normalizePathAbs(const std::string& path);

// Dispatches on the first argument (compared case-insensitively) and returns the exit status.
int runEntry(int argc, char** argv);

// Runs one tunnel from a configuration file until it ends. Ends the process with status 1 when
// the file does not exist.
void runTunnelProcess(const std::string& configPath);
// Linux: the manager service (manager_mode_linux.cpp), which serves the tunnels and the kill
// switch on its socket until SIGTERM or SIGINT. Windows (manager_mode_win32.cpp): an idle tunnel
// manager until a console control event or the session's end. Returns the exit status.
int runProcessManager();

}  // namespace veltrano::app
