#pragma once
// Test support: stand-ins on loopback, inside a test's network namespace, for what a Google sign-in
// reaches besides the client: the provider's token and user-information endpoints, and the
// service's REST API, which takes the provider's ID token and signs the user in. They record what
// they were sent.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "network_namespace.h"

namespace veltrano::shell::testing {

// One HTTP server on 127.0.0.1 in a namespace, on a thread of its own until destroyed. A double
// declares it last, so that it stops before anything its handlers use goes.
class LoopbackServer {
 public:
  LoopbackServer() = default;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer();

  // Binds `port` (0: one the system picks) inside `ns` and serves; false when it could not bind.
  bool serve(const NetworkNamespace& ns, int port);
  std::string url(std::string_view path = "") const;
  // "METHOD PATH" of every request so far, for failure messages.
  std::string requests();

  httplib::Server http;

 private:
  int port_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::string requests_;  // guarded by mu_
};

// The provider: exchanges kConsentCode for tokens and tells the profile to their access token.
class ProviderDouble {
 public:
  static constexpr std::string_view kConsentCode = "consent-4c1d";
  static constexpr std::string_view kIdToken = "provider-id-token-7e52";
  static constexpr std::string_view kEmail = "ada@example.test";
  static constexpr std::string_view kName = "Ada Lovelace";

  ProviderDouble();
  // The form of the last token request.
  std::map<std::string, std::string> tokenForm();

 private:
  std::mutex mu_;
  std::map<std::string, std::string> tokenForm_;  // guarded by mu_

 public:
  LoopbackServer server;
};

// The service: health, the provider sign-in (an access token for the ID token kIdToken only) and
// empty answers to what a newly signed-in page synchronises. It answers the desktop window's
// origin across origins, as the service does.
class ServiceDouble {
 public:
  ServiceDouble();
  // The body of the last provider sign-in.
  nlohmann::json signIn();

 private:
  std::mutex mu_;
  nlohmann::json signIn_;  // guarded by mu_

 public:
  // The page's service address in a build without settings: port 8787.
  LoopbackServer server;
};

}  // namespace veltrano::shell::testing
