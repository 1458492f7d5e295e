#pragma once
// Opening a file this program keeps for itself (a log, a key file, a marker) in a place another
// user might have planted something: a symbolic link at the file's place is never followed, a FIFO
// never waited on, and only a regular file of this user with no other name is accepted.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/error.h"

namespace veltrano::platform {

// Nothing exists at the path.
inline constexpr core::ErrorKind kNoSuchFile{"no such file"};

struct OwnFileRules {
  // Refuse a file that group or others may read or write.
  bool privateOnly = false;
  // Refuse a file larger than this.
  std::optional<std::uintmax_t> maxSize;
};

// A file descriptor closed on destruction.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
  int get() const { return fd_; }
  // Gives up ownership: the caller closes the descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// open(2) of `path` with `flags` (O_CREAT uses `mode`) plus O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC,
// then fstat(2) checks: a regular file owned by the effective user with one link, and `rules`.
// Errors read "open <path>: <reason>"; a missing file carries kNoSuchFile.
core::Result<FileDescriptor> openOwnFile(const std::filesystem::path& path, int flags, mode_t mode = 0600,
                                         const OwnFileRules& rules = {});

}  // namespace veltrano::platform
