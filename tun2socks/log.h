// Diagnostics of tun2socks on standard error, one line each, filtered by -loglevel.
#pragma once

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "tun2socks/options.h"

namespace veltrano::tun2socks {

void set_log_level(LogLevel level);
bool log_enabled(LogLevel level);
void write_log(LogLevel level, std::string_view text);

template <typename... Args>
void log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
  if (log_enabled(level)) write_log(level, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace veltrano::tun2socks
