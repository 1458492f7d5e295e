/*
 * Tests the Google sign-in flow end to end against a local HTTP server that plays the token and
 * user-information endpoints; SetUp points the endpoints at it and TearDown restores them. Each
 * test starts a sign-in, reads the loopback redirect port and the state from the returned address,
 * and drives the listener with plain GETs as a browser would. It then checks the HTTP answer, the
 * result slot and whether the port closes. Further tests check that refused starts leave no socket
 * open, how the slot clears, and how authCodeURL encodes and orders its parameters.
 */
#include "auth.h"

#include <gtest/gtest.h>
#include <httplib.h>

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "callback_server.h"
#include "oauth_client.h"
#include "oauth_result.h"
#include "provider_endpoints.h"

namespace veltrano::auth {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUserJson = R"({"email":"ada@example.com","name":"Ada","picture":"https://example.com/a.png"})";

// A stand-in for Google's token and user information endpoints on loopback. Codes choose the
// answer: "good" (lifetime 3600 s, refresh and ID token), "short" (access token only, user info
// fails), "nan-lifetime" (a lifetime that is no number), anything else is refused with invalid_grant.
class MockProvider {
 public:
  MockProvider() {
    // Handlers may run on several threads, so the lock guards the snapshot that lastTokenForm
    // returns; the snapshot holds only the latest exchange's fields.
    server_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        form_.clear();
        for (const auto& [name, value] : req.params) form_[name] = value;
      }
      std::string code = req.get_param_value("code");
      if (code == "good") {
        res.set_content(
            R"({"access_token":"at-good","token_type":"Bearer","expires_in":3600,"refresh_token":"rt-good","id_token":"id-good"})",
            "application/json");
      } else if (code == "nan-lifetime") {
        res.set_content(R"({"access_token":"at-nan","expires_in":"nan"})", "application/json");
      } else if (code == "short") {
        res.set_content(R"({"access_token":"at-short","token_type":"Bearer"})", "application/json");
      } else {
        res.status = 400;
        res.set_content(R"({"error":"invalid_grant","error_description":"Bad Request"})", "application/json");
      }
    });
    server_.Get("/userinfo", [](const httplib::Request& req, httplib::Response& res) {
      // Only the "good" code's access token gets a profile, so "short" exercises a failing
      // user-information fetch.
      if (req.get_header_value("Authorization") == "Bearer at-good") {
        res.set_content(kUserJson, "application/json");
      } else {
        res.status = 401;
        res.set_content("unauthorised", "text/plain");
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound sockets already listen: requests wait in the backlog until the loop accepts them.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only ends a server whose loop has begun.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~MockProvider() {
    server_.stop();
    thread_.join();
  }

  // Plain http, so exchangeCode's client makes no certificate check against this server.
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::map<std::string, std::string> lastTokenForm() {
    std::lock_guard lock(mu_);
    return form_;
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> form_;  // guarded by mu_
};

// The authorisation address's parameters by name.
using AuthAddress = std::map<std::string, std::string>;
// The whole URL can be passed, because queryParams ignores everything up to the first '?'.
AuthAddress parseAddress(const std::string& url) { return queryParams(url); }

int portOf(const std::string& redirect) {
  std::smatch m;
  // When the match fails, the test records a failure and gets -1, so later connections fail
  // instead of reaching some other port.
  EXPECT_TRUE(std::regex_match(redirect, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/callback)"))) << redirect;
  return m.empty() ? -1 : std::stoi(m[1]);
}

// A successful connect means something still listens on the port; the socket is closed afterwards
// either way.
bool accepts(int port) {
  auto fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
#if defined(_WIN32)
  closesocket(fd);
#else
  close(fd);
#endif
  return connected;
}

// The listener shuts down on a thread of its own after answering; wait until the port refuses.
bool closesWithin(int port, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 5 ms until connect fails or the limit passes.
  while (accepts(port)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

#if !defined(_WIN32)
// Inode numbers of this process's open sockets.
std::set<std::string> openSockets() {
  std::set<std::string> out;
  DIR* dir = opendir("/proc/self/fd");
  // Each entry is a symbolic link, and sockets read as "socket:[inode]", which identifies them
  // across two snapshots. Entries whose link cannot be read, such as "." and "..", are skipped.
  while (dirent* entry = readdir(dir)) {
    char target[128];
    std::string path = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("socket:")) {
      out.emplace(target, static_cast<std::size_t>(n));
    }
  }
  closedir(dir);
  return out;
}
#endif

class GoogleSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The slot is process-wide, so each test starts and ends with it empty and never sees another
    // test's result.
    ClearOAuthResult();
    // Only the Google addresses move to the local server; every other endpoint keeps its published
    // value.
    ProviderEndpoints endpoints = publishedEndpoints();
    endpoints.GoogleAuthURL = provider.url("/auth");
    endpoints.GoogleTokenURL = provider.url("/token");
    endpoints.GoogleUserInfoURL = provider.url("/userinfo");
    setProviderEndpoints(endpoints);
  }
  void TearDown() override {
    setProviderEndpoints(publishedEndpoints());
    ClearOAuthResult();
  }

  // Starts a sign-in and returns its authorisation address.
  AuthAddress start() {
    auto url = StartOAuth("google", "client-1.apps.example", "secret-1");
    EXPECT_TRUE(url) << url.error().text();
    // On failure "?" parses to an empty map, so a later at() throws inside the test.
    return parseAddress(url.value_or("?"));
  }

  // A browser following the redirect: GET on the listener.
  static httplib::Result visit(int port, const std::string& pathAndQuery) {
    httplib::Client browser("127.0.0.1", port);
    browser.set_url_encode(false);  // sent as given, as a browser does
    return browser.Get(pathAndQuery);
  }

  // Members are built before SetUp runs, so the server's port is already known when the endpoints
  // are set.
  MockProvider provider;
};

TEST_F(GoogleSignInTest, FullSignInStoresTheTokensAndProfile) {
  auto url = StartOAuth("google", "client-1.apps.example", "secret-1");
  ASSERT_TRUE(url) << url.error().text();
  AuthAddress address = parseAddress(*url);
  int port = portOf(address.at("redirect_uri"));
  std::string state = address.at("state");
  // The state must be 32 characters from the URL-safe base64 alphabet, without padding.
  ASSERT_TRUE(std::regex_match(state, std::regex("[A-Za-z0-9_-]{32}"))) << state;
  // The expected address shows the sorting by name, with access_type first. The redirect URI's ':'
  // and '/' appear as %3A and %2F, and the scope blanks appear as '+'.
  EXPECT_EQ(*url, provider.url("/auth") + "?access_type=offline&client_id=client-1.apps.example" +
                      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port) + "%2Fcallback" +
                      "&response_type=code&scope=openid+email+profile&state=" + state);

  // The extra scope parameter on the callback must not disturb the exchange.
  auto res = visit(port, "/callback?state=" + state + "&code=good&scope=email");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res->body.find("<title>Login Successful</title>"), std::string::npos);
  EXPECT_NE(res->body.find("✅ Login successful"), std::string::npos);
  EXPECT_NE(res->body.find("You can close this window."), std::string::npos);
  EXPECT_NE(res->body.find("postMessage({ type: \"oauth-complete\" }, \"*\")"), std::string::npos);
  EXPECT_NE(res->body.find("Close window"), std::string::npos);

  std::map<std::string, std::string> form = provider.lastTokenForm();
  // The token request carries exactly these five fields, and its redirect URI matches the one in
  // the authorisation address.
  EXPECT_EQ(form, (std::map<std::string, std::string>{
                      {"grant_type", "authorization_code"},
                      {"code", "good"},
                      {"redirect_uri", address.at("redirect_uri")},
                      {"client_id", "client-1.apps.example"},
                      {"client_secret", "secret-1"},
                  }));

  std::string result = GetOAuthResult("");
  std::smatch expiry;
  // The expiry depends on the clock, so it is extracted and checked against a pattern, then
  // spliced into the literal comparison.
  ASSERT_TRUE(std::regex_search(result, expiry, std::regex(R"re("expiry":"([^"]*)")re"))) << result;
  // The pattern requires a date and time with an optional fraction, a numeric offset, a zone name,
  // and an "m=+" suffix with nine decimals.
  EXPECT_TRUE(std::regex_match(expiry[1].str(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} \S+ m=\+\d+\.\d{9})")))
      << expiry[1];
  // The member order is fixed: tokens, expiry, idToken, provider, then the profile object exactly
  // as the user-information endpoint sent it.
  EXPECT_EQ(result, R"({"accessToken":"at-good","refreshToken":"rt-good","expiry":")" + expiry[1].str() +
                        R"(","idToken":"id-good","provider":"google","user":)" + kUserJson + "}");
  // The state argument has no effect on what is read.
  EXPECT_EQ(GetOAuthResult("any state at all"), result);
  EXPECT_TRUE(closesWithin(port, 10s));
}

TEST_F(GoogleSignInTest, FailedProfileFetchLeavesTheUserOut) {
  AuthAddress address = start();
  int port = portOf(address.at("redirect_uri"));
  auto res = visit(port, "/callback?state=" + address.at("state") + "&code=short");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The browser still gets 200. With no refresh token, lifetime or ID token, refreshToken is
  // empty, expiry is the zero time and idToken is absent; the failed profile fetch leaves out
  // user.
  EXPECT_EQ(GetOAuthResult(""),
            R"({"accessToken":"at-short","refreshToken":"","expiry":"0001-01-01 00:00:00 +0000 UTC","provider":"google"})");
}

TEST_F(GoogleSignInTest, RejectedCallbacksAnswerPlainText) {
  // One callback attempt with its expected answer, its effect on the slot, and whether it ends the
  // listener.
  struct Case {
    const char* name;
    std::string query;  // STATE stands for the sign-in's state
    int status;
    std::string body;
    std::string resultAfter;  // the slot holds "earlier" before the callback
    bool ends;                // else the listener still takes the real callback
  } cases[] = {
      {"wrong state", "state=nope&code=good", 400, "Invalid state", "earlier", false},
      {"no state", "code=good", 400, "Invalid state", "earlier", false},
      {"provider error with a wrong state", "error=access_denied&state=nope", 400, "Invalid state", "earlier", false},
      {"provider error without state", "error=access_denied", 400, "Invalid state", "earlier", false},
      {"missing code", "state=STATE", 400, "Missing code", "earlier", true},
      {"empty code", "state=STATE&code=", 400, "Missing code", "earlier", true},
      {"refused exchange", "state=STATE&code=stale", 500,
       "Token exchange failed: cannot fetch token: status 400: invalid_grant (Bad Request)", "earlier", true},
      {"provider error", "error=access_denied&error_description=The+user+said+no&state=STATE", 400,
       "OAuth error: access_denied The user said no", "", true},
      {"provider error without description", "error=server_%65rror&error=second&state=STATE", 400,
       "OAuth error: server_error ", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthAddress address = start();
    int port = portOf(address.at("redirect_uri"));
    // Seeding the slot shows which outcomes write it. Only a provider error with the right state
    // clears it; a bad state, a missing code or a refused exchange leaves "earlier".
    setOAuthResult("earlier");
    // STATE in the case's query is replaced with this sign-in's real state.
    std::string query = std::regex_replace(c.query, std::regex("STATE"), address.at("state"));
    auto res = visit(port, "/callback?" + query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    // In the last case "%65" decodes to 'e' and only the first error value counts, which gives
    // "server_error" followed by an empty description.
    EXPECT_EQ(GetOAuthResult(""), c.resultAfter);
    // A callback with the right state ends the listener whatever its outcome. A wrong or absent
    // state does not, and the real callback sent afterwards still succeeds.
    if (c.ends) {
      EXPECT_TRUE(closesWithin(port, 10s));
      continue;
    }
    auto real = visit(port, "/callback?code=good&state=" + address.at("state"));
    ASSERT_TRUE(real);
    EXPECT_EQ(real->status, 200);
    EXPECT_TRUE(closesWithin(port, 10s));
  }
}

TEST_F(GoogleSignInTest, UnreachableTokenEndpointIsReportedToTheBrowser) {
  ProviderEndpoints endpoints = providerEndpoints();
  endpoints.GoogleTokenURL = "http://127.0.0.1:1/token";
  // The sign-in copies the endpoints when it starts, so the change must come before start().
  setProviderEndpoints(endpoints);
  AuthAddress address = start();
  auto res = visit(portOf(address.at("redirect_uri")), "/callback?code=good&state=" + address.at("state"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  // The transport error text from httpPostForm reaches the browser after the prefix, and the slot
  // stays as SetUp left it.
  EXPECT_EQ(res->body, "Token exchange failed: POST \"http://127.0.0.1:1/token\": Connection error");
  EXPECT_EQ(GetOAuthResult(""), "");
}

TEST_F(GoogleSignInTest, TokenLifetimeThatIsNoNumberCountsAsNone) {
  OAuthConfig config;
  config.TokenURL = provider.url("/token");
  // exchangeCode is called directly with an otherwise empty config, and the test server ignores
  // the empty client fields.
  auto token = exchangeCode(config, "nan-lifetime");
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(token->AccessToken, "at-nan");
  // strtod reads "nan", but lifetimeOf resets it to zero.
  EXPECT_EQ(token->ExpiresIn, 0s);
}

TEST_F(GoogleSignInTest, HealthCheckKeepsTheListenerOpen) {
  AuthAddress address = start();
  int port = portOf(address.at("redirect_uri"));
  for (int i = 0; i < 2; ++i) {
    // /healthz answers 204 with no body and leaves the listener open, so the callback afterwards
    // still works.
    auto res = visit(port, "/healthz");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
    EXPECT_EQ(res->body, "");
  }
  auto res = visit(port, "/callback?state=" + address.at("state") + "&code=good");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(closesWithin(port, 10s));
}

TEST_F(GoogleSignInTest, ANewSignInEndsThePreviousListener) {
  AuthAddress first = start();
  AuthAddress second = start();
  // Each start draws a new state and binds a new port, and the first listener closes.
  EXPECT_NE(first.at("state"), second.at("state"));
  EXPECT_NE(first.at("redirect_uri"), second.at("redirect_uri"));
  EXPECT_TRUE(closesWithin(portOf(first.at("redirect_uri")), 10s));
  // The first sign-in's state is refused on the second listener, which then still accepts its own.
  auto crossed = visit(portOf(second.at("redirect_uri")), "/callback?code=good&state=" + first.at("state"));
  ASSERT_TRUE(crossed);
  EXPECT_EQ(crossed->body, "Invalid state");
  auto res = visit(portOf(second.at("redirect_uri")), "/callback?code=good&state=" + second.at("state"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(GetOAuthResult(""), "");
}

TEST_F(GoogleSignInTest, AnAbandonedListenerEnds) {
  setListenerLifetime(100ms);
  AuthAddress address = start();
  // The default is restored right after the start, so later starts get kListenerLifetime.
  setListenerLifetime(kListenerLifetime);
  EXPECT_TRUE(closesWithin(portOf(address.at("redirect_uri")), 10s));
}

// Windows has no list of a process's sockets to compare.
#if !defined(_WIN32)
TEST_F(GoogleSignInTest, RefusedStartsLeaveNoSocketOpen) {
  struct Case {
    const char* provider;
    const char* clientID;
    const char* secret;
    const char* error;
  } cases[] = {
      {"google", "", "secret-1", "missing clientID"},
      {"google", "client-1", "", "missing clientSecret"},
      {"GOOGLE", "client-1", "secret-1", "unknown provider: GOOGLE"},
      {"github", "client-1", "secret-1", "unknown provider: github"},
      {"", "client-1", "secret-1", "unknown provider: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::set<std::string> before = openSockets();
    // Every refusal must come before any socket is opened: validation errors as well as unknown
    // provider names, which are compared case-sensitively, as "GOOGLE" shows.
    auto url = StartOAuth(c.provider, c.clientID, c.secret);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().text(), c.error);
    std::set<std::string> after = openSockets();
    // Only sockets that are new are reported; sockets closed in between cause no failure.
    for (const auto& socket : after) EXPECT_TRUE(before.contains(socket)) << socket << " was opened";
  }
}
#endif

TEST(OAuthResult, ClearEmptiesTheSlotAndStateIsIgnored) {
  setOAuthResult(R"({"accessToken":"x"})");
  EXPECT_EQ(GetOAuthResult("whatever"), R"({"accessToken":"x"})");
  EXPECT_EQ(GetOAuthResult(""), R"({"accessToken":"x"})");
  ClearOAuthResult();
  EXPECT_EQ(GetOAuthResult(""), "");
}

TEST(AuthCodeURL, FormEncodesAndSortsParameters) {
  // The AuthURL already has a query, so prompt stays first and the added parameters follow after
  // '&', sorted by name.
  OAuthConfig config{.ClientID = "id with space&amp", .RedirectURL = "https://r.example/cb?x=1",
                     .Scopes = {"a", "b/c"}, .AuthURL = "https://auth.example/authorize?prompt=consent"};
  // The extra response_type replaces "code". The state keeps '~', '_', '-' and '.' as they are,
  // while the client ID's '&' becomes %26 and its blanks become '+'.
  EXPECT_EQ(authCodeURL(config, "st~_-.", {{"response_type", "token"}, {"access_type", "offline"}}),
            "https://auth.example/authorize?prompt=consent&access_type=offline&client_id=id+with+space%26amp"
            "&redirect_uri=https%3A%2F%2Fr.example%2Fcb%3Fx%3D1&response_type=token&scope=a+b%2Fc&state=st~_-.");
}

}  // namespace
}  // namespace veltrano::auth
