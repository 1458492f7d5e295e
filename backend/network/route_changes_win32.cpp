#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, whose types they use.
#include <iphlpapi.h>
#include <netioapi.h>

#include "network/route_changes.h"

namespace veltrano::network {

namespace {

class NotifiedRouteChanges final : public RouteChangeWatch {
 public:
  explicit NotifiedRouteChanges(std::function<void()> changed) : changed_(std::move(changed)) {}
  // The system waits for a notice under way before it cancels: nothing calls into a destroyed watch.
  ~NotifiedRouteChanges() override {
    if (handle_ != nullptr) CancelMibChangeNotify2(handle_);
  }

  core::Status start() {
    const DWORD status = NotifyRouteChange2(AF_UNSPEC, &NotifiedRouteChanges::onChange, this, FALSE, &handle_);
    if (status == NO_ERROR) return {};
    handle_ = nullptr;
    return core::failf("NotifyRouteChange2 failed with error {}", status);
  }

 private:
  // Every route of the machine passes here; only a default route (prefix length 0) moves the way out.
  static VOID WINAPI onChange(PVOID context, PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE type) {
    if (type == MibInitialNotification || row == nullptr || row->DestinationPrefix.PrefixLength != 0) return;
    static_cast<NotifiedRouteChanges*>(context)->changed_();
  }

  const std::function<void()> changed_;
  HANDLE handle_ = nullptr;
};

}  // namespace

core::Result<std::unique_ptr<RouteChangeWatch>> watchDefaultRouteChanges(std::function<void()> changed) {
  auto watch = std::make_unique<NotifiedRouteChanges>(std::move(changed));
  if (auto started = watch->start(); !started) return std::unexpected(started.error());
  return watch;
}

}  // namespace veltrano::network
