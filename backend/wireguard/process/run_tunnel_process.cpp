/*
 * Supplies the platform's tunnel factory to a manager, and runs one tunnel from a file with a
 * shutdown signal that stops it.
 */
#include "run_tunnel_process.h"

#include <fstream>
#include <sstream>

#include "core/process_log.h"
#include "platform/shutdown_signals.h"

namespace veltrano::wireguard::process {

namespace plog = core::plog;

ProcessManagerOptions systemProcessManagerOptions() {
  ProcessManagerOptions options;
  // Each start gets a fresh TunnelProcess.
  options.makeTunnel = [] { return std::make_shared<TunnelProcess>(systemTunnelOptions()); };
  return options;
}

core::Status RunTunnelProcess(const std::string& configPath) {
  std::ifstream file(configPath, std::ios::binary);
  if (!file) return core::failf("open {}: {}", configPath, core::errnoText(errno));
  std::ostringstream text;
  text << file.rdbuf();
  // Only bad() is checked after reading, so the errno text comes from the failed read.
  if (file.bad()) return core::failf("read {}: {}", configPath, core::errnoText(errno));

  auto tunnel = std::make_shared<TunnelProcess>(systemTunnelOptions());
  // The handler holds its own shared_ptr to the tunnel and only calls Stop; the result of the run
  // is what is returned.
  platform::ShutdownSignals signals([tunnel] {
    plog::info("Received shutdown signal");
    tunnel->Stop();
  });
  return tunnel->RunWithConfig(text.str());
}

}  // namespace veltrano::wireguard::process
