#include "tun2socks/route_watch.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <fmt/format.h>

namespace veltrano::tun2socks {

// Notices of route and address changes, both families. They arrive on threads of the system's and
// only wake the loop, which answers a burst of them with one look.
struct RouteWatch::State {
  EventLoop* loop = nullptr;
  RouteWatch* watch = nullptr;
  HANDLE routes = nullptr;
  HANDLE addresses = nullptr;
};

std::expected<std::unique_ptr<RouteWatch>, std::string> RouteWatch::start(EventLoop& loop, std::function<void()> changed) {
  std::unique_ptr<RouteWatch> watch(new RouteWatch(loop, std::move(changed)));
  watch->state_->loop = &loop;
  watch->state_->watch = watch.get();
  // x64 has one calling convention: these convert to the callbacks' function pointers.
  auto on_route_change = [](PVOID context, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {
    auto* state = static_cast<State*>(context);
    state->loop->wake(state->watch);
  };
  auto on_address_change = [](PVOID context, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
    auto* state = static_cast<State*>(context);
    state->loop->wake(state->watch);
  };
  if (const DWORD error = ::NotifyRouteChange2(AF_UNSPEC, on_route_change, watch->state_.get(), FALSE, &watch->state_->routes);
      error != NO_ERROR) {
    return std::unexpected(fmt::format("route notices: error {}", error));
  }
  if (const DWORD error =
          ::NotifyUnicastIpAddressChange(AF_UNSPEC, on_address_change, watch->state_.get(), FALSE, &watch->state_->addresses);
      error != NO_ERROR) {
    return std::unexpected(fmt::format("address notices: error {}", error));
  }
  return watch;
}

RouteWatch::RouteWatch(EventLoop& loop, std::function<void()> changed)
    : loop_(loop), changed_(std::move(changed)), state_(std::make_unique<State>()) {}

RouteWatch::~RouteWatch() {
  // Cancelling waits for a notice being delivered; a wake it left is dropped after.
  if (state_->routes != nullptr) ::CancelMibChangeNotify2(state_->routes);
  if (state_->addresses != nullptr) ::CancelMibChangeNotify2(state_->addresses);
  loop_.cancel_wake(this);
}

void RouteWatch::on_event(std::uint32_t) { changed_(); }

}  // namespace veltrano::tun2socks
