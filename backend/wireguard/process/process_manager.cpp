/*
 * Owns at most one tunnel and runs it on a thread of runs_. StartTunnelWithConfig and StopTunnel
 * are serialised by connectionLock_. A start stops and joins the previous run, validates the
 * config, checks the endpoint resolves, publishes the new tunnel under mu_, and then waits up to
 * startTimeout. The run thread reports through a two-slot channel: nullopt when the tunnel is
 * ready, an error if it fails or throws. mu_ guards the tunnel pointer, its name and the last
 * error; readers copy the pointer under a shared lock and call the tunnel outside it. retryCount_
 * counts failed runs in a row.
 */
#include "process_manager.h"

#include <exception>

#include "core/duration.h"
#include "core/process_log.h"
#include "wireguard/process/config_reader.h"

namespace veltrano::wireguard::process {

namespace plog = core::plog;

using Outcome = std::optional<core::Error>;  // none: the tunnel is up

// ctx_ is a cancellable child of the background context; StopManager and Close cancel it, and
// starts pass it to the endpoint lookup.
ProcessManager::ProcessManager(ProcessManagerOptions options)
    : options_(std::move(options)), ctx_(core::Context::withCancel(core::Context::background())) {}

// Closing here means every run thread is joined even when no caller closed the manager first.
ProcessManager::~ProcessManager() { Close(); }

void ProcessManager::StartManager() {
  // The flag only feeds GetManagerStatus; StartTunnelWithConfig never checks it.
  if (isManagerRunning_.load()) return;
  plog::debug("Initializing WireGuard process manager");
  isManagerRunning_.store(true);
  plog::info("Process manager initialized successfully");
}

void ProcessManager::StopManager() {
  if (!isManagerRunning_.load()) return;
  plog::info("Stopping process manager");
  // The context is cancelled and the tunnel stopped and joined before the flag clears, so
  // "stopped" is reported only after clean-up.
  ctx_.cancel();
  StopTunnel();
  isManagerRunning_.store(false);
  plog::info("Process manager stopped");
}

core::Status ProcessManager::StartTunnelWithConfig(const std::string& tunnelName, const std::string& config) {
  // A StopTunnel from another thread waits here until this start returns, which can be as late as
  // startTimeout.
  std::lock_guard connection(connectionLock_);
  plog::info("Starting tunnel process", {{"tunnel", tunnelName}, {"config_size", config.size()}});
  stopExistingTunnel();
  // Every earlier tunnel has been told to stop; its clean-up must be over before a new tunnel
  // changes the same routes and tables.
  runs_.joinAll();

  // Results are cached per config: a second start with the same invalid text fails with "cached
  // validation failed". Failures before a run is started never touch retryCount_.
  if (auto ok = validationCache_.validateAndPrepareConfig(config); !ok) {
    return core::failWrap("configuration validation failed", ok.error());
  }
  // An empty value fails as "endpoint resolution failed: no endpoint found".
  std::string endpoint = extractConfigValue(config, "Endpoint");
  if (endpoint.empty()) return core::failWrap("endpoint resolution failed", core::Error("no endpoint found"));
  // The resolved address is not kept; the check only makes a start fail early on a name that does
  // not resolve.
  if (auto ip = resolveEndpointHost(ctx_, options_.resolver, endpoint, options_.resolveTimeout); !ip) {
    return core::failWrap("endpoint resolution failed", ip.error());
  }

  // The factory is called only after every check passes, so a start that fails validation consumes
  // no tunnel.
  auto tunnel = options_.makeTunnel();
  // Two slots hold the two values one run can send: ready, and a later error if the run fails
  // after coming up.
  auto outcome = std::make_shared<core::Channel<Outcome>>(2);
  {
    // Publishing before the run starts lets StopTunnel reach the tunnel, and GetTunnelStatus reads
    // "error" until it is up.
    std::unique_lock lock(mu_);
    activeTunnel_ = tunnel;
    tunnelName_ = tunnelName;
  }
  startRun(tunnel, config, outcome);

  // Empty outer optional means timeout, an empty inner value means ready, and a set inner value is
  // the run's error.
  auto result = outcome->receiveUntil(core::Clock::now() + options_.startTimeout);
  if (!result) {
    // The run thread is not joined here; the next start or StopTunnel waits for it.
    tunnel->Stop();
    cleanupFailedTunnel();
    return core::failf("tunnel startup timeout after {}", core::formatDuration(options_.startTimeout));
  }
  if (*result) {
    cleanupFailedTunnel();
    return core::fail(handleConnectionError(std::move(**result)));
  }
  plog::info("Tunnel process ready", {{"tunnel", tunnelName}});
  // Success resets the count, so the next failure is attempt 1 again.
  retryCount_.store(0);
  return {};
}

void ProcessManager::startRun(std::shared_ptr<Tunnel> tunnel, const std::string& config,
                              std::shared_ptr<core::Channel<Outcome>> outcome) {
  // The config is copied into the task. Capturing this relies on runs_ being joined before the
  // other members are destroyed.
  runs_.start([tunnel = std::move(tunnel), config, outcome = std::move(outcome), this] {
    core::Status result;
    try {
      // The ready callback sends nullopt; the call's own result is looked at only after it
      // returns.
      result = tunnel->RunWithConfigEnhanced(config, [outcome] { outcome->trySend(std::nullopt); },
                                             options_.onServerUnresponsive);
    } catch (const std::exception& e) {
      plog::error(fmt::format("Tunnel process panicked: {}", e.what()));
      // An exception becomes an error on the channel, so the starter returns at once instead of at
      // the time limit.
      outcome->trySend(core::Error::format("tunnel process panicked: {}", e.what()));
      return;
    }
    // A clean end sends nothing. An error after the starter has returned is received by no one and
    // is only logged.
    if (!result) {
      plog::error(fmt::format("Tunnel process failed: {}", result.error()));
      outcome->trySend(result.error());
    }
  });
}

// Only stops the tunnel: the pointer stays published and the thread is not joined, so Stop runs
// without mu_ held.
void ProcessManager::stopExistingTunnel() {
  std::shared_ptr<Tunnel> existing;
  {
    std::shared_lock lock(mu_);
    existing = activeTunnel_;
  }
  if (!existing) return;
  plog::info("Stopping existing tunnel");
  existing->Stop();
}

// lastError_ is kept; only the published tunnel and its name are cleared, so status reads
// "stopped".
void ProcessManager::cleanupFailedTunnel() {
  {
    std::unique_lock lock(mu_);
    activeTunnel_.reset();
    tunnelName_.clear();
  }
  plog::info("Cleaned up failed tunnel");
}

// With kMaxRetries = 2, the first failure returns err as is (count 1). The second returns
// "connection failed after 2 attempts: <err>" and resets the count to 0. The third is attempt 1
// again.
core::Error ProcessManager::handleConnectionError(core::Error err) {
  {
    std::unique_lock lock(mu_);
    lastError_ = err;
    lastErrorTime_ = core::Clock::now();
  }
  // fetch_add returns the value before the increment, so 1 is added.
  int32_t count = retryCount_.fetch_add(1) + 1;
  plog::error(fmt::format("Connection error (attempt {}/{}): {}", count, kMaxRetries, err));
  if (count < kMaxRetries) return err;
  retryCount_.store(0);
  return core::wrap(fmt::format("connection failed after {} attempts", kMaxRetries), std::move(err));
}

void ProcessManager::StopTunnel() {
  // After a start that runs: its tunnel is the one stopped, and it cannot report ready after this.
  std::lock_guard connection(connectionLock_);
  auto start = core::Clock::now();
  std::shared_ptr<Tunnel> tunnel;
  {
    std::unique_lock lock(mu_);
    // The swap leaves the member null under the lock, so a second StopTunnel returns at the next
    // check.
    tunnel.swap(activeTunnel_);
    tunnelName_.clear();
  }
  if (!tunnel) return;
  plog::info("Initiating fast tunnel shutdown");
  tunnel->Stop();
  // Stopped means the routes, rules, DNS, guard and device are gone: a caller that reports
  // "disconnected" (or starts another tunnel) must not race the run's own clean-up. The callers
  // are requests and the manager's own shutdown, never a run.
  runs_.joinAll();
  plog::info("Tunnel stopped (fast shutdown)", {{"shutdown_time", core::formatDuration(core::Clock::now() - start)}});
}

// A tunnel that is not running yet, whose server is unresponsive, or whose error count is at least
// kHighErrorCount (6) reads "error"; a count of 5 still reads "running".
ProcessStatus ProcessManager::GetTunnelStatus() {
  std::shared_ptr<Tunnel> tunnel;
  {
    std::shared_lock lock(mu_);
    tunnel = activeTunnel_;
  }
  if (!tunnel) return "stopped";
  if (!tunnel->IsRunning() || tunnel->ServerUnresponsive()) return "error";
  int32_t errors = tunnel->GetErrorCount();
  if (errors >= kHighErrorCount) {
    plog::warn("Tunnel has high error count, marking as error", {{"error_count", errors}});
    return "error";
  }
  return "running";
}

ProcessStatus ProcessManager::GetManagerStatus() const { return isManagerRunning_.load() ? "running" : "stopped"; }

core::Result<TrafficCounts> ProcessManager::GetTunnelStats() {
  std::shared_ptr<Tunnel> tunnel;
  {
    std::shared_lock lock(mu_);
    tunnel = activeTunnel_;
  }
  // No tunnel gives zero counts, not an error.
  if (!tunnel) return TrafficCounts{};
  return tunnel->GetStats();
}

// Repeated calls are harmless: StopTunnel returns at once on a null tunnel and StopManager returns
// when the flag is false.
void ProcessManager::Close() {
  plog::info("Closing process manager...");
  plog::info("Cancelling process manager context...");
  ctx_.cancel();
  // A start that runs ends early when its tunnel stops; StopTunnel waits for it.
  stopExistingTunnel();
  StopTunnel();
  StopManager();
  runs_.joinAll();
  plog::info("✅ Process manager closed");
}

// A successful start leaves this unchanged, so it can report an error from an earlier attempt.
std::optional<core::Error> ProcessManager::GetLastError() const {
  std::shared_lock lock(mu_);
  return lastError_;
}

std::string ProcessManager::GetTunnelName() const {
  std::shared_lock lock(mu_);
  return tunnelName_;
}

}  // namespace veltrano::wireguard::process
