// libFuzzer target: the WireGuard/AmneziaWG parameter map as the page sends it, built into
// configuration text. Whatever the map holds, a text that is built must read back, through the
// readers the tunnel uses, as exactly the values the map gave: one interface, one peer, and no
// value that reaches beyond its own line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_value.h"
#include "core/text.h"
#include "wireguard/config_builder.h"
#include "wireguard/process/config_reader.h"
#include "wireguard/process/text_lines.h"

using namespace veltrano;
using namespace veltrano::wireguard;
using nlohmann::json;

namespace {

std::string given(const json& params, const char* key) { return core::stringValue(core::member(params, key)).value_or(""); }

// The entries a list value turns into once written on one line and read back.
std::vector<std::string> readBack(const std::vector<std::string>& entries) {
  return core::splitList(fmt::format("{}", fmt::join(entries, ",")));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json params = json::parse(data, data + size, nullptr, false);
  if (params.is_discarded()) return 0;
  const auto built = BuildConfig(params);
  if (!built) return 0;
  const std::string& text = *built;

  int sections = 0;
  for (const std::string& line : process::splitLines(text)) {
    const std::string trimmed = core::trimSpace(line);
    if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') ++sections;
  }
  if (sections != 2) std::abort();

  for (auto [key, param] : {std::pair{"PrivateKey", "clientPrivateKey"}, std::pair{"PublicKey", "serverPublicKey"},
                            std::pair{"PresharedKey", "preSharedKey"}}) {
    if (process::extractConfigValue(text, key) != given(params, param)) std::abort();
  }
  const std::string address = given(params, "clientAddress");
  if (process::extractAddress(text) != core::trimSpace(address.substr(0, address.find(',')))) std::abort();

  const auto allowed = core::listValue(core::member(params, "allowedIps"));
  const std::vector<std::string> wantAllowed = allowed ? readBack(*allowed) : std::vector<std::string>{"0.0.0.0/0", "::/0"};
  if (process::extractAllowedIPs(text) != wantAllowed) std::abort();
  if (auto dns = core::listValue(core::member(params, "dnsServers")); dns && process::extractDNS(text) != readBack(*dns)) {
    std::abort();
  }

  // The tunnel and the check before it read the same server: the one the map names.
  const std::string endpoint = process::extractEndpoint(text);
  if (process::extractConfigValue(text, "Endpoint") != endpoint) std::abort();
  const std::string host = given(params, "serverAddress");
  if (!endpoint.empty() && !endpoint.starts_with(host) && !endpoint.starts_with("[" + host + "]")) std::abort();
  return 0;
}
