#pragma once
// The desktop window on Windows: the browser shell's page in Microsoft Edge's app mode (a window
// without browser chrome). msedge.exe is looked up where Edge installs itself and through the App
// Paths registry key. The window follows the WebView2 control, hosted in a window of our own, once
// its SDK can be had on the build machine.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/win32_process.h"

namespace veltrano::shell {

// Where msedge.exe may be. An empty path is not looked at.
struct EdgeLocations {
  std::filesystem::path programFilesX86;  // %ProgramFiles(x86)%
  std::filesystem::path programFiles;     // %ProgramFiles%
  std::filesystem::path appPathsEntry;    // the default value of the App Paths key of msedge.exe
};

// This machine's locations: the two environment variables and the App Paths key (the user's, then
// the machine's).
EdgeLocations systemEdgeLocations();

// The first existing of <ProgramFiles(x86)>\Microsoft\Edge\Application\msedge.exe, the same under
// <ProgramFiles>, and the App Paths entry.
std::optional<std::filesystem::path> findEdge(const EdgeLocations& locations,
                                              const std::function<bool(const std::filesystem::path&)>& isFile);

// The arguments after the program name: the page as an app window of the shell's size, in a
// profile of the client's own (`profileDir`), so the window is a browser process of its own whose
// end is the window's end, whatever other Edge windows the user has open.
std::vector<std::string> edgeAppArguments(const std::string& pageAddress, const std::filesystem::path& profileDir,
                                          int width, int height);

// Starts Edge with those arguments; it ends with this process at the latest.
core::Result<platform::StartedProcess> startEdgeWindow(const std::filesystem::path& edge,
                                                       const std::vector<std::string>& arguments);

// Opens the page in the user's default browser (no window of our own to watch).
core::Status openInDefaultBrowser(const std::string& pageAddress);

}  // namespace veltrano::shell
