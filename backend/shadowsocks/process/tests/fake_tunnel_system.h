#pragma once
// Test support: a TunnelSystem whose commands are recorded by a fake executor (Windows command
// set), whose pauses are only noted, and whose "tun2socks" is a harmless real child: a shell that
// exits at once, or when a given file appears.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tests/fake_command_executor.h"
#include "shadowsocks/process/tunnel_process.h"

namespace veltrano::shadowsocks::process {

class FakeTunnelSystem {
 public:
  std::shared_ptr<platform::FakeCommandExecutor> executor = std::make_shared<platform::FakeCommandExecutor>();
  bool exitAtOnce = false;
  bool binaryMissing = false;
  // The child runs until this file exists (when not empty).
  std::filesystem::path exitWhenExists;
  // When not empty, the child reports at once that its server stopped answering, and that it
  // answers again once this file exists.
  std::filesystem::path answersWhenExists;
  // When not empty, the child reports that its server stopped answering once this file exists.
  std::filesystem::path silentWhenExists;
  // The device: there before the child starts, never made, or made but not a TUN device.
  bool deviceExistsBefore = false;
  bool deviceNeverMade = false;
  bool deviceNotTun = false;
  bool serverUnreachable = false;

  TunnelSystem make();
  std::vector<long> pauses() const;
  void clearPauses();
  std::vector<std::string> args() const;
  std::vector<std::string> env() const;

 private:
  mutable std::mutex mu_;
  std::vector<long> pauses_;
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  bool spawned_ = false;
};

}  // namespace veltrano::shadowsocks::process
