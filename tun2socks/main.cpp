// tun2socks: serves a TUN device and carries its TCP and UDP traffic through a Shadowsocks server.
#include <cstdlib>
#include <span>

#include "tun2socks/log.h"
#include "tun2socks/options.h"
#include "tun2socks/tunnel.h"

using namespace veltrano::tun2socks;

int main(int argc, char** argv) {
  auto options = parse_options(std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)),
                               std::getenv(kPasswordVariable));
  if (!options) {
    write_log(LogLevel::error, options.error());
    return 2;
  }
  set_log_level(options->log_level);
  auto tunnel = Tunnel::create(*options);
  if (!tunnel) {
    write_log(LogLevel::error, tunnel.error());
    return 1;
  }
  return (*tunnel)->run();
}
