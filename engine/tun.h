// The virtual layer-3 adapter the engine reads plaintext packets from and writes them to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/wait_fds.h"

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
  // For one thread that waits on the adapter and the network together: the descriptors to poll,
  // and the packets already there, read without waiting (0: none yet; nothing once closed or
  // gone). An adapter without descriptors (the default) is read with read() on a thread of its own,
  // and read_ready is not called.
  virtual std::optional<WaitFds> wait_fds() const { return std::nullopt; }
  virtual std::optional<std::size_t> read_ready(std::span<Packet> /*slots*/) { return std::nullopt; }
  // Wakes a blocked read and releases the adapter. Closing twice does nothing.
  virtual void close() = 0;
};

}  // namespace veltrano::engine
