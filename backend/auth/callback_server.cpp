#include "callback_server.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <map>
#include <memory>
#include <thread>

#include <httplib.h>

#include "auth.h"
#include "google_user_info.h"
#include "oauth_result.h"
#include "platform/listen_socket.h"
#include "token_data.h"

namespace veltrano::auth {

namespace {

constexpr time_t kReadSeconds = 5;   // also bounds reading the request head
constexpr time_t kWriteSeconds = 5;
constexpr time_t kIdleSeconds = 30;  // an idle kept-alive connection

constexpr const char* kPlainText = "text/plain; charset=utf-8";

void answerPlain(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(text, kPlainText);
}

class CallbackServer : public std::enable_shared_from_this<CallbackServer> {
 public:
  explicit CallbackServer(SignIn signIn) : signIn_(std::move(signIn)) {
    server_.set_read_timeout(kReadSeconds);
    server_.set_write_timeout(kWriteSeconds);
    server_.set_keep_alive_timeout(kIdleSeconds);
    server_.set_socket_options(platform::reuseAddressOnly);
    server_.Get("/healthz", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server_.Get("/callback", [this](const httplib::Request& req, httplib::Response& res) { handleCallback(req, res); });
    // The logger runs once a response has been written: the browser has its answer before the end.
    server_.set_logger([this](const httplib::Request&, const httplib::Response&) {
      if (answered_.load()) end();
    });
  }

  // The bound port, or the errno text of the failure.
  core::Result<int> bind() {
    errno = 0;
    int port = server_.bind_to_any_port("127.0.0.1");
    if (port < 0) return core::fail(errno != 0 ? core::errnoText(errno) : "listen on 127.0.0.1 failed");
    return port;
  }

  SignIn& signIn() { return signIn_; }

  // Serves until the sign-in's own callback was answered, `lifetime` has passed or end() is called.
  // One thread keeps the listener and stops it: a worker cannot, the server waits for its workers.
  void start(std::chrono::steady_clock::duration lifetime) {
    std::thread([self = shared_from_this(), lifetime] {
      std::atomic<bool> listened{false};
      std::thread listener([&] {
        self->server_.listen_after_bind();
        listened = true;
      });
      {
        std::unique_lock lock(self->mu_);
        self->endCv_.wait_for(lock, lifetime, [&] { return self->ending_; });
      }
      // stop() does nothing before the listener runs; it runs at once unless it already failed.
      while (!self->server_.is_running() && !listened.load()) std::this_thread::yield();
      self->server_.stop();
      listener.join();
    }).detach();
  }

  void end() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    endCv_.notify_all();
  }

 private:
  // A callback without this sign-in's state is no answer to it (a stale tab, another page, a
  // guess): it is refused and the listener keeps waiting for the real one.
  void handleCallback(const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> query = queryParams(req.target);
    auto param = [&](const char* name) {
      auto it = query.find(name);
      return it == query.end() ? std::string() : it->second;
    };
    if (!query.contains("state") || param("state") != signIn_.State) {
      answerPlain(res, 400, "Invalid state");
      return;
    }
    answered_ = true;
    if (std::string error = param("error"); !error.empty()) {
      answerPlain(res, 400, "OAuth error: " + error + " " + param("error_description"));
      ClearOAuthResult();
      return;
    }
    std::string code = param("code");
    if (code.empty()) {
      answerPlain(res, 400, "Missing code");
      return;
    }
    auto token = exchangeCode(signIn_.Config, code);
    if (!token) {
      answerPlain(res, 500, "Token exchange failed: " + token.error().text());
      return;
    }
    TokenData data{
        .AccessToken = token->AccessToken,
        .RefreshToken = token->RefreshToken,
        .Expiry = expiryAfter(token->ExpiresIn),
        .IDToken = token->IDToken,
        .Provider = signIn_.Provider,
    };
    if (auto user = fetchGoogleUserInfo(token->AccessToken)) data.User = std::move(*user);
    setOAuthResult(toJson(data).dump());
    res.status = 200;
    res.set_content(std::string(kSuccessPage), "text/html; charset=utf-8");
  }

  SignIn signIn_;  // not changed once serving
  httplib::Server server_;
  std::atomic<bool> answered_{false};  // the sign-in's own callback came
  std::mutex mu_;
  std::condition_variable endCv_;
  bool ending_ = false;  // guarded by mu_
};

// The listener of the sign-in in progress: a new sign-in ends it.
std::mutex currentMu;
std::weak_ptr<CallbackServer> current;  // guarded by currentMu
std::chrono::steady_clock::duration lifetime = kListenerLifetime;  // guarded by currentMu

}  // namespace

core::Result<std::string> serveSignIn(SignIn signIn, const URLParams& extra) {
  auto server = std::make_shared<CallbackServer>(std::move(signIn));
  auto port = server->bind();
  if (!port) return core::fail(port.error());
  OAuthConfig& config = server->signIn().Config;
  config.RedirectURL = fmt::format("http://127.0.0.1:{}/callback", *port);
  std::string url = authCodeURL(config, server->signIn().State, extra);
  std::lock_guard lock(currentMu);
  if (auto previous = current.lock()) previous->end();
  current = server;
  server->start(lifetime);
  return url;
}

void setListenerLifetime(std::chrono::steady_clock::duration limit) {
  std::lock_guard lock(currentMu);
  lifetime = limit;
}

const std::string_view kSuccessPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Login Successful</title>
<style>
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; background: #f3f4f6; color: #111827; }
  .card { background: #fff; border-radius: 12px; padding: 32px 40px; text-align: center;
          box-shadow: 0 4px 24px rgba(0, 0, 0, 0.08); max-width: 360px; }
  h1 { font-size: 22px; margin: 0 0 12px; }
  p { margin: 0 0 8px; }
  .muted { color: #6b7280; font-size: 14px; }
  button { margin-top: 16px; padding: 10px 20px; border: 0; border-radius: 8px; background: #2563eb;
           color: #fff; font-size: 15px; cursor: pointer; }
</style>
</head>
<body>
<div class="card">
  <h1>✅ Login successful</h1>
  <p>You can close this window.</p>
  <p class="muted">If this window does not close by itself, use the button below.</p>
  <button type="button" onclick="window.close()">Close window</button>
</div>
<script>
  if (window.opener) {
    window.opener.postMessage({ type: "oauth-complete" }, "*");
  }
  setTimeout(function () { window.close(); }, 50);
</script>
</body>
</html>
)html";

}  // namespace veltrano::auth
