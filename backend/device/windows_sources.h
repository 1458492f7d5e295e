#pragma once
// The machine's identity on Windows, read with command-line tools through a CommandExecutor.

#include <memory>
#include <string>
#include <vector>

#include "device/device.h"
#include "platform/command_executor.h"

namespace veltrano::device {

// Runs the program with a limit of 5 seconds; its output, or why it failed (could not start,
// non-zero exit, or time-out).
core::Result<std::string> execWithTimeout(platform::CommandExecutor& executor, const std::string& program,
                                          const std::vector<std::string>& args);

// `wmic csproduct get UUID`: the first line after the header that passes isValidUUID, case kept.
UUIDResult getWindowsHardwareUUID(platform::CommandExecutor& executor);
// `reg query HKLM\SOFTWARE\Microsoft\Cryptography /v MachineGuid`: the text after REG_SZ.
UUIDResult getWindowsMachineGuid(platform::CommandExecutor& executor);

// `reported` is the version the system reports ("10.0.19045 Build 19045"); when it is empty, the
// version word of `cmd /c ver`, "unknown" when that output has no "[", "11" when it cannot run.
std::string getWindowsVersion(platform::CommandExecutor& executor, const std::string& reported);
// The host name, "amd64" when it is empty.
std::string getWindowsDeviceModel(const std::string& hostName);

// "major.minor.build Build build", the form the system information reports.
std::string formatWindowsVersion(unsigned major, unsigned minor, unsigned build);

// Windows sources over `executor`; `reportedVersion` and `hostName` come from the system's own
// calls (empty when unavailable).
std::shared_ptr<SystemSources> windowsSources(std::shared_ptr<platform::CommandExecutor> executor,
                                              std::string reportedVersion, std::string hostName);

}  // namespace veltrano::device
