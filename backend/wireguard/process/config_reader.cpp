/*
 * Reads single values out of configuration text by walking its lines through forEachLine.
 * forEachLine trims each line, tracks whether it lies in a peer section and stops once the
 * callback returns true. valueOfLineBeginning matches a lower-cased key prefix, while
 * extractConfigValue compares the whole key left of "=". ConfigCache keeps the MTU and per-key
 * results behind a shared mutex until cleared.
 */
#include "config_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>

#include "core/json_value.h"
#include "core/text.h"
#include "wireguard/process/text_lines.h"

namespace veltrano::wireguard::process {

namespace {

// Calls `fn` with each trimmed line and whether it lies in a peer section; stops when fn says so.
void forEachLine(std::string_view config, const std::function<bool(const std::string& line, bool inPeer)>& fn) {
  bool inPeer = false;
  while (true) {
    size_t nl = config.find('\n');
    std::string line = core::trimSpace(config.substr(0, nl));
    // Every header resets the state. Brackets are stripped however many there are, so "[[peer]]"
    // counts as a peer and "[Interface]" clears it.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      std::string_view name = line;
      while (name.starts_with('[')) name.remove_prefix(1);
      while (name.ends_with(']')) name.remove_suffix(1);
      inPeer = core::lowerCase(name) == "peer";
    }
    // Called before the end check, so a last line without a newline is still seen.
    if (fn(line, inPeer)) return;
    if (nl == std::string_view::npos) return;
    config.remove_prefix(nl + 1);
  }
}

// The value after the first "=" of the first line that begins with `word` (lower-cased) and
// has a "=", optionally only inside peer sections.
std::optional<std::string> valueOfLineBeginning(std::string_view config, std::string_view word, bool peerOnly) {
  std::optional<std::string> found;
  forEachLine(config, [&](const std::string& line, bool inPeer) {
    if (peerOnly && !inPeer) return false;
    size_t eq = line.find('=');
    // A prefix match on the whole lowered line: "AllowedIPs" matches "allowedips", and so does any
    // longer key that begins with it.
    if (eq == std::string::npos || !core::lowerCase(line).starts_with(word)) return false;
    // Only the first "=" splits, so "PrivateKey = abc=" gives "abc=".
    found = core::trimSpace(std::string_view(line).substr(eq + 1));
    return true;
  });
  return found;
}

std::vector<std::string> items(const std::optional<std::string>& value) {
  return value ? core::splitList(*value) : std::vector<std::string>{};
}

}  // namespace

std::string extractAddress(std::string_view config) {
  auto value = valueOfLineBeginning(config, "address", false);
  if (!value) return "";
  return core::trimSpace(std::string_view(*value).substr(0, value->find(',')));
}

std::vector<std::string> extractDNS(std::string_view config) { return items(valueOfLineBeginning(config, "dns", false)); }

int extractMTU(std::string_view config) {
  int mtu = kDefaultMTU;
  forEachLine(config, [&](const std::string& line, bool) {
    size_t eq = line.find('=');
    // Invalid MTU lines are skipped and the scan goes on: 0, 9001, "words", then 1380 yields 1380.
    if (eq == std::string::npos || !core::lowerCase(line).starts_with("mtu")) return false;
    std::string value = core::trimSpace(std::string_view(line).substr(eq + 1));
    int n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n, 10);
    // The end check rejects trailing characters, so "12x" is skipped rather than read as 12.
    if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > 9000) return false;
    mtu = n;
    return true;
  });
  return mtu;
}

std::vector<std::string> extractAllowedIPs(std::string_view config) {
  return items(valueOfLineBeginning(config, "allowedips", true));
}

std::string extractEndpoint(std::string_view config) {
  return valueOfLineBeginning(config, "endpoint", true).value_or("");
}

std::string extractConfigValue(std::string_view config, std::string_view key) {
  std::string want = core::lowerCase(key);
  std::string found;
  forEachLine(config, [&](const std::string& line, bool) {
    // Comment lines and empty lines are skipped, as are lines with nothing before "=".
    if (line.empty() || line.starts_with('#')) return false;
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    if (core::lowerCase(core::trimSpace(std::string_view(line).substr(0, eq))) != want) return false;
    found = core::trimSpace(std::string_view(line).substr(eq + 1));
    return true;
  });
  return found;
}

int ConfigCache::extractMTUCached(std::string_view config) {
  {
    std::shared_lock lock(mu_);
    // Once set, the cached MTU is returned whatever text is passed, until clearConfigCache. Two
    // threads that miss at once may both compute and both store.
    if (mtu_) return *mtu_;
  }
  int mtu = extractMTU(config);
  std::unique_lock lock(mu_);
  mtu_ = mtu;
  return mtu;
}

std::string ConfigCache::extractConfigValue(std::string_view config, std::string_view key) {
  // Lower-cased so that "Missing", "missing" and "MISSING" share one entry; an empty result is
  // cached too.
  std::string cacheKey = "config_" + core::lowerCase(key);
  {
    std::shared_lock lock(mu_);
    if (auto it = values_.find(cacheKey); it != values_.end()) return it->second;
  }
  std::string value = process::extractConfigValue(config, key);
  std::unique_lock lock(mu_);
  values_[cacheKey] = value;
  return value;
}

void ConfigCache::clearConfigCache() {
  std::unique_lock lock(mu_);
  mtu_.reset();
  values_.clear();
}

}  // namespace veltrano::wireguard::process
