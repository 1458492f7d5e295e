// The manager mode on Windows, where the tunnels belong to the desktop client itself: a tunnel
// manager made and kept idle until the process is asked to end (a console control event or the
// session's end), then closed.
#include "core/context.h"
#include "core/process_log.h"
#include "logger/logger.h"
#include "platform/shutdown_signals.h"
#include "run_modes.h"
#include "wireguard/process/run_tunnel_process.h"

namespace veltrano::app {

int runProcessManager() {
  logger::ManagerInfo("Process manager logging initialized - using unified log.bin file at: {}",
                      logger::GetGlobalLogger().logPath().string());
  wireguard::process::ProcessManager manager(wireguard::process::systemProcessManagerOptions());
  auto ended = core::Context::withCancel(core::Context::background());
  // Kept until the manager has closed: a session that is ending waits for that.
  platform::ShutdownSignals signals([&] { ended.cancel(); });
  ended.wait();
  core::plog::info("Manager mode stopping");
  manager.Close();
  return 0;
}

}  // namespace veltrano::app
