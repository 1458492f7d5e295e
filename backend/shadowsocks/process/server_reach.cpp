#include "pinger/dial.h"
#include "shadowsocks/process/tunnel_process.h"

namespace veltrano::shadowsocks::process {

// Tries each resolved endpoint in order until one connects, all within the same deadline.
core::Status reachServer(const std::string& host, int port, const std::string& throughInterface,
                         std::chrono::steady_clock::time_point deadline) {
  auto endpoints = pinger::resolve(host, port, deadline);
  if (!endpoints) return core::fail(endpoints.error());
  core::Status connected = core::failf("lookup {}: no address", host);
  for (const auto& endpoint : *endpoints) {
    connected = pinger::connectWithin(endpoint, deadline, throughInterface);
    if (connected) break;
  }
  // Returns the last endpoint's failure. An empty list gives the "no address" error.
  return connected;
}

}  // namespace veltrano::shadowsocks::process
