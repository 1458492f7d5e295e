#pragma once
// A string of secret bytes (client secrets, private keys) whose memory is overwritten when it ends.

#include <string>
#include <string_view>
#include <utility>

namespace veltrano::auth {

// Overwrites every byte of `bytes`, including the unused capacity, and empties it.
void wipe(std::string& bytes);

class WipedString {
 public:
  WipedString() = default;
  explicit WipedString(std::string bytes) : bytes_(std::move(bytes)) {}
  WipedString(WipedString&& other) noexcept : bytes_(std::move(other.bytes_)) { wipe(other.bytes_); }
  WipedString& operator=(WipedString&& other) noexcept;
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  ~WipedString();

  std::string_view view() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }

 private:
  std::string bytes_;
};

}  // namespace veltrano::auth
