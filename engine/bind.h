// The UDP transport under the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "engine/endpoint.h"
#include "engine/wait_fds.h"

namespace veltrano::engine {

inline constexpr std::size_t kMaxDatagramSize = 65536;

struct Datagram {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  Endpoint endpoint;
};

class Bind {
 public:
  virtual ~Bind() = default;
  // The local port actually bound.
  virtual std::uint16_t port() const = 0;
  // Blocks until datagrams arrive; describes up to out.size() of them in `out` and returns how
  // many. Their bytes belong to the bind, may be changed in place, and stay valid until the next
  // call. Returns 0 once shut down, and only then: errors are waited out.
  virtual std::size_t receive(std::span<Datagram> out) = 0;
  // For one thread that waits on the network and the adapter together: the descriptors to poll, and
  // what receive() would return without waiting (0: nothing yet; nothing once shut down). A bind
  // without descriptors (the default) is read with receive() on a thread of its own, and
  // receive_ready is not called. A device's binds come from one factory: all have them or none.
  virtual std::optional<WaitFds> wait_fds() const { return std::nullopt; }
  virtual std::optional<std::size_t> receive_ready(std::span<Datagram> /*out*/) { return std::nullopt; }
  // Sends as many of the datagrams as the socket takes; failures are dropped packets.
  virtual void send(std::span<const Datagram> datagrams) = 0;
  // Sets SO_MARK on the sockets (0 clears it); false when the system refused.
  virtual bool set_mark(std::uint32_t mark) = 0;
  // Wakes a blocked receive and makes every later one return 0.
  virtual void shutdown() = 0;
};

// Opens a bind on a port (0: any free port); the error is an errno value.
using BindFactory = std::function<std::expected<std::unique_ptr<Bind>, int>(std::uint16_t port)>;

}  // namespace veltrano::engine
