/*
 * Implements the window's connection services, kill switch and sleep detector as calls to the
 * manager service over its socket. All of them share one ManagerLink, which lazily opens a client
 * connection, reopens it when it is found closed, and routes each pushed event to the handler
 * registered under the event's service name. Events that must start a window callback (an
 * unexpected disconnect, a state change, a sleep notice) go through Callback, which runs it on a
 * task of its own so the link's reader thread is never held by it. Each object registers its
 * handler on construction and removes it, then joins its tasks, on Close, Stop or destruction.
 */
#include "remote_services.h"

#include <chrono>
#include <map>
#include <mutex>
#include <type_traits>

#include "connection/status_bridge.h"
#include "connection/task_group.h"
#include "core/process_log.h"
#include "manager/manager_client.h"
#include "manager_methods.h"
#include "transport_json.h"

namespace veltrano::app {

namespace plog = core::plog;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A connection waits for its tunnel (a handshake, a relay's answer); everything else answers at once.
constexpr auto kConnectTimeout = 120s;
// The bound for every other call, including status and settings reads, so a hung service stalls a
// getter for at most this long.
constexpr auto kCallTimeout = 15s;

// The window's one connection to the manager service, made when first needed and made again
// after the service restarted. Events go to the handler of the service that names them.
class ManagerLink {
 public:
  using Handler = std::function<void(const std::string& event, const json& args)>;

  explicit ManagerLink(std::string socketPath) : socketPath_(std::move(socketPath)) {}

  // Each call may open the connection first; an unreachable service comes back as the connection's
  // error, not as a call failure.
  core::Result<json> call(const std::string& method, const json& params = json::object(),
                          core::Clock::duration timeout = kCallTimeout) {
    auto client = connected();
    if (!client) return std::unexpected(client.error());
    return (*client)->Call(method, params, timeout);
  }

  // One handler per service name: listening again for the same service replaces the earlier
  // handler.
  void listen(const std::string& service, Handler handler) {
    std::lock_guard lock(handlersMu_);
    handlers_[service] = std::move(handler);
  }
  // Once this returns, the service's handler is not running and will not run again.
  void unlisten(const std::string& service) {
    std::lock_guard lock(handlersMu_);
    handlers_.erase(service);
  }

 private:
  // Reuses the client while it is open; a closed one (for example after the service restarted) is
  // replaced by a fresh connection, so events go to this link's dispatch again.
  core::Result<std::shared_ptr<manager::ManagerClient>> connected() {
    std::lock_guard lock(mu_);
    if (client_ && client_->IsOpen()) return client_;
    auto made = manager::ManagerClient::Connect(socketPath_, [this](const json& event) { dispatch(event); });
    if (!made) {
      plog::warn("Manager service not reachable", {{"socket", socketPath_}, {"error", made.error()}});
      return std::unexpected(made.error());
    }
    client_ = std::move(*made);
    return client_;
  }

  // Messages without a service, an event name or args, or with non-string service or event names,
  // are dropped without a word.
  void dispatch(const json& event) {
    auto service = event.find("service");
    auto name = event.find("event");
    auto args = event.find("args");
    if (service == event.end() || name == event.end() || args == event.end() || !service->is_string() ||
        !name->is_string()) {
      return;
    }
    // The handler runs with handlersMu_ held, which is what lets unlisten promise the handler has
    // finished once it returns; a handler must therefore not call listen or unlisten itself.
    std::lock_guard lock(handlersMu_);
    auto handler = handlers_.find(service->get<std::string>());
    if (handler != handlers_.end()) handler->second(name->get<std::string>(), *args);
  }

  const std::string socketPath_;
  std::mutex handlersMu_;
  std::map<std::string, Handler> handlers_;  // guarded by handlersMu_
  // Last, so that its reader thread, which dispatches events, ends before the handlers go.
  std::mutex mu_;
  std::shared_ptr<manager::ManagerClient> client_;  // guarded by mu_
};

// A callback the service's events start, each run on a task of its own, followed by `then`.
class Callback {
 public:
  void set(std::function<void()> callback) {
    std::lock_guard lock(mu_);
    callback_ = std::move(callback);
  }
  void then(std::function<void()> after) {
    std::lock_guard lock(mu_);
    after_ = std::move(after);
  }
  void start() {
    std::lock_guard lock(mu_);
    // The callback and its follow-up are copied when the task starts, so a later set or then does
    // not change a task already running; with no callback set, only the follow-up runs.
    tasks_.start([callback = callback_, after = after_] {
      if (callback) callback();
      if (after) after();
    });
  }
  void joinAll() { tasks_.joinAll(); }

 private:
  std::mutex mu_;
  std::function<void()> callback_;  // guarded by mu_
  std::function<void()> after_;     // guarded by mu_
  connection::TaskGroup tasks_;
};

// A successful answer that is not a JSON string is turned into an error, so callers see either a
// string or a failure.
core::Result<std::string> stringResult(core::Result<json> answer) {
  if (!answer) return std::unexpected(answer.error());
  if (!answer->is_string()) return core::fail("the Veltrano service gave an unreadable answer");
  return answer->get<std::string>();
}

// Any answer at all counts as success; its content is ignored.
core::Status statusResult(const core::Result<json>& answer) {
  if (!answer) return std::unexpected(answer.error());
  return {};
}

class RemoteConnection final : public ConnectionService {
 public:
  // The handler keeps a reference to `events` until Close removes it, so the emitter must outlive
  // that call.
  RemoteConnection(std::shared_ptr<ManagerLink> link, std::string service, connection::EventEmitter& events)
      : link_(std::move(link)), service_(std::move(service)) {
    link_->listen(service_, [this, &events](const std::string& event, const json& args) {
      // A drop is not passed to the emitter; it starts the window's unexpected-disconnect callback
      // on its own task instead.
      if (event == kUnexpectedDisconnectEvent) return onDrop_.start();
      events.emit(event, args);
    });
  }
  // The destructor runs Close, so a handler or drop task can no longer reach this object once it
  // is gone; calling Close twice is harmless.
  ~RemoteConnection() override { Close(); }

  core::Result<std::string> Connect(const json& params) override {
    // Only Connect uses the long timeout, since it waits for the tunnel to come up.
    return stringResult(link_->call(service_ + ".connect", params, kConnectTimeout));
  }
  core::Result<std::string> Disconnect() override { return stringResult(link_->call(service_ + ".disconnect")); }
  void Close() override {
    link_->unlisten(service_);
    onDrop_.joinAll();
  }
  // Without the service there is no connection: the answers of a service that has none.
  std::string GetCurrentVPNStatus() override {
    return stringResult(link_->call(service_ + ".status")).value_or(connection::kStatusDisconnected);
  }
  // Each getter is its own round trip; when the call fails, the getter answers what a service with
  // no connection would (an empty date, zero counts, disabled settings, empty strings).
  std::string GetConnectDate() override { return stringResult(link_->call(service_ + ".connectDate")).value_or(""); }
  json GetDataCounts() override {
    auto counts = link_->call(service_ + ".counters");
    return counts && counts->is_object() ? *counts : json{{"received", 0}, {"sent", 0}};
  }
  bool GetKillSwitchEnabled() override { return setting("killSwitch", false); }
  bool GetDisconnectOnSleep() override { return setting("disconnectOnSleep", false); }
  std::string GetServerIP() override { return setting("serverIP", std::string()); }
  std::string GetTunnelInterface() override { return setting("tunnelInterface", std::string()); }
  void SetOnUnexpectedDisconnect(std::function<void()> callback) override { onDrop_.set(std::move(callback)); }

 private:
  template <typename T>
  T setting(const char* name, T otherwise) {
    auto settings = link_->call(service_ + ".settings");
    if (!settings || !settings->is_object()) return otherwise;
    auto value = settings->find(name);
    if (value == settings->end()) return otherwise;
    if constexpr (std::is_same_v<T, bool>) {
      return value->is_boolean() ? value->get<bool>() : otherwise;
    } else {
      return value->is_string() ? value->get<std::string>() : otherwise;
    }
  }

  const std::shared_ptr<ManagerLink> link_;
  const std::string service_;
  Callback onDrop_;
};

class RemoteKillSwitch final : public KillSwitch {
 public:
  explicit RemoteKillSwitch(std::shared_ptr<ManagerLink> link) : link_(std::move(link)) {
    // Only the state-changed event starts the callback; its args are ignored, as the window asks
    // for the state itself through GetState.
    link_->listen(kKillSwitchService, [this](const std::string& event, const json&) {
      if (event == connection::kKillSwitchStateChanged) onChange_.start();
    });
  }
  ~RemoteKillSwitch() override { stopEvents(); }

  bool IsActive() override {
    auto state = link_->call("killSwitch.state");
    // A failed call, an answer that is not an object, or one without "active" all read as
    // inactive.
    return state && state->is_object() && state->value("active", false);
  }
  firewall::KillSwitchState GetState() override {
    auto state = link_->call("killSwitch.state");
    // A failed call yields a default-constructed state rather than an error.
    if (!state || !state->is_object()) return {};
    return {state->value("engaged", false), state->value("reason", std::string())};
  }
  core::Status Activate() override { return statusResult(link_->call("killSwitch.activate")); }
  core::Status Widen(std::vector<firewall::Transport> transports, std::string vpnInterface) override {
    return statusResult(
        link_->call("killSwitch.widen", {{"transports", transportsJson(transports)}, {"vpnInterface", vpnInterface}}));
  }
  // The service adopted a block left on the system when it started; it is reported to the page.
  bool AdoptLeftover() override {
    auto engaged = link_->call("killSwitch.adoptLeftover");
    // A failed call or a non-boolean answer reads as no leftover.
    return engaged && engaged->is_boolean() && engaged->get<bool>();
  }
  core::Status Deactivate() override { return statusResult(link_->call("killSwitch.deactivate")); }
  core::Status SetAllowedTransports(std::vector<firewall::Transport> transports) override {
    return statusResult(link_->call("killSwitch.setAllowedTransports", {{"transports", transportsJson(transports)}}));
  }
  // These setters return nothing, so a failed call can only be logged.
  void SetVPNInterface(std::string name) override { logged("killSwitch.setVPNInterface", {{"name", name}}); }
  void SetEnabled(bool enabled) override { logged("killSwitch.setEnabled", {{"enabled", enabled}}); }
  // The block outlives the window: the service decides what happens to it when it stops. The
  // window stops hearing of it.
  core::Status Cleanup() override {
    // No call reaches the service here and success is always returned.
    stopEvents();
    return {};
  }
  void SetOnStateChange(std::function<void()> callback) override { onChange_.set(std::move(callback)); }

 private:
  // Once this returns, no state-change callback runs or will run.
  void stopEvents() {
    link_->unlisten(kKillSwitchService);
    onChange_.joinAll();
  }
  void logged(const std::string& method, const json& params) {
    if (auto done = link_->call(method, params); !done) {
      plog::error("Kill switch setting not passed to the Veltrano service", {{"method", method}, {"error", done.error()}});
    }
  }

  const std::shared_ptr<ManagerLink> link_;
  Callback onChange_;
};

class RemoteSleepDetector final : public SleepDetector {
 public:
  // The sleep event's args are ignored; only the name is matched.
  explicit RemoteSleepDetector(std::shared_ptr<ManagerLink> link) : link_(std::move(link)) {
    link_->listen(kSleepService, [this](const std::string& event, const json&) {
      if (event == kSystemWillSleepEvent) onSleep_.start();
    });
    // The service holds the suspend until told the notice was handled.
    onSleep_.then([link = link_] {
      if (auto told = link->call("sleep.handled"); !told) {
        plog::warn("Sleep notice handled, but the Veltrano service was not told", {{"error", told.error()}});
      }
    });
  }
  ~RemoteSleepDetector() override { Stop(); }

  void SetOnSleep(std::function<void()> callback) override { onSleep_.set(std::move(callback)); }
  // The service's detector runs from the service's start.
  core::Status Start() override { return {}; }
  void SetEnabled(bool enabled) override {
    if (auto done = link_->call("sleep.setEnabled", {{"enabled", enabled}}); !done) {
      plog::error("Sleep detection setting not passed to the Veltrano service", {{"error", done.error()}});
    }
  }
  void Stop() override {
    link_->unlisten(kSleepService);
    onSleep_.joinAll();
  }

 private:
  const std::shared_ptr<ManagerLink> link_;
  Callback onSleep_;
};

}  // namespace

// Every service made from the returned makers shares one link, so a window has one connection to
// the service; two calls to this function give two separate connections.
ServiceMakers remoteServiceMakers(ServiceMakers local, std::string socketPath) {
  auto link = std::make_shared<ManagerLink>(std::move(socketPath));
  ServiceMakers makers = std::move(local);
  makers.vpnService = [link](connection::EventEmitter& events) {
    return std::make_shared<RemoteConnection>(link, kWireGuardService, events);
  };
  makers.shadowsocksService = [link](connection::EventEmitter& events) {
    return std::make_shared<RemoteConnection>(link, kShadowsocksService, events);
  };
  makers.killSwitch = [link] { return std::make_shared<RemoteKillSwitch>(link); };
  makers.sleepDetector = [link] { return std::make_shared<RemoteSleepDetector>(link); };
  // Emptied so the window never runs the local cleanup; callers can test the member for emptiness.
  makers.removeNetworkLeftovers = nullptr;
  return makers;
}

}  // namespace veltrano::app
