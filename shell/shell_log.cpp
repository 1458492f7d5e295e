/*
 * Writes each shell log line through core::textLog, after an "ERR" or "DEB" level tag.
 */
#include "shell_log.h"

#include <fmt/format.h>

#include "core/text_log.h"

namespace veltrano::shell::log {

void error(std::string_view message) { core::textLog(fmt::format("ERR | {}", message)); }
void debug(std::string_view message) { core::textLog(fmt::format("DEB | {}", message)); }

}  // namespace veltrano::shell::log
