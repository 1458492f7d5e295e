/*
 * Picks the process's run mode from its first argument and runs it. The argument is lowercased
 * first. "/processtunnel" runs one tunnel from the configuration path that follows.
 * "/processmanager" runs the manager. Anything else, or no argument at all, starts the desktop
 * client. The tunnel mode runs the tunnel on a worker thread and blocks on a one-slot channel
 * until that thread reports its end, then joins it, so the call returns only after the tunnel has
 * finished.
 */
#include "run_modes.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <thread>

#include "core/channel.h"
#include "core/error.h"
#include "core/process_log.h"
#include "desktop_mode.h"
#include "logger/logger.h"
#include "platform/console.h"
#include "wireguard/process/run_tunnel_process.h"

namespace veltrano::app {

namespace fs = std::filesystem;
namespace plog = core::plog;

std::string normalizePathAbs(const std::string& path) {
  if (path.empty()) return path;
  fs::path p(path);
  if (p.is_absolute()) return path;
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return path;
  return abs.lexically_normal().string();
}

void runTunnelProcess(const std::string& configPath) {
  plog::info("runTunnelProcess called", {{"config_path", configPath}});
  std::error_code ec;
  // The process is ended only for an empty path or one known not to exist. If the existence check
  // itself fails (ec is set), the tunnel start is still attempted.
  bool missing = configPath.empty() || (!fs::exists(configPath, ec) && !ec);
  if (missing) plog::fatal("Config file does not exist", {{"config_path", configPath}});

  logger::TunnelInfo("Tunnel process logging initialized - using unified log.bin file at: {}",
                     logger::GetGlobalLogger().logPath().string());
  logger::TunnelInfo("Starting WireGuard tunnel process with config: {}", configPath);
  plog::info("Starting tunnel process in standalone mode");

  core::Channel<bool> completed(1);
  // The lambda captures configPath and completed by reference. They stay valid because this
  // function waits on the channel and joins the thread before returning.
  std::thread task([&] {
    if (auto ran = wireguard::process::RunTunnelProcess(configPath); !ran) {
      plog::error("Tunnel process failed", {{"error", ran.error()}});
    }
    completed.trySend(true);
  });
  completed.receiveUntil(core::Clock::time_point::max());
  task.join();
  plog::info("Tunnel process completed");
}

int runEntry(int argc, char** argv) {
  if (argc >= 2) {
    std::string mode = argv[1];
    // Lowercasing makes "/ProcessTunnel" and "/PROCESSTUNNEL" match too. The lambda takes unsigned
    // char because std::tolower is undefined for negative char values.
    std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
    if (mode == "/processtunnel") {
      platform::attachParentConsole();
      if (argc < 3) plog::fatal("Missing config path for /processtunnel");
      // A relative path is made absolute against the working directory. Arguments after the path
      // are ignored.
      runTunnelProcess(normalizePathAbs(argv[2]));
      return 0;
    }
    if (mode == "/processmanager") {
      platform::attachParentConsole();
      return runProcessManager();
    }
  }
  return runDesktop();
}

}  // namespace veltrano::app
