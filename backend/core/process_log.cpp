/*
 * Writes one JSON log line per call to stderr. formatLine builds an ordered object of level,
 * caller fields, time and message; write drops lines below a global threshold; and emit serialises
 * writes so concurrent lines never interleave. fatal skips the threshold check and ends the
 * process.
 */
#include "process_log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "clock_text.h"

namespace veltrano::core::plog {

namespace {

// Starts at debug, so every level passes until setLevel raises it.
std::atomic<Level> threshold{Level::debug};
std::mutex writeMu;

std::string_view levelName(Level level) {
  switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warn: return "warn";
    case Level::error: return "error";
    case Level::fatal: return "fatal";
  }
  // Reached only for a value outside the enumerators.
  return "info";
}

void emit(const std::string& line) {
  std::lock_guard lock(writeMu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // Loops over partial writes; on an error or a zero-byte write the rest of the line is dropped.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void setLevel(Level level) { threshold.store(level); }

std::string formatLine(Level level, std::string_view message, Fields fields) {
  nlohmann::ordered_json line;
  line["level"] = levelName(level);
  // Fields come after level and before time and message, so a field keyed "time" or "message" is
  // overwritten, while one keyed "level" replaces the level.
  for (const Field& f : fields) line[std::string(f.key)] = f.value;
  line["time"] = formatRFC3339(std::chrono::system_clock::now());
  line["message"] = message;
  // The replace handler substitutes invalid UTF-8 instead of throwing from dump.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void write(Level level, std::string_view message, Fields fields) {
  if (level < threshold.load()) return;
  emit(formatLine(level, message, fields) + "\n");
}

void fatal(std::string_view message, Fields fields) {
  emit(formatLine(Level::fatal, message, fields) + "\n");
  // _exit runs no exit handlers; the line is already written, since emit uses write directly.
  _exit(1);
}

}  // namespace veltrano::core::plog
