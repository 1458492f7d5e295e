/*
 * Validates, generates and picks the machine's UUID. GetSystemUUIDWithSource asks a SystemSources
 * for a hardware UUID, then an installation UUID, and otherwise makes a random version-4 UUID.
 * GetMachineFingerprint shortens whichever UUID that chain returns.
 */
#include <algorithm>
#include <array>
#include <cctype>

#include "core/process_log.h"
#include "core/text.h"
#include "device/device.h"
#include "platform/random.h"

namespace veltrano::device {

bool isValidUUID(const std::string& s) {
  if (s.empty()) return false;
  // Known placeholder values are rejected before the shape check, because they would otherwise
  // pass it. These comparisons are exact, so they are case-sensitive.
  if (s == "00000000-0000-0000-0000-000000000000" || s == "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF") return false;
  std::string lower = core::lowerCase(s);
  if (lower == "not available" || lower == "to be filled by o.e.m.") return false;
  // The shape required is 36 characters: hex digits, with hyphens at positions 8, 13, 18 and 23.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

std::string randomUUID() {
  std::array<unsigned char, 16> b{};
  if (!platform::secureRandom(b)) core::plog::fatal("Failed to generate random UUID");
  // Keeps the low nibble and sets the high nibble to 4. For example, 0xab becomes 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

UUIDResult GetSystemUUIDWithSource(SystemSources& sources) {
  core::plog::info("Getting system UUID", {{"platform", sources.platform()}});
  // The first source that succeeds wins, and its source label is passed on unchanged.
  if (UUIDResult hardware = sources.hardwareUUID(); hardware.Success) return hardware;
  if (UUIDResult installation = sources.installationUUID(); installation.Success) return installation;
  std::string uuid = randomUUID();
  core::plog::warn("Using random UUID fallback", {{"uuid", uuid}});
  return {uuid, "random_fallback", true, ""};
}

std::string GetMachineFingerprint(SystemSources& sources) {
  UUIDResult result = GetSystemUUIDWithSource(sources);
  if (!result.Success) return "unknown";
  std::string compact = result.UUID;
  // The result is the first 12 hex digits with hyphens removed. For example, "1234abcd-ef01-..."
  // gives "1234abcdef01".
  std::erase(compact, '-');
  return compact.substr(0, 12);
}

}  // namespace veltrano::device
