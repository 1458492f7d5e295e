// libFuzzer target: WireGuard configuration text through every reader the tunnel applies to it, the
// checks before a start and the conversion into the engine's settings. Nothing may crash, the MTU
// stays in its range, and the engine is given only the settings it is meant to have, one per line.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "core/process_log.h"
#include "wireguard/process/config_reader.h"
#include "wireguard/process/config_validation.h"
#include "wireguard/process/endpoint.h"
#include "wireguard/process/text_lines.h"
#include "wireguard/process/uapi_config.h"

using namespace veltrano;
using namespace veltrano::wireguard::process;

namespace {

constexpr std::array<std::string_view, 16> kEngineKeys = {
    "private_key", "listen_port",   "jc",         "jmin",     "jmax",
    "s1",          "s2",            "h1",         "h2",       "h3",
    "h4",          "public_key",    "preshared_key", "allowed_ip", "endpoint",
    "persistent_keepalive_interval"};

bool isKeyHex(std::string_view value) {
  return value.size() == 64 && value.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void checkEngineText(const std::string& uapi) {
  if (uapi == kInvalidPrivateKeyUapi) return;
  if (!uapi.empty() && !uapi.ends_with('\n')) std::abort();
  for (const std::string& line : splitLines(uapi)) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) std::abort();
    const std::string_view key = std::string_view(line).substr(0, eq);
    const std::string_view value = std::string_view(line).substr(eq + 1);
    if (std::ranges::find(kEngineKeys, key) == kEngineKeys.end()) std::abort();
    // Keys are always converted: a public key slot is either still empty or holds a whole key.
    if ((key == "private_key" || key == "preshared_key") && !isKeyHex(value)) std::abort();
    if (key == "public_key" && !value.empty() && !isKeyHex(value)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The conversion reports refused keys at debug level: millions of lines nobody reads.
  core::plog::setLevel(core::plog::Level::fatal);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view config(reinterpret_cast<const char*>(data), size);

  const int mtu = extractMTU(config);
  if (mtu < 1 || mtu > 9000) std::abort();
  for (const auto& list : {extractDNS(config), extractAllowedIPs(config)}) {
    for (const std::string& item : list) {
      if (item.empty() || item.find(',') != std::string::npos || core::trimSpace(item) != item) std::abort();
    }
  }
  extractAddress(config);
  (void)splitHostPort(extractEndpoint(config));

  checkEngineText(convertConfigToIPC(config));

  // The checks answer the same from the cache as they did the first time.
  ValidationCache cache;
  const bool valid = cache.validateAndPrepareConfig(config).has_value();
  if (cache.validateAndPrepareConfig(config).has_value() != valid) std::abort();
  if (valid && !splitHostPort(extractConfigValue(config, "Endpoint"))) std::abort();
  return 0;
}
