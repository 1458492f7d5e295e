/*
 * Finds msedge.exe and starts it as a chromeless app window, or hands the page to the default
 * browser instead. systemEdgeLocations gathers the candidates from two environment variables and
 * the App Paths registry key, and findEdge checks them in a fixed order with a file test passed in
 * by the caller. edgeAppArguments and startEdgeWindow then build the command line and launch the
 * process.
 */
#include "edge_window_win32.h"

#include <objbase.h>
#include <shellapi.h>

#include <cstdlib>

#include <fmt/format.h>

#include "platform/win32_text.h"
#include "system_browser_win32.h"

namespace veltrano::shell {

namespace {

namespace fs = std::filesystem;

// An unset variable gives an empty path, which findEdge skips.
fs::path environmentPath(const wchar_t* name) {
  const wchar_t* value = ::_wgetenv(name);
  return value ? fs::path(value) : fs::path();
}

fs::path appPathsEntry(HKEY root) {
  wchar_t value[MAX_PATH] = {};
  // The size is in bytes, as RegGetValueW expects. A missing key or a value too long for MAX_PATH
  // fails the read and yields an empty path.
  DWORD size = sizeof value;
  LSTATUS read = ::RegGetValueW(root, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe", nullptr,
                                RRF_RT_REG_SZ, nullptr, value, &size);
  return read == ERROR_SUCCESS ? fs::path(value) : fs::path();
}

}  // namespace

EdgeLocations systemEdgeLocations() {
  fs::path registered = appPathsEntry(HKEY_CURRENT_USER);
  // The user's registration wins; the machine's is read only when the user has none.
  if (registered.empty()) registered = appPathsEntry(HKEY_LOCAL_MACHINE);
  return {environmentPath(L"ProgramFiles(x86)"), environmentPath(L"ProgramFiles"), registered};
}

std::optional<fs::path> findEdge(const EdgeLocations& locations, const std::function<bool(const fs::path&)>& isFile) {
  const fs::path installed = fs::path("Microsoft") / "Edge" / "Application" / "msedge.exe";
  // The x86 folder comes before Program Files, and both come before the registry entry. With Edge
  // in both folders, the x86 path is returned.
  for (const fs::path& programFiles : {locations.programFilesX86, locations.programFiles}) {
    if (!programFiles.empty() && isFile(programFiles / installed)) return programFiles / installed;
  }
  if (!locations.appPathsEntry.empty() && isFile(locations.appPathsEntry)) return locations.appPathsEntry;
  return std::nullopt;
}

std::vector<std::string> edgeAppArguments(const std::string& pageAddress, const fs::path& profileDir, int width,
                                          int height) {
  return {"--app=" + pageAddress, fmt::format("--window-size={},{}", width, height),
          "--user-data-dir=" + platform::narrow(profileDir.wstring()), "--no-first-run"};
}

core::Result<platform::StartedProcess> startEdgeWindow(const fs::path& edge, const std::vector<std::string>& arguments) {
  platform::ProcessStart start;
  start.program = edge.wstring();
  // args[0] repeats the program path, so the edgeAppArguments output follows it as real arguments.
  start.args = {platform::narrow(edge.wstring())};
  start.args.insert(start.args.end(), arguments.begin(), arguments.end());
  start.endWithThisProcess = true;
  auto [started, error] = platform::startProcess(start);
  if (error != 0) return core::failf("cannot start {}: {}", platform::narrow(edge.wstring()), platform::systemErrorText(error));
  return std::move(started);
}

// The page is our own loopback address, not an address from the page: it goes to the system as it is.
core::Status openInDefaultBrowser(const std::string& pageAddress) {
  // Uninitialising only on success keeps the COM calls balanced. That covers S_FALSE, where the
  // thread was already initialised, and leaves a thread in another apartment mode untouched.
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  core::Status opened = launchWithShellExecute(pageAddress, &::ShellExecuteW);
  if (SUCCEEDED(com)) ::CoUninitialize();
  return opened;
}

}  // namespace veltrano::shell
