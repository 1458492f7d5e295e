// veltrano-devservice [--listen HOST:PORT] [--fixed-code CODE] [--beacons FILE]
// The local stand-in for the service's REST API. Ends on SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/process_log.h"
#include "devservice/service.h"

namespace {

using namespace veltrano;

int usage() {
  std::fputs("usage: veltrano-devservice [--listen HOST:PORT] [--fixed-code CODE] [--beacons FILE]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8787";
  devservice::ServiceOptions options;
  std::string beaconsFile;
  // Every flag takes a value, so a flag in the last position is a usage error.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--listen") listen = value;
    else if (arg == "--fixed-code") options.fixedCode = value;
    else if (arg == "--beacons") beaconsFile = value;
    else return usage();
  }
  // A fixed code must be exactly six digits, the same shape sixDigits produces.
  if (options.fixedCode && (options.fixedCode->size() != 6 ||
                            options.fixedCode->find_first_not_of("0123456789") != std::string::npos)) {
    std::fputs("veltrano-devservice: --fixed-code takes six digits\n", stderr);
    return 2;
  }
  auto colon = listen.rfind(':');
  int port = colon == std::string::npos ? -1 : std::atoi(listen.c_str() + colon + 1);
  if (port < 0 || port > 65535) return usage();
  std::string host = listen.substr(0, colon);

  std::vector<devservice::Beacon> beacons;
  if (!beaconsFile.empty()) {
    std::ifstream file(beaconsFile);
    std::stringstream text;
    text << file.rdbuf();
    // A missing or unreadable file stops start-up rather than running with no beacons.
    if (!file) {
      std::fprintf(stderr, "veltrano-devservice: cannot read %s\n", beaconsFile.c_str());
      return 1;
    }
    auto parsed = devservice::parseBeacons(text.str());
    if (!parsed) {
      std::fprintf(stderr, "veltrano-devservice: %s: %s\n", beaconsFile.c_str(), parsed.error().text().c_str());
      return 1;
    }
    beacons = std::move(*parsed);
  }

  // Signals are taken by sigwait below, on this thread only.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // The signals are blocked before any server thread exists. The threads inherit the mask, so
  // SIGINT and SIGTERM reach only the sigwait below.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  devservice::DevService service(options, std::move(beacons));
  httplib::Server server;
  service.mount(server);
  // bind_to_any_port returns the port it picked, which is printed so a caller can find the
  // service.
  int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    std::fprintf(stderr, "veltrano-devservice: cannot listen on %s\n", listen.c_str());
    return 1;
  }
  // The server loop runs on its own thread while this thread waits for a stop signal.
  std::thread serving([&] { server.listen_after_bind(); });
  std::printf("veltrano-devservice listening on http://%s:%d\n", host.c_str(), bound);
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  // stop ends listen_after_bind, and join then waits for in-flight handling to finish before exit.
  server.stop();
  serving.join();
  core::plog::info("Service stopped", {{"signal", signal}});
  return 0;
}
