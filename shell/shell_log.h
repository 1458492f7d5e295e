#pragma once
// The shell's own log: plain lines on standard error behind the date and time and a level tag.

#include <string_view>

namespace veltrano::shell::log {

void error(std::string_view message);
void debug(std::string_view message);

}  // namespace veltrano::shell::log
