/*
 * Decides whether an address may leave the app and, if so, passes it to a launcher the caller
 * supplies. IsOpenableExternally requires every byte to be printable ASCII and the address to
 * begin with one of the listed schemes. OpenExternally runs that check first, calls the launcher
 * only on success, and returns the launcher's status unchanged.
 */
#include "system_browser.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace veltrano::shell {

namespace {

constexpr std::array<std::string_view, 2> kOpenableSchemes = {"https:", "mailto:"};

bool startsWithScheme(std::string_view address, std::string_view scheme) {
  // The address must be longer than the scheme, so a bare "https:" with nothing after it is
  // refused.
  if (address.size() <= scheme.size()) return false;
  return std::equal(scheme.begin(), scheme.end(), address.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(b)) == a; });
}

}  // namespace

bool IsOpenableExternally(std::string_view address) {
  bool printable = std::all_of(address.begin(), address.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    // Space, every control character, 0x7f and every byte of a multi-byte UTF-8 sequence (all at
    // or above 0x80) fail. An empty address passes this test but matches no scheme.
    return byte > 0x20 && byte < 0x7f;
  });
  return printable && std::any_of(kOpenableSchemes.begin(), kOpenableSchemes.end(),
                                  [&](std::string_view scheme) { return startsWithScheme(address, scheme); });
}

core::Status OpenExternally(std::string_view address, const SystemLauncher& launch) {
  if (!IsOpenableExternally(address)) return core::fail("only https: and mailto: addresses are opened outside the app");
  return launch(address);
}

}  // namespace veltrano::shell
