// Drives ShadowsocksService in a test namespace and prints what the front end would see.
//   service_probe PARAMS_JSON check COMMAND...   Connect, run COMMAND, Disconnect
//   service_probe PARAMS_JSON drop               Connect, then wait (at most 30 s) for the
//                                                tunnel to drop by itself
// Every event is printed as "event NAME ARG"; the exit status is 0 when each step succeeded.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "shadowsocks/service.h"

extern char** environ;

namespace {

class PrintingEmitter final : public veltrano::connection::EventEmitter {
 public:
  void emit(const std::string& name, const nlohmann::json& args) override {
    std::printf("event %s %s\n", name.c_str(), args.dump().c_str());
    std::fflush(stdout);
  }
};

int runCommand(char** argv) {
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return 127;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace veltrano::shadowsocks;
  if (argc < 3) {
    std::fprintf(stderr, "usage: service_probe PARAMS_JSON check COMMAND... | drop\n");
    return 2;
  }
  const nlohmann::json params = nlohmann::json::parse(argv[1], nullptr, false);
  auto service = ShadowsocksService::create(std::make_shared<PrintingEmitter>());
  std::promise<void> dropped;
  service->SetOnUnexpectedDisconnect([&] {
    std::printf("unexpected disconnect\n");
    std::fflush(stdout);
    dropped.set_value();
  });
  auto connected = service->Connect(params);
  if (!connected) {
    std::printf("connect failed: %s\n", connected.error().text().c_str());
    service->Close();
    return 1;
  }
  std::printf("status %s\n", connected->c_str());
  std::fflush(stdout);
  int result = 0;
  if (std::string(argv[2]) == "check") {
    result = runCommand(argv + 3);
    auto status = service->Disconnect();
    std::printf("status %s\n", status ? status->c_str() : "?");
  } else if (dropped.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::printf("no unexpected disconnect reported\n");
    result = 1;
  }
  service->Close();
  return result;
}
