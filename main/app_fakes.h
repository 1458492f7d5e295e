/*
 * Records every call the application object makes on its connection services, kill switch, sleep
 * detector and shell into a shared Journal as "who what" text, so tests can compare the exact
 * order of calls. Each class keeps just enough state, such as a status, a few flags, a server
 * address or a stored callback, to answer the queries the application makes afterwards. Each
 * guards that state with its own mutex because the application calls in from background tasks.
 * Tests drive the asynchronous paths by hand: drop and suspend fire the stored callbacks, as a
 * tunnel poller or a sleep event would.
 */
#pragma once
// Recording stand-ins for the services and the shell, for tests of the application object.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application.h"
#include "services.h"

namespace veltrano::app::testing {

// Every call the fakes see, in order, as "who what".
class Journal {
 public:
  // Locked, so that entries written from background tasks and read from the test thread keep a
  // single order.
  void add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy, so the caller can compare it while other threads keep adding.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// Connection service whose Connect keeps the settings it was given and then succeeds or fails as
// failConnectWith decided.
class FakeService final : public ConnectionService {
 public:
  FakeService(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}

  // The journal entry is written before the lock and before any failure check, so a refused
  // connect still appears in the order of calls.
  core::Result<std::string> Connect(const nlohmann::json& params) override {
    journal_.add(name_ + " Connect");
    std::lock_guard lock(mu_);
    // Only a value of the expected JSON type is taken. A missing key yields an empty JSON, which
    // is not boolean, so a missing or wrongly typed key leaves the previous setting: killSwitch
    // "yes" keeps false.
    if (params.value("killSwitch", nlohmann::json()).is_boolean()) killSwitch_ = params["killSwitch"].get<bool>();
    if (params.value("disconnectOnSleep", nlohmann::json()).is_boolean()) onSleep_ = params["disconnectOnSleep"].get<bool>();
    if (params.value("serverAddress", nlohmann::json()).is_string()) serverIP_ = params["serverAddress"].get<std::string>();
    // A non-empty failure text makes every later Connect fail with that text and leaves status_
    // unchanged. Setting an empty text restores success.
    if (!failure_.empty()) return core::fail(failure_);
    status_ = "connected";
    return status_;
  }
  core::Result<std::string> Disconnect() override {
    journal_.add(name_ + " Disconnect");
    std::lock_guard lock(mu_);
    status_ = "disconnected";
    return status_;
  }
  void Close() override { journal_.add(name_ + " Close"); }
  std::string GetCurrentVPNStatus() override {
    std::lock_guard lock(mu_);
    return status_;
  }
  // Answers a fixed time only while connected and an empty string otherwise.
  std::string GetConnectDate() override { return GetCurrentVPNStatus() == "connected" ? "2025-03-01T14:05:09Z" : ""; }
  nlohmann::json GetDataCounts() override { return {{"received", 10}, {"sent", 20}}; }
  bool GetKillSwitchEnabled() override {
    std::lock_guard lock(mu_);
    return killSwitch_;
  }
  bool GetDisconnectOnSleep() override {
    std::lock_guard lock(mu_);
    return onSleep_;
  }
  std::string GetServerIP() override {
    std::lock_guard lock(mu_);
    return serverIP_;
  }
  // Derived from the service name: "vpn" gives "vpn-tun", the name the tests expect in the kill
  // switch's SetVPNInterface entries.
  std::string GetTunnelInterface() override { return name_ + "-tun"; }
  // A later call replaces the stored callback, and only the last one is fired by drop().
  void SetOnUnexpectedDisconnect(std::function<void()> callback) override {
    std::lock_guard lock(mu_);
    onDrop_ = std::move(callback);
  }

  void failConnectWith(std::string text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
  }
  // The tunnel goes away by itself and the service's poller reports it.
  void drop() {
    // The status is set first so the application sees the tunnel gone. The callback is copied
    // under the lock and called after releasing it, so the application can query this service from
    // inside the callback without deadlocking on mu_.
    std::function<void()> callback;
    {
      std::lock_guard lock(mu_);
      status_ = "disconnected";
      callback = onDrop_;
    }
    if (callback) callback();
  }

 private:
  const std::string name_;
  Journal& journal_;
  std::mutex mu_;
  // Starts as "disconnected", the status reported before any connect.
  std::string status_ = "disconnected";
  bool killSwitch_ = false;
  bool onSleep_ = false;
  std::string serverIP_;
  // Empty means Connect succeeds.
  std::string failure_;
  std::function<void()> onDrop_;
};

class FakeKillSwitch final : public KillSwitch {
 public:
  explicit FakeKillSwitch(Journal& journal) : journal_(journal) {}
  bool IsActive() override {
    std::lock_guard lock(mu_);
    return active_;
  }
  core::Status Activate() override {
    journal_.add("killswitch Activate");
    std::lock_guard lock(mu_);
    // Activation blocks only if SetEnabled(true) came first. Otherwise active_ stays false, though
    // the call is still journaled.
    active_ = enabled_;
    return {};
  }
  core::Status Deactivate() override {
    journal_.add("killswitch Deactivate");
    std::lock_guard lock(mu_);
    // Clears the block whether or not the switch is enabled.
    active_ = false;
    return {};
  }
  void SetAllowedIPs(std::vector<std::string> addresses) override {
    // The addresses are written as a JSON array, so the entry shows the whole list in order.
    journal_.add("killswitch SetAllowedIPs " + nlohmann::json(addresses).dump());
  }
  void SetVPNInterface(std::string name) override { journal_.add("killswitch SetVPNInterface " + name); }
  void SetEnabled(bool enabled) override {
    journal_.add(std::string("killswitch SetEnabled ") + (enabled ? "true" : "false"));
    std::lock_guard lock(mu_);
    enabled_ = enabled;
  }
  // Only records the call; active_ is left as it was.
  core::Status Cleanup() override {
    journal_.add("killswitch Cleanup");
    return {};
  }

 private:
  Journal& journal_;
  std::mutex mu_;
  bool enabled_ = false;
  bool active_ = false;
};

class FakeSleepDetector final : public SleepDetector {
 public:
  explicit FakeSleepDetector(Journal& journal) : journal_(journal) {}
  void SetOnSleep(std::function<void()> callback) override {
    std::lock_guard lock(mu_);
    onSleep_ = std::move(callback);
  }
  core::Status Start() override {
    journal_.add("sleep Start");
    return {};
  }
  void SetEnabled(bool enabled) override {
    journal_.add(std::string("sleep SetEnabled ") + (enabled ? "true" : "false"));
    std::lock_guard lock(mu_);
    enabled_ = enabled;
  }
  void Stop() override { journal_.add("sleep Stop"); }
  // The machine is about to sleep.
  void suspend() {
    std::function<void()> callback;
    {
      std::lock_guard lock(mu_);
      // The callback is taken only while enabled, so after SetEnabled(false) a suspend fires
      // nothing. It is called outside the lock, like in drop().
      if (enabled_) callback = onSleep_;
    }
    if (callback) callback();
  }

 private:
  Journal& journal_;
  std::mutex mu_;
  bool enabled_ = false;
  std::function<void()> onSleep_;
};

// Shell host that keeps events and window commands in two separate journals, so each can be
// checked on its own.
class FakeHost final : public shell::Host {
 public:
  explicit FakeHost(std::vector<shell::Screen> screens = {}) : screens_(std::move(screens)) {}
  // Each event is kept as its name, a space, and the JSON dump of its arguments, the form that
  // eventsNamed splits.
  void emitEvent(const std::string& name, const nlohmann::json& args) override { events.add(name + " " + args.dump()); }
  void setWindowSize(int w, int h) override { window.add("size " + std::to_string(w) + "x" + std::to_string(h)); }
  void setWindowPosition(int x, int y) override {
    window.add("position " + std::to_string(x) + "," + std::to_string(y));
  }
  core::Result<std::vector<shell::Screen>> screens() override {
    // An empty screen list at construction makes screens() fail with "no screens".
    if (screens_.empty()) return core::fail("no screens");
    return screens_;
  }
  void unminimiseWindow() override { window.add("unminimise"); }
  void showWindow() override { window.add("show"); }
  void setAlwaysOnTop(bool onTop) override { window.add(onTop ? "on top" : "not on top"); }

  Journal events;
  Journal window;

 private:
  const std::vector<shell::Screen> screens_;
};

}  // namespace veltrano::app::testing
