#include "tun2socks/tun_device.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/tun_wintun.h"
#include "tun2socks/command_line_text_win32.h"
#include "tun2socks/log.h"

namespace veltrano::tun2socks {

// The engine's Wintun adapter blocks in read() until packets arrive, so a reader thread waits there
// and hands each batch to the loop: it wakes the loop and waits until the loop has taken every
// packet of the batch before it reads the next (the ring holds what comes meanwhile).
struct TunDevice::State {
  static constexpr std::size_t kBatch = 16;
  static constexpr std::size_t kSlotSize = 65535;

  explicit State(std::unique_ptr<engine::TunDevice> adapter) : device(std::move(adapter)) {
    for (auto& slot : slots) slot.resize(kSlotSize);
  }
  ~State() {
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    taken.notify_all();
    device->close();  // wakes a blocked read
    if (reader.joinable()) reader.join();
    if (loop != nullptr) loop->cancel_wake(handler);
  }

  void read_batches() {
    std::array<engine::Packet, kBatch> packets;
    for (;;) {
      for (std::size_t i = 0; i < kBatch; ++i) packets[i] = {slots[i].data(), slots[i].size()};
      const std::size_t count = device->read(packets);
      std::unique_lock lock(mu);
      if (closing) return;
      if (count == 0) {
        failed = true;  // closed or gone: read() returns nothing only then
        loop->wake(handler);
        return;
      }
      for (std::size_t i = 0; i < count; ++i) sizes[i] = packets[i].size;
      ready = count;
      next = 0;
      loop->wake(handler);
      taken.wait(lock, [&] { return closing || next == ready; });
      if (closing) return;
    }
  }

  std::unique_ptr<engine::TunDevice> device;
  EventLoop* loop = nullptr;
  EventHandler* handler = nullptr;
  std::thread reader;
  std::array<std::vector<std::uint8_t>, kBatch> slots;
  std::array<std::size_t, kBatch> sizes{};
  std::vector<std::uint8_t> gathered;  // a packet written in parts, put together
  std::mutex mu;  // guards what follows, shared with the reader
  std::condition_variable taken;
  std::size_t ready = 0;  // packets of the current batch
  std::size_t next = 0;   // the next one the loop takes
  bool failed = false;
  bool closing = false;
};

namespace {

// The adapter's MTU for both families, as the system's IP interfaces keep it. Windows has the
// adapter up as soon as its session runs; its MTU stays the driver's default unless set here.
std::string set_mtu(const std::string& name, int mtu) {
  const std::wstring alias = widen(name, CP_UTF8);
  NET_LUID luid{};
  if (const DWORD error = ::ConvertInterfaceAliasToLuid(alias.c_str(), &luid); error != NO_ERROR) {
    return fmt::format("no interface named {} (error {})", name, error);
  }
  for (const ADDRESS_FAMILY family : {AF_INET, AF_INET6}) {
    MIB_IPINTERFACE_ROW row{};
    ::InitializeIpInterfaceEntry(&row);
    row.Family = family;
    row.InterfaceLuid = luid;
    DWORD error = ::GetIpInterfaceEntry(&row);
    if (error == NO_ERROR) {
      row.NlMtu = static_cast<ULONG>(mtu);
      row.SitePrefixLength = 0;  // must be 0 for a set (documented)
      error = ::SetIpInterfaceEntry(&row);
    }
    // IPv6 may be off on the adapter: only IPv4's MTU must take.
    if (error != NO_ERROR && family == AF_INET) return fmt::format("error {}", error);
  }
  return {};
}

}  // namespace

std::expected<TunDevice, std::string> TunDevice::open(const std::string& name, int mtu) {
  auto adapter = engine::create_wintun_tun(name, mtu);
  if (!adapter) return std::unexpected(fmt::format("Wintun adapter {}: {}", name, adapter.error()));
  // Not fatal, unlike on Linux: the stack takes segments of any size from the system, and datagrams
  // toward it are fragmented at -mtu whatever the adapter's MTU.
  if (std::string error = set_mtu(name, mtu); !error.empty()) {
    log(LogLevel::warn, "the MTU of {} stays the driver's: setting {}: {}", name, mtu, error);
  }
  return TunDevice(std::make_unique<State>(std::move(*adapter)));
}

TunDevice::TunDevice(std::unique_ptr<State> state) : state_(std::move(state)) {}
TunDevice::TunDevice(TunDevice&& other) noexcept = default;
TunDevice::~TunDevice() = default;

bool TunDevice::watch(EventLoop& loop, EventHandler* handler) {
  state_->loop = &loop;
  state_->handler = handler;
  state_->reader = std::thread([state = state_.get()] { state->read_batches(); });
  return true;
}

long TunDevice::read(std::span<std::uint8_t> buffer) {
  State& state = *state_;
  std::lock_guard lock(state.mu);
  if (state.next == state.ready) return state.failed ? -1 : 0;
  const std::size_t index = state.next++;
  const std::size_t size = std::min(state.sizes[index], buffer.size());
  std::memcpy(buffer.data(), state.slots[index].data(), size);
  if (state.next == state.ready) state.taken.notify_one();
  return static_cast<long>(size);
}

void TunDevice::write(std::span<const PacketPart> parts) {
  auto& gathered = state_->gathered;
  gathered.clear();
  for (const PacketPart& part : parts) gathered.insert(gathered.end(), part.data, part.data + part.size);
  const engine::Packet packet{gathered.data(), gathered.size()};
  state_->device->write({&packet, 1});
}

}  // namespace veltrano::tun2socks
