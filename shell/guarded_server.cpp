#include "guarded_server.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/listen_socket.h"
#include "socket_io.h"

namespace veltrano::shell {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr socket_t kNoSocket = INVALID_SOCKET;

// Reading an admitted request's body and writing its answer: each step may wait this long.
constexpr auto kIoTimeout = 5s;

// httplib's own queue would run each connection on a worker; the accept loop hands it on instead.
class HandOn final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

using sockets::closeConnection;
using sockets::waitFor;

const char* reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
  }
  return "Error";
}

// Answers a refused request and closes its connection. The answer is short and goes out in one
// write or not at all: the head reader never waits on one client.
void refuse(socket_t fd, const Refusal& refusal) {
  std::string body = nlohmann::json{{"error", refusal.error}}.dump();
  std::string answer = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      refusal.status, reason(refusal.status), body.size(), body);
  // The socket is non-blocking (HeadReader::add).
  [[maybe_unused]] long sent = sockets::sendSome(fd, answer.data(), answer.size());
  closeConnection(fd);
}

// An admitted connection: first the bytes the head reader already took, then the socket.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(socket_t fd, std::string received) : fd_(fd), received_(std::move(received)) {}

  bool is_readable() const override { return taken_ < received_.size() || waitFor(fd_, POLLIN, kIoTimeout); }
  bool is_writable() const override { return waitFor(fd_, POLLOUT, kIoTimeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (taken_ < received_.size()) {
      size_t n = std::min(size, received_.size() - taken_);
      std::copy_n(received_.data() + taken_, n, ptr);
      taken_ += n;
      return ssize_t(n);
    }
    if (!waitFor(fd_, POLLIN, kIoTimeout)) return -1;
    return sockets::receiveSome(fd_, ptr, size);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return sockets::sendSome(fd_, ptr, size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(End::remote, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(End::local, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  enum class End { local, remote };
  void address(End end, std::string& ip, int& port) const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    auto* named = reinterpret_cast<sockaddr*>(&addr);
    int got = end == End::local ? ::getsockname(fd_, named, &len) : ::getpeername(fd_, named, &len);
    if (got != 0 || addr.sin_family != AF_INET) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(addr.sin_port);
  }

  socket_t fd_;
  std::string received_;
  size_t taken_ = 0;
};

}  // namespace

class GuardedServer::HeadReader {
 public:
  HeadReader(GuardedServer& server, GuardLimits limits, Admission admission)
      : server_(server), limits_(limits), admission_(std::move(admission)), workers_(limits.workers), thread_([this] { run(); }) {}

  ~HeadReader() { stop(); }

  void add(socket_t fd) {
    sockets::setNonBlocking(fd);
    bool taken = false;
    {
      std::lock_guard lock(mu_);
      if (!stopped_) {
        arrived_.push_back(fd);
        taken = true;
      }
    }
    if (!taken) return closeConnection(fd);
    wake_.wake();
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    wake_.wake();
    thread_.join();
    workers_.shutdown();
  }

 private:
  struct Waiting {
    socket_t fd;
    Clock::time_point deadline;
    std::string received;
  };
  enum class Progress { Waiting, Done };

  void run() {
    std::vector<Waiting> waiting;
    for (;;) {
      std::vector<pollfd> fds{{wake_.handle(), POLLIN, 0}};
      for (const auto& w : waiting) fds.push_back({w.fd, POLLIN, 0});
      sockets::pollAll(fds, pollTimeout(waiting));

      for (size_t i = 0; i < waiting.size(); ++i) {
        if (fds[i + 1].revents != 0 && readMore(waiting[i]) == Progress::Done) waiting[i].fd = kNoSocket;
      }
      auto now = Clock::now();
      for (auto& w : waiting) {
        if (w.fd == kNoSocket || now < w.deadline) continue;
        // A connection that never began a request (a browser opens spare ones) just closes: an
        // answer there would be read as the answer to the request the browser sends on it next.
        if (w.received.empty()) {
          closeConnection(w.fd);
        } else {
          refuse(w.fd, {408, "request timeout"});
        }
        w.fd = kNoSocket;
      }
      std::erase_if(waiting, [](const Waiting& w) { return w.fd == kNoSocket; });

      if (fds[0].revents == 0) continue;
      wake_.drain();
      std::vector<socket_t> arrived;
      bool stopped = false;
      {
        std::lock_guard lock(mu_);
        arrived.swap(arrived_);
        stopped = stopped_;
      }
      for (socket_t fd : arrived) {
        if (waiting.size() >= limits_.maxWaiting) {
          closeConnection(waiting.front().fd);
          waiting.erase(waiting.begin());
        }
        waiting.push_back({fd, Clock::now() + limits_.headDeadline, {}});
      }
      if (stopped) {
        for (const auto& w : waiting) closeConnection(w.fd);
        return;
      }
    }
  }

  static int pollTimeout(const std::vector<Waiting>& waiting) {
    if (waiting.empty()) return -1;
    auto first = std::ranges::min(waiting, {}, &Waiting::deadline).deadline;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now());
    return int(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  }

  Progress readMore(Waiting& w) {
    char buffer[4096];
    long n = sockets::receiveSome(w.fd, buffer, sizeof buffer);
    if (n < 0 && sockets::lastCallWouldBlock()) return Progress::Waiting;
    if (n <= 0) {
      closeConnection(w.fd);
      return Progress::Done;
    }
    size_t searchFrom = w.received.size() < 3 ? 0 : w.received.size() - 3;
    w.received.append(buffer, size_t(n));
    auto end = w.received.find("\r\n\r\n", searchFrom);
    if (end == std::string::npos) {
      if (w.received.size() <= limits_.maxHeadBytes) return Progress::Waiting;
      refuse(w.fd, {431, "request head too large"});
      return Progress::Done;
    }
    auto head = parseRequestHead(std::string_view(w.received).substr(0, end + 4));
    std::optional<Refusal> refusal = head ? admission_(*head) : Refusal{400, "bad request"};
    if (refusal) {
      refuse(w.fd, *refusal);
      return Progress::Done;
    }
    workers_.enqueue([this, fd = w.fd, received = std::move(w.received)]() mutable { serve(fd, std::move(received)); });
    return Progress::Done;
  }

  void serve(socket_t fd, std::string received) {
    ConnectionStream stream(fd, std::move(received));
    bool closed = false;
    server_.process_request(stream, true, closed, nullptr);
    closeConnection(fd);
  }

  GuardedServer& server_;
  const GuardLimits limits_;
  const Admission admission_;
  sockets::Waker wake_;
  std::mutex mu_;
  std::vector<socket_t> arrived_;  // guarded by mu_
  bool stopped_ = false;      // guarded by mu_
  httplib::ThreadPool workers_;
  std::thread thread_;  // last: it starts once everything it uses is made
};

GuardedServer::GuardedServer(GuardLimits limits, Admission admission)
    : heads_(std::make_unique<HeadReader>(*this, limits, std::move(admission))) {
  new_task_queue = [] { return new HandOn(); };
  set_socket_options(platform::reuseAddressOnly);
}

GuardedServer::~GuardedServer() { heads_->stop(); }

int GuardedServer::bindLoopback(int port) {
  int bound = port == 0 ? bind_to_any_port("127.0.0.1") : (bind_to_port("127.0.0.1", port) ? port : -1);
  // httplib listens with a backlog of 5: a burst of connections would fill it and the kernel would
  // drop the next caller's handshake for a second. Listening again only widens the queue.
  if (bound > 0) ::listen(svr_sock_, SOMAXCONN);
  return bound;
}

void GuardedServer::serve() { listen_after_bind(); }

void GuardedServer::shutDown() {
  stop();
  heads_->stop();
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  heads_->add(sock);
  return true;
}

}  // namespace veltrano::shell
