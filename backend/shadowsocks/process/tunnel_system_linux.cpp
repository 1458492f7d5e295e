/*
 * Supplies the Linux implementations behind TunnelSystem. systemTunnelSystem fills each hook with
 * a lambda or helper that reads sysfs, the resolver or the interface table. It also adds the Linux
 * routing commands and the tunnel socket mark. The helpers keep no state between calls.
 */
#include <arpa/inet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "network/routes.h"
#include "platform/command_executor.h"
#include "shadowsocks/process/tun2socks_program.h"
#include "shadowsocks/process/tunnel_process.h"

namespace veltrano::shadowsocks::process {
namespace {

// Reads one counter from the device's sysfs statistics. Gives nullopt when the device or file is
// missing or the text is not a number.
std::optional<std::uint64_t> readCounter(const std::string& device, const char* name) {
  std::ifstream file("/sys/class/net/" + device + "/statistics/" + name);
  std::uint64_t value = 0;
  if (!(file >> value)) return std::nullopt;
  return value;
}

// Returns the first IPv4 address the resolver gives, as dotted text, or "" when the lookup fails.
// Only AF_INET is asked for, so an IPv6-only host also yields "".
std::string resolveIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return "";
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  return text;
}

// A TUN device is one the tun driver shows its flags for, with the TUN (not TAP) mode among them.
DeviceState deviceState(const std::string& name) {
  // if_nametoindex gives 0 for an unknown name. A device with no readable tun_flags counts as
  // other. The file holds hex: 1001 has the IFF_TUN bit and is tun, while 1002 has only IFF_TAP
  // and is other.
  if (::if_nametoindex(name.c_str()) == 0) return DeviceState::absent;
  std::ifstream file("/sys/class/net/" + name + "/tun_flags");
  unsigned flags = 0;
  if (!(file >> std::hex >> flags)) return DeviceState::other;
  return (flags & IFF_TUN) != 0 ? DeviceState::tun : DeviceState::other;
}

}  // namespace

TunnelSystem systemTunnelSystem() {
  TunnelSystem system;
  system.network = linuxNetworkCommands(platform::systemCommandExecutor());
  system.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  system.findBinary = [] { return findTun2SocksBinary(std::string(platform::kSystemPath)); };
  system.spawn = [](const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, ChildCallbacks callbacks) {
    return ChildProcess::start(program.string(), args, env, std::move(callbacks));
  };
  system.readCounters = [](const std::string& device) -> std::optional<DeviceCounters> {
    // The device's receive side carries what tun2socks hands to the system, its transmit side
    // what the system sends into the tunnel.
    const auto received = readCounter(device, "rx_bytes");
    const auto sent = readCounter(device, "tx_bytes");
    // Both counters must read, or the device counts as unreadable.
    if (!received || !sent) return std::nullopt;
    return DeviceCounters{*received, *sent};
  };
  system.interfaceExists = [](const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; };
  system.resolveIPv4 = resolveIPv4;
  system.deviceState = deviceState;
  system.reachServer = reachServer;
  // Only this Linux table sets a socket mark, taken from network/routes.h so the routes and the
  // sockets use one value.
  system.socketMark = network::kTunnelMark;
  return system;
}

}  // namespace veltrano::shadowsocks::process
