#pragma once
// The resolver file while a tunnel is up: our name servers first, the original kept inside the
// same file behind a marker line (and, when the file was a symbolic link, the link's target).
// Keeping the original in the file itself means it survives anything that survives the file: a
// killed client, a reboot with /run emptied, a namespace recreated; whoever finds our marker can
// restore it, and a file without our marker (rewritten by someone else since) is left as it is.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace veltrano::network {

inline constexpr const char* kResolvConfMarker =
    "# Written by Veltrano while its tunnel is up; the original below comes back on disconnect.";

struct KeptResolvConf {
  std::string text;        // the original file's text
  std::string linkTarget;  // the original symbolic link's target; empty when it was a file
};

std::string tunnelResolvConf(const std::vector<std::string>& servers, const KeptResolvConf& original);
// The original kept in a file of ours; nothing when `text` is not ours.
std::optional<KeptResolvConf> keptResolvConf(const std::string& text);

// Writes our file at `path` (first restoring one of ours left by a crash). `inPlace` rewrites the
// file where it is (a bind mount cannot be renamed over); otherwise a new file is renamed over it,
// which replaces a symbolic link rather than writing through it.
core::Status writeTunnelResolvConf(const std::filesystem::path& path, const std::vector<std::string>& servers,
                                   bool inPlace);
// Puts the original back when `path` holds our file; true when it did.
core::Result<bool> restoreResolvConf(const std::filesystem::path& path, bool inPlace);

}  // namespace veltrano::network
