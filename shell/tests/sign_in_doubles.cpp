/*
 * Runs loopback HTTP servers inside a test network namespace that answer for the sign-in provider
 * and the service. LoopbackServer binds inside the namespace, runs the listen loop on its own
 * thread and logs each request as method, path and status. ProviderDouble answers the token
 * exchange and the profile read. ServiceDouble answers the sign-in call and the calls the page
 * makes after it. Each double stores what it was sent under a mutex, so a test can read it while
 * the server thread runs.
 */
#include "sign_in_doubles.h"

#include <chrono>

#include "core/base64.h"

namespace veltrano::shell::testing {

namespace {

using nlohmann::json;

constexpr const char* kPageOrigin = "veltrano://app";
constexpr const char* kProviderAccessToken = "provider-access-9a31";

// Wraps data in the response shape the page reads; HasErrors is true only when errors are given.
json envelope(json data, std::vector<std::string> errors = {}) {
  return {{"Data", std::move(data)}, {"ErrorMessages", errors}, {"WarningMessages", json::array()},
          {"InfoMessages", json::array()}, {"HasErrors", !errors.empty()}, {"HasWarnings", false},
          {"HasInfos", false}};
}

// An access token of the service's form with the claims the page reads; the page never checks
// its signature.
std::string accessToken() {
  // Each part is JSON encoded as URL-safe base64; the third part is a fixed word, not a signature.
  auto part = [](const json& value) { return core::base64Encode(value.dump(), core::Base64::url); };
  // The expiry is one hour after the token is made, in whole seconds since the epoch.
  auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
      (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch());
  json claims = {{"Guid", "user-0001"}, {"Email", std::string(ProviderDouble::kEmail)}, {"Uuid", "uuid-0001"},
                 {"exp", expiry.count()}};
  return part({{"alg", "HS256"}, {"typ", "JWT"}}) + "." + part(claims) + ".unsigned";
}

}  // namespace

LoopbackServer::~LoopbackServer() {
  // A server that never started listening has no thread and nothing to stop.
  if (!thread_.joinable()) return;
  http.stop();
  thread_.join();
}

bool LoopbackServer::serve(const NetworkNamespace& ns, int port) {
  http.set_logger([this](const httplib::Request& request, const httplib::Response& response) {
    std::lock_guard lock(mu_);
    requests_ += request.method + " " + request.path + " " + std::to_string(response.status) + "\n";
  });
  bool entered = ns.runInside([&] {
    // Port 0 takes any free port. A given port that cannot be bound leaves port_ at -1.
    port_ = port == 0 ? http.bind_to_any_port("127.0.0.1") : (http.bind_to_port("127.0.0.1", port) ? port : -1);
  });
  // Fails if the thread could not enter the namespace or the bind failed.
  if (!entered || port_ < 0) return false;
  // Bound sockets already listen: requests wait in the backlog until the loop accepts them.
  thread_ = std::thread([this] { http.listen_after_bind(); });
  // stop() only ends a server whose loop has begun.
  while (!http.is_running()) std::this_thread::yield();
  return true;
}

std::string LoopbackServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string LoopbackServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

ProviderDouble::ProviderDouble() {
  server.http.Post("/token", [this](const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard lock(mu_);
      // Only the most recent token request's form is kept.
      tokenForm_.clear();
      for (const auto& [name, value] : request.params) tokenForm_[name] = value;
    }
    // Any code other than kConsentCode gets a 400 invalid_grant answer with no tokens.
    if (request.get_param_value("code") != kConsentCode) {
      response.status = 400;
      response.set_content(R"({"error":"invalid_grant"})", "application/json");
      return;
    }
    json tokens = {{"access_token", kProviderAccessToken}, {"token_type", "Bearer"}, {"expires_in", 3600},
                   {"refresh_token", "provider-refresh"}, {"id_token", std::string(kIdToken)}};
    response.set_content(tokens.dump(), "application/json");
  });
  server.http.Get("/userinfo", [](const httplib::Request& request, httplib::Response& response) {
    // Only the access token this double issues is accepted; anything else gets 401 with no body.
    if (request.get_header_value("Authorization") != std::string("Bearer ") + kProviderAccessToken) {
      response.status = 401;
      return;
    }
    response.set_content(json{{"email", std::string(kEmail)}, {"name", std::string(kName)}}.dump(), "application/json");
  });
}

std::map<std::string, std::string> ProviderDouble::tokenForm() {
  std::lock_guard lock(mu_);
  return tokenForm_;
}

ServiceDouble::ServiceDouble() {
  server.http.set_default_headers({{"Access-Control-Allow-Headers", "Authorization, Content-Type, Accept"},
                               {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
                               {"Vary", "Origin"}});
  server.http.set_post_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    // The allow-origin header is echoed only for the page's own origin, so a request from any
    // other origin gets none.
    if (request.get_header_value("Origin") == kPageOrigin) response.set_header("Access-Control-Allow-Origin", kPageOrigin);
  });
  // Every preflight request is answered 204 and carries the default headers set above.
  server.http.Options(".*", [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
  server.http.Get("/health/liveness", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("Healthy", "text/plain");
  });
  server.http.Get("/ip", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("192.0.2.10", "text/plain");
  });
  server.http.Post("/PublicArea/Auth/Mobile/Login", [this](const httplib::Request& request, httplib::Response& response) {
    json body = json::parse(request.body, nullptr, false);
    {
      std::lock_guard lock(mu_);
      signIn_ = body;
    }
    // The parsed body is stored even when it is not valid JSON. Sign-in succeeds only for an
    // object whose IdToken equals the provider's ID token.
    bool known = body.is_object() && body.value("IdToken", "") == ProviderDouble::kIdToken;
    json data = {{"AccessToken", accessToken()}, {"RefreshToken", "service-refresh"}, {"Channel", "google"},
                 {"IsLoginInProgress", false}};
    // A refused sign-in still answers with the default status, carrying null data and
    // INVALID_TOKEN in its error list.
    response.set_content((known ? envelope(data) : envelope(nullptr, {"INVALID_TOKEN"})).dump(), "application/json");
  });
  // What the page synchronises once signed in: nothing to list.
  auto empty = [](json data) {
    return [data](const httplib::Request&, httplib::Response& response) {
      response.set_content(envelope(data).dump(), "application/json");
    };
  };
  // The beacon search nests an empty list in its own Data field inside the envelope's Data.
  server.http.Post("/TenantArea/Beacons/Search", empty({{"Data", json::array()}}));
  server.http.Get("/TenantArea/Devices", empty(json::array()));
  server.http.Post("/PublicArea/AppInstances", empty(nullptr));
  server.http.Post("/TenantArea/AppInstances", empty(nullptr));
}

json ServiceDouble::signIn() {
  std::lock_guard lock(mu_);
  return signIn_;
}

}  // namespace veltrano::shell::testing
