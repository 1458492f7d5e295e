/*
 * Holds the process-wide log threshold in an atomic read with relaxed order, since it is a lone
 * value that guards nothing else. Enabled lines are printed to standard error.
 */
#include "tun2socks/log.h"

#include <atomic>

namespace veltrano::tun2socks {
namespace {
std::atomic<LogLevel> g_level{LogLevel::info};
}

void set_log_level(LogLevel level) { g_level.store(level, std::memory_order_relaxed); }

bool log_enabled(LogLevel level) {
  return level != LogLevel::silent && level >= g_level.load(std::memory_order_relaxed);
}

void write_log(LogLevel level, std::string_view text) {
  // These names must follow the order of LogLevel's values.
  static constexpr std::string_view kNames[] = {"debug", "info", "warn", "error", "silent"};
  fmt::print(stderr, "tun2socks {}: {}\n", kNames[static_cast<int>(level)], text);
}

}  // namespace veltrano::tun2socks
