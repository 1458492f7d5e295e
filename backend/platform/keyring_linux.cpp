/*
 * Implements the Linux key stores: FileKeyring keeps each secret in a private file,
 * SecretServiceKeyring goes through libsecret, and FallbackKeyring combines the two.
 * FallbackKeyring reads the key file first and then the provider. Before the first provider store
 * it writes a ".provider" marker, which tells a secret the provider holds but will not return from
 * one that never existed. Key files and markers are both named by secretPath, which rejects names
 * that could leave the directory, and both are opened with the same private-file rules.
 * systemKeyring joins the Secret Service and the data directory.
 */
#include "keyring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsecret/secret.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "own_file.h"
#include "paths.h"

namespace veltrano::platform {

namespace fs = std::filesystem;

namespace {

core::Error errnoError(std::string_view what, const fs::path& path, int err) {
  return core::Error::format("{} {}: {}", what, path.string(), std::strerror(err));
}

// Service and account become part of a file name: keep them to one plain path element.
core::Status checkName(std::string_view name) {
  // The explicit length 2 makes the search set hold both '/' and the NUL byte; a plain C string
  // would end at the NUL. For example "../x" and "a/b" fail, while "a.b" passes.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\0", 0, 2) != std::string_view::npos) {
    return core::failf("invalid keyring name \"{}\"", name);
  }
  return {};
}

// Key files and markers hold a few dozen bytes.
constexpr std::uintmax_t kMaxSecretFileSize = 4096;
// Key files and markers must be private and at most 4096 bytes; every openOwnFile call here uses
// these same rules.
constexpr OwnFileRules kSecretFileRules{.privateOnly = true, .maxSize = kMaxSecretFileSize};

// Creates `dir` and its missing parents with mode 0700; existing directories are left as they are.
core::Status makePrivateDirectories(const fs::path& dir) {
  fs::path current;
  // Iterating a path yields its elements from the root down, so each parent is made before its
  // child. EEXIST leaves existing directories, whatever their mode, as they are.
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return core::fail(errnoError("mkdir", current, errno));
  }
  return {};
}

class FileKeyring final : public Keyring {
 public:
  explicit FileKeyring(fs::path directory) : directory_(std::move(directory)) {}

  core::Result<std::string> get(std::string_view service, std::string_view account) override {
    auto path = secretPath(service, account, ".key");
    if (!path) return std::unexpected(path.error());
    // A link, FIFO or file of another user or open to others is never taken as the secret.
    auto fd = openOwnFile(*path, O_RDONLY, 0600, kSecretFileRules);
    if (!fd) {
      // Only a missing file counts as a missing secret. Any other open failure, such as wrong
      // owner, mode or file type, is passed on, so callers never treat the secret as absent.
      if (fd.error().is(kNoSuchFile)) return std::unexpected(core::Error("secret not found", &kSecretNotFound));
      return std::unexpected(fd.error());
    }
    std::string secret;
    char buf[256];
    for (;;) {
      ssize_t n = ::read(fd->get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::fail(errnoError("read", *path, errno));
      if (n == 0) break;
      secret.append(buf, static_cast<std::size_t>(n));
      // The size is checked after each chunk, so reading stops with an error once more than 4096
      // bytes have come in, even if the file grew after it was opened.
      if (secret.size() > kMaxSecretFileSize) return core::failf("read {}: larger than {} bytes", path->string(), kMaxSecretFileSize);
    }
    return secret;
  }

  core::Status set(std::string_view service, std::string_view account, std::string_view secret) override {
    auto path = secretPath(service, account, ".key");
    if (!path) return std::unexpected(path.error());
    // The directory must exist before mkostemp can create the temporary file inside it.
    if (auto made = makePrivateDirectories(directory_); !made) return made;
    // Write a private temporary file next to the target, flush it to disk, then rename it over the
    // target: a reader sees the old secret or the new one, never a partial file.
    std::string tmpl = path->string() + ".XXXXXX";
    // mkostemp replaces the six X's in place, so tmpl afterwards holds the real temporary name
    // used by unlink and rename.
    int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (raw < 0) return core::fail(errnoError("create", tmpl, errno));
    FileDescriptor fd(raw);
    auto discard = [&](core::Error e) {
      ::unlink(tmpl.c_str());
      return core::fail(std::move(e));
    };
    // The mode is set explicitly to 0600 so the renamed file passes the private-file rules that
    // get applies.
    if (::fchmod(fd.get(), 0600) != 0) return discard(errnoError("chmod", tmpl, errno));
    std::string_view rest = secret;
    while (!rest.empty()) {
      ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return discard(errnoError("write", tmpl, errno));
      // write may take fewer bytes than asked; the loop moves past what was written until nothing
      // is left.
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.get()) != 0) return discard(errnoError("fsync", tmpl, errno));
    // On failure discard unlinks the temporary file, so no ".XXXXXX" file stays behind in the
    // directory.
    if (::rename(tmpl.c_str(), path->c_str()) != 0) return discard(errnoError("rename", *path, errno));
    FileDescriptor dirFd(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Syncing the directory makes the rename itself durable. A failure here returns an error even
    // though the new secret is already in place.
    if (dirFd.get() < 0 || ::fsync(dirFd.get()) != 0) return core::fail(errnoError("fsync", directory_, errno));
    return {};
  }

  // "<service>.<account><suffix>" in the directory.
  core::Result<fs::path> secretPath(std::string_view service, std::string_view account, std::string_view suffix) const {
    if (auto ok = checkName(service); !ok) return std::unexpected(ok.error());
    if (auto ok = checkName(account); !ok) return std::unexpected(ok.error());
    // Example: service "S", account "A" and suffix ".key" give "<directory>/S.A.key".
    return directory_ / fmt::format("{}.{}{}", service, account, suffix);
  }

  const fs::path& directory() const { return directory_; }

 private:
  fs::path directory_;
};

class FallbackKeyring final : public Keyring {
 public:
  FallbackKeyring(std::shared_ptr<Keyring> provider, fs::path directory)
      : provider_(std::move(provider)), files_(std::move(directory)) {}

  core::Result<std::string> get(std::string_view service, std::string_view account) override {
    auto fromFile = files_.get(service, account);
    // A key file wins. Its content, or any failure other than "not found" (such as an unsafe
    // file), is returned without asking the provider.
    if (fromFile || !fromFile.error().is(kSecretNotFound)) return fromFile;
    auto fromProvider = provider_->get(service, account);
    if (fromProvider) return fromProvider;
    // Only a silent provider or a "not found" answer goes on to the marker check; any other
    // provider error is returned unchanged.
    bool silent = fromProvider.error().is(kKeyringUnavailable);
    if (!silent && !fromProvider.error().is(kSecretNotFound)) return fromProvider;
    auto held = heldByProvider(service, account);
    if (!held) return std::unexpected(held.error());
    // No marker means the provider was never given this secret, so it really is missing.
    if (!*held) return std::unexpected(core::Error("secret not found", &kSecretNotFound));
    if (silent) return core::failWrap("the secret service holds this secret but does not answer", fromProvider.error());
    // A locked collection whose unlock prompt was dismissed answers "no such secret" without an
    // error. The secret is still there: never report it missing, so it is never replaced.
    auto marker = files_.secretPath(service, account, ".provider");
    // The provider answered "not found" although the marker shows it took the secret, so the call
    // fails and names the marker to remove.
    return core::failf("the secret service holds this secret but does not return it (is its collection locked?); "
                       "remove {} to give up the secret",
                       marker->string());
  }

  core::Status set(std::string_view service, std::string_view account, std::string_view secret) override {
    auto keyFile = files_.secretPath(service, account, ".key");
    if (!keyFile) return std::unexpected(keyFile.error());
    std::error_code ec;
    // symlink_status looks at the name itself, so even a link at the key file's place counts as an
    // existing key file.
    bool fileExists = fs::exists(fs::symlink_status(*keyFile, ec));
    if (ec && ec != std::errc::no_such_file_or_directory) return core::failf("stat {}: {}", keyFile->string(), ec.message());
    // A key file made while no provider answered stays the store for this secret.
    if (fileExists) return files_.set(service, account, secret);

    auto held = heldByProvider(service, account);
    if (!held) return std::unexpected(held.error());
    if (!*held) {
      // This get only probes whether the provider answers. A silent provider with no marker sends
      // the secret to a key file.
      auto reachable = provider_->get(service, account);
      if (!reachable && reachable.error().is(kKeyringUnavailable)) return files_.set(service, account, secret);
      // The marker is written before the provider store, so an interruption between the two leaves
      // the secret counted as held rather than missing.
      if (auto marked = markHeldByProvider(service, account); !marked) return marked;
    }
    auto stored = provider_->set(service, account, secret);
    if (stored) return stored;
    // held was false, so the marker was written by this call and is removed again.
    if (!*held) {
      // The provider took nothing: without its marker the secret does not count as held, which it
      // would otherwise do for good once a held secret that cannot be found is no longer "missing".
      if (auto marker = files_.secretPath(service, account, ".provider")) ::unlink(marker->c_str());
      return stored;
    }
    // The secret was held before and the provider is silent now, so the store fails instead of
    // falling back to a key file.
    if (stored.error().is(kKeyringUnavailable)) {
      return core::failWrap("the secret service holds this secret but does not answer", stored.error());
    }
    return stored;
  }

 private:
  // Returns true when a private marker exists and false when none does. An unsafe marker gives an
  // error, which both callers pass on.
  core::Result<bool> heldByProvider(std::string_view service, std::string_view account) const {
    auto marker = files_.secretPath(service, account, ".provider");
    if (!marker) return std::unexpected(marker.error());
    auto fd = openOwnFile(*marker, O_RDONLY, 0600, kSecretFileRules);
    if (fd) return true;
    if (fd.error().is(kNoSuchFile)) return false;
    return std::unexpected(fd.error());
  }

  core::Status markHeldByProvider(std::string_view service, std::string_view account) const {
    auto marker = files_.secretPath(service, account, ".provider");
    if (!marker) return std::unexpected(marker.error());
    if (auto made = makePrivateDirectories(files_.directory()); !made) return made;
    // O_CREAT without O_TRUNC leaves an existing marker as it is. Only the marker's existence
    // matters; its content is never read.
    auto fd = openOwnFile(*marker, O_WRONLY | O_CREAT, 0600, kSecretFileRules);
    if (!fd) return std::unexpected(fd.error());
    // fsync makes the marker durable before the provider is given the secret.
    if (::fsync(fd->get()) != 0) return core::fail(errnoError("fsync", *marker, errno));
    return {};
  }

  std::shared_ptr<Keyring> provider_;
  FileKeyring files_;
};

// Generic secrets of the Secret Service, found by the attributes "service" and "account".
const SecretSchema kSchema = {
    "org.veltrano.Secret",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Takes ownership of err and frees it. A null error, as from a store that returned false without
// one, gives a generic message.
core::Error takeGError(GError* err) {
  core::Error e(err != nullptr && err->message != nullptr ? err->message : "unknown secret service error");
  if (err != nullptr) g_error_free(err);
  return e;
}

class SecretServiceKeyring final : public Keyring {
 public:
  core::Result<std::string> get(std::string_view service, std::string_view account) override {
    if (auto ok = connect(); !ok) return std::unexpected(ok.error());
    std::string s(service), a(account);
    GError* err = nullptr;
    // libsecret reports a missing secret as a null result without an error, and the check below
    // maps that to kSecretNotFound.
    gchar* secret = secret_password_lookup_sync(&kSchema, nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (err != nullptr) return core::failWrap("secret service lookup failed", takeGError(err));
    if (secret == nullptr) return std::unexpected(core::Error("secret not found", &kSecretNotFound));
    std::string out(secret);
    secret_password_free(secret);
    return out;
  }

  core::Status set(std::string_view service, std::string_view account, std::string_view secret) override {
    if (auto ok = connect(); !ok) return ok;
    std::string s(service), a(account), value(secret);
    std::string label = fmt::format("{} ({})", s, a);
    GError* err = nullptr;
    gboolean stored = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                 nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
    // The local copy of the secret is overwritten with zeros once the store call has returned.
    std::fill(value.begin(), value.end(), '\0');
    if (err != nullptr || !stored) return core::failWrap("secret service store failed", takeGError(err));
    return {};
  }

 private:
  // A provider answers when a session with the Secret Service can be opened.
  static core::Status connect() {
    GError* err = nullptr;
    // Each get and set first opens a fresh session. Failure becomes kKeyringUnavailable, the
    // signal FallbackKeyring uses to choose key files.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (service == nullptr || err != nullptr) {
      core::Error cause = takeGError(err);
      return std::unexpected(core::Error(fmt::format("secret service unavailable: {}", cause.text()), &kKeyringUnavailable));
    }
    g_object_unref(service);
    return {};
  }
};

}  // namespace

std::shared_ptr<Keyring> fileKeyring(fs::path directory) { return std::make_shared<FileKeyring>(std::move(directory)); }

std::shared_ptr<Keyring> fallbackKeyring(std::shared_ptr<Keyring> provider, fs::path directory) {
  return std::make_shared<FallbackKeyring>(std::move(provider), std::move(directory));
}

core::Result<std::shared_ptr<Keyring>> systemKeyring() {
  auto dir = dataDirectory();
  if (!dir) return std::unexpected(dir.error());
  return fallbackKeyring(std::make_shared<SecretServiceKeyring>(),
                         privilegedDirectory(*dir, fs::path(kPrivilegedDataDirectory), "Key file"));
}

}  // namespace veltrano::platform
