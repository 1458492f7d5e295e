/*
 * Holds the application's version and naming constants and hands them out one at a time or
 * gathered into a VersionInfo, which toJson turns into an ordered JSON object.
 */
#include "version.h"

namespace veltrano::version {

namespace {
constexpr const char* kVersion = "0.1.1";
constexpr const char* kBuildNumber = "1";
constexpr const char* kAppName = "Veltrano VPN";
constexpr const char* kAppDisplayName = "Veltrano VPN - Fast & Secure";
}  // namespace

nlohmann::ordered_json toJson(const VersionInfo& info) {
  return {{"version", info.Version},
          {"buildNumber", info.BuildNumber},
          {"fullVersion", info.FullVersion},
          {"appName", info.AppName},
          {"appDisplayName", info.AppDisplayName}};
}

std::string GetVersion() { return kVersion; }
// The full version is the plain version string; the build number is not added to it.
std::string GetFullVersion() { return kVersion; }
std::string GetAppName() { return kAppName; }
std::string GetAppDisplayName() { return kAppDisplayName; }

VersionInfo GetVersionInfo() {
  return {GetVersion(), kBuildNumber, GetFullVersion(), GetAppName(), GetAppDisplayName()};
}

}  // namespace veltrano::version
