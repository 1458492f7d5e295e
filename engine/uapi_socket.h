// The daemon's configuration socket /var/run/wireguard/IFNAME.sock: the stream protocol around
// "get=1" and "set=1" requests.
#pragma once

#include <expected>
#include <string>

#include "engine/device.h"

namespace veltrano::engine {

class UapiSocket {
 public:
  static std::expected<UapiSocket, std::string> listen(const std::string& interface_name);
  UapiSocket(UapiSocket&& other) noexcept;
  UapiSocket& operator=(UapiSocket&&) = delete;
  ~UapiSocket();  // closes and removes the socket file

  int fd() const { return fd_; }
  // Accepts one connection and answers its requests until the client closes it.
  void serve_connection(Device& device);

 private:
  UapiSocket(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Answers one client's requests; split from the socket for tests. `read_line` returns false at the end.
std::string answer_request(Device& device, std::string_view operation, std::string_view body);

}  // namespace veltrano::engine
