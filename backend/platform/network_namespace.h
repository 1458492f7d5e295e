#pragma once
// Which network namespace this process lives in.

namespace veltrano::platform {

// True when this process shares the network namespace of PID 1, the one the system's own services
// (systemd-resolved among them) serve. A per-link DNS setting made from any other namespace would
// land on the system's links of the same name, so DNS is changed only from this one.
bool inInitialNetworkNamespace();

}  // namespace veltrano::platform
