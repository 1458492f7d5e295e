/*
 * Sends one GET with a bearer token or one form POST per call. send splits the URL into origin and
 * path, builds a new httplib client for that origin with certificate checking and fixed timeouts,
 * and lets the caller's callback issue the request on the path. A transport failure becomes an
 * error naming the method, the URL and httplib's error name. Any HTTP status, including 4xx and
 * 5xx, comes back as an answer.
 */
#include "http_client.h"

#include <httplib.h>

namespace veltrano::auth {

namespace {

constexpr time_t kConnectSeconds = 30;
constexpr time_t kTransferSeconds = 60;

struct Target {
  std::string origin;  // scheme://host[:port]
  std::string path;    // with the query, "/" at least
};

Target splitURL(const std::string& url) {
  std::size_t hostStart = url.find("://");
  hostStart = hostStart == std::string::npos ? 0 : hostStart + 3;
  std::size_t pathStart = url.find_first_of("/?", hostStart);
  if (pathStart == std::string::npos) return {url, "/"};
  std::string path = url[pathStart] == '?' ? "/" : "";
  path += std::string_view(url).substr(pathStart);
  return {url.substr(0, pathStart), path};
}

core::Result<HttpAnswer> send(std::string_view method, const std::string& url,
                              const std::function<httplib::Result(httplib::Client&, const std::string&)>& request) {
  Target target = splitURL(url);
  httplib::Client client(target.origin);
  if (!client.is_valid()) return core::failf("{} \"{}\": unsupported address", method, url);
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(kConnectSeconds);
  client.set_read_timeout(kTransferSeconds);
  client.set_write_timeout(kTransferSeconds);
  // The callback receives a client that is already configured, so both request kinds share the
  // same verification and timeouts.
  httplib::Result result = request(client, target.path);
  // A server that answers at all is no failure here, even with status 500; callers check Status
  // themselves.
  if (!result) return core::failf("{} \"{}\": {} error", method, url, httplib::to_string(result.error()));
  return HttpAnswer{.Status = result->status, .Body = result->body};
}

}  // namespace

core::Result<HttpAnswer> httpGet(const std::string& url, const std::string& bearerToken) {
  return send("GET", url, [&](httplib::Client& client, const std::string& path) {
    client.set_bearer_token_auth(bearerToken);
    return client.Get(path);
  });
}

core::Result<HttpAnswer> httpPostForm(const std::string& url, const FormFields& fields) {
  return send("POST", url, [&](httplib::Client& client, const std::string& path) {
    httplib::Params params(fields.begin(), fields.end());
    return client.Post(path, params);
  });
}

}  // namespace veltrano::auth
