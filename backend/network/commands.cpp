#include "network/commands.h"

#include <algorithm>
#include <cctype>

namespace veltrano::network {

Commands commandsOf(std::shared_ptr<platform::CommandExecutor> executor) {
  RunCommand run = [executor](const Args& args) { return executor->run(core::Context::background(), args); };
  return {run, run, run};
}

bool saysNotThere(const platform::CommandOutput& ran) {
  std::string text = ran.output + " " + (ran.error ? ran.error->text() : "");
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* s : {"not found", "no such process", "no such file or directory", "cannot find device"}) {
    if (text.find(s) != std::string::npos) return true;
  }
  return false;
}

}  // namespace veltrano::network
