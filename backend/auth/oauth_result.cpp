/*
 * Keeps one process-wide sign-in result string behind a mutex. Each replacement wipes the previous
 * text before moving in the new one, and every reader gets a copy, whatever state it passes.
 */
#include "oauth_result.h"

#include <mutex>

#include "auth.h"
#include "wiped_string.h"

namespace veltrano::auth {

namespace {

struct ResultSlot {
  std::mutex mu;
  std::string text;  // guarded by mu; holds tokens, wiped when replaced
};

ResultSlot& resultSlot() {
  static ResultSlot slot;
  return slot;
}

}  // namespace

void setOAuthResult(std::string text) {
  auto& slot = resultSlot();
  std::lock_guard lock(slot.mu);
  wipe(slot.text);
  slot.text = std::move(text);
}

std::string GetOAuthResult(std::string_view /*state*/) {
  auto& slot = resultSlot();
  std::lock_guard lock(slot.mu);
  return slot.text;
}

void ClearOAuthResult() { setOAuthResult(""); }

}  // namespace veltrano::auth
