#include "callback_server.h"

#include <atomic>
#include <cerrno>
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
    // The logger runs once a response has been written.
    server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      if (req.path == "/callback") shutDown();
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

  void start() {
    std::thread([self = shared_from_this()] { self->server_.listen_after_bind(); }).detach();
  }

 private:
  void handleCallback(const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> query = queryParams(req.target);
    auto param = [&](const char* name) {
      auto it = query.find(name);
      return it == query.end() ? std::string() : it->second;
    };
    if (std::string error = param("error"); !error.empty()) {
      answerPlain(res, 400, "OAuth error: " + error + " " + param("error_description"));
      ClearOAuthResult();
      return;
    }
    if (!query.contains("state") || param("state") != signIn_.State) {
      answerPlain(res, 400, "Invalid state");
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

  // Stops the server from a thread of its own: the calling worker is one the server waits for.
  void shutDown() {
    if (stopping_.exchange(true)) return;
    std::thread([self = shared_from_this()] { self->server_.stop(); }).detach();
  }

  SignIn signIn_;  // not changed once serving
  httplib::Server server_;
  std::atomic<bool> stopping_{false};
};

}  // namespace

core::Result<std::string> serveSignIn(SignIn signIn, const URLParams& extra) {
  auto server = std::make_shared<CallbackServer>(std::move(signIn));
  auto port = server->bind();
  if (!port) return core::fail(port.error());
  OAuthConfig& config = server->signIn().Config;
  config.RedirectURL = fmt::format("http://127.0.0.1:{}/callback", *port);
  std::string url = authCodeURL(config, server->signIn().State, extra);
  server->start();
  return url;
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
