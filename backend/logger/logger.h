#pragma once
// The unified log: one file, log.bin, shared by every run mode of the program and shown to the
// user. Each line is one JSON object: level, source, time, time, message.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.h"
#include "logger/log_file.h"

namespace veltrano::logger {

enum class Level { info, warn, error };

class Logger {
 public:
  // Opens (creating) dir/log.bin, first moving a log.bin of more than 50 MiB to log.old.bin.
  // Lines below warning are dropped until the first clearLogs(). log.bin must be a regular file with
  // one name (on Linux, of this user); a link, FIFO or foreign file in its place is refused, never
  // followed.
  static core::Result<std::unique_ptr<Logger>> open(const std::filesystem::path& dir);

  void write(Level level, std::string_view source, std::string_view message);
  core::Result<std::string> getLogs() const;
  core::Status clearLogs();
  const std::filesystem::path& logPath() const { return logPath_; }

 private:
  Logger(LogFile file, std::filesystem::path path) : file_(std::move(file)), logPath_(std::move(path)) {}

  std::mutex mu_;
  LogFile file_;               // guarded by mu_; closed after a failed clear, until a write reopens it
  bool warnThreshold_ = true;  // guarded by mu_; info lines are dropped while set
  const std::filesystem::path logPath_;
};

#if !defined(_WIN32)
// The directory a process logs to, given the one it would choose: a privileged run uses `wanted`
// only when nobody else can change it (platform::privilegedDirectory), else /var/log/veltrano.
std::filesystem::path logDirectoryFor(const std::filesystem::path& wanted);
#endif

// The line written for one entry, without its line feed.
std::string formatLine(Level level, std::string_view source, std::string_view message);

// The process's logger, made on first use. When its directory or file can't be had, the
// process ends with a fatal process-log entry.
Logger& GetGlobalLogger();

core::Result<std::string> GetLogs();
core::Status ClearLogs();

template <typename... Args>
void writeFormatted(Level level, std::string_view source, fmt::format_string<Args...> f, Args&&... args) {
  GetGlobalLogger().write(level, source, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void GuiInfo(fmt::format_string<Args...> f, Args&&... args) { writeFormatted(Level::info, "GUI", f, std::forward<Args>(args)...); }
template <typename... Args>
void ManagerInfo(fmt::format_string<Args...> f, Args&&... args) { writeFormatted(Level::info, "Manager", f, std::forward<Args>(args)...); }
template <typename... Args>
void TunnelInfo(fmt::format_string<Args...> f, Args&&... args) { writeFormatted(Level::info, "Tunnel", f, std::forward<Args>(args)...); }
template <typename... Args>
void TunnelError(fmt::format_string<Args...> f, Args&&... args) { writeFormatted(Level::error, "Tunnel", f, std::forward<Args>(args)...); }
template <typename... Args>
void VpnError(fmt::format_string<Args...> f, Args&&... args) { writeFormatted(Level::error, "VPN", f, std::forward<Args>(args)...); }
template <typename... Args>
void VpnWarn(fmt::format_string<Args...> f, Args&&... args) { writeFormatted(Level::warn, "VPN", f, std::forward<Args>(args)...); }

}  // namespace veltrano::logger
