/*
 * Implements the loose JSON reading rules. member yields a shared null for a missing key or a
 * non-object, and each value reader turns that null into an empty optional, so callers can chain
 * member with a reader without an existence check.
 */
#include "json_value.h"

#include <charconv>
#include <cmath>

#include "core/text.h"

namespace veltrano::core {

std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = s.find(',');
    // substr with npos takes the rest of the string, so the last piece after the final comma is
    // also read.
    std::string piece = trimSpace(s.substr(0, comma));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<std::string> stringValue(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string s = trimSpace(value.get_ref<const std::string&>());
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<int64_t> integerValue(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      uint64_t u = value.get<uint64_t>();
      // Unsigned values above INT64_MAX count as absent rather than wrapping negative.
      if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    return value.get<int64_t>();
  }
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // Beyond the int64 range there is no integer to give.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (value.is_string()) {
    std::string s = trimSpace(value.get_ref<const std::string&>());
    std::string_view digits = s;
    // from_chars takes a leading '-' but not '+', so '+' is stripped by hand; "+-1" is refused
    // because from_chars would read the rest as -1.
    if (digits.starts_with('+')) {
      digits.remove_prefix(1);
      if (digits.starts_with('-')) return std::nullopt;
    }
    if (digits.empty()) return std::nullopt;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 10);
    // Requiring the parse to reach the end rejects "1.5" and "25x"; values outside int64 fail with
    // result_out_of_range.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> listValue(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    out = splitList(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    // Entries that are not strings are skipped.
    for (const auto& entry : value) {
      // Array entries are neither trimmed nor filtered for emptiness, unlike the comma-separated
      // form.
      if (entry.is_string()) out.push_back(entry.get<std::string>());
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

const nlohmann::json& member(const nlohmann::json& map, std::string_view key) {
  // A static null outlives the call, so returning it by reference is valid.
  static const nlohmann::json null;
  if (!map.is_object()) return null;
  auto it = map.find(key);
  return it == map.end() ? null : *it;
}

}  // namespace veltrano::core
