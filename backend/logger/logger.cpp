#include "logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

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

// O_APPEND makes every line land whole at the end, also with other processes appending.
int openLog(const fs::path& path, int extraFlags) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | extraFlags, 0644);
}

void rotateIfLarge(const fs::path& dir) {
  std::error_code ec;
  fs::path current = dir / "log.bin";
  auto size = fs::file_size(current, ec);
  if (ec || size <= kRotateAbove) return;
  fs::path old = dir / "log.old.bin";
  fs::remove(old, ec);
  fs::rename(current, old, ec);
}

fs::path logDirectory() {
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

core::Result<std::unique_ptr<Logger>> Logger::open(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::failWrap("failed to create logs directory", core::Error(ec.message(), &kDirectoryFailed));
  fs::permissions(dir, fs::perms(0755), ec);
  rotateIfLarge(dir);
  fs::path path = dir / "log.bin";
  int fd = openLog(path, 0);
  if (fd < 0) return core::failWrap("failed to open log file", core::Error(core::errnoText(errno)));
  return std::unique_ptr<Logger>(new Logger(fd, std::move(path)));
}

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

void Logger::write(Level level, std::string_view source, std::string_view message) {
  std::lock_guard lock(mu_);
  if (warnThreshold_ && level == Level::info) return;
  if (fd_ < 0) return;
  std::string line = formatLine(level, source, message) + "\n";
  // Failures to write are ignored: the log must never stop the program.
  [[maybe_unused]] ssize_t n = ::write(fd_, line.data(), line.size());
}

core::Result<std::string> Logger::getLogs() const {
  std::ifstream in(logPath_, std::ios::binary);
  if (!in) return core::failWrap("failed to read logs", core::Error(core::errnoText(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

core::Status Logger::clearLogs() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = openLog(logPath_, O_TRUNC);
  if (fd_ < 0) return core::failWrap("failed to clear logs", core::Error(core::errnoText(errno)));
  warnThreshold_ = false;
  return {};
}

Logger& GetGlobalLogger() {
  static Logger* global = [] {
    auto made = Logger::open(logDirectory());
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
