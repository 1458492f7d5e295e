/*
 * Reads the machine's identity on Windows by running command-line tools through a CommandExecutor
 * and parsing their text output. Every command goes through execWithTimeout, which adds a 5-second
 * deadline and turns the executor's error into a failed Result. WindowsSources holds the executor,
 * plus a version and host name fixed at construction. It hands these to the free functions, which
 * GetSystemUUIDWithSource tries in order: WMIC UUID first, then the registry MachineGuid.
 */
#include "device/windows_sources.h"

#include <chrono>

#include "core/context.h"
#include "core/text.h"
#include "core/process_log.h"

namespace veltrano::device {

core::Result<std::string> execWithTimeout(platform::CommandExecutor& executor, const std::string& program,
                                          const std::vector<std::string>& args) {
  std::vector<std::string> command{program};
  command.insert(command.end(), args.begin(), args.end());
  // Each call gets a fresh 5-second deadline under a background context, independent of the
  // caller.
  auto ctx = core::Context::withTimeout(core::Context::background(), std::chrono::seconds(5));
  platform::CommandOutput out = executor.run(ctx, command);
  if (out.error) return core::fail(*out.error);
  return out.output;
}

UUIDResult getWindowsHardwareUUID(platform::CommandExecutor& executor) {
  auto out = execWithTimeout(executor, "wmic", {"csproduct", "get", "UUID"});
  if (!out) {
    core::plog::debug("Failed to get Windows hardware UUID", {{"error", out.error()}});
    return {"", "", false, fmt::format("WMIC command failed: {}", out.error())};
  }
  std::string_view rest = *out;
  bool header = true;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // exchange returns true only on the first pass, so the first line is always skipped, along
    // with any later line that mentions UUID.
    if (std::exchange(header, false) || line.find("UUID") != std::string_view::npos) continue;
    // Trimming also removes the carriage return left by Windows line endings.
    std::string candidate = core::trimSpace(line);
    if (isValidUUID(candidate)) {
      core::plog::info("Got Windows hardware UUID");
      return {candidate, "windows_hardware", true, ""};
    }
  }
  return {"", "", false, "No valid hardware UUID found"};
}

UUIDResult getWindowsMachineGuid(platform::CommandExecutor& executor) {
  auto out = execWithTimeout(executor, "reg", {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"});
  if (!out) {
    core::plog::debug("Failed to get Windows MachineGuid", {{"error", out.error()}});
    return {"", "", false, fmt::format("Registry query failed: {}", out.error())};
  }
  // Output of the form "MachineGuid    REG_SZ    {value}" yields the value. Skipping 6 characters
  // steps over the REG_SZ marker itself.
  if (std::size_t at = out->find("REG_SZ"); at != std::string::npos) {
    // The text between this REG_SZ and the next one, as a split at every REG_SZ gives it.
    std::string_view second = std::string_view(*out).substr(at + 6);
    second = second.substr(0, second.find("REG_SZ"));
    std::string guid = core::trimSpace(second);
    if (isValidUUID(guid)) {
      core::plog::info("Got Windows MachineGuid");
      return {guid, "windows_registry", true, ""};
    }
  }
  return {"", "", false, "No valid MachineGuid found"};
}

std::string getWindowsVersion(platform::CommandExecutor& executor, const std::string& reported) {
  if (!reported.empty()) return reported;
  auto out = execWithTimeout(executor, "cmd", {"/c", "ver"});
  // A failed command gives "11", while output without a bracket gives "unknown".
  if (!out) return "11";
  std::size_t open = out->find('[');
  if (open == std::string::npos) return "unknown";
  std::string_view inside = std::string_view(*out).substr(open + 1);
  inside = inside.substr(0, inside.find(']'));
  std::string trimmed = core::trimSpace(inside);
  // Keeps the last word inside the brackets, so "[Version X.Y.Z]" gives "X.Y.Z". A single word is
  // returned whole.
  std::size_t blank = trimmed.find_last_of(" \t");
  return blank == std::string::npos ? trimmed : trimmed.substr(blank + 1);
}

std::string getWindowsDeviceModel(const std::string& hostName) { return hostName.empty() ? "amd64" : hostName; }

std::string formatWindowsVersion(unsigned major, unsigned minor, unsigned build) {
  // The build number appears twice. For example, (1, 2, 3) gives "1.2.3 Build 3".
  return fmt::format("{}.{}.{} Build {}", major, minor, build, build);
}

namespace {

class WindowsSources final : public SystemSources {
 public:
  // The version and host name are stored once, so later system changes are not seen.
  WindowsSources(std::shared_ptr<platform::CommandExecutor> executor, std::string reportedVersion, std::string hostName)
      : executor_(std::move(executor)), reportedVersion_(std::move(reportedVersion)), hostName_(std::move(hostName)) {}

  std::string platform() override { return "windows"; }
  UUIDResult hardwareUUID() override { return getWindowsHardwareUUID(*executor_); }
  UUIDResult installationUUID() override { return getWindowsMachineGuid(*executor_); }
  std::string osVersion() override { return getWindowsVersion(*executor_, reportedVersion_); }
  std::string deviceModel() override { return getWindowsDeviceModel(hostName_); }

 private:
  std::shared_ptr<platform::CommandExecutor> executor_;
  std::string reportedVersion_;
  std::string hostName_;
};

}  // namespace

std::shared_ptr<SystemSources> windowsSources(std::shared_ptr<platform::CommandExecutor> executor,
                                              std::string reportedVersion, std::string hostName) {
  return std::make_shared<WindowsSources>(std::move(executor), std::move(reportedVersion), std::move(hostName));
}

}  // namespace veltrano::device
