// The Wintun adapter on Windows.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "engine/tun.h"

namespace veltrano::engine {

// The tunnel type the adapters of this engine are registered with.
inline constexpr wchar_t kWintunTunnelType[] = L"Veltrano";

// Loads wintun.dll (beside the executable, in its build\bin folder, then System32: never from the
// working directory or the search path), creates the adapter `name` with a GUID the driver chooses
// and starts a session on it. The adapter's MTU is the system's to set; `mtu` is what mtu()
// reports. The error is a readable text.
std::expected<std::unique_ptr<TunDevice>, std::string> create_wintun_tun(const std::string& name, int mtu);

}  // namespace veltrano::engine
