#pragma once
// Small text helpers for reading the outputs of system tools and configuration text.

#include <string>
#include <string_view>
#include <vector>

namespace veltrano::wireguard::process {

// The lines of `text` without their line ends ("\n" or "\r\n"); empty lines kept.
std::vector<std::string> splitLines(std::string_view text);
// The words of `line`, split at runs of white space.
std::vector<std::string> splitFields(std::string_view line);

}  // namespace veltrano::wireguard::process
