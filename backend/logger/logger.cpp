#include "logger.h"

#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/clock_text.h"
#include "core/process_log.h"
#include "platform/paths.h"

namespace veltrano::logger {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kRotateAbove = 50ull * 1024 * 1024;
constexpr core::ErrorKind kDirectoryFailed{"failed to create logs directory"};

std::string_view levelName(Level level) {
  switch (level) {
    case Level::info: return "info";
    case Level::warn: return "warn";
    case Level::error: return "error";
  }
  return "info";
}

std::string jsonString(std::string_view s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The file's size when it is a regular file (a link is not followed).
std::optional<std::uintmax_t> regularFileSize(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

// Renaming and removing act on directory entries, never on what a link points to.
void rotateIfLarge(const fs::path& dir) {
  fs::path current = dir / "log.bin";
  auto size = regularFileSize(current);
  if (!size || *size <= kRotateAbove) return;
  std::error_code ec;
  fs::path old = dir / "log.old.bin";
  fs::remove(old, ec);
  fs::rename(current, old, ec);
}

core::Status makeLogDirectory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::fail(core::Error(ec.message()));
  return settleLogDirectory(dir);
}

fs::path wantedLogDirectory() {
  if (platform::isDevelopmentRun()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) core::plog::fatal("Failed to get executable path", {{"error", ec.message()}});
    return cwd / "core" / "logs";
  }
  auto exe = platform::executablePath();
  if (!exe) core::plog::fatal("Failed to get executable path", {{"error", exe.error()}});
  auto data = platform::dataDirectory();
  if (!data) core::plog::fatal("Failed to get executable path", {{"error", data.error()}});
  return *data / "core" / "logs";
}

}  // namespace

std::string formatLine(Level level, std::string_view source, std::string_view message) {
  std::string stamp = jsonString(core::formatRFC3339(std::chrono::system_clock::now()));
  std::string line = "{\"level\":" + jsonString(levelName(level)) + ",\"source\":" + jsonString(source) +
                     ",\"time\":" + stamp + ",\"time\":" + stamp;
  if (!message.empty()) line += ",\"message\":" + jsonString(message);
  line += "}";
  return line;
}

#if !defined(_WIN32)
// A privileged run whose log directory comes from what the user controls (HOME, XDG_DATA_HOME,
// the working directory of a development run) and can be changed by others writes here instead.
constexpr std::string_view kRootLogDirectory = "/var/log/veltrano";

fs::path logDirectoryFor(const fs::path& wanted) {
  return platform::privilegedDirectory(wanted, fs::path(kRootLogDirectory), "Log");
}
#endif

core::Result<std::unique_ptr<Logger>> Logger::open(const fs::path& dir) {
  if (auto made = makeLogDirectory(dir); !made) {
    return core::failWrap("failed to create logs directory", core::Error(made.error().text(), &kDirectoryFailed));
  }
  rotateIfLarge(dir);
  fs::path path = dir / "log.bin";
  auto file = LogFile::openForAppending(path);
  if (!file) return core::failWrap("failed to open log file", file.error());
  return std::unique_ptr<Logger>(new Logger(std::move(*file), std::move(path)));
}

void Logger::write(Level level, std::string_view source, std::string_view message) {
  std::lock_guard lock(mu_);
  if (warnThreshold_ && level == Level::info) return;
  if (!file_.isOpen()) {
    // The file was closed by a clear that failed to reopen it: try again, so later lines are kept.
    auto reopened = LogFile::openForAppending(logPath_);
    if (!reopened) return;
    file_ = std::move(*reopened);
  }
  file_.append(formatLine(level, source, message) + "\n");
}

core::Result<std::string> Logger::getLogs() const {
  auto text = readLogFile(logPath_);
  if (!text) return core::failWrap("failed to read logs", text.error());
  return text;
}

core::Status Logger::clearLogs() {
  std::lock_guard lock(mu_);
  file_.close();
  auto file = LogFile::openForAppending(logPath_);
  if (!file) return core::failWrap("failed to clear logs", file.error());
  file_ = std::move(*file);
  // Cut only after the checks: a file planted in the log's place is never emptied.
  if (auto cut = file_.truncate(); !cut) return core::failWrap("failed to clear logs", cut.error());
  warnThreshold_ = false;
  return {};
}

Logger& GetGlobalLogger() {
  static Logger* global = [] {
#if defined(_WIN32)
    auto made = Logger::open(wantedLogDirectory());
#else
    auto made = Logger::open(logDirectoryFor(wantedLogDirectory()));
#endif
    if (!made) {
      const core::Error& err = made.error();
      bool dirFailed = err.is(kDirectoryFailed);
      core::plog::fatal(dirFailed ? "Failed to create logs directory" : "Failed to open log file",
                        {{"error", *err.cause()}});
    }
    return made->release();  // lives until the process ends
  }();
  return *global;
}

core::Result<std::string> GetLogs() { return GetGlobalLogger().getLogs(); }

core::Status ClearLogs() { return GetGlobalLogger().clearLogs(); }

}  // namespace veltrano::logger
