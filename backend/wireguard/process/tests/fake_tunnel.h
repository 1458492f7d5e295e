#pragma once
// Test support: a tunnel whose run does what the test says.

#include <atomic>
#include <string>

#include "core/context.h"
#include "wireguard/process/tunnel.h"

namespace veltrano::wireguard::process::test {

// Fails, comes up, never comes up, or comes up when the test allows it.
class FakeTunnel : public Tunnel {
 public:
  enum class Run { fail, up, neverUp, upWhenAllowed };
  FakeTunnel(Run run, std::string failure = "") : run_(run), failure_(std::move(failure)) {}

  core::Status RunWithConfigEnhanced(const std::string&, std::function<void()> ready,
                                     std::function<void()> serverUnresponsive) override {
    serverUnresponsive_ = std::move(serverUnresponsive);
    if (run_ == Run::fail) return core::fail(failure_);
    if (run_ == Run::upWhenAllowed) allowed_.wait();
    if (run_ != Run::neverUp) {
      running_.store(true);
      ready();
    }
    lifetime_.wait();
    running_.store(false);
    return {};
  }
  void Stop() override {
    stopped_.store(true);
    lifetime_.cancel();
  }
  bool IsRunning() const override { return running_.load(); }
  int32_t GetErrorCount() const override { return errors_.load(); }
  bool ServerUnresponsive() override { return unresponsive_.load(); }
  core::Result<TrafficCounts> GetStats() override { return TrafficCounts{10, 20}; }

  void allow() { allowed_.cancel(); }
  // The server stops answering, as the tunnel's watch would tell.
  void serverStopsAnswering() {
    unresponsive_.store(true);
    if (serverUnresponsive_) serverUnresponsive_();
  }
  bool stopped() const { return stopped_.load(); }
  std::atomic<int32_t> errors_{0};
  std::atomic<bool> unresponsive_{false};

 private:
  const Run run_;
  const std::string failure_;
  core::Context lifetime_ = core::Context::withCancel(core::Context::background());
  core::Context allowed_ = core::Context::withCancel(core::Context::background());
  std::atomic<bool> running_{false};
  std::atomic<bool> stopped_{false};
  std::function<void()> serverUnresponsive_;
};

}  // namespace veltrano::wireguard::process::test
