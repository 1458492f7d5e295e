// Test helper for the kill switch's namespace test; every mode runs in the namespace it is started in.
//   switch SERVER_IP... -- IFNAME   a kill switch over nftables, driven by lines on stdin:
//                                   enable, activate, deactivate, remove; answers "ok" or "error: TEXT"
//   serve                           TCP port 7070 (accepts, says "hi") and a UDP echo on port 53, all addresses
//   tcp IP                          connects to IP:7070 and reads "hi"; exit 0 on success (2 s limit)
//   dns IP                          sends a DNS query to IP:53 and waits for the answer (2 s limit)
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

int runSwitch(const std::vector<std::string>& args) {
  std::vector<std::string> servers;
  std::string iface;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      if (i + 1 < args.size()) iface = args[i + 1];
      break;
    }
    servers.push_back(args[i]);
  }
  firewall::KillSwitch ks;
  ks.SetAllowedIPs(servers);
  ks.SetVPNInterface(iface);
  for (std::string line; std::getline(std::cin, line);) {
    core::Status st;
    if (line == "enable") ks.SetEnabled(true);
    else if (line == "activate") st = ks.Activate();
    else if (line == "deactivate") st = ks.Deactivate();
    else if (line == "remove") st = ks.RemoveRules();
    else st = core::fail("unknown command " + line);
    if (st) std::cout << "ok" << std::endl;
    else std::cout << "error: " << st.error().text() << std::endl;
  }
  return 0;
}

int serve() {
  int tcp = socket(AF_INET6, SOCK_STREAM, 0);
  int udp = socket(AF_INET6, SOCK_DGRAM, 0);
  int off = 0, on = 1;
  for (int fd : {tcp, udp}) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(7070);
  if (bind(tcp, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(tcp, 16) != 0) return 1;
  any.sin6_port = htons(53);
  if (bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return 1;
  std::cout << "listening" << std::endl;
  for (;;) {
    pollfd p[2] = {{tcp, POLLIN, 0}, {udp, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[0].revents & POLLIN) {
      int c = accept(tcp, nullptr, nullptr);
      if (c >= 0) {
        [[maybe_unused]] ssize_t n = write(c, "hi", 2);
        close(c);
      }
    }
    if (p[1].revents & POLLIN) {
      char buf[1500];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 2) {
        buf[2] = static_cast<char>(buf[2] | 0x80);  // the answer bit
        sendto(udp, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
}

int tcpProbe(const std::string& ip) {
  socklen_t len = 0;
  sockaddr_storage to = parse(ip, 7070, len);
  int fd = socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), len) != 0 && errno != EINPROGRESS) return 1;
  char buf[2];
  if (!waitReadable(fd, 2000)) return 1;
  return read(fd, buf, 2) == 2 && std::memcmp(buf, "hi", 2) == 0 ? 0 : 1;
}

int dnsProbe(const std::string& ip) {
  socklen_t len = 0;
  sockaddr_storage to = parse(ip, 53, len);
  int fd = socket(to.ss_family, SOCK_DGRAM, 0);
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
  if (mode == "tcp" && args.size() == 1) return tcpProbe(args[0]);
  if (mode == "dns" && args.size() == 1) return dnsProbe(args[0]);
  if (mode == "tun" && args.size() == 1) return tunReflect(args[0]);
  return 2;
}
