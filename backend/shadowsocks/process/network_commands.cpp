/*
 * Each command runs through the shared executor with a background context. runStatus turns a
 * failed run into an error Status and discards the output.
 */
#include "shadowsocks/process/network_commands.h"

namespace veltrano::shadowsocks::process {

platform::CommandOutput NetworkCommands::run(const std::vector<std::string>& args) const {
  return executor_->run(core::Context::background(), args);
}

core::Status NetworkCommands::runStatus(const std::vector<std::string>& args) const {
  auto out = run(args);
  if (out.error) return std::unexpected(*out.error);
  return {};
}

}  // namespace veltrano::shadowsocks::process
