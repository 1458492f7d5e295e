/*
 * Keeps one process-wide copy of the provider addresses behind a mutex, seeded from the published
 * constants on first use. providerEndpoints hands out a copy taken under the lock, so a caller
 * keeps a consistent set even if setProviderEndpoints replaces it afterwards. Passing
 * publishedEndpoints() back in restores the published addresses.
 */
#include "provider_endpoints.h"

#include <mutex>

namespace veltrano::auth {

namespace {

struct EndpointSlot {
  std::mutex mu;
  ProviderEndpoints endpoints = publishedEndpoints();  // guarded by mu
};

EndpointSlot& endpointSlot() {
  // A function-local static is built on its first call, and that construction is thread-safe, so
  // the slot and its mutex exist before any lock is taken.
  static EndpointSlot slot;
  return slot;
}

}  // namespace

const ProviderEndpoints& publishedEndpoints() {
  static const ProviderEndpoints published{
      .GoogleAuthURL = "https://accounts.google.com/o/oauth2/auth",
      .GoogleTokenURL = "https://oauth2.googleapis.com/token",
      .GoogleDeviceAuthURL = "https://oauth2.googleapis.com/device/code",
      .GoogleUserInfoURL = "https://www.googleapis.com/oauth2/v2/userinfo",
      .AppleAuthURL = "https://appleid.apple.com/auth/authorize",
      .AppleTokenURL = "https://appleid.apple.com/auth/token",
      .AppleAudience = "https://appleid.apple.com",
  };
  return published;
}

ProviderEndpoints providerEndpoints() {
  auto& slot = endpointSlot();
  std::lock_guard lock(slot.mu);
  return slot.endpoints;
}

void setProviderEndpoints(ProviderEndpoints endpoints) {
  auto& slot = endpointSlot();
  std::lock_guard lock(slot.mu);
  slot.endpoints = std::move(endpoints);
}

}  // namespace veltrano::auth
