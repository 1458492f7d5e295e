// Drives a tunnel's network changes through the real Linux backend, for the namespace test:
//   up DEVICE SERVER DNS...  makes the changes of a full IPv4 tunnel on DEVICE (rules, routes,
//                            DNS, guard, tuning), prints "up",
//                            and takes them back on SIGTERM or SIGINT, then prints "down";
//   clean                    what a client's start does first: removes a dead client's leftovers.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "network/system_network.h"

namespace net = veltrano::network;

namespace {

int up(const std::string& device, const std::string& server, const std::vector<std::string>& dns) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto network = net::linuxNetwork(net::commandsOf(veltrano::platform::systemCommandExecutor()));
  network->removeLeftovers();
  if (auto ok = network->addServerRoute(server, {}); !ok) {
    std::fprintf(stderr, "rules: %s\n", ok.error().text().c_str());
    return 1;
  }
  const std::vector<net::RouteEntry> routes = {net::routeEntry("0.0.0.0/0"), net::routeEntry("::/0")};
  for (const auto& route : routes) {
    if (auto ok = network->addRoute(device, route); !ok) {
      std::fprintf(stderr, "route %s: %s\n", route.prefix.c_str(), ok.error().text().c_str());
      return 1;
    }
  }
  if (auto ok = network->setDNS(device, dns); !ok) std::fprintf(stderr, "dns: %s\n", ok.error().text().c_str());
  if (auto ok = network->addGuard({device, server, dns, true}); !ok) {
    std::fprintf(stderr, "guard: %s\n", ok.error().text().c_str());
    return 1;
  }
  network->applyTuning(device);
  std::printf("up\n");
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  network->revertDNS(device);
  for (const auto& route : routes) network->removeRoute(device, route);
  network->removeServerRoute(server);
  network->removeGuard();
  network->removeTuning();
  std::printf("down\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "up") return up(args[1], args[2], {args.begin() + 3, args.end()});
  if (args.size() == 1 && args[0] == "clean") {
    net::linuxNetwork(net::commandsOf(veltrano::platform::systemCommandExecutor()))->removeLeftovers();
    return 0;
  }
  std::fprintf(stderr, "usage: network_netns_tool up DEVICE SERVER DNS... | clean\n");
  return 2;
}
