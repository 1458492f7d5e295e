#include <windows.h>

#include <string>

#include "core/process_log.h"
#include "platform/autostart.h"

namespace veltrano::platform {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValueName[] = L"VeltranoVPN";

core::Error systemError(LSTATUS code) {
  char* text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = text != nullptr ? text : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
    message.pop_back();
  }
  return core::Error(message);
}

std::string narrow(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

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
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
      return failStep("Failed to delete registry value", "failed to delete registry value", systemError(rc));
    }
    core::plog::info("Startup disabled");
    return {};
  }
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) {
      return failStep("Failed to get executable path", "failed to get executable path",
                      systemError(static_cast<LSTATUS>(GetLastError())));
    }
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  std::wstring absolute(32768, L'\0');
  DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(absolute.size()), absolute.data(), nullptr);
  if (n == 0 || n >= absolute.size()) {
    return failStep("Failed to get absolute path", "failed to get absolute path",
                    systemError(static_cast<LSTATUS>(GetLastError())));
  }
  absolute.resize(n);
  std::wstring data = L"\"" + absolute + L"\"";
  LSTATUS rc = RegSetValueExW(key.get(), kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                              static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return failStep("Failed to set registry value", "failed to set registry value", systemError(rc));
  core::plog::info("Startup enabled", {{"path", narrow(absolute)}});
  return {};
}

core::Result<bool> GetStartup() {
  Key key;
  if (LSTATUS rc = key.open(KEY_QUERY_VALUE); rc != ERROR_SUCCESS) {
    return failStep("Failed to open registry key", "failed to open registry key", systemError(rc));
  }
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS rc = RegQueryValueExW(key.get(), kValueName, nullptr, &type, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) return failStep("Failed to read registry value", "failed to read registry value", systemError(rc));
  if (type != REG_SZ) {
    return failStep("Failed to read registry value", "failed to read registry value",
                    core::Error("registry value is not a string"));
  }
  return true;
}

}  // namespace veltrano::platform
