#pragma once
// One Shadowsocks tunnel: the tun2socks child process and the address, DNS and routes set up
// around its device, with the undo steps that take them away again.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "shadowsocks/process/child_process.h"
#include "shadowsocks/process/network_commands.h"
#include "shadowsocks/process/proxy_address.h"

namespace veltrano::shadowsocks::process {

using ProcessStatus = std::string;
// Exactly the keys "received" (bytes the device delivered to the system) and "sent" (bytes the
// system sent into the device).
using TrafficCounters = std::map<std::string, std::uint64_t>;

// The environment variable through which tun2socks gets the proxy password.
inline constexpr const char* kPasswordVariable = "TUN2SOCKS_PASSWORD";

struct DeviceCounters {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

enum class DeviceState { absent, tun, other };

// A TCP connection to host:port, opened through `throughInterface` when it is not empty, and closed again.
core::Status reachServer(const std::string& host, int port, const std::string& throughInterface,
                         std::chrono::steady_clock::time_point deadline);

// What a tunnel takes from the system; tests replace parts of it.
struct TunnelSystem {
  std::shared_ptr<NetworkCommands> network;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<core::Result<std::filesystem::path>()> findBinary;
  std::function<core::Result<std::unique_ptr<ChildProcess>>(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args,
                                                             const std::vector<std::string>& env, ChildCallbacks callbacks)>
      spawn;
  std::function<std::optional<DeviceCounters>(const std::string& device)> readCounters;
  // False for a name that names no interface of this machine.
  std::function<bool(const std::string& name)> interfaceExists;
  // Whether an interface of that name exists, and whether it is a TUN device.
  std::function<DeviceState(const std::string& name)> deviceState;
  // reachServer, or what a test puts in its place.
  std::function<core::Status(const std::string& host, int port, const std::string& throughInterface,
                             std::chrono::steady_clock::time_point deadline)>
      reachServer;
  // The IPv4 address of a host name or literal; empty when it has none.
  std::function<std::string(const std::string& host)> resolveIPv4;
  // The mark tun2socks puts on its sockets, which the system's routing rules keep outside the
  // tunnel whatever way out the machine has (Linux: network::kTunnelMark); 0: its sockets are
  // bound to the primary interface instead.
  std::uint32_t socketMark = 0;
};

// This platform's system: real commands, processes, counters.
TunnelSystem systemTunnelSystem();

class TunnelProcess {
 public:
  static std::shared_ptr<TunnelProcess> NewTunnelProcess(const std::string& shadowsocksURL,
                                                         const std::string& tunDevice, const std::string& tunIP,
                                                         const std::string& tunMask, int mtu,
                                                         const std::string& primaryInterface,
                                                         const std::vector<std::string>& dnsServers,
                                                         TunnelSystem system = systemTunnelSystem());
  ~TunnelProcess();

  core::Status Start();
  // Undoes the system changes and ends the child. Never fails.
  core::Status Stop();
  bool IsRunning() const { return isRunning_.load() == 1; }
  // True while tun2socks reports that its server stopped answering; the tunnel stays up.
  bool ServerUnresponsive() const { return serverUnresponsive_.load(); }
  // Called, on the reader of tun2socks' output, each time tun2socks reports that the server stopped
  // answering. Set before Start.
  void SetOnServerUnresponsive(std::function<void()> callback) { onServerUnresponsive_ = std::move(callback); }
  std::int32_t GetErrorCount() const { return errorCount_.load(); }
  void ResetErrorCount() { errorCount_.store(0); }
  TrafficCounters GetStats();
  std::chrono::steady_clock::duration GetUptime() const;

  std::vector<std::string> buildCommandArgs() const;

 private:
  TunnelProcess(TunnelSystem system) : system_(std::move(system)) {}
  core::Status awaitDevice();
  core::Status configureNetworkWithRetry(const TunnelNetwork& net);
  core::Status awaitRelay();
  core::Status failStart(core::Error error);
  std::optional<std::string> childExit() const;
  core::Status configureNetwork(const TunnelNetwork& net);
  void monitorProcess(core::Context ctx);
  void updateTrafficStats();
  // What the start sets up, the server's address looked up once.
  TunnelNetwork network() const;
  RegisterUndo registerUndo();
  void onChildExit(const std::string& how);
  void onChildLine(const std::string& line);

  TunnelSystem system_;
  mutable std::shared_mutex mu_;  // guards cmd_, startTime_, cleanupFuncs_
  core::Context ctx_ = core::Context::withCancel(core::Context::background());
  std::atomic<std::int32_t> isRunning_{0};
  std::atomic<bool> started_{false};  // a child was started and Stop has not run yet
  std::atomic<std::int32_t> errorCount_{0};
  std::atomic<bool> serverUnresponsive_{false};
  std::function<void()> onServerUnresponsive_;
  mutable std::mutex exitMu_;
  std::optional<std::string> childExit_;  // how the child ended, once it has; guarded by exitMu_
  std::chrono::steady_clock::time_point startTime_{};
  std::atomic<std::uint64_t> bytesReceived_{0};
  std::atomic<std::uint64_t> bytesSent_{0};
  mutable std::shared_mutex statsMu_;
  ProxyParts proxy_;
  std::string tunDevice_;
  std::string tunIP_;
  std::string tunMask_;
  std::string primaryInterface_;
  std::vector<std::string> dnsServers_;
  int mtu_ = 1500;
  std::vector<UndoStep> cleanupFuncs_;
  std::thread monitor_;
  std::unique_ptr<ChildProcess> cmd_;  // last: destroyed (and its waiter joined) first
};

}  // namespace veltrano::shadowsocks::process
