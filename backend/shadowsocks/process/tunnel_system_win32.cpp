/*
 * Supplies the Windows implementations behind TunnelSystem. Adapters are found by alias through
 * their LUID, and their counters and type come from GetIfEntry2. Names resolve through Winsock,
 * and tun2socks is searched for in the system directory. systemTunnelSystem wires these into the
 * table together with the Windows network commands, which take a default-route watcher and the
 * system WFP engine. Each lookup by name goes through interfaceLuid, so a name unknown to Windows
 * means absent, no counters or no interface alike.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, whose types they use.
#include <iphlpapi.h>
#include <netioapi.h>

#include <thread>

#include "platform/command_executor.h"
#include "platform/win32_text.h"
#include "platform/winsock.h"
#include "shadowsocks/process/tun2socks_program.h"
#include "shadowsocks/process/tunnel_process.h"

namespace veltrano::shadowsocks::process {
namespace {

// Maps an adapter alias, widened with platform::widen, to its LUID. Gives nullopt when no adapter
// has that alias.
std::optional<NET_LUID> interfaceLuid(const std::string& name) {
  NET_LUID luid{};
  if (ConvertInterfaceAliasToLuid(platform::widen(name).c_str(), &luid) != NO_ERROR) return std::nullopt;
  return luid;
}

std::string resolveIPv4(const std::string& host) {
  // getaddrinfo needs Winsock started first; if it cannot start, the result is "" just as for a
  // failed lookup.
  if (!platform::startWinsock()) return "";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return "";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return text;
}

// Wintun adapters are virtual adapters of the driver's own type.
DeviceState deviceState(const std::string& name) {
  // An unknown alias is absent, while a known adapter whose row cannot be read is other rather
  // than absent.
  auto luid = interfaceLuid(name);
  if (!luid) return DeviceState::absent;
  MIB_IF_ROW2 row{};
  row.InterfaceLuid = *luid;
  if (GetIfEntry2(&row) != NO_ERROR) return DeviceState::other;
  return row.Type == IF_TYPE_PROP_VIRTUAL ? DeviceState::tun : DeviceState::other;
}

// The directories the system's own programs live in, as a search path.
std::string systemSearchPath() {
  wchar_t dir[MAX_PATH] = {};
  // GetSystemDirectoryW returns the length without the terminator, 0 on failure, or the size it
  // needs when MAX_PATH is too small. Both of the last two cases give an empty search path.
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  return n == 0 || n >= MAX_PATH ? std::string() : platform::narrow(std::wstring_view(dir, n));
}

}  // namespace

TunnelSystem systemTunnelSystem() {
  TunnelSystem system;
  system.network = windowsNetworkCommands(platform::systemCommandExecutor(), network::watchDefaultRouteChanges,
                                          platform::wfp::systemEngine());
  system.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  system.findBinary = [] { return findTun2SocksBinary(systemSearchPath()); };
  system.spawn = [](const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, ChildCallbacks callbacks) {
    // The path is taken in its wide form and narrowed with platform::narrow, the same conversion
    // used for the other text here.
    return ChildProcess::start(platform::narrow(program.wstring()), args, env, std::move(callbacks));
  };
  system.readCounters = [](const std::string& device) -> std::optional<DeviceCounters> {
    auto luid = interfaceLuid(device);
    if (!luid) return std::nullopt;
    MIB_IF_ROW2 row{};
    row.InterfaceLuid = *luid;
    // A failed row read yields no counters, the same as an unknown adapter.
    if (GetIfEntry2(&row) != NO_ERROR) return std::nullopt;
    // The adapter's receive side carries what tun2socks hands to the system, its send side what the
    // system sends into the tunnel.
    return DeviceCounters{row.InOctets, row.OutOctets};
  };
  system.interfaceExists = [](const std::string& name) { return interfaceLuid(name).has_value(); };
  system.resolveIPv4 = resolveIPv4;
  system.deviceState = deviceState;
  system.reachServer = reachServer;
  return system;
}

}  // namespace veltrano::shadowsocks::process
