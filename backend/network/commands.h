#pragma once
// How the network changes reach the system: three ways of running a command line, so that each
// protocol keeps its own runner (the WireGuard tunnel queues and retries its changes; the
// Shadowsocks tunnel runs them at once) while the command lines themselves exist only here.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/command_executor.h"

namespace veltrano::network {

using Args = std::vector<std::string>;
using RunCommand = std::function<platform::CommandOutput(const Args&)>;

struct Commands {
  RunCommand change;   // makes a system change
  RunCommand read;     // reads the system's state
  RunCommand cleanup;  // takes a change back; works also after the owner's lifetime ended
};

// All three run at once through `executor`, without a time limit of their own.
Commands commandsOf(std::shared_ptr<platform::CommandExecutor> executor);

// True when a failed delete says that the thing was not there (ip, nft, resolvectl wording).
bool saysNotThere(const platform::CommandOutput& ran);
// Whether a failed command says that this system has no IPv6.
bool saysNoIPv6(const platform::CommandOutput& ran);

}  // namespace veltrano::network
