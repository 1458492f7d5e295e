/*
 * Tests the Windows device code against the machine it runs on. The first test checks that a real
 * interface listing contains a loopback adapter that carries 127.0.0.1. The second checks that the
 * system sources report "windows" and that the fallback chain yields a well-formed UUID.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "device/device.h"
#include "device/network_interfaces.h"

namespace veltrano::device {
namespace {

// The adapter list as the system reports it (under Wine, the host's adapters).
TEST(ActiveInterface, RealListHasLoopback) {
  auto list = listNetworkInterfaces();
  ASSERT_TRUE(list) << list.error().text();
  auto lo = std::ranges::find_if(*list, [](const NetworkInterface& nic) { return nic.loopback; });
  ASSERT_NE(lo, list->end());
  EXPECT_NE(std::ranges::find(lo->addresses, std::string("127.0.0.1")), lo->addresses.end()) << lo->name;
}

TEST(SystemSources, AnswerForThisMachine) {
  auto sources = systemSources();
  EXPECT_EQ(sources->platform(), "windows");
  // Goes through the whole hardware, installation and random chain, so the UUID check still
  // applies when both system sources fail.
  UUIDResult uuid = GetSystemUUIDWithSource(*sources);
  EXPECT_TRUE(uuid.Success) << uuid.Error;
  EXPECT_TRUE(isValidUUID(uuid.UUID)) << uuid.UUID;
}

}  // namespace
}  // namespace veltrano::device
