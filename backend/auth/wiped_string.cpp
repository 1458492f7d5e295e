/*
 * Overwrites secret bytes before a string gives up its memory: on destruction, and on move
 * assignment for both the old and the moved-from contents.
 */
#include "wiped_string.h"

#include <openssl/crypto.h>

namespace veltrano::auth {

void wipe(std::string& bytes) {
  // Growing the size to the capacity brings the spare bytes into range, so leftovers of earlier,
  // longer contents are cleansed too.
  bytes.resize(bytes.capacity());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

WipedString& WipedString::operator=(WipedString&& other) noexcept {
  if (this != &other) {
    wipe(bytes_);
    bytes_ = std::move(other.bytes_);
    wipe(other.bytes_);
  }
  return *this;
}

WipedString::~WipedString() { wipe(bytes_); }

}  // namespace veltrano::auth
