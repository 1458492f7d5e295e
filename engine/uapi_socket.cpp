/*
 * Serves the daemon's configuration protocol over a Unix stream socket named after the interface.
 * listen replaces an old socket file only when nothing answers on it, and binds the new one with
 * owner-only permissions; the destructor closes and unlinks it. serve_connection accepts one
 * client and reads each request through LineReader as an operation line plus body lines ending at
 * a blank line. It passes each request to answer_request, which calls the device's ipc_get or
 * ipc_set, and sends the reply back with write_all.
 */
#include "engine/uapi_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace veltrano::engine {
namespace {

constexpr const char* kSocketDirectory = "/var/run/wireguard";

// Buffered line reader over a connected socket. Requests carry keys: nothing it read stays behind
// in freed memory.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // Returns one line without its newline and keeps any extra bytes for the next call. Returns
  // false at end of stream, on a read error or timeout, or once more than 1 MiB is buffered with
  // no newline.
  bool read_line(SecretString& line) {
    while (true) {
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return true;
      }
      if (buffer_.size() > (1u << 20)) return false;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
      // The stack chunk is wiped whether or not the read succeeded, since it may hold key text.
      secure_zero(chunk, sizeof chunk);
      if (n <= 0) return false;
    }
  }

 private:
  int fd_;
  SecretString buffer_;
};

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // With MSG_NOSIGNAL, a client that has gone away makes send return an error instead of raising
    // SIGPIPE. A short send loops over the remaining text.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<UapiSocket, std::string> UapiSocket::listen(const std::string& interface_name) {
  ::mkdir(kSocketDirectory, 0755);
  const std::string path = fmt::format("{}/{}.sock", kSocketDirectory, interface_name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its terminating NUL must both fit in sun_path.
  if (path.size() >= sizeof address.sun_path) return std::unexpected("socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  // A socket file that accepts connections belongs to a running daemon; a dead one is replaced.
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    const bool alive = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    if (alive) return std::unexpected(fmt::format("{} is in use by a running daemon", path));
  }
  ::unlink(path.c_str());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  // The 0077 mask during bind gives only the owner access to the new socket file. errno is saved
  // before umask is restored, so a failed bind reports its own error.
  const mode_t old_mask = ::umask(0077);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const int error = errno;
  ::umask(old_mask);
  if (!bound || ::listen(fd, 16) != 0) {
    ::close(fd);
    return std::unexpected(fmt::format("listen on {}: {}", path, std::strerror(bound ? errno : error)));
  }
  return UapiSocket(fd, path);
}

UapiSocket::UapiSocket(UapiSocket&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.path_.clear();
}

UapiSocket::~UapiSocket() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::string answer_request(Device& device, std::string_view operation, std::string_view body) {
  if (operation == "get=1") return device.ipc_get();
  if (operation == "set=1") {
    const auto result = device.ipc_set(body);
    // A refused set reports its negative errno, for example -EINVAL as "errno=-22".
    return fmt::format("errno={}\n\n", result ? 0 : result.error().code);
  }
  return fmt::format("errno={}\n\n", -EINVAL);
}

void UapiSocket::serve_connection(Device& device) {
  const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  // Five-second receive and send timeouts make a stalled client's reads fail, which ends its
  // connection and frees the accept loop.
  timeval timeout{5, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  LineReader reader(client);
  SecretString operation;
  while (reader.read_line(operation)) {
    // Blank lines between requests are skipped.
    if (operation.empty()) continue;
    SecretString body, line;
    bool complete = false;
    while (reader.read_line(line)) {
      if (line.empty()) {
        complete = true;
        break;
      }
      body += line;
      body += '\n';
    }
    // A body cut off before its blank line gets no answer, and the connection closes.
    if (!complete) break;
    const bool known = operation == "get=1" || operation == "set=1";
    std::string answer = answer_request(device, operation, body);
    const bool written = write_all(client, answer);
    secure_zero(answer.data(), answer.size());  // a "get" answer holds the keys
    // An unknown operation is answered with -EINVAL, and then the connection closes.
    if (!written || !known) break;
  }
  ::close(client);
}

}  // namespace veltrano::engine
