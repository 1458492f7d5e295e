/*
 * Talks to a device over a Unix stream socket, one text request per connection. roundTrip
 * connects, writes the whole request, reads up to the first empty line and returns the answer up
 * to that point. uapiSet and uapiGet build their requests and turn a nonzero or missing "errno="
 * value in the answer into an error.
 */
#include "devservice/uapi_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltrano::devservice {
namespace {

// One request and its whole answer, which ends with an empty line.
core::Result<std::string> roundTrip(const std::string& socketPath, const std::string& request) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating NUL, which is why the copy below takes
  // size()+1 bytes; a path of exactly sizeof sun_path bytes is refused.
  if (socketPath.size() >= sizeof address.sun_path) return core::fail("uapi socket path too long");
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::failf("uapi socket: {}", core::errnoText(errno));
  // Five-second limits in both directions keep a silent device from blocking the caller; a
  // timed-out read ends the read loop below as EOF does.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int err = errno;
    ::close(fd);
    return core::failf("connect to {}: {}", socketPath, core::errnoText(err));
  }
  std::string_view pending = request;
  while (!pending.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE; send may accept
    // only part, and the rest goes on the next pass.
    ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return core::failf("uapi write: {}", core::errnoText(err));
    }
    pending.remove_prefix(static_cast<size_t>(n));
  }
  std::string answer;
  char chunk[4096];
  // Stops at the terminating empty line, at 1 MiB, or on EOF, error or timeout; only the first
  // case yields an answer.
  while (answer.find("\n\n") == std::string::npos && answer.size() < (1u << 20)) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    answer.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  auto end = answer.find("\n\n");
  if (end == std::string::npos) return core::fail("uapi answer incomplete");
  // Keeps the last line's newline and drops the rest: "errno=0\n\n" has the empty line at 7 and
  // becomes "errno=0\n".
  answer.resize(end + 1);
  return answer;
}

// The value of "errno=" in an answer; -1 when it is missing.
int answerErrno(const std::string& answer) {
  auto at = answer.rfind("errno=");
  // Counts only an "errno=" that starts a line, and takes the last one; atoi stops at the newline.
  if (at == std::string::npos || (at != 0 && answer[at - 1] != '\n')) return -1;
  return std::atoi(answer.c_str() + at + 6);
}

}  // namespace

core::Status uapiSet(const std::string& socketPath, const std::string& lines) {
  // Each line in `lines` ends with its own newline, so the added one forms the empty line that
  // ends the request; empty `lines` gives "set=1\n\n".
  auto answer = roundTrip(socketPath, "set=1\n" + lines + "\n");
  if (!answer) return std::unexpected(answer.error());
  int err = answerErrno(*answer);
  // A missing errno line gives -1, so it counts as refused too.
  if (err != 0) return core::failf("uapi set refused: errno={}", err);
  return {};
}

core::Result<std::string> uapiGet(const std::string& socketPath) {
  auto answer = roundTrip(socketPath, "get=1\n\n");
  if (!answer) return answer;
  int err = answerErrno(*answer);
  if (err != 0) return core::failf("uapi get refused: errno={}", err);
  return answer;
}

}  // namespace veltrano::devservice
