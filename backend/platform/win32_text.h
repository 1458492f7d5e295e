#pragma once
// Windows text: UTF-16 for the wide API, and the system's message for an error code.

#include <windows.h>

#include <string>
#include <string_view>

namespace veltrano::platform {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's message for `code` without its trailing line break and full stop ("The system cannot find the
// file specified"); "error N" when the system has none.
std::string systemErrorText(DWORD code);

}  // namespace veltrano::platform
