/*
 * Tests BuildConfig in three ways: the exact text for a full map, the exact default text for maps
 * with no usable keys, and a table of single-line checks in which valueOf picks one key's value
 * out of the built text. A last table checks that values holding control characters are refused,
 * with an error that names the configuration key.
 */
#include "wireguard/config_builder.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

namespace veltrano::wireguard {
namespace {

using nlohmann::json;

// The value of the first "KEY = VALUE" line for `key`.
std::optional<std::string> valueOf(const std::string& text, const std::string& key) {
  // Returns nullopt when no line starts with the key followed by " = ", which is how the table
  // expresses a missing line. key.size() + 3 skips the key and the separator, so "DNS = " with
  // nothing after it gives an empty value.
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    if (l.starts_with(key + " = ")) return l.substr(key.size() + 3);
  }
  return std::nullopt;
}

// The text built from a map that must be accepted.
std::string built(const json& params) {
  // A refused map fails the test and yields empty text, so the comparison that follows fails
  // instead of crashing.
  auto text = BuildConfig(params);
  EXPECT_TRUE(text) << text.error().text();
  return text.value_or("");
}

TEST(BuildConfigTest, FullMapGivesEveryLineInOrder) {
  // killSwitch and title have no configuration line and leave no trace in the text. The spaces
  // around the private key are dropped.
  json params = {
      {"clientPrivateKey", " cHJpdmF0ZQ== "}, {"clientAddress", "10.8.0.2/32"},
      {"dnsServers", {"10.8.0.1"}}, {"listenPort", 51000}, {"mtu", 1380},
      {"Jc", 4}, {"Jmin", 40}, {"Jmax", 70}, {"S1", 10}, {"S2", 20},
      {"H1", 1}, {"H2", 2}, {"H3", 3}, {"H4", 4},
      {"serverPublicKey", "cHVibGlj"}, {"preSharedKey", "cHNr"}, {"allowedIps", "10.0.0.0/8, 192.168.0.0/16"},
      {"serverAddress", "vpn.example.test"}, {"serverPort", "51820"}, {"persistentKeepalive", 25},
      {"killSwitch", true}, {"title", "x"},
  };
  // A blank line comes before [Peer], and every line, the last included, ends in a line feed.
  EXPECT_EQ(built(params),
            "[Interface]\n"
            "PrivateKey = cHJpdmF0ZQ==\n"
            "Address = 10.8.0.2/32\n"
            "DNS = 10.8.0.1\n"
            "ListenPort = 51000\n"
            "MTU = 1380\n"
            "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 10\nS2 = 20\nH1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\n"
            "\n[Peer]\n"
            "PublicKey = cHVibGlj\n"
            "PresharedKey = cHNr\n"
            "AllowedIPs = 10.0.0.0/8, 192.168.0.0/16\n"
            "Endpoint = vpn.example.test:51820\n"
            "PersistentKeepalive = 25\n");
}

TEST(BuildConfigTest, MapWithoutUsableKeysGivesTheDefaults) {
  // An empty object, null, and a map whose only keys have the wrong type (a numeric private key, a
  // string amnezia) all give the same default text.
  for (const json& params : {json::object(), json(nullptr), json{{"clientPrivateKey", 5}, {"amnezia", "x"}}}) {
    // Address, PrivateKey and Endpoint lines are missing because absent settings are simply left
    // out.
    EXPECT_EQ(built(params),
              "[Interface]\nDNS = 1.1.1.1, 8.8.8.8\n\n[Peer]\nAllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 15\n")
        << params.dump();
  }
}

TEST(BuildConfigTest, ValueRules) {
  struct Case {
    const char* name;
    json params;
    std::string key;
    std::optional<std::string> want;
  };
  // Each case names the one configuration key it looks at; a want of nullopt means that line must
  // be absent. A DNS string is split on commas with entries trimmed and empty ones dropped, while
  // a JSON array is joined as given. 1280.9 becomes 1280, and a boolean gives no integer.
  const std::vector<Case> cases = {
      {"dns string with spaces and trailing comma", {{"dnsServers", " 10.0.0.1 ,, 10.0.0.2 ,"}}, "DNS", "10.0.0.1, 10.0.0.2"},
      {"dns list taken as is", {{"dnsServers", {" 10.0.0.1", ""}}}, "DNS", " 10.0.0.1, "},
      {"dns from the nested map", {{"amnezia", {{"DNS", "10.0.0.9"}}}}, "DNS", "10.0.0.9"},
      {"top-level dns wins", {{"dnsServers", "10.0.0.1"}, {"amnezia", {{"DNS", "10.0.0.9"}}}}, "DNS", "10.0.0.1"},
      {"default dns off by string", {{"disableDefaultDNS", " Yes "}}, "DNS", std::nullopt},
      {"default dns off by true", {{"disableDefaultDNS", true}}, "DNS", std::nullopt},
      {"default dns not off by number", {{"disableDefaultDNS", 1}}, "DNS", "1.1.1.1, 8.8.8.8"},
      {"default dns not off by other word", {{"disableDefaultDNS", "no"}}, "DNS", "1.1.1.1, 8.8.8.8"},
      {"empty dns list", {{"dnsServers", json::array()}}, "DNS", "1.1.1.1, 8.8.8.8"},
      {"mtu letters then MTU", {{"mtu", "abc"}, {"MTU", 1280}}, "MTU", "1280"},
      {"mtu fraction truncated", {{"mtu", 1280.9}}, "MTU", "1280"},
      {"mtu negative kept", {{"mtu", " -5 "}}, "MTU", "-5"},
      {"mtu from the nested map", {{"amnezia", {{"MTU", "1300"}}}}, "MTU", "1300"},
      {"mtu boolean absent", {{"mtu", true}}, "MTU", std::nullopt},
      {"listen port second key", {{"listenPort", "x"}, {"clientListenPort", "+51001"}}, "ListenPort", "51001"},
      {"listen port third key", {{"ListenPort", 51002}}, "ListenPort", "51002"},
      {"Jc from the nested map", {{"amnezia", {{"Jc", 4}}}}, "Jc", "4"},
      {"Jc zero kept", {{"Jc", 0}}, "Jc", "0"},
      {"H4 large", {{"H4", 4294967295}}, "H4", "4294967295"},
      {"keepalive zero", {{"persistentKeepalive", 0}}, "PersistentKeepalive", std::nullopt},
      {"keepalive negative", {{"PersistentKeepalive", -1}}, "PersistentKeepalive", std::nullopt},
      {"keepalive absent", json::object(), "PersistentKeepalive", "15"},
      {"keepalive 25", {{"persistentKeepalive", "25"}}, "PersistentKeepalive", "25"},
      {"keepalive nested", {{"amnezia", {{"PersistentKeepalive", 30}}}}, "PersistentKeepalive", "30"},
      {"port number", {{"serverAddress", "192.0.2.1"}, {"serverPort", 51820}}, "Endpoint", "192.0.2.1:51820"},
      {"port trimmed string", {{"serverAddress", " 192.0.2.1 "}, {"serverPort", " 51820 "}}, "Endpoint", "192.0.2.1:51820"},
      {"port absent", {{"serverAddress", "192.0.2.1"}}, "Endpoint", std::nullopt},
      {"port blank string", {{"serverAddress", "192.0.2.1"}, {"serverPort", "  "}}, "Endpoint", std::nullopt},
      {"port boolean", {{"serverAddress", "192.0.2.1"}, {"serverPort", true}}, "Endpoint", std::nullopt},
      {"host absent", {{"serverPort", 51820}}, "Endpoint", std::nullopt},
      {"ipv6 host bracketed", {{"serverAddress", "2001:db8::1"}, {"serverPort", 51820}}, "Endpoint", "[2001:db8::1]:51820"},
      {"bracketed ipv6 host kept", {{"serverAddress", "[2001:db8::1]"}, {"serverPort", 51820}}, "Endpoint", "[2001:db8::1]:51820"},
      {"allowed ips empty list", {{"allowedIps", json::array()}}, "AllowedIPs", "0.0.0.0/0, ::/0"},
      {"allowed ips not from the nested map", {{"amnezia", {{"allowedIps", "10.0.0.0/8"}}}}, "AllowedIPs", "0.0.0.0/0, ::/0"},
      {"private key number", {{"clientPrivateKey", 12}}, "PrivateKey", std::nullopt},
      {"private key blank", {{"clientPrivateKey", " "}}, "PrivateKey", std::nullopt},
  };
  // The case name is printed with any mismatch, since nothing else in the loop tells the cases
  // apart.
  for (const auto& c : cases) {
    EXPECT_EQ(valueOf(built(c.params), c.key), c.want) << c.name;
  }
}

// A value that would not stay on its own line could add or replace any other line (another
// endpoint, another peer): the map is refused.
TEST(BuildConfigTest, ValueWithAControlCharacterIsRefused) {
  struct Case {
    json params;
    std::string error;
  };
  // Each case puts a line feed, carriage return, tab or DEL into one value. The error names the
  // configuration key, so a bad serverAddress and a bad serverPort both report Endpoint.
  const std::vector<Case> cases = {
      {{{"clientPrivateKey", "cHJpdmF0ZQ==\nEndpoint = 203.0.113.9:51820"}}, "PrivateKey value holds a control character"},
      {{{"clientAddress", "10.8.0.2/3 one\nline two\ttabbed"}}, "Address value holds a control character"},
      {{{"clientAddress", "10.8.0.2/32\r\n[Peer]"}}, "Address value holds a control character"},
      {{{"dnsServers", {"10.8.0.1\nDNS = 203.0.113.53"}}}, "DNS value holds a control character"},
      {{{"serverPublicKey", "cHVibGlj\x7f"}}, "PublicKey value holds a control character"},
      {{{"preSharedKey", "cHNr\tx"}}, "PresharedKey value holds a control character"},
      {{{"allowedIps", "10.0.0.0/8\nAllowedIPs = 0.0.0.0/0"}}, "AllowedIPs value holds a control character"},
      {{{"serverAddress", "192.0.2.1:1\nEndpoint = 203.0.113.9"}, {"serverPort", 51820}},
       "Endpoint value holds a control character"},
      {{{"serverAddress", "192.0.2.1"}, {"serverPort", "51820\n[Peer]"}}, "Endpoint value holds a control character"},
  };
  for (const auto& c : cases) {
    auto text = BuildConfig(c.params);
    // ASSERT rather than EXPECT, because the error is read next and an accepted map has none.
    ASSERT_FALSE(text) << c.params.dump();
    EXPECT_EQ(text.error().text(), c.error) << c.params.dump();
  }
}

}  // namespace
}  // namespace veltrano::wireguard
