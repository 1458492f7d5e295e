#include "browser_shell.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <httplib.h>

#include "core/context.h"
#include "core/base64.h"
#include "core/process_log.h"
#include "embedded_assets.h"
#include "guarded_server.h"
#include "platform/shutdown_signals.h"
#include "shell_log.h"

namespace veltrano::shell {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// SSE comment sent on an idle stream, so a page that went away is noticed.
constexpr auto kKeepAliveEvery = 15s;
// Worker threads: each open event stream holds one for its whole life.
constexpr std::size_t kWorkerThreads = 16;
// The largest call body; the page's calls are a few hundred bytes.
constexpr std::size_t kMaxBody = 1024 * 1024;

// One page's open event stream: events wait here until the connection's thread writes them.
class EventStream {
 public:
  void push(std::string chunk) {
    {
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(chunk));
    }
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_one();
  }
  // The next chunk to write: an event, a keep-alive comment after `idle`, or none once closed.
  std::optional<std::string> next(std::chrono::milliseconds idle) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, idle, [&] { return closed_ || !pending_.empty(); });
    if (closed_) return std::nullopt;
    if (pending_.empty()) return std::string(": keep-alive\n\n");
    std::string chunk = std::move(pending_.front());
    pending_.pop_front();
    return chunk;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pending_;  // guarded by mu_
  bool closed_ = false;              // guarded by mu_
};

void sendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

bool sameToken(const std::string& given, const std::string& token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

class BrowserShell final : public Host {
 public:
  BrowserShell(Bridge& bridge, Application& app, const core::Context& stop)
      : bridge_(bridge), app_(app), token_(newToken()),
        server_({.workers = kWorkerThreads}, [this](const RequestHead& head) { return admissionRefusal(head, rules_); }),
        quit_(core::Context::withCancel(stop)) {}

  core::Status run(int port, const std::function<void(const std::string&)>& listening) {
    bridge_.bind("WindowMinimise", {}, [](const json&) -> MethodResult { return nullptr; });
    bridge_.bind("Quit", {}, [this](const json&) -> MethodResult {
      if (!app_.beforeClose()) quit_.cancel();
      return nullptr;
    });
    routes();
    int bound = server_.bindLoopback(port);
    if (bound <= 0) return core::failf("browser shell: cannot listen on 127.0.0.1:{}", port);
    origin_ = "http://127.0.0.1:" + std::to_string(bound);
    rules_ = {.port = bound, .token = token_, .maxBody = kMaxBody};

    // Termination signals end the run like Quit.
    platform::ShutdownSignals signals([this] { quit_.cancel(); });

    app_.startup(*this);
    std::thread listener([this] { server_.serve(); });
    listening(origin_ + "/#token=" + token_);

    quit_.wait();
    app_.shutdown();
    closeStreams();
    server_.shutDown();
    listener.join();
    return {};
  }

  void emitEvent(const std::string& name, const json& args) override { bridge_.emit(name, args); }
  // There is no window: window operations do nothing and there is no screen to report.
  void setWindowSize(int, int) override {}
  void setWindowPosition(int, int) override {}
  core::Result<std::vector<Screen>> screens() override { return core::fail("the browser shell has no screens"); }
  void unminimiseWindow() override {}
  void showWindow() override {}
  void setAlwaysOnTop(bool) override {}

 private:
  void routes() {
    // Host, origin, token and body size are checked on the request head before it reaches these
    // routes (request_admission.h); the body limit here is the same one, once more.
    server_.set_payload_max_length(kMaxBody);
    server_.Post("/bridge/call", [this](const httplib::Request& req, httplib::Response& res) { call(req, res); });
    server_.Get("/bridge/events", [this](const httplib::Request& req, httplib::Response& res) { events(req, res); });
    server_.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
      const Asset* asset = findAsset(req.path);
      if (!asset) return sendJson(res, 404, {{"error", "not found"}});
      res.set_header("Cache-Control", "no-cache");
      res.set_header("Content-Security-Policy", std::string(contentSecurityPolicy()));
      res.set_content(asset->body.data(), asset->body.size(), std::string(asset->mimeType).c_str());
    });
    server_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) sendJson(res, res.status, {{"error", res.status == 404 ? "not found" : "bad request"}});
    });
  }

  void call(const httplib::Request& req, httplib::Response& res) {
    if (!sameToken(req.get_header_value("Authorization"), "Bearer " + token_)) {
      return sendJson(res, 401, {{"error", "unauthorized"}});
    }
    CallOutcome outcome = bridge_.callRequest(req.body);
    switch (outcome.kind) {
      case CallOutcome::Kind::Result: return sendJson(res, 200, {{"result", outcome.value}});
      case CallOutcome::Kind::Failed: return sendJson(res, 200, {{"error", outcome.text}});
      case CallOutcome::Kind::UnknownMethod: return sendJson(res, 404, {{"error", outcome.text}});
      case CallOutcome::Kind::BadRequest: return sendJson(res, 400, {{"error", outcome.text}});
    }
  }

  void events(const httplib::Request& req, httplib::Response& res) {
    if (!sameToken(req.get_param_value("token"), token_)) return sendJson(res, 401, {{"error", "unauthorized"}});
    auto stream = std::make_shared<EventStream>();
    {
      std::lock_guard lock(streamsMu_);
      if (streamsClosed_) return sendJson(res, 404, {{"error", "not found"}});
      streams_.insert(stream);
    }
    stream->push(": connected\n\n");
    uint64_t id = bridge_.subscribe([stream](const std::string& name, const json& args) {
      json event = {{"name", name}, {"args", args}};
      stream->push("data: " + event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n");
    });
    res.set_header("Cache-Control", "no-cache");
    // The stream ends with its connection, so it needs no framing (and httplib's chunked ending is
    // a static buffer shared by every thread that ends a stream).
    res.set_header("Connection", "close");
    res.set_content_provider(
        "text/event-stream",
        [stream](std::size_t, httplib::DataSink& sink) {
          auto chunk = stream->next(kKeepAliveEvery);
          if (!chunk) {
            sink.done();
            return true;
          }
          return sink.write(chunk->data(), chunk->size());
        },
        [this, stream, id](bool) {
          bridge_.unsubscribe(id);
          std::lock_guard lock(streamsMu_);
          streams_.erase(stream);
        });
    if (!pageLoaded_.exchange(true)) app_.domReady();
  }

  void closeStreams() {
    std::lock_guard lock(streamsMu_);
    streamsClosed_ = true;
    for (const auto& stream : streams_) stream->close();
  }

  Bridge& bridge_;
  Application& app_;
  const std::string token_;
  std::string origin_;     // set before the server starts
  AdmissionRules rules_;   // set before the server starts
  GuardedServer server_;
  const core::Context quit_;
  std::atomic<bool> pageLoaded_{false};

  std::mutex streamsMu_;
  std::set<std::shared_ptr<EventStream>> streams_;  // guarded by streamsMu_
  bool streamsClosed_ = false;                      // guarded by streamsMu_
};

}  // namespace

std::string newToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) core::plog::fatal("Cannot make the browser shell's token");
  return core::base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes), core::Base64::url);
}

core::Status runBrowserShell(Bridge& bridge, Application& app, int port,
                             const std::function<void(const std::string&)>& listening, const core::Context& stop) {
  BrowserShell shell(bridge, app, stop);
  return shell.run(port, listening);
}

}  // namespace veltrano::shell
