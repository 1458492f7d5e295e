/*
 * Linux side of the log's file. Opening for appending and for reading both go through
 * platform::openOwnFile, and the descriptor it yields is taken over by a LogFile, which closes it
 * on close() or destruction. append issues one write on an O_APPEND descriptor, truncate cuts with
 * ftruncate, and settleLogDirectory opens the directory without following a link before setting
 * its mode.
 */
#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/own_file.h"

namespace veltrano::logger {

namespace fs = std::filesystem;

// O_APPEND makes every write land whole at the end, also with other processes appending.
core::Result<LogFile> LogFile::openForAppending(const fs::path& path) {
  auto fd = platform::openOwnFile(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!fd) return std::unexpected(fd.error());
  return LogFile(fd->release());
}

void LogFile::close() {
  if (native_ != kClosed) ::close(native_);
  native_ = kClosed;
}

void LogFile::append(std::string_view text) {
  // The result is discarded and nothing is retried, so the caller never learns of a short or
  // failed write.
  [[maybe_unused]] ssize_t n = ::write(native_, text.data(), text.size());
}

core::Status LogFile::truncate() {
  if (::ftruncate(native_, 0) != 0) return core::fail(core::Error(core::errnoText(errno)));
  return {};
}

core::Result<std::string> readLogFile(const fs::path& path) {
  auto fd = platform::openOwnFile(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    // A read interrupted by a signal is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(core::Error(core::errnoText(errno)));
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

core::Status settleLogDirectory(const fs::path& dir) {
  // O_NOFOLLOW makes open fail when dir itself is a symlink, so fchmod acts on the opened
  // directory and never on a link's target.
  platform::FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0 || ::fchmod(fd.get(), 0755) != 0) return core::fail(core::Error(core::errnoText(errno)));
  return {};
}

}  // namespace veltrano::logger
