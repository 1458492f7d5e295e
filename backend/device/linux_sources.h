#pragma once
// The machine's identity on Linux, read from files under a root directory ("/" on a real system).

#include <filesystem>
#include <memory>
#include <string>

#include "device/device.h"

namespace veltrano::device {

// ROOT/sys/class/dmi/id/product_uuid when readable and valid; source "linux_hardware".
UUIDResult getLinuxHardwareUUID(const std::filesystem::path& root);
// ROOT/etc/machine-id (32 hexadecimal digits) as 8-4-4-4-12; source "linux_machine_id".
UUIDResult getLinuxMachineId(const std::filesystem::path& root);
// PRETTY_NAME of ROOT/etc/os-release, else NAME and VERSION_ID, else "unknown".
std::string getLinuxVersion(const std::filesystem::path& root);
// `hostName`, or the machine architecture when it is empty.
std::string getLinuxDeviceModel(const std::string& hostName);

// Linux sources reading under `root`; the host name comes from the system.
std::shared_ptr<SystemSources> linuxSources(std::filesystem::path root);

}  // namespace veltrano::device
