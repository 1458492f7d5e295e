/*
 * Pins the readers' rules on one text holding mixed-case keys, empty list entries, invalid MTUs, a
 * comment, an Endpoint in both sections and a double-bracketed peer header.
 */
#include "wireguard/process/config_reader.h"

#include <gtest/gtest.h>

namespace veltrano::wireguard::process {
namespace {

using Strings = std::vector<std::string>;

const char* kConfig =
    "[Interface]\n"
    "  PrivateKey = abc=\n"
    "ADDRESS = 10.8.0.2/24 , fd00::2/64\n"
    "DNS = 10.8.0.1,, 10.8.0.3 ,\n"
    "MTU = 0\n"
    "MTU = 9001\n"
    "MTU = words\n"
    "MTU = 1380\n"
    "Endpoint = 192.0.2.9:1\n"
    "# Table = off\n"
    "\n"
    "[Peer]\n"
    "AllowedIPs = 10.0.0.0/8,, 192.168.0.0/16\n"
    "Endpoint = vpn.example.test:51820\n"
    "[[peer]]\n"
    "AllowedIPs = 172.16.0.0/12\n";

TEST(ConfigReaderTest, Readers) {
  EXPECT_EQ(extractAddress(kConfig), "10.8.0.2/24");
  // Empty list entries are dropped.
  EXPECT_EQ(extractDNS(kConfig), (Strings{"10.8.0.1", "10.8.0.3"}));
  EXPECT_EQ(extractMTU(kConfig), 1380);
  // Only the first peer's AllowedIPs line counts; the second peer's is never read.
  EXPECT_EQ(extractAllowedIPs(kConfig), (Strings{"10.0.0.0/8", "192.168.0.0/16"}));
  EXPECT_EQ(extractEndpoint(kConfig), "vpn.example.test:51820");
  EXPECT_EQ(extractConfigValue(kConfig, "privatekey"), "abc=");
  // Not bound to peers, so the interface Endpoint, which comes first, wins.
  EXPECT_EQ(extractConfigValue(kConfig, "Endpoint"), "192.0.2.9:1");
  EXPECT_EQ(extractConfigValue(kConfig, "Table"), "");
}

TEST(ConfigReaderTest, MissingValues) {
  const char* bare = "[Interface]\nMTU = 12x\n[Peer]\n";
  EXPECT_EQ(extractAddress(bare), "");
  EXPECT_EQ(extractDNS(bare), Strings{});
  EXPECT_EQ(extractMTU(bare), 1420);
  EXPECT_EQ(extractAllowedIPs(bare), Strings{});
  // An Endpoint outside a peer section is ignored.
  EXPECT_EQ(extractEndpoint("[Interface]\nEndpoint = 192.0.2.1:5\n"), "");
  EXPECT_EQ(extractConfigValue("=x\nkey\n", "key"), "");
}

TEST(ConfigReaderTest, CacheKeepsValuesUntilCleared) {
  ConfigCache cache;
  EXPECT_EQ(cache.extractMTUCached("MTU = 1300\n"), 1300);
  EXPECT_EQ(cache.extractMTUCached("MTU = 1400\n"), 1300);
  EXPECT_EQ(cache.extractConfigValue("Address = 10.0.0.1/32\n", "Missing"), "");
  // The empty result cached for "missing" hides the new text until the cache is cleared.
  EXPECT_EQ(cache.extractConfigValue("Missing = now here\n", "missing"), "");
  cache.clearConfigCache();
  EXPECT_EQ(cache.extractMTUCached("MTU = 1400\n"), 1400);
  EXPECT_EQ(cache.extractConfigValue("Missing = now here\n", "MISSING"), "now here");
}

}  // namespace
}  // namespace veltrano::wireguard::process
