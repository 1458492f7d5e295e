#pragma once
// Addresses the page cannot show itself (new windows, links away from the app) go to the system's
// browser or mail program, but only web pages over https and mail links: anything else (file:,
// javascript:, data:, plain http) could run or reveal something on this machine and is refused.
// One check for every platform; what differs is only how the address is handed to the system.

#include <functional>
#include <string_view>

#include "core/error.h"

namespace veltrano::shell {

// True for an "https:" or "mailto:" address (scheme in any letter case) of printable ASCII only:
// no blanks, no control characters, nothing raw beyond ASCII (the web view hands over addresses
// serialised, with everything else percent-encoded or in punycode).
bool IsOpenableExternally(std::string_view address);

// Hands an address that passed the check to the system; returns once it has been handed over.
using SystemLauncher = std::function<core::Status(std::string_view address)>;

// Refuses an address IsOpenableExternally refuses, without calling `launch`; hands the others to it.
core::Status OpenExternally(std::string_view address, const SystemLauncher& launch);

// OpenExternally with this platform's launcher: `xdg-open` (which asks the desktop portal where
// there is one) on Linux, ShellExecuteW on Windows.
core::Status OpenInSystemBrowser(std::string_view address);

}  // namespace veltrano::shell
