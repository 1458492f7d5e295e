/*
 * Opens the file first and then runs every check through fstat on the open descriptor, so the
 * checks judge the very file that was opened and not whatever sits at the path later. Any failed
 * check returns early and drops the descriptor, whose destructor closes it.
 */
#include "own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace veltrano::platform {

// Closes the descriptor held before taking the other's; the self-check keeps a self-assignment
// from closing the descriptor it would then keep.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<FileDescriptor> openOwnFile(const std::filesystem::path& path, int flags, mode_t mode,
                                         const OwnFileRules& rules) {
  FileDescriptor fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    int err = errno;
    return std::unexpected(
        core::Error(fmt::format("open {}: {}", path.string(), core::errnoText(err)), err == ENOENT ? &kNoSuchFile : nullptr));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::failf("open {}: {}", path.string(), core::errnoText(errno));
  if (!S_ISREG(st.st_mode)) return core::failf("open {}: not a regular file", path.string());
  if (st.st_uid != ::geteuid()) return core::failf("open {}: owned by uid {}", path.string(), st.st_uid);
  if (st.st_nlink != 1) return core::failf("open {}: the file has {} names", path.string(), st.st_nlink);
  // 077 covers the group and other permission bits, so mode 0640 fails and 0600 passes; the
  // message shows only the low twelve mode bits.
  if (rules.privateOnly && (st.st_mode & 077) != 0) {
    return core::failf("open {}: open to group or others (mode {:04o})", path.string(), st.st_mode & 07777);
  }
  if (rules.maxSize && static_cast<std::uintmax_t>(st.st_size) > *rules.maxSize) {
    return core::failf("open {}: larger than {} bytes", path.string(), *rules.maxSize);
  }
  return fd;
}

}  // namespace veltrano::platform
