/*
 * Reads the machine's identity on Linux from plain files under a root directory, so tests can
 * point the root at a prepared tree. Each free function reads one file and reports either a result
 * or a failure text. LinuxSources binds the root and exposes these functions through the
 * SystemSources interface. GetSystemUUIDWithSource tries them in order: hardware UUID first, then
 * machine-id. The host name is not read from the root; it is fetched from the system on every
 * deviceModel call.
 */
#include "device/linux_sources.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include "core/text.h"
#include "core/process_log.h"

namespace veltrano::device {

namespace fs = std::filesystem;

namespace {

// Returns nullopt when the file cannot be opened or the read goes bad. An empty file yields an
// empty string, not nullopt.
std::optional<std::string> readText(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// The value of one os-release line: quotes removed and backslash escapes resolved.
std::string osReleaseValue(std::string_view raw) {
  std::string value = core::trimSpace(raw);
  // Outer quotes are stripped only when both ends carry the same quote character. For example,
  // "Ubuntu 22" becomes Ubuntu 22, while a value with one unmatched quote keeps it.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash is dropped and the character after it is kept literally, so a\"b gives a"b. A
    // backslash at the very end has nothing after it and is kept.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

}  // namespace

UUIDResult getLinuxHardwareUUID(const fs::path& root) {
  auto text = readText(root / "sys/class/dmi/id/product_uuid");
  if (!text) return {"", "", false, "product_uuid is not readable"};
  std::string uuid = core::trimSpace(*text);
  if (!isValidUUID(uuid)) return {"", "", false, "No valid hardware UUID found"};
  core::plog::info("Got Linux hardware UUID");
  return {uuid, "linux_hardware", true, ""};
}

UUIDResult getLinuxMachineId(const fs::path& root) {
  auto text = readText(root / "etc/machine-id");
  if (!text) return {"", "", false, "machine-id is not readable"};
  std::string id = core::trimSpace(*text);
  // After trimming, machine-id must be exactly 32 characters. It is cut at 8, 4, 4, 4 and 12, and
  // isValidUUID then checks that every piece is hexadecimal.
  if (id.size() == 32) {
    std::string uuid = id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) +
                       "-" + id.substr(20);
    if (isValidUUID(uuid)) {
      core::plog::info("Got Linux machine ID");
      return {uuid, "linux_machine_id", true, ""};
    }
  }
  return {"", "", false, "No valid machine ID found"};
}

std::string getLinuxVersion(const fs::path& root) {
  auto text = readText(root / "etc/os-release");
  // Falls back to the second standard location only when the first cannot be read.
  if (!text) text = readText(root / "usr/lib/os-release");
  if (!text) return "unknown";
  std::map<std::string, std::string, std::less<>> fields;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::size_t eq = line.find('=');
    // The '#' check looks at the untrimmed line. When a key appears twice, the later line
    // overwrites the earlier one.
    if (eq == std::string::npos || line.starts_with('#')) continue;
    fields[core::trimSpace(std::string_view(line).substr(0, eq))] = osReleaseValue(std::string_view(line).substr(eq + 1));
  }
  // A PRETTY_NAME that is present but empty falls through to NAME and VERSION_ID. Trimming the
  // joined text means a missing part leaves no stray space, so NAME=Debian alone gives "Debian".
  if (auto it = fields.find("PRETTY_NAME"); it != fields.end() && !it->second.empty()) return it->second;
  std::string name = fields["NAME"];
  std::string version = fields["VERSION_ID"];
  std::string joined = core::trimSpace(name + " " + version);
  return joined.empty() ? "unknown" : joined;
}

std::string getLinuxDeviceModel(const std::string& hostName) {
  if (!hostName.empty()) return hostName;
  utsname uts{};
  // Used only when the host name is empty: the machine field of uname, else "unknown".
  if (uname(&uts) == 0 && uts.machine[0] != '\0') return uts.machine;
  return "unknown";
}

namespace {

std::string systemHostName() {
  std::array<char, 256> name{};
  // Passing size-1 keeps the last byte at its zero initial value, so the buffer stays terminated
  // even if the name is cut short.
  if (gethostname(name.data(), name.size() - 1) != 0) return "";
  return name.data();
}

class LinuxSources final : public SystemSources {
 public:
  explicit LinuxSources(fs::path root) : root_(std::move(root)) {}

  std::string platform() override { return "linux"; }
  UUIDResult hardwareUUID() override { return getLinuxHardwareUUID(root_); }
  UUIDResult installationUUID() override { return getLinuxMachineId(root_); }
  std::string osVersion() override { return getLinuxVersion(root_); }
  std::string deviceModel() override { return getLinuxDeviceModel(systemHostName()); }

 private:
  fs::path root_;
};

}  // namespace

std::shared_ptr<SystemSources> linuxSources(fs::path root) { return std::make_shared<LinuxSources>(std::move(root)); }

// The real system: files are read from the filesystem root.
std::shared_ptr<SystemSources> systemSources() { return linuxSources("/"); }

}  // namespace veltrano::device
