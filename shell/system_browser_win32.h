#pragma once
// The Windows launcher: ShellExecuteW opens the address with the user's default browser or mail
// program. The call is passed in, so tests check what it is given with a stand-in (under test
// nothing may be opened).

#include <windows.h>

#include <string_view>

#include "core/error.h"

namespace veltrano::shell {

using ShellExecuteFunction = HINSTANCE(WINAPI*)(HWND window, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters,
                                                LPCWSTR directory, INT show);

// Hands a checked address to `shellExecute` as the file to "open", with no parameters and no
// directory, shown normally.
core::Status launchWithShellExecute(std::string_view address, ShellExecuteFunction shellExecute);

}  // namespace veltrano::shell
