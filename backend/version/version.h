#pragma once
// The version and naming values the application reports.

#include <string>

#include <nlohmann/json.hpp>

namespace veltrano::version {

struct VersionInfo {
  std::string Version;
  std::string BuildNumber;
  std::string FullVersion;
  std::string AppName;
  std::string AppDisplayName;
};

// Members "version", "buildNumber", "fullVersion", "appName", "appDisplayName".
nlohmann::ordered_json toJson(const VersionInfo& info);

std::string GetVersion();
std::string GetFullVersion();
std::string GetAppName();
std::string GetAppDisplayName();
VersionInfo GetVersionInfo();

}  // namespace veltrano::version
