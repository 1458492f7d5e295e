// libFuzzer target: the Shadowsocks parameter map as the page sends it. Reading and checking must
// neither crash nor accept a tunnel device setting outside the rules.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "device/device.h"
#include "shadowsocks/config.h"

namespace veltrano::device {
// The machine's active interface is no input of the page; a fixed name keeps runs repeatable.
std::string GetActiveNetworkInterface() { return "eth0"; }
}  // namespace veltrano::device

using namespace veltrano::shadowsocks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto params = nlohmann::json::parse(data, data + size, nullptr, false);
  if (params.is_discarded()) return 0;
  auto config = BuildFromParams(params);
  if (!config) return 0;
  const ShadowsocksConfig& c = **config;
  in_addr address{}, mask{};
  if (::inet_pton(AF_INET, c.TUNIP.c_str(), &address) != 1 || ::inet_pton(AF_INET, c.TUNMask.c_str(), &mask) != 1) std::abort();
  uint32_t a = ntohl(address.s_addr);
  bool isPrivate = (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8;
  if (!isPrivate || c.MTU < kMinMTU || c.MTU > kMaxMTU) std::abort();
  if (c.TUNName.empty() || c.TUNName.size() > 15 || c.PrimaryInterface == c.TUNName) std::abort();
  return 0;
}
