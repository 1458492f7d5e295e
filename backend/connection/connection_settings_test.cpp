/*
 * Checks that ConnectionSettings starts with everything off and the address empty. It also checks
 * that values of the right type are taken as they are, including the spaces around the address.
 * Finally, it checks that those values survive maps with missing keys, mistyped values or no map
 * at all.
 */
#include "connection/connection_settings.h"

#include <gtest/gtest.h>

namespace veltrano::connection {
namespace {

TEST(ConnectionSettingsTest, KeysOfTheWrongTypeOrMissingKeepThePreviousValues) {
  ConnectionSettings settings;
  EXPECT_FALSE(settings.killSwitchEnabled());
  EXPECT_FALSE(settings.disconnectOnSleep());
  EXPECT_EQ(settings.serverIP(), "");

  settings.load({{"killSwitch", true}, {"disconnectOnSleep", true}, {"serverAddress", " 10.0.0.1 "}});
  EXPECT_TRUE(settings.killSwitchEnabled());
  EXPECT_TRUE(settings.disconnectOnSleep());
  EXPECT_EQ(settings.serverIP(), " 10.0.0.1 ");

  struct Case {
    const char* name;
    nlohmann::json params;
  };
  for (const auto& c : std::vector<Case>{
           {"missing keys", nlohmann::json::object()},
           {"wrong types", {{"killSwitch", "false"}, {"disconnectOnSleep", 0}, {"serverAddress", 1}}},
           {"not a map", nlohmann::json::array({false})},
       }) {
    settings.load(c.params);
    EXPECT_TRUE(settings.killSwitchEnabled()) << c.name;
    EXPECT_TRUE(settings.disconnectOnSleep()) << c.name;
    EXPECT_EQ(settings.serverIP(), " 10.0.0.1 ") << c.name;
  }

  // A map with a single key changes that setting alone, so disconnectOnSleep stays true.
  settings.load({{"killSwitch", false}});
  EXPECT_FALSE(settings.killSwitchEnabled());
  EXPECT_TRUE(settings.disconnectOnSleep());
}

}  // namespace
}  // namespace veltrano::connection
