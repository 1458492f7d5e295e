#pragma once
// Choosing the network interface that carries the machine's traffic.

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace veltrano::device {

struct NetworkInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // Addresses in text form ("192.168.1.20", "::ffff:10.0.0.2", "fe80::1").
  std::vector<std::string> addresses;
};

// The interfaces in the order the system lists them.
core::Result<std::vector<NetworkInterface>> listNetworkInterfaces();

// The own name of the first interface that is up, not loopback, and has an IPv4 address (plain or
// IPv4-mapped IPv6) outside 169.254.0.0/16 and 127.0.0.0/8.
std::optional<std::string> firstActiveInterface(const std::vector<NetworkInterface>& interfaces);

// "Wi-Fi", "Ethernet" or the name unchanged, by the words the name contains.
std::string interfaceDisplayName(const std::string& name);

}  // namespace veltrano::device
