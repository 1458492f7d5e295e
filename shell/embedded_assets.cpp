/*
 * Looks up the build-time embedded files by binary search over an array sorted by path. It also
 * takes the page's Content-Security-Policy from the embedded index.html, once.
 */
#include "embedded_assets.h"

#include <algorithm>

#include "content_policy.h"

namespace veltrano::shell {

// Written by embed_assets at build time from the front end's dist folder.
extern const Asset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

std::span<const Asset> embeddedAssets() { return {kEmbeddedAssets, kEmbeddedAssetCount}; }

const Asset* findAsset(std::string_view requestPath) {
  if (requestPath == "/") requestPath = "/index.html";
  auto assets = embeddedAssets();
  // lower_bound relies on the path order; the equality test then rejects the next larger path when
  // there is no exact match.
  auto it = std::lower_bound(assets.begin(), assets.end(), requestPath,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == assets.end() || it->path != requestPath) return nullptr;
  return &*it;
}

std::string_view contentSecurityPolicy() {
  // This is computed on the first call only, and it dereferences the lookup, so index.html must be
  // embedded.
  static const std::string_view policy = contentPolicyOf(findAsset("/index.html")->body);
  return policy;
}

}  // namespace veltrano::shell
