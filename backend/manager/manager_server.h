#pragma once
// The manager service's socket: a Unix stream socket whose callers are checked one by one
// (peer_access.h), speaking framed JSON (frame.h, message.h). Each caller gets a thread that reads
// its requests; each request runs on a task of its own, so a long Connect does not hold up a
// status question. Methods that change what the service does are driven by one caller at a time:
// the first to call one holds that role until it disconnects, and any other gets "busy". A bad
// frame or request is answered with an error and never ends the service.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection/task_group.h"
#include "core/error.h"
#include "peer_access.h"

namespace veltrano::manager {

struct Method {
  bool drives = false;  // changes what the service does: one caller at a time
  std::function<core::Result<nlohmann::json>(const nlohmann::json& params)> run;
};
using MethodTable = std::map<std::string, Method, std::less<>>;

inline constexpr const char* kBusy = "busy: another client drives the connections";

struct ServerOptions {
  std::string socketPath;
  ServiceGroup group;
  std::shared_ptr<SessionDirectory> sessions;
  std::size_t maxClients = 16;
  std::size_t maxRequestsPerClient = 8;
};

class ManagerServer {
 public:
  ManagerServer(ServerOptions options, MethodTable methods);
  // Stops the server.
  ~ManagerServer();
  ManagerServer(const ManagerServer&) = delete;
  ManagerServer& operator=(const ManagerServer&) = delete;

  // Creates the socket (and its directory), replacing a socket file no server answers on, and
  // starts accepting callers.
  core::Status Start();
  // Stops accepting, ends every caller's connection and waits for the requests that run.
  void Stop();
  // Sends an event message to every admitted caller. A caller that does not take it in time is
  // disconnected.
  void Broadcast(const std::string& message);
  // Admitted callers connected now.
  std::size_t ClientCount() const;

 private:
  struct Client;
  void acceptLoop();
  void serveClient(const std::shared_ptr<Client>& client);
  void handleFrame(const std::shared_ptr<Client>& client, const std::string& body);
  bool claimDriver(uint64_t client);
  void dropClient(const std::shared_ptr<Client>& client);

  const ServerOptions options_;
  const MethodTable methods_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Client>> clients_;  // admitted callers; guarded by mu_
  uint64_t nextClient_ = 1;                       // guarded by mu_
  uint64_t driver_ = 0;                           // the caller driving connections, 0 for none; guarded by mu_
  bool stopping_ = false;                         // guarded by mu_

  connection::TaskGroup readers_;
  connection::TaskGroup requests_;
};

}  // namespace veltrano::manager
