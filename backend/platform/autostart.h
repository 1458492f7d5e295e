#pragma once
// Launching the client when the user logs in.
//
// Windows: the string value "VeltranoVPN" under HKCU\Software\Microsoft\Windows\CurrentVersion\Run.
// Linux: the XDG autostart entry $XDG_CONFIG_HOME/autostart/veltrano-vpn.desktop (default
// ~/.config/autostart). Either holds the absolute path of the running executable in double quotes
// and no arguments, so a start at login is a desktop-mode start.
//
// Errors name the failing step: "failed to open registry key: ...", "failed to get executable
// path: ...", "failed to get absolute path: ...", "failed to set registry value: ...", "failed to
// delete registry value: ...", "failed to read registry value: ..."; on Linux the same with
// "autostart directory" for the key and "autostart entry" for the value ("failed to write
// autostart entry: ..." for the set).

#include <string>

#include "core/error.h"

namespace veltrano::platform {

// Enables (writing the entry with the current executable's path, replacing any earlier one) or
// disables (removing the entry; a missing entry is no failure) launching at login.
core::Status SetStartup(bool enable);

// True when an entry exists, whatever path it names; false without an entry.
core::Result<bool> GetStartup();

#if !defined(_WIN32)
// The desktop entry's Exec value that starts `path` with no arguments: the path in double quotes
// with ", `, $ and \ escaped, then \ and % escaped for the entry's string value.
core::Result<std::string> desktopExecValue(const std::string& path);
#endif

}  // namespace veltrano::platform
