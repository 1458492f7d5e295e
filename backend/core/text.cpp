/*
 * Byte-wise ASCII helpers: trimSpace scans inward from both ends over six white-space bytes, and
 * lowerCase copies the input and lowers each byte in place.
 */
#include "core/text.h"

#include <algorithm>
#include <cctype>

namespace veltrano::core {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  // When every byte is white space, b meets e and the result is empty.
  return std::string(s.substr(b, e - b));
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  // Bytes go in as unsigned char because std::tolower needs non-negative values.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace veltrano::core
