#include "google_user_info.h"

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "provider_endpoints.h"

namespace veltrano::auth {

core::Result<User> fetchGoogleUserInfo(const std::string& accessToken) {
  auto answer = httpGet(providerEndpoints().GoogleUserInfoURL, accessToken);
  if (!answer) return core::fail(answer.error());
  nlohmann::json body = nlohmann::json::parse(answer->Body, nullptr, false);
  if (body.is_discarded()) return core::fail("user info: the answer is not JSON");
  if (body.is_null()) return User{};
  if (!body.is_object()) return core::fail("user info: the answer is not a JSON object");
  User user;
  for (auto [name, field] : {std::pair{"email", &user.Email}, {"name", &user.Name}, {"picture", &user.Picture}}) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_string()) return core::failf("user info: \"{}\" is not a string", name);
    *field = it->get<std::string>();
  }
  return user;
}

}  // namespace veltrano::auth
