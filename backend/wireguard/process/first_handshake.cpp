/*
 * Polls `completed` every kHandshakeCheckGap under a context bounded by both `ctx` and `deadline`,
 * logs how long the handshake took on success, and once the limit ends tells the caller's own
 * ending apart from the deadline passing.
 */
#include "wireguard/process/first_handshake.h"

#include "core/duration.h"
#include "core/process_log.h"

namespace veltrano::wireguard::process {

core::Status awaitFirstHandshake(const core::Context& ctx, core::Clock::time_point deadline,
                                 const std::function<bool()>& completed) {
  const auto start = core::Clock::now();
  const auto limit = core::Context::withDeadline(ctx, deadline);
  for (;;) {
    if (completed()) {
      core::plog::info("Handshake with the server completed",
                       {{"handshake_time", core::formatDuration(core::Clock::now() - start)}});
      return {};
    }
    if (limit.waitFor(kHandshakeCheckGap)) break;
  }
  // A handshake may have completed during the last wait.
  if (completed()) return {};
  // The caller's context ended, so its reason is kept under the kNoHandshake text; otherwise only
  // the deadline passed.
  if (ctx.done()) return core::failWrap(std::string(kNoHandshake.name), *ctx.err());
  return core::fail(core::Error(std::string(kNoHandshake.name), &kNoHandshake));
}

}  // namespace veltrano::wireguard::process
