#pragma once
// Frames of the manager protocol on a stream socket: a 4-byte big-endian length, then that many
// bytes of JSON text. The length is checked against kMaxFrameBytes before anything is read, so a
// caller cannot make either side allocate more than that.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veltrano::manager {

inline constexpr std::size_t kMaxFrameBytes = 64 * 1024;

// The next frame's body; nullopt when the peer closed the stream at a frame boundary. Fails on a
// frame over the limit, a stream that ends inside a frame, or a read error.
core::Result<std::optional<std::string>> readFrame(int fd);

// Writes one frame (body over the limit is refused); never raises SIGPIPE.
core::Status writeFrame(int fd, std::string_view body);

}  // namespace veltrano::manager
