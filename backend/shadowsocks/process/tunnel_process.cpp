/*
 * Runs one tun2socks child and sets up the system around its device. Start holds mu_ exclusively
 * throughout. It finds the program, refuses a device name that already exists, and spawns the
 * child with the password only in its environment. It then waits for the child to make a TUN
 * device, sets the address, DNS and routes with up to three attempts, and checks that the server
 * accepts a connection. A failure after the spawn goes through failStart to Stop. Each
 * configuration command records an undo step, and Stop runs these newest first, then terminates
 * and kills the child. Child callbacks record the exit reason and the server's answering state for
 * the monitor thread and the getters.
 */
#include "shadowsocks/process/tunnel_process.h"

#include <mutex>

#include "core/duration.h"
#include "core/process_log.h"
#include "connection/server_silence.h"
#include "logger/logger.h"
#include "device/device.h"

namespace veltrano::shadowsocks::process {

namespace plog = core::plog;
using namespace std::chrono_literals;

namespace {
// When setting the address fails every time, the pauses are 300 ms before attempt 1's address,
// then 300 ms of retry wait plus 300 ms before the address for attempts 2 and 3: five pauses of
// 300 ms.
constexpr int kConfigureAttempts = 3;
// How long Stop waits for the killed child to exit before handing it to a detached thread.
constexpr auto kExitWait = 5s;
// tun2socks creates its device within milliseconds; the wait for it is looked at this often.
constexpr auto kDeviceLimit = 5s;
constexpr auto kDeviceCheckGap = 20ms;
// The first connection to the server, made the way the relay makes its own.
constexpr auto kRelayLimit = 3s;
}  // namespace

std::shared_ptr<TunnelProcess> TunnelProcess::NewTunnelProcess(const std::string& shadowsocksURL,
                                                               const std::string& tunDevice, const std::string& tunIP,
                                                               const std::string& tunMask, int mtu,
                                                               const std::string& primaryInterface,
                                                               const std::vector<std::string>& dnsServers,
                                                               TunnelSystem system) {
  // The constructor is private, and this function hands the new object back in a shared_ptr.
  std::shared_ptr<TunnelProcess> tunnel(new TunnelProcess(std::move(system)));
  // The password is kept apart from the address; only addressWithoutPassword goes on the command
  // line.
  tunnel->proxy_ = splitProxyAddress(shadowsocksURL);
  tunnel->tunDevice_ = tunDevice;
  tunnel->tunIP_ = tunIP;
  tunnel->tunMask_ = tunMask;
  // A non-positive MTU such as 0 or -5 becomes 1500.
  tunnel->mtu_ = mtu < 1 ? 1500 : mtu;
  // An empty name asks the device module for the active interface. That result may be empty too,
  // which selects the host-route path.
  tunnel->primaryInterface_ = primaryInterface.empty() ? device::GetActiveNetworkInterface() : primaryInterface;
  // A name that is no interface here (such as the Windows default "Ethernet" on Linux) cannot
  // carry the proxy traffic; the server then gets a host route instead.
  if (!tunnel->primaryInterface_.empty() && !tunnel->system_.interfaceExists(tunnel->primaryInterface_)) {
    plog::warn("Primary interface not found; routing the server outside the tunnel instead",
               {{"interface", tunnel->primaryInterface_}});
    tunnel->primaryInterface_.clear();
  }
  tunnel->dnsServers_ = dnsServers;
  tunnel->cleanupFuncs_.reserve(5);
  return tunnel;
}

// Stop does nothing when started_ is already false, for example after an earlier Stop or with no
// start at all. The cancel and join here then still end and collect any monitor thread.
TunnelProcess::~TunnelProcess() {
  Stop();
  ctx_.cancel();
  if (monitor_.joinable()) monitor_.join();
}

// With a socket mark, -interface is left out because marked sockets follow the system's routing
// rules. Without a mark, the child binds to the primary interface when one is known; with neither,
// no binding option is passed. The password never appears here, since Start passes it in
// kPasswordVariable.
std::vector<std::string> TunnelProcess::buildCommandArgs() const {
  std::vector<std::string> args = {"-device", tunDevice_, "-proxy", proxy_.addressWithoutPassword};
  if (system_.socketMark != 0) {
    args.push_back("-fwmark");
    args.push_back(std::to_string(system_.socketMark));
  } else if (!primaryInterface_.empty()) {
    args.push_back("-interface");
    args.push_back(primaryInterface_);
  }
  // The 524288-byte send and receive buffers are 512 KiB. mtu_ is already at least 1 after
  // NewTunnelProcess.
  args.insert(args.end(), {"-mtu", std::to_string(mtu_ <= 0 ? 1500 : mtu_), "-tcp-sndbuf", "524288", "-tcp-rcvbuf",
                           "524288", "-tcp-auto-tuning", "-udp-timeout", "60s", "-loglevel", "error"});
  return args;
}

// resolveIPv4 runs on each call, and Start calls network() once per start, so the configuration
// retries reuse one lookup. Without a primary interface, serverHostRoute gets the server's
// address, so the server is routed outside the tunnel.
TunnelNetwork TunnelProcess::network() const {
  TunnelNetwork net{tunDevice_, tunIP_, tunMask_, dnsServers_, mtu_, "", system_.resolveIPv4(proxy_.host)};
  if (primaryInterface_.empty()) net.serverHostRoute = net.server;
  return net;
}

// Each configuration command passes its undo step to this lambda. The steps pile up in
// cleanupFuncs_ in the order they were made, and Stop reverses that order.
RegisterUndo TunnelProcess::registerUndo() {
  // Called while Start holds mu_.
  return [this](UndoStep step) { cleanupFuncs_.push_back(std::move(step)); };
}

// Runs from the child's exit callback. The reason is stored before started_ is checked, so
// awaitDevice and awaitRelay notice an exit during Start. Only an exit while started counts as an
// error and clears isRunning_.
void TunnelProcess::onChildExit(const std::string& how) {
  {
    std::lock_guard lock(exitMu_);
    childExit_ = how;
  }
  if (!started_.load()) return;  // stopping: the exit was asked for
  errorCount_.fetch_add(1);
  isRunning_.store(0);
  plog::error("tun2socks exited unexpectedly", {{"status", how}});
  logger::VpnError("tun2socks exited unexpectedly: {}", how);
}

// Runs for each line of tun2socks output. Only the two exact server-state lines matter. The
// callback fires on every unresponsive line, including repeats.
void TunnelProcess::onChildLine(const std::string& line) {
  if (line == connection::kServerUnresponsiveLine) {
    serverUnresponsive_.store(true);
    plog::error("Shadowsocks server stopped answering");
    logger::VpnError("Shadowsocks server stopped answering");
    if (onServerUnresponsive_) onServerUnresponsive_();
  } else if (line == connection::kServerAnsweringLine) {
    serverUnresponsive_.store(false);
    plog::info("Shadowsocks server answers again");
  }
}

// "Connected" needs the tunnel to carry traffic: tun2socks runs, the device it serves is the new
// TUN device it made itself (not some interface that happened to have the name), and the server
// accepts a connection made the way the relay makes its own. Anything less undoes the start.
core::Status TunnelProcess::Start() {
  // mu_ is held exclusively for the whole start, so GetUptime and the monitor's checks wait until
  // the start finishes or is handed to failStart.
  std::unique_lock lock(mu_);
  if (isRunning_.load() == 1) return core::fail("tunnel is already running");
  startTime_ = std::chrono::steady_clock::now();
  auto program = system_.findBinary();
  if (!program) return core::failWrap("tun2socks binary not found", program.error());
  // Routes into a device we did not make would send traffic wherever that device leads.
  if (system_.deviceState(tunDevice_) != DeviceState::absent) {
    return core::failf("device {} already exists", tunDevice_);
  }

  const TunnelNetwork net = network();
  std::vector<std::string> env;
  // An empty password adds no variable, so the child gets an empty env list.
  if (!proxy_.password.empty()) env.push_back(std::string(kPasswordVariable) + "=" + proxy_.password);
  // Set before the child exists, so that an exit at once is noticed.
  started_.store(true);
  isRunning_.store(1);
  auto child = system_.spawn(*program, buildCommandArgs(), env,
                             {.onExit = [this](const std::string& how) { onChildExit(how); },
                              .onLine = [this](const std::string& line) { onChildLine(line); }});
  // No child and no undo steps exist yet, so the flags are reset here instead of calling Stop.
  if (!child) {
    started_.store(false);
    isRunning_.store(0);
    return core::failWrap("failed to start tun2socks", child.error());
  }
  cmd_ = std::move(*child);
  // Each stage runs only if the one before it succeeded, and the first error is the one kept.
  core::Status started = awaitDevice();
  if (started) started = configureNetworkWithRetry(net);
  if (started) started = awaitRelay();
  if (!started) {
    // Released first because Stop takes mu_ itself, and std::shared_mutex cannot be locked twice
    // by the same thread.
    lock.unlock();
    return failStart(started.error());
  }
  // The monitor starts only after full success, so a failed start leaves no thread behind.
  monitor_ = std::thread([this, ctx = ctx_] { monitorProcess(ctx); });
  return {};
}

// Called while Start holds mu_.
core::Status TunnelProcess::configureNetworkWithRetry(const TunnelNetwork& net) {
  // Holds the last attempt's error, which becomes the cause in the final message, for example
  // "failed to configure network after 3 attempts: failed to set IP address: ...".
  core::Status configured;
  for (int attempt = 1; attempt <= kConfigureAttempts; ++attempt) {
    if (attempt > 1) system_.sleep(300ms);
    // Undo steps registered by a failed attempt stay in cleanupFuncs_. Stop later runs them
    // together with the rest.
    configured = configureNetwork(net);
    if (configured) return {};
    logger::VpnWarn("Network configuration attempt {} failed: {}", attempt, configured.error().text());
  }
  return core::failWrap(fmt::format("failed to configure network after {} attempts", kConfigureAttempts),
                        configured.error());
}

// Stop undoes whatever was set up and ends the child. Its own status is dropped, and the start
// error is returned.
core::Status TunnelProcess::failStart(core::Error error) {
  Stop();
  return core::fail(std::move(error));
}

// Start's waits read this on their own thread while the exit callback writes it on another, hence
// exitMu_.
std::optional<std::string> TunnelProcess::childExit() const {
  std::lock_guard lock(exitMu_);
  return childExit_;
}

// Polls every 20 ms for up to 5 s. Each round first checks for a child exit and then the device
// state. A device that exists but is not TUN fails at once instead of waiting. A true result from
// waitFor ends the wait because the context was cancelled.
core::Status TunnelProcess::awaitDevice() {
  const auto deadline = std::chrono::steady_clock::now() + kDeviceLimit;
  for (;;) {
    if (auto how = childExit()) return core::failf("tun2socks exited during start: {}", *how);
    switch (system_.deviceState(tunDevice_)) {
      case DeviceState::tun:
        return {};
      case DeviceState::other:
        return core::failf("device {} is not a TUN device", tunDevice_);
      case DeviceState::absent:
        break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return core::failf("tun2socks did not create device {} within {}", tunDevice_, core::formatDuration(kDeviceLimit));
    }
    if (ctx_.waitFor(kDeviceCheckGap)) return core::fail("tunnel stopped during start");
  }
}

// The connection goes through primaryInterface_ when it is set and must finish within 3 s. The
// exit is checked again afterwards, because the child may have died during the connect.
core::Status TunnelProcess::awaitRelay() {
  const auto deadline = std::chrono::steady_clock::now() + kRelayLimit;
  if (auto reached = system_.reachServer(proxy_.host, proxy_.port, primaryInterface_, deadline); !reached) {
    return core::failWrap("Shadowsocks server not reachable", reached.error());
  }
  if (auto how = childExit()) return core::failf("tun2socks exited during start: {}", *how);
  plog::info("Shadowsocks server reached", {{"interface", primaryInterface_}});
  return {};
}

// The steps run in this order after pauses of 300, 100 and 100 ms. A DNS failure only warns, while
// an address or route failure ends the attempt. Each step gets its own registerUndo lambda.
core::Status TunnelProcess::configureNetwork(const TunnelNetwork& net) {
  NetworkCommands& commands = *system_.network;
  system_.sleep(300ms);
  if (auto status = commands.setIPAddress(net, registerUndo()); !status) {
    return core::failWrap("failed to set IP address", status.error());
  }
  system_.sleep(100ms);
  if (auto status = commands.setDNS(net, registerUndo()); !status) {
    logger::VpnWarn("Failed to set DNS (non-fatal): {}", status.error().text());
  }
  system_.sleep(100ms);
  if (auto status = commands.addRoutes(net, registerUndo()); !status) {
    return core::failWrap("failed to add routes", status.error());
  }
  return {};
}

core::Status TunnelProcess::Stop() {
  // The exchange lets the body run at most once per start. A second call, a call before any Start,
  // or the destructor's call after an explicit Stop returns at once.
  if (!started_.exchange(false)) return {};
  isRunning_.store(0);
  // Cancelling first ends awaitDevice's wait and the monitor's sleep promptly.
  ctx_.cancel();
  // Steps are swapped out under mu_ and run after it is released, so slow undo commands do not
  // hold the lock.
  std::vector<UndoStep> steps;
  {
    std::unique_lock lock(mu_);
    steps.swap(cleanupFuncs_);
    if (cmd_) cmd_->terminate();  // the child's context ended
  }
  // Runs newest first, so routes are undone before DNS and DNS before the address. A failing step
  // is logged and the rest still run. Between steps the pause is 500 ms divided by the number of
  // steps: three steps give two pauses of 166 ms, with none after the last.
  for (std::size_t i = steps.size(); i-- > 0;) {
    if (auto status = steps[i](); !status) logger::VpnWarn("Cleanup function {} failed: {}", i, status.error().text());
    if (i > 0) system_.sleep(std::chrono::milliseconds(500 / static_cast<long>(steps.size())));
  }
  // The child handle is taken out under the lock, so the kill and the wait run unlocked.
  std::unique_ptr<ChildProcess> child;
  {
    std::unique_lock lock(mu_);
    child = std::move(cmd_);
  }
  // A thread cannot join itself, so the join is skipped when Stop runs on the monitor thread.
  if (monitor_.joinable() && monitor_.get_id() != std::this_thread::get_id()) monitor_.join();
  if (!child) return {};
  // The terminate request was sent earlier, under the lock. The kill comes after the undo steps
  // and is followed by a wait of up to 5 s.
  child->kill();
  if (!child->waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(kExitWait))) {
    logger::VpnWarn("tun2socks process did not exit within {} timeout", core::formatDuration(kExitWait));
    // Reaping it would block; a thread of its own waits for it.
    std::thread([orphan = std::move(child)] {}).detach();
  }
  return {};
}

// Sleeps until the earlier of the two deadlines. Every 2 s it checks for a lost child handle and
// every 5 s it checks the error count. Each deadline moves forward by its fixed step from its
// previous value, not from now.
void TunnelProcess::monitorProcess(core::Context ctx) {
  auto nextCheck = std::chrono::steady_clock::now() + 2s;
  auto nextErrorCheck = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    if (ctx.waitUntil(std::min(nextCheck, nextErrorCheck))) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextCheck) {
      nextCheck += 2s;
      std::shared_lock lock(mu_);
      // Running without a child handle counts as one error, marks the tunnel down and ends the
      // monitor for good.
      if (isRunning_.load() == 1 && !cmd_) {
        errorCount_.fetch_add(1);
        plog::error("tun2socks process reference lost");
        isRunning_.store(0);
        return;
      }
    }
    if (now >= nextErrorCheck) {
      nextErrorCheck += 5s;
      std::shared_lock lock(mu_);
      // Only warns, and only at 11 or more errors.
      if (cmd_ && errorCount_.load() > 10) plog::warn("High error count detected", {{"count", errorCount_.load()}});
    }
  }
}

// A failed read keeps the last stored values.
void TunnelProcess::updateTrafficStats() {
  const auto counters = system_.readCounters(tunDevice_);
  if (!counters) return;
  std::unique_lock lock(statsMu_);
  bytesReceived_.store(counters->received);
  bytesSent_.store(counters->sent);
}

TrafficCounters TunnelProcess::GetStats() {
  // A tunnel that is not running reports zeros without reading the device.
  if (isRunning_.load() != 1) return {{"received", 0}, {"sent", 0}};
  updateTrafficStats();
  std::shared_lock lock(statsMu_);
  return {{"received", bytesReceived_.load()}, {"sent", bytesSent_.load()}};
}

std::chrono::steady_clock::duration TunnelProcess::GetUptime() const {
  // Zero when not running. startTime_ is read under a shared lock because Start writes it under
  // the exclusive one.
  if (isRunning_.load() != 1) return {};
  std::shared_lock lock(mu_);
  return std::chrono::steady_clock::now() - startTime_;
}

}  // namespace veltrano::shadowsocks::process
