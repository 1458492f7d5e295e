#pragma once
// Single values read out of WireGuard configuration text (the "[Interface]"/"[Peer]" format).
// Lines are trimmed; keys are compared lower-cased; values are trimmed and keep their case.

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace veltrano::wireguard::process {

inline constexpr int kDefaultMTU = 1420;

// The first address of the first Address line, as written (with its prefix length).
std::string extractAddress(std::string_view config);
// The entries of the first DNS line.
std::vector<std::string> extractDNS(std::string_view config);
// The first MTU line whose value is an integer in 1-9000; 1420 when there is none.
int extractMTU(std::string_view config);
// The entries of the first AllowedIPs line of a peer section.
std::vector<std::string> extractAllowedIPs(std::string_view config);
// The Endpoint of a peer section.
std::string extractEndpoint(std::string_view config);
// The value of the first `key = value` line anywhere in the text; empty when there is none.
std::string extractConfigValue(std::string_view config, std::string_view key);

// Values a tunnel reads from its configuration, kept until clear(). Safe to use from several threads.
class ConfigCache {
 public:
  int extractMTUCached(std::string_view config);
  std::string extractConfigValue(std::string_view config, std::string_view key);
  void clearConfigCache();

 private:
  mutable std::shared_mutex mu_;
  std::optional<int> mtu_;
  std::unordered_map<std::string, std::string> values_;  // "config_" + lower-cased key
};

}  // namespace veltrano::wireguard::process
