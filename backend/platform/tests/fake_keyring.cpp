/*
 * Keeps secrets in a map keyed by service and account, and lets a test switch the provider between
 * answering and three failing modes. get and set check the mode before they touch the map, while
 * stored and empty read the map whatever the mode. Every member holds mu_ while it runs.
 */
#include "platform/tests/fake_keyring.h"

namespace veltrano::platform {

namespace {

std::string slot(std::string_view service, std::string_view account) {
  return std::string(service) + "/" + std::string(account);
}

core::Error unavailable() { return core::Error("secret service unavailable: no bus", &kKeyringUnavailable); }

}  // namespace

core::Result<std::string> FakeSecretProvider::get(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  switch (mode_) {
    case Mode::silent: return std::unexpected(unavailable());
    case Mode::failing: return core::fail("collection is locked");
    // Gives the same error as a missing secret below, so a caller cannot tell a locked collection
    // from one without the secret.
    case Mode::locked: return std::unexpected(core::Error("secret not found", &kSecretNotFound));
    case Mode::answering: break;
  }
  auto it = secrets_.find(slot(service, account));
  if (it == secrets_.end()) return std::unexpected(core::Error("secret not found", &kSecretNotFound));
  return it->second;
}

core::Status FakeSecretProvider::set(std::string_view service, std::string_view account, std::string_view secret) {
  std::lock_guard lock(mu_);
  switch (mode_) {
    case Mode::silent: return std::unexpected(unavailable());
    case Mode::failing:
    case Mode::locked: return core::fail("collection is locked");
    case Mode::answering: break;
  }
  // Overwrites any secret already in the slot.
  secrets_[slot(service, account)] = secret;
  return {};
}

void FakeSecretProvider::setMode(Mode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

std::string FakeSecretProvider::stored(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mu_);
  auto it = secrets_.find(slot(service, account));
  // A secret stored as an empty string reads the same as no secret.
  return it == secrets_.end() ? std::string() : it->second;
}

bool FakeSecretProvider::empty() const {
  std::lock_guard lock(mu_);
  return secrets_.empty();
}

}  // namespace veltrano::platform
