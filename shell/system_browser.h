#pragma once
// Addresses the page cannot show itself (new windows, links away from the app) go to the system's
// browser or mail program, but only web pages over https and mail links: anything else (file:,
// javascript:, data:, plain http) could run or reveal something on this machine and is refused.

#include <string_view>

#include "core/error.h"

namespace veltrano::shell {

// True for an "https:" or "mailto:" address (scheme in any letter case) without blanks or
// control characters.
bool IsOpenableExternally(std::string_view address);

// Hands an openable address to the system (`xdg-open`, which asks the desktop portal where there
// is one); refuses any other address. Returns once the launcher has started, not when it is done.
core::Status OpenInSystemBrowser(std::string_view address);

}  // namespace veltrano::shell
