/*
 * Exercises runBrowserShell end to end over real loopback sockets. The fixture starts the shell on
 * its own thread with any free port and waits for the reported page address. It splits that
 * address into origin, token and port, and in teardown quits the shell through the bridge. The
 * tests check the HTTP answers for token, origin and host checks, the static assets, early refusal
 * of request bodies, time limits on slow request heads, exclusive use of the port, and the event
 * streams together with the order of the application hooks. RecordingApp records hooks under a
 * mutex because they run on shell threads while the test thread reads them.
 */
#include "browser_shell.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "embedded_assets.h"

namespace veltrano::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Records each lifecycle hook in order; domReady emits one event, so the stream test can tell the
// first page load from later ones.
class RecordingApp final : public Application {
 public:
  void startup(Host& host) override {
    record("startup");
    // Kept for domReady to emit through; the expected hook order has startup before domReady, so
    // host_ is set by then.
    host_ = &host;
  }
  void domReady() override {
    record("domReady");
    host_->emitEvent("VPNStatusDidChange", json::array({"connected"}));
  }
  bool beforeClose() override {
    record("beforeClose");
    // False lets the close go ahead, so Quit reaches shutdown.
    return false;
  }
  void shutdown() override { record("shutdown"); }
  void secondInstance() override { record("secondInstance"); }

  // Returns a copy taken under the lock, so the caller compares it without racing later records.
  std::vector<std::string> hooks() {
    std::lock_guard lock(mu_);
    return hooks_;
  }

 private:
  void record(std::string hook) {
    std::lock_guard lock(mu_);
    hooks_.push_back(std::move(hook));
  }
  std::mutex mu_;
  std::vector<std::string> hooks_;
  Host* host_ = nullptr;
};

// A TCP connection to 127.0.0.1:`port`; reads give up after 30 s.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The receive timeout bounds readAll, so a server that never answers fails the test instead of
  // hanging it.
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // A failed connect is recorded, but the descriptor is still returned, and the later sends then
  // fail their own assertions.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect: " << errno;
  return fd;
}

// Everything the other side sends until it closes, or what came before the read timeout.
std::string readAll(int fd) {
  std::string all;
  char buffer[4096];
  // recv returns 0 on an orderly close and -1 on timeout or error; either ends the loop, leaving
  // whatever arrived before.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, size_t(n));
  return all;
}

// This process's resident memory.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The line reads like "VmRSS:   12345 kB"; substr(6) drops the label, and stol skips the
    // spaces and stops at " kB", giving 12345.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The shell on a thread of its own, with one bound method of the page's kind.
class BrowserShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Echo returns its single string argument; Fail emits VPNDidFail with its arguments and
    // answers null, so a call can trigger an event.
    bridge_.bind("Echo", {ArgType::String}, [](const json& args) -> MethodResult { return args[0]; });
    bridge_.bind("Fail", {ArgType::String}, [this](const json& args) -> MethodResult {
      bridge_.emit("VPNDidFail", args);
      return nullptr;
    });
    std::promise<std::string> address;
    auto addressReady = address.get_future();
    runner_ = std::thread([&] {
      // ran_ holds the shell's returned status, which is checked only after the thread is joined.
      ran_ = runBrowserShell(bridge_, app_, 0, [&](const std::string& a) { address.set_value(a); });
    });
    // If the shell does not report that it is listening within 30 s, the assertion ends SetUp and
    // the test fails.
    ASSERT_EQ(addressReady.wait_for(30s), std::future_status::ready);
    std::string page = addressReady.get();
    auto slash = page.find("/#token=");
    origin_ = page.substr(0, slash);
    token_ = page.substr(slash + 8);
    port_ = std::stoi(origin_.substr(origin_.rfind(':') + 1));
  }
  void TearDown() override {
    // The runner is no longer joinable when a test has already quit and joined it itself, so
    // teardown quits only a shell that still runs.
    if (runner_.joinable()) {
      quit();
      runner_.join();
    }
  }
  httplib::Result quit() { return post(R"({"method":"Quit","args":[]})", {{"Authorization", "Bearer " + token_}}); }
  httplib::Result post(const std::string& body, httplib::Headers headers) {
    // A fresh client per call, so each request uses a connection of its own.
    httplib::Client client("127.0.0.1", port_);
    return client.Post("/bridge/call", headers, body, "application/json");
  }

  Bridge bridge_;
  RecordingApp app_;
  std::thread runner_;
  core::Status ran_;
  std::string origin_, token_;
  int port_ = 0;
};

TEST_F(BrowserShellTest, HttpContract) {
  std::string bearer = "Bearer " + token_;
  struct Case {
    const char* name;
    std::string body;
    httplib::Headers headers;
    int status;
    json answer;
  } cases[] = {
      {"result", R"({"method":"Echo","args":["hi"]})", {{"Authorization", bearer}}, 200, {{"result", "hi"}}},
      {"own origin", R"({"method":"Echo","args":["hi"]})", {{"Authorization", bearer}, {"Origin", origin_}}, 200,
       {{"result", "hi"}}},
      {"window minimise", R"({"method":"WindowMinimise","args":[]})", {{"Authorization", bearer}}, 200, {{"result", nullptr}}},
      {"no token", R"({"method":"Echo","args":["hi"]})", {}, 401, {{"error", "unauthorized"}}},
      {"wrong token", R"({"method":"Echo","args":["hi"]})", {{"Authorization", bearer + "x"}}, 401, {{"error", "unauthorized"}}},
      {"token without Bearer", R"({"method":"Echo","args":["hi"]})", {{"Authorization", token_}}, 401,
       {{"error", "unauthorized"}}},
      {"foreign origin", R"({"method":"Echo","args":["hi"]})", {{"Authorization", bearer}, {"Origin", "http://evil.test"}},
       403, {{"error", "forbidden origin"}}},
      {"other port", R"({"method":"Echo","args":["hi"]})",
       {{"Authorization", bearer}, {"Origin", "http://127.0.0.1:" + std::to_string(port_ + 1)}}, 403,
       {{"error", "forbidden origin"}}},
      {"unknown method", R"({"method":"Nope","args":[]})", {{"Authorization", bearer}}, 404,
       {{"error", "unknown method: Nope"}}},
      {"wrong argument type", R"({"method":"Echo","args":[1]})", {{"Authorization", bearer}}, 400,
       {{"error", "Echo: argument 1 must be a string"}}},
      {"no JSON", "nope", {{"Authorization", bearer}}, 400, {{"error", "body is not JSON"}}},
      {"localhost", R"({"method":"Echo","args":["hi"]})",
       {{"Authorization", bearer}, {"Host", "localhost:" + std::to_string(port_)}}, 200, {{"result", "hi"}}},
      {"foreign host", R"({"method":"Echo","args":["hi"]})",
       {{"Authorization", bearer}, {"Host", "evil.test:" + std::to_string(port_)}}, 403, {{"error", "forbidden host"}}},
  };
  for (const auto& c : cases) {
    auto res = post(c.body, c.headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    // Parsing with exceptions off gives a discarded value for a body that is not JSON, so a wrong
    // answer is reported instead of thrown.
    EXPECT_EQ(json::parse(res->body, nullptr, false), c.answer) << c.name << ": " << res->body;
  }
}

TEST_F(BrowserShellTest, StaticFilesNeedNoTokenAndNothingElseIsServed) {
  httplib::Client client("127.0.0.1", port_);
  // Every embedded asset is served at its own path with its MIME type, its body and the policy
  // header, and no token is needed.
  for (const Asset& asset : embeddedAssets()) {
    auto res = client.Get(asset.path.data());
    ASSERT_TRUE(res) << asset.path;
    EXPECT_EQ(res->status, 200) << asset.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), asset.mimeType) << asset.path;
    EXPECT_EQ(res->body, asset.body) << asset.path;
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), contentSecurityPolicy()) << asset.path;
  }
  auto root = client.Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->body, findAsset("/index.html")->body);
  // GET under /bridge/ without a token answers 401 before any routing; every other unlisted path,
  // including one that climbs out with "..", answers 404.
  for (const char* path : {"/login", "/assets/", "/bridge/call", "/../etc/passwd", "/bridge/events"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, std::string_view(path).starts_with("/bridge/") ? 401 : 404) << path;
  }
  auto foreign = client.Get("/", {{"Origin", "http://evil.test"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  auto rebound = client.Get("/", {{"Host", "evil.test:" + std::to_string(port_)}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403) << "a page of another name that resolves to loopback reads nothing";
  // Methods other than GET need the token first (401), and with it they still find no route (404).
  auto put = client.Put("/index.html", "x", "text/plain");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 401);
  auto authorizedPut = client.Put("/index.html", {{"Authorization", "Bearer " + token_}}, "x", "text/plain");
  ASSERT_TRUE(authorizedPut);
  EXPECT_EQ(authorizedPut->status, 404);
}

// The head alone must decide the answer: 401 without a token, 413 over the 1 MiB limit. The test
// then pushes up to 100 MiB to check that none of it is held.
TEST_F(BrowserShellTest, BodiesAreRefusedBeforeTheyAreRead) {
  constexpr std::size_t kBody = 100 * 1024 * 1024;
  struct Case {
    const char* name;
    std::string authorization;
    std::size_t length;
    std::string answer;
  } cases[] = {
      {"no token", "", kBody, "HTTP/1.1 401 Unauthorized"},
      {"token, body over 1 MiB", "Authorization: Bearer " + token_ + "\r\n", 1024 * 1024 + 1, "HTTP/1.1 413 Payload Too Large"},
  };
  // A 1 MiB chunk, so the loop below sends at most 100 chunks.
  std::string chunk(1024 * 1024, 'x');
  for (const auto& c : cases) {
    long before = residentKiB();
    int fd = connectTo(port_);
    std::string head = "POST /bridge/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" +
                       c.authorization + "Content-Length: " + std::to_string(c.length) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size())) << c.name;
    // The answer comes before a byte of the body was sent.
    std::string answer = readAll(fd);
    EXPECT_TRUE(answer.starts_with(c.answer + "\r\n")) << c.name << ": " << answer;
    // Whatever of the body still goes out is not kept.
    for (std::size_t sent = 0; sent < kBody; sent += chunk.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE, and
      // the loop stops there.
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(fd);
    // Resident memory may grow by at most 5 MiB, far below the 100 MiB offered.
    EXPECT_LE(residentKiB() - before, 5 * 1024) << c.name;
  }
}

TEST_F(BrowserShellTest, SlowHeadsNeitherHoldWorkersNorStayForever) {
  int idle = connectTo(port_);
  std::vector<int> slow;
  // 64 connections each hold an unfinished head, and one more holds no bytes at all; an ordinary
  // call must still be answered within 1 s.
  for (int i = 0; i < 64; ++i) {
    slow.push_back(connectTo(port_));
    // 19 bytes, the length of "GET / HTTP/1.1\r\nHo", a head cut off in the middle of a header
    // name.
    ASSERT_EQ(::send(slow.back(), "GET / HTTP/1.1\r\nHo", 19, MSG_NOSIGNAL), 19);
  }
  auto started = std::chrono::steady_clock::now();
  auto res = post(R"({"method":"Echo","args":["hi"]})", {{"Authorization", "Bearer " + token_}});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"result":"hi"})");
  EXPECT_LT(took, 1s);
  // A head that never ends is answered once its time is up; a connection that never began a
  // request is closed without an answer.
  std::string answer = readAll(slow.front());
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer;
  EXPECT_EQ(readAll(idle), "");
  ::close(idle);
  for (int fd : slow) ::close(fd);
}

TEST_F(BrowserShellTest, NoSecondListenerSharesThePort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Even with SO_REUSEADDR and SO_REUSEPORT set on this socket, binding the shell's port must fail
  // with EADDRINUSE.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(fd);
}

TEST_F(BrowserShellTest, EventsStreamToEveryPageAndQuitShutsDown) {
  // Each stream collects what it receives until the shell closes it.
  struct Stream {
    std::mutex mu;
    std::condition_variable cv;
    std::string received;
    std::thread reader;
  };
  std::vector<std::unique_ptr<Stream>> streams;
  auto open = [&] {
    auto stream = std::make_unique<Stream>();
    Stream* s = stream.get();
    // Each reader blocks in a streaming GET until the shell closes the stream; the callback
    // appends under the mutex and wakes the waiters.
    s->reader = std::thread([this, s] {
      httplib::Client client("127.0.0.1", port_);
      client.set_read_timeout(60s);
      client.Get("/bridge/events?token=" + token_, [s](const char* data, size_t size) {
        {
          std::lock_guard lock(s->mu);
          s->received.append(data, size);
        }
        s->cv.notify_all();
        // Returning true keeps the stream open.
        return true;
      });
    });
    streams.push_back(std::move(stream));
    return s;
  };
  auto contents = [](Stream* s) {
    std::lock_guard lock(s->mu);
    return s->received;
  };
  auto waitFor = [](Stream* s, const std::string& text) {
    std::unique_lock lock(s->mu);
    // Waits up to 30 s for the text to appear anywhere in what was received, and returns false on
    // timeout.
    return s->cv.wait_for(lock, 30s, [&] { return s->received.find(text) != std::string::npos; });
  };

  // One event is one SSE data line of compact JSON, with the keys in sorted order as nlohmann's
  // default object keeps them, followed by a blank line.
  const std::string event = "data: {\"args\":[\"connected\"],\"name\":\"VPNStatusDidChange\"}\n\n";
  Stream* first = open();
  // Opening the first stream counts as the page load, which triggers domReady and with it
  // VPNStatusDidChange.
  ASSERT_TRUE(waitFor(first, event)) << contents(first);
  Stream* second = open();
  // The second stream is checked only for the ": connected" comment sent when it opens; the
  // earlier event is not replayed to it.
  ASSERT_TRUE(waitFor(second, ": connected\n\n"));
  // Fail emits inside the call, and the event must reach both open streams.
  ASSERT_TRUE(post(R"({"method":"Fail","args":["boom"]})", {{"Authorization", "Bearer " + token_}}));
  const std::string failure = "data: {\"args\":[\"boom\"],\"name\":\"VPNDidFail\"}\n\n";
  ASSERT_TRUE(waitFor(first, event + failure)) << contents(first);
  ASSERT_TRUE(waitFor(second, failure)) << contents(second);
  EXPECT_EQ(contents(second).find("VPNStatusDidChange"), std::string::npos) << "a second page load is no new domReady";

  // Quit answers null, after which the runner returns; beforeClose and then shutdown follow
  // domReady in the recorded hook order.
  auto res = quit();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"result":null})");
  runner_.join();
  EXPECT_TRUE(ran_);
  for (auto& s : streams) s->reader.join();  // the shell ended every stream
  EXPECT_EQ(app_.hooks(), (std::vector<std::string>{"startup", "domReady", "beforeClose", "shutdown"}));
}

}  // namespace
}  // namespace veltrano::shell
