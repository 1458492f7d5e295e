#pragma once
// An HTTP server on 127.0.0.1 that gives a connection a worker only once its request head has
// arrived, whole and in time, and been admitted. Until then one thread reads the heads of every
// waiting connection, so connections that send slowly, or never finish, cannot occupy the workers;
// a refused request is answered before any of its body is read. Each connection carries one request.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <httplib.h>

#include "request_admission.h"

namespace veltrano::shell {

struct GuardLimits {
  std::size_t workers = 16;
  std::size_t maxHeadBytes = 16 * 1024;
  std::chrono::milliseconds headDeadline = std::chrono::seconds(5);
  // Connections still sending their head; past this many the longest waiting one is dropped.
  std::size_t maxWaiting = 256;
};

class GuardedServer final : public httplib::Server {
 public:
  using Admission = std::function<std::optional<Refusal>(const RequestHead&)>;

  GuardedServer(GuardLimits limits, Admission admission);
  ~GuardedServer() override;

  // Binds 127.0.0.1:`port` (0: any free port) with SO_REUSEADDR only: no second listener shares
  // the port. The bound port, or -1.
  int bindLoopback(int port);
  // Accepts until shutDown; blocks.
  void serve();
  // Stops accepting, drops the connections still sending their heads and waits for the workers.
  void shutDown();

 private:
  bool process_and_close_socket(socket_t sock) override;

  class HeadReader;
  std::unique_ptr<HeadReader> heads_;
};

}  // namespace veltrano::shell
