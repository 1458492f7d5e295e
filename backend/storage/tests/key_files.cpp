/*
 * Gives the store tests a keyring that keeps each secret as the file "<service>.<account>.key" in
 * a chosen directory. On Windows a small Keyring of its own reads and writes those files;
 * elsewhere the platform's file keyring for that directory is returned.
 */
#include "key_files.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>

namespace veltrano::storage {

namespace fs = std::filesystem;

#if defined(_WIN32)

namespace {

class PlainKeyFiles final : public platform::Keyring {
 public:
  explicit PlainKeyFiles(fs::path directory) : directory_(std::move(directory)) {}

  core::Result<std::string> get(std::string_view service, std::string_view account) override {
    fs::path file = fileOf(service, account);
    std::error_code ec;
    // A missing file is reported as kSecretNotFound, which the store key code takes as no key. If
    // the existence check itself fails, the read goes on and fails as an error rather than as
    // absence.
    if (!fs::exists(file, ec) && !ec) return std::unexpected(core::Error("secret not found", &platform::kSecretNotFound));
    std::ifstream in(file, std::ios::binary);
    if (!in) return core::failf("read {}", file.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  core::Status set(std::string_view service, std::string_view account, std::string_view secret) override {
    std::error_code ec;
    fs::create_directories(directory_, ec);
    std::ofstream out(fileOf(service, account), std::ios::binary | std::ios::trunc);
    out.write(secret.data(), static_cast<std::streamsize>(secret.size()));
    out.close();
    // The check comes after close, so a failed open, write or final flush all give the error.
    if (!out) return core::failf("write {}", fileOf(service, account).string());
    return {};
  }

 private:
  fs::path fileOf(std::string_view service, std::string_view account) const {
    return directory_ / fmt::format("{}.{}.key", service, account);
  }

  fs::path directory_;
};

}  // namespace

std::shared_ptr<platform::Keyring> testKeyFiles(fs::path directory) {
  return std::make_shared<PlainKeyFiles>(std::move(directory));
}

#else

std::shared_ptr<platform::Keyring> testKeyFiles(fs::path directory) { return platform::fileKeyring(std::move(directory)); }

#endif

}  // namespace veltrano::storage
