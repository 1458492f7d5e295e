#pragma once
// Plain HTTP and HTTPS requests to the providers' endpoints. HTTPS checks the server's certificate
// and host name against the system's trusted roots.

#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace veltrano::auth {

struct HttpAnswer {
  int Status = 0;
  std::string Body;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// A transport failure reads like: POST "https://host/token": Could not establish connection
core::Result<HttpAnswer> httpGet(const std::string& url, const std::string& bearerToken);
core::Result<HttpAnswer> httpPostForm(const std::string& url, const FormFields& fields);

}  // namespace veltrano::auth
