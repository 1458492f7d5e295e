/*
 * Windows answers to where files live and what a run may trust. They come from GetModuleFileNameW
 * for the executable's path, and its directory is the data directory. Privilege is the elevation
 * flag of the process token.
 */
#include <windows.h>

#include "paths.h"
#include "platform/win32_text.h"

namespace veltrano::platform {

namespace fs = std::filesystem;

core::Result<fs::path> executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return core::fail(core::Error(systemErrorText(GetLastError())));
    // A result that fills the whole buffer means the path was cut short, so the buffer doubles and
    // the call repeats. A path of 300 characters fails at 260 and fits at 520.
    if (n < path.size()) {
      path.resize(n);
      return fs::path(path);
    }
    path.resize(path.size() * 2);
  }
}

core::Result<fs::path> dataDirectory() {
  auto exe = executablePath();
  if (!exe) return exe;
  return exe->parent_path();
}

bool runningPrivileged() {
  HANDLE token = nullptr;
  // A token that cannot be opened or queried counts as not elevated.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  bool elevated =
      GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated != 0;
  CloseHandle(token);
  return elevated;
}

}  // namespace veltrano::platform
