/*
 * Owns the desktop app's services and runs their start-up and shutdown. startup runs
 * performBackgroundStartup on a task, which builds storage, the connection services, the sleep
 * detector and the kill switch on parallel threads and cancels startupDone_ when all are joined.
 * domReady starts deferredInit under a cancellable context for window placement, tunnel recovery
 * and device preload. shutdown marks shuttingDown_, cancels that context, then closes each service
 * and storage. mu_ guards the tunnel name, active protocol, shutdown flag and deferred context.
 */
#include "app.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/duration.h"
#include "core/process_log.h"
#include "device/device.h"
#include "logger/logger.h"
#include "shell_log.h"
#include "storage/storage.h"
#include "window_placement.h"

namespace veltrano::app {

namespace plog = core::plog;
using namespace std::chrono_literals;

App::App(ServiceMakers makers) : makers_(std::move(makers)) {}

App::~App() { tasks_.joinAll(); }

std::string App::tunnelName() const {
  std::lock_guard lock(mu_);
  return tunnelName_;
}

void App::setTunnelName(std::string name) {
  std::lock_guard lock(mu_);
  tunnelName_ = std::move(name);
}

std::string App::activeProtocolValue() const {
  std::lock_guard lock(mu_);
  return activeProtocol_;
}

void App::setActiveProtocol(std::string protocol) {
  std::lock_guard lock(mu_);
  activeProtocol_ = std::move(protocol);
}

void App::startup(shell::Host& host) {
  host_.store(&host);
  // The start time is read on the caller's thread, so the logged startup_time includes the task's
  // start delay.
  auto started = core::Clock::now();
  tasks_.spawn([this, started] { performBackgroundStartup(started); });
}

void App::waitForStartup() const { startupDone_.wait(); }

void App::performBackgroundStartup(core::Clock::time_point started) {
  logger::GuiInfo("GUI logging initialized - using unified log.bin file at: {}",
                  logger::GetGlobalLogger().logPath().string());
  plog::info("✅ GUI logging initialized");

  // Each task makes one object; an object made after shutdown has begun is disposed of at once,
  // so nothing outlives the application.
  std::optional<core::Error> storeError;
  // The threads capture storeError and leftoversGone by reference; this holds because every thread
  // is joined before the function returns.
  std::vector<std::thread> inits;
  inits.emplace_back([&] {
    plog::info("Initializing Bolt storage...");
    struct Settled {
      const core::Context& ctx;
      // Cancelling storeSettled_ on every exit path, failure included, keeps waitForStore from
      // blocking forever.
      ~Settled() { ctx.cancel(); }
    } settled{storeSettled_};
    if (auto opened = storage::InitBoltStorage(); !opened) {
      storeError = opened.error();
      plog::error("❌ Bolt storage initialization failed", {{"error", opened.error()}});
      return;
    }
    bool late;
    {
      std::lock_guard lock(mu_);
      // Storage opened after shutdown has begun is closed again at once.
      late = shuttingDown_;
    }
    if (late) (void)storage::CloseBolt();
    plog::info("✅ Bolt storage initialized");
  });
  // What a killed run left in this network (routes, the connected guard, a resolver change) is
  // removed before either service can start a tunnel.
  auto leftoversGone = core::Context::withCancel(core::Context::background());
  inits.emplace_back([&] {
    if (makers_.removeNetworkLeftovers) makers_.removeNetworkLeftovers();
    leftoversGone.cancel();
  });
  auto connectionService = [this, &leftoversGone](const char* name, const ServiceMakers::ConnectionMaker& make,
                                                  std::shared_ptr<ConnectionService>& field) {
    // Each connection service waits until the previous run's leftovers are removed before it is
    // made.
    leftoversGone.wait();
    plog::info(fmt::format("Initializing {} service...", name));
    if (!make) return plog::warn(fmt::format("{} service is not part of this build", name));
    auto service = make(*this);
    // An object that adopt refuses is closed at once.
    if (!adopt(field, service)) service->Close();
    plog::info(fmt::format("✅ {} service initialized", name));
  };
  inits.emplace_back([&] { connectionService("VPN", makers_.vpnService, vpnService_); });
  inits.emplace_back([&] { connectionService("Shadowsocks", makers_.shadowsocksService, shadowsocksService_); });
  inits.emplace_back([&] {
    plog::info("Initializing sleep detector...");
    if (!makers_.sleepDetector) return plog::warn("Sleep detector is not part of this build");
    auto detector = makers_.sleepDetector();
    // The sleep handler is set before Start, so no sleep event is missed.
    detector->SetOnSleep([this] { handleSystemSleep(); });
    auto started = detector->Start();
    if (!adopt(sleepDetector_, detector)) return detector->Stop();
    if (!started) return plog::error("❌ Failed to start sleep detector", {{"error", started.error()}});
    plog::info("✅ Sleep detector initialized and started");
  });
  inits.emplace_back([&] {
    plog::info("Initializing kill switch...");
    if (!makers_.killSwitch) return plog::warn("Kill switch is not part of this build");
    auto killSwitch = makers_.killSwitch();
    // A block the manager service engaged or lifted reaches this page whoever started the connection.
    killSwitch->SetOnStateChange([this] { publishKillSwitchState(); });
    // A kill switch that adopt refuses is cleaned up instead of kept.
    if (!adopt(killSwitch_, killSwitch)) return (void)killSwitch->Cleanup();
    plog::info("✅ Kill switch initialized");
    // The block a crashed or killed run left stays in force, reported to the page.
    adoptLeftoverBlock(*killSwitch);
  });
  for (auto& t : inits) t.join();

  if (storeError) shell::log::error(fmt::format("Failed to init Bolt storage: {}", storeError->text()));
  plog::info("✅ App startup completed successfully",
             {{"startup_time", core::formatDuration(core::Clock::now() - started)}});
  // Start-up is marked done only after every init thread is joined, so waitForStartup returns once
  // all objects are in place or were refused.
  startupDone_.cancel();
}

void App::domReady() {
  auto ctx = core::Context::withCancel(core::Context::background());
  {
    std::lock_guard lock(mu_);
    deferredCtx_ = ctx;
  }
  // The context is stored before the task starts, so shutdown can cancel even a deferred start
  // that is still running.
  tasks_.spawn([this, ctx] { deferredInit(ctx); });
}

void App::deferredInit(const core::Context& ctx) {
  plog::info("Starting deferred initialization...");
  std::thread placement([this, ctx] { placeWindow(ctx); });
  std::thread recovery([this, ctx] { recoverTunnel(ctx); });
  std::thread preload([this, ctx] { preloadDevice(ctx); });
  plog::info("Deferred initialization started in background");
  placement.join();
  recovery.join();
  preload.join();
  // Marked done only after all three deferred threads are joined.
  deferredDone_.cancel();
}

void App::waitForDeferred() const { deferredDone_.wait(); }

void App::waitForStore() const {
  // The wait happens only once startup has stored a host, since only startup's task ever settles
  // storeSettled_.
  if (host_.load()) storeSettled_.wait();
}

void App::placeWindow(const core::Context& ctx) {
  if (ctx.done()) return plog::debug("Window positioning cancelled");
  shell::Host* host = host_.load();
  plog::info("Configuring window position and size...");
  // The window size is set first and stays even when no position can be computed.
  host->setWindowSize(kWindowWidth, kWindowHeight);
  auto screens = host->screens();
  std::optional<Placement> placement;
  if (screens) placement = bottomRightPlacement(*screens);
  if (!placement) return plog::warn("Failed to get screen info, using default window position");
  host->setWindowPosition(placement->x, placement->y);
  plog::info(fmt::format("✅ Window positioned at right-bottom ({}, {}) on screen {}x{}", placement->x, placement->y,
                         placement->screenWidth, placement->screenHeight));
}

void App::recoverTunnel(const core::Context& ctx) {
  if (ctx.done()) return plog::debug("Tunnel recovery cancelled");
  // Reading the stored tunnel name needs open storage, so recovery waits for it to settle.
  waitForStore();
  auto stored = storage::LoadBoltString("lastTunnelIdentifier");
  if (!stored || stored->empty()) return;
  plog::info("Found previous tunnel, checking status...", {{"tunnel", *stored}});
  setTunnelName(*stored);
  auto service = get(vpnService_);
  if (!service) return;
  std::string status = service->GetCurrentVPNStatus();
  // An empty status means no tunnel is running, so nothing is emitted.
  if (status.empty()) return;
  plog::info("Previous tunnel still active", {{"status", status}});
  emit(connection::kVPNStatusDidChange, nlohmann::json::array({status}));
  plog::info("Emitted initial VPN status to frontend", {{"status", status}});
}

void App::preloadDevice(const core::Context& ctx) {
  if (ctx.done()) return plog::debug("Device info preload cancelled");
  if (auto info = device::GetDeviceInfo(); !info) {
    return plog::warn("Failed to preload device info", {{"error", info.error()}});
  }
  plog::debug("Device info preloaded");
}

core::Result<std::string> App::DeleteLogs() {
  if (auto cleared = logger::ClearLogs(); !cleared) {
    logger::VpnError("Failed to clear logs: {}", cleared.error().text());
    return std::unexpected(cleared.error());
  }
  // On success, returns the text "logs_deleted".
  return "logs_deleted";
}

bool App::beforeClose() {
  plog::info("Window close requested");
  return false;
}

void App::secondInstance() {
  plog::info("Second instance detected, showing existing window");
  showWindow();
}

void App::showWindow() {
  shell::Host* host = host_.load();
  if (!host) return;
  plog::info("Showing and focusing existing window");
  host->unminimiseWindow();
  host->showWindow();
  // Setting always-on-top and then clearing it brings the window to the front without leaving it
  // pinned above other windows.
  host->setAlwaysOnTop(true);
  host->setAlwaysOnTop(false);
  plog::info("✅ Window brought to front");
}

void App::emit(const std::string& name, const nlohmann::json& args) {
  if (shell::Host* host = host_.load()) host->emitEvent(name, args);
}

void App::shutdown() {
  plog::info("🛑 Shutting down application...");
  std::optional<core::Context> deferred;
  {
    std::lock_guard lock(mu_);
    shuttingDown_ = true;
    // The flag and context are read together under the lock, so a storage or service init that
    // finishes afterwards sees shuttingDown_.
    deferred = deferredCtx_;
  }
  if (deferred) {
    plog::info("Cancelling deferred operations...");
    deferred->cancel();
    std::this_thread::sleep_for(50ms);
    plog::info("✅ Deferred operations cancelled");
  }
  // take removes each service from its field before it is closed.
  if (auto service = take(vpnService_)) {
    plog::info("Closing WireGuard VPN service...");
    service->Close();
    plog::info("✅ WireGuard VPN service closed");
  }
  if (auto service = take(shadowsocksService_)) {
    plog::info("Closing Shadowsocks service...");
    service->Close();
    plog::info("✅ Shadowsocks service closed");
  }
  if (auto detector = take(sleepDetector_)) {
    plog::info("Stopping sleep detector...");
    detector->Stop();
    plog::info("✅ Sleep detector stopped");
  }
  if (auto killSwitch = take(killSwitch_)) {
    plog::info("Cleaning up kill switch...");
    if (auto cleaned = killSwitch->Cleanup(); !cleaned) {
      plog::error("Failed to cleanup kill switch", {{"error", cleaned.error()}});
    }
    plog::info("✅ Kill switch cleaned up");
  }
  plog::info("Closing Bolt storage...");
  // Storage closes after the services and the kill switch have been shut down.
  if (auto closed = storage::CloseBolt(); !closed) {
    shell::log::error(fmt::format("Failed to close storage: {}", closed.error().text()));
    plog::error("❌ Failed to close storage", {{"error", closed.error()}});
  } else {
    plog::info("✅ Bolt storage closed");
  }
  std::this_thread::sleep_for(100ms);
  plog::info("✅ Application shutdown complete");
}

}  // namespace veltrano::app
