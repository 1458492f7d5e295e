#pragma once
// The connected guard on Windows: persistent filters in a sublayer of our own in the Windows
// Filtering Platform, the counterpart of the nftables guard table (nft_scripts.h says why the
// guard looks the way it does). The filters are plain values, built the same way everywhere.

#include <optional>
#include <vector>

#include "network/nft_scripts.h"
#include "platform/wfp.h"

namespace veltrano::network {

// Its key never changes, so a later run finds and removes a guard a killed client left.
extern const platform::wfp::Sublayer kGuardSublayer;

// The guard's filters; `deviceLuid` is the tunnel device's, none when it could not be found (DNS
// then passes nowhere).
std::vector<platform::wfp::Filter> guardFilters(const GuardSpec& guard, std::optional<uint64_t> deviceLuid);

}  // namespace veltrano::network
