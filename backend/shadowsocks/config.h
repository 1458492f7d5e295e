#pragma once
// Shadowsocks settings built from the connection parameter map handed over by the front end.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace veltrano::shadowsocks {

struct ShadowsocksConfig {
  std::string ServerAddress;
  std::string ServerPort;
  std::string Password;
  std::string Method;
  std::string LocalAddress;
  std::string LocalPort;
  std::string TUNName;
  std::string TUNIP;
  std::string TUNMask;
  int MTU = 0;
  std::vector<std::string> DNSServers;
  std::string PrimaryInterface;
};

// The MTU range of the tunnel device.
inline constexpr int kMinMTU = 576;
inline constexpr int kMaxMTU = 9000;

// The eleven cipher names a connection may use (exact, case-sensitive).
extern const std::vector<std::string> kAllowedMethods;

// Reads the map (numbers may arrive as floating-point values, lists as lists of loose values),
// then validates and fills the defaults. The map is not changed.
core::Result<std::shared_ptr<ShadowsocksConfig>> BuildFromParams(const nlohmann::json& params);

// Checks the required settings, fills every empty optional one with its default, then checks the
// tunnel device's settings: a plain device name, a private IPv4 address with a mask no wider than
// its private block (at most /30), an MTU in kMinMTU..kMaxMTU, a primary interface other than the
// tunnel's device.
core::Status ValidateConfig(ShadowsocksConfig& config);

}  // namespace veltrano::shadowsocks
