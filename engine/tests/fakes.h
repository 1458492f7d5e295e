// In-memory adapter, recording bind and manual clock for driving devices in tests.
#pragma once

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "engine/bind.h"
#include "engine/clock.h"
#include "engine/tun.h"
#include "engine/tests/ready_signal.h"

namespace veltrano::engine::test {

using Buffer = std::vector<std::uint8_t>;

// Packets written by the engine are collected; packets given to `inject` are read by the engine,
// by a thread of its own (read) or by one that also waits on a real bind (wait_fds, read_ready).
class MemoryTun final : public TunDevice {
 public:
  std::string name() const override { return "vtn-mem0"; }
  int mtu() const override { return 1420; }
  std::size_t read(std::span<Packet> slots) override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return closed_ || !inbound_.empty(); });
    const std::size_t count = take_locked(slots);
    return closed_ ? 0 : count;
  }
  // The signal is set while packets wait and once closed.
  std::optional<WaitFds> wait_fds() const override { return WaitFds{ready_.handle(), ready_.handle()}; }
  std::optional<std::size_t> read_ready(std::span<Packet> slots) override {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    return take_locked(slots);
  }
  void write(std::span<const Packet> packets) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = std::exchange(before_next_write_, nullptr);
    }
    if (hook) hook();
    {
      std::lock_guard lock(mutex_);
      for (const Packet& p : packets) written_.emplace_back(p.data, p.data + p.size);
    }
    cv_.notify_all();
  }
  // Runs `hook` on the engine's thread at the start of the next write, before the packets are read.
  void before_next_write(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    before_next_write_ = std::move(hook);
  }
  void close() override {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      signal_ready_locked();
    }
    cv_.notify_all();
  }
  void inject(Buffer packet) {
    {
      std::lock_guard lock(mutex_);
      inbound_.push_back(std::move(packet));
      signal_ready_locked();
    }
    cv_.notify_all();
  }
  std::vector<Buffer> take_written() {
    std::lock_guard lock(mutex_);
    return std::exchange(written_, {});
  }
  // Waits until `count` packets were written; false after the timeout.
  bool wait_written(std::size_t count, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return written_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Buffer> inbound_;
  std::vector<Buffer> written_;
  std::size_t take_locked(std::span<Packet> slots) {
    std::size_t count = 0;
    while (count < slots.size() && !inbound_.empty()) {
      const Buffer& packet = inbound_.front();
      std::copy(packet.begin(), packet.end(), slots[count].data);
      slots[count].size = packet.size();
      inbound_.pop_front();
      ++count;
    }
    if (inbound_.empty() && !closed_) ready_.clear();
    return count;
  }
  void signal_ready_locked() { ready_.set(); }

  ReadySignal ready_;
  std::function<void()> before_next_write_;
  bool closed_ = false;
};

struct SentDatagram {
  Buffer data;
  Endpoint to;
};

// Records what the engine sends; receives what `inject` was given. A pollable one is read the way
// a real bind is where one thread moves both directions (wait_fds, receive_ready).
class RecordingBind final : public Bind {
 public:
  explicit RecordingBind(std::uint16_t port, bool pollable = false)
      : port_(port), ready_(pollable ? std::make_unique<ReadySignal>() : nullptr) {}
  // Spoils the buffers it handed out, so that a reader of freed datagrams sees garbage even
  // without AddressSanitizer.
  ~RecordingBind() override {
    for (auto& buffer : handed_out_) std::fill(buffer.begin(), buffer.end(), 0xdd);
  }
  std::uint16_t port() const override { return port_; }
  std::size_t receive(std::span<Datagram> out) override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return shut_ || !inbound_.empty(); });
    if (shut_) return 0;
    return take_locked(out);
  }
  // The signal is set while datagrams wait and once shut down.
  std::optional<WaitFds> wait_fds() const override {
    if (!ready_) return std::nullopt;
    return WaitFds{ready_->handle(), ready_->handle()};
  }
  std::optional<std::size_t> receive_ready(std::span<Datagram> out) override {
    std::lock_guard lock(mutex_);
    if (shut_) return std::nullopt;
    return take_locked(out);
  }
  // Both notify under the lock: the engine may destroy the bind as soon as it is released.
  void send(std::span<const Datagram> datagrams) override {
    std::lock_guard lock(mutex_);
    for (const auto& d : datagrams) sent_.push_back({Buffer(d.data, d.data + d.size), d.endpoint});
    cv_.notify_all();
  }
  // Makes a datagram arrive from `from`.
  void inject(Buffer data, const Endpoint& from) {
    std::lock_guard lock(mutex_);
    inbound_.push_back({std::move(data), from});
    signal_ready_locked();
    cv_.notify_all();
  }
  // Waits until `count` datagrams were sent and not taken; false after the timeout.
  bool wait_sent(std::size_t count, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
  }
  bool set_mark(std::uint32_t mark) override {
    std::lock_guard lock(mutex_);
    mark_ = mark;
    return true;
  }
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      shut_ = true;
      signal_ready_locked();
    }
    cv_.notify_all();
  }
  std::vector<SentDatagram> take_sent() {
    std::lock_guard lock(mutex_);
    return std::exchange(sent_, {});
  }
  std::uint32_t mark() {
    std::lock_guard lock(mutex_);
    return mark_;
  }

 private:
  std::size_t take_locked(std::span<Datagram> out) {
    handed_out_.clear();
    std::size_t count = 0;
    while (count < out.size() && !inbound_.empty()) {
      handed_out_.push_back(std::move(inbound_.front().data));
      out[count++] = {handed_out_.back().data(), handed_out_.back().size(), inbound_.front().to};
      inbound_.pop_front();
    }
    if (ready_ && inbound_.empty() && !shut_) ready_->clear();
    return count;
  }
  void signal_ready_locked() {
    if (ready_) ready_->set();
  }

  const std::uint16_t port_;
  const std::unique_ptr<ReadySignal> ready_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SentDatagram> sent_;
  std::deque<SentDatagram> inbound_;  // `to` is the source here
  std::vector<Buffer> handed_out_;
  std::uint32_t mark_ = 0;
  bool shut_ = false;
};

// Hands out recording binds (pollable ones with `pollable`) and remembers the newest; ports in
// `busy` fail with EADDRINUSE.
struct BindRecorder {
  std::shared_ptr<RecordingBind*> latest = std::make_shared<RecordingBind*>(nullptr);
  std::set<std::uint16_t> busy;
  std::uint16_t default_port;
  bool pollable = false;

  BindFactory factory() {
    return [latest = latest, busy = busy, port = default_port, pollable = pollable](std::uint16_t wanted)
               -> std::expected<std::unique_ptr<Bind>, int> {
      if (busy.contains(wanted)) return std::unexpected(EADDRINUSE);
      auto bind = std::make_unique<RecordingBind>(wanted != 0 ? wanted : port, pollable);
      *latest = bind.get();
      return bind;
    };
  }
  RecordingBind& bind() const { return **latest; }
};

class ManualClock final : public Clock {
 public:
  SteadyTime now() const override {
    std::lock_guard lock(mutex_);
    return steady_;
  }
  WallTime wall() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    steady_ += by;
    wall_ += by;
  }

 private:
  mutable std::mutex mutex_;
  SteadyTime steady_ = SteadyTime{} + std::chrono::hours(1);
  WallTime wall_ = WallTime{} + std::chrono::seconds(1'800'000'000);
};

}  // namespace veltrano::engine::test
