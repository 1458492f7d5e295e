/*
 * Runs the manager service's listening socket. Start claims the socket path and starts acceptLoop,
 * which polls the listening socket and an eventfd that Stop writes to. Each accepted connection
 * runs serveClient on readers_: the peer's credentials are checked, the caller is admitted into
 * clients_ under mu_, and frames are read until the stream ends. handleFrame parses each request,
 * enforces the single driver and the per-client request limit, and runs the method on requests_.
 * Clients are held by shared_ptr, so a running request keeps its Client and descriptor alive after
 * the caller is dropped.
 */
#include "manager_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>

#include "core/process_log.h"
#include "frame.h"
#include "message.h"

namespace veltrano::manager {

namespace fs = std::filesystem;
namespace plog = core::plog;
using nlohmann::json;

namespace {

// How long an answer or event may wait for a caller that does not read its socket.
constexpr timeval kSendTimeout{5, 0};

core::Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return core::failf("socket path not usable: \"{}\"", path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// True when a server answers on the socket at `address`.
bool answers(const sockaddr_un& address) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Makes room for the socket: a socket file nobody answers on is what a killed server left.
core::Status clearSocketPath(const std::string& path, const sockaddr_un& address) {
  struct stat st {};
  // A failing lstat is taken as nothing at the path; lstat does not follow a symlink, so a link
  // there is refused as not a socket.
  if (::lstat(path.c_str(), &st) < 0) return {};
  if (!S_ISSOCK(st.st_mode)) return core::failf("{} exists and is not a socket", path);
  // A socket file that still accepts a connection belongs to a live server and is left in place.
  if (answers(address)) return core::failf("another manager service answers on {}", path);
  if (::unlink(path.c_str()) < 0) return core::failf("cannot remove stale socket {}: {}", path, core::errnoText(errno));
  return {};
}

}  // namespace

struct ManagerServer::Client {
  explicit Client(int socket) : fd(socket) {}
  ~Client() { ::close(fd); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Answers and events leave whole, one at a time; a caller that cannot take one is cut off.
  void send(const std::string& message) {
    std::lock_guard lock(writeMu);
    // A failed write, such as the send timeout expiring, shuts the socket down so the reader's
    // next read ends this client instead of leaving a half-sent frame on the stream.
    if (!writeFrame(fd, message)) ::shutdown(fd, SHUT_RDWR);
  }

  const int fd;
  uint64_t id = 0;  // set on admission, before any request of it runs
  std::mutex writeMu;
  // Requests of this client queued or running on requests_, counted against maxRequestsPerClient.
  std::atomic<std::size_t> running{0};
};

ManagerServer::ManagerServer(ServerOptions options, MethodTable methods)
    : options_(std::move(options)), methods_(std::move(methods)) {}

ManagerServer::~ManagerServer() { Stop(); }

core::Status ManagerServer::Start() {
  auto address = socketAddress(options_.socketPath);
  if (!address) return std::unexpected(address.error());
  std::error_code ec;
  fs::create_directories(fs::path(options_.socketPath).parent_path(), ec);
  if (ec) return core::failf("cannot create the socket's directory: {}", ec.message());
  if (auto cleared = clearSocketPath(options_.socketPath, *address); !cleared) return cleared;

  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return core::failf("socket failed: {}", core::errnoText(errno));
  // Everyone may connect: each caller is checked by its credentials once connected.
  if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) < 0 ||
      ::chmod(options_.socketPath.c_str(), 0666) < 0 || ::listen(listenFd_, 16) < 0) {
    // errno is saved before close can change it.
    int err = errno;
    ::close(std::exchange(listenFd_, -1));
    return core::failf("cannot serve {}: {}", options_.socketPath, core::errnoText(err));
  }
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd_ < 0) {
    int err = errno;
    ::close(std::exchange(listenFd_, -1));
    return core::failf("eventfd failed: {}", core::errnoText(err));
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
  plog::info("Manager service listening", {{"socket", options_.socketPath}});
  return {};
}

void ManagerServer::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set first, so a reader still checking credentials sees it and does not admit its caller
    // after the shutdown loop below has run.
    stopping_ = true;
  }
  if (acceptor_.joinable()) {
    uint64_t one = 1;
    // Makes stopFd_ readable so the acceptor's poll returns and acceptLoop exits.
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
    acceptor_.join();
  }
  if (listenFd_ >= 0) {
    ::close(std::exchange(listenFd_, -1));
    ::unlink(options_.socketPath.c_str());
  }
  if (stopFd_ >= 0) ::close(std::exchange(stopFd_, -1));
  {
    std::lock_guard lock(mu_);
    // Shutting down each admitted socket makes its blocked readFrame return, so readers_.joinAll
    // can finish.
    for (const auto& client : clients_) ::shutdown(client->fd, SHUT_RDWR);
  }
  readers_.joinAll();
  // Requests are joined after readers, since a reader can start requests until its loop ends.
  requests_.joinAll();
}

void ManagerServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      plog::error("Manager service stopped accepting", {{"error", core::errnoText(errno)}});
      return;
    }
    if (fds[1].revents & POLLIN) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: the waiting caller stays queued; wait a little rather than spin.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout);
    auto client = std::make_shared<Client>(fd);
    readers_.start([this, client] { serveClient(client); });
  }
}

void ManagerServer::serveClient(const std::shared_ptr<Client>& client) {
  auto peer = readPeerCredentials(client->fd);
  std::optional<std::string> refusal =
      peer ? accessRefusal(*peer, options_.group, *options_.sessions) : peer.error().text();
  if (refusal) {
    plog::warn("Manager service refused a caller", {{"error", *refusal}});
    // The refusal goes out with id null, which ManagerClient takes as the end of the connection.
    return client->send(errorText(nullptr, *refusal));
  }
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (clients_.size() >= options_.maxClients) return client->send(errorText(nullptr, "busy: too many clients"));
    client->id = nextClient_++;
    clients_.push_back(client);
  }
  // peer holds a value here, since an unreadable peer produced a refusal above.
  plog::info("Manager service admitted a caller", {{"uid", peer->uid}, {"pid", peer->pid}});
  for (;;) {
    auto frame = readFrame(client->fd);
    if (!frame) {
      client->send(errorText(nullptr, frame.error().text()));
      break;
    }
    if (!*frame) break;
    handleFrame(client, **frame);
  }
  dropClient(client);
}

void ManagerServer::handleFrame(const std::shared_ptr<Client>& client, const std::string& body) {
  auto request = parseRequest(body);
  if (!request) return client->send(errorText(request.error().id, request.error().error));
  auto method = methods_.find(request->method);
  if (method == methods_.end()) return client->send(errorText(request->id, "unknown method: " + request->method));
  if (method->second.drives && !claimDriver(client->id)) return client->send(errorText(request->id, kBusy));
  // fetch_add returns the count before this request; with a limit of 8, the ninth concurrent
  // request sees 8, is undone and refused.
  if (client->running.fetch_add(1) >= options_.maxRequestsPerClient) {
    client->running.fetch_sub(1);
    return client->send(errorText(request->id, "busy: too many requests at once"));
  }
  // run refers into methods_, which is const and outlives the tasks because the destructor's Stop
  // joins requests_ first.
  requests_.start([client, &run = method->second.run, request = std::move(*request)] {
    core::Result<json> result;
    try {
      result = run(request.params);
    } catch (const json::exception& e) {
      // A parameter of the wrong type that a method did not check ends the request, not the service.
      result = core::failf("bad params: {}", e.what());
    }
    client->send(result ? resultText(request.id, *result) : errorText(request.id, result.error().text()));
    client->running.fetch_sub(1);
  });
}

bool ManagerServer::claimDriver(uint64_t client) {
  std::lock_guard lock(mu_);
  // Client ids start at 1, so driver_ 0 never names a caller.
  if (driver_ != 0 && driver_ != client) return false;
  driver_ = client;
  return true;
}

void ManagerServer::dropClient(const std::shared_ptr<Client>& client) {
  std::lock_guard lock(mu_);
  std::erase(clients_, client);
  if (driver_ == client->id) driver_ = 0;
}

void ManagerServer::Broadcast(const std::string& message) {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(mu_);
    // Sends go to a copy taken under mu_, so a slow caller's send timeout does not block admission
    // or dropClient.
    clients = clients_;
  }
  for (const auto& client : clients) client->send(message);
}

std::size_t ManagerServer::ClientCount() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

}  // namespace veltrano::manager
