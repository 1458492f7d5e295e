#include "config_builder.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/json_value.h"

namespace veltrano::wireguard {

namespace {

using nlohmann::json;

// The first candidate key of the top-level map, then of the nested map, that holds an integer.
std::optional<int64_t> integerSetting(const json& params, const json* nested, std::initializer_list<std::string_view> keys,
                                      std::string_view nestedKey) {
  for (auto key : keys) {
    if (auto v = core::integerValue(core::member(params, key))) return v;
  }
  if (nested != nullptr) return core::integerValue(core::member(*nested, nestedKey));
  return std::nullopt;
}

bool switchesDefaultDNSOff(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_string()) return false;
  std::string s = core::trimSpace(value.get_ref<const std::string&>());
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

// An IPv6 literal host gets brackets, so that the port stays separable from the address.
std::string endpointHost(const std::string& host) {
  if (host.find(':') != std::string::npos && !host.starts_with('[')) return "[" + host + "]";
  return host;
}

std::string serverPort(const json& value) {
  if (value.is_string()) return core::trimSpace(value.get_ref<const std::string&>());
  if (!value.is_number()) return "";
  auto n = core::integerValue(value);
  return n ? std::to_string(*n) : "";
}

void line(std::string& out, std::string_view key, std::string_view value) {
  fmt::format_to(std::back_inserter(out), "{} = {}\n", key, value);
}

}  // namespace

std::string BuildConfig(const json& params) {
  const json& amnezia = core::member(params, "amnezia");
  const json* nested = amnezia.is_object() ? &amnezia : nullptr;
  std::string out = "[Interface]\n";

  if (auto key = core::stringValue(core::member(params, "clientPrivateKey"))) line(out, "PrivateKey", *key);
  if (auto address = core::stringValue(core::member(params, "clientAddress"))) line(out, "Address", *address);

  auto dns = core::listValue(core::member(params, "dnsServers"));
  if (!dns && nested != nullptr) dns = core::listValue(core::member(*nested, "DNS"));
  if (dns) {
    line(out, "DNS", fmt::format("{}", fmt::join(*dns, ", ")));
  } else if (!switchesDefaultDNSOff(core::member(params, "disableDefaultDNS"))) {
    line(out, "DNS", "1.1.1.1, 8.8.8.8");
  }

  struct IntegerKey {
    std::string_view name;
    std::initializer_list<std::string_view> keys;
  };
  for (const auto& s : {
           IntegerKey{"ListenPort", {"listenPort", "clientListenPort", "ListenPort"}},
           IntegerKey{"MTU", {"mtu", "MTU"}},
           IntegerKey{"Jc", {"Jc"}},
           IntegerKey{"Jmin", {"Jmin"}},
           IntegerKey{"Jmax", {"Jmax"}},
           IntegerKey{"S1", {"S1"}},
           IntegerKey{"S2", {"S2"}},
           IntegerKey{"H1", {"H1"}},
           IntegerKey{"H2", {"H2"}},
           IntegerKey{"H3", {"H3"}},
           IntegerKey{"H4", {"H4"}},
       }) {
    if (auto v = integerSetting(params, nested, s.keys, s.name)) line(out, s.name, std::to_string(*v));
  }

  out += "\n[Peer]\n";
  if (auto key = core::stringValue(core::member(params, "serverPublicKey"))) line(out, "PublicKey", *key);
  if (auto key = core::stringValue(core::member(params, "preSharedKey"))) line(out, "PresharedKey", *key);

  auto allowed = core::listValue(core::member(params, "allowedIps"));
  line(out, "AllowedIPs", allowed ? fmt::format("{}", fmt::join(*allowed, ", ")) : "0.0.0.0/0, ::/0");

  auto host = core::stringValue(core::member(params, "serverAddress"));
  std::string port = serverPort(core::member(params, "serverPort"));
  if (host && !port.empty()) line(out, "Endpoint", endpointHost(*host) + ":" + port);

  auto keepalive = integerSetting(params, nested, {"persistentKeepalive", "PersistentKeepalive"}, "PersistentKeepalive");
  if (!keepalive) {
    line(out, "PersistentKeepalive", "15");
  } else if (*keepalive > 0) {
    line(out, "PersistentKeepalive", std::to_string(*keepalive));
  }
  return out;
}

}  // namespace veltrano::wireguard
