/*
 * Tests the manager server through its Unix socket, using either the real client or raw bytes
 * written by hand. Each test starts a server under a per-process temporary directory, with a fixed
 * method table and a session directory that knows no active user. A frame is a four-byte
 * big-endian length followed by a JSON body, and the helpers build frames directly so that
 * malformed ones can be sent. The tests cover answers to bad frames, one client at a time on a
 * flagged method, broadcast events, stopping, claiming a leftover socket path, and admission by
 * the caller's groups.
 */
#include "manager/manager_server.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/channel.h"
#include "fake_sessions.h"
#include "manager/frame.h"
#include "manager/manager_client.h"
#include "manager/message.h"

namespace veltrano::manager {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Each cast keeps only the low byte of the shifted value, so 65537 (0x00010001) becomes the bytes
// 00 01 00 01.
std::string header(uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length)};
}
std::string frame(const std::string& body) { return header(static_cast<uint32_t>(body.size())) + body; }

// A failed connect is recorded as a non-fatal test failure, and the descriptor is returned anyway.
int connectTo(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zero-initialised and at most size-1 bytes are copied, so sun_path always ends
  // in a NUL; a longer path is cut short.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  return fd;
}

// A connection that speaks raw bytes, to send what a well-behaved client never would.
class RawConnection {
 public:
  // One socket for each object: it is opened here and closed by the destructor.
  explicit RawConnection(const fs::path& path) : fd_(connectTo(path)) {}
  ~RawConnection() { ::close(fd_); }
  // An ASSERT inside a helper only returns from the helper. A short write counts as a failure.
  void send(const std::string& bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // The service then sees end of input after the bytes. That lets a truncated frame show up as
  // truncated instead of as a frame still arriving.
  void endWriting() { ::shutdown(fd_, SHUT_WR); }
  // The next message, or null once the service closed the connection.
  json next() {
    // A read error and an end without a frame both give null, so tests can compare the result with
    // nullptr.
    auto body = readFrame(fd_);
    if (!body || !*body) return nullptr;
    return json::parse(**body);
  }

 private:
  const int fd_;
};

// Only "drive" has its flag set. OneClientDrivesAtATime shows that such a method stays with the
// client that first called it, until that client leaves.
MethodTable testMethods() {
  MethodTable methods;
  methods["echo"] = {false, [](const json& params) -> core::Result<json> { return params; }};
  methods["drive"] = {true, [](const json&) -> core::Result<json> { return "driven"; }};
  methods["fail"] = {false, [](const json&) -> core::Result<json> { return core::fail("it failed"); }};
  // at() and get<int>() throw on a missing or non-numeric n, and the service answers with "bad
  // params: " followed by the exception text.
  methods["count"] = {false, [](const json& params) -> core::Result<json> { return params.at("n").get<int>() + 1; }};
  return methods;
}

class ManagerServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is keyed by pid so that concurrent test processes do not share a socket. It is
    // removed first to clear whatever an earlier run left.
    dir_ = fs::temp_directory_path() / ("veltrano-manager-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    socket_ = dir_ / "run" / "manager.sock";
  }
  void TearDown() override {
    // The server is destroyed before its directory is removed, so it stops while its socket still
    // exists.
    server_.reset();
    fs::remove_all(dir_);
  }
  // The default group has no gid, so no caller is admitted by group membership.
  void start(ServiceGroup group = {"veltrano", std::nullopt}) {
    server_ = std::make_unique<ManagerServer>(ServerOptions{socket_, group, std::make_shared<FakeSessions>()},
                                              testMethods());
    ASSERT_TRUE(server_->Start());
  }
  // Waits until the service has let go of callers that left.
  void waitForClients(std::size_t count) {
    // Client count drops on the server's own schedule after a disconnect, so this polls it for up
    // to 10 s.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server_->ClientCount() != count && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // If the deadline passed, this reports the count that was actually seen.
    ASSERT_EQ(server_->ClientCount(), count);
  }

  fs::path dir_;
  fs::path socket_;
  std::unique_ptr<ManagerServer> server_;
};

// Each case runs on its own raw connection. It checks the answer, then checks that the connection
// either closed or still answers an echo. Last, it checks that a new connection is still served,
// so no bad frame stops the service.
TEST_F(ManagerServerTest, BadFramesAreAnsweredAndTheServiceKeepsServing) {
  start();
  std::string padded = R"({"id":10,"method":"drive","params":{"pad":""}})";
  // Inserts x's between the quotes of the empty "pad" value, so the body is exactly kMaxFrameBytes
  // long. The template is 46 bytes, so with a 65536-byte limit 65490 x's are added.
  padded.insert(padded.size() - 3, std::string(kMaxFrameBytes - padded.size(), 'x'));
  // Errors found before a usable id was read are answered with a null id.
  const json kNoId = nullptr;
  // Errors found after the id (method, params, unknown method, failing handler) carry that id and
  // leave the connection open. Only the three framing cases (oversized, truncated body, truncated
  // header) end it.
  struct Case {
    const char* name;
    std::string bytes;
    bool endWriting;  // the caller stops sending after the bytes
    json answer;
    bool connectionEnds;
  } cases[] = {
      {"not JSON", frame("{"), false, {{"id", kNoId}, {"error", "bad request: not JSON"}}, false},
      {"not an object", frame("[1]"), false, {{"id", kNoId}, {"error", "bad request: not a JSON object"}}, false},
      {"no id", frame(R"({"method":"echo"})"), false,
       {{"id", kNoId}, {"error", "bad request: id must be a non-negative integer"}}, false},
      {"id a string", frame(R"({"id":"1","method":"echo"})"), false,
       {{"id", kNoId}, {"error", "bad request: id must be a non-negative integer"}}, false},
      {"negative id", frame(R"({"id":-1,"method":"echo"})"), false,
       {{"id", kNoId}, {"error", "bad request: id must be a non-negative integer"}}, false},
      {"method a number", frame(R"({"id":3,"method":7})"), false,
       {{"id", 3}, {"error", "bad request: method must be a string"}}, false},
      {"params an array", frame(R"({"id":4,"method":"echo","params":[]})"), false,
       {{"id", 4}, {"error", "bad request: params must be an object"}}, false},
      {"unknown method", frame(R"({"id":5,"method":"nope"})"), false, {{"id", 5}, {"error", "unknown method: nope"}},
       false},
      {"param of the wrong type", frame(R"({"id":6,"method":"count","params":{"n":"x"}})"), false,
       {{"id", 6}, {"error", "bad params: [json.exception.type_error.302] type must be number, but is string"}}, false},
      {"method fails", frame(R"({"id":7,"method":"fail"})"), false, {{"id", 7}, {"error", "it failed"}}, false},
      {"largest frame", frame(padded), false, {{"id", 10}, {"result", "driven"}}, false},
      {"oversized", header(kMaxFrameBytes + 1) + "x", false,
       {{"id", kNoId}, {"error", "frame too large: 65537 bytes (limit 65536)"}}, true},
      {"truncated body", header(100) + "0123456789", true, {{"id", kNoId}, {"error", "truncated frame: 10 of 100 bytes"}},
       true},
      {"truncated header", std::string(2, '\0'), true,
       {{"id", kNoId}, {"error", "truncated frame: 2 of 4 header bytes"}}, true},
  };
  const std::string echo = frame(R"({"id":9,"method":"echo","params":{"a":1}})");
  const json echoed = {{"id", 9}, {"result", {{"a", 1}}}};
  for (const auto& c : cases) {
    RawConnection connection(socket_);
    connection.send(c.bytes);
    // The truncated cases shut the writing side, so the missing bytes are known never to come.
    if (c.endWriting) connection.endWriting();
    EXPECT_EQ(connection.next(), c.answer) << c.name;
    if (c.connectionEnds) {
      EXPECT_EQ(connection.next(), nullptr) << c.name;
    } else {
      connection.send(echo);
      EXPECT_EQ(connection.next(), echoed) << c.name;
    }
    // A new connection is opened after every case, including the ones that closed theirs.
    RawConnection fresh(socket_);
    fresh.send(echo);
    EXPECT_EQ(fresh.next(), echoed) << c.name;
  }
}

// The second client is refused with kBusy while the first holds "drive", but it can still call
// echo. The first client may drive again. Once the first client is gone, the second may drive.
TEST_F(ManagerServerTest, OneClientDrivesAtATime) {
  start();
  auto first = ManagerClient::Connect(socket_, nullptr);
  auto second = ManagerClient::Connect(socket_, nullptr);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)->Call("drive", json::object(), 10s), json("driven"));
  auto refused = (*second)->Call("drive", json::object(), 10s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kBusy);
  EXPECT_EQ((*second)->Call("echo", {{"b", 2}}, 10s), json({{"b", 2}}));
  EXPECT_EQ((*first)->Call("drive", json::object(), 10s), json("driven"));
  // Resets the pointer held inside the Result, which drops the first client and its connection.
  first->reset();
  // Waiting for the count to drop keeps the second client's drive from racing the server's cleanup
  // of the first.
  waitForClients(1);
  EXPECT_EQ((*second)->Call("drive", json::object(), 10s), json("driven"));
}

TEST_F(ManagerServerTest, EventsReachEveryClient) {
  start();
  // trySend on a four-slot channel never blocks the client's event callback.
  core::Channel<json> events(4);
  auto client = ManagerClient::Connect(socket_, [&](const json& event) { events.trySend(event); });
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Call("echo", json::object(), 10s));  // admitted by now
  server_->Broadcast(eventText("VPNStatusDidChange", "wireguard", json::array({"connected"})));
  // Waits for up to 10 s; the result is empty if no event came.
  auto event = events.receiveUntil(core::Clock::now() + 10s);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, json({{"event", "VPNStatusDidChange"}, {"service", "wireguard"}, {"args", json::array({"connected"})}}));
}

TEST_F(ManagerServerTest, StoppedServiceFailsCallsAndIsNotRunning) {
  start();
  auto client = ManagerClient::Connect(socket_, nullptr);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Call("echo", json::object(), 10s));
  server_->Stop();
  // The client learns of the end from its reader; wait for that rather than race it.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; (*client)->IsOpen() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::yield();
  }
  auto lost = (*client)->Call("echo", json::object(), 10s);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "the Veltrano service closed the connection");
  // Stop also removes the socket file, which is why a new connect reports that the service is not
  // running.
  EXPECT_FALSE(fs::exists(socket_));
  auto missing = ManagerClient::Connect(socket_, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kServiceNotRunning));
  EXPECT_EQ(missing.error().text(), "the Veltrano service is not running");
}

// start() succeeds over a socket file that nobody answers on. A second server on the same path is
// refused while the first answers. A regular file at the path is refused instead of replaced.
TEST_F(ManagerServerTest, SocketPathIsClaimedOnlyFromLeftovers) {
  fs::create_directories(socket_.parent_path());
  {
    // A socket file nobody listens on, as a killed service leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    // bind creates the socket file, and closing without listen leaves the file with nobody behind
    // it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  start();
  ManagerServer second(ServerOptions{socket_, {"veltrano", std::nullopt}, std::make_shared<FakeSessions>()},
                       testMethods());
  auto taken = second.Start();
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "another manager service answers on " + socket_.string());
  server_.reset();
  std::ofstream(socket_) << "not a socket";
  // The same object is started a second time after its first Start failed.
  auto blocked = second.Start();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), socket_.string() + " exists and is not a socket");
}

// Connects as uid and gid 65534 with `groups` as the supplementary groups, sends one request and
// returns the first answer. The child makes system calls only: the parent has threads.
json callAsNobody(const fs::path& path, std::vector<gid_t> groups) {
  const std::string request = frame(R"({"id":1,"method":"echo","params":{}})");
  // The address and request are prepared before fork, so the child only reads them from its copy
  // of memory.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  int out[2];
  // Failures come back as JSON strings that match no expected answer, so they show up in the
  // test's failure output.
  if (::pipe(out) < 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // Groups and gid are dropped before the uid, because after setresuid to 65534 the process may
    // no longer change them. Each exit code names the step that failed.
    if (::setgroups(groups.size(), groups.data()) < 0 || ::setresgid(65534, 65534, 65534) < 0 ||
        ::setresuid(65534, 65534, 65534) < 0) {
      ::_exit(2);
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) ::_exit(3);
    // A refused caller may find the connection closed before its request is written; it still reads.
    [[maybe_unused]] ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096] = {};
    std::size_t have = 0;
    // Only the low two header bytes are read, which is enough for an answer that fits the
    // 4096-byte buffer. The loop stops once the header and that many body bytes are in, or on end
    // of file or an error.
    auto length = [&] { return std::size_t{static_cast<unsigned char>(buffer[2])} << 8 | static_cast<unsigned char>(buffer[3]); };
    while (have < 4 || have < 4 + length()) {
      ssize_t n = ::read(fd, buffer + have, sizeof buffer - have);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    // The raw frame is passed on through the pipe, so the parent can parse it with readFrame.
    if (::write(out[1], buffer, have) < 0) ::_exit(5);
    ::_exit(0);
  }
  ::close(out[1]);
  auto answer = readFrame(out[0]);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that did not exit with 0 is reported as "child failed", whatever its answer was.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  if (!answer || !*answer) return "no answer";
  return json::parse(**answer);
}

TEST_F(ManagerServerTest, CallersCheckedByTheirCredentials) {
  // Connecting as another uid needs setresuid, so the test is skipped when not run as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  constexpr gid_t kAllowed = 4242;
  start({"vpn-users", kAllowed});
  // Others get read and search on the directory so that uid 65534 can reach the socket beneath it.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const json kAdmitted = {{"id", 1}, {"result", json::object()}};
  struct Case {
    const char* name;
    std::vector<gid_t> groups;
    json answer;
  } cases[] = {
      {"member of the group", {100, kAllowed}, kAdmitted},
      {"outside the group",
       {100},
       {{"id", nullptr}, {"error", "access denied: uid 65534 is not root, not in group vpn-users and has no active session"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(callAsNobody(socket_, c.groups), c.answer) << c.name;
  // The test process runs as root and is admitted whatever its groups are.
  auto root = ManagerClient::Connect(socket_, nullptr);
  ASSERT_TRUE(root);
  EXPECT_EQ((*root)->Call("echo", json::object(), 10s), json::object());
}

}  // namespace
}  // namespace veltrano::manager
