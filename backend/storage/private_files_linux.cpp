#include "private_files.h"

#include <fcntl.h>
#include <rocksdb/file_system.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/own_file.h"

namespace veltrano::storage {

namespace {

// The engine makes its files 0644; each is narrowed to 0600 as soon as it exists, so the store's
// files are the user's alone also in a directory from VELTRANO_DB_PATH that others may enter. The
// narrowing opens the file without following a link and changes the mode of what it opened: a
// link planted at a file's place is refused, never followed to some other file.
class OwnerOnlyFileSystem final : public rocksdb::FileSystemWrapper {
 public:
  OwnerOnlyFileSystem() : FileSystemWrapper(rocksdb::FileSystem::Default()) {}
  const char* Name() const override { return "OwnerOnlyFileSystem"; }

  rocksdb::IOStatus NewWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                    std::unique_ptr<rocksdb::FSWritableFile>* r, rocksdb::IODebugContext* d) override {
    return ownerOnly(f, target()->NewWritableFile(f, o, r, d));
  }
  rocksdb::IOStatus ReopenWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                       std::unique_ptr<rocksdb::FSWritableFile>* r, rocksdb::IODebugContext* d) override {
    return ownerOnly(f, target()->ReopenWritableFile(f, o, r, d));
  }
  rocksdb::IOStatus ReuseWritableFile(const std::string& f, const std::string& old, const rocksdb::FileOptions& o,
                                      std::unique_ptr<rocksdb::FSWritableFile>* r, rocksdb::IODebugContext* d) override {
    return ownerOnly(f, target()->ReuseWritableFile(f, old, o, r, d));
  }
  rocksdb::IOStatus NewRandomRWFile(const std::string& f, const rocksdb::FileOptions& o,
                                    std::unique_ptr<rocksdb::FSRandomRWFile>* r, rocksdb::IODebugContext* d) override {
    return ownerOnly(f, target()->NewRandomRWFile(f, o, r, d));
  }
  rocksdb::IOStatus LockFile(const std::string& f, const rocksdb::IOOptions& o, rocksdb::FileLock** l,
                             rocksdb::IODebugContext* d) override {
    return ownerOnly(f, target()->LockFile(f, o, l, d));
  }

 private:
  static rocksdb::IOStatus ownerOnly(const std::string& f, rocksdb::IOStatus opened) {
    if (!opened.ok()) return opened;
    // A file set aside after damage keeps a second name, so more than one link is allowed here.
    platform::FileDescriptor file(::open(f.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return rocksdb::IOStatus::IOError("open " + f, core::errnoText(errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return rocksdb::IOStatus::IOError("stat " + f, core::errnoText(errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return rocksdb::IOStatus::IOError("open " + f, "not our own file");
    if (::fchmod(file.get(), 0600) != 0) return rocksdb::IOStatus::IOError("chmod " + f, core::errnoText(errno));
    return opened;
  }
};

}  // namespace

rocksdb::Env* privateEnv() {
  static const std::unique_ptr<rocksdb::Env> env = rocksdb::NewCompositeEnv(std::make_shared<OwnerOnlyFileSystem>());
  return env.get();
}

core::Result<bool> makePrivateDirectory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  return core::failf("mkdir {}: {}", path.string(), core::errnoText(errno));
}

}  // namespace veltrano::storage
