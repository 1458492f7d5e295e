/*
 * Exercises the in-memory development service end to end over real HTTP on a loopback port, with a
 * fake beacon engine behind a Unix socket. Each test gets a fresh service built from a fixed
 * two-beacon configuration and a fixed sign-in code, so tests share no users, grants or tickets.
 * The `call` helper sends JSON and decodes the JSON reply, while `signIn` and `claimsOf` give a
 * bearer token and its decoded claims. Grant tests read back what the fake socket recorded to
 * check the peer add and remove requests the service sends. The last tests check address-to-beacon
 * lookup and configuration refusals without starting a server.
 */
#include "devservice/service.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/base64.h"

namespace veltrano::devservice {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A beacon engine's UAPI socket: records every request and answers like the engine does.
class FakeBeaconSocket {
 public:
  // Binds and listens before the serving thread starts, so a connection from the service cannot
  // arrive before the socket exists.
  explicit FakeBeaconSocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listening socket down makes the blocked `accept` in `serve` fail, which is the
  // only way its loop ends; without it `join` would wait forever. The socket file is removed
  // afterwards because `bind` fails on an existing path.
  ~FakeBeaconSocket() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  // Returns a copy taken under the lock, because the serving thread may append while a test reads.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // A request containing `text` gets errno=22 from now on.
  void refuse(std::string text) {
    std::lock_guard lock(mu_);
    refuse_ = std::move(text);
  }

 private:
  // Serves one request per connection, one connection at a time: it reads, records, answers, then
  // closes, so each recorded entry is exactly one request.
  void serve() {
    for (;;) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char chunk[1024];
      // A request ends at the first blank line, so reads keep appending until "\n\n" has arrived.
      // A closed or failed read stops early, and whatever partial text was read is still recorded
      // and answered.
      while (request.find("\n\n") == std::string::npos) {
        ssize_t n = ::read(client, chunk, sizeof chunk);
        if (n <= 0) break;
        request.append(chunk, static_cast<size_t>(n));
      }
      // The refuse text is copied under the lock so the answer can be built and written without
      // holding the mutex.
      std::string refuse;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
        refuse = refuse_;
      }
      std::string answer = "errno=0\n\n";
      // A get request is always answered with a fixed private key and listen port, even when it
      // contains the refuse text, because this branch is checked first. So `refuse` only affects
      // set requests.
      if (request.starts_with("get=1")) {
        answer = "private_key=" + std::string(64, 'a') + "\nlisten_port=51820\nerrno=0\n\n";
      } else if (!refuse.empty() && request.find(refuse) != std::string::npos) {
        answer = "errno=22\n\n";
      }
      (void)::write(client, answer.data(), answer.size());
      ::close(client);
    }
  }

  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::string refuse_;  // guarded by mu_
};

// Builds the two-beacon configuration the tests rely on. "fra" offers wireguard, amnezia and
// shadowsocks, in that order. "par" offers only a wireguard whose UAPI socket never exists, which
// is how the "beacon engine down" case is produced.
std::string beaconsConfig(const std::string& socketPath) {
  Json wg = {{"Code", "wireguard"}, {"Host", "10.77.0.2"},        {"Port", 51820},
             {"Uapi", socketPath},  {"ClientPool", "10.8.0.0/24"}, {"Dns", {"10.77.0.53"}}};
  Json awg = wg;
  awg["Code"] = "amnezia";
  awg["Obfuscation"] = {{"Jc", 4}, {"Jmin", 40}, {"Jmax", 70}, {"S1", 15}, {"S2", 25},
                        {"H1", 11}, {"H2", 12}, {"H3", 13}, {"H4", 14}};
  Json ss = {{"Code", "shadowsocks"}, {"Host", "10.77.0.2"}, {"Port", 8388},
             {"Method", "chacha20-ietf-poly1305"}, {"Password", "beacon-secret"}, {"Egress", "172.30.0.1"}};
  Json down = {{"Code", "wireguard"}, {"Host", "10.77.0.3"}, {"Port", 51820},
               {"Uapi", socketPath + ".missing"}, {"ClientPool", "10.9.0.0/24"}};
  return Json{{"beacons",
               {{{"Code", "fra"}, {"City", "Frankfurt"}, {"Description", "Germany"}, {"IsFreemium", true},
                 {"Protocols", {wg, awg, ss}}},
                {{"Code", "par"}, {"City", "Paris"}, {"Description", "France"}, {"Protocols", {down}}}}}}
      .dump();
}

class DevServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named by process id, so every test in one run reuses the same socket path.
    // TearDown removes the whole directory each time.
    dir_ = std::filesystem::temp_directory_path() / ("devservice-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    beacon_ = std::make_unique<FakeBeaconSocket>((dir_ / "wg.sock").string());
    auto beacons = parseBeacons(beaconsConfig((dir_ / "wg.sock").string()));
    ASSERT_TRUE(beacons) << beacons.error().text();
    ServiceOptions options;
    // A fixed code lets `signIn` log in without reading any message; the default of six random
    // digits could not be predicted here.
    options.fixedCode = "123456";
    service_ = std::make_unique<DevService>(options, std::move(*beacons));
    service_->mount(server_);
    // Binding to any port avoids clashes between parallel runs. `listen_after_bind` blocks, so it
    // runs on its own thread until `stop` is called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // The HTTP server is stopped and joined before the fake beacon is destroyed, so no request still
  // in flight can reach a socket that has already closed.
  void TearDown() override {
    server_.stop();
    serving_.join();
    beacon_.reset();
    std::filesystem::remove_all(dir_);
  }

  struct Reply {
    int status = 0;
    Json body;
  };
  // Any method other than GET, PUT or DELETE is sent as POST. A null body is sent as empty text,
  // and an empty token sends no Authorization header. A failed connection returns status 0 with a
  // null body. A reply that is not JSON parses to a discarded value rather than throwing.
  Reply call(const std::string& method, const std::string& path, const Json& body = nullptr,
             const std::string& token = {}) {
    httplib::Client client("127.0.0.1", port_);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    std::string text = body.is_null() ? std::string() : body.dump();
    httplib::Result r = method == "GET"    ? client.Get(path, headers)
                        : method == "PUT"  ? client.Put(path, headers, text, "application/json")
                        : method == "DELETE" ? client.Delete(path, headers, text, "application/json")
                                             : client.Post(path, headers, text, "application/json");
    if (!r) return {};
    return {r->status, Json::parse(r->body, nullptr, false)};
  }
  // Requests a code, then logs in with the fixed "123456", so the first sign-in for an address
  // creates the user and later ones reuse it.
  std::string signIn(const std::string& email) {
    EXPECT_EQ(call("POST", "/PublicArea/Auth/Otp/Generate", {{"Identifier", email}, {"Otp", nullptr}}).status, 200);
    auto login = call("POST", "/PublicArea/Auth/Otp/Login", {{"Identifier", email}, {"Otp", "123456"}});
    return login.body["Data"].value("AccessToken", "");
  }
  // Decodes the middle, base64url segment of the token as JSON, with no signature check. For
  // "a.bcd.e", first is 1 and rfind is 5, so substr(2, 3) gives "bcd".
  static Json claimsOf(const std::string& token) {
    auto first = token.find('.');
    return Json::parse(*core::base64Decode(token.substr(first + 1, token.rfind('.') - first - 1), core::Base64::url));
  }
  // UserGuid is taken from the token's own claims so the body matches the caller. Tests that want
  // USER_MISMATCH overwrite it afterwards.
  Json connectBody(const std::string& token, const std::string& device = "device-1") {
    return {{"UserGuid", claimsOf(token)["Guid"]}, {"DeviceFingerprint", device},
            {"DeviceInfo", "linux,linux,12"},       {"BeaconCode", "fra"},
            {"IncludeIpv6", true},                   {"SourceIp", "0.0.0.0"}};
  }

  std::filesystem::path dir_;
  std::unique_ptr<FakeBeaconSocket> beacon_;
  std::unique_ptr<DevService> service_;
  httplib::Server server_;
  std::thread serving_;
  int port_ = 0;
};

// Refusals still come back with HTTP 200; the failure is carried only in ErrorMessages, with Data
// null.
TEST_F(DevServiceTest, CodeSignIn) {
  struct Case {
    const char* name;
    Json body;
    std::vector<std::string> errors;
  } refusals[] = {
      {"no code requested", {{"Identifier", "nobody@example.test"}, {"Otp", "123456"}}, {"OTP_INVALID"}},
      {"wrong code", {{"Identifier", "user@example.test"}, {"Otp", "654321"}}, {"OTP_INVALID"}},
  };
  // The code is requested with mixed case but used in lowercase below, and the claims show the
  // lowercase address. So the address is matched without regard to case.
  ASSERT_EQ(call("POST", "/PublicArea/Auth/Otp/Generate", {{"Identifier", "User@Example.test"}}).status, 200);
  for (const auto& c : refusals) {
    auto r = call("POST", "/PublicArea/Auth/Otp/Login", c.body);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body["ErrorMessages"], Json(c.errors)) << c.name;
    EXPECT_TRUE(r.body["Data"].is_null()) << c.name;
  }
  auto login = call("POST", "/PublicArea/Auth/Otp/Login", {{"Identifier", "user@example.test"}, {"Otp", "123456"}});
  ASSERT_EQ(login.body["ErrorMessages"], Json::array());
  const Json& data = login.body["Data"];
  EXPECT_EQ(data["Channel"], "Email");
  EXPECT_EQ(data["IsLoginInProgress"], false);
  Json claims = claimsOf(data["AccessToken"]);
  EXPECT_EQ(claims["Email"], "user@example.test");
  EXPECT_TRUE(claims["Guid"].is_string());
  EXPECT_TRUE(claims["Uuid"].is_string());
  // A code signs in once.
  auto again = call("POST", "/PublicArea/Auth/Otp/Login", {{"Identifier", "user@example.test"}, {"Otp", "123456"}});
  EXPECT_EQ(again.body["ErrorMessages"], Json({"OTP_INVALID"}));
  // The same address signs in as the same user.
  EXPECT_EQ(claimsOf(signIn("user@example.test"))["Guid"], claims["Guid"]);
  EXPECT_EQ(call("POST", "/PublicArea/Auth/Otp/Generate", {{"Identifier", "not an address"}}).body["ErrorMessages"],
            Json({"INVALID_EMAIL"}));
}

// After five wrong attempts even the correct code is refused, so the pending code counts failures
// and is dropped once the count reaches the limit.
TEST_F(DevServiceTest, FiveWrongCodesEndTheCode) {
  call("POST", "/PublicArea/Auth/Otp/Generate", {{"Identifier", "user@example.test"}});
  for (int i = 0; i < 5; ++i) call("POST", "/PublicArea/Auth/Otp/Login", {{"Identifier", "user@example.test"}, {"Otp", "000001"}});
  auto r = call("POST", "/PublicArea/Auth/Otp/Login", {{"Identifier", "user@example.test"}, {"Otp", "123456"}});
  EXPECT_EQ(r.body["ErrorMessages"], Json({"OTP_INVALID"}));
}

// A token that was valid stops working once its account is deleted, because `authenticate` checks
// that the account still exists and not only the signature.
TEST_F(DevServiceTest, TenantPathsNeedAValidToken) {
  std::string token = signIn("user@example.test");
  std::string tampered = token;
  // The signature's first character: its last one has bits that decode to nothing, so changing
  // it may leave the signature as it was.
  char& changed = tampered[tampered.rfind('.') + 1];
  changed = changed == 'A' ? 'B' : 'A';
  for (const std::string& bad : {std::string(), std::string("garbage"), tampered}) {
    auto r = call("GET", "/TenantArea/Devices", nullptr, bad);
    EXPECT_EQ(r.status, 401) << bad;
    EXPECT_EQ(r.body["ErrorMessages"], Json({"UNAUTHORIZED"}));
  }
  EXPECT_EQ(call("GET", "/TenantArea/Devices", nullptr, token).status, 200);
  EXPECT_EQ(call("DELETE", "/TenantArea/UserSettings/Delete/Self", Json{{"PageIndex", 1}}, token).status, 200);
  EXPECT_EQ(call("GET", "/TenantArea/Devices", nullptr, token).status, 401);
}

// Every preflight answers 204 and allows the Authorization header. The origin is echoed back only
// for the allowed cases listed here; every other origin gets no Access-Control-Allow-Origin value
// at all.
TEST_F(DevServiceTest, PreflightAndPublicAnswers) {
  httplib::Client client("127.0.0.1", port_);
  struct Case {
    const char* origin;
    const char* allowed;  // the Access-Control-Allow-Origin answered
  } origins[] = {
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"http://localhost:41234", "http://localhost:41234"},
      {"veltrano://app", "veltrano://app"},
      {"http://evil.test", ""},
      {"http://127.0.0.1.evil.test:9", ""},
      {"http://127.0.0.1:9/x", ""},
      {"https://127.0.0.1:9", ""},
      {"null", ""},
  };
  for (const auto& c : origins) {
    auto preflight = client.Options("/TenantArea/Beacons/Search",
                                    {{"Origin", c.origin}, {"Access-Control-Request-Headers", "authorization"}});
    ASSERT_TRUE(preflight) << c.origin;
    EXPECT_EQ(preflight->status, 204) << c.origin;
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), c.allowed) << c.origin;
    EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Headers").find("Authorization"), std::string::npos);
  }
  auto answer = client.Get("/health/liveness", {{"Origin", "http://127.0.0.1:9"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:9");
  // /ip answers the caller's address as plain text, not JSON.
  auto ip = client.Get("/ip");
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->body, "127.0.0.1");
  EXPECT_EQ(client.Get("/health/liveness")->status, 200);
  // A body that is not valid JSON is refused with HTTP 400, unlike the error-list replies with 200
  // used elsewhere.
  auto bad = client.Post("/PublicArea/Auth/Otp/Login", "{not json", "application/json");
  EXPECT_EQ(bad->status, 400);
}

// The list sits two levels deep, in Data.Data. A beacon without IsFreemium in the configuration
// reports false. Protocols keep their configuration order, which is why index 1 is amnezia and
// index 2 is shadowsocks.
TEST_F(DevServiceTest, BeaconSearch) {
  std::string token = signIn("user@example.test");
  auto r = call("POST", "/TenantArea/Beacons/Search", {{"PageIndex", 1}, {"PageSize", 1000}}, token);
  const Json& list = r.body["Data"]["Data"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["Code"], "fra");
  EXPECT_EQ(list[0]["City"], "Frankfurt");
  EXPECT_EQ(list[0]["IsFreemium"], true);
  EXPECT_EQ(list[1]["IsFreemium"], false);
  ASSERT_EQ(list[0]["VpnProtocols"].size(), 3u);
  EXPECT_EQ(list[0]["VpnProtocols"][1]["VpnProtocolType"]["Code"], "amnezia");
  EXPECT_EQ(list[0]["VpnProtocols"][2]["VpnEndpoints"][0], (Json{{"Host", "10.77.0.2"}, {"Port", 8388}}));
}

TEST_F(DevServiceTest, WireGuardGrantAddsAndRemovesThePeer) {
  std::string token = signIn("user@example.test");
  auto first = call("POST", "/TenantArea/Beacons/fra/wireguard/Connect", connectBody(token), token);
  ASSERT_EQ(first.body["ErrorMessages"], Json::array());
  const Json& grant = first.body["Data"];
  EXPECT_EQ(grant["Cidr"], "10.8.0.2/32");
  EXPECT_EQ(grant["VpnEndpoint"], (Json{{"Host", "10.77.0.2"}, {"Port", 51820}}));
  EXPECT_EQ(grant["Dns"], Json({"10.77.0.53"}));
  EXPECT_EQ(grant["PeerAllowedIps"], Json({"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(grant["Mtu"], 1420);
  // The keys are checked only by their encoded length, not by their content.
  EXPECT_EQ(grant["ClientKeys"]["PrivateKey"].get<std::string>().size(), 44u);
  EXPECT_EQ(grant["ClientKeys"]["PresharedKey"].get<std::string>().size(), 44u);
  EXPECT_EQ(grant["ServerPublicKey"].get<std::string>().size(), 44u);
  EXPECT_FALSE(grant.contains("Jc"));

  auto requests = beacon_->requests();
  // One get to read the engine's settings, then one set that adds the peer with the granted
  // address.
  ASSERT_EQ(requests.size(), 2u);  // get, then set
  EXPECT_TRUE(requests[1].starts_with("set=1\npublic_key="));
  EXPECT_NE(requests[1].find("\nallowed_ip=10.8.0.2/32\n"), std::string::npos);
  // 17 is the length of the prefix "set=1\npublic_key=", 6 characters plus 11, so this takes the
  // 64 characters of the peer key that follow it.
  std::string peerKey = requests[1].substr(17, 64);

  auto second = call("POST", "/TenantArea/Beacons/fra/amnezia/Connect", connectBody(token), token);
  EXPECT_EQ(second.body["Data"]["Cidr"], "10.8.0.3/32");
  EXPECT_EQ(second.body["Data"]["Jc"], 4);
  EXPECT_EQ(second.body["Data"]["H4"], 14);

  auto ended = call("POST", "/TenantArea/Beacons/Disconnect/" + grant["Guid"].get<std::string>(),
                    {{"DisconnectReason", "user"}}, token);
  EXPECT_EQ(ended.body["ErrorMessages"], Json::array());
  // Disconnecting sends exactly one removal for the same peer key that was added.
  EXPECT_EQ(beacon_->requests().back(), "set=1\npublic_key=" + peerKey + "\nremove=true\n\n");
  Json events = service_->disconnectEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["Guid"], grant["Guid"]);
  EXPECT_EQ(events[0]["DisconnectReason"], "user");
  // The freed address is handed out again; an ended grant cannot be ended twice.
  auto third = call("POST", "/TenantArea/Beacons/fra/wireguard/Connect", connectBody(token), token);
  EXPECT_EQ(third.body["Data"]["Cidr"], "10.8.0.2/32");
  EXPECT_EQ(call("POST", "/TenantArea/Beacons/Disconnect/" + grant["Guid"].get<std::string>(), Json::object(), token)
                .body["ErrorMessages"],
            Json({"GRANT_NOT_FOUND"}));
}

// Refusals answer HTTP 200 with a single error code. A grant owned by another user is reported as
// not found rather than forbidden.
TEST_F(DevServiceTest, GrantRefusals) {
  std::string token = signIn("user@example.test");
  std::string other = signIn("other@example.test");
  auto otherGrant = call("POST", "/TenantArea/Beacons/fra/shadowsocks/Connect", connectBody(other), other);
  Json wrongUser = connectBody(token);
  wrongUser["UserGuid"] = "someone-else";
  struct Case {
    const char* name;
    std::string path;
    Json body;
    std::string error;
  } cases[] = {
      {"unknown beacon", "/TenantArea/Beacons/xyz/wireguard/Connect", connectBody(token), "BEACON_NOT_FOUND"},
      {"protocol not offered", "/TenantArea/Beacons/par/shadowsocks/Connect", connectBody(token),
       "PROTOCOL_NOT_SUPPORTED"},
      {"beacon engine down", "/TenantArea/Beacons/par/wireguard/Connect", connectBody(token), "BEACON_UNAVAILABLE"},
      {"another user's guid", "/TenantArea/Beacons/fra/wireguard/Connect", wrongUser, "USER_MISMATCH"},
      {"another user's grant", "/TenantArea/Beacons/Disconnect/" + otherGrant.body["Data"]["Guid"].get<std::string>(),
       Json::object(), "GRANT_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", c.path, c.body, token);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body["ErrorMessages"], Json({c.error})) << c.name;
  }
  // Only the set request carrying allowed_ip is refused; the get still succeeds. That shows a
  // refusal at the add step is also reported as BEACON_UNAVAILABLE.
  beacon_->refuse("allowed_ip=");
  auto refused = call("POST", "/TenantArea/Beacons/fra/wireguard/Connect", connectBody(token), token);
  EXPECT_EQ(refused.body["ErrorMessages"], Json({"BEACON_UNAVAILABLE"}));
}

TEST_F(DevServiceTest, ShadowsocksGrantCarriesTheServerSettings) {
  std::string token = signIn("user@example.test");
  auto r = call("POST", "/TenantArea/Beacons/fra/shadowsocks/Connect", connectBody(token), token);
  const Json& grant = r.body["Data"];
  EXPECT_TRUE(grant["Guid"].is_string());
  // Conf is a JSON document inside a string, so it is parsed a second time here.
  Json conf = Json::parse(grant["Conf"].get<std::string>());
  EXPECT_EQ(conf, (Json{{"server", "10.77.0.2"}, {"server_port", 8388}, {"password", "beacon-secret"},
                        {"method", "chacha20-ietf-poly1305"}}));
}

// Uses the default limit of five devices. The sixth fingerprint is refused both when registering
// an app instance and when connecting, so both paths go through the same limit check.
TEST_F(DevServiceTest, DevicesUpToTheLimit) {
  std::string token = signIn("user@example.test");
  Json instance = {{"deviceToken", nullptr}, {"platform", "google"}, {"os", "linux"}, {"osVersion", "12"},
                   {"deviceModel", "Laptop"}, {"AppVersion", "0.1.1"}, {"email", nullptr}};
  for (int i = 1; i <= 5; ++i) {
    instance["uuid"] = "device-" + std::to_string(i);
    EXPECT_EQ(call("POST", "/TenantArea/AppInstances", instance, token).body["ErrorMessages"], Json::array());
  }
  instance["uuid"] = "device-6";
  EXPECT_EQ(call("POST", "/TenantArea/AppInstances", instance, token).body["ErrorMessages"],
            Json({"DEVICE_LIMIT_REACHED"}));
  EXPECT_EQ(call("POST", "/TenantArea/Beacons/fra/shadowsocks/Connect", connectBody(token, "device-6"), token)
                .body["ErrorMessages"],
            Json({"DEVICE_LIMIT_REACHED"}));

  Json devices = call("GET", "/TenantArea/Devices", nullptr, token).body["Data"];
  ASSERT_EQ(devices.size(), 5u);
  EXPECT_EQ(devices[0]["DeviceModel"], "Laptop");
  // OS joins os and osVersion with a space.
  EXPECT_EQ(devices[0]["OS"], "linux 12");
  int current = 0;
  for (const auto& d : devices) current += d["IsCurrentDevice"].get<bool>();
  EXPECT_EQ(current, 1);
  EXPECT_TRUE(devices[4]["IsCurrentDevice"]);  // the last one this token registered

  // Deleting a device frees its slot, so device-6 registers afterwards. Deleting it a second time
  // reports DEVICE_NOT_FOUND.
  std::string removed = devices[0]["Guid"];
  EXPECT_EQ(call("DELETE", "/TenantArea/Devices/" + removed, nullptr, token).body["ErrorMessages"], Json::array());
  EXPECT_EQ(call("DELETE", "/TenantArea/Devices/" + removed, nullptr, token).body["ErrorMessages"],
            Json({"DEVICE_NOT_FOUND"}));
  EXPECT_EQ(call("POST", "/TenantArea/AppInstances", instance, token).body["ErrorMessages"], Json::array());
}

// The submitted Status object is returned unchanged. Ticket numbers rise by one per ticket, and
// the first message becomes the first chat.
TEST_F(DevServiceTest, SupportTickets) {
  std::string token = signIn("user@example.test");
  Json status = {{"Code", "New"}, {"Description", "New"}, {"Id", "3a14644b-2d7d-9743-661c-58f3c8057cdf"}, {"IsEnabled", true}};
  auto first = call("POST", "/TenantArea/Support/Tickets", {{"Subject", "Slow"}, {"Message", "It is slow"}, {"Status", status}}, token);
  auto second = call("POST", "/TenantArea/Support/Tickets", {{"Subject", "Login"}, {"Message", "Cannot"}, {"Status", status}}, token);
  EXPECT_EQ(first.body["Data"]["Status"], status);
  EXPECT_EQ(first.body["Data"]["Chats"][0]["Message"], "It is slow");
  EXPECT_EQ(second.body["Data"]["TicketNumber"].get<int>(), first.body["Data"]["TicketNumber"].get<int>() + 1);
  EXPECT_EQ(call("POST", "/TenantArea/Support/Tickets", {{"Subject", ""}, {"Message", "x"}}, token).body["ErrorMessages"],
            Json({"SUBJECT_AND_MESSAGE_REQUIRED"}));

  std::string guid = first.body["Data"]["Guid"];
  EXPECT_EQ(call("POST", "/TenantArea/Support/Tickets/" + guid + "/Chats", {{"Message", "Still"}, {"IsUser", true}}, token)
                .body["ErrorMessages"],
            Json::array());
  // Cancelling closes the ticket, and later messages are refused with TICKET_NOT_OPEN. The
  // cancelled ticket keeps both chats it had.
  EXPECT_EQ(call("PUT", "/TenantArea/Support/Tickets/" + guid + "/Cancel", {{"PageIndex", 1}}, token).body["ErrorMessages"],
            Json::array());
  EXPECT_EQ(call("POST", "/TenantArea/Support/Tickets/" + guid + "/Chats", {{"Message", "Again"}}, token).body["ErrorMessages"],
            Json({"TICKET_NOT_OPEN"}));

  Json list = call("POST", "/TenantArea/Support/Tickets/Search", {{"PageIndex", 1}, {"PageSize", 1000}}, token).body["Data"]["Data"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["Subject"], "Login");  // newest first
  EXPECT_EQ(list[1]["Status"]["Code"], "Cancelled");
  EXPECT_EQ(list[1]["Chats"].size(), 2u);
  // Another user sees none of them.
  std::string other = signIn("other@example.test");
  // Tickets are stored per user, so a new user's search returns an empty list, not an error.
  EXPECT_EQ(call("POST", "/TenantArea/Support/Tickets/Search", Json::object(), other).body["Data"]["Data"], Json::array());
}

TEST_F(DevServiceTest, ErrorActivitiesAreKept) {
  std::string token = signIn("user@example.test");
  // The description is kept verbatim; the comma does not split it.
  call("POST", "/TenantArea/Activities/Error", {{"Uuid", "uuid-1"}, {"Description", "A, B"}}, token);
  Json kept = service_->errorActivities();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["Description"], "A, B");
  EXPECT_EQ(kept[0]["Uuid"], "uuid-1");
}

TEST_F(DevServiceTest, WorldPageTellsTheBeacon) {
  httplib::Client client("127.0.0.1", port_);
  // With no beacon matching the caller's address, the page reports a direct arrival from
  // 127.0.0.1.
  EXPECT_EQ(client.Get("/")->body,
            "<!doctype html><title>Veltrano world</title><h1>You arrived directly, from 127.0.0.1</h1>\n");
  // The socket path here is never used; only the address lookup of GrantBook is exercised.
  auto beacons = parseBeacons(beaconsConfig("/unused"));
  GrantBook book(std::move(*beacons));
  struct Case {
    const char* address;
    const char* beacon;  // nullptr: direct
    const char* protocol;
  } cases[] = {
      {"10.8.0.2", "fra", "wireguard"},  // the first pool of the address wins
      {"10.9.0.254", "par", "wireguard"},
      {"172.30.0.1", "fra", "shadowsocks"},
      {"10.10.0.2", nullptr, nullptr},
      {"::1", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto via = book.arrivedThrough(c.address);
    if (!c.beacon) {
      EXPECT_FALSE(via) << c.address;
      continue;
    }
    ASSERT_TRUE(via) << c.address;
    EXPECT_EQ(via->first->code, c.beacon) << c.address;
    EXPECT_EQ(via->second->code, c.protocol) << c.address;
  }
}

// Each refusal returns its own message text, which names the beacon and the protocol where one
// applies. Parsing stops at the first problem it finds.
TEST(BeaconConfigTest, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"not json", "{", "beacon configuration must be an object with a \"beacons\" list"},
      {"duplicate code", R"({"beacons":[{"Code":"a","Protocols":[]},{"Code":"a","Protocols":[]}]})",
       "every beacon needs a unique Code"},
      {"no port", R"({"beacons":[{"Code":"a","Protocols":[{"Code":"shadowsocks","Host":"h"}]}]})",
       "beacon a: protocol shadowsocks: Host and Port are required"},
      {"pool not /24", R"({"beacons":[{"Code":"a","Protocols":[{"Code":"wireguard","Host":"h","Port":1,"Uapi":"/s","ClientPool":"10.0.0.0/16"}]}]})",
       "beacon a: protocol wireguard: Uapi and a /24 ClientPool are required"},
      {"unknown protocol", R"({"beacons":[{"Code":"a","Protocols":[{"Code":"ipsec","Host":"h","Port":1}]}]})",
       "beacon a: unknown protocol ipsec"},
  };
  for (const auto& c : cases) {
    auto parsed = parseBeacons(c.text);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace veltrano::devservice
