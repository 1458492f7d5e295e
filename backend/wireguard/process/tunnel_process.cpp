/*
 * Runs one tunnel from start to clean-up. RunWithConfigEnhanced checks that the server can be
 * reached, creates the TUN device and engine, sends the engine its configuration, routes the
 * server outside the tunnel, sets address, guard, DNS and routes, waits for the first handshake,
 * then watches the server each tick until Stop cancels ctx_. Each system change is recorded
 * (serverRouteIP_, configuredRoutes_, registered clean-up steps) so that cleanup, which runs once,
 * can undo it; failures after the device exists call it before returning. State is split between
 * mu_ (device, routes, server address), watchMu_ (peer watches, path) and tuningMu_ (whether
 * delayed tuning may still apply), and tasks_ runs the background work that the destructor joins.
 */
#include "tunnel_process.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "core/channel.h"
#include "core/duration.h"
#include "core/process_log.h"
#include "engine/device.h"
#if defined(_WIN32)
#include "engine/tun_wintun.h"
#else
#include "engine/tun_linux.h"
#endif
#include "engine/uapi.h"
#include "wireguard/process/endpoint.h"
#include "wireguard/process/first_handshake.h"
#include "wireguard/process/preflight.h"
#include "wireguard/process/uapi_config.h"

namespace veltrano::wireguard::process {

namespace plog = core::plog;
using namespace std::chrono_literals;

namespace {

// Limit for the endpoint check on its own task; when it passes first, the run fails as a timeout.
constexpr auto kValidationLimit = 6s;
constexpr auto kReadyLimit = 5s;
constexpr auto kReadyCheckGap = 500ms;
// Readiness needs two positive checks in a row, 500 ms apart, within the 5 s limit.
constexpr int kReadyChecksRequired = 2;
// Device creation gets up to three tries, with 1 s after the first failure and 2 s after the
// second.
constexpr int kDeviceAttempts = 3;
constexpr auto kTuningDelay = 500ms;

// The engine's own log level from LOG_LEVEL, compared exactly.
engine::LogLevel engineLogLevel() {
  const char* v = std::getenv("LOG_LEVEL");
  std::string level = v == nullptr ? "" : v;
  if (level == "debug" || level == "verbose") return engine::LogLevel::verbose;
  if (level == "silent") return engine::LogLevel::silent;
  // Unset or any other value keeps only the engine's errors.
  return engine::LogLevel::error;
}

// The engine takes numeric endpoints only: the endpoint line gets the resolved address.
std::string withNumericEndpoint(const std::string& uapi, const std::string& ip, const std::string& port) {
  std::string out;
  std::istringstream in(uapi);
  // Every line is written back with a "\n", even a last line that had none.
  for (std::string line; std::getline(in, line);) {
    // A line "endpoint=<name>:<port>" becomes "endpoint=" followed by joinHostPort of the resolved
    // IP and the same port.
    if (line.starts_with("endpoint=")) line = "endpoint=" + joinHostPort(ip, port);
    out += line + "\n";
  }
  return out;
}

// Changes are queued and retried by the runner; reads and undos run at once.
network::Commands runnerCommands(CommandRunner& runner) {
  // The order is changes, reads, clean-ups. The lambdas hold runner by reference; runner_ is
  // declared before networkChanges_, so it is destroyed after it.
  return {[&runner](const network::Args& args) { return runner.runCommandWithRetry(args, true); },
          [&runner](const network::Args& args) { return runner.executeCommandDirect(args); },
          [&runner](const network::Args& args) { return runner.executeCleanupCommand(args); }};
}

}  // namespace

std::expected<std::unique_ptr<engine::TunDevice>, std::string> platformTun(const std::string& name, int mtu) {
#if defined(_WIN32)
  // The adapter kind is chosen at compile time.
  return engine::create_wintun_tun(name, mtu);
#else
  return engine::create_linux_tun(name, mtu);
#endif
}

// Clamps to 1280..1500 and logs any change: 1420 stays, 9000 becomes 1500, 576 becomes 1280.
int validateMTU(int mtu) {
  if (mtu < 1280) {
    plog::warn("MTU too small, adjusting", {{"provided", mtu}, {"adjusted", 1280}});
    return 1280;
  }
  if (mtu > 1500) {
    plog::warn("MTU too large, adjusting", {{"provided", mtu}, {"adjusted", 1500}});
    return 1500;
  }
  return mtu;
}

// Initialisation follows the declaration order: runner_ needs options_ and ctx_, and both network
// objects are built on runner_.
TunnelProcess::TunnelProcess(TunnelProcessOptions options)
    : options_(std::move(options)),
      ctx_(core::Context::withCancel(core::Context::background())),
      runner_(options_.executor, ctx_),
      network_(options_.makeNetwork(runner_)),
      networkChanges_(options_.makeNetworkChanges(runnerCommands(runner_))) {}

TunnelProcess::~TunnelProcess() {
  // Cancelling first ends the watch loop and the waiting tasks. Joining before cleanup means no
  // task is still making changes while they are undone. Cleanup does nothing if a run already
  // cleaned up.
  Stop();
  tasks_.joinAll();
  cleanup();
}

core::Status TunnelProcess::RunWithConfigEnhanced(const std::string& config, std::function<void()> ready,
                                                  std::function<void()> serverUnresponsive) {
  const auto runStart = core::Clock::now();
  plog::info("Starting Amnezia WireGuard tunnel", {{"config_size", config.size()}});
  // The error count covers one run only.
  runner_.resetErrorCount();
  int mtu = configCache_.extractMTUCached(config);
  plog::info("Using configured MTU for tunnel", {{"mtu", mtu}});

  // Derived from ctx_, so Stop also ends the endpoint check.
  auto validation = core::Context::withTimeout(ctx_, kValidationLimit);
  // Capacity one lets the task's trySend finish even after the caller has stopped waiting. The
  // shared pointer keeps the channel alive for the task.
  auto result = std::make_shared<core::Channel<core::Status>>(1);
  tasks_.start([this, config, validation, result] {
    PreflightChecks checks{*network_, configCache_, options_.resolver, interfaceName_};
    result->trySend(checks.validateEndpointConnectivity(validation, config));
  });
  // An empty result means the validation context ended first, either at its limit or through Stop.
  auto checked = result->receiveUntil(validation, core::Clock::time_point::max());
  if (!checked) return core::failWrap("endpoint validation timeout", *validation.err());
  // The answer is in, so the context ends now rather than at its limit.
  validation.cancel();
  if (!*checked) return core::failWrap("endpoint validation failed", checked->error());

  // Runs before this run changes anything, so only earlier leftovers can be affected.
  networkChanges_->removeLeftovers();
  if (auto ok = initializeTunnelDeviceWithRetry(mtu); !ok) {
    return core::failWrap("failed to initialize tunnel device", ok.error());
  }
  if (auto ok = configureDeviceEnhanced(config); !ok) {
    cleanup();
    return core::failWrap("failed to configure device", ok.error());
  }
  // The deadline counts from the run's start, so time spent validating and configuring uses up the
  // default 15 s − 2 s = 13 s.
  if (auto ok = awaitServerHandshake(runStart + options_.handshakeLimit); !ok) {
    plog::error("No handshake with the server", {{"error", ok.error()}});
    cleanup();
    // The handshake error is returned unwrapped, after everything made so far is undone.
    return ok;
  }
  plog::info("Tunnel configured successfully");
  // Set only after a handshake, so GetStats reports zeros until then.
  isRunning_.store(true);
  if (ready) ready();
  // Blocks until Stop, then returns success once cleanup has run.
  waitForShutdown(serverUnresponsive);
  return {};
}

core::Status TunnelProcess::initializeTunnelDeviceWithRetry(int mtu) {
  core::Status last;
  for (int n = 1; n <= kDeviceAttempts; ++n) {
    plog::debug(fmt::format("Initializing tunnel device (attempt {}/{})", n, kDeviceAttempts));
    last = initializeTunnelDevice(mtu);
    if (last) {
      plog::debug(fmt::format("Tunnel device initialized successfully on attempt {}", n));
      return {};
    }
    plog::debug(fmt::format("Tunnel device initialization failed (attempt {}): {}", n, last.error()));
    // waitFor returns true when ctx_ is cancelled, which ends the tries early. No wait follows the
    // last attempt.
    if (n < kDeviceAttempts && ctx_.waitFor(std::chrono::seconds(n))) break;
  }
  // The error of the last attempt made is wrapped in the message.
  return core::failWrap(fmt::format("failed to initialize tunnel device after {} attempts", kDeviceAttempts),
                        last.error());
}

core::Status TunnelProcess::initializeTunnelDevice(int mtu) {
  auto start = core::Clock::now();
  plog::info("Creating TUN device", {{"mtu", mtu}});
  // The MTU is clamped on each attempt.
  mtu = validateMTU(mtu);
  plog::info("Using validated MTU", {{"validated_mtu", mtu}});
  auto tun = options_.makeTun(interfaceName_, mtu);
  if (!tun) return core::failWrap("failed to create TUN device", core::Error(tun.error()));
  plog::info("TUN interface created", {{"interface", interfaceName_}});

  auto level = engineLogLevel();
  std::string prefix = fmt::format("({}) ", interfaceName_);
  engine::DeviceOptions deviceOptions;
  // A message passes only when its level is not above the configured one in the enum's order, and
  // silent drops all. Engine errors go to the error log, everything else to debug.
  deviceOptions.logger = [level, prefix](engine::LogLevel l, std::string_view message) {
    if (level == engine::LogLevel::silent || l > level) return;
    plog::write(l == engine::LogLevel::error ? plog::Level::error : plog::Level::debug, prefix + std::string(message));
  };
  auto device = engine::Device::create(std::move(*tun), std::move(deviceOptions));
  if (!device) return core::failWrap("failed to create device", core::Error(device.error()));
  {
    std::unique_lock lock(mu_);
    // Kept as a shared pointer, so readers holding a copy from currentDevice stay valid while
    // clean-up closes the device.
    device_ = std::shared_ptr<engine::Device>(std::move(*device));
  }
  // Swapping device_ out under the lock makes currentDevice return null afterwards, so later
  // watches and stats see no device. The close happens outside the lock.
  registerCleanup([this] {
    std::shared_ptr<engine::Device> device;
    {
      std::unique_lock lock(mu_);
      device.swap(device_);
    }
    if (!device) return;
    plog::debug("Closing WireGuard device");
    device->close();
  });
  plog::info("Created Amnezia WireGuard device", {{"interface", interfaceName_}});

  // A failed bring-up is only logged, and the start continues.
  if (auto up = network_->bringUp(interfaceName_); !up) plog::warn("Bringing the device up failed", {{"error", up.error()}});
  {
    std::unique_lock lock(mu_);
    // Read by cleanup to log the uptime.
    deviceUpTime_ = core::Clock::now();
  }
  plog::info("Amnezia WireGuard tunnel is running",
             {{"interface", interfaceName_}, {"init_time", core::formatDuration(core::Clock::now() - start)}});
  startTuning();
  return {};
}

void TunnelProcess::startTuning() {
  tasks_.start([this] {
    // A cancelled context skips the tuning entirely.
    if (ctx_.waitFor(kTuningDelay)) return;
    // Cleanup sets tuningClosed_ and removes tuning under this lock. A tuning either lands before
    // that removal or never.
    std::lock_guard lock(tuningMu_);
    if (!tuningClosed_) networkChanges_->applyTuning(interfaceName_);
  });
}

core::Status TunnelProcess::configureDeviceEnhanced(const std::string& config) {
  auto device = currentDevice();
  if (!device) return core::fail("device not initialized");

  // A malformed endpoint fails before the engine is touched.
  auto hostPort = splitHostPort(extractEndpoint(config));
  if (!hostPort) return core::failWrap("invalid endpoint format", hostPort.error());
  // Resolved with ctx_, so Stop cuts the lookup short.
  auto serverIP = resolveHost(ctx_, options_.resolver, hostPort->host);
  if (!serverIP) return core::failWrap("endpoint resolution failed", serverIP.error());

  // The engine's sockets carry the tunnel's mark: the routing rules send them by the main table,
  // whatever way out the machine has now, and never into the tunnel (network/routes.h).
  auto uapi = fmt::format("fwmark={}\n", network::kTunnelMark) +
              withNumericEndpoint(convertConfigToIPC(config), *serverIP, hostPort->port);
  if (auto applied = device->ipc_set(uapi); !applied) {
    return core::failWrap("failed to configure device", core::Error(applied.error().message));
  }
  // Peers are read from the text actually sent, where keys are hex.
  watchPeers(uapi);
  // The server route goes in before handshakes and the tunnel's routes. Its address, stored on
  // success, feeds the path watch and clean-up.
  if (auto ok = addServerRouteBeforeTunnelEnhanced(*serverIP); !ok) return core::failWrap("failed to add server route", ok.error());
  initiateHandshakes(*device);
  if (auto ok = waitForInterfaceReady(); !ok) return core::failWrap("interface not ready", ok.error());
  if (auto ok = configureSystemNetworkEnhanced(config); !ok) {
    return core::failWrap("system network configuration failed", ok.error());
  }
  PreflightChecks checks{*network_, configCache_, options_.resolver, interfaceName_};
  // A failed check is logged, and the configuration still counts as applied.
  if (auto ok = checks.verifyConnectivity(*serverIP); !ok) {
    plog::debug(fmt::format("Warning: Connectivity verification failed: {}", ok.error()));
  }
  plog::info("Device configuration applied successfully");
  return {};
}

void TunnelProcess::watchPeers(const std::string& uapi) {
  std::vector<std::pair<engine::Key, PeerWatch>> watches;
  std::istringstream in(uapi);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("public_key=")) continue;
    // 11 is the length of "public_key=". Lines whose key does not parse get no watch.
    if (auto key = engine::key_from_hex(std::string_view(line).substr(11))) watches.emplace_back(*key, PeerWatch{});
  }
  std::lock_guard lock(watchMu_);
  // Replaces any earlier list; every watch starts fresh.
  peerWatches_ = std::move(watches);
}

std::shared_ptr<engine::Device> TunnelProcess::currentDevice() const {
  std::shared_lock lock(mu_);
  return device_;
}

// The engine would start its handshake only once traffic or a keepalive asks for one; the start
// waits for it, so it goes out now, while the rest of the system is set up.
void TunnelProcess::initiateHandshakes(engine::Device& device) {
  std::lock_guard lock(watchMu_);
  // Taken before any initiation, so the round trip measured later includes the whole exchange.
  handshakesSent_ = std::chrono::system_clock::now();  // the engine's wall clock
  for (const auto& [key, watch] : peerWatches_) device.initiate_handshake(key);
}

core::Status TunnelProcess::awaitServerHandshake(core::Clock::time_point deadline) {
  auto device = currentDevice();
  if (!device) return core::fail("device not initialized");
  std::vector<engine::Key> peers;
  {
    std::lock_guard lock(watchMu_);
    // The keys are copied so that polling below runs without holding watchMu_.
    for (const auto& [key, watch] : peerWatches_) peers.push_back(key);
  }
  auto completed = awaitFirstHandshake(ctx_, deadline, [&] {
    for (const auto& key : peers) {
      auto liveness = device->peer_liveness(key);
      // One peer with a completed handshake is enough.
      if (liveness && liveness->last_handshake) return true;
    }
    return false;
  });
  if (!completed) return completed;
  // Each watch allows for its server's round trip, from our first initiation to its response.
  std::lock_guard lock(watchMu_);
  for (auto& [key, watch] : peerWatches_) {
    auto liveness = device->peer_liveness(key);
    if (!liveness || !liveness->last_handshake) continue;
    // Round trip is the handshake time minus the send time, clamped at zero. Sent at t and
    // answered at t+80 ms gives a watch of 80 ms.
    watch = PeerWatch(std::max<std::chrono::nanoseconds>(*liveness->last_handshake - handshakesSent_, {}));
  }
  // The way out the handshake took is where the watch starts from: a change of network soon after
  // the connect, before the watch's first tick, is still a change.
  lookAtServerPath();
  return {};
}

bool TunnelProcess::watchServer() {
  auto device = currentDevice();
  if (!device) return false;
  const auto now = std::chrono::steady_clock::now();  // the engine's clock
  bool dead = false;
  {
    std::lock_guard lock(watchMu_);
    // After a sleep, the time spent asleep must not read as the server's silence.
    const bool slept = sleepGap_.slept(options_.readWakeClocks());
    if (slept) plog::info("Resumed from sleep: the server's silence counts afresh");
    const PathChange path = lookAtServerPath();
    for (auto& [key, watch] : peerWatches_) {
      auto liveness = device->peer_liveness(key);
      if (!liveness) continue;
      // Any change of path, gone or moved, restarts the silence count.
      if (slept || path != PathChange::same) watch.restart(now);
      // After a change of network the server knows us by an address we no longer have: a fresh
      // handshake tells it the new one at once, whether or not data waits.
      if (path == PathChange::moved) device->probe_peer(key);
      const auto verdict = watch.check(*liveness, now);
      if (verdict.probe) device->probe_peer(key);
      dead = dead || verdict.dead;
    }
  }
  // exchange returns the previous state, so only a change is logged and reported. Two dead looks
  // in a row give true and then false, and recovery returns false.
  if (serverUnresponsive_.exchange(dead) == dead) return false;
  if (dead) {
    plog::warn("Server stopped answering", {{"unanswered_probes_for", core::formatDuration(connection::kProbeSilenceLimit)}});
  } else {
    plog::info("Server answers again");
  }
  return dead;
}

// Called with watchMu_ held. While there is no way out, what goes unanswered never left the
// machine and says nothing of the server; a new way out (another link, another address) is a
// change of network.
TunnelProcess::PathChange TunnelProcess::lookAtServerPath() {
  std::string server;
  {
    std::shared_lock lock(mu_);
    server = serverRouteIP_;
  }
  // Before the server route exists, there is nothing to compare.
  if (server.empty()) return PathChange::same;
  const network::Path path = options_.pathTo(server);
  // The new path is recorded whatever the outcome.
  const auto previous = std::exchange(serverPath_, path);
  if (!path.routed) {
    // Warns only on the first look that finds the route gone.
    if (!previous || previous->routed) plog::warn("No route to the server: its silence does not count while the network is gone");
    return PathChange::gone;
  }
  // The first look only sets the baseline. A route that comes back after being gone counts as
  // moved.
  if (!previous || *previous == path) return PathChange::same;
  plog::info(previous->routed ? "The way out toward the server changed: handshaking afresh"
                              : "A route to the server is back: handshaking afresh",
             {{"from", previous->source}, {"to", path.source}});
  return PathChange::moved;
}

core::Status TunnelProcess::addServerRouteBeforeTunnelEnhanced(const std::string& serverIP) {
  plog::debug(fmt::format("Adding server route for IP: {}", serverIP));
  // Asks for the default gateway of the server address's family.
  auto gateway = networkChanges_->getDefaultGateway(isIPv6Literal(serverIP));
  if (!gateway) return core::failWrap("failed to get default gateway", gateway.error());
  plog::debug(fmt::format("Default gateway: {}, interface: {}", gateway->address, gateway->device));
  // Clears any existing route for that address first, so the add starts from nothing.
  networkChanges_->removeServerRoute(serverIP);
  if (auto ok = networkChanges_->addServerRoute(serverIP, *gateway); !ok) return core::failWrap("failed to add server route", ok.error());
  {
    std::unique_lock lock(mu_);
    // Recorded only after the add succeeds, so clean-up removes only a route that exists.
    serverRouteIP_ = serverIP;
  }
  plog::debug(fmt::format("Server kept outside the tunnel: {} (default route now via {})", serverIP, gateway->address));
  return {};
}

core::Status TunnelProcess::waitForInterfaceReady() {
  plog::debug(fmt::format("Waiting for interface {} to be ready...", interfaceName_));
  auto start = core::Clock::now();
  int successes = 0;
  while (core::Clock::now() - start < kReadyLimit) {
    auto ready = network_->interfaceReady(interfaceName_);
    if (!ready) {
      plog::debug("Interface check failed", {{"error", ready.error()}});
      // An error or a "not ready" answer resets the streak. The sequence yes, no, yes, yes
      // succeeds on the fourth check.
      successes = 0;
    } else if (*ready) {
      ++successes;
      plog::debug("Interface check successful", {{"check", successes}, {"required", kReadyChecksRequired}});
      if (successes == kReadyChecksRequired) {
        plog::info("Interface is ready and stable",
                   {{"elapsed", core::formatDuration(core::Clock::now() - start)}, {"interface", interfaceName_}});
        return {};
      }
    } else {
      plog::debug("Interface not in connected/enabled state yet");
      successes = 0;
    }
    if (ctx_.waitFor(kReadyCheckGap)) break;
  }
  // When time runs out or Stop arrives with a streak of one, the interface is taken as ready.
  if (successes == 1) {
    plog::warn("Interface partially ready - proceeding anyway", {{"achieved", 1}, {"required", kReadyChecksRequired}});
    return {};
  }
  return core::failf("interface {} not ready after {} (achieved {}/{} consecutive successes)", interfaceName_,
                     core::formatDuration(kReadyLimit), successes, kReadyChecksRequired);
}

core::Status TunnelProcess::configureSystemNetworkEnhanced(const std::string& config) {
  std::string address = extractAddress(config);
  auto dns = extractDNS(config);
  // The address is required; DNS may be empty.
  if (address.empty()) return core::fail("no address found in configuration");
  plog::debug(fmt::format("Configuring system network: Address={}, DNS=[{}]", address, fmt::join(dns, " ")));
  PreflightChecks checks{*network_, configCache_, options_.resolver, interfaceName_};
  if (auto ok = checks.validateNetworkConfiguration(address, dns); !ok) {
    return core::failWrap("network configuration validation failed", ok.error());
  }
  if (auto ok = network_->setAddress(interfaceName_, address); !ok) return core::failWrap("failed to configure IP address", ok.error());
  // The guard comes before the routes that lead traffic into the tunnel, so nothing slips past in between.
  if (auto ok = addGuard(extractAllowedIPs(config), address, dns); !ok) {
    return core::failWrap("failed to guard the connection", ok.error());
  }
  if (!dns.empty()) {
    // A failure to set DNS only warns.
    if (auto ok = networkChanges_->setDNS(interfaceName_, dns); !ok) plog::warn("DNS servers not set", {{"error", ok.error()}});
  }
  configureRoutesWithRetry(config);
  return {};
}

// A tunnel that takes a default route gets the guard: DNS only through the tunnel and, when it
// carries no IPv6, IPv6 rejected beside it.
core::Status TunnelProcess::addGuard(const std::vector<std::string>& allowed, const std::string& address,
                                     const std::vector<std::string>& dns) {
  // The guard applies only when some allowed prefix is a default route.
  bool fullTunnel = std::ranges::any_of(allowed, [](const std::string& p) { return network::isDefaultRoute(network::routeEntry(p)); });
  if (!fullTunnel) return {};
  std::string server;
  {
    std::shared_lock lock(mu_);
    server = serverRouteIP_;
  }
  // The last field says whether IPv6 is held back beside the tunnel.
  return networkChanges_->addGuard({interfaceName_, server, dns, network::holdsBackIPv6(allowed, address)});
}

void TunnelProcess::configureRoutesWithRetry(const std::string& config) {
  auto allowed = extractAllowedIPs(config);
  // IPv6 the tunnel does not carry is led into the device too, where the guard rejects it.
  if (network::holdsBackIPv6(allowed, extractAddress(config)) && std::ranges::find(allowed, "::/0") == allowed.end()) {
    allowed.push_back("::/0");
  }
  std::vector<RouteEntry> previous;
  {
    std::unique_lock lock(mu_);
    // Routes from an earlier call are taken out under the lock, then removed before new ones are
    // added.
    previous.swap(configuredRoutes_);
  }
  removeConfiguredRoutes(previous);
  std::vector<RouteEntry> added;
  for (const auto& prefix : allowed) {
    RouteEntry route = network::routeEntry(prefix);
    // A route that fails is logged and skipped; only added routes are recorded for clean-up.
    if (auto ok = networkChanges_->addRoute(interfaceName_, route); !ok) {
      plog::debug(fmt::format("Warning: Failed to add route {}: {}", prefix, ok.error()));
      continue;
    }
    plog::debug(fmt::format("Added route: {}", prefix));
    added.push_back(route);
  }
  std::unique_lock lock(mu_);
  configuredRoutes_ = std::move(added);
}

void TunnelProcess::removeConfiguredRoutes(const std::vector<RouteEntry>& routes) {
  for (const auto& route : routes) networkChanges_->removeRoute(interfaceName_, route);
}

void TunnelProcess::waitForShutdown(const std::function<void()>& serverUnresponsive) {
  while (!ctx_.waitFor(connection::kPeerWatchTick)) {
    // The callback fires only on the tick the server turns unresponsive, not on every silent tick.
    if (watchServer() && serverUnresponsive) serverUnresponsive();
  }
  plog::info("Context cancelled");
  // Cleanup runs here, on the run's own thread, once Stop is seen.
  cleanup();
}

void TunnelProcess::Stop() {
  // A second Stop does nothing; none of them waits for shutdown.
  if (ctx_.done()) return;
  plog::info("Stopping Amnezia WireGuard tunnel");
  ctx_.cancel();
}

void TunnelProcess::registerCleanup(std::function<void()> step) {
  std::lock_guard lock(cleanupMu_);
  resourceCleanup_.push_back(std::move(step));
}

void TunnelProcess::cleanup() {
  std::call_once(shutdownOnce_, [this] {
    auto start = core::Clock::now();
    // Later commands run in fast-shutdown mode.
    runner_.setFastShutdown(true);
    plog::info("Starting fast cleanup");
    std::string serverRoute;
    std::vector<RouteEntry> routes;
    core::Clock::time_point upSince;
    {
      // State is taken out under the lock and isRunning_ cleared with it, so GetStats stops
      // reading counters from here on.
      std::unique_lock lock(mu_);
      serverRoute.swap(serverRouteIP_);
      routes.swap(configuredRoutes_);
      upSince = deviceUpTime_;
      isRunning_.store(false);
    }
    // Route commands are skipped when nothing was recorded.
    if (!serverRoute.empty() || !routes.empty()) {
      auto routeStart = core::Clock::now();
      networkChanges_->removeServerRoute(serverRoute);
      removeConfiguredRoutes(routes);
      plog::debug("Routes cleaned", {{"route_cleanup", core::formatDuration(core::Clock::now() - routeStart)}});
    }
    networkChanges_->revertDNS(interfaceName_);
    networkChanges_->removeGuard();
    {
      std::lock_guard lock(tuningMu_);
      // Stops any tuning task that has not applied yet.
      tuningClosed_ = true;
      networkChanges_->removeTuning();
    }
    std::vector<std::function<void()>> steps;
    {
      std::lock_guard lock(cleanupMu_);
      steps.swap(resourceCleanup_);
    }
    // Steps run in reverse order of registration, so later resources go first.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
    configCache_.clearConfigCache();
    // Uptime is zero when the device never came up.
    auto uptime = upSince == core::Clock::time_point{} ? core::Clock::duration{} : core::Clock::now() - upSince;
    plog::info("Fast cleanup completed", {{"cleanup_time", core::formatDuration(core::Clock::now() - start)},
                                          {"uptime", core::formatDuration(uptime)}});
  });
}

// Through the engine's counters, not its "get" text: that holds the private and pre-shared keys,
// and this runs every few seconds.
core::Result<TrafficCounts> TunnelProcess::GetStats() {
  // Zeros rather than an error before the tunnel is up and after clean-up.
  if (!isRunning_.load()) return TrafficCounts{};
  auto device = currentDevice();
  if (!device) return core::fail("tunnel device not available");
  const engine::Device::Traffic traffic = device->traffic();
  return TrafficCounts{.received = traffic.received, .sent = traffic.sent};
}

}  // namespace veltrano::wireguard::process
