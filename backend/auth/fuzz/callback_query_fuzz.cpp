// libFuzzer target: the request target of a sign-in callback, as any local process or page may
// send it to the loopback listener, and the token endpoint's answer to the code exchange that
// follows. Reading either must not crash; the parameters the client writes into an authorisation
// address read back exactly as written, so that a value can never add or replace a parameter (the
// state above all); an accepted answer has an access token and a lifetime in range.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "auth/http_client.h"
#include "auth/oauth_client.h"

using namespace veltrano::auth;

// The program has no network: the token endpoint answers what the input holds, and nothing else
// may be fetched.
namespace {
HttpAnswer tokenAnswer;
}  // namespace
namespace veltrano::auth {
core::Result<HttpAnswer> httpGet(const std::string&, const std::string&) { std::abort(); }
core::Result<HttpAnswer> httpPostForm(const std::string&, const FormFields&) { return tokenAnswer; }
}  // namespace veltrano::auth

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The target as it arrives: decoding never makes a name or value longer than the target.
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : queryParams(target)) {
    if (name.size() + value.size() > size) std::abort();
  }

  // The same bytes as the token endpoint's answer.
  for (int status : {200, 400}) {
    tokenAnswer = HttpAnswer{status, std::string(target)};
    OAuthConfig provider;
    auto token = exchangeCode(provider, "code");
    if (!token) continue;
    if (status != 200 || token->AccessToken.empty()) std::abort();
    if (token->ExpiresIn.count() < INT_MIN || token->ExpiresIn.count() > INT_MAX) std::abort();
  }

  // The same bytes as names and values the client encodes itself.
  FuzzedDataProvider input(data, size);
  OAuthConfig config;
  config.AuthURL = "https://accounts.example.test/o/auth";
  config.ClientID = input.ConsumeRandomLengthString(64);
  config.RedirectURL = "http://127.0.0.1:4711/callback";
  config.Scopes = {"openid", input.ConsumeRandomLengthString(32)};
  const std::string state = input.ConsumeRandomLengthString(64);
  URLParams extra;
  while (input.remaining_bytes() > 0 && extra.size() < 4) {
    std::string name = input.ConsumeRandomLengthString(16);
    extra.emplace_back(std::move(name), input.ConsumeRandomLengthString(64));
  }
  if (formDecode(formEncode(state)) != state) std::abort();

  std::map<std::string, std::string> want = {{"client_id", config.ClientID},
                                             {"redirect_uri", config.RedirectURL},
                                             {"response_type", "code"},
                                             {"scope", "openid " + config.Scopes[1]},
                                             {"state", state}};
  for (const auto& [name, value] : extra) want[name] = value;
  const std::string address = authCodeURL(config, state, extra);
  if (queryParams(address) != want) std::abort();

  // The callback the provider sends back: the listener compares its state with its own.
  const std::string callback = "/callback?state=" + formEncode(state) + "&code=" + formEncode(config.ClientID);
  const auto query = queryParams(callback);
  if (!query.contains("state") || query.at("state") != state || query.at("code") != config.ClientID) std::abort();
  return 0;
}
