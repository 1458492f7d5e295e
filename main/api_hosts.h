#pragma once
// The service's API hosts as the page's build settings give them ("https://api.example:8443",
// "http://127.0.0.1:8787"): the page sends its grant requests and reports there, so an engaged
// kill switch lets them through.

#include <string>
#include <string_view>

#include "core/error.h"

namespace veltrano::app {

struct ApiEndpoint {
  std::string host;  // without brackets
  int port = 0;
};

// The host and port of an http or https address; the scheme's port when none is written.
core::Result<ApiEndpoint> apiEndpoint(std::string_view url);

}  // namespace veltrano::app
