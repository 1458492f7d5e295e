/*
 * Turns starting at sign-in on and off for the current user through one value in the per-user Run
 * registry key, and reports whether that value exists. SetStartup and GetStartup each open the key
 * through the local Key wrapper, which closes the handle when it leaves scope. Every failure goes
 * through failStep, so it is logged and also returned wrapped in a short context message. Enabling
 * stores the executable's absolute path in double quotes, and disabling deletes the value.
 */
#include <windows.h>

#include <filesystem>
#include <string>

#include "core/process_log.h"
#include "platform/autostart.h"
#include "platform/paths.h"
#include "platform/win32_text.h"

namespace veltrano::platform {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValueName[] = L"VeltranoVPN";

// Registry calls return their status instead of setting the thread's last error, so the code
// itself is converted to DWORD and turned into text.
core::Error systemError(LSTATUS code) { return core::Error(systemErrorText(static_cast<DWORD>(code))); }

// Logs `message` with the error and fails with `context` wrapping it.
std::unexpected<core::Error> failStep(std::string_view message, std::string context, core::Error err) {
  core::plog::error(message, {{"error", err}});
  return core::failWrap(std::move(context), std::move(err));
}

class Key {
 public:
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  // key_ is written only when the open succeeds; after a failure it stays null, so the destructor
  // closes nothing.
  LSTATUS open(REGSAM access) { return RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, access, &key_); }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

core::Status SetStartup(bool enable) {
  Key key;
  if (LSTATUS rc = key.open(KEY_SET_VALUE); rc != ERROR_SUCCESS) {
    return failStep("Failed to open registry key", "failed to open registry key", systemError(rc));
  }
  if (!enable) {
    LSTATUS rc = RegDeleteValueW(key.get(), kValueName);
    // A value that does not exist counts as already deleted, so disabling twice, or before ever
    // enabling, succeeds.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
      return failStep("Failed to delete registry value", "failed to delete registry value", systemError(rc));
    }
    core::plog::info("Startup disabled");
    return {};
  }
  auto exe = executablePath();
  if (!exe) return failStep("Failed to get executable path", "failed to get executable path", exe.error());
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(*exe, ec);
  if (ec) return failStep("Failed to get absolute path", "failed to get absolute path", core::Error(ec.message()));
  // The quotes keep a path with blanks as one program path when the Run entry is launched, e.g.
  // "C:\Program Files\x.exe".
  std::wstring data = L"\"" + absolute.wstring() + L"\"";
  // The size is in bytes and includes the terminating zero: a 10-character string gives (10 + 1) *
  // 2 = 22.
  LSTATUS rc = RegSetValueExW(key.get(), kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                              static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return failStep("Failed to set registry value", "failed to set registry value", systemError(rc));
  core::plog::info("Startup enabled", {{"path", narrow(absolute.wstring())}});
  return {};
}

core::Result<bool> GetStartup() {
  Key key;
  if (LSTATUS rc = key.open(KEY_QUERY_VALUE); rc != ERROR_SUCCESS) {
    return failStep("Failed to open registry key", "failed to open registry key", systemError(rc));
  }
  DWORD type = 0;
  DWORD size = 0;
  // No buffer is passed, so only the type and size are fetched. Any string value, even another
  // program's path or an empty string, therefore counts as enabled.
  LSTATUS rc = RegQueryValueExW(key.get(), kValueName, nullptr, &type, nullptr, &size);
  // No value means startup is off; this is not an error.
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) return failStep("Failed to read registry value", "failed to read registry value", systemError(rc));
  if (type != REG_SZ) {
    return failStep("Failed to read registry value", "failed to read registry value",
                    core::Error("registry value is not a string"));
  }
  return true;
}

}  // namespace veltrano::platform
