#include "api_hosts.h"

#include <charconv>

namespace veltrano::app {

core::Result<ApiEndpoint> apiEndpoint(std::string_view url) {
  auto failure = [&](std::string_view why) { return core::failf("API address \"{}\": {}", url, why); };
  ApiEndpoint endpoint;
  std::string_view rest;
  if (url.starts_with("https://")) {
    endpoint.port = 443;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    endpoint.port = 80;
    rest = url.substr(7);
  } else {
    return failure("not an http or https address");
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view port;
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return failure("missing ']'");
    endpoint.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return failure("unexpected text after ']'");
      port = rest.substr(close + 2);
    }
  } else {
    // An unbracketed IPv6 address such as "::1" splits at its first colon, leaves an empty host
    // and is refused.
    size_t colon = rest.find(':');
    endpoint.host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (endpoint.host.empty()) return failure("no host");
  if (!port.empty() || rest.ends_with(':')) {
    int value = 0;
    auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (err != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) return failure("bad port");
    endpoint.port = value;
  }
  return endpoint;
}

}  // namespace veltrano::app
