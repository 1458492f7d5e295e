/*
 * Record what the application object asks of its services and its shell, so tests can check which
 * calls came and in what order. Each fake writes "who what" entries into a Journal that several
 * fakes can share. It keeps the state its getters report under its own mutex and adds test-only
 * controls: failing a connect or a widen, reporting a drop, announcing a sleep. Callbacks are
 * copied out under the lock and run after it is released, so a callback that calls back into the
 * same fake does not block on its mutex. FakeHost keeps emitted events and window changes in two
 * journals of its own.
 */
#pragma once
// Recording stand-ins for the services and the shell, for tests of the application object.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "application.h"
#include "services.h"

namespace veltrano::app::testing {

// Every call the fakes see, in order, as "who what".
class Journal {
 public:
  void add(std::string entry) {
    // Entries can arrive from any thread, as the services' callers may use any thread.
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    // The list is copied under the lock, so a test can inspect it while tasks keep adding.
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

class FakeService final : public ConnectionService {
 public:
  FakeService(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}

  core::Result<std::string> Connect(const nlohmann::json& params) override {
    // The entry is written before anything else, so a failing connect still shows in the journal.
    journal_.add(name_ + " Connect");
    std::function<void()> reportDrop;
    {
      std::lock_guard lock(mu_);
      lastParams_ = params;
      // value() with a null default yields null for an absent key. Only a value of the right type
      // changes the setting, so {"killSwitch":"yes"} leaves the earlier flag as it was.
      if (params.value("killSwitch", nlohmann::json()).is_boolean()) killSwitch_ = params["killSwitch"].get<bool>();
      if (params.value("disconnectOnSleep", nlohmann::json()).is_boolean()) onSleep_ = params["disconnectOnSleep"].get<bool>();
      if (params.value("serverAddress", nlohmann::json()).is_string()) serverIP_ = params["serverAddress"].get<std::string>();
      // Params and settings are recorded before the failure check, so a failed connect still
      // updates lastParams and the getters, while status_ keeps its earlier value.
      if (!failure_.empty()) return core::fail(failure_);
      status_ = "connected";
      // std::exchange clears the flag, so only the next connect reports an early drop.
      if (std::exchange(dropBeforeReturning_, false)) reportDrop = onDrop_;
    }
    // Unlike drop(), this leaves status_ at "connected". The callback runs outside the lock and
    // before Connect returns.
    if (reportDrop) reportDrop();
    return std::string("connected");
  }
  core::Result<std::string> Disconnect() override {
    // Disconnect always succeeds and reports "disconnected", even when nothing was connected.
    journal_.add(name_ + " Disconnect");
    std::lock_guard lock(mu_);
    status_ = "disconnected";
    return status_;
  }
  // Close only journals; status and callback stay as they were.
  void Close() override { journal_.add(name_ + " Close"); }
  std::string GetCurrentVPNStatus() override {
    std::lock_guard lock(mu_);
    return status_;
  }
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
  // A fake named "vpn" reports "vpn-tun".
  std::string GetTunnelInterface() override { return name_ + "-tun"; }
  void SetOnUnexpectedDisconnect(std::function<void()> callback) override {
    std::lock_guard lock(mu_);
    onDrop_ = std::move(callback);
  }

  // The next connection comes up and is reported dropped before Connect returns.
  void dropBeforeConnectReturns() {
    std::lock_guard lock(mu_);
    dropBeforeReturning_ = true;
  }
  // A non-empty text makes every later Connect fail with it; an empty text restores success.
  void failConnectWith(std::string text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
  }
  nlohmann::json lastParams() {
    std::lock_guard lock(mu_);
    return lastParams_;
  }
  // The unexpected-disconnect callback registered now, to be called later: a drop of this
  // connection reported after something else happened.
  std::function<void()> dropReporter() {
    std::lock_guard lock(mu_);
    // Empty when no callback has been registered.
    return onDrop_;
  }
  // The tunnel goes away by itself and the service's poller reports it.
  void drop() {
    std::function<void()> callback;
    {
      std::lock_guard lock(mu_);
      // The status is changed before the callback runs, so the callback sees "disconnected".
      status_ = "disconnected";
      callback = onDrop_;
    }
    if (callback) callback();
  }

 private:
  const std::string name_;
  Journal& journal_;
  std::mutex mu_;
  std::string status_ = "disconnected";
  bool killSwitch_ = false;
  bool onSleep_ = false;
  std::string serverIP_;
  std::string failure_;
  bool dropBeforeReturning_ = false;
  nlohmann::json lastParams_;
  std::function<void()> onDrop_;
};

// "udp 10.0.0.1:51820, tcp 127.0.0.1:8787"
inline std::string transportsText(const std::vector<firewall::Transport>& transports) {
  std::string out;
  for (const auto& t : transports) {
    std::string protocols;
    for (auto p : t.protocols) protocols += (protocols.empty() ? "" : "+") + std::string(firewall::protocolName(p));
    out += (out.empty() ? "" : ", ") + protocols + " " + t.address + ":" + std::to_string(t.port);
  }
  return out;
}

class FakeKillSwitch final : public KillSwitch {
 public:
  // `leftover`: a block of an earlier run is on the system.
  FakeKillSwitch(Journal& journal, bool leftover) : journal_(journal), leftover_(leftover) {}
  bool IsActive() override {
    std::lock_guard lock(mu_);
    return state_.engaged;
  }
  firewall::KillSwitchState GetState() override {
    std::lock_guard lock(mu_);
    return state_;
  }
  core::Status Activate() override {
    journal_.add("killswitch Activate");
    std::lock_guard lock(mu_);
    // The switch engages only while enabled and not yet engaged. An already engaged state, such as
    // an adopted leftover, keeps its reason. While disabled the call is journaled but nothing
    // changes.
    if (enabled_ && !state_.engaged) state_ = {true, firewall::kReasonUnexpectedDisconnect};
    return {};
  }
  core::Status Widen(std::vector<firewall::Transport> transports, std::string vpnInterface) override {
    journal_.add("killswitch Widen " + transportsText(transports) + " " + vpnInterface);
    std::lock_guard lock(mu_);
    // The failure is returned after the call is journaled; Widen never changes the state.
    if (!widenFailure_.empty()) return core::fail(widenFailure_);
    return {};
  }
  bool AdoptLeftover() override {
    std::lock_guard lock(mu_);
    // Not journaled. leftover_ is never cleared, so after a Deactivate another call engages again.
    if (!leftover_) return false;
    state_ = {true, firewall::kReasonLeftFromPreviousRun};
    return true;
  }
  core::Status Deactivate() override {
    journal_.add("killswitch Deactivate");
    std::lock_guard lock(mu_);
    // Deactivate clears the state whether or not the switch is enabled.
    state_ = {};
    return {};
  }
  core::Status SetAllowedTransports(std::vector<firewall::Transport> transports) override {
    journal_.add("killswitch SetAllowedTransports " + transportsText(transports));
    return {};
  }
  void SetVPNInterface(std::string name) override { journal_.add("killswitch SetVPNInterface " + name); }
  void SetEnabled(bool enabled) override {
    journal_.add(std::string("killswitch SetEnabled ") + (enabled ? "true" : "false"));
    std::lock_guard lock(mu_);
    enabled_ = enabled;
  }
  core::Status Cleanup() override {
    journal_.add("killswitch Cleanup");
    return {};
  }

  void failWidenWith(std::string text) {
    std::lock_guard lock(mu_);
    widenFailure_ = std::move(text);
  }

 private:
  Journal& journal_;
  std::mutex mu_;
  bool leftover_;
  bool enabled_ = false;
  firewall::KillSwitchState state_;
  std::string widenFailure_;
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
      // A sleep is reported only while enabled. With no callback set, nothing runs.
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

class FakeHost final : public shell::Host {
 public:
  explicit FakeHost(std::vector<shell::Screen> screens = {}) : screens_(std::move(screens)) {}
  void emitEvent(const std::string& name, const nlohmann::json& args) override { events.add(name + " " + args.dump()); }
  void setWindowSize(int w, int h) override { window.add("size " + std::to_string(w) + "x" + std::to_string(h)); }
  void setWindowPosition(int x, int y) override {
    window.add("position " + std::to_string(x) + "," + std::to_string(y));
  }
  core::Result<std::vector<shell::Screen>> screens() override {
    // An empty list makes screens() fail, so tests can reach the case where no screen is known.
    if (screens_.empty()) return core::fail("no screens");
    return screens_;
  }
  void unminimiseWindow() override { window.add("unminimise"); }
  void showWindow() override { window.add("show"); }
  void setAlwaysOnTop(bool onTop) override { window.add(onTop ? "on top" : "not on top"); }

  // Events and window changes are kept apart so each can be checked on its own.
  Journal events;
  Journal window;

 private:
  const std::vector<shell::Screen> screens_;
};

}  // namespace veltrano::app::testing
