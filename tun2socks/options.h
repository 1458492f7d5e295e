// The command line of tun2socks and the proxy address it names.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "tun2socks/cipher.h"

namespace veltrano::tun2socks {

// The environment variable that carries the proxy password, so that it never appears in the
// process list. A password inside the proxy address is used when the variable is unset.
inline constexpr const char* kPasswordVariable = "TUN2SOCKS_PASSWORD";

// The longest name -interface takes: Linux's IFNAMSIZ without its terminator; on Windows an
// interface is named by its alias ("Ethernet 2", "Local Area Connection"), up to IF_MAX_STRING_SIZE.
#ifdef _WIN32
inline constexpr std::size_t kMaxInterfaceName = 256;
#else
inline constexpr std::size_t kMaxInterfaceName = 15;
#endif

enum class LogLevel { debug, info, warn, error, silent };

struct ProxyAddress {
  const Method* method = nullptr;
  std::string password;
  std::string host;  // a name or an address literal, without brackets
  std::uint16_t port = 0;
};

struct Options {
  std::string device;
  ProxyAddress proxy;
  std::string outbound_interface;  // -interface: outbound sockets are bound to it when not empty
  std::uint32_t fwmark = 0;  // outbound sockets carry this mark (SO_MARK) when not 0
  int mtu = 1500;
  int tcp_sndbuf = 0;  // 0: the kernel's default
  int tcp_rcvbuf = 0;
  bool tcp_auto_tuning = false;
  std::chrono::milliseconds udp_timeout{60000};
  LogLevel log_level = LogLevel::info;
};

// "ss://METHOD:PASSWORD@HOST:PORT" or "ss://METHOD@HOST:PORT"; `password` (from the environment)
// wins over one in the address. The error names what is wrong without repeating the address.
std::expected<ProxyAddress, std::string> parse_proxy(std::string_view text, const char* password);

// Flags take their value as the next argument or after "=". `password` as in parse_proxy.
std::expected<Options, std::string> parse_options(std::span<const char* const> args, const char* password);

// "60s", "1.5s", "500ms", "2m".
std::expected<std::chrono::milliseconds, std::string> parse_duration(std::string_view text);

}  // namespace veltrano::tun2socks
