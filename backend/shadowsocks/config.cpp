#include "shadowsocks/config.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/json_value.h"
#include "device/device.h"

namespace veltrano::shadowsocks {

const std::vector<std::string> kAllowedMethods = {
    "aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb",
    "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "chacha20-ietf", "xchacha20",
};

namespace {

void readString(const nlohmann::json& params, std::string_view key, std::string& field) {
  const nlohmann::json& value = core::member(params, key);
  if (value.is_string()) field = value.get<std::string>();
}

// A port: text as it is, a floating-point number rounded to a whole number, or an integer.
void readPort(const nlohmann::json& params, std::string_view key, std::string& field) {
  const nlohmann::json& value = core::member(params, key);
  if (value.is_string()) {
    field = value.get<std::string>();
  } else if (value.is_number_float()) {
    field = fmt::format("{:.0f}", value.get<double>());
  } else if (value.is_number_integer()) {
    field = value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                       : std::to_string(value.get<std::int64_t>());
  }
}

void readMtu(const nlohmann::json& params, int& field) {
  const nlohmann::json& value = core::member(params, "mtu");
  if (value.is_number_float()) {
    const double truncated = std::trunc(value.get<double>());
    // Values beyond the integer range are left out rather than wrapped.
    if (truncated >= std::numeric_limits<int>::min() && truncated <= std::numeric_limits<int>::max()) {
      field = static_cast<int>(truncated);
    }
  } else if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max()) {
      field = static_cast<int>(number);
    }
  }
}

void readDnsServers(const nlohmann::json& params, std::vector<std::string>& field) {
  const nlohmann::json& value = core::member(params, "dnsServers");
  if (!value.is_array()) return;
  field.clear();
  for (const nlohmann::json& item : value) {
    if (item.is_string()) field.push_back(item.get<std::string>());
  }
}

}  // namespace

core::Result<std::shared_ptr<ShadowsocksConfig>> BuildFromParams(const nlohmann::json& params) {
  auto config = std::make_shared<ShadowsocksConfig>();
  readString(params, "serverAddress", config->ServerAddress);
  readString(params, "password", config->Password);
  readString(params, "method", config->Method);
  readString(params, "localAddress", config->LocalAddress);
  readString(params, "tunName", config->TUNName);
  readString(params, "tunIP", config->TUNIP);
  readString(params, "tunMask", config->TUNMask);
  readString(params, "primaryInterface", config->PrimaryInterface);
  readPort(params, "serverPort", config->ServerPort);
  readPort(params, "localPort", config->LocalPort);
  readMtu(params, config->MTU);
  readDnsServers(params, config->DNSServers);
  if (auto status = ValidateConfig(*config); !status) return std::unexpected(status.error());
  return config;
}

core::Status ValidateConfig(ShadowsocksConfig& config) {
  if (config.ServerAddress.empty()) return core::fail("server address is required");
  if (config.ServerPort.empty()) return core::fail("server port is required");
  if (config.Password.empty()) return core::fail("password is required");
  if (config.Method.empty()) return core::fail("encryption method is required");
  if (std::find(kAllowedMethods.begin(), kAllowedMethods.end(), config.Method) == kAllowedMethods.end()) {
    return core::failf("unsupported encryption method: {}", config.Method);
  }
  auto fill = [](std::string& field, const char* value) {
    if (field.empty()) field = value;
  };
  fill(config.LocalAddress, "127.0.0.1");
  fill(config.LocalPort, "1080");
  fill(config.TUNName, "wintun");
  fill(config.TUNIP, "192.168.123.1");
  fill(config.TUNMask, "255.255.255.0");
  if (config.MTU == 0) config.MTU = 1500;
  if (config.DNSServers.empty()) config.DNSServers = {"8.8.8.8", "1.1.1.1"};
  if (config.PrimaryInterface.empty()) {
    config.PrimaryInterface = device::GetActiveNetworkInterface();
    fill(config.PrimaryInterface, "Ethernet");
  }
  return {};
}

}  // namespace veltrano::shadowsocks
