/*
 * Chooses the interface that carries the machine's traffic and gives it a display name.
 * GetActiveNetworkInterface lists the interfaces in system order and takes the first one that is
 * up, not loopback, and has a usable IPv4 address. It maps that interface's name to "Wi-Fi" or
 * "Ethernet" by keyword, and falls back to "Ethernet" when the listing fails or no interface
 * qualifies.
 */
#include "device/network_interfaces.h"

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>

#include "core/process_log.h"
#include "device/device.h"

namespace veltrano::device {

namespace {

// True for an IPv4 address, plain or IPv4-mapped, outside link-local and loopback.
bool usableIPv4(const std::string& text) {
  std::array<unsigned char, 16> v6{};
  std::array<unsigned char, 4> v4{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) {
    static constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!std::equal(kMapped.begin(), kMapped.end(), v6.begin())) return false;
    std::copy(v6.begin() + 12, v6.end(), v4.begin());
  } else if (inet_pton(AF_INET, text.c_str(), v4.data()) != 1) {
    return false;
  }
  bool linkLocal = v4[0] == 169 && v4[1] == 254;
  bool loopback = v4[0] == 127;
  return !linkLocal && !loopback;
}

}  // namespace

std::optional<std::string> firstActiveInterface(const std::vector<NetworkInterface>& interfaces) {
  for (const auto& nic : interfaces) {
    if (!nic.up || nic.loopback) continue;
    // Only the first qualifying interface in list order is chosen, even when several qualify.
    if (std::ranges::any_of(nic.addresses, usableIPv4)) return nic.name;
  }
  return std::nullopt;
}

std::string interfaceDisplayName(const std::string& name) {
  std::string lower = name;
  // The name is lowercased so the keyword checks ignore case.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  // Wireless words are checked before Ethernet words, so a name containing both maps to "Wi-Fi".
  if (has("wi-fi") || has("wifi") || has("wireless")) return "Wi-Fi";
  if (has("ethernet") || has("local area connection")) return "Ethernet";
  return name;
}

std::string GetActiveNetworkInterface() {
  auto interfaces = listNetworkInterfaces();
  if (!interfaces) {
    core::plog::error("Failed to get network interfaces", {{"error", interfaces.error()}});
    // The error is logged, and the caller still gets a name instead of a failure.
    return "Ethernet";
  }
  if (auto name = firstActiveInterface(*interfaces)) return interfaceDisplayName(*name);
  core::plog::warn("No active network interface found, using default: Ethernet");
  return "Ethernet";
}

}  // namespace veltrano::device
