#pragma once
// Small text helpers for configuration text and the outputs of system tools (ASCII only).

#include <string>
#include <string_view>

namespace veltrano::core {

// Without the white space (" \t\n\r\v\f") at either end.
std::string trimSpace(std::string_view s);
// ASCII letters in lower case; every other byte as it is.
std::string lowerCase(std::string_view s);

}  // namespace veltrano::core
