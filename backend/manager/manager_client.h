#pragma once
// A caller's connection to the manager service: requests answered by id, events handed to a
// handler. One reader thread takes every message in; calls from any thread wait for their answer.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"

namespace veltrano::manager {

// Where the service listens unless VELTRANO_MANAGER_SOCKET names another socket.
inline constexpr const char* kDefaultSocketPath = "/run/veltrano/manager.sock";
// The socket of the manager service on this machine.
std::string managerSocketPath();

// Nothing listens on the socket.
inline constexpr core::ErrorKind kServiceNotRunning{"service not running"};
inline constexpr const char* kServiceNotRunningText = "the Veltrano service is not running";

class ManagerClient {
 public:
  // Runs on the reader thread, one event after the other; must not wait for an answer of this client.
  using EventHandler = std::function<void(const nlohmann::json& event)>;

  static core::Result<std::unique_ptr<ManagerClient>> Connect(const std::string& socketPath, EventHandler onEvent);
  // Closes the connection; calls still waiting fail.
  ~ManagerClient();
  ManagerClient(const ManagerClient&) = delete;
  ManagerClient& operator=(const ManagerClient&) = delete;

  // The method's result, its error text, or why no answer came in time.
  core::Result<nlohmann::json> Call(const std::string& method, const nlohmann::json& params,
                                    core::Clock::duration timeout);
  // False once the service closed the connection (or refused the caller).
  bool IsOpen() const;

 private:
  ManagerClient(int fd, EventHandler onEvent);
  void readLoop();
  void close(std::string why);

  const int fd_;
  const EventHandler onEvent_;
  mutable std::mutex mu_;
  std::condition_variable answered_;
  int64_t nextId_ = 1;                           // guarded by mu_
  std::map<int64_t, nlohmann::json> answers_;    // answers not yet taken; guarded by mu_
  std::optional<std::string> closed_;            // why the connection ended; guarded by mu_
  std::mutex writeMu_;
  std::thread reader_;
};

}  // namespace veltrano::manager
