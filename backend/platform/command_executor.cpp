/*
 * Joins arguments with single blanks and no quoting, so an argument that holds a blank cannot be
 * told apart in the result.
 */
#include "command_executor.h"

namespace veltrano::platform {

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace veltrano::platform
