/*
 * Reads the configuration text line by line, remembers the current bracketed section, and emits
 * the engine's key=value set lines in the order the text gives them. Each peer header first adds
 * an empty "public_key=" placeholder, which a later PublicKey line fills in. Recognised interface
 * and peer keys are renamed to the engine's names; any other key, and any line outside a known
 * section, is dropped. A private key that fails to convert makes the whole result the error
 * marker, while a bad peer key is only logged and skipped.
 */
#include "uapi_config.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "core/json_value.h"
#include "core/text.h"
#include "wireguard/process/text_lines.h"
#include "core/process_log.h"
#include "wireguard/process/key_text.h"

namespace veltrano::wireguard::process {

namespace plog = core::plog;

namespace {

// Passed on under their lowercased name, except listenport, which becomes listen_port.
constexpr std::array<std::string_view, 10> kPassedInterfaceKeys = {"listenport", "jc", "jmin", "jmax", "s1",
                                                                   "s2",         "h1", "h2",   "h3",   "h4"};

}  // namespace

std::string convertConfigToIPC(std::string_view config) {
  std::vector<std::string> out;
  std::string section;
  while (!config.empty()) {
    size_t nl = config.find('\n');
    std::string line = core::trimSpace(config.substr(0, nl));
    // A last line with no newline is taken whole, so the loop always ends.
    config.remove_prefix(nl == std::string_view::npos ? config.size() : nl + 1);
    if (line.empty() || line.starts_with('#')) continue;
    // Any number of brackets is stripped, so "[[Peer]]" also counts as a peer header. An unknown
    // section name makes every key under it be ignored.
    if (line.front() == '[' && line.back() == ']') {
      std::string_view name = line;
      while (name.starts_with('[')) name.remove_prefix(1);
      while (name.ends_with(']')) name.remove_suffix(1);
      section = core::lowerCase(name);
      // The placeholder is added even if no PublicKey follows, so a peer block always starts with
      // a public_key line.
      if (section == "peer") out.emplace_back("public_key=");
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Key names are case-insensitive, but values keep their case, which base64 keys need.
    std::string key = core::lowerCase(core::trimSpace(std::string_view(line).substr(0, eq)));
    std::string value = core::trimSpace(std::string_view(line).substr(eq + 1));

    if (section == "interface") {
      if (key == "privatekey") {
        auto hex = base64ToHex(value);
        if (!hex) {
          plog::debug(fmt::format("Warning: failed to convert private key to hex: {}", hex.error()));
          // Returns at once and drops every line gathered so far, including lines from earlier
          // peers.
          return kInvalidPrivateKeyUapi;
        }
        out.push_back("private_key=" + *hex);
      } else if (std::ranges::find(kPassedInterfaceKeys, key) != kPassedInterfaceKeys.end()) {
        out.push_back((key == "listenport" ? std::string("listen_port") : key) + "=" + value);
      }
    } else if (section == "peer") {
      if (key == "publickey") {
        auto hex = base64ToHex(value);
        if (!hex) {
          plog::debug(fmt::format("Warning: failed to convert public key to hex: {}", hex.error()));
          continue;
        }
        // Fills the earliest entry that is still exactly "public_key=". That is the current peer's
        // entry only if every earlier peer already has its key. With a keyless first peer, the
        // second peer's key lands on the first placeholder.
        if (auto slot = std::ranges::find(out, "public_key="); slot != out.end()) *slot += *hex;
      } else if (key == "presharedkey") {
        auto hex = base64ToHex(value);
        if (!hex) {
          plog::debug(fmt::format("Warning: failed to convert preshared key to hex: {}", hex.error()));
          continue;
        }
        out.push_back("preshared_key=" + *hex);
      } else if (key == "allowedips") {
        // Writes one allowed_ip line per list item. The tests show that "a,, b" gives two lines.
        for (auto& ip : core::splitList(value)) out.push_back("allowed_ip=" + ip);
      } else if (key == "endpoint") {
        plog::debug(fmt::format("🌐 Configuring endpoint: {}", value));
        out.push_back("endpoint=" + value);
      } else if (key == "persistentkeepalive") {
        // The value is passed on unchecked.
        out.push_back("persistent_keepalive_interval=" + value);
      }
    }
  }
  std::string text;
  // Every line ends with a newline, and a text with no usable lines gives "".
  for (const auto& l : out) text += l + "\n";
  return text;
}

}  // namespace veltrano::wireguard::process
