// Test helper for the kill switch's namespace test; every mode runs in the namespace it is started in.
//   switch TRANSPORT... -- IFNAME   a kill switch over nftables letting each ADDRESS/PORT/tcp,udp
//                                   through, driven by lines on stdin: enable, activate,
//                                   widen TRANSPORT, adopt, state (ok when engaged as left by an
//                                   earlier run), deactivate, remove; answers "ok" or "error: TEXT"
//   serve                           TCP ports 7070 and 7071 (accept, say "hi") and a UDP echo on ports 53
//                                   and 67, all addresses
//   tcp IP [PORT]                   connects to IP:PORT (7070) and reads "hi"; exit 0 on success (2 s limit)
//   dns IP                          sends a DNS query to IP:53 and waits for the answer (2 s limit)
//   udp IP PORT [SOURCE_PORT]       the same query to IP:PORT, from SOURCE_PORT when given
//   tun IFNAME                      attaches to the TUN device IFNAME and reflects each UDP datagram to its sender
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "firewall/kill_switch.h"

using namespace veltrano;

namespace {

sockaddr_storage parse(const std::string& ip, uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    std::fprintf(stderr, "bad address %s\n", ip.c_str());
    std::exit(2);
  }
  return ss;
}

bool waitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// ADDRESS/PORT/PROTOCOLS, protocols separated by commas: 192.168.242.2/7070/tcp,udp
firewall::Transport transportArg(const std::string& text) {
  firewall::Transport t;
  size_t a = text.find('/'), b = text.rfind('/');
  t.address = text.substr(0, a);
  t.port = std::atoi(text.substr(a + 1, b - a - 1).c_str());
  std::string protocols = text.substr(b + 1);
  if (protocols.find("tcp") != std::string::npos) t.protocols.push_back(firewall::Protocol::tcp);
  if (protocols.find("udp") != std::string::npos) t.protocols.push_back(firewall::Protocol::udp);
  return t;
}

int runSwitch(const std::vector<std::string>& args) {
  std::vector<firewall::Transport> transports;
  std::string iface;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      if (i + 1 < args.size()) iface = args[i + 1];
      break;
    }
    transports.push_back(transportArg(args[i]));
  }
  firewall::KillSwitch ks;
  ks.SetVPNInterface(iface);
  core::Status armed = ks.SetAllowedTransports(transports);
  for (std::string line; std::getline(std::cin, line);) {
    core::Status st = armed;
    if (!armed) {
      std::cout << "error: " << armed.error().text() << std::endl;
      continue;
    }
    if (line == "enable") {
      ks.SetEnabled(true);
    } else if (line == "activate") {
      st = ks.Activate();
    } else if (line.starts_with("widen ")) {
      st = ks.Widen({transportArg(line.substr(6))}, "");
    } else if (line == "adopt") {
      if (!ks.AdoptLeftover()) st = core::fail("no block to adopt");
    } else if (line == "state") {
      auto state = ks.GetState();
      if (!state.engaged) st = core::fail("not engaged");
      else if (state.reason != firewall::kReasonLeftFromPreviousRun) st = core::fail("engaged for " + state.reason);
    } else if (line == "deactivate") {
      st = ks.Deactivate();
    } else if (line == "remove") {
      st = ks.RemoveRules();
    } else {
      st = core::fail("unknown command " + line);
    }
    if (st) std::cout << "ok" << std::endl;
    else std::cout << "error: " << st.error().text() << std::endl;
  }
  return 0;
}

// Listens on `port` of every address, IPv4 and IPv6.
int listenAny(int type, uint16_t port) {
  int fd = socket(AF_INET6, type, 0);
  int off = 0, on = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return -1;
  if (type == SOCK_STREAM && listen(fd, 16) != 0) return -1;
  return fd;
}

int serve() {
  std::vector<pollfd> fds;
  for (uint16_t port : {7070, 7071}) fds.push_back({listenAny(SOCK_STREAM, port), POLLIN, 0});
  const std::size_t firstUdp = fds.size();
  for (uint16_t port : {53, 67}) fds.push_back({listenAny(SOCK_DGRAM, port), POLLIN, 0});
  for (const auto& p : fds) {
    if (p.fd < 0) return 1;
  }
  std::cout << "listening" << std::endl;
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      if (i < firstUdp) {
        int c = accept(fds[i].fd, nullptr, nullptr);
        if (c >= 0) {
          [[maybe_unused]] ssize_t n = write(c, "hi", 2);
          close(c);
        }
        continue;
      }
      char buf[1500];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 2) {
        buf[2] = static_cast<char>(buf[2] | 0x80);  // the answer bit
        sendto(fds[i].fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
}

int tcpProbe(const std::string& ip, uint16_t port) {
  socklen_t len = 0;
  sockaddr_storage to = parse(ip, port, len);
  int fd = socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), len) != 0 && errno != EINPROGRESS) return 1;
  char buf[2];
  if (!waitReadable(fd, 2000)) return 1;
  return read(fd, buf, 2) == 2 && std::memcmp(buf, "hi", 2) == 0 ? 0 : 1;
}

// A DNS-shaped query to IP:PORT, from `sourcePort` when not 0; waits for the echo.
int udpProbe(const std::string& ip, uint16_t port, uint16_t sourcePort) {
  socklen_t len = 0;
  sockaddr_storage to = parse(ip, port, len);
  int fd = socket(to.ss_family, SOCK_DGRAM, 0);
  if (sourcePort != 0) {
    socklen_t fromLen = 0;
    sockaddr_storage from = parse(to.ss_family == AF_INET ? "0.0.0.0" : "::", sourcePort, fromLen);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), fromLen) != 0) return 1;
  }
  // Query id 0x5a5a, one question: "veltrano.test" A.
  const unsigned char query[] = {0x5a, 0x5a, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                 8, 'v', 'e', 'l', 't', 'r', 'a', 'n', 'o', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  if (sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&to), len) < 0) return 1;
  unsigned char buf[512];
  if (!waitReadable(fd, 2000)) return 1;
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n >= 2 && buf[0] == 0x5a && buf[1] == 0x5a ? 0 : 1;
}

// Swaps source and destination address and port of each UDP datagram; the checksums stay valid.
int tunReflect(const std::string& name) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return 1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) return 1;
  std::cout << "attached" << std::endl;
  unsigned char pkt[2048];
  for (;;) {
    ssize_t n = read(fd, pkt, sizeof pkt);
    if (n <= 0) continue;
    std::size_t addr, alen, l4;
    if ((pkt[0] >> 4) == 4 && n >= 28 && pkt[9] == IPPROTO_UDP) {
      addr = 12, alen = 4, l4 = static_cast<std::size_t>(pkt[0] & 0x0f) * 4;
    } else if ((pkt[0] >> 4) == 6 && n >= 48 && pkt[6] == IPPROTO_UDP) {
      addr = 8, alen = 16, l4 = 40;
    } else {
      continue;
    }
    for (std::size_t i = 0; i < alen; ++i) std::swap(pkt[addr + i], pkt[addr + alen + i]);
    std::swap(pkt[l4], pkt[l4 + 2]);
    std::swap(pkt[l4 + 1], pkt[l4 + 3]);
    [[maybe_unused]] ssize_t w = write(fd, pkt, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The long-running modes never outlive the test script that started them, however it ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  std::string mode = args[0];
  args.erase(args.begin());
  if (mode == "switch") return runSwitch(args);
  if (mode == "serve") return serve();
  auto port = [&](std::size_t i, int fallback) {
    return static_cast<uint16_t>(args.size() > i ? std::atoi(args[i].c_str()) : fallback);
  };
  if (mode == "tcp" && (args.size() == 1 || args.size() == 2)) return tcpProbe(args[0], port(1, 7070));
  if (mode == "dns" && args.size() == 1) return udpProbe(args[0], 53, 0);
  if (mode == "udp" && (args.size() == 2 || args.size() == 3)) return udpProbe(args[0], port(1, 0), port(2, 0));
  if (mode == "tun" && args.size() == 1) return tunReflect(args[0]);
  return 2;
}
