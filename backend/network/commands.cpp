/*
 * Gives the three command runners one executor, and reads a finished command's text for known
 * failure wording. The predicates lowercase the output and the error text together and look for
 * any listed phrase in it.
 */
#include "network/commands.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

namespace veltrano::network {

Commands commandsOf(std::shared_ptr<platform::CommandExecutor> executor) {
  // The executor's shared pointer is captured, so every runner keeps it alive. All three fields
  // get the same function.
  RunCommand run = [executor](const Args& args) { return executor->run(core::Context::background(), args); };
  return {run, run, run};
}

namespace {

bool saysAnyOf(const platform::CommandOutput& ran, std::initializer_list<const char*> phrases) {
  // The output and the error are joined with a space so that a phrase is found in either; with no
  // error, only the output counts.
  std::string text = ran.output + " " + (ran.error ? ran.error->text() : "");
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::ranges::any_of(phrases, [&](const char* s) { return text.find(s) != std::string::npos; });
}

}  // namespace

// "does not exist": the flush of a routing table the kernel never made.
bool saysNotThere(const platform::CommandOutput& ran) {
  return saysAnyOf(ran, {"not found", "no such process", "no such file or directory", "cannot find device", "does not exist"});
}

bool saysNoIPv6(const platform::CommandOutput& ran) { return saysAnyOf(ran, {"address family not supported"}); }

}  // namespace veltrano::network
