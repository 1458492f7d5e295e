/*
 * Turns the front end's JSON parameter map into a ShadowsocksConfig and checks it. BuildFromParams
 * copies each key it recognizes and skips absent or wrongly typed values, then passes the result
 * to ValidateConfig. ValidateConfig rejects missing required settings and unknown methods, fills
 * the defaults, then runs validateTunnelDevice. The tunnel checks rely on isDeviceName, ipv4 and
 * privateBlock, which parse their input strictly.
 */
#include "shadowsocks/config.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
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

// A missing or non-string value leaves the field as it was.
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
    // {:.0f} rounds: 8388.6 becomes "8389". The port's range is not checked here.
    field = fmt::format("{:.0f}", value.get<double>());
  } else if (value.is_number_integer()) {
    // Unsigned values are read separately so that values above the int64 range print correctly.
    field = value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                       : std::to_string(value.get<std::int64_t>());
  }
}

void readMtu(const nlohmann::json& params, int& field) {
  const nlohmann::json& value = core::member(params, "mtu");
  if (value.is_number_float()) {
    // 1400.9 becomes 1400; the later range check rejects what falls outside kMinMTU..kMaxMTU.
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
  // Any array replaces the list, even one with no strings; an empty result then gets the default
  // servers in ValidateConfig.
  field.clear();
  for (const nlohmann::json& item : value) {
    if (item.is_string()) field.push_back(item.get<std::string>());
  }
}

// A device name the client makes itself: a letter, then letters, digits, '-' or '_', at most 15
// characters (the Linux limit), so no option, path or quoting can hide in it.
bool isDeviceName(const std::string& name) {
  // The character classes use the C locale, so only ASCII letters and digits pass.
  return !name.empty() && name.size() <= 15 && std::isalpha(static_cast<unsigned char>(name[0])) &&
         std::ranges::all_of(name, [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

std::optional<std::uint32_t> ipv4(const std::string& text) {
  std::uint32_t value = 0;
  int parts = 0;
  for (std::string_view rest = text; parts < 4; ++parts) {
    auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    unsigned byte = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), byte);
    if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() || byte > 255 ||
        (part.size() > 1 && part[0] == '0')) {
      return std::nullopt;
    }
    value = (value << 8) | byte;
    // parts counts from 0, so a value of 3 means this is the fourth part.
    if (dot == std::string_view::npos) return parts == 3 ? std::optional(value) : std::nullopt;
    rest.remove_prefix(dot + 1);
  }
  // Reached only when a fifth part follows four dotted parts.
  return std::nullopt;
}

// The private block (RFC 1918) holding `address`: its prefix length, or nothing.
std::optional<int> privateBlock(std::uint32_t address) {
  struct Block {
    std::uint32_t network;
    int length;
  };
  for (Block block : {Block{0x0A000000, 8}, Block{0xAC100000, 12}, Block{0xC0A80000, 16}}) {
    if ((address >> (32 - block.length)) == (block.network >> (32 - block.length))) return block.length;
  }
  return std::nullopt;
}

// The tunnel's own device gets an address of a private network no wider than that private block,
// so its routes can never claim public addresses; the MTU stays within what links carry.
core::Status validateTunnelDevice(const ShadowsocksConfig& config) {
  if (!isDeviceName(config.TUNName)) return core::failf("invalid tunnel device name: {}", config.TUNName);
  auto address = ipv4(config.TUNIP);
  auto block = address ? privateBlock(*address) : std::nullopt;
  if (!block) return core::failf("tunnel address must be a private IPv4 address: {}", config.TUNIP);
  auto mask = ipv4(config.TUNMask);
  // A zero-length mask is handled apart from the others, because shifting a 32-bit value by 32 is
  // undefined.
  const int length = mask ? std::popcount(*mask) : 0;
  if (!mask || *mask != (length == 0 ? 0u : ~0u << (32 - length)) || length < *block || length > 30) {
    return core::failf("tunnel mask must be a network mask of /{} to /30: {}", *block, config.TUNMask);
  }
  if (config.MTU < kMinMTU || config.MTU > kMaxMTU) {
    return core::failf("MTU must be between {} and {}: {}", kMinMTU, kMaxMTU, config.MTU);
  }
  if (config.PrimaryInterface == config.TUNName) {
    return core::failf("primary interface cannot be the tunnel device: {}", config.PrimaryInterface);
  }
  return {};
}

}  // namespace

core::Result<std::shared_ptr<ShadowsocksConfig>> BuildFromParams(const nlohmann::json& params) {
  // Builds into a new config, so the shared pointer is returned only once validation has passed.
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
  // The method must match an allowed name exactly; case is not ignored.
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
  // 0 means unset. A negative MTU is kept and then fails the range check.
  if (config.MTU == 0) config.MTU = 1500;
  if (config.DNSServers.empty()) config.DNSServers = {"8.8.8.8", "1.1.1.1"};
  if (config.PrimaryInterface.empty()) {
    // If no active interface is found and the result is empty, "Ethernet" is used instead.
    config.PrimaryInterface = device::GetActiveNetworkInterface();
    fill(config.PrimaryInterface, "Ethernet");
  }
  // The tunnel checks run on the values after the defaults are filled, so the defaults are checked
  // too.
  return validateTunnelDevice(config);
}

}  // namespace veltrano::shadowsocks
