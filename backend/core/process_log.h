#pragma once
// The structured process log: one JSON object per line on standard error with "level",
// the entry's named fields, "time" and "message". A fatal entry ends the process with status 1.
// Secret values are never logged, only map keys.

#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "error.h"

namespace veltrano::core::plog {

enum class Level { debug, info, warn, error, fatal };

struct Field {
  template <typename V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, Error>)
  Field(std::string_view k, V&& v) : key(k), value(std::forward<V>(v)) {}
  Field(std::string_view k, const Error& e) : key(k), value(e.text()) {}

  std::string_view key;
  nlohmann::ordered_json value;
};
using Fields = std::initializer_list<Field>;

// Entries below `level` are dropped. Everything is written by default.
void setLevel(Level level);

void write(Level level, std::string_view message, Fields fields = {});
inline void debug(std::string_view message, Fields fields = {}) { write(Level::debug, message, fields); }
inline void info(std::string_view message, Fields fields = {}) { write(Level::info, message, fields); }
inline void warn(std::string_view message, Fields fields = {}) { write(Level::warn, message, fields); }
inline void error(std::string_view message, Fields fields = {}) { write(Level::error, message, fields); }
[[noreturn]] void fatal(std::string_view message, Fields fields = {});

// The line as written, without the trailing line feed (exposed for tests of the line shape).
std::string formatLine(Level level, std::string_view message, Fields fields);

}  // namespace veltrano::core::plog
