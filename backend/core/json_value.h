#pragma once
// Reading loosely typed JSON maps (decoded from the front end) with fixed value rules:
// - a string counts only if it is a string; trimmed, empty counts as absent;
// - an integer is a number (truncated toward zero) or a string holding a base-10 integer;
// - a list is a list of strings taken as is, or one string split at commas; empty is absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrano::core {

// Splits at every comma, trims each piece and drops empty pieces.
std::vector<std::string> splitList(std::string_view s);

std::optional<std::string> stringValue(const nlohmann::json& value);
std::optional<int64_t> integerValue(const nlohmann::json& value);
std::optional<std::vector<std::string>> listValue(const nlohmann::json& value);

// The value under `key` of a JSON object, or null when `map` is no object or lacks the key.
const nlohmann::json& member(const nlohmann::json& map, std::string_view key);

}  // namespace veltrano::core
