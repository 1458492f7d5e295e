#include "run_modes.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/test_program.h"
#include "manager/manager_client.h"
#include "platform/command_executor.h"

namespace veltrano::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(NormalizePathAbsTest, Cases) {
  std::string cwd = fs::current_path().string();
  EXPECT_EQ(normalizePathAbs(""), "");
  EXPECT_EQ(normalizePathAbs("/etc/wg.conf"), "/etc/wg.conf");
  EXPECT_EQ(normalizePathAbs("conf/wg.conf"), cwd + "/conf/wg.conf");
  EXPECT_EQ(normalizePathAbs("./a/../wg.conf"), cwd + "/wg.conf");
}

// Runs the real binary in `dir`, in a network namespace of its own (the tunnel modes clean up
// routes and tables of ours where they run), and returns its exit description and its output.
struct BinaryRun {
  std::string error;  // empty on exit status 0
  std::string output;
};
BinaryRun runBinary(const fs::path& dir, std::vector<std::string> args, core::Context ctx = core::Context::background()) {
  std::vector<std::string> argv = {"unshare", "--net", "env", "-C", dir.string(), "VELTRANO_DEV=1", VELTRANO_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = platform::systemCommandExecutor()->run(ctx, argv);
  return {out.error ? out.error->text() : "", out.output};
}

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("veltrano-entry-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "conf");
    std::ofstream(dir_ / "conf" / "wg.conf") << "[Interface]\n";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(EntryTest, ExitStatusesAndFatalLines) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::vector<std::string> lines;  // substrings the output must hold
  } cases[] = {
      {{"/processtunnel"}, "exit status 1",
       {R"("level":"fatal")", R"("message":"Missing config path for /processtunnel")"}},
      {{"/ProcessTunnel", "conf/missing.conf"}, "exit status 1",
       {R"("level":"fatal","config_path":")" + (dir_ / "conf/missing.conf").string() + "\"",
        R"("message":"Config file does not exist")"}},
      {{"/PROCESSTUNNEL", "conf/wg.conf", "ignored"}, "",
       {R"("config_path":")" + (dir_ / "conf/wg.conf").string() + "\"",
        R"("level":"error","error":"endpoint validation failed: )", R"("message":"Tunnel process failed")",
        R"("message":"Tunnel process completed")"}},
      {{"/processmanagerx"}, "exit status 1", {R"("message":"Desktop application failed to run")"}},
  };
  for (const auto& c : cases) {
    BinaryRun r = runBinary(dir_, c.args);
    EXPECT_EQ(r.error, c.error) << c.args[0] << "\n" << r.output;
    for (const auto& want : c.lines) EXPECT_NE(r.output.find(want), std::string::npos) << want << "\n" << r.output;
  }
}

// The manager service in a network namespace of its own, on a socket in the test's directory:
// it answers once its socket is there and ends with status 0 on SIGTERM, taking the socket away.
TEST_F(EntryTest, ManagerModeServesUntilTerminated) {
  for (std::string arg : {"/processmanager", "/ProcessManager"}) {
    std::string socket = (dir_ / "run" / "manager.sock").string();
    testing::TestProgram service({"/usr/bin/unshare", "--net", "env", "-C", dir_.string(), "VELTRANO_DEV=1",
                                  VELTRANO_BINARY, arg},
                                 {"VELTRANO_MANAGER_SOCKET=" + socket}, dir_ / "manager.err");
    ASSERT_TRUE(service.started());
    std::unique_ptr<manager::ManagerClient> client;
    // The socket appears once the service is ready; nothing else tells when that is.
    for (auto deadline = std::chrono::steady_clock::now() + 30s; !client && std::chrono::steady_clock::now() < deadline;) {
      if (auto made = manager::ManagerClient::Connect(socket, nullptr)) {
        client = std::move(*made);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    ASSERT_TRUE(client) << service.standardError();
    EXPECT_EQ(client->Call("wireguard.status", nlohmann::json::object(), 10s), nlohmann::json("disconnected"));
    EXPECT_EQ(client->Call("killSwitch.state", nlohmann::json::object(), 10s),
              nlohmann::json({{"engaged", false}, {"reason", ""}, {"active", false}}));
    client.reset();
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0) << service.standardError();
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_NE(service.standardError().find(R"("message":"Manager service stopped")"), std::string::npos)
        << service.standardError();
  }
}

}  // namespace
}  // namespace veltrano::app
