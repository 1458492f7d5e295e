#pragma once
// "Connected" means the server answered: a tunnel is up only once its first handshake with the
// server has completed. The wait for it ends in time for the tunnel to undo its start and report
// the failure before the tunnel manager's start limit runs out.

#include <chrono>
#include <functional>

#include "core/context.h"
#include "core/error.h"

namespace veltrano::wireguard::process {

inline constexpr core::ErrorKind kNoHandshake{"no handshake with the server"};

// How often the engine's state is looked at while waiting.
inline constexpr core::Clock::duration kHandshakeCheckGap = std::chrono::milliseconds(20);

// Succeeds as soon as `completed` reports a handshake; fails with kNoHandshake when `deadline`
// passes first, and with kNoHandshake wrapping the context's reason when `ctx` ends first.
core::Status awaitFirstHandshake(const core::Context& ctx, core::Clock::time_point deadline,
                                 const std::function<bool()>& completed);

}  // namespace veltrano::wireguard::process
