#pragma once
// Test support for the network command sets: undo steps recorded and run, a tunnel network, a failure.

#include <string>
#include <vector>

#include "platform/command_executor.h"
#include "shadowsocks/process/network_commands.h"

namespace veltrano::shadowsocks::process {

inline platform::CommandOutput failure(std::string output) { return {std::move(output), core::Error("exit status 1")}; }

struct Recorder {
  std::vector<UndoStep> steps;
  RegisterUndo registrar() {
    return [this](UndoStep step) { steps.push_back(std::move(step)); };
  }
  void runAll() {
    for (std::size_t i = steps.size(); i-- > 0;) (void)steps[i]();
  }
};

inline TunnelNetwork network(std::vector<std::string> dns = {"10.9.0.1", "10.9.0.2", "10.9.0.3"}) {
  return {"wintun", "192.168.123.1", "255.255.255.0", std::move(dns), 1420, "", ""};
}

}  // namespace veltrano::shadowsocks::process
