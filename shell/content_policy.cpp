/*
 * Finds the page's Content-Security-Policy meta tag by its exact attribute text and returns its
 * content up to the next double quote, or empty when either is absent.
 */
#include "content_policy.h"

namespace veltrano::shell {

std::string_view contentPolicyOf(std::string_view html) {
  constexpr std::string_view kStart = R"(<meta http-equiv="Content-Security-Policy" content=")";
  std::size_t at = html.find(kStart);
  if (at == std::string_view::npos) return {};
  std::string_view rest = html.substr(at + kStart.size());
  std::size_t end = rest.find('"');
  if (end == std::string_view::npos) return {};
  return rest.substr(0, end);
}

}  // namespace veltrano::shell
