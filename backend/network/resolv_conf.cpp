/*
 * Builds and parses the resolver file a tunnel writes, and puts it on disk or takes it back off.
 * tunnelResolvConf writes the marker, the tunnel's nameserver lines, an optional link line, the
 * separator, then every original line behind a prefix; keptResolvConf reads that layout back.
 * writeTunnelResolvConf always restores a file of ours first, and restoreResolvConf puts the kept
 * text, or the kept link, back. Both either rewrite the file in place or rename a new file over
 * it.
 */
#include "network/resolv_conf.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace veltrano::network {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLinkLine = "# veltrano-original-link: ";
constexpr std::string_view kOriginalLine = "# veltrano-original:";
constexpr std::string_view kKeptPrefix = "#|";

core::Result<std::string> readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::failf("read {}: {}", path.string(), core::errnoText(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates and rewrites the same inode. A failed open also leaves the stream failed, so the one
// check after flush covers open, write and flush.
core::Status writeInPlace(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.flush();
  if (!out) return core::failf("write {}: {}", path.string(), core::errnoText(errno));
  return {};
}

// A new file (or link) beside `path`, then renamed over it: readers see the old or the new, never half.
core::Status replace(const fs::path& path, const std::string& text, const std::string& linkTarget) {
  fs::path temp = path;
  temp += ".veltrano-new";
  std::error_code ec;
  // A temporary left by an earlier run would make create_symlink fail, so it goes first; a failed
  // removal is ignored.
  fs::remove(temp, ec);
  if (linkTarget.empty()) {
    if (auto ok = writeInPlace(temp, text); !ok) return ok;
    fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                    ec);
  } else {
    fs::create_symlink(linkTarget, temp, ec);
    if (ec) return core::failf("link {}: {}", temp.string(), ec.message());
  }
  // The rename replaces the path in one step, so a reader never sees a half-written file.
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp);
    return core::failf("rename {} to {}: {}", temp.string(), path.string(), ec.message());
  }
  return {};
}

}  // namespace

std::string tunnelResolvConf(const std::vector<std::string>& servers, const KeptResolvConf& original) {
  std::string out = std::string(kResolvConfMarker) + "\n";
  for (const auto& s : servers) out += "nameserver " + s + "\n";
  if (!original.linkTarget.empty()) out += fmt::format("{}{}\n", kLinkLine, original.linkTarget);
  out += std::string(kOriginalLine) + "\n";
  std::istringstream lines(original.text);
  // getline drops each line's newline and one is added back, so a last line without a newline
  // comes back with one.
  for (std::string line; std::getline(lines, line);) out += fmt::format("{}{}\n", kKeptPrefix, line);
  return out;
}

std::optional<KeptResolvConf> keptResolvConf(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  // Our file has the marker as its exact first line; anything else is someone else's.
  if (!std::getline(lines, line) || line != kResolvConfMarker) return std::nullopt;
  KeptResolvConf kept;
  bool original = false;
  while (std::getline(lines, line)) {
    if (original && line.starts_with(kKeptPrefix)) kept.text += line.substr(kKeptPrefix.size()) + "\n";
    if (line.starts_with(kLinkLine)) kept.linkTarget = line.substr(kLinkLine.size());
    if (line == kOriginalLine) original = true;
  }
  // A file with the marker but no separator is treated as not ours.
  if (!original) return std::nullopt;
  return kept;
}

core::Status writeTunnelResolvConf(const fs::path& path, const std::vector<std::string>& servers, bool inPlace) {
  // Restoring first means an earlier run's file of ours is never kept as the original.
  if (auto restored = restoreResolvConf(path, inPlace); !restored) {
    return core::failWrap("restoring a resolver file left by an earlier run", restored.error());
  }
  KeptResolvConf original;
  std::error_code ec;
  if (!inPlace && fs::is_symlink(fs::symlink_status(path, ec))) original.linkTarget = fs::read_symlink(path, ec).string();
  // A link that points nowhere keeps no text; it is still restored as the link it was.
  if (fs::exists(path, ec)) {
    auto text = readText(path);
    if (!text) return std::unexpected(text.error());
    original.text = *text;
  }
  std::string ours = tunnelResolvConf(servers, original);
  // In rename mode our file is always a regular file, even where the original was a link.
  return inPlace ? writeInPlace(path, ours) : replace(path, ours, "");
}

core::Result<bool> restoreResolvConf(const fs::path& path, bool inPlace) {
  std::error_code ec;
  // Our file is never a link in rename mode, and a missing file holds nothing to restore.
  if (fs::is_symlink(fs::symlink_status(path, ec)) || !fs::exists(path, ec)) return false;
  auto text = readText(path);
  if (!text) return std::unexpected(text.error());
  auto kept = keptResolvConf(*text);
  if (!kept) return false;
  // In rename mode a kept link target is recreated as a link; in place only the text comes back.
  auto restored = inPlace ? writeInPlace(path, kept->text) : replace(path, kept->text, kept->linkTarget);
  if (!restored) return std::unexpected(restored.error());
  return true;
}

}  // namespace veltrano::network
