// Desktop mode of the real executable through the browser shell: every bound method as the page
// calls it, restarts on the same store, and the ordered shutdown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/test_program.h"

namespace veltrano::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::TestProgram;

// A loopback port nothing listens on.
int closedPort() {
  // sin_port stays zero from the value-initialisation, so bind lets the kernel pick a free
  // loopback port. getsockname reads that port back, and the socket is then closed so nothing
  // listens on it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Status 0 with a null body means no HTTP response came back. A body that is not JSON parses to a
// discarded value, because exceptions are turned off in the parse call.
struct Answer {
  int status = 0;
  json body;
};

// One run of `veltrano` in desktop mode with the browser shell.
class Client {
 public:
  // The binary runs through env with root as its working directory and without the session bus
  // address. Its database and XDG directories live under root, and its standard error goes to
  // <name>.stderr.
  Client(const fs::path& root, const std::string& name)
      : child_({"/usr/bin/env", "-C", root.string(), "-u", "DBUS_SESSION_BUS_ADDRESS", VELTRANO_BINARY},
               {"VELTRANO_SHELL=browser", "VELTRANO_DB_PATH=" + (root / "db").string(),
                "XDG_DATA_HOME=" + (root / "xdg").string(), "XDG_CONFIG_HOME=" + (root / "config").string()},
               root / (name + ".stderr")) {
    auto line = child_.readLine(60s);
    const std::string prefix = "Open http://127.0.0.1:";
    if (!line || !line->starts_with(prefix)) return;
    auto mark = line->find("/#token=");
    // The port is the text between the prefix and "/#token="; the token is everything after those
    // 8 characters.
    port_ = std::stoi(line->substr(prefix.size(), mark - prefix.size()));
    token_ = line->substr(mark + 8);
  }
  // The page-load thread only returns once its event stream ends, so the child is signalled before
  // the join. Otherwise the join would wait for the stream's 120 s read timeout.
  ~Client() {
    if (pageLoad_.joinable()) {
      child_.signal(SIGTERM);
      pageLoad_.join();
    }
  }

  bool ready() const { return port_ > 0; }

  // Each call opens a fresh HTTP client. The default headers carry the bearer token. Passing any
  // headers replaces them entirely, so a case with only an Origin header also sends no token.
  Answer call(const std::string& method, json args, httplib::Headers headers = {}) {
    httplib::Client http("127.0.0.1", port_);
    http.set_read_timeout(30s);
    if (headers.empty()) headers = {{"Authorization", "Bearer " + token_}};
    auto res = http.Post("/bridge/call", headers, json{{"method", method}, {"args", args}}.dump(), "application/json");
    // A connection failure or read timeout gives the default Answer, which fails every status
    // check.
    if (!res) return {};
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  // The page has loaded: it opens its event stream and keeps it until the shell ends.
  void loadPage() {
    // This runs on its own thread because the GET keeps streaming until the shell closes the
    // stream. The callback drops each chunk and returns true to keep reading.
    pageLoad_ = std::thread([this] {
      httplib::Client http("127.0.0.1", port_);
      http.set_read_timeout(120s);
      http.Get("/bridge/events?token=" + token_, [](const char*, size_t) { return true; });
    });
  }

  // Waits until standard error holds `text`.
  bool logged(const std::string& text) {
    // Polls the captured standard error every 20 ms for up to 30 s.
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      if (child_.standardError().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Ends the run through the page's Quit, or by SIGTERM; the exit status.
  int quit() {
    // If Quit gets anything other than 200, the result is -1 even when the child then exits
    // cleanly.
    Answer a = call("Quit", json::array());
    int status = finish();
    return a.status == 200 ? status : -1;
  }
  int terminate() {
    child_.signal(SIGTERM);
    return finish();
  }

  TestProgram& child() { return child_; }

 private:
  // The child is awaited before the page thread is joined, since that thread's stream only ends
  // with the shell.
  int finish() {
    int status = child_.wait();
    if (pageLoad_.joinable()) pageLoad_.join();
    return status;
  }

  TestProgram child_;
  int port_ = 0;
  std::string token_;
  std::thread pageLoad_;
};

class DesktopModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test in the process uses the same directory name, so it is wiped first and each test
    // starts with an empty store.
    root_ = fs::temp_directory_path() / ("veltrano-desktop-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// These are the whole bodies the bridge returns: a success wraps its value under "result", a
// failure its text under "error".
json result(json value) { return {{"result", std::move(value)}}; }
json error(std::string text) { return {{"error", std::move(text)}}; }

// The cases run in order against one store, and later answers depend on earlier ones. For example,
// GetActiveProtocol turns to shadowsocks after InitializeShadowsocks and stays so after
// InitializeWireGuard. GetAllBoltKeys lists what the earlier saves and initialisations stored, and
// ClearBolt drops exactly the two listed keys.
TEST_F(DesktopModeTest, EveryBoundMethodAnswersWithItsShape) {
  Client client(root_, "run");
  ASSERT_TRUE(client.ready()) << client.child().standardError();
  int closed = closedPort();
  json counters = {{"received", 0}, {"sent", 0}};
  json stored = {{"a", 1}, {"b", json::array({true, nullptr, "x"})}, {"c", {{"d", 2.5}}}};
  const json none = json::array();
  struct Case {
    std::string method;
    json args;
    json answer;  // the whole response body; null: only the shape is checked below
  } cases[] = {
      {"GetActiveProtocol", none, result("wireguard")},
      {"ConnectVPN", none, error("tunnel not initialized")},
      {"ConnectShadowsocks", none, error("tunnel not initialized")},
      {"InitializeWireGuard", {json::object()}, error("tunnelIdentifier is required")},
      {"InitializeWireGuard", {{{"tunnelIdentifier", 42}}}, error("tunnelIdentifier must be a non-empty string")},
      {"InitializeShadowsocks", {{{"tunnelIdentifier", ""}}}, error("tunnelIdentifier must be a non-empty string")},
      {"InitializeShadowsocks", {{{"tunnelIdentifier", "veltrano-ss"}}}, result("initialized")},
      {"GetActiveProtocol", none, result("shadowsocks")},
      {"InitializeWireGuard", {{{"tunnelIdentifier", "tunnel"}}}, result("initialized")},
      {"GetActiveProtocol", none, result("shadowsocks")},
      {"DisconnectVPN", none, result("disconnected")},
      {"DisconnectShadowsocks", none, result("disconnected")},
      {"GetCurrentVPNStatus", none, result("disconnected")},
      {"GetConnectDate", none, result("")},
      {"GetDataCounts", none, result(counters)},
      {"GetShadowsocksStatus", none, result("disconnected")},
      {"GetShadowsocksConnectDate", none, result("")},
      {"GetShadowsocksDataCounts", none, result(counters)},
      {"DeleteLogs", none, result("logs_deleted")},
      {"GetLogs", none, nullptr},
      {"GetShadowsocksLogs", none, nullptr},
      {"SaveBoltString", {"k", "v"}, result(nullptr)},
      {"LoadBoltString", {"k"}, result("v")},
      {"LoadBoltString", {"never"}, error("key not found: never")},
      {"SaveBoltJSON", {"j", stored}, result(nullptr)},
      {"LoadBoltJSON", {"j"}, result(stored)},
      {"LoadBoltJSON", {"never"}, error("key not found: never")},
      {"GetAllBolt", none, nullptr},
      {"GetAllBoltKeys", none,
       result({"activeProtocol", "j", "k", "lastTunnelIdentifier", "vpn:tunnel", "vpn:veltrano-ss"})},
      {"RemoveBolt", {"k"}, result(nullptr)},
      {"LoadBoltString", {"k"}, error("key not found: k")},
      {"ClearBolt", json::array({json::array({"j", "vpn:tunnel"})}), result(nullptr)},
      {"GetAllBoltKeys", none, result({"activeProtocol", "lastTunnelIdentifier", "vpn:veltrano-ss"})},
      {"StartOAuth", {"google", "client", "secret"}, nullptr},
      {"GetOAuthResult", {"state"}, result("")},
      {"ClearOAuthResult", none, result(nullptr)},
      {"GetDeviceInfo", none, nullptr},
      {"GetDeviceInfoResult", none, nullptr},
      {"GetSystemUUIDWithSource", none, nullptr},
      {"GetDeviceId", none, nullptr},
      {"GetMachineFingerprint", none, nullptr},
      {"GetMachineId", none, nullptr},
      {"GetDetailedMachineInfo", none, nullptr},
      {"PingHost", {"127.0.0.1", closed, 2}, nullptr},
      {"GetStartup", none, result(false)},
      {"SetStartup", {true}, result(nullptr)},
      {"GetStartup", none, result(true)},
      {"SetStartup", {false}, result(nullptr)},
      {"GetStartup", none, result(false)},
      {"GetVersion", none, result("0.1.1")},
      {"GetFullVersion", none, result("0.1.1")},
      {"GetAppName", none, result("Veltrano VPN")},
      {"GetAppDisplayName", none, result("Veltrano VPN - Fast & Secure")},
      {"GetVersionInfo", none,
       result({{"version", "0.1.1"},
               {"buildNumber", "1"},
               {"fullVersion", "0.1.1"},
               {"appName", "Veltrano VPN"},
               {"appDisplayName", "Veltrano VPN - Fast & Secure"}})},
      {"WindowMinimise", none, result(nullptr)},
  };
  // Only the last body per method name is kept. Methods that appear several times, such as
  // GetStartup or LoadBoltString, are checked in the loop; every method inspected below is called
  // once.
  std::map<std::string, json> answers;
  for (const auto& c : cases) {
    Answer a = client.call(c.method, c.args);
    EXPECT_EQ(a.status, 200) << c.method;
    // A null expected answer checks only the 200 status here; its shape is checked after the loop.
    if (!c.answer.is_null()) {
      EXPECT_EQ(a.body, c.answer) << c.method << " " << c.args;
    }
    answers[c.method] = a.body;
  }

  // Shapes of the answers that depend on the machine.
  EXPECT_EQ(answers["GetLogs"], answers["GetShadowsocksLogs"]);
  // The sign-in address is built from the provider and client id given to StartOAuth, so "client"
  // must appear as client_id.
  const json& signIn = answers["StartOAuth"]["result"];
  ASSERT_TRUE(signIn.is_string()) << answers["StartOAuth"];
  EXPECT_TRUE(signIn.get<std::string>().starts_with("https://accounts.google.com/")) << signIn;
  EXPECT_NE(signIn.get<std::string>().find("client_id=client"), std::string::npos) << signIn;
  EXPECT_TRUE(answers["GetLogs"]["result"].is_string()) << answers["GetLogs"];
  EXPECT_EQ(answers["GetAllBolt"]["result"]["k"], "v") << answers["GetAllBolt"];
  EXPECT_EQ(answers["GetAllBolt"]["result"]["lastTunnelIdentifier"], "tunnel");
  // Pinging the closed port fails: the answer has success false and an error text, and no timing
  // members.
  json ping = answers["PingHost"]["result"];
  EXPECT_EQ(ping["success"], false) << ping;
  EXPECT_TRUE(ping["error"].is_string()) << ping;
  EXPECT_FALSE(ping.contains("average")) << ping;
  EXPECT_FALSE(ping.contains("jitter")) << ping;
  json uuid = answers["GetSystemUUIDWithSource"]["result"];
  EXPECT_TRUE(uuid["uuid"].is_string() && uuid["source"].is_string() && uuid["success"].is_boolean()) << uuid;
  // GetDeviceId must be exactly the uuid reported with its source.
  EXPECT_EQ(answers["GetDeviceId"], result(uuid["uuid"]));
  EXPECT_EQ(answers["GetMachineId"], answers["GetMachineFingerprint"]);
  EXPECT_TRUE(answers["GetMachineFingerprint"]["result"].is_string());
  EXPECT_TRUE(answers["GetDetailedMachineInfo"]["result"].is_object());
  json deviceResult = answers["GetDeviceInfoResult"]["result"];
  ASSERT_TRUE(deviceResult["success"].is_boolean()) << deviceResult;
  // The device answer has either info or error, depending on success. GetDeviceInfo mirrors that
  // as a result body or an error body.
  bool described = deviceResult["success"].get<bool>();
  EXPECT_EQ(deviceResult.contains("info"), described) << deviceResult;
  EXPECT_EQ(deviceResult.contains("error"), !described) << deviceResult;
  if (described) {
    EXPECT_EQ(answers["GetDeviceInfo"], result(deviceResult["info"]));
    for (const char* member : {"platform", "os", "osVersion", "deviceModel", "uuid", "appVersion", "lastUpdated"}) {
      EXPECT_TRUE(deviceResult["info"][member].is_string()) << member;
    }
  } else {
    EXPECT_EQ(answers["GetDeviceInfo"], error(deviceResult["error"]));
  }
  EXPECT_EQ(client.quit(), 0);
}

// Each case trips a different check, with its own status and exact text: wrong token 401, foreign
// Origin 403, unknown method 404, and argument count or type 400. Cases with empty headers still
// send the token.
TEST_F(DesktopModeTest, RequestsOutsideTheContractAreRefused) {
  Client client(root_, "run");
  ASSERT_TRUE(client.ready()) << client.child().standardError();
  struct Case {
    const char* name;
    std::string method;
    json args;
    httplib::Headers headers;
    int status;
    json body;
  } cases[] = {
      {"wrong token", "GetVersion", json::array(), {{"Authorization", "Bearer nope"}}, 401, error("unauthorized")},
      {"foreign origin", "GetVersion", json::array(), {{"Origin", "https://example.com"}}, 403,
       error("forbidden origin")},
      {"unknown method", "GetSecrets", json::array(), {}, 404, error("unknown method: GetSecrets")},
      {"string for integer", "PingHost", {"127.0.0.1", "443", 1}, {}, 400,
       error("PingHost: argument 2 must be an integer")},
      {"list for object", "SaveBoltJSON", {"k", json::array()}, {}, 400,
       error("SaveBoltJSON: argument 2 must be an object")},
      {"missing argument", "LoadBoltString", json::array(), {}, 400, error("LoadBoltString takes 1 arguments, got 0")},
  };
  for (const auto& c : cases) {
    Answer a = client.call(c.method, c.args, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
  }
  EXPECT_EQ(client.quit(), 0);
}

// Both runs share root_ and so the same database. The second run reads what the first stored.
TEST_F(DesktopModeTest, ARestartKeepsTheProtocolAndTheTunnelOnceThePageHasLoaded) {
  {
    Client first(root_, "first");
    ASSERT_TRUE(first.ready()) << first.child().standardError();
    // Called at once: the store's methods wait for it to open.
    EXPECT_EQ(first.call("InitializeShadowsocks", {{{"tunnelIdentifier", "veltrano-ss"}}}).body, result("initialized"));
    EXPECT_EQ(first.call("InitializeWireGuard", {{{"tunnelIdentifier", "tunnel"}}}).body, result("initialized"));
    EXPECT_EQ(first.quit(), 0);
  }
  Client second(root_, "second");
  ASSERT_TRUE(second.ready()) << second.child().standardError();
  // The active protocol comes straight from the store, before the page has loaded.
  EXPECT_EQ(second.call("GetActiveProtocol", json::array()).body, result("shadowsocks"));
  ASSERT_TRUE(second.logged("✅ App startup completed successfully"));
  // Startup has completed, but until the page loads the tunnel is still not restored. Loading the
  // page is what the test waits on before the restore is logged.
  EXPECT_EQ(second.call("ConnectVPN", json::array()).body, error("tunnel not initialized"));
  second.loadPage();
  ASSERT_TRUE(second.logged(R"("tunnel":"tunnel")")) << second.child().standardError();
  Answer connect = second.call("ConnectVPN", json::array());
  // Only the "not initialized" error must be gone; any other answer, including a failed connect,
  // passes.
  EXPECT_NE(connect.body, error("tunnel not initialized")) << connect.body;
  // Connecting over the restored WireGuard tunnel makes wireguard the active protocol again.
  EXPECT_EQ(second.call("GetActiveProtocol", json::array()).body, result("wireguard"));
  EXPECT_EQ(second.quit(), 0);
}

// Each message must appear at or after the previous one's position in the JSON log. The signal run
// is not expected to log "Window close requested".
TEST_F(DesktopModeTest, QuitAndTerminationShutDownInOrder) {
  const std::vector<std::string> order = {
      "Window close requested",
      "🛑 Shutting down application...",
      "Cancelling deferred operations...",
      "✅ Deferred operations cancelled",
      "Closing Bolt storage...",
      "✅ Bolt storage closed",
      "✅ Application shutdown complete",
  };
  for (bool bySignal : {false, true}) {
    Client client(root_, bySignal ? "signal" : "quit");
    ASSERT_TRUE(client.ready()) << client.child().standardError();
    client.loadPage();
    // Shutdown starts only once deferred initialisation is running, so there are deferred
    // operations to cancel.
    ASSERT_TRUE(client.logged("Deferred initialization started in background"));
    int status = bySignal ? client.terminate() : client.quit();
    EXPECT_EQ(status, 0) << bySignal;
    std::string log = client.child().standardError();
    std::size_t at = 0;
    for (const auto& message : order) {
      if (bySignal && message == "Window close requested") continue;
      auto found = log.find("\"message\":\"" + message + "\"", at);
      ASSERT_NE(found, std::string::npos) << message << "\n" << log;
      at = found;
    }
  }
}

}  // namespace
}  // namespace veltrano::app
