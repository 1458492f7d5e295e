#pragma once
// The front end's built files, compiled into the executable: nothing is read from disk at run time.

#include <cstddef>
#include <span>
#include <string_view>

namespace veltrano::shell {

struct Asset {
  std::string_view path;      // "/index.html", "/assets/index.js", ...
  std::string_view mimeType;  // the Content-Type it is served with
  std::string_view body;
};

// Every embedded file, sorted by path.
std::span<const Asset> embeddedAssets();

// The file served for a request path: "/" is "/index.html"; null when there is none.
const Asset* findAsset(std::string_view requestPath);
using AssetLookup = const Asset* (*)(std::string_view requestPath);

// The page's Content-Security-Policy, from the embedded index.html (never empty: the build
// refuses a page without one).
std::string_view contentSecurityPolicy();

// The Content-Type of a file by its extension (compared case-insensitively);
// "application/octet-stream" for an unknown one.
std::string_view mimeTypeFor(std::string_view path);

}  // namespace veltrano::shell
