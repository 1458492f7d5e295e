/*
 * Turns the tun2socks argument list into Options. parse_options walks the arguments, folds a
 * leading "--" into "-", splits off an inline "=value" or else takes the next argument, and hands
 * each value to a checker: parse_integer for ranged numbers, parse_duration, parse_proxy or
 * parse_level. The first failure ends parsing with an error string that names the flag. -device
 * and -proxy are required only after the whole list is read, so they may come in any order. The
 * password passed in reaches parse_proxy unchanged.
 */
#include "tun2socks/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace veltrano::tun2socks {
namespace {

// The whole text must be consumed and both bounds are inclusive, so "80x" fails because from_chars
// stops at 'x', and an empty text fails as invalid_argument.
std::expected<long long, std::string> parse_integer(std::string_view flag, std::string_view text, long long low,
                                                    long long high) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
    return std::unexpected(fmt::format("{}: expected a whole number from {} to {}, got \"{}\"", flag, low, high, text));
  }
  return value;
}

// Matching is exact and case-sensitive, and "warning" is taken as another name for warn.
std::expected<LogLevel, std::string> parse_level(std::string_view text) {
  if (text == "debug") return LogLevel::debug;
  if (text == "info") return LogLevel::info;
  if (text == "warn" || text == "warning") return LogLevel::warn;
  if (text == "error") return LogLevel::error;
  if (text == "silent") return LogLevel::silent;
  return std::unexpected(fmt::format("-loglevel: unknown level \"{}\"", text));
}

}  // namespace

std::expected<std::chrono::milliseconds, std::string> parse_duration(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The unit is whatever follows the number, so "500ms" gives 500 and "ms". On a failed parse
  // `end` is the start and the error check below rejects it.
  const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  // A scale of 0 marks an unknown or missing unit, so a bare "60" is rejected.
  double scale = 0;
  if (unit == "ms") scale = 1;
  else if (unit == "s") scale = 1000;
  else if (unit == "m") scale = 60000;
  else if (unit == "h") scale = 3600000;
  // !(value > 0) also rejects NaN. The cap is one year in milliseconds.
  if (error != std::errc{} || scale == 0 || !(value > 0) || value * scale > 86400000.0 * 365) {
    return std::unexpected(fmt::format("invalid duration \"{}\" (examples: 60s, 500ms, 2m)", text));
  }
  // Rounds to the nearest millisecond, for example "1.5s" gives 1.5 * 1000 = 1500 ms.
  return std::chrono::milliseconds(static_cast<long long>(std::llround(value * scale)));
}

std::expected<ProxyAddress, std::string> parse_proxy(std::string_view text, const char* password) {
  constexpr std::string_view kScheme = "ss://";
  if (!text.starts_with(kScheme)) return std::unexpected(std::string("proxy address must start with ss://"));
  text.remove_prefix(kScheme.size());
  // The last '@' separates the host, so a password in the address may contain '@'.
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::unexpected(std::string("proxy address has no method before \"@\""));
  std::string_view user = text.substr(0, at);
  std::string_view endpoint = text.substr(at + 1);

  ProxyAddress proxy;
  // The method ends at the first ':', so the password may contain ':'. With no ':' the whole user
  // part is the method.
  const std::size_t colon = user.find(':');
  const std::string_view method = user.substr(0, colon);
  proxy.method = find_method(method);
  if (proxy.method == nullptr) return std::unexpected(fmt::format("unsupported encryption method: {}", method));
  // A password from the caller replaces one written in the address.
  if (password != nullptr) {
    proxy.password = password;
  } else if (colon != std::string_view::npos) {
    proxy.password = std::string(user.substr(colon + 1));
  }
  if (proxy.password.empty()) {
    return std::unexpected(fmt::format("no proxy password: set {} or give it in the address", kPasswordVariable));
  }

  std::string_view port;
  // Bracketed IPv6: "[::1]:8388" gives host "::1" and port "8388". The checks require a ':' right
  // after ']'.
  if (endpoint.starts_with('[')) {
    const std::size_t close = endpoint.find(']');
    if (close == std::string_view::npos || close + 1 >= endpoint.size() || endpoint[close + 1] != ':') {
      return std::unexpected(std::string("proxy address: expected [IPv6]:PORT after \"@\""));
    }
    proxy.host = std::string(endpoint.substr(1, close - 1));
    port = endpoint.substr(close + 2);
  } else {
    // Unbracketed, the last ':' splits host from port, so "example.org:8388" gives port "8388".
    const std::size_t last = endpoint.rfind(':');
    if (last == std::string_view::npos) return std::unexpected(std::string("proxy address has no port"));
    proxy.host = std::string(endpoint.substr(0, last));
    port = endpoint.substr(last + 1);
  }
  if (proxy.host.empty()) return std::unexpected(std::string("proxy address has no host"));
  // An empty port or port 0 fails here.
  const auto number = parse_integer("proxy port", port, 1, 65535);
  if (!number) return std::unexpected(number.error());
  proxy.port = static_cast<std::uint16_t>(*number);
  return proxy;
}

std::expected<Options, std::string> parse_options(std::span<const char* const> args, const char* password) {
  Options options;
  bool have_device = false;
  bool have_proxy = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view flag = args[i];
    // "--mtu" becomes "-mtu". A single-dash flag is left as is.
    if (flag.starts_with("--")) flag.remove_prefix(1);
    std::string_view value;
    bool inline_value = false;
    if (const std::size_t eq = flag.find('='); eq != std::string_view::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      inline_value = true;
    }
    if (flag == "-tcp-auto-tuning") {
      // The bare flag means true and never takes the next argument. An inline value means true
      // only for "true" or "1", so "=false" or "=yes" give false.
      options.tcp_auto_tuning = !inline_value || value == "true" || value == "1";
      continue;
    }
    static constexpr std::string_view kValued[] = {"-device", "-proxy", "-interface", "-fwmark", "-mtu", "-tcp-sndbuf",
                                                    "-tcp-rcvbuf", "-udp-timeout", "-loglevel"};
    // The error quotes the argument as given, including any "--" or "=value".
    if (std::find(std::begin(kValued), std::end(kValued), flag) == std::end(kValued)) {
      return std::unexpected(fmt::format("unknown flag \"{}\"", args[i]));
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", flag));
      // The next argument is taken even if it starts with '-'.
      value = args[++i];
    }
    if (flag == "-device") {
      // Allows at most 15 characters with no '/'.
      if (value.empty() || value.size() >= 16 || value.find('/') != std::string_view::npos) {
        return std::unexpected(fmt::format("-device: invalid interface name \"{}\"", value));
      }
      options.device = std::string(value);
      have_device = true;
    } else if (flag == "-proxy") {
      auto proxy = parse_proxy(value, password);
      if (!proxy) return std::unexpected("-proxy: " + proxy.error());
      options.proxy = std::move(*proxy);
      have_proxy = true;
    } else if (flag == "-interface") {
      // An empty value is accepted and leaves sockets unbound.
      if (value.size() > kMaxInterfaceName) {
        return std::unexpected(fmt::format("-interface: invalid interface name \"{}\"", value));
      }
      options.outbound_interface = std::string(value);
    } else if (flag == "-fwmark") {
      auto mark = parse_integer(flag, value, 0, 0xFFFFFFFF);
      if (!mark) return std::unexpected(mark.error());
      options.fwmark = static_cast<std::uint32_t>(*mark);
    } else if (flag == "-mtu") {
      auto mtu = parse_integer(flag, value, 576, 65535);
      if (!mtu) return std::unexpected(mtu.error());
      options.mtu = static_cast<int>(*mtu);
    } else if (flag == "-tcp-sndbuf" || flag == "-tcp-rcvbuf") {
      // The upper bound is 64 << 20 = 67108864 bytes.
      auto size = parse_integer(flag, value, 0, 64 << 20);
      if (!size) return std::unexpected(size.error());
      (flag == "-tcp-sndbuf" ? options.tcp_sndbuf : options.tcp_rcvbuf) = static_cast<int>(*size);
    } else if (flag == "-udp-timeout") {
      auto timeout = parse_duration(value);
      if (!timeout) return std::unexpected("-udp-timeout: " + timeout.error());
      options.udp_timeout = *timeout;
    } else {
      // Only -loglevel can reach this branch, because kValued admits no other flag.
      auto level = parse_level(value);
      if (!level) return std::unexpected(level.error());
      options.log_level = *level;
    }
  }
  // A repeated flag overwrites the earlier value. These checks run after every argument is read.
  if (!have_device) return std::unexpected(std::string("-device is required"));
  if (!have_proxy) return std::unexpected(std::string("-proxy is required"));
  return options;
}

}  // namespace veltrano::tun2socks
