/*
 * Client side of the manager protocol over a Unix stream socket. The constructor starts a reader
 * thread that parses every incoming frame. Events go to the handler, and answers are filed in
 * answers_ by id before waiting callers are woken through answered_. Call takes a fresh id under
 * mu_ and writes its request under writeMu_. It then waits until its id arrives, the connection
 * closes, or the timeout passes. Once closed_ holds a reason, every later Call fails with that
 * text.
 */
#include "manager_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "frame.h"
#include "message.h"

namespace veltrano::manager {

using nlohmann::json;

std::string managerSocketPath() {
  const char* path = std::getenv("VELTRANO_MANAGER_SOCKET");
  return path != nullptr && *path != '\0' ? path : kDefaultSocketPath;
}

core::Result<std::unique_ptr<ManagerClient>> ManagerClient::Connect(const std::string& socketPath,
                                                                     EventHandler onEvent) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
    return core::failf("socket path not usable: \"{}\"", socketPath);
  }
  // The size check above leaves room for the terminating NUL, which the +1 copies.
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::failf("socket failed: {}", core::errnoText(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    int err = errno;
    ::close(fd);
    // ENOENT (no socket file) and ECONNREFUSED (a file nobody listens on) both mean the service is
    // down, so they carry kServiceNotRunning for callers to test.
    if (err == ENOENT || err == ECONNREFUSED) return std::unexpected(core::Error(kServiceNotRunningText, &kServiceNotRunning));
    return core::failf("cannot reach the Veltrano service at {}: {}", socketPath, core::errnoText(err));
  }
  return std::unique_ptr<ManagerClient>(new ManagerClient(fd, std::move(onEvent)));
}

ManagerClient::ManagerClient(int fd, EventHandler onEvent) : fd_(fd), onEvent_(std::move(onEvent)) {
  reader_ = std::thread([this] { readLoop(); });
}

ManagerClient::~ManagerClient() {
  ::shutdown(fd_, SHUT_RDWR);
  reader_.join();
  ::close(fd_);
}

void ManagerClient::readLoop() {
  for (;;) {
    auto frame = readFrame(fd_);
    if (!frame) return close("connection to the Veltrano service lost: " + frame.error().text());
    if (!*frame) return close("the Veltrano service closed the connection");
    // Parsing without exceptions: a frame that is not JSON becomes a discarded value, fails
    // is_object and is skipped.
    json message = json::parse(**frame, nullptr, false);
    if (!message.is_object()) continue;
    if (message.contains("event")) {
      if (onEvent_) onEvent_(message);
      continue;
    }
    auto id = message.find("id");
    if (id == message.end()) continue;
    if (id->is_null()) {
      // An answer to no request: the service refused this caller or the connection, and ends it.
      auto error = message.find("error");
      return close(error != message.end() && error->is_string() ? error->get<std::string>()
                                                                : "the Veltrano service ended the connection");
    }
    if (!id->is_number_integer()) continue;
    const int64_t answered = id->get<int64_t>();
    std::lock_guard lock(mu_);
    answers_[answered] = std::move(message);
    answered_.notify_all();
  }
}

void ManagerClient::close(std::string why) {
  std::lock_guard lock(mu_);
  closed_ = std::move(why);
  answered_.notify_all();
}

bool ManagerClient::IsOpen() const {
  std::lock_guard lock(mu_);
  return !closed_;
}

core::Result<json> ManagerClient::Call(const std::string& method, const json& params, core::Clock::duration timeout) {
  Request request;
  {
    std::lock_guard lock(mu_);
    if (closed_) return core::fail(*closed_);
    request.id = nextId_++;
  }
  request.method = method;
  request.params = params;
  std::string text = requestText(request);
  if (text.size() > kMaxFrameBytes) return core::failf("{} request too large: {} bytes (limit {})", method, text.size(), kMaxFrameBytes);
  {
    // A request that cannot be written met a connection the service has ended; the reader is
    // about to tell why (its refusal, or the end), which is the answer waited for below.
    std::lock_guard lock(writeMu_);
    (void)writeFrame(fd_, text);
  }
  std::unique_lock lock(mu_);
  // The predicate also ends the wait on closed_, so a lost connection wakes every waiting Call at
  // once instead of after its timeout.
  bool done = answered_.wait_for(lock, timeout, [&] { return closed_ || answers_.contains(request.id); });
  auto answer = answers_.extract(request.id);
  if (answer.empty()) {
    // done is false only when the timeout expired; otherwise the wait ended because closed_ was
    // set.
    if (!done) return core::failf("the Veltrano service did not answer {} in time", method);
    return core::fail(*closed_);
  }
  const json& message = answer.mapped();
  if (auto error = message.find("error"); error != message.end()) {
    return core::fail(error->is_string() ? error->get<std::string>() : error->dump());
  }
  auto result = message.find("result");
  // A response with neither error nor result yields a null json.
  return result != message.end() ? *result : json();
}

}  // namespace veltrano::manager
