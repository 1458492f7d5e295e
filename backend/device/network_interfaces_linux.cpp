/*
 * Builds the interface list on Linux from getifaddrs. That call returns one entry per address, so
 * entries are merged by name into one NetworkInterface each, in first-seen order.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>

#include "device/network_interfaces.h"

namespace veltrano::device {

core::Result<std::vector<NetworkInterface>> listNetworkInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return core::failWrap("getifaddrs", core::Error(core::errnoText(errno)));
  std::vector<NetworkInterface> out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // A linear search by name. The up and loopback flags are taken from the first entry seen for
    // each name.
    auto it = std::ranges::find(out, std::string_view(a->ifa_name), &NetworkInterface::name);
    if (it == out.end()) {
      it = out.insert(out.end(), NetworkInterface{a->ifa_name, (a->ifa_flags & IFF_UP) != 0,
                                                  (a->ifa_flags & IFF_LOOPBACK) != 0, {}});
    }
    // Entries with no address still create the interface, so interfaces without addresses appear
    // with an empty address list.
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    it->addresses.emplace_back(text);
  }
  // Freed only after every name and address has been copied into owned strings.
  freeifaddrs(list);
  return out;
}

}  // namespace veltrano::device
