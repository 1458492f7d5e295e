#include "single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

namespace veltrano::shell {

struct SingleInstance::Hold {
  int fd;
};

namespace {

using namespace std::chrono_literals;

// The abstract socket address of `key`: no file, released when the holder ends.
sockaddr_un addressOf(const std::string& key, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = key.substr(0, sizeof addr.sun_path - 2);
  addr.sun_path[0] = '\0';
  name.copy(addr.sun_path + 1, name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

void setTimeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

using Holder = SingleInstance::Holder;

// Hands this launch to the holder of `addr`. Anyone may bind an abstract name, so the holder's
// credentials are checked before it is told anything: a holder of another user gets nothing.
core::Result<Holder> handOver(const sockaddr_un& addr, socklen_t length, const std::vector<std::string>& args) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::failf("single-instance lock: socket: {}", core::errnoText(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    ::close(fd);
    return Holder::absent;
  }
  ucred holder{};
  socklen_t size = sizeof holder;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &holder, &size) != 0 || holder.uid != ::getuid()) {
    ::close(fd);
    return Holder::foreign;
  }
  std::error_code ec;
  nlohmann::json launch = {{"args", args}, {"cwd", std::filesystem::current_path(ec).string()}};
  setTimeout(fd, SO_RCVTIMEO, 10s);
  bool sent = writeAll(fd, launch.dump() + "\n");
  ::shutdown(fd, SHUT_WR);
  char ack = 0;
  bool acknowledged = sent && ::recv(fd, &ack, 1, 0) == 1;
  ::close(fd);
  if (!acknowledged) return core::fail("single-instance lock: the running instance did not answer");
  return Holder::handedOver;
}

}  // namespace

core::Result<SingleInstance::Holder> SingleInstance::tryKey(const std::string& key,
                                                            const std::vector<std::string>& args,
                                                            std::function<void()>& onSecondLaunch,
                                                            std::unique_ptr<SingleInstance>* made) {
  socklen_t length = 0;
  sockaddr_un addr = addressOf(key, length);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::failf("single-instance lock: socket: {}", core::errnoText(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0 && ::listen(fd, 8) == 0) {
    made->reset(new SingleInstance(HoldPtr(new Hold{fd}), std::move(onSecondLaunch)));
    return Holder::taken;
  }
  int err = errno;
  ::close(fd);
  if (err != EADDRINUSE) return core::failf("single-instance lock: bind: {}", core::errnoText(err));
  // The holder may be between bind and listen, or just ending: then it is absent for this try.
  return handOver(addr, length, args);
}

void SingleInstance::HoldDeleter::operator()(Hold* hold) const { delete hold; }

SingleInstance::~SingleInstance() {
  if (!hold_) return;
  ::shutdown(hold_->fd, SHUT_RDWR);  // ends the accept below
  listener_.join();
  ::close(hold_->fd);
}

void SingleInstance::serve() {
  for (;;) {
    int conn = ::accept4(hold_->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    bool sameUser = ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
    if (sameUser) {
      // The launch's arguments and directory are read and not used: a second launch only shows us.
      setTimeout(conn, SO_RCVTIMEO, 2s);
      char buf[4096];
      while (::recv(conn, buf, sizeof buf, 0) > 0) {
      }
      onSecondLaunch_();
      writeAll(conn, "1");
    }
    ::close(conn);
  }
}

}  // namespace veltrano::shell
