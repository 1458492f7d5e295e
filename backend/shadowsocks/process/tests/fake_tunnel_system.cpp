/*
 * Builds a TunnelSystem for tests: the Windows network commands run on a recording executor, and
 * pauses are only noted. The "tun2socks" binary is /bin/sh, started as a real child running a
 * script picked by the public flags. Device state, interface checks, name lookups and server
 * reachability are answered from those flags. Results of the start are read back through pauses(),
 * args() and env(). Each call to make() marks the device as not yet made.
 */
#include "shadowsocks/process/tests/fake_tunnel_system.h"

#include <fmt/format.h>

#include "connection/server_silence.h"
#include "network/tests/fake_route_changes.h"
#include "platform/tests/fake_wfp.h"

namespace veltrano::shadowsocks::process {

TunnelSystem FakeTunnelSystem::make() {
  {
    // A new tunnel's device appears when its child starts; the last one's went with its child.
    std::lock_guard lock(mu_);
    spawned_ = false;
  }
  TunnelSystem system;
  // Uses the same executor as the test, so netsh and route commands appear in its recorded lines.
  system.network = windowsNetworkCommands(executor, network::testing::FakeRouteChanges().watch(),
                                          std::make_shared<platform::FakeWfpEngine>());
  // Records the requested pause in milliseconds and returns at once, so a test never waits for it.
  system.sleep = [this](std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    pauses_.push_back(static_cast<long>(d.count()));
  };
  system.findBinary = [this]() -> core::Result<std::filesystem::path> {
    if (binaryMissing) return core::fail("tun2socks not found in any search path");
    return std::filesystem::path("/bin/sh");
  };
  system.spawn = [this](const std::filesystem::path& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, ChildCallbacks callbacks) {
    {
      std::lock_guard lock(mu_);
      args_ = args;
      env_ = env;
      spawned_ = true;
    }
    // Each later setting replaces the script chosen before it: silentWhenExists over
    // answersWhenExists, then exitWhenExists, then exitAtOnce.
    std::string script = "exec sleep 600";
    if (exitAtOnce) script = "exit 3";
    if (!exitWhenExists.empty()) script = "while [ ! -e '" + exitWhenExists.string() + "' ]; do sleep 0.05; done";
    if (!answersWhenExists.empty()) {
      script = fmt::format("echo '{}'; while [ ! -e '{}' ]; do sleep 0.05; done; echo '{}'; exec sleep 600",
                           connection::kServerUnresponsiveLine, answersWhenExists.string(),
                           connection::kServerAnsweringLine);
    }
    if (!silentWhenExists.empty()) {
      script = fmt::format("while [ ! -e '{}' ]; do sleep 0.05; done; echo '{}'; exec sleep 600",
                           silentWhenExists.string(), connection::kServerUnresponsiveLine);
    }
    return ChildProcess::start(program.string(), {"-c", script}, {}, std::move(callbacks));
  };
  system.readCounters = [](const std::string&) { return std::optional<DeviceCounters>({123456, 7890}); };
  // Only an interface named "Ethernet" is reported missing.
  system.interfaceExists = [](const std::string& name) { return name != "Ethernet"; };
  system.resolveIPv4 = [](const std::string&) { return std::string("10.30.0.2"); };
  system.deviceState = [this](const std::string&) {
    std::lock_guard lock(mu_);
    // deviceExistsBefore wins over the other flags and reports a TUN device even before any child
    // starts.
    if (deviceExistsBefore) return DeviceState::tun;
    // Until spawn has run for this make(), the device is absent.
    if (!spawned_ || deviceNeverMade) return DeviceState::absent;
    return deviceNotTun ? DeviceState::other : DeviceState::tun;
  };
  system.reachServer = [this](const std::string&, int, const std::string&, std::chrono::steady_clock::time_point) {
    if (serverUnreachable) return core::Status(core::fail("connect: connection refused"));
    return core::Status();
  };
  return system;
}

std::vector<long> FakeTunnelSystem::pauses() const {
  std::lock_guard lock(mu_);
  return pauses_;
}

void FakeTunnelSystem::clearPauses() {
  std::lock_guard lock(mu_);
  pauses_.clear();
}

std::vector<std::string> FakeTunnelSystem::args() const {
  std::lock_guard lock(mu_);
  return args_;
}

std::vector<std::string> FakeTunnelSystem::env() const {
  std::lock_guard lock(mu_);
  return env_;
}

}  // namespace veltrano::shadowsocks::process
