/*
 * Encodes bytes as Base64 and decodes it back, in the padded standard form or the unpadded
 * URL-safe form; a Form pair of alphabet and padding flag is all that differs. Encoding turns each
 * 3 bytes into 4 digits and ends a 1- or 2-byte remainder with 2 or 3. Decoding looks each
 * character up in a 256-entry table, packs each 4 digits into 3 bytes, and checks the last
 * quantum's shape.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace veltrano::core {

namespace {

// What tells the two forms apart.
struct Form {
  std::string_view alphabet;
  bool padded;
};

constexpr Form formOf(Base64 form) {
  if (form == Base64::standard) return {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true};
  return {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false};
}

// The value of each byte in `alphabet`; -1 for bytes outside it.
constexpr std::array<int8_t, 256> decodeTable(std::string_view alphabet) {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}

Error illegalByte(std::size_t at) { return Error::format("illegal base64 data at input byte {}", at); }

}  // namespace

std::string base64Encode(std::string_view bytes, Base64 form) {
  const Form f = formOf(form);
  std::string out;
  // Room for the padded length: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto at = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out += f.alphabet[(v >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // The remainder sits in the top bits: one byte fills 8 of the 12 bits two digits carry, two
  // bytes fill 16 of 18; "f" becomes "Zg", plus "==" when padded.
  const uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
  out += f.alphabet[(v >> 18) & 63];
  out += f.alphabet[(v >> 12) & 63];
  if (rest == 2) out += f.alphabet[(v >> 6) & 63];
  if (f.padded) out.append(3 - rest, '=');
  return out;
}

Result<std::string> base64Decode(std::string_view text, Base64 form) {
  static constexpr auto standardTable = decodeTable(formOf(Base64::standard).alphabet);
  static constexpr auto urlTable = decodeTable(formOf(Base64::url).alphabet);
  const Form f = formOf(form);
  const auto& table = form == Base64::standard ? standardTable : urlTable;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t v = 0;
  int digits = 0;   // of the current quantum
  int padding = 0;  // "=" seen so far; only padding may follow the first
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    // After the first '=', only '=' may follow; padding needs the padded form, at least 2 digits
    // before it, and may not take the quantum past 4 characters.
    if (padding > 0 || c == '=') {
      if (!f.padded || c != '=' || digits < 2 || digits + padding >= 4) return fail(illegalByte(k));
      ++padding;
      continue;
    }
    const int8_t d = table[static_cast<unsigned char>(c)];
    if (d < 0) return fail(illegalByte(k));
    v = v << 6 | static_cast<uint32_t>(d);
    if (++digits == 4) {
      out += static_cast<char>(v >> 16);
      out += static_cast<char>((v >> 8) & 0xff);
      out += static_cast<char>(v & 0xff);
      v = 0;
      digits = 0;
    }
  }
  // A quantum ends complete, padded (standard) or with two or three digits (URL-safe).
  const bool complete = digits == 0 || (f.padded ? digits + padding == 4 : digits >= 2);
  if (!complete) return fail(illegalByte(text.size()));
  // Leftover digits carry 12 or 18 bits; the shifts drop the 4 or 2 low bits past the last whole
  // byte, so "Zg==" yields one byte.
  if (digits == 2) out += static_cast<char>(v >> 4);
  if (digits == 3) {
    out += static_cast<char>(v >> 10);
    out += static_cast<char>((v >> 2) & 0xff);
  }
  return out;
}

}  // namespace veltrano::core
