#pragma once
// The nftables tables a tunnel makes on Linux, each made and removed in one `nft -f` transaction:
// the connected guard (what may not leave beside a tunnel while it is up) and the TCP MSS clamp.
// Each script first declares and deletes its table, so a table left by a killed client is
// replaced, never doubled, and a removal succeeds whether or not the table exists.

#include <string>
#include <vector>

namespace veltrano::network {

inline constexpr const char* kGuardTable = "inet veltrano_guard";
inline constexpr const char* kTuningTable = "inet veltrano_tunnel";

struct GuardSpec {
  std::string device;                   // the tunnel device
  std::string server;                   // the server's address: its transport passes
  std::vector<std::string> dnsServers;  // the tunnel's DNS servers; empty: any server through the device
  // The tunnel takes the IPv4 default route and carries no IPv6 default: IPv6 is rejected on
  // every interface but loopback, the tunnel device included.
  bool rejectIPv6 = false;
};

std::string guardScript(const GuardSpec& guard);
std::string mssClampScript(const std::string& device);
// Removes `table` ("inet NAME"), present or not.
std::string tableRemoveScript(const std::string& table);

// A name the kernel could give an interface, safe inside a quoted nft string.
bool validInterfaceName(const std::string& name);
// An address literal in its canonical text; empty when `text` is none.
std::string canonicalAddress(const std::string& text);

}  // namespace veltrano::network
