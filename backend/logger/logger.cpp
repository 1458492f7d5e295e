#include "logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/clock_text.h"
#include "core/process_log.h"
#include "platform/own_file.h"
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

// A root run whose log directory comes from what the user controls (HOME, XDG_DATA_HOME, the
// working directory of a development run) and is not root's alone writes here instead.
constexpr std::string_view kRootLogDirectory = "/var/log/veltrano";

// O_APPEND makes every line land whole at the end, also with other processes appending. The file
// must be the log's own: a link, FIFO or another's file in its place is refused.
core::Result<int> openForAppending(const fs::path& path) {
  auto fd = platform::openOwnFile(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!fd) return std::unexpected(fd.error());
  return fd->release();
}

// The file's size when it is a regular file (a link is not followed).
std::optional<std::uintmax_t> regularFileSize(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uintmax_t>(st.st_size);
}

// Renaming and unlinking act on directory entries, never on what a link points to.
void rotateIfLarge(const fs::path& dir) {
  fs::path current = dir / "log.bin";
  auto size = regularFileSize(current);
  if (!size || *size <= kRotateAbove) return;
  std::error_code ec;
  fs::path old = dir / "log.old.bin";
  fs::remove(old, ec);
  fs::rename(current, old, ec);
}

// Makes `dir` with its parents and gives it mode 0755, without following a link in its place.
core::Status makeLogDirectory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::fail(core::Error(ec.message()));
  platform::FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0 || ::fchmod(fd.get(), 0755) != 0) return core::fail(core::Error(core::errnoText(errno)));
  return {};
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

fs::path logDirectoryFor(const fs::path& wanted) {
  if (!platform::runningAsRoot()) return wanted;
  auto trusted = platform::checkOwnedByRootAlone(wanted);
  if (trusted) return wanted;
  core::plog::warn("Log directory is not root's alone; a root run logs to the fixed directory instead",
                   {{"directory", wanted.string()}, {"reason", trusted.error()}, {"using", kRootLogDirectory}});
  return fs::path(kRootLogDirectory);
}

core::Result<std::unique_ptr<Logger>> Logger::open(const fs::path& dir) {
  if (auto made = makeLogDirectory(dir); !made) {
    return core::failWrap("failed to create logs directory", core::Error(made.error().text(), &kDirectoryFailed));
  }
  rotateIfLarge(dir);
  fs::path path = dir / "log.bin";
  auto fd = openForAppending(path);
  if (!fd) return core::failWrap("failed to open log file", fd.error());
  return std::unique_ptr<Logger>(new Logger(*fd, std::move(path)));
}

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

void Logger::write(Level level, std::string_view source, std::string_view message) {
  std::lock_guard lock(mu_);
  if (warnThreshold_ && level == Level::info) return;
  if (fd_ < 0) {
    // The file was closed by a clear that failed to reopen it: try again, so later lines are kept.
    auto reopened = openForAppending(logPath_);
    if (!reopened) return;
    fd_ = *reopened;
  }
  std::string line = formatLine(level, source, message) + "\n";
  // Failures to write are ignored: the log must never stop the program.
  [[maybe_unused]] ssize_t n = ::write(fd_, line.data(), line.size());
}

core::Result<std::string> Logger::getLogs() const {
  auto fd = platform::openOwnFile(logPath_, O_RDONLY);
  if (!fd) return core::failWrap("failed to read logs", fd.error());
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::failWrap("failed to read logs", core::Error(core::errnoText(errno)));
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

core::Status Logger::clearLogs() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  auto fd = openForAppending(logPath_);
  if (!fd) return core::failWrap("failed to clear logs", fd.error());
  fd_ = *fd;
  // Cut only after the checks: a file planted in the log's place is never emptied.
  if (::ftruncate(fd_, 0) != 0) return core::failWrap("failed to clear logs", core::Error(core::errnoText(errno)));
  warnThreshold_ = false;
  return {};
}

Logger& GetGlobalLogger() {
  static Logger* global = [] {
    auto made = Logger::open(logDirectoryFor(wantedLogDirectory()));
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
