#pragma once
// The process-wide sign-in result slot behind GetOAuthResult and ClearOAuthResult.

#include <string>

namespace veltrano::auth {

// Replaces the slot's text.
void setOAuthResult(std::string text);

}  // namespace veltrano::auth
