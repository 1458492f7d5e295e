// The virtual layer-3 adapter the engine reads plaintext packets from and writes them to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace veltrano::engine {

struct Packet {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;  // bytes in data; for reading, the capacity on input
};

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  virtual std::string name() const = 0;
  virtual int mtu() const = 0;
  // Blocks until packets are available; fills slots and returns how many. Returns 0 once closed.
  virtual std::size_t read(std::span<Packet> slots) = 0;
  virtual void write(std::span<const Packet> packets) = 0;
  // Wakes a blocked read and releases the adapter. Closing twice does nothing.
  virtual void close() = 0;
};

}  // namespace veltrano::engine
