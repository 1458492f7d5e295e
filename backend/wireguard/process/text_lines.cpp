/*
 * Breaks tool output and configuration text into lines, and lines into words.
 */
#include "text_lines.h"

#include <sstream>

namespace veltrano::wireguard::process {

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  // Empty input gives no lines, and a final "\n" adds no empty line: "a\n\nb\n" gives "a", "",
  // "b".
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string> splitFields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  // Stream extraction skips any run of spaces or tabs, so a blank line gives no fields.
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

}  // namespace veltrano::wireguard::process
