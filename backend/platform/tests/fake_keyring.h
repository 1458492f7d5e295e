#pragma once
// A Secret Service stand-in for tests: secrets in memory, and the ways a real provider lets a
// caller down (not reachable, failing, or locked).

#include <map>
#include <mutex>
#include <string>

#include "platform/keyring.h"

namespace veltrano::platform {

class FakeSecretProvider final : public Keyring {
 public:
  enum class Mode {
    answering,
    // No provider is reachable: kKeyringUnavailable.
    silent,
    // Reads and writes fail with "collection is locked".
    failing,
    // A locked collection whose unlock prompt was dismissed: reads answer "no such secret" without
    // an error, as libsecret does; writes fail.
    locked,
  };

  core::Result<std::string> get(std::string_view service, std::string_view account) override;
  core::Status set(std::string_view service, std::string_view account, std::string_view secret) override;

  void setMode(Mode mode);
  // The secret stored under service/account, empty when there is none.
  std::string stored(std::string_view service, std::string_view account) const;
  bool empty() const;

 private:
  mutable std::mutex mu_;
  Mode mode_ = Mode::answering;                  // guarded by mu_
  std::map<std::string, std::string> secrets_;  // guarded by mu_; "service/account" -> secret
};

}  // namespace veltrano::platform
