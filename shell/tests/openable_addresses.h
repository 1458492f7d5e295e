#pragma once
// Addresses a page may ask to open outside the app, and whether the system is given each one.

namespace veltrano::shell::testing {

struct AddressCase {
  const char* address;
  bool openable;
};

inline constexpr AddressCase kAddresses[] = {
    {"https://accounts.example.test/o/oauth2/auth?client_id=a&state=b", true},
    {"HTTPS://example.test/", true},
    {"mailto:support@veltrano.test", true},
    {"http://example.test/", false},
    {"javascript:alert(1)", false},
    {"file:///etc/passwd", false},
    {"data:text/html,<script>x</script>", false},
    {"veltrano://app/serviceterms", false},
    {"https:", false},
    {"https://example.test/a b", false},
    {"https://example.test/\n", false},
    {"https://example.test/\x7f", false},
    {"https://b\xc3\xbc" "cher.test/", false},
    {"https://xn--bcher-kva.test/%C3%A4", true},
    {"", false},
};

}  // namespace veltrano::shell::testing
