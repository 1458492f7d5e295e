/*
 * Turns a JSON parameter map into WireGuard configuration text: an [Interface] section, then a
 * [Peer] section. BuildConfig reads each setting from top-level keys, and for some settings falls
 * back to the nested "amnezia" object. It writes every line through Lines, which also records the
 * first key whose value holds a control character. A setting that is absent leaves its line out or
 * takes a fixed default, and a recorded key turns the finished text into an error.
 */
#include "config_builder.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/json_value.h"
#include "core/text.h"

namespace veltrano::wireguard {

namespace {

using nlohmann::json;

// The first candidate key of the top-level map, then of the nested map, that holds an integer.
std::optional<int64_t> integerSetting(const json& params, const json* nested, std::initializer_list<std::string_view> keys,
                                      std::string_view nestedKey) {
  // Top-level candidates are tried in order, and the first that yields an integer wins: {"mtu":
  // "abc", "MTU": 1280} gives 1280. The nested map is searched only under nestedKey.
  for (auto key : keys) {
    if (auto v = core::integerValue(core::member(params, key))) return v;
  }
  if (nested != nullptr) return core::integerValue(core::member(*nested, nestedKey));
  return std::nullopt;
}

bool switchesDefaultDNSOff(const json& value) {
  // Only true, or a string that trims and lowercases to 1, true, yes or on, turns the default DNS
  // off; the number 1 does not.
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_string()) return false;
  std::string s = core::trimSpace(value.get_ref<const std::string&>());
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

// An IPv6 literal host gets brackets, so that the port stays separable from the address.
std::string endpointHost(const std::string& host) {
  // A host that already starts with a bracket is left alone, so "[2001:db8::1]" is not bracketed
  // twice.
  if (host.find(':') != std::string::npos && !host.starts_with('[')) return "[" + host + "]";
  return host;
}

std::string serverPort(const json& value) {
  if (value.is_string()) return core::trimSpace(value.get_ref<const std::string&>());
  // A boolean or any other non-number gives an empty port, and an empty port leaves the Endpoint
  // line out.
  if (!value.is_number()) return "";
  auto n = core::integerValue(value);
  return n ? std::to_string(*n) : "";
}

// The text's "KEY = VALUE" lines; the first key whose value holds a control character is kept.
struct Lines {
  std::string text;
  std::string_view refused;

  void add(std::string_view key, std::string_view value) {
    auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
    // Every line is still written; only the first offending key is kept for the error message.
    if (refused.empty() && std::ranges::any_of(value, control)) refused = key;
    fmt::format_to(std::back_inserter(text), "{} = {}\n", key, value);
  }
};

}  // namespace

core::Result<std::string> BuildConfig(const json& params) {
  const json& amnezia = core::member(params, "amnezia");
  const json* nested = amnezia.is_object() ? &amnezia : nullptr;
  Lines out{"[Interface]\n", {}};

  if (auto key = core::stringValue(core::member(params, "clientPrivateKey"))) out.add("PrivateKey", *key);
  if (auto address = core::stringValue(core::member(params, "clientAddress"))) out.add("Address", *address);

  auto dns = core::listValue(core::member(params, "dnsServers"));
  // The nested DNS is read only when dnsServers gives no list; an empty list counts as none and
  // brings in the default.
  if (!dns && nested != nullptr) dns = core::listValue(core::member(*nested, "DNS"));
  if (dns) {
    out.add("DNS", fmt::format("{}", fmt::join(*dns, ", ")));
  } else if (!switchesDefaultDNSOff(core::member(params, "disableDefaultDNS"))) {
    out.add("DNS", "1.1.1.1, 8.8.8.8");
  }

  struct IntegerKey {
    std::string_view name;
    std::initializer_list<std::string_view> keys;
  };
  // Each line's configuration key with its top-level candidates, in line order. The configuration
  // key's own name is what the nested map is searched for.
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
    if (auto v = integerSetting(params, nested, s.keys, s.name)) out.add(s.name, std::to_string(*v));
  }

  out.text += "\n[Peer]\n";
  if (auto key = core::stringValue(core::member(params, "serverPublicKey"))) out.add("PublicKey", *key);
  if (auto key = core::stringValue(core::member(params, "preSharedKey"))) out.add("PresharedKey", *key);

  auto allowed = core::listValue(core::member(params, "allowedIps"));
  out.add("AllowedIPs", allowed ? fmt::format("{}", fmt::join(*allowed, ", ")) : "0.0.0.0/0, ::/0");

  auto host = core::stringValue(core::member(params, "serverAddress"));
  std::string port = serverPort(core::member(params, "serverPort"));
  if (host && !port.empty()) out.add("Endpoint", endpointHost(*host) + ":" + port);

  auto keepalive = integerSetting(params, nested, {"persistentKeepalive", "PersistentKeepalive"}, "PersistentKeepalive");
  // When no keepalive is found anywhere the line gets 15; a value of 0 or below leaves the line
  // out altogether.
  if (!keepalive) {
    out.add("PersistentKeepalive", "15");
  } else if (*keepalive > 0) {
    out.add("PersistentKeepalive", std::to_string(*keepalive));
  }
  // This check runs after the whole text is built, so the error names the first offending key in
  // line order.
  if (!out.refused.empty()) return core::failf("{} value holds a control character", out.refused);
  return std::move(out.text);
}

}  // namespace veltrano::wireguard
