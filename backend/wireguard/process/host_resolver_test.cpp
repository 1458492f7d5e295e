/*
 * Drives resolveEndpointHost through FakeHostResolver with one answer set per family, checking the
 * chosen address or failure text, whether any lookup ran, and the timeout when both answers are
 * held back.
 */
#include "wireguard/process/host_resolver.h"

#include <gtest/gtest.h>

#include "wireguard/process/tests/fake_host_resolver.h"

namespace veltrano::wireguard::process {
namespace {

using namespace std::chrono_literals;
using test::FakeHostResolver;
using Answer = FakeHostResolver::Answer;
using Addresses = std::vector<std::string>;

// `lookedUp` false marks the cases settled before any lookup: literal addresses and an endpoint
// without a port.
struct Case {
  const char* name;
  std::string endpoint;
  Answer v4, v6;
  std::string want;       // the address, or the error text
  bool lookedUp = true;
};

TEST(HostResolverTest, Answers) {
  // In "first answer wins" the IPv4 answer is marked true, which, as the timeout test shows, keeps
  // it back until release(), so the IPv6 address wins although IPv4 is listed first.
  const std::vector<Case> cases = {
      {"ipv4 literal", "192.0.2.1:51820", {}, {}, "192.0.2.1", false},
      {"bracketed ipv6 literal", "[2001:db8::1]:51820", {}, {}, "2001:db8::1", false},
      {"ipv4 only", "vpn.test:1", {Addresses{"192.0.2.7", "192.0.2.8"}}, {}, "192.0.2.7"},
      {"ipv6 only", "vpn.test:1", {}, {Addresses{"2001:db8::7"}}, "2001:db8::7"},
      {"first answer wins", "vpn.test:1", {Addresses{"192.0.2.7"}, true}, {Addresses{"2001:db8::7"}}, "2001:db8::7"},
      {"an error and no address", "vpn.test:1", {core::fail("lookup vpn.test: server misbehaving")}, {},
       "DNS resolution failed for vpn.test: lookup vpn.test: server misbehaving"},
      {"an error then an address", "vpn.test:1", {core::fail("lookup failed")}, {Addresses{"2001:db8::7"}}, "2001:db8::7"},
      {"no addresses", "vpn.test:1", {}, {}, "no IP addresses found for vpn.test"},
      {"no port", "vpn.test", {}, {}, "invalid endpoint format: address vpn.test: missing port in address", false},
  };
  for (const auto& c : cases) {
    auto resolver = std::make_shared<FakeHostResolver>();
    resolver->set(AddressFamily::ipv4, c.v4);
    resolver->set(AddressFamily::ipv6, c.v6);
    auto got = resolveEndpointHost(core::Context::background(), resolver, c.endpoint);
    EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.name;
    EXPECT_EQ(resolver->lookups() > 0, c.lookedUp) << c.name;
    // Lets any held-back lookup finish, so no thread stays blocked after the case.
    resolver->release();
  }
}

TEST(HostResolverTest, BothLookupsTooSlow) {
  auto resolver = std::make_shared<FakeHostResolver>();
  resolver->set(AddressFamily::ipv4, {Addresses{"192.0.2.7"}, true});
  resolver->set(AddressFamily::ipv6, {Addresses{"2001:db8::7"}, true});
  // Both answers are held past the 50 ms timeout, so the failure wraps the context's deadline
  // text.
  auto got = resolveEndpointHost(core::Context::background(), resolver, "slow.test:1", 50ms);
  resolver->release();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("DNS resolution timeout for slow.test after ")) << got.error().text();
  EXPECT_TRUE(got.error().text().ends_with(": context deadline exceeded")) << got.error().text();
}

}  // namespace
}  // namespace veltrano::wireguard::process
