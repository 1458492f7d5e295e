/*
 * Checks the scheme rule against the shared address table. It also checks that OpenExternally
 * calls its launcher only for the addresses the rule accepts, in table order, and that a
 * launcher's own failure comes back unchanged.
 */
#include "system_browser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/openable_addresses.h"

namespace veltrano::shell {
namespace {

using testing::kAddresses;

TEST(SystemBrowserTest, OpensHttpsAndMailAddressesOnly) {
  for (const auto& c : kAddresses) EXPECT_EQ(IsOpenableExternally(c.address), c.openable) << c.address;
}

// The check comes before the platform's launcher: a refused address never reaches it, and a
// launcher's failure is the caller's.
TEST(SystemBrowserTest, OnlyOpenableAddressesReachTheLauncher) {
  std::vector<std::string> launched, expected;
  // This launcher always succeeds, so any refusal seen in the loop can only come from the check.
  auto launcher = [&](std::string_view address) -> core::Status {
    launched.emplace_back(address);
    return {};
  };
  for (const auto& c : kAddresses) {
    auto opened = OpenExternally(c.address, launcher);
    EXPECT_EQ(opened.has_value(), c.openable) << c.address;
    if (c.openable) expected.emplace_back(c.address);
    if (!opened) {
      EXPECT_EQ(opened.error().text(), "only https: and mailto: addresses are opened outside the app");
    }
  }
  EXPECT_EQ(launched, expected);
  // An openable address whose launcher fails must return the launcher's own text, not the refusal
  // message.
  auto failed = OpenExternally("https://example.test/", [](std::string_view) { return core::fail("no browser"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no browser");
}

}  // namespace
}  // namespace veltrano::shell
