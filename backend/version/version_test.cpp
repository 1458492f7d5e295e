/*
 * Checks that the reported values serialise to JSON in the declared member order, with the full
 * version equal to the version.
 */
#include "version/version.h"

#include <gtest/gtest.h>

namespace veltrano::version {
namespace {

TEST(VersionTest, ReportsTheBuildConstantsAsJson) {
  EXPECT_EQ(toJson(GetVersionInfo()).dump(),
            R"({"version":"0.1.1","buildNumber":"1","fullVersion":"0.1.1","appName":"Veltrano VPN",)"
            R"("appDisplayName":"Veltrano VPN - Fast & Secure"})");
}

}  // namespace
}  // namespace veltrano::version
