#pragma once
// The log's file on this system. The log directory is one others may write to, so whatever stands at
// log.bin's place must be the log's own regular file: a link (or reparse point) is never followed, a
// FIFO never waited on, a directory or a file with a second name refused.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace veltrano::logger {

class LogFile {
 public:
  // Opens `path` for appending, creating it (mode 0644 where files have modes). Every append lands
  // whole at the end, also with other processes appending to the same file.
  static core::Result<LogFile> openForAppending(const std::filesystem::path& path);

  LogFile() = default;  // closed
  LogFile(LogFile&& other) noexcept : native_(std::exchange(other.native_, kClosed)) {}
  LogFile& operator=(LogFile&& other) noexcept {
    if (this != &other) {
      close();
      native_ = std::exchange(other.native_, kClosed);
    }
    return *this;
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() { close(); }

  bool isOpen() const { return native_ != kClosed; }
  void close();
  // Writes `text` at the end of the file; a failure is ignored, the log never stops the program.
  void append(std::string_view text);
  // Cuts the file to length 0.
  core::Status truncate();

 private:
#if defined(_WIN32)
  using Native = void*;  // a HANDLE; null when closed
  static constexpr Native kClosed = nullptr;
#else
  using Native = int;  // a file descriptor
  static constexpr Native kClosed = -1;
#endif
  explicit LogFile(Native native) : native_(native) {}

  Native native_ = kClosed;
};

// The whole content of the log's file at `path`, under the same rules as openForAppending.
core::Result<std::string> readLogFile(const std::filesystem::path& path);

// Readies the log directory `dir` once it exists: gives it mode 0755 where directories have modes. A
// link or reparse point at the directory's own place is refused, never followed.
core::Status settleLogDirectory(const std::filesystem::path& dir);

}  // namespace veltrano::logger
