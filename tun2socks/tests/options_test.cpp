#include "tun2socks/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace veltrano::tun2socks {
namespace {

// The password defaults to null, so unless one is passed, only a password inside the proxy address
// satisfies the password check.
std::expected<Options, std::string> parse(std::vector<const char*> args, const char* password = nullptr) {
  return parse_options(args, password);
}

TEST(Options, TakesTheClientsArgumentList) {
  // The proxy address carries no password, so the one passed beside the arguments is used.
  // -tcp-auto-tuning takes no value, so the token after it is read as the next flag.
  auto options = parse({"-device", "wintun", "-proxy", "ss://chacha20-ietf-poly1305@10.1.2.3:8388", "-interface",
                        "eth0", "-fwmark", "30324", "-mtu", "1420", "-tcp-sndbuf", "524288", "-tcp-rcvbuf", "524288", "-tcp-auto-tuning",
                        "-udp-timeout", "60s", "-loglevel", "error"},
                       "secret");
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->device, "wintun");
  EXPECT_EQ(options->proxy.method->name, "chacha20-ietf-poly1305");
  EXPECT_EQ(options->proxy.password, "secret");
  EXPECT_EQ(options->proxy.host, "10.1.2.3");
  EXPECT_EQ(options->proxy.port, 8388);
  EXPECT_EQ(options->outbound_interface, "eth0");
  EXPECT_EQ(options->fwmark, 30324u);
  EXPECT_EQ(options->mtu, 1420);
  EXPECT_EQ(options->tcp_sndbuf, 524288);
  EXPECT_EQ(options->tcp_rcvbuf, 524288);
  EXPECT_TRUE(options->tcp_auto_tuning);
  EXPECT_EQ(options->udp_timeout, std::chrono::seconds(60));
  EXPECT_EQ(options->log_level, LogLevel::error);
}

TEST(Options, ProxyAddressForms) {
  struct Case {
    std::string_view text;
    const char* password;
    std::string host;
    std::uint16_t port;
    std::string used_password;
  } cases[] = {
      {"ss://aes-128-gcm:pw@example.test:443", nullptr, "example.test", 443, "pw"},
      {"ss://aes-128-gcm:pw@example.test:443", "from-env", "example.test", 443, "from-env"},
      {"ss://xchacha20:p:w@x@[fd00::1]:8388", nullptr, "fd00::1", 8388, "p:w@x"},
  };
  // The second case shows a supplied password overriding the one in the address. The third splits
  // the method off at the first colon and the host off at the last '@', then strips the brackets
  // from the IPv6 host.
  for (const Case& c : cases) {
    auto proxy = parse_proxy(c.text, c.password);
    ASSERT_TRUE(proxy.has_value()) << c.text << ": " << proxy.error();
    EXPECT_EQ(proxy->host, c.host);
    EXPECT_EQ(proxy->port, c.port);
    EXPECT_EQ(proxy->password, c.used_password);
  }
}

TEST(Options, BadInputIsNamedWithoutEchoingThePassword) {
  struct Case {
    std::vector<const char*> args;
    std::string error;
  } cases[] = {
      {{"-proxy", "ss://aes-128-gcm:pw@h:1"}, "-device is required"},
      {{"-device", "tun0"}, "-proxy is required"},
      {{"-device", "tun0", "-proxy", "socks5://h:1"}, "-proxy: proxy address must start with ss://"},
      {{"-device", "tun0", "-proxy", "ss://rc4-md5:pw@h:1"}, "-proxy: unsupported encryption method: rc4-md5"},
      {{"-device", "tun0", "-proxy", "ss://aes-128-gcm@h:1"},
       "-proxy: no proxy password: set TUN2SOCKS_PASSWORD or give it in the address"},
      {{"-device", "tun0", "-proxy", "ss://aes-128-gcm:pw@h:99999"},
       "-proxy: proxy port: expected a whole number from 1 to 65535, got \"99999\""},
      {{"-device", "tun0", "-proxy", "ss://aes-128-gcm:pw@h"}, "-proxy: proxy address has no port"},
      {{"-device", "tun0", "-proxy", "ss://aes-128-gcm:pw@:80"}, "-proxy: proxy address has no host"},
      {{"-device", "tun0", "-proxy", "ss://aes-128-gcm:pw@[::1:80"},
       "-proxy: proxy address: expected [IPv6]:PORT after \"@\""},
      {{"-device", "tun0", "-mtu", "abc"}, "-mtu: expected a whole number from 576 to 65535, got \"abc\""},
      {{"-device", "tun0", "-fwmark", "-1"}, "-fwmark: expected a whole number from 0 to 4294967295, got \"-1\""},
      {{"-device", "tun0", "-udp-timeout", "soon"}, "-udp-timeout: invalid duration \"soon\" (examples: 60s, 500ms, 2m)"},
      {{"-device", "tun0", "-loglevel", "loud"}, "-loglevel: unknown level \"loud\""},
      {{"-device", "tun0", "-fast"}, "unknown flag \"-fast\""},
      {{"-device"}, "-device needs a value"},
      {{"-device", "a/b"}, "-device: invalid interface name \"a/b\""},
  };
  // Each case must fail with exactly the given message: the flag first, then the reason, with bad
  // values quoted as typed. A lone -device reports the missing value rather than the missing
  // proxy.
  for (const Case& c : cases) {
    auto options = parse(c.args);
    ASSERT_FALSE(options.has_value()) << c.error;
    EXPECT_EQ(options.error(), c.error);
  }
}

TEST(Options, Durations) {
  struct Case {
    std::string_view text;
    long long ms;
  } cases[] = {{"60s", 60000}, {"1.5s", 1500}, {"500ms", 500}, {"2m", 120000}, {"1h", 3600000}};
  for (const Case& c : cases) {
    auto duration = parse_duration(c.text);
    ASSERT_TRUE(duration.has_value()) << c.text;
    // Fractions are allowed, so 1.5s is 1500 ms.
    EXPECT_EQ(duration->count(), c.ms) << c.text;
  }
  // Rejected inputs are empty text, a zero or negative amount, a bare number, a space before the
  // unit, and the unknown unit d.
  for (std::string_view bad : {"", "0s", "-1s", "10", "5 s", "1d"}) EXPECT_FALSE(parse_duration(bad)) << bad;
}

}  // namespace
}  // namespace veltrano::tun2socks
