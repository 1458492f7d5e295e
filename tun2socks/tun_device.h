// The TUN device tun2socks serves, raw IP packets: a Linux TUN interface created by name, or a
// Wintun adapter on Windows (tun_device_linux.cpp, tun_device_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "tun2socks/event_loop.h"

namespace veltrano::tun2socks {

// One piece of a packet written to the device.
struct PacketPart {
  const std::uint8_t* data;
  std::size_t size;
};

class TunDevice {
 public:
  // Creates (or attaches to) the interface, sets its MTU and brings it up. The interface goes away
  // with the device.
  static std::expected<TunDevice, std::string> open(const std::string& name, int mtu);
  TunDevice(TunDevice&& other) noexcept;
  TunDevice& operator=(TunDevice&&) = delete;
  ~TunDevice();

  // Has the loop call handler->on_event when packets wait (kFailed or kHungUp: the device failed).
  bool watch(EventLoop& loop, EventHandler* handler);
  // The next waiting packet into `buffer`: its size, 0 when none waits, -1 when the device failed.
  long read(std::span<std::uint8_t> buffer);
  // One packet, gathered from its parts (at most 4).
  void write(std::span<const PacketPart> parts);

 private:
  struct State;
  explicit TunDevice(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace veltrano::tun2socks
