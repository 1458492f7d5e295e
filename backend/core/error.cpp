/*
 * text joins each message down the cause chain with ": ". is walks the same chain comparing kind
 * addresses. wrap makes a new layer that holds the old error as a shared const cause.
 */
#include "error.h"

#include <cctype>
#include <cstring>

namespace veltrano::core {

std::string Error::text() const {
  std::string out = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    out += ": ";
    out += c->message_;
  }
  return out;
}

bool Error::is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // Compared by address, so a different ErrorKind with the same name does not match.
    if (e->kind_ == &kind) return true;
  }
  return false;
}

Error wrap(std::string context, Error cause) {
  Error e(std::move(context));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // Only the first character is lowered, via unsigned char to keep tolower defined for high bytes.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace veltrano::core
