#include "base64.h"

#include <array>
#include <cstdint>

namespace veltrano::auth {

namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> stdDecodeTable() {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < kStdAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kStdAlphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}

core::Error illegalByte(std::size_t at) { return core::Error::format("illegal base64 data at input byte {}", at); }

}  // namespace

std::string base64URLEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out += kURLAlphabet[(v >> shift) & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kURLAlphabet[(v >> 18) & 63];
    out += kURLAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kURLAlphabet[(v >> 6) & 63];
  }
  return out;
}

core::Result<std::string> base64StdDecode(std::string_view text) {
  static constexpr auto table = stdDecodeTable();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t v = 0;
  int digits = 0;   // of the current quantum
  int padding = 0;  // '=' seen so far; only padding may follow the first
  for (std::size_t k = 0; k < text.size(); ++k) {
    char c = text[k];
    if (c == '\r' || c == '\n') continue;  // line breaks of wrapped text are skipped
    if (padding > 0 || c == '=') {
      if (c != '=' || digits < 2 || digits + padding >= 4) return core::fail(illegalByte(k));
      ++padding;
      continue;
    }
    int8_t d = table[static_cast<unsigned char>(c)];
    if (d < 0) return core::fail(illegalByte(k));
    v = v << 6 | static_cast<uint32_t>(d);
    if (++digits == 4) {
      out += static_cast<char>(v >> 16);
      out += static_cast<char>((v >> 8) & 0xff);
      out += static_cast<char>(v & 0xff);
      v = 0;
      digits = 0;
    }
  }
  if (digits != 0 && digits + padding != 4) return core::fail(illegalByte(text.size()));
  if (digits == 2) out += static_cast<char>(v >> 4);
  if (digits == 3) {
    out += static_cast<char>(v >> 10);
    out += static_cast<char>((v >> 2) & 0xff);
  }
  return out;
}

}  // namespace veltrano::auth
