#include "system_browser_win32.h"

#include <objbase.h>
#include <shellapi.h>

#include "platform/win32_text.h"
#include "system_browser.h"

namespace veltrano::shell {

core::Status launchWithShellExecute(std::string_view address, ShellExecuteFunction shellExecute) {
  std::wstring file = platform::widen(address);
  // Values above 32 mean success; the others are error codes (SE_ERR_NOASSOC and the like).
  auto answer = reinterpret_cast<INT_PTR>(shellExecute(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (answer <= 32) return core::failf("ShellExecuteW failed with code {}", answer);
  return {};
}

core::Status OpenInSystemBrowser(std::string_view address) {
  return OpenExternally(address, [](std::string_view checked) {
    // The handler of an address can be a shell extension that is reached through COM.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    core::Status opened = launchWithShellExecute(checked, &ShellExecuteW);
    if (SUCCEEDED(com)) CoUninitialize();
    return opened;
  });
}

}  // namespace veltrano::shell
