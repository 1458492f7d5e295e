/*
 * Reads and writes the length-prefixed frames of the manager protocol on a connected descriptor.
 * readFrame pulls the four header bytes and then the body through readFully, which retries after
 * EINTR and on short reads, and returns how many bytes arrived before the stream ended; that count
 * tells a close between frames from a cut frame. writeFrame puts header and body in one buffer and
 * sends it in a loop until every byte is out.
 */
#include "frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace veltrano::manager {

namespace {

// Reads exactly `size` bytes unless the stream ends first; returns how many were read.
core::Result<std::size_t> readFully(int fd, char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, data + done, size - done);
    // A zero-byte read means the peer closed; the short count goes back to the caller, which
    // decides whether that is an error.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::failf("read failed: {}", core::errnoText(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

core::Result<std::optional<std::string>> readFrame(int fd) {
  std::array<unsigned char, 4> header{};
  auto got = readFully(fd, reinterpret_cast<char*>(header.data()), header.size());
  if (!got) return std::unexpected(got.error());
  if (*got == 0) return std::nullopt;
  if (*got < header.size()) return core::failf("truncated frame: {} of 4 header bytes", *got);
  // The length is big-endian: header bytes 00 00 01 02 give 0x0102, a 258-byte body.
  std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                       (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  if (length > kMaxFrameBytes) return core::failf("frame too large: {} bytes (limit {})", length, kMaxFrameBytes);
  std::string body(length, '\0');
  got = readFully(fd, body.data(), length);
  if (!got) return std::unexpected(got.error());
  if (*got < length) return core::failf("truncated frame: {} of {} bytes", *got, length);
  return body;
}

core::Status writeFrame(int fd, std::string_view body) {
  if (body.size() > kMaxFrameBytes) {
    return core::failf("frame too large: {} bytes (limit {})", body.size(), kMaxFrameBytes);
  }
  const auto length = static_cast<uint32_t>(body.size());
  std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                    static_cast<char>(length)};
  frame.append(body);
  std::size_t done = 0;
  while (done < frame.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE; send
    // may take only part of the frame, so the loop resumes at done.
    ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::failf("write failed: {}", core::errnoText(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace veltrano::manager
